// Threading a tree in the order of execution, and the last look at a finished one.
#include "compiler/op/tree.h"

// Sets `next` throughout the subtree, kids before their parent, and returns the op that runs
// first. Until a parent links it onwards, an op's own `next` holds that first op, which is why a
// second call returns at once. For an addition of a and b, a leads to b, b to the addition, and
// the addition's `next` is a.
OP* Vesk_op_linklist(OP* op) {
    if (op->next) return op->next;
    OP* first = op->first_kid();
    if (!first) return op->next = op;

    check_stack_room();
    op->next = Vesk_op_linklist(first);
    // Linking a sibling leaves its starting op in its `next`; the following turn overwrites that
    // with the sibling's real successor, so the order of these steps matters. The last kid leads
    // to the parent.
    for (OP* kid : op->kids()) kid->next = kid->sibling ? Vesk_op_linklist(kid->sibling) : op;
    return op->next;
}

static void warn_of_statement_after_exec(OP* exec) {
    OP* statement = exec->sibling;
    // The exec is followed by a statement op, and that by the statement's own code; without the
    // latter nothing is left to be unreachable.
    if (!statement || !has_statement_fields(statement) || !statement->sibling) return;
    if (is_any(statement->sibling, OP_EXIT, OP_WARN, OP_DIE) || !Vesk_ckwarn(WARN_EXEC)) return;

    enter_scope();
    // Both warnings are to name the line of the unreachable statement, not that of the exec;
    // leaving the scope puts the line back.
    set_for_scope(VK_curcop->line, statement->as<COP>()->line);
    Vesk_warner(WARN_EXEC, "Statement unlikely to be reached");
    Vesk_warner(WARN_EXEC, "\t(Maybe you meant system() when you said exec()?)\n");
    leave_scope();
}

static void warn_of_early_call(GV* gv) {
    // The call was compiled before its sub was known. It matters only if the sub has been defined
    // or declared since, with a prototype that the call was not checked against.
    if (!gv->is_glob() || !gv->cv() || !gv->cv()->prototype()) return;
    SV* name = Vesk_sv_newmortal();
    Vesk_gv_efullname4(name, gv, nullptr, true);
    Vesk_ck_warner(WARN_PROTOTYPE, "%-p() called too early to check prototype", name);
}

// A shared key brings its hash value along, and compares by address.
static void share_constant_key(OP* key) {
    // References, undefined values and those of the more complex types stay as they are, since a
    // plain string could not stand for them.
    SV* value = value_of(key);
    if (value->is_shared_key() || value->type() >= SvType::PVMG || value->is_reference() || !value->is_defined())
        return;
    std::string_view text = value->text();
    // The shared copy is made before the old value is released, because `text` points into the old
    // one.
    replace_and_release(value_of(key),
                        Vesk_newSVpvn_share(text.data(), signed_key_length(text.size(), value->is_utf8()), 0));
}

// The name of the lexical that a hash op dereferences, when that was declared with a class.
static PadName* typed_reference(OP* hash) {
    if (!hash->is(OP_RV2HV)) return nullptr;
    OP* reference = first_of(hash);
    // A reference written as a block yields the value of the block's last op.
    if (reference->is(OP_SCOPE)) reference = last_of(reference);
    PadName* name = reference->is(OP_PADSV) ? compiling_pad_name(reference->targ) : nullptr;
    return name && name->declared_class() ? name : nullptr;
}

static void check_class_field(OP* access, OP* hash, OP* key) {
    PadName* variable = key->is(OP_CONST) && !access->has_private(OpPrivate::INTRO) ? typed_reference(hash) : nullptr;
    if (!variable) return;
    HV* stash = variable->declared_class();
    SV* fields = stash->fetch("FIELDS");
    // A class without a FIELDS hash declares no fields, so any key is accepted.
    if (!fields || !fields->is_glob() || !fields->as<GV>()->hv() || !stash->name()) return;
    // With `my Dog $d`, where FIELDS lacks "nmae", `$d->{nmae}` dies here at compile time.
    if (!fields->as<GV>()->hv()->exists(value_of(key))) {
        Vesk_croak("No such class field \"%-p\" in variable %-p of type %2p", value_of(key), variable, stash->name());
    }
}

static void finalize_hash_element(OP* op) {
    OP* key = second_kid(op);
    if (!key->is(OP_CONST)) return;
    share_constant_key(key);
    check_class_field(op, first_of(op), key);
}

// Constant strings in a hash constructor are mostly its keys; shared, they are stored without being hashed again.
static void share_constant_strings(OP* list) {
    for (OP* kid : list->kids()) {
        if (!kid->is(OP_CONST)) continue;
        const SV* value = value_of(kid);
        // Numbers are left alone: in `{a => 1}` the "a" becomes shared and the 1 stays an integer.
        if (value->has(SvFlag::POK) && !value->has(SvFlag::IOK | SvFlag::NOK)) share_constant_key(kid);
    }
}

// `(%h)` qualifies; `(%h, $x)` and `($x, %h)` do not, and neither does an empty list.
static bool is_lone_hash(OP* list) {
    OP* hash = nullptr;
    for (OP* kid : list->kids()) {
        if (kid->is(OP_PUSHMARK)) continue;
        if (hash) return false;
        hash = kid;
    }
    return hash && (hash->is(OP_PADHV) || hash->is(OP_RV2HV));
}

// So are those of a list that is assigned to a hash alone, unless the assignment gives back the list, whose constants
// must stay read-only.
static void finalize_list_assignment(OP* op) {
    OP* values = first_of(op);
    OP* targets = last_of(op);
    // A context not yet known counts as one that may want the list.
    bool gives_no_list = op->want() == GIMME_VOID || op->want() == GIMME_SCALAR;
    if (gives_no_list && values->has(OpFlag::KIDS) && targets->has(OpFlag::KIDS) && is_lone_hash(targets))
        share_constant_strings(values);
}

static void finalize_hash_slice(OP* op) {
    OP* keys = second_kid(op);
    if (!keys->is(OP_LIST)) return;
    // The hash is the last kid of a slice, but the first of a single element. Keys that are not
    // constants are passed over by the check itself.
    for (OP* key : keys->kids()) check_class_field(op, last_of(op), key);
}

static void S_finalize_op_walk(OP* root);

static void finalize_op(OP* op) {
    // Warnings and errors raised for the ops that follow take their line from this statement.
    if (has_statement_fields(op)) VK_curcop = op->as<COP>();
    switch (op->type) {
        case OP_EXEC: return warn_of_statement_after_exec(op);
        case OP_GV:
            if (op->has_private(OpPrivate::EARLY_CV)) warn_of_early_call(glob_of(op));
            return;
        case OP_CONST:
            if (op->has_private(OpPrivate::STRICT)) S_croak_bareword_not_allowed(op);
            return;
        case OP_HELEM: return finalize_hash_element(op);
        case OP_HSLICE: return finalize_hash_slice(op);
        case OP_ANONHASH: return share_constant_strings(op);
        case OP_AASSIGN: return finalize_list_assignment(op);
        case OP_SUBST:
            // The replacement is a tree of its own that the walk over the kids does not reach.
            if (OP* replacement = op->as<PMOP>()->repl_root) S_finalize_op_walk(replacement);
            return;
        default: return;
    }
}

static void S_finalize_op_walk(OP* root) {
    check_stack_room();
    for_each_op_in(root, finalize_op);
}

void Vesk_finalize_optree(OP* root) {
    if (parser_has_errors()) return;
    enter_scope();
    // The walk moves VK_curcop from statement to statement, so the caller's is restored
    // afterwards.
    save_variable(VK_curcop);
    S_finalize_op_walk(root);
    leave_scope();
}

OP* complete_root(OP* root, bool sub_is_settled) {
    root->private_bits |= OpPrivate::REFCOUNTED;
    // The root's `targ` serves as the count of those who share the tree, and begin_freeing()
    // counts it down.
    root->targ = 1;
    OP* start = Vesk_op_linklist(root);
    // Linking left the starting op here; unless it is cleared, the chain would run from the root
    // back to its start.
    root->next = nullptr;
    optimise_chain(start, sub_is_settled);
    Vesk_finalize_optree(root);
    // This comes last because finalizing may still die, as on an unknown class field; until then a
    // failed parse must find these ops to free them.
    forget_loose_tree(root);
    return start;
}

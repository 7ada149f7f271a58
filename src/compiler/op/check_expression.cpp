// The check routines of variables, operators, assignments and the ops that compile or call code.
#include "compiler/op/tree.h"

// ---- Constants and dereferences

OP* Vesk_ck_svconst(OP* op) {
    if (value_of(op)) value_of(op)->set_flags(SvFlag::READONLY);
    return op;
}

// The exchange empties the op's own value field, so the code is no longer reachable from the op.
// From here on it is found through the pad slot kept in targ.
OP* Vesk_ck_anoncode(OP* op) {
    op->targ = Vesk_pad_add_anon(std::exchange(value_of(op), nullptr)->as<CV>(), op->type);
    return op;
}

namespace {

struct Referent {
    SvType slot;
    const char* name;
};

}  // namespace

// The slot steers the glob lookup and the name fills the error texts. The null name in the default
// case makes Vesk_ck_rvconst skip its reference type error for such an op.
static Referent referent_of(const OP* dereference) {
    switch (dereference->type) {
        case OP_RV2SV: return {SvType::PV, "a SCALAR"};
        case OP_RV2AV: return {SvType::PVAV, "an ARRAY"};
        case OP_RV2HV: return {SvType::PVHV, "a HASH"};
        case OP_RV2CV: return {SvType::PVCV, "a CODE"};
        default: return {SvType::PVGV, nullptr};
    }
}

// A word marked ENTERED is looked up with LOOKUP_EXISTING in place of LOOKUP_ADD. If nothing is
// found, a word without that mark gets a second try with LOOKUP_ADD alone, except under OP_RV2CV.
// The result may be null, and the caller then leaves the word a plain constant.
static GV* glob_named_by(OP* dereference, OP* word) {
    bool is_entered = word->has_private(OpPrivate::ENTERED);
    U32 flags =
        (dereference->is(OP_RV2CV) ? LOOKUP_ADD_MULTI : LOOKUP_EXISTING) | (is_entered ? LOOKUP_EXISTING : LOOKUP_ADD);
    GV* gv = Vesk_gv_fetchsv(value_of(word), flags, referent_of(dereference).slot);
    if (gv || is_entered || dereference->is(OP_RV2CV)) return gv;
    return Vesk_gv_fetchsv(value_of(word), LOOKUP_ADD, SvType::PVCV);
}

// A name that is known now is looked up now.
OP* Vesk_ck_rvconst(OP* op) {
    bool is_strict = VK_hints & Hint::STRICT_REFS;
    if (is_strict) op->private_bits |= OpPrivate::STRICT_REFS;
    if (op->is(OP_RV2CV)) op->private_bits &= ~OpPrivate::MAY_RETURN_CONSTANT;
    OP* word = first_of(op);
    if (!word->is(OP_CONST)) return op;

    Referent wanted = referent_of(op);
    if (SV* value = value_of(word); value->is_reference() && value->is_readonly()) {
        // Scalars span several types, so whatever ranks up to PVMG will do for OP_RV2SV, while an
        // array, hash or code reference has to match its slot exactly.
        bool fits = op->is(OP_RV2SV) ? value->rv()->type() <= SvType::PVMG : value->rv()->type() == wanted.slot;
        if (!fits && wanted.name) Vesk_croak("Constant is not %s reference", wanted.name);
        return op;
    }
    // This comes before the glob lookup, so a refused name does not add a glob. OP_RV2CV is absent
    // from the list because a sub may be named by a bareword under strict refs.
    if (is_strict && is_bareword(word) && is_any(op, OP_RV2SV, OP_RV2AV, OP_RV2HV)) {
        Vesk_croak("Can't use bareword (\"%-p\") as %s ref while \"strict refs\" in use", value_of(word), wanted.name);
    }

    // The constant is turned into an OP_GV in place, which keeps the parent's link to it valid.
    // Its private bits were set for a constant and must not be read as those of a glob op. The op
    // takes a reference of its own to the glob before the name is released.
    if (GV* gv = glob_named_by(op, word)) {
        word->retype(OP_GV);
        word->private_bits = 0;
        gv->clear_flags(SvFlag::FAKE);
        replace_and_release(value_of(word), retain(gv));
    }
    return op;
}

OP* Vesk_ck_defined(OP* op) {
    OP* operand = op->first_kid();
    if (operand && (is_aggregate(operand) || operand->is(OP_AASSIGN))) {
        Vesk_ck_warner_d(WARN_DEPRECATED,
                         is_hash(operand) ? "defined(%%hash) is deprecated" : "defined(@array) is deprecated");
        Vesk_ck_warner_d(WARN_DEPRECATED, "\t(Maybe you should just omit the defined()?)\n");
    }
    return Vesk_ck_rfun(op);
}

// refgen, chop and chomp have a variant for one scalar, which needs no mark.
OP* Vesk_ck_spair(OP* op) {
    if (op->has(OpFlag::KIDS)) {
        OpType type = op->type;
        OP* list = first_of(S_lvalue_kids(Vesk_ck_fun(op), type));
        OP* operand = list->was(OP_LIST) ? second_kid(list) : nullptr;
        // Several operands, or one that may yield a list, keep the general op and its mark.
        if (!operand || operand->sibling || !op_type_has(operand->type, OpArgFlags::SCALAR_RESULT)) return op;

        // The operand takes the mark's place at the head of the list, and the mark is unlinked
        // before it is freed so that it no longer points into the tree.
        OP* mark = std::exchange(first_of(list), operand);
        mark->sibling = nullptr;
        Vesk_op_free(mark);
    }
    // The one-scalar variant is found by adding one, so each pair must stay adjacent in the op
    // numbering. The op is then checked again under its new type.
    op->retype(static_cast<OpType>(op->type + 1));
    return Vesk_ck_fun(op);
}

// ---- Operators

static bool is_bare_comparison(const OP* op) { return between(op->type, OP_LT, OP_I_NCMP) && !op->has(OpFlag::PARENS); }

OP* Vesk_ck_bitop(OP* op) {
    op->private_bits = VK_hints & Hint::INTEGER ? OpPrivate::USE_INTEGER : 0;
    if (op->is_assignment() || !between(op->type, OP_BIT_AND, OP_BIT_OR)) return op;
    // In `$a & $b == $c` the comparison binds tighter, so it arrives here as the right operand.
    // Parentheses around it show that this was meant and silence the warning.
    if (is_bare_comparison(first_of(op)) || is_bare_comparison(last_of(op))) {
        // The string is indexed by distance from OP_BIT_AND, so its order must follow the op
        // numbering. The range test above keeps other ops out.
        Vesk_ck_warner(WARN_PRECEDENCE, "Possible precedence problem on bitwise %c operator",
                       "&^|"[op->type - OP_BIT_AND]);
    }
    return op;
}

static bool is_array_base_variable(const OP* op) {
    GV* gv = op->is(OP_RV2SV) ? named_glob(op) : nullptr;
    return gv && gv->name()->text() == "[";
}

OP* Vesk_ck_cmp(OP* op) {
    OP* left = first_of(op);
    OP* right = last_of(op);
    if ((right->is(OP_CONST) && is_array_base_variable(left)) ||
        (left->is(OP_CONST) && is_array_base_variable(right))) {
        Vesk_ck_warner(WARN_SYNTAX, "$[ used in %s (did you mean $] ?)", Vesk_op_description(op));
    }
    return op;
}

// A chain of concatenations appends to the first one's temporary, unless that is a variable after all.
OP* Vesk_ck_concat(OP* op) {
    OP* left = first_of(op);
    // For `$a . $b . $c` the left operand is itself a concatenation whose result is a temporary,
    // so $c can be appended to it. In `($a .= $b) . $c` the MOD flag reveals that the result is
    // $a, which must not grow.
    if (left->is(OP_CONCAT) && !assigns_to_lexical(left) && !first_of(left)->has(OpFlag::MOD)) {
        op->flags |= OpFlag::STACKED;
    }
    return op;
}

OP* Vesk_ck_repeat(OP* op) {
    // Parentheses on the left choose between the two meanings: `"ab" x 2` repeats a string, `(1,
    // 2) x 2` repeats a list.
    if (!first_of(op)->has(OpFlag::PARENS)) return Vesk_scalar(op);
    op->private_bits |= OpPrivate::DOLIST;
    replace_kid(op, first_of(op), S_make_list_op);
    return op;
}

static OP* as_smartmatch_operand(OP* operand) {
    // A match without a bound operand would run against the topic and yield its outcome. As OP_QR
    // it yields the pattern, which is what has to be compared.
    if (operand->is(OP_MATCH) && !operand->has(OpFlag::STACKED)) operand->retype(OP_QR);
    return S_take_ref_of_aggregate(operand);
}

// SPECIAL marks the test of a `when`, whose operands are ready.
OP* Vesk_ck_smartmatch(OP* op) {
    if (op->has(OpFlag::SPECIAL)) return op;
    OP* left = replace_kid(op, first_of(op), as_smartmatch_operand);
    if (left->sibling) replace_kid(op, left->sibling, as_smartmatch_operand);
    return op;
}

OP* Vesk_ck_match(OP* op) {
    // OP_QR builds a pattern without matching, so it needs no topic. Slot 0 means that no lexical
    // topic is in force.
    if (PadOffset topic = op->is(OP_QR) ? 0 : lexical_topic_slot()) {
        op->targ = topic;
        op->private_bits |= OpPrivate::TARGET_MY;
    }
    if (is_any(op, OP_MATCH, OP_QR)) op->private_bits |= OpPrivate::RUNTIME;
    return op;
}

// ---- Scalar assignment

static bool can_target_lexical(const OP* value) {
    // These write their result before they are done with their operand, which may be the same variable.
    if (is_any(value, OP_I_POSTINC, OP_I_POSTDEC, OP_CHOMP, OP_SCHOMP)) return false;
    // An op that is STACKED or already assigns to a lexical has its destination settled and cannot
    // take another.
    return op_type_has(value->type, OpArgFlags::LEXICAL_TARGET) && !value->has(OpFlag::STACKED) &&
           !assigns_to_lexical(value);
}

// For `$x = $y + $z` the addition writes straight into the slot of $x, and the addition alone
// replaces the assignment.
static OP* target_lexical(OP* assignment) {
    OP* value = first_of(assignment);
    // This detaches the value from its sibling and leaves the variable as the assignment's first
    // kid, so the value can outlive the assignment.
    OP* variable = first_of(assignment) = std::exchange(value->sibling, nullptr);
    // The inner exchange runs first. With a temporary in slot 7 and the variable in slot 3, the
    // value ends with 3, the variable with 0, and slot 7 is freed.
    if (PadOffset temporary = std::exchange(value->targ, std::exchange(variable->targ, 0))) Vesk_pad_free(temporary);
    value->private_bits |= OpPrivate::TARGET_MY;
    return superseded(assignment, value);
}

// The initialiser runs while the variable is still stale; ever after, the expression is just the variable.
static OP* initialise_once(OP* assignment, OP* variable) {
    OP* again = Vesk_newOP(OP_PADSV, variable->flags | private_flags(variable->private_bits & ~OpPrivate::INTRO));
    OP* no_condition = Vesk_newOP(OP_NULL, 0);
    OP* root = Vesk_newCONDOP(0, no_condition, Vesk_scalar(assignment), again);

    // The condition's next is the branch op that Vesk_newCONDOP made. Retyped to OP_ONCE, it tests
    // the pad slot in its targ instead of a value, which is why the condition can be an empty op.
    OP* branch = no_condition->next;
    branch->retype(OP_ONCE);
    branch->targ = again->targ = variable->targ;
    VK_curpad[variable->targ]->set_flags(SvFlag::PADSTALE);
    return root;
}

OP* Vesk_ck_sassign(OP* op) {
    OP* target = second_kid(op);
    if (!target) return op;
    // A variable being declared is kept out of this path, since its own op still has to introduce
    // it.
    if (target->is(OP_PADSV) && !target->has_private(OpPrivate::INTRO)) {
        return can_target_lexical(first_of(op)) ? target_lexical(op) : op;
    }

    OP* variable = target->is(OP_LIST) ? last_of(target) : target;
    bool is_declared = variable->is(OP_PADSV) && variable->has_private(OpPrivate::INTRO);
    PadName* name = is_declared ? compiling_pad_name(variable->targ) : nullptr;
    return name && name->is_state() ? initialise_once(op, variable) : op;
}

// ---- Strings

OP* Vesk_ck_substr(OP* op) {
    op = Vesk_ck_fun(op);
    // A replacement is written back into the string, so the first operand must be modifiable.
    if (op->has(OpFlag::KIDS) && substr_has_replacement(op)) first_operand(op)->flags |= OpFlag::MOD;
    return op;
}

// The table is attached to a copy: the constant may be a constant sub's, or an immortal.
static void prepare_search(OP* needle) {
    SV* value = value_of(needle);
    // Only a plain string can be prepared now; a magical value might read differently at run time.
    if (!value->has(SvFlag::POK) || value->is_magical()) return;
    SV* copy = new_string(value->pv_view(), value->is_utf8());
    bool tainted = VK_tainted;
    Vesk_fbm_compile(copy, 0);
    VK_tainted = tainted;
    copy->set_flags(SvFlag::READONLY);
    replace_and_release(value_of(needle), copy);
}

OP* Vesk_ck_index(OP* op) {
    OP* text = op->has(OpFlag::KIDS) ? first_operand(op) : nullptr;
    if (text && text->sibling && text->sibling->is(OP_CONST)) prepare_search(text->sibling);
    return Vesk_ck_fun(op);
}

OP* Vesk_ck_length(OP* op) {
    op = Vesk_ck_fun(op);
    OP* operand = op->first_kid();
    // The warning category is tested before a name is built, so the calls below can warn without
    // asking again.
    if (!operand || !is_aggregate(operand) || !Vesk_ckwarn(WARN_SYNTAX)) return op;

    if (SV* name = aggregate_name(operand)) {
        Vesk_warner(WARN_SYNTAX, "length() used on %-p (did you mean \"scalar(%s%-p)\"?)", name,
                    is_hash(operand) ? "keys " : "", name);
    } else if (is_hash(operand)) {
        Vesk_warner(WARN_SYNTAX, "length() used on %%hash (did you mean \"scalar(keys %%hash)\"?)");
    } else {
        Vesk_warner(WARN_SYNTAX, "length() used on @array (did you mean \"scalar(@array)\"?)");
    }
    return op;
}

// ---- Code

OP* Vesk_ck_method(OP* op) {
    OP* word = first_of(op);
    if (!word->is(OP_CONST) || !value_of(word)->has(SvFlag::POK)) return op;
    SV* name = value_of(word);
    // A name with a package part, such as `SUPER::new`, stays with the general method op.
    if (name->pv_view().find_first_of(":'") != std::string_view::npos) return op;

    // A shared key carries its hash value, which saves hashing the name at each call. The length
    // is signed because a negative one marks the key as UTF-8.
    SV* shared = name->is_shared_key()
                     ? retain(name)
                     : Vesk_newSVpvn_share(name->pv(), signed_key_length(name->cur(), name->is_utf8()), 0);
    return superseded(op, Vesk_newSVOP(OP_METHOD_NAMED, 0, shared));
}

OP* Vesk_ck_return(OP* op) {
    if (!VK_compcv || !VK_compcv->has_sub_flag(CvFlag::LVALUE)) return op;
    for (OP* value : OpChain{second_kid(op)}) as_lvalue(value, OP_LEAVESUBLV);
    return op;
}

static OP* new_eval_block(OP* block) {
    LOGOP* enter = new_op_record<LOGOP>(OP_ENTERTRY);
    enter->next = enter;
    OP* leave = Vesk_op_prepend_elem(OP_LINESEQ, enter, block);
    leave->retype(OP_LEAVETRY);
    // The assignment also supplies the result: the leaving op is the root of the block, and the
    // entering op keeps a pointer to it.
    return enter->other = leave;
}

// The string is compiled with the hints that are in force here.
static void keep_hints_for_eval(OP* op) {
    bool is_bytes = op->has_private(OpPrivate::EVAL_BYTES);
    op->targ = is_bytes ? VK_hints & ~Hint::UTF8_SOURCE : VK_hints;
    // The hints hash can change as compilation goes on, so the op gets a copy as an extra kid, and
    // the private bit records that it is there.
    if ((VK_hints & Hint::LOCALIZE_HINTS_HASH) && !op->has_private(OpPrivate::EVAL_CALLER_HINTS) && VK_hintgv->hv()) {
        append_kid(op, Vesk_newSVOP(OP_HINTSEVAL, 0, Vesk_hv_copy_hints_hv(VK_hintgv->hv())));
        op->private_bits |= OpPrivate::EVAL_HAS_HINTS_HASH;
    }
    if (!is_bytes && feature_enabled(Feature::unicode_eval)) op->private_bits |= OpPrivate::EVAL_UNICODE;
}

OP* Vesk_ck_eval(OP* op) {
    VK_hints |= Hint::BLOCK_SCOPE;
    OP* source = op->first_kid();
    // An OP_STUB here is an empty block, so `eval {}` counts as a block and not as a string eval
    // without an operand.
    if (op->is(OP_ENTERTRY) || (source && is_any(source, OP_LINESEQ, OP_STUB))) {
        // The block must be detached first, or it would go away with the op that is being
        // replaced.
        detach_kids(op);
        return superseded(op, new_eval_block(source ? source : Vesk_newNULLLIST()));
    }
    if (!source) return rebuilt_over(op, S_new_defsv_op(), private_flags(op->private_bits));

    Vesk_scalar(source);
    VK_cv_has_eval = true;
    keep_hints_for_eval(op);
    return op;
}

// Foo::Bar is in Foo/Bar.vm.
static SV* module_file_name(SV* module) {
    SV* file = new_string("", module->is_utf8());
    std::string_view rest = module->text();
    // Each turn moves one part across and drops it with its separator. `Foo::Bar` first gives
    // `Foo/` and leaves `Bar`, which is appended after the loop to make `Foo/Bar.vm`. A name
    // without `::` skips the loop.
    for (size_t gap; (gap = rest.find("::")) != std::string_view::npos; rest.remove_prefix(gap + 2)) {
        file->append(rest.substr(0, gap));
        file->append("/");
    }
    file->append(rest);
    file->append(".vm");
    file->set_flags(SvFlag::READONLY);
    return file;
}

OP* Vesk_ck_require(OP* op) {
    OP* operand = op->first_kid();
    // A numeric bareword is a version and keeps its value. The conversion comes before the search
    // for an override, so an override also receives the file name.
    if (operand && is_bareword(operand) && !is_numeric_value(value_of(operand))) {
        replace_and_release(value_of(operand), module_file_name(value_of(operand)));
    }
    if (GV* gv = op->has(OpFlag::SPECIAL) ? nullptr : find_override("require")) {
        detach_kids(op);
        return superseded(op, new_sub_call(gv, operand ? operand : S_new_defsv_op()));
    }
    return Vesk_scalar(operand ? Vesk_ck_fun(op) : rebuilt_over(op, S_new_defsv_op(), op->flags & OpFlag::SPECIAL));
}

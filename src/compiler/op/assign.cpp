// Assignments: scalar, list and compound, and the question whether a list assignment must copy its right side first.
#include <algorithm>

#include "compiler/op/tree.h"

U32 VK_generation;

static bool S_assignment_is_list(OP* target) {
    if (!target) return true;
    check_stack_room();
    OP* op = target->is(OP_NULL) && target->has(OpFlag::KIDS) ? first_of(target) : target;

    if (op->is(OP_COND_EXPR)) {
        bool if_true = S_assignment_is_list(second_kid(op));
        bool if_false = S_assignment_is_list(second_kid(op)->sibling);
        if (if_true != if_false) Vesk_yyerror("Assignment to both a list and a scalar");
        return if_true && if_false;
    }
    // One declared scalar with the calls that apply its attributes.
    if (op->is(OP_LIST) && op->want() == GIMME_SCALAR && op->has_private(OpPrivate::INTRO)) return false;
    return op->has(OpFlag::PARENS) || is_aggregate(op) || is_any(op, OP_LIST, OP_ASLICE, OP_HSLICE);
}

static bool is_new_lexical(const OP* op) { return is_pad_variable(op) && op->has_private(OpPrivate::INTRO); }

static void refuse_state_in_list(const OP* op) {
    if (is_pad_variable(op) && op->has_private(OpPrivate::PAD_STATE)) {
        Vesk_yyerror("Initialization of state variables in list context currently forbidden");
    }
}

// Variables that the assignment itself declares cannot be on its right side.
static bool may_share_variables(OP* left) {
    if (!left) return false;
    if (!left->is(OP_LIST) && !left->was(OP_LIST)) {
        refuse_state_in_list(left);
        return !left->is(OP_PADSV) || !is_new_lexical(left);
    }
    bool may_share = false;
    for (OP* element : left->kids()) {
        refuse_state_in_list(element);
        may_share |= !is_new_lexical(element) && !is_any(element, OP_UNDEF, OP_PUSHMARK);
    }
    return may_share;
}

// Whether the assignment names a variable twice, or reaches one that cannot be told from the source.
static bool S_assign_common_vars(OP* assignment) {
    ++VK_generation;
    Scratch<uintptr_t> named;  // globs by their address, which is even; lexicals by an odd number
    auto note_glob = [&](const GV* gv) {
        if (gv) named.push(reinterpret_cast<uintptr_t>(gv));
        return gv == VK_defgv;
    };

    bool reaches_unknown = any_op_in(assignment, [&](OP* op) {
        if (!op_type_has(op->type, OpArgFlags::DANGEROUS)) return false;
        if (op->is(OP_GV)) return note_glob(glob_of(op));
        if (op->is(OP_PUSHRE)) return note_glob(op->as<PMOP>()->split_target);
        if (is_dereference(op)) return !first_of(op)->is(OP_GV);
        if (is_pad_variable(op)) named.push(2 * op->targ + 1);
        return !is_pad_variable(op);
    });
    if (reaches_unknown) return true;
    std::sort(named.begin(), named.end());
    return std::adjacent_find(named.begin(), named.end()) != named.end();
}

// @array = split ... becomes a split that fills the array itself.
static OP* split_into_array(OP* assignment, OP* array, OP* split) {
    PMOP* pattern = first_of(split)->as<PMOP>();
    pattern->split_target = std::exchange(value_of(first_of(array)), nullptr)->as<GV>();
    pattern->pmflags |= PmFlag::ONCE;

    first_of(first_of(assignment))->sibling = nullptr;
    Vesk_op_free(assignment);
    split->set_want(GIMME_UNKNOWN);
    return split;
}

// my @array = split ..., or a lexical array declared earlier, likewise; the pattern op holds the array's slot.
static OP* split_into_lexical_array(OP* assignment, OP* array, OP* split) {
    PMOP* pattern = first_of(split)->as<PMOP>();
    pattern->targ = std::exchange(array->targ, 0);
    pattern->private_bits |= OpPrivate::SPLIT_LEXICAL;
    if (array->has_private(OpPrivate::INTRO)) pattern->private_bits |= OpPrivate::SPLIT_DECLARES;
    pattern->pmflags |= PmFlag::ONCE;

    first_of(first_of(assignment))->sibling = nullptr;
    Vesk_op_free(assignment);
    split->set_want(GIMME_UNKNOWN);
    return split;
}

static bool fills_an_array(const PMOP* pattern) {
    return pattern->split_target || pattern->has_private(OpPrivate::SPLIT_LEXICAL);
}

static bool is_plain_lexical_array(const OP* op) {
    return op->is(OP_PADAV) && !op->has_private(OpPrivate::PAD_STATE) && op->targ;
}

// One field more than there are targets takes all the rest, and saves splitting it.
static void limit_split(OP* split, I32 targets) {
    OP* limit = last_of(split);
    if (targets >= UNLIMITED_MODCOUNT || !limit->is(OP_CONST)) return;
    if (!value_of(limit)->has(SvFlag::IOK) || value_of(limit)->iv() != 0) return;
    replace_and_release(value_of(limit), Vesk_newSViv(targets + 1));
    value_of(limit)->set_flags(SvFlag::READONLY);
}

static OP* new_list_assignment(I32 flags, OP* left, OP* right) {
    VK_modcount = 0;
    as_lvalue(left, OP_AASSIGN);
    I32 targets = VK_modcount;

    OP* values = Vesk_list(S_make_list_op(right));
    OP* op = Vesk_newBINOP(OP_AASSIGN, flags, values, Vesk_list(S_make_list_op(left)));
    op->private_bits = private_bits_in(flags);
    if (may_share_variables(left) && S_assign_common_vars(op)) op->private_bits |= OpPrivate::COMMON;

    if (!left || !right || !right->is(OP_SPLIT) || !first_of(right)->is(OP_PUSHRE)) return op;
    // An array that the assignment declares cannot be what the string depends on, whatever else it names twice.
    PMOP* pattern = first_of(right)->as<PMOP>();
    bool is_common = op->has_private(OpPrivate::COMMON);
    if (!fills_an_array(pattern)) {
        if (!is_common && left->is(OP_RV2AV) && !left->has_private(OpPrivate::INTRO) && named_glob(left))
            return split_into_array(op, left, right);
        if ((!is_common || is_new_lexical(left)) && is_plain_lexical_array(left) && !pattern->targ)
            return split_into_lexical_array(op, left, right);
    }
    limit_split(right, targets);
    return op;
}

static OP* new_scalar_assignment(I32 flags, OP* left, OP* right) {
    if (!right) right = Vesk_newOP(OP_UNDEF, 0);
    Vesk_scalar(right);
    as_lvalue(Vesk_scalar(left), OP_SASSIGN);
    if (!right->is(OP_READLINE)) return Vesk_newBINOP(OP_SASSIGN, flags, right, left);

    // The line is read straight into the target.
    right->flags |= OpFlag::STACKED;
    return Vesk_newBINOP(OP_NULL, flags, left, right);
}

OP* Vesk_newASSIGNOP(I32 flags, OP* left, I32 type, OP* right) {
    if (type == OP_NULL) {
        return S_assignment_is_list(left) ? new_list_assignment(flags, left, right)
                                          : new_scalar_assignment(flags, left, right);
    }
    as_lvalue(Vesk_scalar(left), type);
    Vesk_scalar(right);
    if (between(type, OP_ANDASSIGN, OP_DORASSIGN)) {
        return Vesk_newLOGOP(type, 0, left, Vesk_newUNOP(OP_SASSIGN, 0, right));
    }
    return Vesk_newBINOP(type, OpFlag::STACKED, left, right);
}

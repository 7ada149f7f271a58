// The ops that choose what runs next: the logical operators, ?:, ranges, given and when.
// A branching op lies under a null op, which is the construct's root and the place where its paths meet again.
#include "compiler/op/tree.h"

// Builds branching ops whose `next` and `other` lead to different paths, and joins those paths
// again at a common root. The builders for logical and conditional ops first look for a constant
// condition, and then keep one operand and free the other. Otherwise Vesk_op_linklist threads each
// operand and gives its starting op, after which the builder redirects the operand's `next` to the
// branch or the root. A conditional that lacks one of its branches becomes a logical op.
static bool does_nothing(const OP* op) {
    return is_any(op, OP_ENTER, OP_NEXTSTATE) || (op->is(OP_NULL) && !op->has(OpFlag::KIDS));
}

// Goes down through wrappers to the last kid. For a leave over enter, nextstate and a constant it
// returns the constant, since the earlier kids do nothing. A null op with two kids gives null,
// because only block ops may have idle kids before the value.
OP* S_find_constant_kid(OP* op) {
    while (is_any(op, OP_NULL, OP_LEAVE, OP_SCOPE, OP_LINESEQ) && op->has(OpFlag::KIDS)) {
        bool is_block = !op->is(OP_NULL);
        for (op = first_of(op); op->sibling; op = op->sibling) {
            if (!is_block || !does_nothing(op)) return nullptr;
        }
    }
    return op->is(OP_CONST) ? op : nullptr;
}

// Recognises two shapes. A scalar assignment has the value as its first kid. A line read straight
// into its target is a null op with the target first and the reader second, as
// new_scalar_assignment builds it.
OP* assigned_iterator(OP* assignment) {
    if (assignment->is(OP_SASSIGN)) {
        OP* value = first_of(assignment);
        return is_any(value, OP_READDIR, OP_GLOB, OP_EACH, OP_AEACH) || value->was(OP_GLOB) ? value : nullptr;
    }
    OP* reader = assignment->is(OP_NULL) ? second_kid(assignment) : nullptr;
    bool reads_into_scalar = reader && is_any(reader, OP_READLINE, OP_READDIR) && reader->has(OpFlag::STACKED) &&
                             first_of(assignment)->want() == GIMME_SCALAR;
    return reads_into_scalar ? reader : nullptr;
}

static void warn_of_false_values(OP* condition) {
    OP* iterator = assigned_iterator(condition);
    if (!iterator || !Vesk_ckwarn(WARN_MISC)) return;
    // A glob that has been nulled has lost its type, so its description is looked up under
    // OP_GLOB.
    U32 type = iterator->is(OP_NULL) ? OP_GLOB : iterator->type;
    at_statement_line([=] {
        Vesk_warner(WARN_MISC, "Value of %s%s can be \"0\"; test with defined()", VK_op_desc[type],
                    type == OP_READLINE || type == OP_GLOB ? " construct" : "() operator");
    });
}

// The branch that a constant condition leaves must not pass for something that was written there.
static OP* as_surviving_branch(OP* op) {
    if (op->is(OP_LEAVE)) return Vesk_newUNOP(OP_NULL, OpFlag::SPECIAL, op);
    if (is_bindable(op)) op->flags |= OpFlag::SPECIAL;
    return op;
}

static OP* as_short_circuit(OP* op) {
    if (op->is(OP_CONST)) op->private_bits |= OpPrivate::SHORTCIRCUIT;
    return op;
}

static void warn_of_skipped_declaration(OP* skipped) {
    // The first kid of a list is its mark, so the declared variable is the second.
    if (skipped && skipped->is(OP_LIST)) skipped = second_kid(skipped);
    if (skipped && is_pad_variable(skipped) && skipped->has_private(OpPrivate::INTRO) &&
        !skipped->has_private(OpPrivate::PAD_STATE)) {
        Vesk_ck_warner_d(WARN_DEPRECATED, "Deprecated use of my() in false conditional");
    }
}

// The operands come by address, so the one that is freed also becomes null in the caller. The
// bareword check comes first, while nothing has been freed.
static OP* fold_logical_op(OpType type, OP* constant, OP** first, OP** other) {
    if (constant->has_private(OpPrivate::STRICT)) {
        S_croak_bareword_not_allowed(constant);
    } else if (is_bareword(constant)) {
        Vesk_ck_warner(WARN_BAREWORD, "Bareword found in conditional");
    }

    SV* value = value_of(constant);
    // For `1 && b` truth and operator agree, so b survives; `0 || b` likewise leaves b. `0 // b`
    // keeps 0, since 0 is defined.
    bool other_runs = type == OP_DOR ? !value->is_defined() : value->truth() == (type == OP_AND);
    if (other_runs && *other) {
        Vesk_op_free(std::exchange(*first, nullptr));
        return as_surviving_branch(as_short_circuit(*other));
    }
    warn_of_skipped_declaration(*other);
    Vesk_op_free(std::exchange(*other, nullptr));
    return as_short_circuit(*first);
}

// `unless` becomes the other operator, and "!a && !b" becomes "!(a || b)". True when that outer `not` is owed.
static bool move_negations(OpType& type, OP* first, OP* other) {
    if ((type != OP_AND && type != OP_OR) || !first->is(OP_NOT) || !first->has(OpFlag::KIDS) || !other) return false;
    bool both = other->is(OP_NOT);
    // A lone `!a && b` is left as it is, because `a || b` would yield a itself where the original
    // yields its negation. SPECIAL on the `not` lifts that limit. A constant under the `not` is
    // left as well.
    if ((!both && !first->has(OpFlag::SPECIAL)) || S_find_constant_kid(first_of(first))) return false;

    type = type == OP_AND ? OP_OR : OP_AND;
    Vesk_op_null(first);
    if (both) Vesk_op_null(other);
    return both;
}

static LOGOP* new_branching_op(OpType type, I32 flags, OP* first) {
    return new_logop_record(type, flags | private_flags(OpPrivate::ONE_KID), first);
}

// Takes over both operands and returns the root of the new tree, or the surviving operand after
// folding.
OP* S_build_logical_op(OpType type, I32 flags, OP** first_link, OP** other_link) {
    OP* first = *first_link;
    OP* other = *other_link;
    // Both sides of xor must be evaluated, so it needs no branch.
    if (type == OP_XOR) return Vesk_newBINOP(type, flags, Vesk_scalar(first), Vesk_scalar(other));

    S_boolean_context(first);
    // This can change `type`, so it must come before the folding and the choice of branching op.
    bool owes_not = move_negations(type, first, other);
    bool assigns = between(type, OP_ANDASSIGN, OP_DORASSIGN);
    // An assigning operator is not folded, as its left side is a target to be written.
    if (OP* constant = assigns ? nullptr : S_find_constant_kid(first)) {
        return fold_logical_op(type, constant, first_link, other_link);
    }
    if (type != OP_DOR) warn_of_false_values(first);
    if (!other) return first;
    if (assigns) other->private_bits |= OpPrivate::BACKWARDS;

    LOGOP* branch = new_branching_op(type, flags, first);
    // Both operands are linked before their `next` pointers are redirected. Afterwards first runs
    // into the branch, `other` enters the right operand, and the right operand ends at the root.
    branch->other = Vesk_op_linklist(other);
    branch->next = Vesk_op_linklist(first);
    first->next = branch;
    first->sibling = other;
    check_op(branch);
    return other->next = Vesk_newUNOP(owes_not ? OP_NOT : OP_NULL, 0, branch);
}

OP* Vesk_newLOGOP(I32 type, I32 flags, OP* first, OP* other) {
    // These are the addresses of local copies, so the caller's pointers are not nulled when
    // folding frees an operand, and must not be used again.
    return S_build_logical_op(static_cast<OpType>(type), flags, &first, &other);
}

static void refuse_strict_bareword(OP* op) {
    if (is_bareword(op) && op->has_private(OpPrivate::STRICT)) S_croak_bareword_not_allowed(op);
}

OP* Vesk_newCONDOP(I32 flags, OP* condition, OP* if_true, OP* if_false) {
    if (!if_false) return Vesk_newLOGOP(OP_AND, 0, condition, if_true);
    // With only a false branch, `c ? : b` becomes `c || b`, which runs b when c is false.
    if (!if_true) return Vesk_newLOGOP(OP_OR, 0, condition, if_false);

    if (OP* constant = S_find_constant_kid(S_boolean_context(condition))) {
        refuse_strict_bareword(constant);
        // Read before the condition is freed, because the constant is part of it.
        bool holds = value_of(constant)->truth();
        Vesk_op_free(condition);
        Vesk_op_free(holds ? if_false : if_true);
        return as_surviving_branch(holds ? if_true : if_false);
    }

    LOGOP* branch = new_branching_op(OP_COND_EXPR, flags, condition);
    OP* start = Vesk_op_linklist(condition);
    branch->other = Vesk_op_linklist(if_true);
    branch->next = Vesk_op_linklist(if_false);
    condition->sibling = if_true;
    if_true->sibling = if_false;
    condition->next = branch;
    check_op(branch);

    OP* root = if_true->next = if_false->next = Vesk_newUNOP(OP_NULL, 0, branch);
    // The root's `next` holds the first op of the condition, where the whole construct begins.
    root->next = start;
    return root;
}

// ---- Ranges

static PadOffset new_state_slot(OpType type) {
    PadOffset slot = Vesk_pad_alloc(type, SvFlag::PADMY);
    VK_curpad[slot]->upgrade(SvType::PVNV);
    return slot;
}

// The left bound is noted on the flip and the right one on the flop, so either end can be constant
// alone.
static void note_constant_bound(OP* test, OP* bound) {
    if (!bound->is(OP_CONST)) return;
    test->private_bits |= OpPrivate::LINENUM;
    refuse_strict_bareword(bound);
}

// Execution enters at the range op, which goes on to one side or the other.
OP* Vesk_newRANGE(I32 flags, OP* left, OP* right) {
    LOGOP* range = new_branching_op(OP_RANGE, private_flags(private_bits_in(flags)), left);
    OP* left_start = Vesk_op_linklist(left);
    range->other = Vesk_op_linklist(right);
    range->next = range;
    left->sibling = right;

    OP* flip = Vesk_newUNOP(OP_FLIP, flags, range);
    OP* flop = Vesk_newUNOP(OP_FLOP, 0, flip);
    OP* root = Vesk_newUNOP(OP_NULL, 0, flop);
    Vesk_op_linklist(flop);
    // These links must follow the linking of flop, during which range pointed to itself. Range now
    // leads to the left side by `next` and to the right side by `other`; left ends at flip, right
    // at flop, and flip goes on to the root.
    range->next = left_start;
    left->next = flip;
    right->next = flop;
    flip->next = root;

    range->targ = new_state_slot(OP_RANGE);
    flip->targ = new_state_slot(OP_FLIP);
    note_constant_bound(flip, left);
    note_constant_bound(flop, right);
    // List context folds the ranges that it finds unlinked.
    if (!left->is(OP_CONST) || !right->is(OP_CONST)) Vesk_op_linklist(root);
    return root;
}

// ---- given and when

OP* S_take_ref_of_aggregate(OP* op) {
    // An array or hash is passed as a reference and a slice as an anonymous array. Anything else,
    // null included, is returned unchanged.
    if (op && is_aggregate(op)) return Vesk_newUNOP(OP_REFGEN, 0, as_lvalue(op, OP_REFGEN));
    if (!op || !is_any(op, OP_ASLICE, OP_HSLICE)) return op;
    op->set_want(GIMME_LIST);
    return Vesk_newANONLIST(as_lvalue(op, OP_ANONLIST));
}

// Whether `when` takes the expression as a test of its own, rather than as something to match the topic against.
static bool S_is_boolean_expr(OP* op) {
    for (; is_any(op, OP_AND, OP_OR, OP_DOR, OP_NULL, OP_SCALAR) && op->has(OpFlag::KIDS); op = first_of(op)) {
        check_stack_room();
        // `and` needs a test on both sides, while `or` and `//` are judged by their first operand
        // alone. So `$x == 1 && 5` is not a test, but `$x == 1 || 5` is.
        if (op->is(OP_AND) && !S_is_boolean_expr(second_kid(op))) return false;
    }
    // Compared by address, so only the shared true and false values count. A literal 1 is
    // something to match.
    if (op->is(OP_CONST)) return value_of(op) == &VK_sv_yes || value_of(op) == &VK_sv_no;
    return between(op->type, OP_LT, OP_I_NE) || between(op->type, OP_SLT, OP_SNE) ||
           between(op->type, OP_FTRREAD, OP_FTIS) || between(op->type, OP_FTROWNED, OP_FTBINARY) ||
           is_any(op, OP_ENTERSUB, OP_NOT, OP_XOR, OP_SMARTMATCH, OP_DEFINED, OP_EXISTS, OP_MATCH, OP_EOF, OP_FLOP);
}

static OP* S_new_given_when_op(OP* condition, OP* block, OpType enter_type, OpType leave_type, PadOffset slot) {
    I32 flags = condition ? 0 : OpFlag::SPECIAL;
    // Without a condition, as in a default block, the block itself is the first kid and SPECIAL
    // records that.
    LOGOP* enter = new_logop_record(enter_type, flags, condition ? Vesk_scalar(condition) : block);
    enter->targ = slot == NOT_IN_PAD ? 0 : slot;
    if (condition) condition->sibling = block;
    check_op(enter);

    OP* leave = Vesk_newUNOP(leave_type, flags, enter);
    leave->next = condition ? Vesk_op_linklist(condition) : enter;
    if (condition) condition->next = enter;
    enter->next = Vesk_op_linklist(block);
    // Enter reaches the block by `next` and the leave op by `other`, so a failed test skips the
    // block. The block ends at the same leave op.
    return block->next = enter->other = leave;
}

OP* Vesk_newGIVENOP(OP* subject, OP* block, PadOffset topic) {
    return S_new_given_when_op(S_take_ref_of_aggregate(subject), block, OP_ENTERGIVEN, OP_LEAVEGIVEN, topic);
}

OP* Vesk_newWHENOP(OP* condition, OP* block) {
    // `when (5)` becomes a smartmatch of the topic against 5, while `when ($x > 5)` keeps its own
    // test.
    if (condition && !S_is_boolean_expr(condition)) {
        OP* pattern = Vesk_scalar(S_take_ref_of_aggregate(condition));
        condition = Vesk_newBINOP(OP_SMARTMATCH, OpFlag::SPECIAL, S_new_defsv_op(), pattern);
    }
    return S_new_given_when_op(condition, block, OP_ENTERWHEN, OP_LEAVEWHEN, 0);
}

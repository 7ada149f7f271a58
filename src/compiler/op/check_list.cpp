// The check routines of the operators on arrays, hashes and lists.
#include "compiler/op/tree.h"

// ---- Elements

// The element is never fetched: its container and its subscript are left on the stack for the operator.
OP* Vesk_ck_delete(OP* op) {
    op = Vesk_ck_fun(op);
    op->private_bits = 0;
    OP* operand = op->first_kid();
    if (!operand) return op;
    if (!is_any(operand, OP_AELEM, OP_ASLICE, OP_HELEM, OP_HSLICE)) {
        Vesk_croak("%s argument is not a HASH or ARRAY element or slice", Vesk_op_description(op));
    }

    op->flags &= ~OpFlag::SPECIAL;
    if (is_any(operand, OP_AELEM, OP_ASLICE)) op->flags |= OpFlag::SPECIAL;
    if (is_any(operand, OP_ASLICE, OP_HSLICE)) op->private_bits |= OpPrivate::SLICE;
    op->private_bits |= operand->private_bits & OpPrivate::INTRO;
    Vesk_op_null(operand);
    return op;
}

OP* Vesk_ck_exists(OP* op) {
    op = Vesk_ck_fun(op);
    OP* operand = op->first_kid();
    if (!operand) return op;

    if (operand->is(OP_ENTERSUB)) {
        if (!as_dereferenced(operand, OP_EXISTS)->is(OP_RV2CV) && !parser_has_errors()) {
            Vesk_croak("%s argument is not a subroutine name", Vesk_op_description(op));
        }
        op->private_bits |= OpPrivate::EXISTS_SUB;
    } else if (operand->is(OP_AELEM)) {
        op->flags |= OpFlag::SPECIAL;
    } else if (!operand->is(OP_HELEM)) {
        Vesk_croak("%s argument is not a HASH or ARRAY element or a subroutine", Vesk_op_description(op));
    }
    Vesk_op_null(operand);
    return op;
}

// Such a constant is left to the operand check, which names the hash or refuses it.
static bool is_no_container_constant(OP* op) {
    return op->is(OP_CONST) && !value_of(op)->is_reference_to(SvType::PVAV) &&
           !value_of(op)->is_reference_to(SvType::PVHV);
}

OP* Vesk_ck_each(OP* op) {
    OP* operand = op->first_kid();
    if (!operand || is_hash(operand) || is_no_container_constant(operand)) return Vesk_ck_fun(op);
    if (is_array(operand)) {
        op->retype(op->is(OP_EACH) ? OP_AEACH : op->is(OP_KEYS) ? OP_AKEYS : OP_AVALUES);
        return Vesk_ck_fun(op);
    }
    op->retype(op->is(OP_EACH) ? OP_REACH : op->is(OP_KEYS) ? OP_RKEYS : OP_RVALUES);
    Vesk_scalar(operand);
    return op;
}

// With no operand: @_ in a sub, and @ARGV in code that runs once.
OP* Vesk_ck_shift(OP* op) {
    if (op->has(OpFlag::KIDS)) return Vesk_scalar(Vesk_ck_fun(op));
    if (VK_compcv && !VK_compcv->has_sub_flag(CvFlag::UNIQUE)) {
        op->flags |= OpFlag::SPECIAL;
        return op;
    }
    return rebuilt_over(op, Vesk_scalar(Vesk_newAVREF(new_glob_op(VK_argvgv))));
}

// ---- sort

static void apply_sort_pragma(OP* op) {
    constexpr IV QUICKSORT = 0x1, STABLE = 0x100;
    SV* choice = (VK_hints & Hint::LOCALIZE_HINTS_HASH) && VK_hintgv->hv() ? VK_hintgv->hv()->fetch("sort") : nullptr;
    IV bits = choice && choice->is_defined() ? choice->integer() : 0;
    if (bits & QUICKSORT) op->private_bits |= OpPrivate::QSORT;
    if (bits & STABLE) op->private_bits |= OpPrivate::STABLE;
}

static GV* sort_variable(std::string_view name) {
    GV* gv = find_glob(name, LOOKUP_ADD | LOOKUP_UNQUALIFIED, SvType::PV);
    gv->glob_flags() |= GvFlag::MULTI;
    return gv;
}

// A block that only compares $a with $b becomes a few bits, and never runs.
static void S_simplify_sort_block(OP* op) {
    GV* a = sort_variable("a");
    GV* b = sort_variable("b");
    OP* holder = second_kid(op);
    OP* block = first_of(holder);
    if (!block->is(OP_SCOPE) || !is_any(last_of(block), OP_NCMP, OP_I_NCMP, OP_SCMP)) return;

    OP* comparison = last_of(block);
    auto is_variable = [](OP* operand, GV* gv) { return operand->is(OP_RV2SV) && named_glob(operand) == gv; };
    bool descends = is_variable(first_of(comparison), b);
    if (!is_variable(first_of(comparison), descends ? b : a) || !is_variable(last_of(comparison), descends ? a : b))
        return;

    op->flags &= ~(OpFlag::STACKED | OpFlag::SPECIAL);
    if (descends) op->private_bits |= OpPrivate::DESCEND;
    if (!comparison->is(OP_SCMP)) op->private_bits |= OpPrivate::NUMERIC;
    if (comparison->is(OP_I_NCMP)) op->private_bits |= OpPrivate::INTEGER;

    first_of(op)->sibling = std::exchange(holder->sibling, nullptr);
    if (last_of(op) == holder) last_of(op) = first_of(op);
    Vesk_op_free(holder);
}

// grep and map keep one frame for all the turns of their block, so a block that would enter a frame of its own for
// its statements needs none. The debugger and taint checks still see every block entered and left.
static bool may_share_item_frame(OP* block) {
    return block->is(OP_LEAVE) && !block->has(OpFlag::SPECIAL) && first_of(block)->is(OP_ENTER) &&
           !debugger_wants(DbFlag::NO_OPTIMISE) && !VK_tainting;
}

// The block becomes a scope whose statements stay, and the turn starts after its entry, which is nulled.
static OP* share_item_frame(OP* block) {
    OP* entry = first_of(block);
    Vesk_op_null(entry);
    block->retype(OP_SCOPE);
    return entry->next;
}

// Makes a chain of its own of the block under `holder`, which ends at the block's root.
static void prepare_block(OP* op, OP* holder) {
    OP* block = first_of(holder);
    OP* start = Vesk_op_linklist(block);
    block->next = nullptr;
    if (op->is(OP_SORT)) {
        Vesk_scalar(holder);
        // The sort has a frame for its comparisons, and enters the block after the first op.
        if (block->is(OP_LEAVE)) Vesk_op_null(block);
    } else if (may_share_item_frame(block)) {
        start = share_item_frame(block);
    }
    optimise_chain(start);
    holder->next = op->is(OP_SORT) ? holder : start;
    op->flags |= OpFlag::SPECIAL;
}

static bool shares_item_frame(OP* block) {
    const OP* entry = block && block->is(OP_SCOPE) ? first_of(block) : nullptr;
    return entry && entry->is(OP_NULL) && entry->targ == OP_ENTER;
}

static bool holds_block(OP* holder) {
    return holder && holder->has(OpFlag::KIDS) && is_any(first_of(holder), OP_SCOPE, OP_LEAVE);
}

// Also serves grep and map with a block.
OP* Vesk_ck_sort(OP* op) {
    if (op->is(OP_SORT)) {
        apply_sort_pragma(op);
        if (op->has(OpFlag::STACKED)) S_simplify_sort_block(op);
    }
    OP* operands = second_kid(op);
    if (op->has(OpFlag::STACKED)) {
        if (holds_block(operands)) prepare_block(op, operands);
        operands = operands->sibling;
    }
    if (op->is(OP_SORT)) {
        for (OP* operand : OpChain{operands}) Vesk_list(operand);
    }
    return op;
}

// ---- grep and map

// The root of the construct: it runs after the code, once for each item, and `other` leads back into the code.
static OP* new_iterator(OP* start, OP* block) {
    OP* cover = second_kid(start);
    if (!cover->is(OP_NULL)) Vesk_croak("panic: ck_grep, type=%u", static_cast<unsigned>(cover->type));
    OP* code = first_of(cover);

    LOGOP* iterator = new_logop_record(start->is(OP_GREPSTART) ? OP_GREPWHILE : OP_MAPWHILE, 0, start);
    iterator->other = Vesk_op_linklist(code);
    code->next = iterator;
    if (block) block->next = iterator;

    PadOffset topic = lexical_topic_slot();
    U8 frame = shares_item_frame(block) ? OpPrivate::SHARED_FRAME : 0;
    start->private_bits = iterator->private_bits = (topic ? OpPrivate::LEXICAL_TOPIC : 0) | frame;
    start->targ = topic;
    iterator->targ = topic ? topic : Vesk_pad_alloc(iterator->type, SvFlag::PADTMP);
    return iterator;
}

OP* Vesk_ck_grep(OP* op) {
    op->ppaddr = VK_ppaddr[OP_GREPSTART];
    OP* block = nullptr;
    if (op->has(OpFlag::STACKED)) {
        if (!holds_block(second_kid(op))) return S_report_missing_comma(op);
        block = first_of(second_kid(Vesk_ck_sort(op)));
        op->flags &= ~OpFlag::STACKED;
    }
    op->is(OP_MAPSTART) ? Vesk_list(second_kid(op)) : Vesk_scalar(second_kid(op));

    op = Vesk_ck_fun(op);
    if (parser_has_errors()) return op;
    OP* items = second_kid(op)->sibling;
    if (!items) return S_report_too_few_args(op, Vesk_op_description(op), 0);
    for (OP* item : OpChain{items}) as_lvalue(item, OP_GREPSTART);
    return new_iterator(op, block);
}

// ---- split and join

static OP* as_split_pattern(OP* operand) {
    if (!operand->is(OP_MATCH) || operand->has(OpFlag::STACKED)) {
        operand = Vesk_pmruntime(Vesk_newPMOP(OP_MATCH, OpFlag::SPECIAL), operand, false);
    }
    operand->retype(OP_PUSHRE);
    return Vesk_scalar(operand);
}

OP* Vesk_ck_split(OP* op) {
    if (op->has(OpFlag::STACKED)) return S_report_missing_comma(op);
    OP* mark = first_of(op);
    if (!mark->is(OP_NULL)) Vesk_croak("panic: ck_split, type=%u", static_cast<unsigned>(mark->type));
    if (!mark->sibling) append_kid(op, new_constant_op(new_string(" ")));
    first_of(op) = std::exchange(mark->sibling, nullptr);
    Vesk_op_free(mark);

    OP* pattern = replace_kid(op, first_of(op), as_split_pattern);
    if (pattern->as<PMOP>()->has_pmflag(PmFlag::GLOBAL)) {
        Vesk_ck_warner(WARN_REGEXP, "Use of /g modifier is meaningless in split");
    }
    if (!pattern->sibling) append_kid(op, S_new_defsv_op());
    OP* subject = Vesk_scalar(pattern->sibling);
    if (!subject->sibling) append_kid(op, new_constant_op(Vesk_newSViv(0)));
    OP* limit = Vesk_scalar(subject->sibling);
    return limit->sibling ? S_report_too_many_args(op, Vesk_op_description(op), 0) : op;
}

OP* Vesk_ck_join(OP* op) {
    OP* separator = second_kid(op);
    if (separator && separator->is(OP_MATCH) && Vesk_ckwarn(WARN_SYNTAX)) {
        REGEXP* pattern = separator->as<PMOP>()->regex;
        SV* text = pattern ? mortal_string(pattern->pattern_text(), pattern->is_utf8()) : mortal_string("STRING");
        Vesk_warner(WARN_SYNTAX, "/%-p/ should probably be written as \"%-p\"", text, text);
    }
    return Vesk_ck_fun(op);
}

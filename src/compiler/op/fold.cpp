// Running constant expressions and constant ranges at compile time, and putting their values in their place.
#include "compiler/op/tree.h"

static bool depends_on_locale(const OP* op) {
    return is_any(op, OP_SLT, OP_SGT, OP_SLE, OP_SGE, OP_SCMP, OP_SPRINTF, OP_UCFIRST, OP_LCFIRST, OP_UC, OP_LC, OP_FC);
}

static bool has_only_constant_operands(OP* root) {
    for (OP* op = Vesk_op_linklist(root); op != root; op = op->next) {
        if (!is_any(op, OP_CONST, OP_LIST, OP_SCALAR, OP_NULL, OP_PUSHMARK) || is_bareword(op)) return false;
    }
    return true;
}

static bool can_fold(OP* op) {
    if (!op_type_has(op->type, OpArgFlags::FOLDABLE) || parser_has_errors()) return false;
    if ((VK_hints & Hint::LOCALE) && depends_on_locale(op)) return false;
    return has_only_constant_operands(op);
}

// Takes the result of an op that has just run off the stack, with a reference of its own.
static SV* claim_result(OP* op) {
    SV* value = *VK_stack_sp--;
    if (op->targ && value == op->target()) {
        Vesk_pad_swipe(std::exchange(op->targ, 0), false);
        return value;
    }
    value->clear_flags(SvFlag::TEMP);
    return retain(value);
}

// The value of a linked expression; null when it dies or warns, which it is to do at run time instead.
static SV* evaluate(OP* op) {
    I32 height = stack_height();
    I32 scopes = VK_scopestack_ix;
    OP* running = VK_op;
    COP* statement = VK_curcop;
    // Any statement but VK_compiling itself, so that the ops behave as they do at run time.
    COP stand_in = VK_compiling;

    OP* start = VK_op = std::exchange(op->next, nullptr);
    Vesk_create_eval_scope(CALL_FAKE_EVAL);
    VK_curcop = &stand_in;
    SV* warn_hook = std::exchange(VK_warnhook, &VK_sv_placeholder);
    SV* die_hook = std::exchange(VK_diehook, nullptr);

    SV* value = nullptr;
    Jump outcome = catch_jump([&] {
        VK_runops();
        value = claim_result(op);
    });

    VK_warnhook = warn_hook;
    VK_diehook = die_hook;
    VK_curcop = statement;
    if (outcome == Jump::DIE) {
        Vesk_clear_errsv();
    } else if (outcome != Jump::NONE) {
        Vesk_croak("panic: fold_constants JMPENV_PUSH returned %d", static_cast<int>(outcome));
    }
    if (VK_scopestack_ix > scopes) Vesk_delete_eval_scope();
    VK_stack_sp = VK_stack_base + height;
    VK_op = running;
    op->next = start;
    return value;
}

OP* fold_constants(OP* op) {
    SV* value = can_fold(op) ? evaluate(op) : nullptr;
    if (!value) return op;
    Vesk_op_free(op);
    return new_constant_op(value);
}

// The run function of a folded range, whose kid has pushed the array of its values. Every run shares those, so whoever
// may modify them gets copies.
static OP* push_folded_range() {
    Stack stack;
    std::span<SV*> values = stack.pop()->as<AV>()->elements();
    stack.reserve(values.size());
    if (VK_op->has(OpFlag::MOD)) {
        for (SV* value : values) stack.push_reserved(Vesk_sv_mortalcopy(value));
    } else {
        for (SV* value : values) stack.push_reserved(value);
    }
    return stack.finish();
}

bool is_folded_range(const OP* op) { return op->ppaddr == push_folded_range; }

static AV* run_range(OP* range) {
    enter_scope_with_temporaries();
    save_current_op();
    OP* start = Vesk_op_linklist(range);
    range->next = nullptr;
    optimise_chain(start);

    I32 mark = stack_height();
    VK_op = start;
    VK_runops();
    AV* values = Vesk_av_make(stack_height() - mark, VK_stack_base + mark + 1);
    VK_stack_sp = VK_stack_base + mark;
    leave_scope_with_temporaries();
    return values;
}

void S_fold_constant_list(OP* range) {
    if (parser_has_errors()) return;
    AV* values = run_range(range);

    Vesk_op_free(detach_kids(range));
    append_kid(range, new_constant_op(values));
    range->type = OP_RV2AV;
    range->ppaddr = push_folded_range;
    range->peeped = false;
    // With parentheses and without REF, a reference to it is a list of references.
    range->flags = (range->flags & ~OpFlag::REF) | OpFlag::PARENS;
    Vesk_op_linklist(range);
}

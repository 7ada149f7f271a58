// Loops and loop exits. A loop is "condition and body", where the body's last op, an unstack, leads back to the start.
#include "compiler/op/tree.h"

// A loop over lines or names ends at the undefined value, not at the first false one.
static OP* as_loop_condition(OP* condition) {
    if (is_any(condition, OP_READLINE, OP_READDIR, OP_GLOB) || condition->was(OP_GLOB)) {
        return Vesk_newUNOP(OP_DEFINED, 0, Vesk_newASSIGNOP(0, S_new_defsv_op(), OP_NULL, condition));
    }
    return assigned_iterator(condition) ? Vesk_newUNOP(OP_DEFINED, 0, condition) : condition;
}

static bool is_false_constant(OP* condition) {
    OP* constant = S_find_constant_kid(condition);
    return constant && !value_of(constant)->truth();
}

// Closes the cycle. A constant condition leaves just the body, or just the condition and a null `body`.
static OP* new_cycle(OP* condition, OP*& body) {
    OP* cycle = S_build_logical_op(OP_AND, 0, &condition, &body);
    if (body) last_of(body)->next = Vesk_op_linklist(cycle);
    return cycle;
}

// Whether a condition that was not folded away begins each turn, as the branch that the cycle's root holds.
static bool is_tested_cycle(const OP* cycle) {
    const OP* branch = is_any(cycle, OP_NULL, OP_NOT) ? cycle->first_kid() : nullptr;
    return branch && is_any(branch, OP_AND, OP_OR);
}

OP* Vesk_newLOOPOP(I32 flags, I32, OP* condition, OP* block) {
    bool runs_first = block && block->has(OpFlag::SPECIAL) && is_any(block, OP_ENTERSUB, OP_NULL);
    if (!condition) condition = new_constant_op(retain(&VK_sv_yes));
    if (runs_first && is_false_constant(condition)) return superseded(condition, block);

    OP* body = Vesk_op_append_elem(OP_LINESEQ, block ? block : Vesk_newOP(OP_NULL, 0), Vesk_newOP(OP_UNSTACK, 0));
    OP* loop = new_cycle(as_loop_condition(condition), body);
    if (loop == body) {
        loop = Vesk_newUNOP(OP_NULL, 0, body);
    } else if (runs_first && body) {
        loop->next = first_of(loop)->as<LOGOP>()->other;
    }

    loop->flags |= static_cast<U8>(flags);
    loop = Vesk_op_scope(loop);
    loop->flags |= OpFlag::SPECIAL;
    return loop;
}

OP* Vesk_newWHILEOP(I32 flags, I32, LOOP* loop, OP* condition, OP* block, OP* continue_block, I32 has_my) {
    if (!block) {
        block = Vesk_newOP(OP_NULL, 0);
    } else if (continue_block || has_my) {
        block = Vesk_op_scope(block);
    }

    OP* next_target = continue_block ? Vesk_op_linklist(continue_block) : nullptr;
    OP* body = Vesk_op_append_elem(OP_LINESEQ, block, continue_block);
    OP* unstack = nullptr;
    if (condition) {
        unstack = Vesk_newOP(OP_UNSTACK, 0);
        if (!next_target) next_target = unstack;
        body = Vesk_scalar(Vesk_op_append_elem(OP_LINESEQ, body, unstack));
    }
    OP* redo_target = Vesk_op_linklist(body);

    OP* cycle = condition ? new_cycle(as_loop_condition(condition), body) : body;
    if (!body) {
        Vesk_op_free(cycle);
        return superseded(loop, nullptr);
    }
    if (unstack && is_tested_cycle(cycle)) unstack->private_bits |= OpPrivate::TESTED_TURN;

    if (!loop) {
        loop = new_op_record<LOOP>(OP_ENTERLOOP);
        loop->next = loop;
    }
    OP* leave = Vesk_newBINOP(OP_LEAVELOOP, 0, loop, cycle);
    loop->redo_op = redo_target;
    loop->next_op = next_target ? next_target : leave;
    loop->last_op = leave;
    leave->flags |= static_cast<U8>(flags);
    leave->private_bits |= private_bits_in(flags);
    return leave;
}

// ---- foreach

namespace {

struct LoopVariable {
    OP* glob;        // yields the glob of a package variable
    PadOffset slot;  // of a lexical
    U8 private_bits;
};

}  // namespace

static LoopVariable loop_variable_of(OP* variable) {
    if (!variable) {
        PadOffset slot = lexical_topic_slot();
        return {slot ? nullptr : new_glob_op(VK_defgv), slot, OpPrivate::ITER_TOPIC};
    }
    if (variable->is(OP_RV2SV)) {
        U8 bits = variable->private_bits & OpPrivate::OUR_INTRO;
        if (named_glob(variable) == VK_defgv) bits |= OpPrivate::ITER_TOPIC;
        variable->retype(OP_RV2GV);
        return {Vesk_scalar(variable), 0, bits};
    }

    PadOffset slot = std::exchange(variable->targ, 0);
    U8 bits = variable->private_bits & OpPrivate::INTRO;
    if (PadName* name = compiling_pad_name(slot); name && name->pv_view() == "$_") bits |= OpPrivate::ITER_TOPIC;
    Vesk_op_free(variable);
    return {nullptr, slot, bits};
}

// The two ends of a range, as a list to be linked afresh.
static OP* bounds_of(OP* root) {
    LOGOP* range = first_of(first_of(first_of(root)))->as<LOGOP>();
    OP* left = detach_kids(range);
    OP* right = std::exchange(left->sibling, nullptr);
    left->next = range->next;
    right->next = range->other;
    return superseded(root, S_make_list_op(Vesk_newLISTOP(OP_LIST, 0, left, right)));
}

// An array is iterated in place and a range counted through; STACKED says that the list is one of these.
static OP* new_iteration(OP* list, OP* glob) {
    I32 flags = is_array(list) || is_range(list) ? OpFlag::STACKED : 0;
    if (is_array(list)) list = Vesk_scalar(as_dereferenced(list, OP_ITER));
    list = is_range(list) ? bounds_of(list) : as_lvalue(S_make_list_op(list), OP_GREPSTART);
    return Vesk_list(Vesk_convert(OP_ENTERITER, flags, Vesk_op_append_elem(OP_LIST, list, glob)));
}

// Nothing points at the op yet: it has not been linked.
static LOOP* enlarged_to_loop(OP* op) {
    LOOP* loop = new_op_record<LOOP>(op->type);
    static_cast<LISTOP&>(*loop) = *op->as<LISTOP>();
    S_op_release(op);
    return loop;
}

OP* Vesk_newFOROP(I32 flags, OP* variable, OP* list, OP* block, OP* continue_block) {
    if (variable && !is_any(variable, OP_RV2SV, OP_PADSV)) {
        Vesk_croak("Can't use %s for loop variable", VK_op_desc[variable->type]);
    }
    LoopVariable target = loop_variable_of(variable);
    LOOP* loop = enlarged_to_loop(new_iteration(list, target.glob));
    loop->private_bits = target.private_bits;
    loop->targ = target.slot;
    return Vesk_newWHILEOP(flags, true, loop, Vesk_newOP(OP_ITER, 0), block, continue_block, false);
}

// ---- Loop exits

OP* Vesk_newLOOPEX(I32 type, OP* label) {
    VK_hints |= Hint::BLOCK_SCOPE;
    if (type == OP_GOTO && !label->is(OP_CONST)) {
        if (label->is(OP_ENTERSUB) && !label->has(OpFlag::STACKED)) {
            label = Vesk_newUNOP(OP_REFGEN, 0, as_lvalue(label, OP_REFGEN));
        }
        return Vesk_newUNOP(type, OpFlag::STACKED, label);
    }
    if (label->is(OP_STUB) && label->has(OpFlag::PARENS)) return superseded(label, Vesk_newOP(type, OpFlag::SPECIAL));

    SV* name = label->is(OP_CONST) ? value_of(label) : &VK_sv_no;
    char* text = Vesk_savesharedpv(name->c_str());
    return superseded(label, Vesk_newPVOP(type, utf8_flag(name->is_utf8()), text));
}

// given, when and default, and the two ways out of a when block.
#include "engine/pp_ctl/control.h"

// Leaves op->other in the frame as the op that ends the block; leavewhen, continue and break later
// read it back from there.
static OP* push_block_with_exit(FrameType type, Gimme gimme) {
    LOGOP* op = VK_op->as<LOGOP>();
    push_frame(type, gimme, stack_height()).leave_op = op->other;
    return op->next;
}

OP* Vesk_pp_entergiven() {
    Gimme gimme = VK_op->gimme();
    enter_scope_with_temporaries();
    // Saved inside the new scope and before the assignment, so that leaving the scope can bring
    // the old value back.
    save_lexical(VK_op->targ);
    Vesk_sv_setsv_mg(VK_op->target(), pop_value());
    return push_block_with_exit(FrameType::given, gimme);
}

OP* Vesk_pp_leavegiven() {
    OP* next = VK_op->next;
    const CONTEXT& frame = pop_frame();
    finish_block(frame, frame.gimme);
    return next;
}

OP* Vesk_pp_enterwhen() {
    LOGOP* op = VK_op->as<LOGOP>();
    Gimme gimme = op->gimme();
    bool is_default = op->has(OpFlag::SPECIAL);
    // No frame exists yet on a false condition, so the jump goes one past the leave op, which
    // would pop one. A default has no condition on the stack to take off.
    if (!is_default && !is_true_item(*VK_stack_sp--)) return op->other->next;
    enter_scope_with_temporaries();
    return push_block_with_exit(FrameType::when, gimme);
}

OP* Vesk_pp_leavewhen() {
    // The index stays good after the pop below, since the topicalizer lies beneath the when frame.
    I32 topicalizer = S_find_given_context(top_frame_index());
    if (topicalizer == NO_FRAME) {
        Vesk_die("Can't \"%s\" outside a topicalizer", VK_op->has(OpFlag::SPECIAL) ? "default" : "when");
    }
    const CONTEXT& frame = pop_frame();
    finish_block(frame, frame.gimme);

    // A foreach goes on to its next item; a given stays on the frame stack for its own leave op to
    // pop.
    if (frame_at(topicalizer).is_foreach()) return next_iteration(topicalizer);
    unwind_to_frame(topicalizer);
    return top_frame().leave_op;
}

OP* Vesk_pp_continue() {
    I32 index = S_find_when_context(top_frame_index());
    if (index == NO_FRAME) Vesk_die("Can't \"continue\" outside a when block");
    unwind_to_frame(index);
    // A copy, because the fields are still read after the frame is popped and its scope left.
    CONTEXT frame = pop_frame();
    cut_stack_to(frame.old_sp);
    leave_scope();
    VK_curpm = frame.old_pm;
    // Stepping past the leave op keeps control inside the topicalizer, at what follows the when
    // block.
    return frame.leave_op->next;
}

OP* Vesk_pp_break() {
    I32 index = S_find_given_context(top_frame_index());
    if (index == NO_FRAME) Vesk_die("Can't \"break\" outside a given block");
    // The search also finds a foreach, which has to be refused here.
    if (frame_at(index).is_foreach()) Vesk_die("Can't \"break\" in a loop topicalizer");
    resume_in_frame(index);
    return top_frame().leave_op;
}

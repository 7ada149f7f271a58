// Entering a named sub from the op that has pushed its arguments: the common path of every call, in line wherever
// a call is made, and the rest out of line in sub_call.cpp.
#pragma once

#include "engine/pp_ctl/control.h"
#include "engine/simple_operand.h"

// A glob's sub that is not its own: imported, looked up or autoloaded.
[[gnu::cold]] CV* looked_up_sub(GV* gv);

// Gives the body's first op after the warning of a deep recursion.
[[gnu::cold]] OP* warn_of_deep_recursion(CV* cv);

// The context of a call that takes its own from the running sub's caller.
[[gnu::noinline]] Gimme gimme_of_running_sub();

// A call of anything but a defined sub of ops without special bits.
[[gnu::cold]] OP* call_sub_in_general(OP* op, SV* code, CV* cv, I32 mark);

// The function of a sub's glob that the call after it follows.
OP* call_through_glob();

inline CV* sub_of_glob(GV* gv) {
    if (CV* own = gv->own_cv()) [[likely]]
        return own;
    return looked_up_sub(gv);
}

// Whether the op that makes a call has seen that the standard run loop runs, as one that does the work of the ops
// after it has.
enum class Loop : bool { unchecked, standard };

// The body's first statement begins at once, rather than in a turn of the run loop, when it has no signal to deliver
// first. It has no temporaries to free: the call has just shielded the caller's, and made none of its own.
[[gnu::always_inline]] inline OP* start_body(OP* start, SV** frame_sp, Loop loop) {
    bool at_once = loop == Loop::standard || ops_may_run_at_once();
    if (start->ppaddr != Vesk_pp_nextstate || !at_once || VK_sig_pending) [[unlikely]]
        return start;
    begin_statement_in_line(start->as<COP>(), frame_sp);
    return start->next;
}

// The caller has opened the call's scope and taken the mark off. The sub's own temporaries are shielded from here on.
// The arguments run from above the mark to the stack's top; `count` is their number where the caller knows it
// already, as one that has pushed a single value does, which spares the copy into @_ its loop.
[[gnu::always_inline]] inline OP* enter_sub(OP* op, CV* cv, Gimme gimme, I32 mark, U16 lvalue_bits, Loop loop,
                                            std::optional<I32> count = std::nullopt) {
    // Nothing moves the argument stack while the call is entered: a destructor that emptying @_ runs has a stack of
    // its own. Its address spares the index and the stack's base a register each.
    SV** marked = VK_stack_base + mark;
    CONTEXT& frame = push_call_frame(gimme, mark, op->next, 0, lvalue_bits);
    I32 depth = begin_call(frame, cv, op);
    if (op->has(OpFlag::STACKED)) {
        AV* args = install_argument_array(frame);
        set_arguments(args, {marked + 1, static_cast<size_t>(count ? *count : VK_stack_sp - marked)});
    }

    if ((lvalue_bits & OpPrivate::LVALUE_CALL) == OpPrivate::INTRO && !cv->has_sub_flag(CvFlag::LVALUE)) [[unlikely]]
        Vesk_die("Can't modify non-lvalue subroutine call");
    if (depth == DEEP_RECURSION) [[unlikely]]
        return warn_of_deep_recursion(cv);
    return start_body(cv->start(), marked, loop);
}

// What a call asks of a sub beyond entering it: the debugger's part, or a result that is to be modified.
inline constexpr U8 SPECIAL_CALL = OpPrivate::DB | OpPrivate::DEREF;

// A call that is an argument of another call, in the list context that it knows, has both lvalue bits: it is an
// lvalue only if its sub is one, and the frame keeps the bits for that sub to read, with nothing to check on the way
// in. A call that is only modified is refused unless the sub is an lvalue sub, and one in a context that only the
// running sub's caller knows is an lvalue only if that call is.
[[gnu::always_inline]] inline bool has_plain_lvalue_bits(const OP* op) {
    U8 bits = op->private_bits & OpPrivate::LVALUE_CALL;
    return !bits || (bits == OpPrivate::LVALUE_CALL && op->want() != GIMME_UNKNOWN);
}

// Nearly every call is one of a defined sub of ops, with none of the special bits. The flag of a closure's prototype
// sends it the longer way, where it is told apart from a clone.
[[gnu::always_inline]] inline bool is_common_call(const OP* op, const CV* cv) {
    if (!cv->has_body() || cv->has_sub_flag(CvFlag::CLONE | CvFlag::ISXSUB)) return false;
    if (!op->has_private(SPECIAL_CALL | OpPrivate::LVALUE_CALL)) [[likely]]
        return true;
    return !op->has_private(SPECIAL_CALL) && has_plain_lvalue_bits(op);
}

// Whether a call mostly knows its context, as nearly every call does, or mostly takes the running sub's, as a call of
// a named sub in `return f(...)` does.
enum class Want : bool { known, callers };

// For a call that mostly knows its context the search is out of line, so that such a call keeps no value across it.
// One that mostly takes the running sub's looks at the innermost frame in line.
template <Want want = Want::known>
[[gnu::always_inline]] inline Gimme gimme_of_call(const OP* op) {
    if (op->want() != GIMME_UNKNOWN) [[likely]]
        return op->want();
    if (want == Want::callers) {
        I32 index = top_frame_index();
        const CONTEXT& frame = frame_at(index);
        if (index >= 0 && frame.is(FrameType::sub) && frame.gimme != GIMME_UNKNOWN) [[likely]]
            return frame.gimme;
    }
    return gimme_of_running_sub();
}

// The mark has been taken off, or was never made.
template <Want want = Want::known>
[[gnu::always_inline]] inline OP* call_sub(OP* op, SV* code, CV* cv, I32 mark, Loop loop,
                                           std::optional<I32> count = std::nullopt) {
    if (!is_common_call(op, cv)) [[unlikely]]
        return call_sub_in_general(op, code, cv, mark);
    enter_scope();
    U16 lvalue_bits = op->has_private(OpPrivate::INARGS) ? OpPrivate::LVALUE_CALL : 0;  // all or none, as tested
    return enter_sub(op, cv, gimme_of_call<want>(op), mark, lvalue_bits, loop, count);
}

// The glob of a named sub goes straight to the call that follows it, which finds the sub in the glob as it runs.
inline bool calls_through_as_compiled(const OP* glob) {
    return glob->next->ppaddr == Vesk_pp_entersub && glob->as<SVOP>()->gv()->is_glob();
}

template <Want want = Want::known>
[[gnu::always_inline]] inline OP* call_named_sub(const OP* glob, I32 mark, std::optional<I32> count = std::nullopt) {
    OP* call = glob->next;
    GV* gv = glob->as<SVOP>()->gv();
    VK_op = call;
    CV* cv = sub_of_glob(gv);
    return call_sub<want>(call, gv, cv, mark, Loop::standard, count);
}

// `f($x, 1)` and `f($n - 1)`: arguments that the run loop would push without running them are pushed in the mark's
// turn, and an operator of them (as the compiler has checked, one that uses no mark) is run there, up to the op whose
// function is `end`, the one of type `end_type` that finds the sub. A stack without room for an argument stops short.
//
// A sub's arguments are mostly values at hand, and the stack's top and the current pad are kept in registers across
// their pushes, the top stored before an operator runs, which may move the stack, and both read again after it. A
// method's invocant is mostly followed by a computed argument, where that would cost more than it saves, and its
// pushes go through the two in memory.
template <bool keeps_top>
[[gnu::always_inline]] inline OP* push_arguments(OP* op, OpFunction end, OpType end_type) {
    SV** kept = VK_stack_sp;
    SV**& sp = keeps_top ? kept : VK_stack_sp;
    SV** kept_pad = VK_curpad;
    while (op->ppaddr != end) {
        if (SV* value = simple_operand(op, keeps_top ? kept_pad : VK_curpad)) {
            if (sp >= VK_stack_max) [[unlikely]]
                break;
            *++sp = value;
            op = op->next;
        } else if (op->is(end_type)) [[unlikely]] {
            break;
        } else {
            VK_stack_sp = sp;
            VK_op = op;
            op = op->ppaddr();
            sp = VK_stack_sp;
            kept_pad = VK_curpad;
        }
    }
    VK_stack_sp = sp;
    return op;
}

// The call through the glob after the arguments, which lie above `mark`, begins at once, with no mark made. Where the
// arguments stopped short of the glob, or the glob or the call no longer runs as compiled, the mark is made below them,
// and the run loop goes on from `op`.
[[gnu::always_inline]] inline OP* call_after_arguments(OP* op, I32 mark, std::optional<I32> count = std::nullopt) {
    if (op->ppaddr != call_through_glob || !calls_through_as_compiled(op)) [[unlikely]] {
        push_mark(mark);
        return op;
    }
    return call_named_sub(op, mark, count);
}

// The arguments after a first one that the mark has computed, as in `tak($x - 1, $y, $z)`, are pushed as the mark of
// any named call pushes them; a call whose only argument that was goes straight on, with that one counted.
[[gnu::always_inline]] inline OP* call_after_computed_arguments(OP* op, I32 mark) {
    if (op->ppaddr == call_through_glob) return call_after_arguments(op, mark, 1);
    return call_after_arguments(push_arguments<true>(op, call_through_glob, OP_GV), mark);
}

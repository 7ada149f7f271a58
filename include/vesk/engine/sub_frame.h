// Entering and leaving a sub written in the language. Inside a scope of the caller's making:
//
//     CONTEXT& frame = push_sub_frame(cv, gimme, mark, retop, flags);
//     use_sub_pad(cv, cv->depth());                           // or begin_call on a frame of push_call_frame
//     set_arguments(install_argument_array(frame), items);    // which sets FrameFlag::HAS_ARGS
//     ... the sub's ops run ...
//     leave_scope();
//     pop_sub_frame();
//
// Each depth of recursion has its own pad, whose slot 0 is that level's @_. It borrows the caller's values, and keeps
// its storage from call to call. A sub that makes @_ own its elements gives the array away, and the pad gets a new one.
#pragma once

#include <utility>

#include "vesk/compiler/pad.h"
#include "vesk/engine/context.h"
#include "vesk/engine/interpreter.h"
#include "vesk/runtime/gv.h"
#include "vesk/runtime/save.h"

// Makes a sub frame a call of cv, and gives the depth before it. The outermost call, at depth 0, holds the sub twice:
// for the frame, and for the scope, which a die unwinds after the frame is gone and which still needs the pad. The
// caller hands the second reference to the scope at once, since making room for the entry may die; the frame is
// complete by then.
[[gnu::always_inline]] inline I32 activate_sub_frame(CONTEXT& frame, CV* cv) {
    I32 depth = cv->depth()++;
    frame.sub.cv = cv;
    frame.sub.old_depth = depth;
    if (depth == 0) cv->REFCNT += 2;
    return depth;
}

// The same for a caller that switches the pad with an entry of its own.
[[gnu::always_inline]] inline void activate_sub(CONTEXT& frame, CV* cv) {
    if (activate_sub_frame(frame, cv) == 0) release_at_scope_end(cv);
}

// A sub frame for a call of no sub yet. `lvalue_bits` become the frame's extra.
[[gnu::always_inline]] inline CONTEXT& push_call_frame(Gimme gimme, I32 old_sp, OP* retop, U8 flags = 0,
                                                       U16 lvalue_bits = 0) {
    CONTEXT& frame = push_blank_frame();
    frame.set_head(static_cast<U8>(FrameType::sub) | flags, gimme, lvalue_bits);
    record_state(frame, old_sp);
    frame.sub.retop = retop;
    return frame;
}

[[gnu::always_inline]] inline CONTEXT& push_sub_frame(CV* cv, Gimme gimme, I32 old_sp, OP* retop, U8 flags = 0,
                                                      U16 lvalue_bits = 0) {
    CONTEXT& frame = push_call_frame(gimme, old_sp, retop, flags, lvalue_bits);
    activate_sub(frame, cv);
    return frame;
}

[[gnu::always_inline]] inline void switch_to_sub_pad(CV* cv, I32 depth) {
    AV* padlist = cv->padlist();
    if (depth > padlist->fill()) [[unlikely]]
        Vesk_pad_push(padlist, depth);
    VK_comppad = pad_at(padlist, depth);
    VK_curpad = VK_comppad->array();
}

// Makes the sub's pad for a depth the current one until the scope ends.
inline void use_sub_pad(CV* cv, I32 depth) {
    save_comppad(VK_comppad);
    switch_to_sub_pad(cv, depth);
}

// Makes the frame a call of cv as activate_sub does, makes the sub's pad for its new depth current, and shields the
// caller's temporaries as raise_temporaries_floor does. One entry undoes all three. `call` is the op that calls.
// Gives the new depth.
[[gnu::always_inline]] inline I32 begin_call(CONTEXT& frame, CV* cv, const OP* call) {
    I32 depth = activate_sub_frame(frame, cv) + 1;
    save_call_state(depth == 1 ? cv : nullptr, call, &frame);
    VK_tmps_floor = VK_tmps_ix;
    switch_to_sub_pad(cv, depth);
    return depth;
}

// Empties an array that borrows its elements, and takes back the slots that were shifted off.
[[gnu::always_inline]] inline void rewind_arguments(AV* args) {
    AV::Body& body = args->fields();
    SV** start = body.ALLOC;
    body.MAX += args->array() - start;
    args->array() = start;
    body.FILL = -1;
}

[[gnu::cold]] void disown_arguments(AV* args);
[[gnu::cold]] void grow_arguments(AV* args, I32 count);
void abandon_arguments(AV* pad, AV* args);

// Makes slot 0 of the current pad @_, and gives it. Only from here on does the frame have arguments to give back:
// making the pad may die first, out of memory, and the unwinding must not restore an @_ that was never saved.
[[gnu::always_inline]] inline AV* install_argument_array(CONTEXT& frame) {
    AV* args = VK_curpad[0]->as<AV>();
    ++args->REFCNT;  // slot 0 of a sub's pad is always its @_
    frame.sub.saved_args = std::exchange(VK_defgv->av(), args);
    frame.sub.args = args;
    frame.sub.call_pad = VK_comppad;
    frame.type_flags |= FrameFlag::HAS_ARGS;
    return args;
}

// The items lose their TEMP flag, so that a copy of an argument does not steal its buffer.
[[gnu::always_inline]] inline void set_arguments(AV* args, std::span<SV* const> items) {
    I32 count = items.size();
    if (args->owns_elements()) [[unlikely]]
        disown_arguments(args);
    if (count > args->max() + 1) [[unlikely]]
        grow_arguments(args, count);
    args->fill() = count - 1;
    SV** slots = args->array();
    for (I32 i = 0; i < count; i++) {
        SV* item = items[i];
        if (item) item->clear_flags(SvFlag::TEMP);
        slots[i] = item;
    }
}

// Drops the frame's reference to the sub of an outermost call, and the one that the call's scope held, which the scope
// may have handed over with it: mostly both at once, as neither is the last.
inline void release_outermost_sub(CV* cv, SV* scope_held) {
    if (scope_held == cv && cv->REFCNT > 2) [[likely]] {
        cv->REFCNT -= 2;
        return;
    }
    release(scope_held);
    release(cv);
}

// Gives back all that a sub frame holds, and the reference to its sub that the call's scope may hand over with it: only
// the scope of an outermost call holds one. The frame must no longer count as one: destructors may run, and the
// frame's memory is not read once they may have.
inline void release_sub_frame(const CONTEXT& frame, SV* scope_held = nullptr) {
    CV* cv = frame.sub.cv;
    I32 old_depth = frame.sub.old_depth;
    cv->depth() = old_depth;
    if (frame.has(FrameFlag::HAS_ARGS)) {
        AV* current = std::exchange(VK_defgv->av(), frame.sub.saved_args);
        AV* args = frame.sub.args;
        if (args->owns_elements()) [[unlikely]] {
            abandon_arguments(frame.sub.call_pad, args);
        } else {
            rewind_arguments(args);
        }
        release(current);
    }
    if (old_depth == 0) release_outermost_sub(cv, scope_held);
}

// Takes off the innermost frame, a sub's, restores VK_curpm from it and releases it, with the reference that the
// call's scope may hand over. Gives its retop.
inline OP* pop_sub_frame(SV* scope_held = nullptr) {
    CONTEXT& frame = frame_at(VK_curstackinfo->cx_index--);
    OP* retop = frame.sub.retop;
    VK_curpm = frame.old_pm;
    release_sub_frame(frame, scope_held);
    return retop;
}

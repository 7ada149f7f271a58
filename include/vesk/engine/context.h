// The context stack has a frame for each running construct that can be left from the inside: a block, a loop, a call,
// an eval. A frame remembers the heights of the other stacks at its entry, so that return, last, goto and die can
// search downwards for their target and put the machine back as it was there. Subs and evals are frames on one run
// loop, not recursion on the machine stack.
//
// A construct opens its scope before it pushes its frame, so old_scope counts that scope. Frames live in one array that
// moves when it grows: across a call that may run script code, keep an index. A frame stays on the stack until what it
// owns is released, and comes off just before, so that a die at any moment releases it exactly once.
#pragma once

#include <cstddef>
#include <cstring>

#include "vesk/runtime/scope.h"
#include "vesk/runtime/stack.h"

enum class FrameType : U8 {
    pseudo_block,  // stands for native code that runs a block: no loop exit or goto may cross it
    when,
    block,
    given,
    foreach,  // over an array, or a list on the stack
    plain_loop,
    string_range,
    integer_range,
    sub,
    format,
    eval,
    substitution,  // has a layout of its own after the first byte
};

namespace FrameFlag {
inline constexpr U8 TYPE = 0x0F;
inline constexpr U8 OVER_TOPIC = 0x10;     // loop: the variable is $_
inline constexpr U8 REPEATED_CALL = 0x10;  // sub, pseudo-block: leaving ends the run loop, and the frame stays
inline constexpr U8 HAS_ARGS = 0x20;       // sub: the call set up @_
inline constexpr U8 EVAL_STRING = 0x20;    // eval; a require has neither this nor the next
inline constexpr U8 EVAL_BLOCK = 0x40;
}  // namespace FrameFlag

struct SubFrame {
    OP* retop;       // null when native code made the call
    CV* cv;          // counted when old_depth is 0
    AV* saved_args;  // the caller's @_
    AV* args;
    I32 old_depth;
    AV* call_pad;  // its slot 0 owns args
};

struct FormatFrame {
    OP* retop;
    CV* cv;
    GV* gv;
    GV* old_defout;  // counted
};

struct EvalFrame {
    OP* retop;
    CV* cv;        // null for an eval block
    SV* old_name;  // the name of a required file, counted
    OP* old_eval_root;
    SV* cur_text;
    JMPENV* cur_top_env;  // whose loop resumes after a die
};

struct LoopFrame {
    I32 reset_sp;  // where the loop's results land
    LOOP* loop_op;
    GV* iter_var;  // a package variable's glob; null when the variable is the lexical in loop_op's target
    union {
        struct {
            AV* array;  // counted; null for a list on the stack
            I32 index;
        } list;
        struct {
            IV current;
            IV end;
        } integers;
        struct {
            SV* current;  // both counted
            SV* end;
        } strings;
    };
};

struct CONTEXT {
    static constexpr int EVAL_OP_SHIFT = 7;

    U8 type_flags;
    Gimme gimme;
    U16 extra;   // sub: the call's lvalue bits; eval: the old VK_in_eval, and above it the type of the entering op
    I32 old_sp;  // the index of the item just below the construct's results
    COP* old_cop;
    I32 old_mark;
    I32 old_scope;
    PMOP* old_pm;
    union {  // sub, format and eval begin alike, so retop and cv may be read through any of them
        SubFrame sub;
        FormatFrame format;
        EvalFrame eval;
        LoopFrame loop;
        OP* leave_op;  // given and when
    };

    FrameType type() const { return static_cast<FrameType>(type_flags & FrameFlag::TYPE); }
    void set_type(FrameType type) { type_flags = (type_flags & ~FrameFlag::TYPE) | static_cast<U8>(type); }
    bool is(FrameType kind) const { return type() == kind; }
    bool has(U8 any) const { return type_flags & any; }  // a flag means something only once the type is known

    bool is_loop() const { return type() >= FrameType::foreach && type() <= FrameType::integer_range; }
    bool is_foreach() const { return is_loop() && !is(FrameType::plain_loop); }
    bool is_sub_or_format() const { return is(FrameType::sub) || is(FrameType::format); }
    bool is_call() const { return type() >= FrameType::sub && type() <= FrameType::eval; }  // what caller reports
    bool is_eval_block() const { return is(FrameType::eval) && has(FrameFlag::EVAL_BLOCK); }

    U8 old_in_eval() const { return extra & ((1 << EVAL_OP_SHIFT) - 1); }
    OpType eval_op_type() const { return static_cast<OpType>(extra >> EVAL_OP_SHIFT); }

    // The first word, type and flags, context and extra, in one store where the compiler would make three: worth it
    // where the type is a constant, as a sub frame's is.
    void set_head(U8 type_and_flags, Gimme context, U16 extra_bits) {
        U32 head = type_and_flags | static_cast<U32>(context) << 8 | static_cast<U32>(extra_bits) << 16;
        std::memcpy(this, &head, sizeof head);
    }
};
static_assert(sizeof(CONTEXT) == 48);
static_assert(offsetof(CONTEXT, gimme) == 1 && offsetof(CONTEXT, extra) == 2 && offsetof(CONTEXT, old_sp) == 4,
              "set_head writes the first word as little-endian bytes");

// Grows the array, and gives the index of the next frame.
VESK_API [[gnu::cold]] I32 Vesk_cxinc();

inline I32 top_frame_index() { return VK_curstackinfo->cx_index; }
inline CONTEXT& frame_at(I32 index) { return VK_curstackinfo->contexts[index]; }
inline CONTEXT& top_frame() { return frame_at(top_frame_index()); }

// The next frame, with nothing filled in.
inline CONTEXT& push_blank_frame() {
    stackinfo* info = VK_curstackinfo;
    I32 index = info->cx_index + 1;
    if (index > info->cx_max) [[unlikely]]
        index = Vesk_cxinc();  // so that nothing is kept across the call
    info->cx_index = index;
    return info->contexts[index];
}

// Makes a new frame remember the present state.
inline void record_state(CONTEXT& frame, I32 old_sp) {
    frame.old_sp = old_sp;
    frame.old_cop = VK_curcop;
    frame.old_mark = VK_markstack_ptr - VK_markstack;
    frame.old_scope = VK_scopestack_ix;
    frame.old_pm = VK_curpm;
}

// Pushes a frame that remembers the present state. The caller fills in the part for its type.
inline CONTEXT& push_frame(FrameType type, Gimme gimme, I32 old_sp, U8 flags = 0) {
    CONTEXT& frame = push_blank_frame();
    frame.type_flags = static_cast<U8>(type) | flags;
    frame.gimme = gimme;
    record_state(frame, old_sp);
    return frame;
}

// Back to the frame's statement, marks and scope depth. The argument stack, VK_curpm and the save stack are left to the
// caller, which still has results to move.
inline void restore_frame_state(const CONTEXT& frame) {
    VK_curcop = frame.old_cop;
    VK_markstack_ptr = VK_markstack + frame.old_mark;
    VK_scopestack_ix = frame.old_scope;
}

// Takes the innermost frame off and restores its state as above, releasing nothing. The next push overwrites the
// result.
inline CONTEXT& pop_frame() {
    stackinfo* info = VK_curstackinfo;
    CONTEXT& frame = info->contexts[info->cx_index--];
    restore_frame_state(frame);
    return frame;
}

// Pops and releases every frame above the index, restoring nothing: the caller does that from the frame it lands on.
VESK_API void Vesk_dounwind(I32 index);

// The index of the innermost sub, format or eval frame at or below `start`; -1 when there is none.
inline I32 S_find_sub_context(const CONTEXT* frames, I32 start) {
    while (start >= 0 && !frames[start].is_call()) --start;
    return start;
}

VESK_API OP* VK_lastgotoprobe;  // the tree that goto has just searched in vain, and skips in the next one out

// Vesk_block_gimme, with void taken as scalar.
VESK_API Gimme Vesk_dowantarray();
// The lvalue bits of the running sub's call, 0 unless it is an lvalue sub; and the same from under the innermost frame.
VESK_API I32 Vesk_is_lvalue_sub();
VESK_API I32 Vesk_was_lvalue_sub();

// The frame of the call `level` levels out, not counting the debugger's; null when there is none. For a call made
// through DB::sub that is the debugger's frame, which knows the real call site, and *called gets the sub's own.
VESK_API const CONTEXT* Vesk_caller_cx(I32 level, const CONTEXT** called);

// Formats. The frame holds the default output handle that was in force, and leaving selects it again.
VESK_API CONTEXT* Vesk_push_format_frame(CV* format, GV* handle, Gimme gimme, OP* retop);
VESK_API void Vesk_release_format_frame(const CONTEXT* frame);

// The argument stack, on which ops and subs pass values, and the mark stack, which says where each list begins.
// The stack does not count its items, an item may be null, and the whole moves when it grows: across a call keep an
// index. Script code that interrupts an op (a tie method, a destructor, a hook) runs on a stackinfo of its own, so it
// neither moves this stack nor sees its frames.
#pragma once

#include <span>

#include "vesk/compiler/op.h"
#include "vesk/compiler/op_private.h"
#include "vesk/values/av.h"

enum class StackinfoType : I32 { unset, main, magic, sort, signal, overload, destroy, warn_hook, die_hook, require };

struct stackinfo {
    AV* stack;
    CONTEXT* contexts;
    stackinfo* prev;  // the one to return to
    stackinfo* next;  // kept for reuse
    I32 cx_index;     // the innermost frame, or -1
    I32 cx_max;
    StackinfoType type;
    I32 mark_offset;
};
static_assert(sizeof(stackinfo) == 32);

VESK_API SV** VK_stack_base;  // slot 0, which always holds &VK_sv_undef
VESK_API SV** VK_stack_sp;    // the top item
VESK_API SV** VK_stack_max;   // the last slot
VESK_API AV* VK_curstack;
VESK_API AV* VK_mainstack;
VESK_API stackinfo* VK_curstackinfo;

VESK_API I32* VK_markstack;
VESK_API I32* VK_markstack_ptr;  // the top mark
VESK_API I32* VK_markstack_max;  // one past the last slot

VESK_API [[gnu::cold]] SV** Vesk_stack_grow(SV** sp, SV** from, I32 count);
VESK_API [[gnu::cold]] void Vesk_markstack_grow();
VESK_API stackinfo* Vesk_new_stackinfo(I32 stack_items, I32 context_items);

// Switch to a fresh argument and context stack, and back. Both go by VK_stack_sp.
VESK_API void Vesk_push_stackinfo(StackinfoType type);
VESK_API void Vesk_pop_stackinfo();

inline I32 stack_height() { return VK_stack_sp - VK_stack_base; }

// A mark is the index of the item just below a list.
inline void push_mark(I32 mark = stack_height()) {
    if (++VK_markstack_ptr == VK_markstack_max) [[unlikely]]
        Vesk_markstack_grow();
    *VK_markstack_ptr = mark;
}

inline I32 top_mark() { return *VK_markstack_ptr; }
inline I32 pop_mark() { return *VK_markstack_ptr--; }

// A local copy of the stack pointer. Until it is stored, VK_stack_sp still covers the operands, so converting them is
// safe; store() before a call that works on this stack, and reload() after it.
struct Stack {
    SV** sp = VK_stack_sp;

    void store() const { VK_stack_sp = sp; }
    void reload() { sp = VK_stack_sp; }
    I32 height() const { return sp - VK_stack_base; }

    SV*& top() const { return *sp; }
    SV*& peek(I32 depth) const { return sp[-depth]; }
    SV* pop() { return *sp--; }
    void drop(I32 count = 1) { sp -= count; }

    // Making room may move the stack.
    void reserve(I32 count) {
        if (VK_stack_max - sp < count) [[unlikely]]
            sp = Vesk_stack_grow(sp, sp, count);
    }
    void push_reserved(SV* sv) { *++sp = sv; }
    // One item has room while the top is below the last slot, which one comparison of the two tells.
    void push(SV* sv) {
        if (sp >= VK_stack_max) [[unlikely]]
            sp = Vesk_stack_grow(sp, sp, 1);
        push_reserved(sv);
    }

    // Lists. The span is good until the stack grows.
    void mark() const { push_mark(height()); }
    std::span<SV*> above(I32 mark) const { return {VK_stack_base + mark + 1, sp + 1}; }
    void cut_to(I32 mark) { sp = VK_stack_base + mark; }

    // The ways for an op to end: as the stack stands, with a result in place of the top item, with a result pushed,
    // and with a result in place of a whole list.
    OP* finish() const {
        store();
        return VK_op->next;
    }
    OP* finish(SV* result) const {
        top() = result;
        return finish();
    }
    OP* finish_push(SV* result) {
        push(result);
        return finish();
    }
    OP* finish_list(I32 mark, SV* result) {
        cut_to(mark);
        return finish_push(result);
    }
};

// A result in the running op's target, which may be a lexical variable and so gets its set-magic.
inline SV* with_set_magic(SV* result) {
    result->set_magic();
    return result;
}

inline SV* target_integer(IV integer, SV* target = VK_op->target()) {
    target->set_integer(integer);
    return with_set_magic(target);
}

inline SV* target_unsigned(UV integer, SV* target = VK_op->target()) {
    target->set_unsigned(integer);
    return with_set_magic(target);
}

inline SV* target_number(NV number, SV* target = VK_op->target()) {
    target->set_number(number);
    return with_set_magic(target);
}

inline SV* target_text(std::string_view bytes, bool utf8 = false, SV* target = VK_op->target()) {
    target->set_text(bytes, utf8);
    return with_set_magic(target);
}

inline void push_item(SV* sv) {
    Stack stack;
    stack.push(sv);
    stack.store();
}

// A stack item's truth. Conditions mostly yield one of the two immortals, which need no looking into.
inline bool is_true_item(SV* sv) {
    if (sv == &VK_sv_yes) return true;
    return sv != &VK_sv_no && sv && sv->truth();
}

// How many operands were written for the running op.
inline int operand_count() { return VK_op->private_bits & OpPrivate::ARG_COUNT; }

// ---- Taking operands off the stack. A null item stands for undef.

inline SV* pop_value(Stack& stack) { return or_undef(stack.pop()); }
inline IV pop_integer(Stack& stack) { return pop_value(stack)->integer(); }

// For code that keeps no local copy of the stack pointer.
inline SV* pop_value() { return or_undef(*VK_stack_sp--); }

// The operand at a position counted from 1, which must be on top if it was written. Null when it was left out.
inline SV* pop_optional(Stack& stack, int position = 1) { return operand_count() >= position ? stack.pop() : nullptr; }

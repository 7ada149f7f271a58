// The run-time stacks and their growth, and the chain of stackinfo records.
#include <algorithm>
#include <cstring>

#include "runtime/internal.h"

SV** VK_stack_base;
SV** VK_stack_sp;
SV** VK_stack_max;
AV* VK_curstack;
AV* VK_mainstack;
stackinfo* VK_curstackinfo;

I32* VK_markstack;
I32* VK_markstack_ptr;
I32* VK_markstack_max;

// VK_savestack_ix is the index of the next free entry, and so also the number in use.
SaveEntry* VK_savestack;
I32 VK_savestack_ix;
I32 VK_savestack_max;

I32* VK_scopestack;
I32 VK_scopestack_ix;
I32 VK_scopestack_max;

SV** VK_tmps_stack;
// This is the index of the last temporary, not a count, so -1 stands for an empty stack.
I32 VK_tmps_ix = -1;
I32 VK_tmps_floor = -1;
I32 VK_tmps_max;

static constexpr I32 STACK_SLACK = 128;
static constexpr I32 NESTED_STACK_ITEMS = 32;
static constexpr I32 NESTED_STACK_FRAMES = 41;
static constexpr U8 UNWRITTEN_FRAME_BYTE = 0xAB;

// A number of words whose index and whose size in bytes both fit.
static I32 checked_word_count(size_t base, size_t more) {
    size_t words = checked_add(base, more);
    // The results are dropped, as the calls are made for their overflow checks. With four-byte
    // words and a 32-bit size_t, the count stays below 2^30 and so fits in an I32.
    checked_multiply(checked_add(words, 1), sizeof(void*));
    return words;
}

// Adds at least one, so that a stack of size 0 or 1 grows too: 0 gives 1, 1 gives 2, 10 gives 15.
static I32 half_again(I32 count) { return checked_word_count(count, std::max(count / 2, 1)); }

SV** Vesk_stack_grow(SV** sp, SV** from, I32 count) {
    // Extending the array may move the stack. The pointer is published first and read back
    // afterwards, and the caller must go on with the returned one.
    VK_stack_sp = sp;
    Vesk_av_extend(VK_curstack, checked_word_count(from - VK_stack_base + STACK_SLACK, count));
    return VK_stack_sp;
}

void Vesk_markstack_grow() {
    // The top is kept as an index, because the pointer refers to the old block once it has been
    // reallocated.
    I32 top = VK_markstack_ptr - VK_markstack;
    I32 count = half_again(VK_markstack_max - VK_markstack);
    VK_markstack = reallocate(VK_markstack, count);
    VK_markstack_ptr = VK_markstack + top;
    VK_markstack_max = VK_markstack + count;
}

static void resize_savestack(I32 words) {
    VK_savestack = reallocate(VK_savestack, words);
    VK_savestack_max = words;
}

void Vesk_savestack_grow() {
    constexpr I32 LARGEST_ENTRY = 4;
    // The extra words make room for a whole four-word entry, such as that of SAVE_HELEM, even on a
    // tiny stack: 0 grows to 1 + 4 = 5.
    resize_savestack(half_again(VK_savestack_max) + LARGEST_ENTRY);
}

// At least by half, or a deep recursion through magic would move the stack at every level.
void Vesk_savestack_grow_cnt(I32 words) {
    resize_savestack(std::max(checked_word_count(VK_savestack_ix, words), half_again(VK_savestack_max)));
}

void Vesk_push_scope() {
    if (VK_scopestack_ix == VK_scopestack_max) {
        I32 count = half_again(VK_scopestack_max);
        VK_scopestack = reallocate(VK_scopestack, count);
        VK_scopestack_max = count;
    }
    // Records the height of the save stack at entry, which is where unwinding this scope has to
    // stop.
    VK_scopestack[VK_scopestack_ix++] = VK_savestack_ix;
}

void Vesk_pop_scope() { leave_scope(); }

static constexpr I32 SMALL_STEP = 128, LARGE_STEP = 512, ROOMY = 256 * 1024;

void Vesk_tmps_grow(I32 count) {
    if (count >= 0 && count < SMALL_STEP) {
        // A step that grows with the stack keeps a statement with millions of temporaries linear.
        count = VK_tmps_max < LARGE_STEP ? SMALL_STEP : std::max(LARGE_STEP, VK_tmps_max / 4);
    }
    I32 size = checked_word_count(VK_tmps_ix + 1, count);
    VK_tmps_stack = reallocate(VK_tmps_stack, size);
    VK_tmps_max = size;
}

// A statement that made a great many temporaries leaves a stack that the next ones seldom fill again. Once it is
// mostly empty, it gives its room back, for the allocator to hand out again to the values that the script keeps.
[[gnu::cold, gnu::noinline]] static void free_from_roomy_stack() {
    free_temporaries_to_floor();
    // The room is kept if an eighth or more is still in use. Otherwise the new size is twice the
    // live count but at least 512, which is at most a quarter of the old size here.
    if (VK_tmps_ix >= VK_tmps_max / 8) return;
    I32 size = std::max(LARGE_STEP, 2 * (VK_tmps_ix + 1));
    VK_tmps_stack = reallocate(VK_tmps_stack, size);
    VK_tmps_max = size;
}

void Vesk_free_tmps() {
    if (VK_tmps_max > ROOMY) [[unlikely]]
        return free_from_roomy_stack();
    free_temporaries_to_floor();
}

static void mark_unwritten(CONTEXT* frames, I32 count) {
    memset(frames, UNWRITTEN_FRAME_BYTE, count * sizeof(CONTEXT));
}

stackinfo* Vesk_new_stackinfo(I32 stack_items, I32 context_items) {
    AV* stack = new_array();
    // The stack borrows its values: without REAL, the array holds no counts on its elements.
    stack->clear_flags(AvFlag::REAL);
    // Vesk_av_extend takes the highest index, not a count. The lower limit of 0 guarantees the
    // slot that is filled next.
    Vesk_av_extend(stack, std::max(stack_items - 1, 0));
    stack->array()[0] = &VK_sv_undef;
    stack->fill() = 0;

    // cx_max is likewise the highest usable index, and a cx_index of -1 means that no frame is in
    // use.
    stackinfo* info = allocate<stackinfo>();
    *info = {.stack = stack, .contexts = allocate<CONTEXT>(context_items), .cx_index = -1, .cx_max = context_items - 1};
    mark_unwritten(info->contexts, context_items);
    return info;
}

// Makes room for one more frame and returns its index, but leaves cx_index for the caller to
// advance. From a cx_max of 40 it goes to 60, reallocates 61 frames and marks the 20 new ones,
// starting at 41.
I32 Vesk_cxinc() {
    stackinfo* info = VK_curstackinfo;
    I32 last = half_again(std::max(info->cx_max, 0));
    info->contexts = reallocate(info->contexts, last + 1);
    mark_unwritten(info->contexts + info->cx_max + 1, last - info->cx_max);
    info->cx_max = last;
    return info->cx_index + 1;
}

void Vesk_cx_dump(CONTEXT*) {}

void switch_argument_stack(AV* from, AV* to) {
    // While a stack is in use its height is kept in VK_stack_sp, so it must be written back to the
    // array before the globals are pointed elsewhere.
    from->fill() = stack_height();
    VK_stack_base = to->array();
    VK_stack_max = VK_stack_base + to->max();
    VK_stack_sp = VK_stack_base + to->fill();
    VK_curstack = to;
}

void Vesk_push_stackinfo(StackinfoType type) {
    // Popped records stay linked, so a later push at the same depth reuses one instead of
    // allocating.
    stackinfo* info = VK_curstackinfo->next;
    if (!info) [[unlikely]] {
        info = Vesk_new_stackinfo(NESTED_STACK_ITEMS, NESTED_STACK_FRAMES);
        info->prev = VK_curstackinfo;
        VK_curstackinfo->next = info;
    }
    info->type = type;
    info->cx_index = -1;
    // Must come before the switch, which derives the new stack pointer from this fill.
    info->stack->fill() = 0;
    switch_argument_stack(VK_curstack, info->stack);
    VK_curstackinfo = info;
}

void Vesk_pop_stackinfo() {
    stackinfo* outer = VK_curstackinfo->prev;
    if (!outer) [[unlikely]] {
        VeskIO_puts(Vesk_error_stream(), "panic: POPSTACK\n");
        Vesk_my_exit(1);
    }
    switch_argument_stack(VK_curstack, outer->stack);
    VK_curstackinfo = outer;
}

// An op with a target of its own hands out the same scalar on each run, so its earlier result is
// overwritten. Other calls get a new mortal.
SV* Vesk_native_target() {
    bool has_target = VK_op && VK_op->is(OP_ENTERSUB) && VK_op->has_private(OpPrivate::HASTARG);
    return has_target ? VK_op->target() : Vesk_sv_newmortal();
}

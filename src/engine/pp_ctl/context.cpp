// The context stack: searches, unwinding, the results of a construct that is left, and the bare block.
#include "engine/pp_ctl/control.h"

// Finds, unwinds and leaves the frames that record each running construct. The searches go from a
// starting index down towards 0 and only report a position; Vesk_dounwind then pops to it,
// releasing what each frame owns. A normal exit from a block pops one frame, while a jump outwards
// goes through resume_in_outer_frame, which also puts back the stacks and the current statement.
// Frame, scope and save stacks are tied together by heights stored in the frame, so the order of
// the restoring steps matters.
bool Label::is_on(COP* statement) const {
    STRLEN length;
    U32 flags;
    const char* name = Vesk_cop_fetch_label(statement, &length, &flags);
    if (!name) return false;
    bool name_is_utf8 = flags & SvFlag::UTF8;
    if (name_is_utf8 == utf8) return text == std::string_view(name, length);
    // With different encodings the plain bytes must be the first pair and the UTF-8 text the
    // second, hence the two mirrored calls.
    if (utf8) return Vesk_bytes_cmp_utf8(as_bytes(name), length, as_bytes(text.data()), text.size()) == 0;
    return Vesk_bytes_cmp_utf8(as_bytes(text.data()), text.size(), as_bytes(name), length) == 0;
}

// Gives -1 when there is no eval at or below start.
I32 S_find_eval_context(I32 start) {
    while (start >= 0 && !frame_at(start).is(FrameType::eval)) --start;
    return start;
}

// Null for the constructs that a loop exit may leave without a warning.
static const char* name_in_exit_warning(FrameType type) {
    switch (type) {
        case FrameType::pseudo_block: return "pseudo-block";
        case FrameType::sub: return "subroutine";
        case FrameType::format: return "format";
        case FrameType::eval: return "eval";
        case FrameType::substitution: return "substitution";
        default: return nullptr;
    }
}

static I32 find_loop(I32 start, const Label* label) {
    for (I32 index = start; index >= 0; index--) {
        const CONTEXT& frame = frame_at(index);
        if (frame.is_loop()) {
            // A loop with another label is passed over without a warning, since leaving an inner
            // loop by an outer label is ordinary.
            if (!label || label->is_on(frame.old_cop)) return index;
        } else if (const char* name = name_in_exit_warning(frame.type())) {
            // Asked before the warning, which may run a handler that pushes frames and so could
            // move the array this reference points into.
            bool is_barrier = is_native_entry(frame);
            Vesk_ck_warner(WARN_EXITING, "Exiting %s via %s", name, op_name(VK_op));
            // The entry frame still gets its warning, but the search may not go past it, as native
            // code is waiting beneath.
            if (is_barrier) break;
        }
    }
    return NO_FRAME;
}

I32 S_find_loop_context(I32 start) { return find_loop(start, nullptr); }
I32 S_find_label_context(const Label& label) { return find_loop(top_frame_index(), &label); }

// Stops at a native entry before testing it, so such a frame is never the answer.
template <class Test>
static I32 find_reachable_frame(I32 start, Test is_wanted) {
    for (I32 index = start; index >= 0 && !is_native_entry(frame_at(index)); index--) {
        if (is_wanted(frame_at(index))) return index;
    }
    return NO_FRAME;
}

I32 S_find_given_context(I32 start) {
    return find_reachable_frame(start, [](const CONTEXT& frame) {
        return frame.is(FrameType::given) || (frame.is_foreach() && frame.has(FrameFlag::OVER_TOPIC));
    });
}

I32 S_find_when_context(I32 start) {
    return find_reachable_frame(start, [](const CONTEXT& frame) { return frame.is(FrameType::when); });
}

Gimme Vesk_block_gimme() {
    I32 index = find_call_frame();
    if (index == NO_FRAME) return GIMME_VOID;
    Gimme gimme = frame_at(index).gimme;
    if (gimme < GIMME_VOID || gimme > GIMME_LIST) Vesk_croak("panic: bad gimme: %d\n", gimme);
    return gimme;
}

// Void is reported as scalar here; a caller that has to tell them apart needs Vesk_block_gimme.
Gimme Vesk_dowantarray() { return Vesk_block_gimme() == GIMME_LIST ? GIMME_LIST : GIMME_SCALAR; }

static I32 lvalue_bits_of_call(I32 start) {
    I32 index = S_find_sub_context(VK_curstackinfo->contexts, start);
    if (index < 0) return 0;
    const CONTEXT& frame = frame_at(index);
    // The frame's extra bits count only for a sub declared as an lvalue; other calls give 0.
    return frame.is(FrameType::sub) && frame.sub.cv->has_sub_flag(CvFlag::LVALUE) ? frame.extra : 0;
}

I32 Vesk_is_lvalue_sub() { return lvalue_bits_of_call(top_frame_index()); }
// Starts one frame below the top, for use when the current call's own frame has already been
// pushed.
I32 Vesk_was_lvalue_sub() { return lvalue_bits_of_call(top_frame_index() - 1); }

CONTEXT* Vesk_push_format_frame(CV* format, GV* handle, Gimme gimme, OP* retop) {
    CONTEXT& frame = push_frame(FrameType::format, gimme, stack_height());
    frame.extra = 0;
    // The frame holds its own reference to the default output handle, which
    // Vesk_release_format_frame gives up.
    frame.format = {retop, format, handle, retain(VK_defoutgv)};
    return &frame;
}

void Vesk_release_format_frame(const CONTEXT* frame) {
    GV* old_defout = frame->format.old_defout;
    // The handle is made the default again before the frame's reference is dropped, so it cannot
    // be freed in between.
    Vesk_setdefout(old_defout);
    release(old_defout);
}

// Only these two loop kinds hold references of their own: one to the array, the other to both of
// its strings.
void release_loop_state(const CONTEXT& frame) {
    if (frame.is(FrameType::foreach)) {
        release(frame.loop.list.array);
    } else if (frame.is(FrameType::string_range)) {
        auto [current, end] = frame.loop.strings;
        release(current);
        release(end);
    }
}

static void release_frame(CONTEXT& frame) {
    switch (frame.type()) {
        case FrameType::sub: return release_sub_frame(frame);
        case FrameType::format: return Vesk_release_format_frame(&frame);
        case FrameType::eval: return release_eval_frame(frame);
        case FrameType::substitution: return release_substitution_frame(&frame);
        case FrameType::foreach:
        case FrameType::string_range: return release_loop_state(frame);
        default: return;
    }
}

// A `local @_` has to be undone before the frame gives the caller its own @_ back, or it would be undone on top of
// that.
static void undo_localized_arguments(const CONTEXT& frame) {
    // If @_ is still the array that the frame recorded, nothing was localized and the saves can
    // wait.
    if (!frame.is(FrameType::sub) || !frame.has(FrameFlag::HAS_ARGS) || VK_defgv->av() == frame.sub.args) return;
    VK_curcop = frame.old_cop;
    unwind_saves(VK_scopestack[frame.old_scope - 1]);
}

void Vesk_dounwind(I32 index) {
    if (!VK_curstackinfo) return;
    while (top_frame_index() > index) {
        undo_localized_arguments(top_frame());
        // The index is lowered before the release runs, so code started by a destructor no longer
        // sees this frame as the top one.
        release_frame(frame_at(VK_curstackinfo->cx_index--));
    }
}

void resume_in_outer_frame(I32 index) {
    unwind_to_frame(index);
    const CONTEXT& frame = top_frame();
    // This and the next two values are read before restore_frame_state puts the scope stack back,
    // after which the inner scopes could not be told. With old_scope 3 and five scopes open, entry
    // 3 holds the save height at which the first inner one began.
    I32 first_inner_scope = frame.old_scope;
    bool has_inner_scopes = VK_scopestack_ix > first_inner_scope;
    PMOP* old_pm = frame.old_pm;
    cut_stack_to(frame.old_sp);
    restore_frame_state(frame);
    if (has_inner_scopes) unwind_saves(VK_scopestack[first_inner_scope]);
    VK_curpm = old_pm;
    VK_curcop = top_frame().old_cop;
}

// Pad temporaries have a test of their own, so their bit is taken out of the plain flag check.
static bool outlives_scope(const SV* sv, U32 keep) {
    return sv->has(keep & ~SvFlag::PADTMP) || ((keep & SvFlag::PADTMP) && sv->is_pad_temporary());
}

// Moves the results above mark down to new_top, copying those that would not outlive the scope.
// Scalar context keeps the last one, or undef if there is none. In list context, with mark 5, top
// 8 and new_top 3, items 6 to 8 land in 4 to 6. The move goes upwards in place, so new_top must
// not be above mark.
void move_leave_results(I32 new_top, I32 mark, Gimme gimme, U32 keep) {
    I32 top = stack_height();
    if (gimme == GIMME_SCALAR) {
        SV* result = &VK_sv_undef;
        if (top > mark) {
            result = or_undef(*VK_stack_sp);
            if (!outlives_scope(result, keep)) result = Vesk_sv_mortalcopy(result);
        }
        cut_stack_to(new_top);
        return push_item(result);
    }
    while (mark < top) {
        SV* result = or_undef(VK_stack_base[++mark]);
        if (!outlives_scope(result, keep)) {
            result = Vesk_sv_mortalcopy(result);
            // Cleared after each copy, so that one tainted result does not mark the next.
            VK_tainted = false;
        }
        VK_stack_base[++new_top] = result;
    }
    cut_stack_to(new_top);
}

[[gnu::always_inline]] static inline OP* push_block_frame() {
    push_frame(FrameType::block, VK_op->gimme(), stack_height());
    return VK_op->next;
}

OP* enter_block_frame() { return push_block_frame(); }

OP* Vesk_pp_enter() {
    enter_scope_with_temporaries_in_line();
    return push_block_frame();
}

// Pops a block's frame and moves its value. A block with no scope of its own delivers the signals that the scope's
// end would have delivered all the same.
template <bool has_scope>
[[gnu::always_inline]] static inline OP* leave_block() {
    OP* op = VK_op;
    // Taken before the block is finished, since the destructors that this may run can change the
    // running op.
    OP* next = op->next;
    CONTEXT& frame = pop_frame();
    // Overwriting the saved pattern makes the restore keep the last match made inside the block.
    if (op->has(OpFlag::SPECIAL)) frame.old_pm = VK_curpm;
    Gimme gimme = op->want();
    // An op without a fixed context uses the one stored in its frame. The frame is already popped
    // here, so an index below 0 means that nothing encloses the block, and scalar is used.
    if (gimme == GIMME_UNKNOWN) gimme = top_frame_index() >= 0 ? frame.gimme : GIMME_SCALAR;
    if constexpr (has_scope) {
        finish_block(frame, gimme);
    } else {
        finish_block_frame(frame, gimme);
        check_signals();
    }
    return next;
}

OP* Vesk_pp_leave() { return leave_block<true>(); }

OP* leave_block_frame() { return leave_block<false>(); }

// Leaving a sub, and return from a sub, a format or an eval. The results are saved before the scope is undone, since
// that clears the lexicals; the frame stays until both are over, since either may die.
#include "engine/pp_ctl/control.h"
#include "values/sv/internal.h"

// A temporary that nobody else knows can be handed to the caller as it is.
static bool is_spare(const SV* sv, U32 unwanted_magic) {
    return (sv->FLAGS & (SvFlag::TEMP | unwanted_magic)) == SvFlag::TEMP && sv->REFCNT == 1;
}

static SV* last_result(I32 mark) { return stack_height() > mark ? or_undef(*VK_stack_sp) : nullptr; }

// The result takes the place of the caller's arguments, and of whatever the call left above them.
[[gnu::always_inline]] static inline void replace_arguments(I32 old_sp, SV* result) {
    cut_stack_to(old_sp + 1);
    *VK_stack_sp = result;
}

static void give_result(I32 old_sp, SV* result) {
    if (stack_height() <= old_sp) [[unlikely]]
        return push_item(result);
    replace_arguments(old_sp, result);
}

// A recursive level drops its temporaries at once, or all levels' would pile up until the outermost statement ends.
// Takes over the reference.
[[gnu::always_inline]] static inline SV* only_temporary(SV* result) {
    free_temporaries();
    return mortal_in_line(result);
}

// A new copy is neither null nor immortal, so it goes to the temporaries without the checks that a result needs.
[[gnu::always_inline]] static inline SV* only_temporary_copy(SV* result) {
    if (result->type() == SvType::Freed) [[unlikely]]
        return only_temporary(Vesk_newSVsv(result));
    SV* copy = new_copy(result, CONV_NO_STEAL);
    free_temporaries();
    return make_temporary(copy);
}

// A plain number is copied into the last of the level's temporaries when nobody else knows that one: it is kept as the
// others go, and no scalar is freed and made again. Any other result is copied into a new one.
[[gnu::noinline]] static SV* copy_for_caller(SV* result) {
    SV* last = VK_tmps_ix > VK_tmps_floor ? VK_tmps_stack[VK_tmps_ix] : nullptr;
    bool can_take = last && last != result && last->REFCNT == 1 && last->has(SvFlag::TEMP);
    if (!can_take || !last->took_plain_number(result)) return only_temporary_copy(result);
    --VK_tmps_ix;
    free_temporaries();
    push_temporary(last);
    return last;
}

// Vesk_sv_mortalcopy without the calls, for the result of every call that gives one.
[[gnu::always_inline]] static inline SV* mortal_copy_of_result(SV* result) {
    return make_temporary(new_copy_in_line(result));
}

// At its leave every call the sub made since has left, so its depth is one above the depth before this call.
static bool is_recursive(const CONTEXT& frame) { return frame.sub.old_depth > 0; }

// A truth value, which nothing frees or changes, is read where it stands, and a plain string is copied into the target.
// Kept out of line, where numbers, the common reader's case, do not pay for it.
[[gnu::noinline]] static SV* other_value_in_callers_target(SV* result, U32 forms, SV* target) {
    if (!target) return nullptr;
    if (result == &VK_sv_yes || result == &VK_sv_no) return result;
    bool is_string = (forms & ~SvFlag::UTF8) == SvFlag::STRING && result->type() <= SvType::PVMG;
    if (!is_string) return nullptr;
    if (!target->took_plain_string(result)) Vesk_sv_setsv_flags(target, result, CONV_NO_STEAL);
    return target;
}

// The result goes into the caller's own scalar for the result, when it has one and the result is a plain number or
// string: the caller reads the value at once, so no temporary need be made for it, nor freed, and the scalar keeps its
// buffer from one call to the next. Null when the result needs a value of its own.
[[gnu::always_inline]] static inline SV* value_in_callers_target(SV* result, SV* target) {
    U32 forms = result->FLAGS & (SvFlag::CONTENT | SvFlag::MAGICAL);
    if (forms == SvFlag::INTEGER) [[likely]] {
        if (target) target->set_integer(result->iv());
    } else if (forms == SvFlag::NUMBER) {
        if (target) target->set_number(result->nv());
    } else {
        return other_value_in_callers_target(result, forms, target);
    }
    return target;
}

// The result in the caller's own scalar for it needs no temporary, and a recursive level frees its own at once. Mostly
// there are none, and the depth need not be read. The call's frame is the innermost one, found again there rather than
// kept at hand across the copy.
[[gnu::always_inline]] static inline SV* in_callers_target(SV* target) {
    if (VK_tmps_ix > VK_tmps_floor && is_recursive(top_frame())) Vesk_free_tmps();
    return target;
}

// `height` is where the call's scope begins, and `frame` the call's.
[[gnu::always_inline]] static inline SV* rvalue_result(SV* result, I32 height, const CONTEXT& frame) {
    if (!result) return &VK_sv_undef;
    bool spare = is_spare(result, SvFlag::MAGICAL);
    if (spare) return is_recursive(frame) ? only_temporary(retain(result)) : result;
    if (SV* target = value_in_callers_target(result, call_result_target(height, &frame)))
        return in_callers_target(target);
    return is_recursive(frame) ? copy_for_caller(result) : mortal_copy_of_result(result);
}

// A result that was found above the mark lies above the caller's arguments too, where its copy takes its place.
[[gnu::always_inline]] static inline void give_rvalue_result(const CONTEXT& frame, I32 height, I32 mark) {
    I32 old_sp = frame.old_sp;
    SV* found = last_result(mark);
    SV* result = rvalue_result(found, height, frame);
    if (found) [[likely]]
        return replace_arguments(old_sp, result);
    give_result(old_sp, result);
}

[[gnu::noinline]] static void move_list_results(I32 old_sp, I32 mark, U32 unwanted_magic) {
    for (I32 top = stack_height(); mark < top;) {
        SV* result = or_undef(VK_stack_base[++mark]);
        if (!is_spare(result, unwanted_magic)) {
            result = mortal_copy_of_result(result);
            VK_tainted = false;
        }
        VK_stack_base[++old_sp] = result;
    }
    cut_stack_to(old_sp);
}

// A list of one value, as a call that is an argument of another gives, takes the place of the arguments at once: a
// temporary that nobody else knows, an object that a constructor returns say, as it is, any other value as a copy.
[[gnu::always_inline]] static inline void give_one_list_result(I32 old_sp, SV* result, U32 unwanted_magic) {
    if (!is_spare(result, unwanted_magic)) {
        result = mortal_copy_of_result(result);
        VK_tainted = false;
    }
    replace_arguments(old_sp, result);
}

[[gnu::always_inline]] static inline void move_rvalue_list(I32 old_sp, I32 mark, U32 unwanted_magic) {
    if (stack_height() != mark + 1) return move_list_results(old_sp, mark, unwanted_magic);
    give_one_list_result(old_sp, or_undef(*VK_stack_sp), unwanted_magic);
}

// Back to the caller's statement, marks and scopes, the call's own scope taken off at once. Gives the height of the
// save stack at which that scope began, read now, as a callback that copies a result may open scopes of its own.
[[gnu::always_inline]] static inline I32 leave_call_state(const CONTEXT& frame) {
    VK_curcop = frame.old_cop;
    VK_markstack_ptr = VK_markstack + frame.old_mark;
    I32 scopes = frame.old_scope - 1;
    VK_scopestack_ix = scopes;
    return VK_scopestack[scopes];
}

// Undoes the call's scope, which may run destructors, and then takes off the innermost frame, the call's.
[[gnu::always_inline]] static inline OP* finish_sub(I32 height) { return pop_sub_frame(unwind_call_scope(height)); }

[[gnu::always_inline]] static inline OP* finish_sub() { return finish_sub(VK_scopestack[--VK_scopestack_ix]); }

OP* Vesk_pp_leavesub() {
    const CONTEXT& frame = top_frame();
    if (frame.has(FrameFlag::REPEATED_CALL)) return nullptr;
    I32 height = leave_call_state(frame);
    VK_tainted = false;
    I32 old_sp = frame.old_sp;
    if (frame.gimme == GIMME_SCALAR) {
        give_rvalue_result(frame, height, old_sp);
    } else if (frame.gimme == GIMME_LIST) {
        move_rvalue_list(old_sp, old_sp, SvFlag::MAGICAL);
    }
    return finish_sub(height);
}

// The leave of a sub whose last op reads a lexical, or works out a value, with that as the result, which no push has
// put on the stack; in void context nobody takes it, and a return leaves the stack at the call's height. As a list, the
// result goes above what the statement left there, as the push would have put it, and so it does where the caller of a
// repeated call finds it. The stack has room for the one push.
template <Leave leave>
[[gnu::always_inline]] static inline OP* leave_sub_with(SV* result) {
    const CONTEXT& frame = top_frame();
    if (frame.has(FrameFlag::REPEATED_CALL)) [[unlikely]] {
        push_item(result);
        return leave == Leave::at_end ? Vesk_pp_leavesub() : leave_sub_by_return();
    }
    I32 height = leave_call_state(frame);
    VK_tainted = false;
    I32 old_sp = frame.old_sp;
    if (frame.gimme == GIMME_SCALAR) {
        replace_arguments(old_sp, rvalue_result(result, height, frame));
    } else if (frame.gimme == GIMME_LIST) {
        constexpr U32 unwanted_magic = leave == Leave::at_end ? SvFlag::MAGICAL : SvFlag::GMG;
        if (stack_height() == old_sp) [[likely]] {
            give_one_list_result(old_sp, result, unwanted_magic);
        } else {
            *++VK_stack_sp = result;
            move_list_results(old_sp, old_sp, unwanted_magic);
        }
    } else if (leave == Leave::by_return) {
        cut_stack_to(old_sp);
    }
    return finish_sub(height);
}

// For an op other than a lexical, whose own work is done: it has checked that the leave follows as compiled, under the
// standard run loop.
template <Leave leave>
OP* leave_sub_with_result(SV* result) {
    return leave_sub_with<leave>(result);
}
template OP* leave_sub_with_result<Leave::at_end>(SV* result);
template OP* leave_sub_with_result<Leave::by_return>(SV* result);

// The frame is as callers_target_for_number found it: nothing has run since but the op's own work on plain numbers.
template <Leave leave>
OP* leave_sub_with_number_in(SV* target) {
    const CONTEXT& frame = top_frame();
    I32 height = leave_call_state(frame);
    VK_tainted = false;
    I32 old_sp = frame.old_sp;
    replace_arguments(old_sp, in_callers_target(target));
    return finish_sub(height);
}
template OP* leave_sub_with_number_in<Leave::at_end>(SV* target);
template OP* leave_sub_with_number_in<Leave::by_return>(SV* target);

// `$n` or `return $n`, `1` or `return 1` as the last op of a sub: the leave that follows runs in the operand's turn and
// takes the value where it is. Where the leave is no longer as compiled, a run loop other than the standard one is to
// be shown it, or the push would need a larger stack, the op runs as it stands.
template <Leave leave, OpFunction standard, SV* (*value_of)(const OP*)>
static OP* operand_leaves_sub() {
    OP* op = VK_op;
    OP* next = op->next;
    if (next->ppaddr != leave_function(leave) || !ops_may_run_at_once() || VK_stack_sp >= VK_stack_max) [[unlikely]]
        return standard();
    VK_op = next;
    return leave_sub_with<leave>(value_of(op));
}

// A return of the sub's own statements has had its mark left out of the run, and the final one is the sub's leave.
std::optional<Leave> leave_after(const OP* op) {
    const OP* next = op->next;
    if (!next || !(next->is(OP_LEAVESUB) || next->is(OP_RETURN))) return std::nullopt;
    if (next->ppaddr == Vesk_pp_leavesub && next->is(OP_LEAVESUB)) return Leave::at_end;
    if (next->ppaddr == leave_sub_by_return) return Leave::by_return;
    return std::nullopt;
}

template <OpFunction standard, SV* (*value_of)(const OP*)>
static OpFunction operand_leaves_sub_function(const OP* op) {
    std::optional<Leave> leave = leave_after(op);
    if (!leave) return nullptr;
    if (*leave == Leave::at_end) return operand_leaves_sub<Leave::at_end, standard, value_of>;
    return operand_leaves_sub<Leave::by_return, standard, value_of>;
}

static SV* lexical_of(const OP* op) { return op->target(); }

OpFunction lexical_leaves_sub_function(const OP* lexical) {
    bool is_read = lexical->is(OP_PADSV) && lexical->ppaddr == Vesk_pp_padsv &&
                   !lexical->has_private(OpPrivate::INTRO | OpPrivate::DEREF) && !lexical->has(OpFlag::KIDS);
    return is_read ? operand_leaves_sub_function<Vesk_pp_padsv, lexical_of>(lexical) : nullptr;
}

// What the op would push: a null stands for undef, as the leave takes it.
static SV* constant_of(const OP* op) { return or_undef(op->as<SVOP>()->sv); }

OpFunction constant_leaves_sub_function(const OP* constant) {
    bool is_plain = constant->is(OP_CONST) && constant->ppaddr == Vesk_pp_const && !constant->has(OpFlag::KIDS);
    return is_plain ? operand_leaves_sub_function<Vesk_pp_const, constant_of>(constant) : nullptr;
}

// ---- Lvalue subs

static bool is_unmodifiable(const SV* sv) {
    return sv->is_pad_temporary() || (sv->is_readonly() && !sv->has(SvFlag::FAKE));
}

// The error belongs to the caller, so the sub is left first.
[[noreturn]] static void refuse_lvalue(const char* format, const char* what) {
    finish_sub();
    Vesk_croak(format, what);
}

static void check_scalar_lvalue(const SV* result) {
    if (result && (!is_unmodifiable(result) || result->has(SvFlag::SMG))) return;
    const char* what = "undef";
    if (result && result != &VK_sv_undef) what = result->is_readonly() ? "a readonly value" : "a temporary";
    refuse_lvalue("Can't return %s from lvalue subroutine", what);
}

static void check_list_lvalue(const SV* result) {
    if (result == &VK_sv_undef || !is_unmodifiable(result)) return;
    refuse_lvalue("Can't return a %s from lvalue subroutine", result->is_readonly() ? "readonly value" : "temporary");
}

// The value itself, kept alive past the scope. Only a pad temporary is copied: the next call would overwrite it.
static SV* lvalue_result(SV* result) {
    if (result->is_pad_temporary()) return Vesk_sv_mortalcopy(result);
    return result->has(SvFlag::TEMP) ? result : mortal(retain(result));
}

static SV* scalar_lvalue_result(SV* result, bool recursive, U8 vivify_kind) {
    if (!result) {
        result = &VK_sv_undef;
    } else if (recursive) {
        result = only_temporary(result->is_pad_temporary() ? copy_of(result) : retain(result));
    } else {
        result = lvalue_result(result);
    }
    if (!vivify_kind) return result;
    result->get_magic();
    return result->is_defined() ? result : Vesk_vivify_ref(result, vivify_kind);
}

static void S_check_lvalue_returns(const CONTEXT& frame, I32 mark) {
    I32 old_sp = frame.old_sp;
    bool must_be_modifiable = frame.extra && !(frame.extra & OpPrivate::INARGS);
    if (frame.gimme == GIMME_SCALAR) {
        SV* result = last_result(mark);
        if (must_be_modifiable) check_scalar_lvalue(result);
        return give_result(old_sp, scalar_lvalue_result(result, is_recursive(frame), frame.extra & OpPrivate::DEREF));
    }
    for (I32 top = frame.gimme == GIMME_LIST ? stack_height() : mark; mark < top;) {
        SV* result = or_undef(VK_stack_base[++mark]);
        if (must_be_modifiable) check_list_lvalue(result);
        VK_stack_base[++old_sp] = lvalue_result(result);
    }
    cut_stack_to(old_sp);
}

// The results go through the checks of an lvalue call, which may refuse one and leave the sub first.
static OP* leave_lvalue_sub(const CONTEXT& frame, I32 mark) {
    restore_frame_state(frame);
    VK_tainted = false;
    S_check_lvalue_returns(frame, mark);
    return finish_sub();
}

OP* Vesk_pp_leavesublv() {
    const CONTEXT& frame = top_frame();
    if (frame.has(FrameFlag::REPEATED_CALL)) return nullptr;
    return leave_lvalue_sub(frame, frame.old_sp);
}

// ---- return

// `sub_may_be_lvalue` is false for a return that the compiler has made the leave of a sub of its own statements, which
// it does only in a sub that is no lvalue sub, nor can become one.
template <bool sub_may_be_lvalue = true>
[[gnu::always_inline]] static inline OP* return_from_sub(const CONTEXT& frame, I32 mark) {
    if (sub_may_be_lvalue && frame.sub.cv->has_sub_flag(CvFlag::LVALUE)) [[unlikely]]
        return leave_lvalue_sub(frame, mark);
    I32 height = leave_call_state(frame);
    VK_tainted = false;
    I32 old_sp = frame.old_sp;
    if (frame.gimme == GIMME_SCALAR) {
        give_rvalue_result(frame, height, mark);
    } else if (frame.gimme == GIMME_LIST) {
        move_rvalue_list(old_sp, mark, SvFlag::GMG);
    } else {
        cut_stack_to(old_sp);
    }
    return finish_sub(height);
}

// The frame is a copy of one that has been popped and released.
static OP* finish_return(const CONTEXT& frame) {
    leave_scope();
    VK_curpm = frame.old_pm;
    return frame.sub.retop;
}

static OP* return_copies(const CONTEXT& frame, I32 mark) {
    S_copy_leave_results(frame.old_sp, mark, frame.gimme, 0);
    return finish_return(frame);
}

static OP* return_from_eval(I32 mark) {
    U8 inside = VK_in_eval;
    bool keeps_error = inside & InEval::KEEPERR;
    CONTEXT frame = pop_eval_frame();
    if (is_require(frame) && !frame.is_eval_block()) check_required_result(frame.eval.old_name, mark, frame.gimme);
    copy_eval_results(inside, frame, mark, 0);
    OP* retop = finish_return(frame);
    if (!keeps_error) Vesk_clear_errsv();
    return retop;
}

static OP* return_from_format(I32 mark) {
    CONTEXT frame = pop_frame();
    Vesk_release_format_frame(&frame);
    return return_copies(frame, mark);
}

// The caller of a repeated call has the argument stack to itself, and finds the result at its bottom.
static OP* return_from_repeated_call(Gimme gimme) {
    if (gimme == GIMME_VOID) cut_stack_to(0);
    if (gimme == GIMME_SCALAR) give_result(0, *VK_stack_sp);
    return nullptr;
}

static OP* return_from_sort_block() {
    bool in_sort_block =
        top_frame_index() >= 0 && frame_at(0).is(FrameType::pseudo_block) && frame_at(0).has(FrameFlag::REPEATED_CALL);
    if (!in_sort_block) Vesk_die("Can't return outside a subroutine");
    unwind_to_frame(0);
    return return_from_repeated_call(GIMME_SCALAR);
}

// The innermost frame is the call's, and the results lie above its height: nothing that the body opened is left at its
// last statement, nor at a statement of its own.
OP* leave_sub_by_return() {
    const CONTEXT& frame = top_frame();
    if (frame.has(FrameFlag::REPEATED_CALL)) [[unlikely]]
        return return_from_repeated_call(frame.gimme);
    return return_from_sub<false>(frame, frame.old_sp);
}

// A return from inside a loop, a block or an eval of the sub, or from an eval, a format or a sort block.
[[gnu::noinline]] static OP* return_from_frame(I32 mark) {
    I32 index = find_call_frame();
    if (index == NO_FRAME) [[unlikely]]
        return return_from_sort_block();
    unwind_to_frame(index);

    const CONTEXT& frame = frame_at(index);
    if (frame.has(FrameFlag::REPEATED_CALL)) [[unlikely]]
        return return_from_repeated_call(frame.gimme);
    switch (frame.type()) {
        case FrameType::sub: return return_from_sub(frame, mark);
        case FrameType::eval: return return_from_eval(mark);
        case FrameType::format: return return_from_format(mark);
        default: Vesk_die("panic: return, type=%u", static_cast<unsigned>(frame.type()));
    }
}

// Most returns leave a sub from its own statements, where the sub's frame is the innermost one.
OP* Vesk_pp_return() {
    I32 mark = pop_mark();
    I32 index = top_frame_index();
    if (index < 0) [[unlikely]]
        return return_from_frame(mark);
    const CONTEXT& frame = frame_at(index);
    if (!frame.is(FrameType::sub) || frame.has(FrameFlag::REPEATED_CALL)) return return_from_frame(mark);
    return return_from_sub(frame, mark);
}

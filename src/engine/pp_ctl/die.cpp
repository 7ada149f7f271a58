// $@, the way of a die to its eval, eval blocks, and the warn and die ops.
#include <cerrno>

#include "engine/pp_ctl/control.h"

U8 VK_in_eval;
OP* VK_eval_root;
OP* VK_eval_start;

// ---- $@

SV* Vesk_errsv() { return VK_errgv->ensure_sv(); }

// A read-only $@ is replaced: failing to store an error would be another error, without end.
static SV* writable_errsv() {
    SV*& error = VK_errgv->ensure_sv();
    if (error->is_readonly() && !error->is_shared_key()) replace_and_release(error, new_string(""));
    return Vesk_errsv();
}

void Vesk_clear_errsv() {
    constexpr U32 STATE = SvFlag::CONTENT | SvFlag::MAGICAL | SvFlag::NEEDS_CARE;
    SV* error = VK_errgv->sv();
    if (error && (error->FLAGS & STATE) == SvFlag::STRING && error->cur() == 0) [[likely]]
        return;

    error = writable_errsv();
    error->set_text("");
    if (error->is_magical()) Vesk_mg_free(error);
    error->mark_only(SvFlag::STRING);
}

static void set_errsv(SV* exception) { writable_errsv()->assign(exception, CONV_ASSIGN | CONV_NO_STEAL); }

static void warn_in_cleanup(SV* message) { Vesk_ck_warner(WARN_MISC, "\t(in cleanup) %-p", message); }

void Vesk_qerror(SV* message) {
    if (VK_in_eval & InEval::KEEPERR) {
        warn_in_cleanup(message);
    } else if (VK_in_eval) {
        Vesk_sv_catsv_flags(writable_errsv(), message, CONV_GET_MAGIC);
    } else if (VK_errors) {
        Vesk_sv_catsv_flags(VK_errors, message, CONV_GET_MAGIC);
    } else {
        Vesk_warn("%-p", message);
    }
    if (VK_parser) ++VK_parser->error_count;
}

// ---- Unwinding

[[noreturn]] static void die_for_good(SV* exception) {
    int cause = errno;  // becomes the exit status
    Vesk_write_to_stderr(exception);
    errno = cause;
    Vesk_my_failure_exit();
}

// Unwinds until an eval's frame is the innermost; false when there is none.
static bool unwind_to_eval() {
    I32 index;
    while ((index = S_find_eval_context(top_frame_index())) == NO_FRAME) {
        if (!VK_curstackinfo->prev) return false;
        Vesk_dounwind(NO_FRAME);
        Vesk_pop_stackinfo();
    }
    unwind_to_frame(index);
    return true;
}

void fail_require(SV* name, SV* error) {
    VK_incgv->ensure_hv()->store(name->pv_view(), &VK_sv_undef, name->is_utf8());
    Vesk_croak("%-pCompilation failed in require", error ? error : mortal_string("Unknown error\n"));
}

void Vesk_die_unwind(SV* thrown) {
    SV* exception = Vesk_sv_mortalcopy(thrown);
    if (!VK_in_eval) die_for_good(exception);

    // Destructors see the error in $@, and may wipe it with an eval of their own: it is stored again afterwards.
    bool keeps_error = VK_in_eval & InEval::KEEPERR;
    exception->clear_flags(SvFlag::TEMP);
    if (!keeps_error) set_errsv(exception);
    if (!unwind_to_eval()) die_for_good(exception);
    if (!top_frame().is(FrameType::eval)) {
        VeskIO_printf(Vesk_error_stream(), "panic: die %-p", exception);
        Vesk_my_exit(1);
    }

    CONTEXT frame = pop_eval_frame();
    VK_curpm = frame.old_pm;
    cut_stack_to(frame.old_sp);
    if (frame.gimme == GIMME_SCALAR) push_item(&VK_sv_undef);
    leave_scope();
    VK_curcop = frame.old_cop;
    VK_curpm = frame.old_pm;

    if (is_require(frame) && !frame.is_eval_block()) fail_require(frame.eval.old_name, exception);
    if (keeps_error) {
        warn_in_cleanup(exception);
    } else {
        set_errsv(exception);
    }
    VK_restartjmpenv = frame.eval.cur_top_env;
    VK_restartop = frame.eval.retop;
    Vesk_jump(Jump::DIE);
}

OP* S_run_catching_die(OP* first) {
    return run_in_restartable_loop([first] {
        top_frame().eval.cur_top_env = VK_top_env;
        return first;
    });
}

// ---- Eval blocks

CONTEXT& push_eval_frame(Gimme gimme, U8 flags, OP* retop) {
    CONTEXT& frame = push_frame(FrameType::eval, gimme, stack_height(), flags);
    frame.extra = VK_in_eval | VK_op->type << CONTEXT::EVAL_OP_SHIFT;
    frame.eval = {
        .retop = retop,
        .old_eval_root = VK_eval_root,
        .cur_text = VK_parser ? VK_parser->line_buffer : nullptr,
        .cur_top_env = VK_top_env,
    };
    return frame;
}

CONTEXT* Vesk_create_eval_scope(U32 flags) {
    Gimme gimme = VK_op->gimme();
    enter_scope_with_temporaries();
    push_eval_frame(gimme, FrameFlag::EVAL_BLOCK, nullptr);
    VK_in_eval = InEval::ACTIVE;
    if (flags & CALL_KEEPERR) {
        VK_in_eval |= InEval::KEEPERR;
    } else {
        Vesk_clear_errsv();
    }
    if (flags & CALL_FAKE_EVAL) VK_eval_root = VK_op;
    return &top_frame();
}

void Vesk_delete_eval_scope() {
    VK_curpm = pop_eval_frame().old_pm;
    leave_scope();
}

OP* Vesk_pp_entertry() {
    LOGOP* op = VK_op->as<LOGOP>();
    Vesk_create_eval_scope(0)->eval.retop = op->other->next;
    return enter_eval_body(op->next);
}

OP* Vesk_pp_leavetry() {
    OP* next = VK_op->next;
    check_signals();
    U8 inside = VK_in_eval;
    CONTEXT frame = pop_eval_frame();  // a copy: the results' magic may push frames
    copy_eval_results(inside, frame, frame.old_sp, SvFlag::TEMP | SvFlag::PADTMP);
    VK_curpm = frame.old_pm;
    leave_scope();
    Vesk_clear_errsv();
    return next;
}

// ---- warn and die

// The operands as one value whose get-magic has run.
static SV* joined_operands(I32 mark) {
    if (stack_height() == mark + 1) {
        SV* only = or_undef(*VK_stack_sp);
        return only->has(SvFlag::GMG) ? Vesk_sv_mortalcopy(only) : only;
    }
    SV* target = VK_op->target();
    Vesk_do_join(target, &VK_sv_no, VK_stack_base + mark, VK_stack_sp);
    return target;
}

static bool says_nothing(SV* message) { return !message->is_reference() && message->text().empty(); }

// What stands in for an empty message: the last error, or failing that a fixed text.
static SV* last_error_or(const char* suffix, const char* otherwise) {
    SV* error = Vesk_errsv();
    if (error->is_reference()) return error;
    if (!error->has(SvFlag::pPOK) || error->cur() == 0) return mortal_string(otherwise);
    SV* message = Vesk_sv_mortalcopy(error);
    message->append(suffix);
    return message;
}

OP* Vesk_pp_warn() {
    I32 mark = pop_mark();
    SV* message = joined_operands(mark);
    if (says_nothing(message)) message = last_error_or("\t...caught", "Warning: something's wrong");
    if (message->is_reference() && !VK_warnhook) {
        Vesk_warn("%-p", message);
    } else {
        Vesk_warn_sv(message);
    }
    return Stack().finish_list(mark, &VK_sv_yes);
}

// An exception object that is thrown again may note the place, or put another in its stead.
static SV* propagated(SV* exception) {
    if (!exception->is_object_reference()) return exception;
    GV* method = Vesk_gv_fetchmethod_autoload(exception->rv()->blessing(), "PROPAGATE", true);
    if (!method || !method->cv()) return exception;

    push_mark();
    push_item(exception);
    push_item(Vesk_sv_mortalcopy(or_undef(cop_file_sv(VK_curcop))));
    push_item(mortal_unsigned(VK_curcop->line));
    Vesk_call_sv(method->cv(), CALL_SCALAR | CALL_EVAL | CALL_KEEPERR);
    return Vesk_sv_mortalcopy(pop_value());
}

OP* Vesk_pp_die() {
    SV* exception = joined_operands(pop_mark());
    if (says_nothing(exception)) exception = propagated(last_error_or("\t...propagated", "Died"));
    Vesk_die_sv(exception);
}

// Native code's way into the language: variables by name, calls, and evals. A call runs an op that lives in its own
// machine frame, and whose missing next op ends the nested run loop.
#include <cstring>

#include "engine/pp_ctl/control.h"
#include "engine/vesk/startup.h"

SV* Vesk_get_sv(const char* name, I32 flags) {
    GV* gv = Vesk_gv_fetchpv(name, flags, SvType::PV);
    if (!gv) return nullptr;
    return lookup_creates(flags) ? gv->ensure_sv() : gv->sv();
}

AV* Vesk_get_av(const char* name, I32 flags) {
    GV* gv = Vesk_gv_fetchpv(name, flags, SvType::PVAV);
    if (!gv) return nullptr;
    return flags ? gv->ensure_av() : gv->av();
}

HV* Vesk_get_hv(const char* name, I32 flags) {
    GV* gv = Vesk_gv_fetchpv(name, flags, SvType::PVHV);
    if (!gv) return nullptr;
    return flags ? gv->ensure_hv() : gv->hv();
}

CV* Vesk_get_cvn_flags(const char* name, STRLEN length, I32 flags) {
    GV* gv = Vesk_gv_fetchpvn_flags(name, length, flags, SvType::PVCV);
    CV* cv = gv && gv->is_glob() ? gv->own_cv() : nullptr;
    if (cv || !lookup_creates(flags)) return cv;

    I32 floor = Vesk_start_subparse(false, 0);
    OP* name_op = new_constant_op(new_string({name, length}, flags & LOOKUP_UTF8));
    return Vesk_newATTRSUB(floor, name_op, nullptr, nullptr, nullptr);
}

CV* Vesk_get_cv(const char* name, I32 flags) { return Vesk_get_cvn_flags(name, std::strlen(name), flags); }

// ---- What calls and evals share

static U8 op_flags_of_call(I32 flags) { return (flags & CALL_WANT) | (flags & CALL_NOARGS ? 0 : OpFlag::STACKED); }

// Runs body() with `op` as the running op; its results are the items above the mark. Gives their number.
template <class Body>
static I32 run_call(OP* op, I32 mark, I32 flags, Body body) {
    check_stack_room();
    OP* caller = VK_op;
    if (flags & CALL_DISCARD) enter_scope_with_temporaries();
    I32 height_before = VK_savestack_ix;
    save_current_op();  // for a die that passes through
    I32 height_after = VK_savestack_ix;
    VK_op = op;

    body();

    if (VK_savestack_ix == height_after) VK_savestack_ix = height_before;
    VK_op = caller;
    if (!(flags & CALL_DISCARD)) return stack_height() - mark;
    cut_stack_to(mark);
    leave_scope_with_temporaries();
    VK_op = caller;
    return 0;
}

// Runs the ops from the one that start() gives, and goes on after each die that an inner eval catches. The outermost
// eval is the call's own. False when that one caught a die, or start() gave up; `start` says so through its argument.
template <class Start>
static bool run_trapped(Start start) {
    bool succeeded = true;
    Jump passing = Jump::NONE;
    with_jump_env([&](Jump code) {
        if (code == Jump::NONE) return run_ops_from(start(succeeded));
        if (code == Jump::DIE && VK_restartjmpenv == VK_top_env) {
            succeeded = VK_restartop != nullptr;
            return run_ops_from(take_restart_op());
        }
        passing = code;
        if (code == Jump::DIE) return;  // it came before or after the call's own eval, and is an outer one's
        if (code == Jump::RERUN) VK_statusvalue = VK_statusvalue_posix = 1;
        return_to_main_package();
        free_temporaries();
    });
    if (passing == Jump::DIE) Vesk_jump(passing);
    if (passing != Jump::NONE) S_exit_jump();
    return succeeded;
}

static void finish_trapped_call(bool succeeded, I32 mark, I32 flags) {
    if (!succeeded) {
        cut_stack_to(mark);
        if ((flags & CALL_WANT) != CALL_LIST) push_item(&VK_sv_undef);
    } else if (!(flags & CALL_KEEPERR)) {
        Vesk_clear_errsv();
    }
}

// ---- Calls

static bool goes_through_debugger(const SV* code) {
    if (!debugger_wants(DbFlag::SUB) || VK_curstash == VK_debstash) return false;
    if (!VK_DBcv) VK_DBcv = debugger_sub();
    return VK_DBcv && (code->type() != SvType::PVCV || code->as<CV>()->fields().COMP_STASH != VK_debstash);
}

static OP* first_op_of_call(LOGOP& call) { return VK_op == &call ? VK_ppaddr[OP_ENTERSUB]() : VK_op; }

static void call_passing_dies(LOGOP& call) {
    bool must_catch = set_must_catch(true);
    run_ops_from(first_op_of_call(call));
    set_must_catch(must_catch);
}

static void call_catching_dies(LOGOP& call, I32 flags) {
    I32 scope_index = VK_scopestack_ix;
    call.other = &call;
    I32 mark = pop_mark();  // the eval's frame must not count it
    Vesk_create_eval_scope((flags & CALL_KEEPERR) | CALL_FAKE_EVAL);
    push_mark(mark);

    I32 eval_frame = top_frame_index();
    auto start = [&](bool&) {
        frame_at(eval_frame).eval.cur_top_env = VK_top_env;
        return first_op_of_call(call);
    };
    finish_trapped_call(run_trapped(start), mark, flags);
    if (VK_scopestack_ix > scope_index) Vesk_delete_eval_scope();
}

I32 Vesk_call_sv(SV* code, I32 flags) {
    if (!(flags & CALL_WANT)) flags |= CALL_SCALAR;
    LOGOP call{};
    call.flags = op_flags_of_call(flags);
    if (code && !(flags & CALL_NODEBUG) && goes_through_debugger(code)) call.private_bits |= OpPrivate::DB;

    UNOP method{};
    if (flags & CALL_METHOD) {
        method.retype(OP_METHOD);
        method.next = &call;
        call.retype(OP_ENTERSUB);
    }
    push_item(code);
    return run_call(flags & CALL_METHOD ? &method : &call, top_mark(), flags, [&] {
        if (flags & CALL_EVAL) return call_catching_dies(call, flags);
        call_passing_dies(call);
    });
}

I32 Vesk_call_pv(const char* name, I32 flags) { return Vesk_call_sv(Vesk_get_cv(name, LOOKUP_ADD), flags); }

I32 Vesk_call_method(const char* name, I32 flags) { return Vesk_call_sv(mortal_string(name), flags | CALL_METHOD); }

I32 Vesk_call_argv(const char* name, I32 flags, char** argv) {
    push_mark();
    for (; argv && *argv; argv++) push_item(mortal_string(*argv));
    return Vesk_call_pv(name, flags);
}

// ---- Evals

I32 Vesk_eval_sv(SV* source, I32 flags) {
    UNOP eval{};
    eval.retype(OP_ENTEREVAL);
    eval.flags = op_flags_of_call(flags) | (flags & CALL_KEEPERR ? OpFlag::SPECIAL : 0);
    I32 mark = stack_height();
    return run_call(&eval, mark, flags, [&] {
        push_item(source);
        check_taint("eval_sv()");
        auto compile = [](bool& compiled) {
            OP* first = VK_ppaddr[OP_ENTEREVAL]();
            compiled = first != nullptr;
            return first;
        };
        finish_trapped_call(run_trapped(compile), mark, flags);
    });
}

SV* Vesk_eval_pv(const char* source, I32 croak_on_error) {
    SV* text = new_string(source);
    Vesk_eval_sv(text, CALL_SCALAR);
    release(text);
    SV* result = pop_value();
    if (croak_on_error) {
        SV* error = Vesk_errsv();
        if (error->is_reference() || error->truth()) Vesk_croak("%s", error->c_str());
    }
    return result;
}

void Vesk_require_pv(const char* file) {
    Vesk_push_stackinfo(StackinfoType::require);
    Vesk_eval_sv(mortal(Vesk_newSVpvf("require q%c%s%c", 0, file, 0)), CALL_DISCARD);
    Vesk_pop_stackinfo();
}

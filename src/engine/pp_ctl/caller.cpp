// Looking up the chain of calls: caller and wantarray. Also the statement op that calls the debugger.
#include <algorithm>

#include "engine/pp_ctl/control.h"

// Walks the context frames from the innermost call outwards to answer caller and wantarray, and
// lets a statement hand control to the debugger. Vesk_caller_cx picks two frames: one tells where
// the call was made, the other which sub was called, and they differ only when the call went
// through the debugger. Vesk_pp_caller pushes its answer item by item, so the order of its helpers
// is the order of the resulting list. Vesk_pp_dbstate does the ordinary work of a statement first
// and only then decides whether the hook runs.
static bool is_debugger_call(const CONTEXT& frame) {
    return frame.is(FrameType::sub) && frame.sub.cv == debugger_sub();
}

// Level 0 is the innermost call, 1 the one outside it. Debugger frames do not use up a level. Null
// comes back when the frames run out or the level is negative, and called is then left unset.
const CONTEXT* Vesk_caller_cx(I32 level, const CONTEXT** called) {
    const stackinfo* info = VK_curstackinfo;
    I32 index = info->cx_index;
    for (;; index--) {
        // Each nested run has its own frame array, so when one has no more calls the search goes
        // on from the top of the previous one. It is a loop because that one may have none either.
        while ((index = S_find_sub_context(info->contexts, index)) == NO_FRAME) {
            if (info->type == StackinfoType::main || !info->prev) return nullptr;
            info = info->prev;
            index = info->cx_index;
        }
        // The continue still lowers the index, so the same frame is not found again.
        if (is_debugger_call(info->contexts[index])) continue;
        if (level <= 0) break;
        level--;
    }
    if (level < 0) return nullptr;

    const CONTEXT* frame = &info->contexts[index];
    if (called) *called = frame;
    // When the next call frame down is the debugger's, the sub was entered through it, and that
    // frame holds the place of the real call. The sub itself stays available through called.
    I32 below = frame->is_sub_or_format() ? S_find_sub_context(info->contexts, index - 1) : NO_FRAME;
    return below != NO_FRAME && is_debugger_call(info->contexts[below]) ? &info->contexts[below] : frame;
}

static SV* context_as_value(Gimme gimme) {
    return gimme == GIMME_VOID ? &VK_sv_undef : boolean_sv(gimme == GIMME_LIST);
}

OP* Vesk_pp_wantarray() {
    if (!VK_op->has_private(OpPrivate::OFF_BY_ONE)) return Stack().finish_push(context_as_value(Vesk_block_gimme()));
    const CONTEXT* frame = Vesk_caller_cx(1, nullptr);
    return Stack().finish_push(frame ? context_as_value(frame->gimme) : &VK_sv_undef);
}

// ---- caller

static SV* package_of(const COP* statement) {
    hek* name = statement->stash ? statement->stash->name() : nullptr;
    if (!name) return &VK_sv_undef;
    // The name goes into the op's own target, which the next run of the same op overwrites.
    Vesk_sv_sethek(VK_op->target(), name);
    return with_set_magic(VK_op->target());
}

// The name comes from called, the argument flag from frame. An eval has no sub to look at, so it
// returns before the cv is touched.
static void push_sub_name_and_has_args(const CONTEXT& frame, const CONTEXT& called) {
    if (!frame.is_sub_or_format()) {
        push_item(mortal_string("(eval)"));
        return push_item(mortal_integer(0));
    }
    GV* gv = called.sub.cv->gv();
    push_item(gv && gv->is_glob() ? mortal_full_name(gv) : mortal_string("(unknown)"));
    push_item(boolean_sv(frame.has(FrameFlag::HAS_ARGS)));
}

// Each path pushes two items, because the caller's list is read by position. A string eval gives
// its text and false, an eval frame with old_name gives that name and true, and anything else
// gives undef twice.
static void push_eval_text_and_is_require(const CONTEXT& frame) {
    bool is_eval = frame.is(FrameType::eval);
    if (is_eval && frame.eval_op_type() == OP_ENTEREVAL && frame.eval.cur_text) {
        push_item(Vesk_sv_mortalcopy(frame.eval.cur_text));
        push_item(&VK_sv_no);
    } else if (is_eval && frame.eval.old_name) {
        push_item(Vesk_sv_mortalcopy(frame.eval.old_name));
        push_item(&VK_sv_yes);
    } else {
        push_item(&VK_sv_undef);
        push_item(&VK_sv_undef);
    }
}

// The arguments that have been shifted off are still in the vector, and are shown too.
static void show_arguments_to_debugger(const AV* args) {
    Vesk_init_dbargs();
    SV** first = args->fields().ALLOC;
    // Counts from the start of the allocation, not from the first live item. After two shifts with
    // three items left, fill is 2 and the count is 2 + 2 + 1 = 5.
    I32 count = args->array() - first + args->fill() + 1;
    if (VK_dbargs->max() < count - 1) Vesk_av_extend(VK_dbargs, count - 1);
    std::copy_n(first, count, VK_dbargs->array());
    VK_dbargs->fill() = count - 1;
}

static SV* warning_bits_of(const COP* statement) {
    const warnings_bitfield* warnings = statement->warnings;
    // The standard setting stands for whatever the global switch says, so it is resolved before
    // the test for special values, which have no bytes to copy.
    if (warnings == WARNINGS_STANDARD) warnings = VK_dowarn & DoWarn::ON ? WARNINGS_ALL_ON : WARNINGS_ALL_OFF;
    if (!is_special_warnings(warnings)) return mortal_string({warnings->bytes(), warnings->length});

    constexpr char NONE[WARNING_BYTES] = {};
    SV* bits = mortal_string({NONE, WARNING_BYTES});
    if (warnings == WARNINGS_ALL_ON) set_to_all_warning_bits(bits);
    return bits;
}

static SV* hints_hash_reference(const COP* statement) {
    if (!statement->hints_hash) return &VK_sv_undef;
    return mortal(Vesk_newRV_noinc(Vesk_refcounted_he_chain_2hv(statement->hints_hash, 0)));
}

static void push_call_details(const CONTEXT& frame, const CONTEXT& called) {
    push_sub_name_and_has_args(frame, called);
    push_item(context_as_value(frame.gimme));
    push_eval_text_and_is_require(frame);
    // Arguments are shown only to code in the debugger's package. VK_debstash is tested first so
    // that a null stash cannot match a null one.
    if (frame.is(FrameType::sub) && frame.has(FrameFlag::HAS_ARGS) && VK_debstash && VK_curcop->stash == VK_debstash) {
        show_arguments_to_debugger(frame.sub.args);
    }
    push_item(mortal_integer(frame.old_cop->hints));
    push_item(warning_bits_of(frame.old_cop));
    push_item(hints_hash_reference(frame.old_cop));
}

OP* Vesk_pp_caller() {
    OP* op = VK_op;
    SV* argument = op->has_private(OpPrivate::ARG_COUNT) ? *VK_stack_sp-- : nullptr;
    I32 level = argument ? argument->integer() : 0;
    if (op->has_private(OpPrivate::OFF_BY_ONE) && level < IV_MAX) level++;
    bool wants_list = op->gimme() == GIMME_LIST;

    const CONTEXT* called;
    const CONTEXT* frame = Vesk_caller_cx(level, &called);
    if (!frame) return wants_list ? op->next : Stack().finish_push(&VK_sv_undef);

    const COP* statement = frame->old_cop;
    push_item(package_of(statement));
    if (!wants_list) return op->next;
    const char* file = cop_file(statement);
    push_item(file ? mortal_string(file) : &VK_sv_undef);
    push_item(mortal_integer(statement->line));
    // Without an argument the list ends after package, file and line; with one, even 0, eight more
    // items follow.
    if (argument) push_call_details(*frame, *called);
    return op->next;
}

// ---- The debugger's statement hook

static bool is_set(SV* flag) { return flag && flag->integer() != 0; }

static OP* call_debugger(CV* hook, OP* next) {
    enter_scope_with_temporaries();
    // Debugging is off until the scope ends, so the hook does not run under it.
    set_for_scope(VK_debug, 0);
    push_save_entry(SAVE_STACK_POS, stack_height());
    if (hook->is_native()) {
        push_mark();
        hook->fields().XSUB(hook);
        leave_scope_with_temporaries();
        return next;
    }
    // A native hook has already run to its end above. Any other gets a frame whose return op is
    // the statement's next, and the run loop carries on from the hook's first op.
    push_sub_frame(hook, GIMME_LIST, stack_height(), next);
    use_sub_pad(hook, 1);
    return hook->start();
}

OP* Vesk_pp_dbstate() {
    COP* statement = VK_op->as<COP>();
    begin_statement(statement);
    bool is_breakpoint = statement->has(OpFlag::SPECIAL);
    if (!is_breakpoint && !is_set(VK_DBsingle) && !is_set(VK_DBsignal) && !is_set(VK_DBtrace)) return statement->next;

    CV* hook = VK_DBgv && VK_DBgv->gp() ? VK_DBgv->cv() : nullptr;
    if (!hook || !hook->has_body()) Vesk_die("No DB::DB routine defined");
    // Statements inside a running hook go straight on, as they would otherwise call the hook again
    // without end. The debug flag allows it on purpose.
    if (hook->depth() > 0 && !(VK_debug & debug_db_recursion)) return statement->next;
    return call_debugger(hook, statement->next);
}

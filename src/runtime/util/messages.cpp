// Building messages, dying and warning, and the hooks that scripts may put in the way of both.
#include <cerrno>

#include "runtime/held_warnings.h"
#include "runtime/internal.h"

SV* VK_warnhook;
SV* VK_diehook;
SV* VK_errors;
SV* VK_mess_sv;

// Global destruction may be past freeing temporaries, so it has one buffer that never dies.
static SV* S_mess_buffer() {
    constexpr U32 UNDYING = 1u << 30;
    if (!in_global_destruction()) [[likely]]
        return mortal_string("");
    if (!VK_mess_sv) {
        // It comes from no arena, so that it can outlive them.
        VK_mess_sv = allocate<SV>();
        *VK_mess_sv = {allocate_zeroed<scalar_body>(), UNDYING, static_cast<U32>(SvType::PVMG)};
    }
    return VK_mess_sv;
}

static SV* formatted(const char* format, va_list* arguments) {
    SV* text = S_mess_buffer();
    if (text != VK_mess_sv) [[likely]] {
        Vesk_sv_vcatpvf(text, format, arguments);
        return text;
    }
    // One of the arguments may lie in the buffer.
    SV* fresh = Vesk_vnewSVpvf(format, arguments);
    text->assign(fresh);
    release(fresh);
    return text;
}

char* Vesk_vform(const char* format, va_list* arguments) { return formatted(format, arguments)->pv(); }

char* Vesk_form(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    char* text = Vesk_vform(format, &arguments);
    va_end(arguments);
    return text;
}

// The optimiser takes the statement ops out of small blocks, but they stay in the tree and still know their lines.
static const COP* S_closest_statement(const COP* statement, const OP* op) {
    if (!op || op == VK_op) return statement;
    if (!has_stack_room()) return nullptr;
    for (OP* kid : op->kids()) {
        if (kid->was(OP_NEXTSTATE)) statement = kid->as<COP>();
        if (const COP* found = S_closest_statement(statement, kid)) return found;
    }
    return nullptr;
}

static void append_source_position(SV* message) {
    if (!VK_curcop) return;
    const COP* statement = S_closest_statement(VK_curcop, VK_curcop->sibling);
    if (!statement) statement = VK_curcop;
    const char* file = cop_file(statement) ? cop_file(statement) : cop_file(VK_curcop);
    if (statement->line) Vesk_sv_catpvf(message, " at %s line %ld", file, statement->line);
}

static void append_input_position(SV* message) {
    const IO* io = io_of(VK_last_in_gv);
    if (!io || io->type() != SvType::PVIO || !io->lines()) return;
    SV* handle = VK_last_in_gv == VK_argvgv ? &VK_sv_no : mortal(Vesk_newSVhek(VK_last_in_gv->name()));
    bool by_line = VK_rs && VK_rs->has(SvFlag::POK) && VK_rs->pv_view() == "\n";
    Vesk_sv_catpvf(message, ", <%-p> %s %ld", handle, by_line ? "line" : "chunk", io->lines());
}

SV* Vesk_mess_sv(SV* message, bool consume) {
    if (!consume || !message->has(SvFlag::ROK | SvFlag::POK)) {
        SV* copy = message->is_reference() ? Vesk_sv_newmortal() : S_mess_buffer();
        if (copy != message) {
            message->is_reference() ? copy->assign(message, CONV_ASSIGN | CONV_NO_STEAL)
                                    : Vesk_sv_copypv(copy, message);
        }
        message = copy;
    }
    if (message->is_reference() || message->text(CONV_NONE).ends_with('\n')) return message;

    append_source_position(message);
    append_input_position(message);
    if (in_global_destruction()) message->append(" during global destruction");
    message->append(".\n");
    return message;
}

SV* Vesk_vmess(const char* format, va_list* arguments) { return Vesk_mess_sv(formatted(format, arguments), true); }

SV* Vesk_mess(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    SV* message = Vesk_vmess(format, &arguments);
    va_end(arguments);
    return message;
}

void Vesk_write_to_stderr(SV* message) {
    if (!can_use_io()) return host::write_to_stderr(message->text());
    IO* io = VK_stderrgv && VK_stderrgv->REFCNT ? io_of(VK_stderrgv) : nullptr;
    if (const MAGIC* tie = io ? io->tie() : nullptr; tie && has_stack_room()) {
        Vesk_magic_methcall(io, tie, "PRINT", TIE_FOR_STDERR | TIE_DISCARD, 1, message);
        return;
    }
    int error = errno;  // a die's exit status depends on it
    VeskIO* stream = Vesk_error_stream();
    Vesk_do_print(message, stream);
    Vesk_VeskIO_flush(stream);
    errno = error;
}

// The hook is off meanwhile, in case finding its sub warns or dies.
static CV* hook_sub(SV*& hook) {
    SV* value = keep_alive(hook);
    enter_scope();
    set_for_scope(hook, nullptr);
    HV* stash;
    GV* gv;
    CV* cv = Vesk_sv_2cv(value, &stash, &gv, LOOKUP_EXISTING);
    leave_scope();
    return cv;
}

// The hook's own reference waits on the save stack. A hook that was set meanwhile gives way to it.
static void switch_off_for_scope(SV*& hook) {
    save_counted_slot(hook);
    hook = nullptr;
}

// Returns whether a hook ran. No hook is entered while it is running.
static bool S_call_exception_hook(SV* exception, SV*& hook) {
    if (!hook || hook == &VK_sv_placeholder || !has_stack_room()) return false;
    CV* cv = hook_sub(hook);
    if (!cv || cv->depth() || !cv->has_body()) return false;

    enter_scope();
    SV* copy = release_at_scope_end(Vesk_newSVsv(exception));
    copy->set_flags(SvFlag::READONLY);
    Vesk_save_re_context();
    bool is_warning = &hook == &VK_warnhook;
    if (is_warning) switch_off_for_scope(hook);

    Vesk_push_stackinfo(is_warning ? StackinfoType::warn_hook : StackinfoType::die_hook);
    Stack stack;
    stack.mark();
    stack.push(copy);
    stack.store();
    Vesk_call_sv(cv, CALL_DISCARD);
    Vesk_pop_stackinfo();
    leave_scope();
    return true;
}

static SV* S_prepend_queued_errors(SV* exception) {
    if (!VK_errors || !VK_errors->has(SvFlag::pPOK) || !VK_errors->cur() || exception->is_reference()) return exception;
    Vesk_sv_catsv_flags(VK_errors, exception, CONV_GET_MAGIC);
    SV* all = mortal_string(VK_errors->pv_view(), VK_errors->is_utf8());
    VK_errors->set_length(0);
    return all;
}

void raise_exception(SV* exception) {
    // The hook and the destructors that unwinding runs may build messages of their own.
    if (exception == VK_mess_sv) exception = Vesk_sv_mortalcopy(exception);
    S_call_exception_hook(exception, VK_diehook);
    Vesk_die_unwind(exception);
}

void Vesk_croak_sv(SV* exception) { raise_exception(S_prepend_queued_errors(Vesk_mess_sv(exception, false))); }
OP* Vesk_die_sv(SV* exception) { Vesk_croak_sv(exception); }

void Vesk_vcroak(const char* format, va_list* arguments) {
    if (!format) Vesk_croak_sv(Vesk_errsv());
    raise_exception(S_prepend_queued_errors(Vesk_vmess(format, arguments)));
}

void Vesk_croak(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    Vesk_vcroak(format, &arguments);
}

OP* Vesk_die(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    Vesk_vcroak(format, &arguments);
}

void Vesk_croak_no_modify() { Vesk_croak("%s", VK_no_modify); }

static AV* held_warnings;

static void emit_warning(SV* message) {
    if (VK_warnhook == &VK_sv_placeholder) raise_exception(message);
    if (held_warnings) return Vesk_av_push(held_warnings, Vesk_newSVsv(message));
    if (!S_call_exception_hook(message, VK_warnhook)) Vesk_write_to_stderr(message);
}

bool warnings_may_run_code() {
    if (VK_warnhook) return true;
    IO* io = VK_stderrgv && VK_stderrgv->REFCNT ? io_of(VK_stderrgv) : nullptr;
    return io && io->tie();
}

static void emit_all(void* list) {
    for (SV* message : static_cast<AV*>(list)->elements()) emit_warning(message);
}

// The held scope's own list still has its messages only when a die unwinds it: the op is abandoned by then.
void begin_holding_warnings() {
    enter_scope();
    AV* held = release_at_scope_end(new_array());
    call_at_scope_end(emit_all, held);
    set_for_scope(held_warnings, held);
}

void end_holding_warnings() {
    AV* messages = nullptr;
    if (held_warnings->fill() >= 0) {
        std::span<SV*> held = held_warnings->elements();
        messages = Vesk_av_make(static_cast<I32>(held.size()), held.data());
        Vesk_av_clear(held_warnings);
    }
    leave_scope();
    if (messages) call_at_scope_end(emit_all, release_at_scope_end(messages));
}

void Vesk_warn_sv(SV* message) { emit_warning(Vesk_mess_sv(message, false)); }
void Vesk_vwarn(const char* format, va_list* arguments) { emit_warning(Vesk_vmess(format, arguments)); }

void Vesk_warn(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    Vesk_vwarn(format, &arguments);
    va_end(arguments);
}

// %SIG, installing handlers, and the way of a signal from the host to the script.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/internal.h"

// Connects the script's %SIG with the host's signals. Assigning to an element stores the handler
// and its name in two tables and sets the host's disposition. When a signal arrives,
// Vesk_csighandler normally just counts it; Vesk_despatch_signals later goes through the counts
// and has Vesk_sighandler call the script's sub. Faults, and all signals in unsafe mode, skip the
// counting and run the sub at once. Because a sub may die and so never return to its caller, the
// signal mask and the save stack are put right on both ways out.
SV** VK_psig_name;
// Not an allocation of its own but the second half of VK_psig_name, so it must not be freed
// separately.
SV** VK_psig_ptr;
// Arrivals not yet delivered, by signal number; VK_sig_pending is the total that shows whether
// there is anything to do.
volatile I32* VK_psig_pend;
volatile I32 VK_sig_pending;
U32 VK_signals;

SignalInfoHandler VK_sighandlerp = Vesk_sighandler;
SignalInfoHandler VK_csighandlerp = Vesk_csighandler;
void (*VK_signalhook)() = Vesk_despatch_signals;

SV* VK_Sv;
void* VK_Xpv;

static constexpr I32 MAX_PENDING = 120;

// Tells Vesk_sighandler that the host is its caller, and has blocked the signal until the handler returns.
static volatile sig_atomic_t delivered_by_host;

// May be called again: the tables are reused, and the loop over both halves releases the names and
// the handlers.
void init_signal_tables() {
    if (!VK_psig_name) VK_psig_name = allocate_zeroed<SV*>(2 * SIGNAL_NAME_COUNT);
    if (!VK_psig_pend) VK_psig_pend = allocate_zeroed<I32>(SIGNAL_NAME_COUNT);
    VK_psig_ptr = VK_psig_name + SIGNAL_NAME_COUNT;
    std::fill_n(VK_psig_pend, SIGNAL_NAME_COUNT, 0);
    for (int i = 0; i < 2 * SIGNAL_NAME_COUNT; i++) replace_and_release(VK_psig_name[i], nullptr);
}

// Names are compared whole and without "SIG", so "INT" is found and "SIGINT" gives -1.
I32 Vesk_whichsig_pvn(const char* name, STRLEN length) {
    for (int i = 0; i < SIGNAL_NAME_COUNT; i++) {
        if (std::string_view(name, length) == VK_sig_name[i]) return VK_sig_num[i];
    }
    return -1;
}

I32 Vesk_whichsig_pv(const char* name) { return Vesk_whichsig_pvn(name, strlen(name)); }

I32 Vesk_whichsig_sv(SV* name) {
    std::string_view text = name->text();
    return Vesk_whichsig_pvn(text.data(), text.size());
}

int Vesk_rsignal_save(int signal, SignalHandler handler, struct sigaction* saved) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Only unsafe mode restarts interrupted system calls. Otherwise they fail with EINTR, which
    // lets control get back to where pending signals are delivered.
    if (VK_signals & SIGNALS_UNSAFE) action.sa_flags |= SA_RESTART;
    // Children of a process that ignores SIGCHLD then leave no zombies behind.
    if (signal == SIGCHLD && handler == SIG_IGN) action.sa_flags |= SA_NOCLDWAIT;
    return sigaction(signal, &action, saved);
}

int Vesk_rsignal_restore(int signal, const struct sigaction* saved) { return sigaction(signal, saved, nullptr); }

SignalHandler Vesk_rsignal(int signal, SignalHandler handler) {
    struct sigaction old;
    return Vesk_rsignal_save(signal, handler, &old) == 0 ? old.sa_handler : SIG_ERR;
}

SignalHandler Vesk_rsignal_state(int signal) {
    struct sigaction current;
    return sigaction(signal, nullptr, &current) == 0 ? current.sa_handler : SIG_ERR;
}

// Returns whether the signal was blocked before.
static bool change_mask(int how, int signal) {
    sigset_t set, before;
    sigemptyset(&set);
    sigaddset(&set, signal);
    sigprocmask(how, &set, &before);
    return sigismember(&before, signal) == 1;
}

static void S_sigmask_restore(void* saved) { sigprocmask(SIG_SETMASK, static_cast<sigset_t*>(saved), nullptr); }
static void S_sigmask_unblock(int signal) { change_mask(SIG_UNBLOCK, signal); }

static void block_for_scope(int signal) {
    // Scope entries run last in, first out: registered before the restoring call, the memory is
    // freed after the mask has been read from it.
    sigset_t* saved = free_at_scope_end(allocate<sigset_t>());
    sigprocmask(SIG_BLOCK, nullptr, saved);
    call_at_scope_end(S_sigmask_restore, saved);
    change_mask(SIG_BLOCK, signal);
}

// ---- %SIG

// Not above 0 for a key that names no signal.
static int signal_of(MAGIC* mg) {
    // The number is kept in the magic, where 0 means not looked up yet. The cast to 16 signed bits
    // gives a stored -1 back as -1.
    if (!mg->MG_PRIVATE) {
        std::string_view key = element_key(mg);
        mg->MG_PRIVATE = Vesk_whichsig_pvn(key.data(), key.size());
    }
    return static_cast<I16>(mg->MG_PRIVATE);
}

static SV* kept(SV* handler) {
    // The table will hold the value beyond the present statement, so it no longer counts as a
    // temporary.
    handler->clear_flags(SvFlag::TEMP);
    return retain(handler);
}

int Vesk_magic_getsig(SV* sv, MAGIC* mg) {
    int signal = signal_of(mg);
    if (signal <= 0 || !VK_psig_name) return 0;
    if (SV* handler = VK_psig_ptr[signal]) {
        sv->assign(handler, CONV_ASSIGN_NO_MAGIC | CONV_NO_STEAL);
    } else {
        // With no handler on record the host is asked, as the signal may be ignored without the
        // script having said so. The element itself then becomes the record, and later reads find
        // it there.
        Vesk_rsignal_state(signal) == SIG_IGN ? sv->set_text("IGNORE", false) : sv->set_undef();
        VK_psig_ptr[signal] = kept(sv);
    }
    return 0;
}

// What an element's value asks for. The name of a sub is qualified in place.
static SignalHandler disposition_of(SV* sv) {
    if (!sv || !sv->is_defined()) return SIG_DFL;
    if (sv->is_glob() || sv->is_reference()) return interpreter_signal_handler();
    sv->force_string();
    std::string_view name = sv->pv_view();
    if (name.empty() || name == "DEFAULT") return SIG_DFL;
    if (name == "IGNORE") return SIG_IGN;

    constexpr std::string_view MAIN = "main::";
    // "handler" becomes "main::handler", so the sub that is found does not depend on the package
    // running when the signal arrives. A name with a colon or an apostrophe is left as it is.
    if (name.find_first_of(":'") == name.npos) Vesk_sv_insert_flags(sv, 0, 0, MAIN.data(), MAIN.size(), CONV_NONE);
    return interpreter_signal_handler();
}

static const char* printable(std::string_view key) {
    return Vesk_pv_pretty(mortal_string(""), key.data(), key.size(), 0, nullptr, nullptr, 0);
}

static void set_hook(SV* sv, std::string_view key) {
    SV** hook = key == "__DIE__" ? &VK_diehook : key == "__WARN__" ? &VK_warnhook : nullptr;
    // Removing an unknown hook passes quietly; only setting one is an error.
    if (!hook && sv) Vesk_croak("No such hook: %s", printable(key));
    if (!hook || (!sv && *hook == &VK_sv_placeholder)) return;

    SignalHandler disposition = disposition_of(sv);
    SV* old = std::exchange(*hook, disposition == SIG_DFL || disposition == SIG_IGN ? nullptr : kept(sv));
    // The placeholder is a shared value that the hook does not own, so it is not released.
    if (old != &VK_sv_placeholder) release(old);
}

static void set_signal_handler(int signal, SV* sv, std::string_view key) {
    SV* name = mortal_string(key);
    enter_scope();
    block_for_scope(signal);
    // Arrivals already counted go to the old handler, before it is exchanged; the block holds back
    // new ones until the scope is left.
    check_signals();

    SV* old = std::exchange(VK_psig_ptr[signal], sv ? kept(sv) : nullptr);
    if (!sv) {
        replace_and_release(VK_psig_name[signal], nullptr);
    } else if (!VK_psig_name[signal]) {
        // The name is made once and stays for later handlers of the same signal. It is read-only
        // because the script's sub is given this very value.
        VK_psig_name[signal] = kept(name);
        name->set_flags(SvFlag::READONLY);
    }
    // This may qualify the sub's name in place, and the table sees that, since it holds the same
    // value.
    Vesk_rsignal(signal, disposition_of(sv));
    leave_scope();
    // Left until the signal is unblocked and the tables agree, as freeing the old handler can run
    // a destructor.
    release(old);
}

// A null value removes the handler.
int Vesk_magic_setsig(SV* sv, MAGIC* mg) {
    std::string_view key = element_key(mg);
    if (key.starts_with('_')) {
        set_hook(sv, key);
    } else if (int signal = signal_of(mg); signal > 0) {
        if (VK_psig_name) set_signal_handler(signal, sv, key);
    } else if (sv) {
        Vesk_ck_warner(WARN_SIGNAL, "No such signal: SIG%s", printable(key));
    }
    return 0;
}

int Vesk_magic_clearsig(SV* sv, MAGIC* mg) {
    // The disposition goes first; then the scalar loses its magic, so that later assignments to it
    // no longer touch the signal.
    Vesk_magic_setsig(nullptr, mg);
    return Vesk_sv_unmagic(sv, MAGIC_SIGELEM);
}

// ---- Delivery

// Not every host enters a handler with the stack aligned as compiled code expects.
[[gnu::force_align_arg_pointer]] void Vesk_csighandler(int signal, siginfo_t*, void*) {
    // Returning from these without action would run the faulting instruction again, so they cannot
    // be left for later.
    bool cannot_wait = signal == SIGILL || signal == SIGBUS || signal == SIGSEGV;
    if (cannot_wait || VK_signals & SIGNALS_UNSAFE) {
        // The interrupted code may be about to look at errno, so the handler must not change it.
        int error = errno;
        delivered_by_host = true;
        VK_sighandlerp(signal, nullptr, nullptr);
        delivered_by_host = false;
        errno = error;
        return;
    }
    // Without the tables there is nowhere to count the signal, and it is dropped.
    if (!VK_psig_pend) return;
    VK_psig_pend[signal] = VK_psig_pend[signal] + 1;
    VK_sig_pending = VK_sig_pending + 1;
    if (VK_sig_pending >= MAX_PENDING) {
        // The croak leaves without returning to the host, which would otherwise have unblocked the
        // signal.
        S_sigmask_unblock(signal);
        Vesk_croak("Maximal count of pending signals (%lu) exceeded", MAX_PENDING);
    }
}

// A handler died: its signal, unless that is 0, must be unblocked, and the others must not be forgotten.
static void abandon_delivery(void* signal) {
    if (signal) S_sigmask_unblock(reinterpret_cast<int>(signal));
    // Vesk_despatch_signals sets the total to 0 before its loop, so a die halfway would leave the
    // remaining signals uncounted until another arrived.
    for (int other = 1; VK_psig_pend && other < SIGNAL_LIMIT; other++) {
        if (VK_psig_pend[other] && !VK_sig_pending) VK_sig_pending = 1;
    }
}

// It leaves no scope of its own, since that is a safe point too and a steady stream of signals would recurse.
static void deliver(int signal) {
    int error = errno;
    bool was_blocked = change_mask(SIG_BLOCK, signal);
    I32 height = VK_savestack_ix;
    // This entry is for a handler that dies. If the handler returns, its own entries are unwound
    // down to this one, which is then dropped without being run.
    call_at_scope_end(abandon_delivery, reinterpret_cast<void*>(was_blocked ? 0 : signal));
    I32 height_with_entry = VK_savestack_ix;

    // However many arrivals were counted, the handler is called once: three of SIGCHLD give one
    // call, so it should reap every child it can.
    VK_psig_pend[signal] = 0;
    VK_sighandlerp(signal, nullptr, nullptr);

    unwind_saves(height_with_entry);
    VK_savestack_ix = height;
    // A signal that was blocked before the delivery stays blocked.
    if (!was_blocked) S_sigmask_unblock(signal);
    errno = error;
}

void Vesk_despatch_signals() {
    // Cleared before the loop and not after it, so that a signal arriving meanwhile raises the
    // total again and is not lost.
    VK_sig_pending = 0;
    for (int signal = 1; VK_psig_pend && signal < SIGNAL_LIMIT; signal++) {
        if (VK_psig_pend[signal]) deliver(signal);
    }
}

// An unsafe signal may arrive while an entry is half written, so the handler's own entries start further up.
static constexpr I32 SAVE_STACK_GAP = 5;
// Room for the gap and for the entry that takes it away again; with less, the gap is left out.
static constexpr I32 ROOM_FOR_GAP = 15;

static void S_sighandler_unwind(void*) { VK_savestack_ix -= SAVE_STACK_GAP; }

static void step_over_unfinished_entry() {
    if (VK_savestack_max - VK_savestack_ix < ROOM_FOR_GAP) return;
    VK_savestack_ix += SAVE_STACK_GAP;
    call_at_scope_end(S_sighandler_unwind, nullptr);
}

// Null, after a warning, when there is no such sub.
static CV* handler_sub(int signal) {
    // The sub may assign to its own %SIG element while it runs, which would otherwise free it.
    SV* handler = keep_alive(VK_psig_ptr[signal]);
    HV* stash;
    GV* gv = nullptr;
    CV* cv = handler->is_reference_to(SvType::PVCV) ? handler->rv()->as<CV>()
                                                    : Vesk_sv_2cv(handler, &stash, &gv, LOOKUP_ADD);
    if (cv && cv->has_body()) return cv;

    gv = as_glob(gv ? gv : cv ? cv->gv() : nullptr);
    Vesk_ck_warner(WARN_SIGNAL, "SIG%s handler \"%s\" not defined.\n", VK_sig_name[signal],
                   gv ? gv->effective()->name()->bytes() : "__ANON__");
    return nullptr;
}

static void push_signal_info(Stack& stack, int signal, const siginfo_t* info) {
    constexpr size_t RAW_INFO_BYTES = 80;
    struct sigaction action;
    // The details are passed only if the signal was installed with SA_SIGINFO; the calls made by
    // Vesk_csighandler and deliver give null and add nothing.
    if (!info || sigaction(signal, nullptr, &action) != 0 || !(action.sa_flags & SA_SIGINFO)) return;
    HV* details = new_hash();
    details->store("signo", Vesk_newSViv(info->si_signo));
    details->store("code", Vesk_newSViv(info->si_code));
    stack.push(mortal(Vesk_newRV_noinc(details)));
    stack.push(mortal_string({reinterpret_cast<const char*>(info), RAW_INFO_BYTES}));
}

// Returns false when the sub died; otherwise $@ is what it was.
static bool call_handler(CV* cv, int signal, const siginfo_t* info) {
    SV* old_error = Vesk_sv_newmortal();
    old_error->assign(Vesk_errsv(), CONV_NO_STEAL);

    Vesk_push_stackinfo(StackinfoType::signal);
    Stack stack;
    stack.mark();
    stack.push(VK_psig_name[signal] ? keep_alive(VK_psig_name[signal]) : mortal_string(VK_sig_name[signal]));
    push_signal_info(stack, signal, info);
    stack.store();
    // A die is caught here, so the stack can be put back and the signal unblocked before the error
    // is raised again.
    Vesk_call_sv(cv, CALL_DISCARD | CALL_EVAL);
    Vesk_pop_stackinfo();

    SV* error = Vesk_errsv();
    // A reference counts as an error without its truth being asked.
    if (error->is_reference() || error->truth()) return false;
    if (!error->is_readonly()) error->assign(old_error);
    return true;
}

void Vesk_sighandler(int signal, siginfo_t* info, void* context) {
    bool blocked_by_host = delivered_by_host || info || context;
    // Cleared as soon as it is read, or a delivery nested in this handler would take the flag for
    // its own.
    delivered_by_host = false;
    if (!VK_psig_name || !VK_psig_ptr[signal]) {
        VeskIO_printf(Vesk_error_stream(), "Signal SIG%s received, but no signal handler set.\n", VK_sig_name[signal]);
        Vesk_VeskIO_flush(Vesk_error_stream());
        exit(signal);
    }

    I32 height = VK_savestack_ix;
    if (VK_signals & SIGNALS_UNSAFE) step_over_unfinished_entry();
    I32 own_entries = VK_savestack_ix;
    save_current_op();
    save_variable(VK_Sv);
    save_variable(VK_Xpv);
    set_for_scope(VK_tainted, false);
    set_for_scope(VK_localizing, LOCALIZING_NOT);
    set_for_scope(VK_delaymagic, 0);
    // The handler may interrupt a statement whose temporaries are still in use; the floor keeps
    // free_temporaries below from touching them.
    raise_temporaries_floor();

    CV* cv = handler_sub(signal);
    if (cv && !call_handler(cv, signal, info)) {
        // The die will not return to the host, so its block is lifted here. For a counted signal
        // abandon_delivery does the same.
        if (blocked_by_host) S_sigmask_unblock(signal);
        Vesk_die_sv(Vesk_errsv());
    }
    free_temporaries();
    unwind_saves(own_entries);
    // Takes off the gap together with its unwinding entry, which runs only when the handler dies.
    VK_savestack_ix = height;
}

// Signals are delivered safely unless the user asks otherwise: the low-level handler only counts, and the script's
// handler runs later, from a point where the interpreter is in a consistent state, with its signal blocked.
#pragma once

#include <csignal>

#include "vesk/base.h"
#include "vesk/host/signals.h"

// Entry n names signal n up to the host's highest; three aliases follow, and then a null (a 0) ends the table.
inline constexpr int SIGNAL_LIMIT = host::SIGNAL_LIMIT;
inline constexpr int SIGNAL_NAME_COUNT = host::SIGNAL_COUNT;
VESK_API const std::array<const char*, SIGNAL_NAME_COUNT + 1> VK_sig_name;
VESK_API const std::array<int, SIGNAL_NAME_COUNT + 1> VK_sig_num;

// By signal number. They are null until %SIG is mentioned; VK_psig_ptr lies in the block of VK_psig_name.
VESK_API SV** VK_psig_name;
VESK_API SV** VK_psig_ptr;
VESK_API volatile I32* VK_psig_pend;
VESK_API volatile I32 VK_sig_pending;

enum : U32 { SIGNALS_UNSAFE = 0x1 };
VESK_API U32 VK_signals;

using SignalHandler = void (*)(int);
using SignalInfoHandler = void (*)(int, siginfo_t*, void*);
VESK_API SignalInfoHandler VK_sighandlerp;   // runs the script's handler
VESK_API SignalInfoHandler VK_csighandlerp;  // what the host calls
VESK_API void (*VK_signalhook)();            // delivers what is pending

VESK_API void Vesk_csighandler(int signal, siginfo_t* info, void* context);
VESK_API void Vesk_sighandler(int signal, siginfo_t* info, void* context);
VESK_API void Vesk_despatch_signals();

// A safe point.
inline void check_signals() {
    if (VK_sig_pending) [[unlikely]]
        VK_signalhook();
}

// VK_csighandlerp, as Vesk_rsignal takes it and Vesk_rsignal_state reports it.
inline SignalHandler interpreter_signal_handler() {
    return reinterpret_cast<SignalHandler>(reinterpret_cast<void (*)()>(VK_csighandlerp));
}

// The number of a name without "SIG", or -1.
VESK_API I32 Vesk_whichsig_pvn(const char* name, STRLEN length);
VESK_API I32 Vesk_whichsig_pv(const char* name);
VESK_API I32 Vesk_whichsig_sv(SV* name);

VESK_API SignalHandler Vesk_rsignal(int signal, SignalHandler handler);  // the previous one, or SIG_ERR
VESK_API SignalHandler Vesk_rsignal_state(int signal);
VESK_API int Vesk_rsignal_save(int signal, SignalHandler handler, struct sigaction* saved);
VESK_API int Vesk_rsignal_restore(int signal, const struct sigaction* saved);

// Scratch words for extensions, which a signal handler leaves as it found them.
VESK_API SV* VK_Sv;
VESK_API void* VK_Xpv;

// Dying and warning. A die is a long jump to the nearest eval, or the end of the program: no destructor runs on the
// way, so whatever a caller owns across a call that may die belongs to a mortal or to the save stack. A warning can die
// too. A message that does not end in a newline is completed with the place where it arose.
// Formats are those of Vesk_sv_catpvf: "%-p" takes an SV* and "%2p" a hek*.
#pragma once

#include "vesk/base.h"

VESK_API SV* VK_warnhook;  // $SIG{__WARN__}; &VK_sv_placeholder makes every warning fatal
VESK_API SV* VK_diehook;   // $SIG{__DIE__}
VESK_API SV* VK_errors;    // compile errors that wait to be reported
VESK_API SV* VK_mess_sv;   // the one message buffer of global destruction

// With a null format, these die with the message in $@.
VESK_API [[noreturn, gnu::cold]] void Vesk_croak(const char* format, ...);
VESK_API [[noreturn, gnu::cold]] void Vesk_vcroak(const char* format, va_list* arguments);
VESK_API [[noreturn, gnu::cold]] OP* Vesk_die(const char* format, ...);
VESK_API [[noreturn, gnu::cold]] void Vesk_croak_sv(SV* exception);
VESK_API [[noreturn, gnu::cold]] OP* Vesk_die_sv(SV* exception);
VESK_API [[noreturn, gnu::cold]] void Vesk_croak_no_modify();

// Unconditional warnings; those with a category are in runtime/warnings.h.
VESK_API [[gnu::cold]] void Vesk_warn(const char* format, ...);
VESK_API [[gnu::cold]] void Vesk_vwarn(const char* format, va_list* arguments);
VESK_API [[gnu::cold]] void Vesk_warn_sv(SV* message);
VESK_API void Vesk_write_to_stderr(SV* message);

// Formatted text that lives until the next statement boundary; mess also completes it with the place.
VESK_API char* Vesk_form(const char* format, ...);
VESK_API char* Vesk_vform(const char* format, va_list* arguments);
VESK_API SV* Vesk_mess(const char* format, ...);
VESK_API SV* Vesk_vmess(const char* format, va_list* arguments);
VESK_API SV* Vesk_mess_sv(SV* message, bool consume);

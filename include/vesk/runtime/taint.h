// Taint checks. A value from outside carries taint magic; reading it sets VK_tainted, values that are set meanwhile
// become tainted in turn, and a dangerous operation refuses to run. Each statement starts untainted.
#pragma once

#include "vesk/values/sv.h"

// Dies when the expression is tainted. The format (null: VK_no_security) takes the operation and the reason.
VESK_API void Vesk_taint_proper(const char* format, const char* operation);
// Checks those parts of %ENV that decide what a child process does.
VESK_API void Vesk_taint_env();

inline void check_taint(const char* operation) {
    if (VK_tainting) [[unlikely]]
        Vesk_taint_proper(nullptr, operation);
}

inline void check_environment_taint() {
    if (VK_tainting) [[unlikely]]
        Vesk_taint_env();
}

inline bool is_tainted(SV* sv) { return sv->is_magical() && Vesk_sv_tainted(sv); }

// For data from outside.
inline void taint_value(SV* sv) {
    if (VK_tainting) [[unlikely]]
        Vesk_sv_taint(sv);
}

inline void untaint_value(SV* sv) {
    if (VK_tainting) [[unlikely]]
        Vesk_sv_untaint(sv);
}

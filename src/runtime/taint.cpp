// Refusing dangerous operations on tainted data, and in a tainted environment.
#include <unistd.h>

#include <algorithm>

#include "runtime/internal.h"

// Checks the environment and reports the use of tainted data. Vesk_taint_env looks at the %ENV
// hash itself and then at single variables; what it objects to goes through refuse(), which sets
// VK_tainted, to Vesk_taint_proper, which does nothing while that flag is clear. Reporting may be
// a mere warning that returns, so the checks go on after it.
bool VK_tainting;
bool VK_tainted;

static const char* reason_for_checks() {
    if (getuid() != geteuid()) return " while running setuid";
    if (getgid() != getegid()) return " while running setgid";
    return VK_taint_warn ? " while running with -t switch" : " while running with -T switch";
}

// The format must take two strings, the operation and then the reason; the reason brings its own
// leading space.
void Vesk_taint_proper(const char* format, const char* operation) {
    if (!VK_tainted) return;
    if (!format) format = VK_no_security;
    if (!VK_unsafe && !VK_taint_warn) Vesk_croak(format, operation, reason_for_checks());
    Vesk_ck_warner_d(WARN_TAINT, format, operation, reason_for_checks());
}

static void refuse(const char* format, const char* what) {
    VK_tainted = true;
    Vesk_taint_proper(format, what);
}

// Any other hash under that name would pass the checks while the child got the real environment.
static void check_hash_is_environment() {
    if (VK_envgv->hv() && find_tie(VK_envgv->hv(), MAGIC_ENV)) return;
    // refuse() sets the flag and comes back when it merely warns, so the earlier value is restored
    // at the end.
    bool was_tainted = VK_tainted;
    const hek* name = VK_envgv->effective()->name();
    if (name->text() == "ENV") {
        refuse("%%ENV is aliased to %s%s", "another variable");
    } else {
        refuse("%%ENV is aliased to %%%s%s", name->bytes());
    }
    VK_tainted = was_tainted;
}

static SV* tainted_variable(const char* name) {
    HV* environment = VK_envgv->ensure_hv();
    // A read-only hash is asked whether the name exists first, so fetch is not called on it for a
    // missing one.
    SV* value = environment->is_readonly() && !environment->exists(name) ? nullptr : environment->fetch(name);
    return value && is_tainted(value) ? value : nullptr;
}

static bool is_harmless_terminal(SV* value) {
    // Reading a tainted value as text can set VK_tainted, and this test must leave no trace there.
    bool was_tainted = VK_tainted;
    std::string_view name = value->text();
    VK_tainted = was_tainted;
    // xterm-256color passes, as does an empty name, while a slash or a space fails.
    return std::ranges::all_of(name, [](char c) { return is_word(c) || c == '-' || c == '.' || c == '+'; });
}

void Vesk_taint_env() {
    if (!as_glob(VK_envgv)) return;
    check_hash_is_environment();
    if (tainted_variable("PATH")) refuse("Insecure %s%s", "$ENV{PATH}");
    if (SV* terminal = tainted_variable("TERM"); terminal && !is_harmless_terminal(terminal)) {
        refuse("Insecure $ENV{%s}%s", "TERM");
    }
    for (const char* name : {"IFS", "CDPATH", "ENV", "BASH_ENV"}) {
        if (tainted_variable(name)) refuse("Insecure $ENV{%s}%s", name);
    }
}

// Setting up the locale from the environment, and following its character types, collation and decimal point.
#include <langinfo.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "runtime/internal.h"

// Takes the locale from the environment at startup, or falls back to "C", and records what follows
// from it. Vesk_init_i18nl10n drives this: once setlocale accepts the environment, the names of
// the character type, collation and numeric categories go to the matching Vesk_new_ function,
// which refreshes the case folding table, the sort key estimates or the decimal point. The numeric
// locale can afterwards be switched between "C" and the recorded name, with two flags telling
// which is in force. Vesk_mem_collxfrm builds sort keys sized by the collation estimates.
char* VK_numeric_name;
bool VK_numeric_standard = true;
bool VK_numeric_local = true;
// Null while the decimal point is a plain "."; otherwise it holds the locale's own, such as ",".
SV* VK_numeric_radix_sv;

static constexpr STRLEN DEFAULT_COLLXFRM_MULT = 2;

char* VK_collation_name;
U32 VK_collation_ix;
bool VK_collation_standard = true;
STRLEN VK_collxfrm_base;
STRLEN VK_collxfrm_mult = DEFAULT_COLLXFRM_MULT;

bool VK_utf8locale;

// Some hosts answer "LC_NUMERIC=name.charset\n". Returns a copy of the plain name.
static char* S_locale_name_fix(const char* name) {
    const char* equals = strchr(name, '=');
    // "LC_NUMERIC=de_DE.UTF-8\n" gives "de_DE.UTF-8". Once there is an equals sign, a dot and a
    // final newline must follow it, or the name is refused.
    if (!equals) return Vesk_savepv(name);
    const char* dot = strchr(equals, '.');
    const char* newline = dot ? strchr(dot, '\n') : nullptr;
    if (!newline || newline[1]) Vesk_croak("Can't fix broken locale name \"%s\"", name);
    return Vesk_savepvn(equals + 1, newline - equals - 1);
}

// Returns whether the name is a new one.
static bool record_name(char*& recorded, const char* name) {
    if (name && recorded ? strcmp(name, recorded) == 0 : name == recorded) return false;
    // The copy is made before the old name is given up, so a croak over a broken name leaves the
    // record as it was.
    Vesk_mfree(std::exchange(recorded, name ? S_locale_name_fix(name) : nullptr));
    return true;
}

static bool is_standard(const char* name) { return !name || strcmp(name, "C") == 0 || strcmp(name, "POSIX") == 0; }

void Vesk_set_numeric_radix() {
    const char* point = localeconv()->decimal_point;
    if (!point || !*point || strcmp(point, ".") == 0) return replace_and_release(VK_numeric_radix_sv, nullptr);
    if (!VK_numeric_radix_sv) VK_numeric_radix_sv = Vesk_newSV(0);
    VK_numeric_radix_sv->set_text(point);
}

void Vesk_new_numeric(const char* name) {
    // A null name goes on even when none was recorded, so that the flags are reset.
    if (!record_name(VK_numeric_name, name) && name) return;
    VK_numeric_standard = is_standard(VK_numeric_name);
    // The host already uses this locale. When it is also a standard one, both flags are true and
    // neither switch below calls setlocale.
    VK_numeric_local = true;
    if (name) Vesk_set_numeric_radix();
}

static void switch_numeric(bool to_standard) {
    setlocale(LC_NUMERIC, to_standard ? "C" : VK_numeric_name);
    VK_numeric_standard = to_standard;
    VK_numeric_local = !to_standard;
    // This must follow setlocale, because localeconv describes the locale now in force.
    Vesk_set_numeric_radix();
}

void Vesk_set_numeric_standard() {
    if (!VK_numeric_standard) switch_numeric(true);
}

void Vesk_set_numeric_local() {
    if (!VK_numeric_local) switch_numeric(false);
}

void Vesk_new_ctype(const char*) {
    for (int c = 0; c <= UINT8_MAX; c++) VK_fold_locale[c] = isupper(c) ? tolower(c) : islower(c) ? toupper(c) : c;
}

static void measure_transform() {
    // strxfrm returns the full length even when the result does not fit, so the size of the buffer
    // does not limit the measurement.
    char buffer[100];
    size_t one = strxfrm(buffer, "a", sizeof buffer);
    size_t two = strxfrm(buffer, "ab", sizeof buffer);
    if (two <= one && (one || two)) Vesk_croak("panic: strxfrm() gets absurd - a => %lu, ab => %lu", one, two);
    // The length is taken as base + mult * characters. With 5 for "a" and 8 for "ab", mult is 3
    // and base is 2; with 2 and 6, mult is 4 and base stays at 0 instead of wrapping.
    VK_collxfrm_mult = two - one;
    VK_collxfrm_base = one > VK_collxfrm_mult ? one - VK_collxfrm_mult : 0;
}

void Vesk_new_collate(const char* name) {
    if (record_name(VK_collation_name, name)) {
        // Each key begins with this number, so keys made under an earlier collation can be told
        // from new ones.
        VK_collation_ix++;
        if (name) measure_transform();
    }
    VK_collation_standard = is_standard(VK_collation_name);
    if (name) return;
    VK_collxfrm_base = 0;
    VK_collxfrm_mult = DEFAULT_COLLXFRM_MULT;
}

// The host transforms only up to a NUL, so the text goes piece by piece.
char* Vesk_mem_collxfrm(const char* text, STRLEN length, STRLEN* transformed_length) {
    constexpr STRLEN PREFIX = sizeof VK_collation_ix;
    // This is only a first guess: base 2, mult 3 and 4 bytes of text give 2 + 1 + 12 bytes after
    // the prefix.
    STRLEN size = checked_add(PREFIX + VK_collxfrm_base + 1, checked_multiply(VK_collxfrm_mult, length));
    char* buffer = allocate<char>(size);
    memcpy(buffer, &VK_collation_ix, PREFIX);

    STRLEN used = PREFIX;
    for (STRLEN done = 0; done < length;) {
        size_t needed = strxfrm(buffer + used, text + done, size - used);
        // The strict comparison leaves room for the terminating NUL, which the next piece then
        // overwrites.
        if (needed < size - used) {
            used += needed;
            // This steps over the piece and its NUL. The last piece may take it to length + 1, so
            // the text must have a NUL at its end.
            done += strlen(text + done) + 1;
        } else if (needed < IV_MAX && size < IV_MAX) {
            // The same piece is tried again in the larger buffer, as nothing has been added to
            // used or done.
            size = 2 * size + 1;
            buffer = reallocate(buffer, size);
        } else {
            Vesk_mfree(buffer);
            *transformed_length = 0;
            return nullptr;
        }
    }
    buffer[used] = '\0';
    *transformed_length = used - PREFIX;
    return buffer;
}

static void complain(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    can_use_io() ? VeskIO_vprintf(Vesk_error_stream(), format, arguments) : vdprintf(STDERR_FILENO, format, arguments);
    va_end(arguments);
}

static void show_setting(const char* format, const char* variable) {
    const char* value = getenv(variable);
    // A set variable is shown in double quotes, an unset one as (unset).
    complain(format, value ? '"' : '(', value ? value : "unset", value ? '"' : ')');
}

static void show_locale_settings() {
    complain("vesk: warning: Setting locale failed.\n");
    complain("vesk: warning: Please check that your locale settings:\n");
    show_setting("\tLC_ALL = %c%s%c,\n", "LC_ALL");
    for (char** entry = environ; entry && *entry; entry++) {
        std::string_view setting = *entry;
        size_t equals = setting.find('=');
        // LC_ALL has been shown already, and an entry without an equals sign has no value to
        // print.
        if (!setting.starts_with("LC_") || setting.starts_with("LC_ALL=") || equals == setting.npos) continue;
        complain("\t%.*s = \"%s\",\n", static_cast<int>(equals), *entry, *entry + equals + 1);
    }
    show_setting("\tLANG = %c%s%c\n", "LANG");
    complain("    are supported and installed on your system.\n");
}

static int fall_back_to_standard(int print_warnings) {
    const char* badlang = getenv("VESK_BADLANG");
    // At level 1, VESK_BADLANG=0 silences the warnings; level 2 and above ignores it.
    bool loud = print_warnings > 1 || (print_warnings == 1 && (!badlang || atoi(badlang)));
    if (loud) show_locale_settings();

    bool fell_back = setlocale(LC_ALL, "C");
    if (loud) {
        complain(fell_back ? "vesk: warning: Falling back to the standard locale (\"C\").\n"
                           : "vesk: warning: Failed to fall back to the standard locale (\"C\").\n");
    }
    return fell_back ? 0 : -1;
}

// Setting every category at once succeeds only when each one can be set from the environment.
static bool adopt_environment_locale() {
    if (!setlocale(LC_ALL, "")) return false;
    Vesk_new_ctype(setlocale(LC_CTYPE, nullptr));
    Vesk_new_collate(setlocale(LC_COLLATE, nullptr));
    Vesk_new_numeric(setlocale(LC_NUMERIC, nullptr));
    return true;
}

static bool locale_is_utf8() {
    const char* candidates[] = {nl_langinfo(CODESET), getenv("LANG"), setlocale(LC_CTYPE, nullptr), getenv("LC_ALL")};
    for (const char* name : candidates) {
        // The first candidate that is not empty decides alone: a codeset of ISO-8859-1 gives false
        // whatever LANG says.
        if (name && *name) return strncasecmp(name, "UTF-8", 5) == 0 || strncasecmp(name, "UTF8", 4) == 0;
    }
    return false;
}

// Returns 1 when the environment's locale was adopted, 0 when "C" had to serve and -1 when even
// that failed.
int Vesk_init_i18nl10n(int print_warnings) {
    int outcome = adopt_environment_locale() ? 1 : fall_back_to_standard(print_warnings);
    if (locale_is_utf8()) VK_utf8locale = true;

    const char* options = getenv("VESK_UNICODE");
    VK_unicode = options ? Vesk_parse_unicode_opts(&options) : 0;
    if (VK_unicode & UnicodeOption::CHECK_CACHE) VK_utf8cache = -1;
    return outcome;
}

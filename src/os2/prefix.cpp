// Paths that follow the installation: the keywords ~exe, ~dll and ~installprefix, and the rule for library prefixes.
#include <algorithm>

#include "os2/os2.h"

using namespace os2;

static bool starts_alike(std::string_view text, std::string_view start) {
    // The size test must come first, because std::equal reads as many chars from the text as the
    // keyword has.
    return text.size() >= start.size() && std::equal(start.begin(), start.end(), text.begin(),
                                                     [](char a, char b) { return to_lower(a) == to_lower(b); });
}

static bool is_separator(char c) { return host::is_slash(c) || c == ';'; }

namespace {

// One run of dir_subst. Its steps return false after an error that was not to croak.
struct Expansion {
    std::string_view rest;
    char* buffer;
    STRLEN size;
    U32 flags;
    const char* what;
    char* element = buffer;  // where the output for the list's current element begins
    char* end = buffer;      // always holds a NUL

    bool croaks() const { return flags & Subst::CROAK; }
    // Counts the byte that the closing NUL takes up, so it never drops below 1.
    STRLEN room() const { return buffer + size - end; }

    // Returns false if it returns at all, so a step can end with it as its own result.
    bool error(const char* format, auto... arguments) const {
        if (croaks()) Vesk_croak(format, arguments...);
        return false;
    }

    // Matches without regard to case, and consumes the keyword only on a match, so a failed
    // attempt leaves `rest` ready for the next one.
    bool take(std::string_view keyword) {
        if (!starts_alike(rest, keyword)) return false;
        rest.remove_prefix(keyword.size());
        return true;
    }

    bool append(std::string_view text);
    bool drop_last_component();
    bool append_directory_of(const char* file);
    bool append_install_prefix();
    bool append_dll_directory();
    bool append_exe_directory();
    bool climb();
    bool expand_keyword();
    bool copy_literal();
};

bool Expansion::append(std::string_view text) {
    // Equality is already too long, because the NUL needs a byte as well.
    if (text.size() >= room()) {
        // The test of croaks() keeps mortal_string from running when errors are only returned,
        // which may be before the interpreter exists.
        return croaks() && error("%s: name `%s%s' too long", what, buffer, mortal_string(text)->pv());
    }
    end += text.copy(end, text.size());
    *end = '\0';
    return true;
}

bool Expansion::drop_last_component() {
    // The search starts at the current element, so a climb can never eat into the elements of the
    // list before it.
    char* slash = strrchr(element, '/');
    if (!slash) return false;
    end = slash;
    *end = '\0';
    return true;
}

bool Expansion::append_directory_of(const char* file) {
    if (!append(file)) return false;
    // drop_last_component looks only for '/', so the backslashes of a native file name have to go
    // first.
    use_forward_slashes(element);
    return drop_last_component() || error("%s: Can't parse EXE/DLL name: '%s'", what, element);
}

bool Expansion::append_install_prefix() {
    constexpr char PREFIX[] = "/@unixroot";
    // The condition is the same as the one in append: 10 chars and a NUL need 11 bytes. Testing it
    // here only selects a different message.
    return room() >= sizeof PREFIX ? append(PREFIX) : error("INSTALL_PREFIX too long: `%s'", PREFIX);
}

bool Expansion::append_dll_directory() {
    char name[PATH_MAX];
    if (croaks()) return append_directory_of(S_own_dll_name(name, std::min<STRLEN>(room(), sizeof name)));
    void* module = find_myself();
    return module && !failed(host::query_module_name(module, name, sizeof name)) && append_directory_of(name);
}

bool Expansion::append_exe_directory() {
    if (croaks() && interpreter_exists()) return append_directory_of(os2_execname());
    char name[PATH_MAX];
    // An empty name has no slash to cut at, so append_directory_of reports it as a failure.
    return append_directory_of(host::executable_name(name, sizeof name) ? name : "");
}

// Applies each "/.." that follows a keyword to the keyword's value.
bool Expansion::climb() {
    constexpr STRLEN STEP = sizeof "/.." - 1;
    // The char after the dots must end the component, so "/..x" is left for copy_literal. With
    // "~exe/../lib" and the program in C:/vesk/bin, "C:/vesk/bin" shrinks to "C:/vesk" and "/lib"
    // is copied after it.
    while (rest.size() >= STEP && host::is_slash(rest[0]) && rest.substr(1, 2) == ".." &&
           (rest.size() == STEP || is_separator(rest[STEP]))) {
        if (!drop_last_component()) return error("%s: Error stripping dirs from EXE/DLL/INSTALLDIR name", what);
        rest.remove_prefix(STEP);
    }
    return true;
}

bool Expansion::expand_keyword() {
    // Set even when no keyword follows, so that it marks the start of each element in turn.
    element = end;
    bool expanded;
    if (take("~dll")) {
        expanded = append_dll_directory();
    } else if (take("~exe")) {
        expanded = append_exe_directory();
    } else if (take("~installprefix")) {
        expanded = append_install_prefix();
    } else {
        return true;
    }
    // Text that touches the keyword is set off by a slash: "~exelib" gives the program's
    // directory, then "/lib".
    return expanded && climb() && (rest.empty() || is_separator(rest[0]) || append("/"));
}

// Copies up to the next element that is long enough to hold a keyword.
bool Expansion::copy_literal() {
    STRLEN semicolon = flags & Subst::LIST ? rest.find(';') : rest.npos;
    // The semicolon is copied along with its element, so the next pass starts right at the
    // following one. Without Subst::LIST everything is copied at once, and a keyword counts only
    // at the start of the text.
    STRLEN length = semicolon != rest.npos && semicolon + 2 < rest.size() ? semicolon + 1 : rest.size();
    if (!append(rest.substr(0, length))) return false;
    rest.remove_prefix(length);
    return true;
}

}  // namespace

// Returns `buffer`, or null for a size of 0 or an error that was not to croak; the buffer may then
// hold part of the result. The text needs no NUL, but must not lie in the buffer, which is cleared
// first.
char* dir_subst(const char* text, STRLEN length, char* buffer, STRLEN size, U32 flags, const char* what) {
    if (!size) return nullptr;
    buffer[0] = '\0';
    Expansion expansion{{text, length}, buffer, size, flags, what};
    while (!expansion.rest.empty()) {
        if (!expansion.expand_keyword() || !expansion.copy_literal()) return nullptr;
    }
    return buffer;
}

static DirectoryRewriter rewriter;
static char* shell;

// Static storage starts out as zero, so the state begins as `unread` and the environment is
// consulted on first need.
static struct {
    enum { unread, absent, present } state;
    char* from;
    STRLEN from_length;
    STRLEN to_length;
    char result[128];  // always begins with the replacement
} rule;

const char* os2::installed_shell() { return shell; }

[[noreturn]] static void croak_malformed_rule() { Vesk_croak("Malformed VESKLIB_PREFIX"); }

// Replaces the setting by a copy of the expanded value.
static bool install(char*& setting, std::string_view value, U32 flags, const char* what) {
    char expanded[PATH_MAX];
    // The old setting is freed only after the expansion has succeeded, so a failure leaves it in
    // force. Success invalidates pointers handed out earlier, such as those from installed_shell.
    if (!dir_subst(value.data(), value.size(), expanded, sizeof expanded, flags, what)) return false;
    Vesk_mfree(setting);
    setting = Vesk_savepv(expanded);
    return true;
}

static bool install_prefix(std::string_view prefix, U32 flags, const char* what) {
    if (!install(rule.from, prefix, flags, what)) return false;
    rule.from_length = strlen(rule.from);
    return true;
}

static bool install_replacement(const char* replacement) {
    char expanded[PATH_MAX];
    if (!dir_subst(replacement, strlen(replacement), expanded, sizeof expanded, 0, "handler_vesklib_to") ||
        strlen(expanded) >= sizeof rule.result) {
        if (interpreter_exists()) croak_malformed_rule();
        return false;
    }
    use_forward_slashes(strcpy(rule.result, expanded));
    rule.to_length = strlen(expanded);
    return true;
}

int Vesk_OS2_handler_install(const void* value, int kind) {
    auto text = static_cast<const char*>(value);
    switch (kind) {
        case HANDLER_REWRITER: rewriter = reinterpret_cast<DirectoryRewriter>(const_cast<void*>(value)); return true;
        case HANDLER_SHELL: return install(shell, text, 0, "handler_vesk_sh");
        case HANDLER_PREFIX_FROM: return install_prefix(text, 0, "handler_vesklib_from");
        case HANDLER_PREFIX_TO:
            // Only the replacement marks the rule as present, which also keeps the environment
            // from being read. Installing a prefix alone leaves the state unchanged.
            if (!install_replacement(text)) return false;
            rule.state = rule.present;
            return true;
        default: return false;
    }
}

// The value is the prefix, white space or ';', and the replacement.
static void parse_rule(const char* variable, const char* value) {
    constexpr char SEPARATORS[] = " \t\n\f\r;";
    STRLEN length = strcspn(value, SEPARATORS);
    install_prefix({value, length}, Subst::CROAK, variable);
    // For "/vesk/lib; C:/vk" the prefix is the first 9 chars, and strspn skips the 2 separators
    // before "C:/vk".
    install_replacement(value + length + strspn(value + length, SEPARATORS));
    if (!rule.from_length || !rule.to_length) Vesk_croak("Malformed %s", variable);
    rule.state = rule.present;
}

static void read_rule() {
    // The most specific name comes first, and the first variable that is set decides. An empty
    // value counts as set and croaks as malformed instead of passing to the next name.
    for (const char* variable : {"VESKLIB_5163_PREFIX", "VESKLIB_516_PREFIX", "VESKLIB_5_PREFIX", "VESKLIB_PREFIX"}) {
        if (const char* value = getenv(variable)) return parse_rule(variable, value);
    }
    rule.state = rule.absent;
}

// A rewriter goes first and may decline by returning null. A length of 0 means that the text ends
// at its NUL. The result may be `directory` itself or the shared `rule.result`, which the next
// rewritten path overwrites.
const char* vesklib_mangle(const char* directory, STRLEN length) {
    if (const char* rewritten = rewriter ? rewriter(directory, length) : nullptr) return rewritten;
    if (rule.state == rule.unread) read_rule();
    if (rule.state == rule.absent) return directory;

    std::string_view rest(directory, length ? length : strlen(directory));
    if (!starts_alike(rest, {rule.from, rule.from_length})) return directory;
    rest.remove_prefix(rule.from_length);
    if (rest.size() >= sizeof rule.result - rule.to_length) croak_malformed_rule();
    // Only the tail is written, as the replacement already stands in front: with "/vesk/lib"
    // replaced by "C:/vk", "/VESK/LIB/site" becomes "C:/vk/site". memmove allows for a `directory`
    // that itself lies in `rule.result`.
    memmove(rule.result + rule.to_length, rest.data(), rest.size());
    rule.result[rule.to_length + rest.size()] = '\0';
    return rule.result;
}

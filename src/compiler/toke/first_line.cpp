// The start of a main program: the text that switches put before it, and its "#!" line.
#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "compiler/toke/lexer.h"

// Prepares the start of a main program in the line buffer. build_preamble turns the switches into
// source text, and process_first_line then looks for more switches on the "#!" line. If these
// newly call for a preamble, it empties the buffer and clears the preambled flag so that the text
// can be built again. A line that names another interpreter may instead replace the process, and
// that path does not return.
struct sigaction VK_sigfpe_saved;

constexpr std::string_view INTERPRETER_NAME = "vesk";

// ---- The preamble

static void append_debugger_start(SV* text) {
    if (const char* custom = getenv("VESK5DB")) {
        Vesk_sv_catpvf(text, "%s;", custom);
    } else {
        errno = 0;
        text->append("BEGIN { require 'vesk5db.vk' };");
    }
}

// A pattern without delimiters of its own is quoted between NULs, which no argument can hold.
static void append_autosplit(SV* text) {
    using namespace std::string_view_literals;
    if (!VK_minus_F) return text->append("our @F=split(' ');");
    // A pattern such as /,/ has its own delimiters and is used as written, provided the opening
    // one occurs again later. A plain : goes on to be quoted.
    if (is_one_of(*VK_splitstr, "/'\"") && strchr(VK_splitstr + 1, *VK_splitstr)) {
        return Vesk_sv_catpvf(text, "our @F=split(%s);", VK_splitstr);
    }
    text->append("our @F=split(q\0"sv);
    // Inside q a doubled backslash stands for one, so doubling them keeps the pattern unchanged.
    for (const char* s = VK_splitstr; *s; s++) text->append(*s == '\\' ? "\\\\"sv : std::string_view{s, 1});
    text->append("\0);"sv);
}

void build_preamble() {
    SV* text = VK_parser->line_buffer;
    VK_parser->preambled = true;
    text->set_length(0);
    if (VK_veskdb) append_debugger_start(text);
    // Taking the list out of the variable means that a second preamble does not repeat these
    // lines.
    if (AV* lines = std::exchange(VK_preambleav, nullptr)) {
        for (SV* line : lines->elements()) {
            Vesk_sv_catsv_flags(text, line, CONV_GET_MAGIC);
            text->append(";");
        }
        release(lines);
    }
    if (VK_minus_E) text->append("use feature ':5.16';");
    if (VK_minus_n || VK_minus_p) {
        // The brace is left open, so the script that follows becomes the body of the loop.
        text->append("LINE: while (<>) {");
        if (VK_minus_l) text->append("chomp;");
        if (VK_minus_a) append_autosplit(text);
    }
    text->append("\n");
    restart_reading_at(text->pv());
    S_save_line_for_debugger(text, nullptr, 0);
}

// ---- The "#!" line

static char* end_of_argument(char* s) {
    return skip_while(s, [](char c) { return c && !is_space(c); });
}

static char* find_interpreter_name(char* line, char* path, char* path_end) {
    // The form with an option is tried first, since a directory may bear the same name: in
    // "/opt/vesk/bin/vesk -w" this finds the last one.
    if (char* name = strstr(line, "vesk -")) return name;
    if (char* name = strstr(line, "vesk")) return name;
    // Searches backwards through the path without regard to case. For "/bin/Vesk5" it tries "esk5"
    // and then matches "Vesk".
    for (char* end = path_end; text_between(path, end).size() >= INTERPRETER_NAME.size(); end--) {
        char* name = end - INTERPRETER_NAME.size();
        if (Vesk_foldEQ(name, INTERPRETER_NAME.data(), INTERPRETER_NAME.size())) return name;
    }
    return nullptr;
}

// The script is for another interpreter, which gets the line's first option and our own arguments.
[[noreturn]] static void run_other_interpreter(char* path, char* path_end) {
    char* buffer_end = VK_parser->buffer_end;
    // Found before the NUL is written at path_end, and only if there is text beyond it.
    char* option = path_end < buffer_end ? skip_space(path_end + 1) : buffer_end;
    *path_end = '\0';

    char** arguments = free_at_scope_end(allocate<char*>(VK_origargc + 3));
    char** next = arguments;
    *next++ = path;
    if (option < buffer_end) {
        *end_of_argument(option) = '\0';
        *next++ = option;
    }
    *std::copy(VK_origargv + 1, VK_origargv + VK_origargc, next) = nullptr;

    // An ignored signal stays ignored across exec, so the new program is given the default action.
    // The saved one returns only if exec fails.
    Vesk_rsignal_save(SIGFPE, SIG_DFL, &VK_sigfpe_saved);
    host::execv(path, arguments);
    int error = errno;
    Vesk_rsignal_restore(SIGFPE, &VK_sigfpe_saved);
    errno = error;
    Vesk_croak("Can't exec %s", path);
}

// -M and -m are refused here outright, while -C passes if it asks for the setting already in
// force.
static bool comes_too_late(const char* option) {
    if (*option != 'C') return *option == 'M' || *option == 'm';
    option++;
    return Vesk_parse_unicode_opts(&option) != VK_unicode;
}

// -s takes its variables from the arguments after the script's name.
static void take_switch_arguments() {
    // Starts after the program's own name and stops at the first argument that is not an option,
    // or at a lone "-". From "vesk -w prog -x" it passes on "prog -x".
    int skipped = 1;
    while (skipped < VK_origargc && VK_origargv[skipped][0] == '-' && VK_origargv[skipped][1]) skipped++;
    Vesk_init_argv_symbols(VK_origargc - skipped, VK_origargv + skipped);
}

// Returns true when the switches have turned on something that needs a preamble.
static bool apply_switches(const char* option) {
    // Noted before the switches are applied, because only what they newly turn on calls for
    // another preamble.
    bool had_switch_variables = VK_doswitches, had_debugger = VK_veskdb, had_loop = VK_minus_n || VK_minus_p;
    do {
        if (comes_too_late(option)) {
            Vesk_croak("Too late for \"-%.*s\" option", static_cast<int>(strcspn(option, " \t\n\r\f")), option);
        }
    } while ((option = Vesk_moreswitches(option)));

    if (VK_doswitches && !had_switch_variables) take_switch_arguments();
    return (debugger_wants(DbFlag::KEEP_LINES) && !had_debugger) || ((VK_minus_n || VK_minus_p) && !had_loop);
}

// The switches after the interpreter's name on the line, or null.
static char* find_switches(char* line) {
    constexpr std::string_view SHEBANG = "#!", EXTPROC = "extproc ";
    bool is_shebang = starts_with(line, SHEBANG);
    if (!is_shebang && !starts_with(line, EXTPROC)) return nullptr;

    char* path = skip_space(line + (is_shebang ? SHEBANG : EXTPROC).size());
    char* path_end = end_of_argument(path);
    char* name = find_interpreter_name(line, path, path_end);
    if (!name) {
        bool run_by_name = VK_origargc > 0 && strstr(VK_origargv[0], "vesk");
        if (is_shebang && path < path_end && !VK_minus_c && !strstr(line, "indir") && run_by_name) {
            run_other_interpreter(path, path_end);
        }
        return nullptr;
    }
    if (!is_shebang) {
        // The interpreter must be named in the command word itself: "extproc sh vesk" is turned
        // down.
        if (path + strcspn(path, "; \t\r\n\f\v#") < name) return nullptr;
        *line = '#';
    }
    char* switches = skip_blanks(end_of_argument(name));
    // The result points past the dash, so "#!/usr/bin/vesk -w" gives the text from "w" on.
    return *switches == '-' ? switches + 1 : nullptr;
}

// True means that reading goes on from s. False means that the line was dropped and s points into
// the emptied buffer.
bool process_first_line(char*& s) {
    s = skip_space(s);
    if (is_single_colon(s)) s++;
    char* switches = VK_in_eval ? nullptr : find_switches(s);
    if (!switches || !apply_switches(switches)) return true;

    clear_buffer();
    s = VK_parser->read_point;
    VK_parser->preambled = false;
    if (debugger_wants(DbFlag::KEEP_LINES)) Vesk_gv_fetchfile(VK_origfilename);
    return false;
}

// The switches of the command line, of VESK5OPT and of the #! line. Each handler gets the text after its letter, and
// gives the text where the next letter may stand.
#include <cstdlib>
#include <cstring>

#include "engine/vesk/startup.h"

// Reads switches from three places into the VK_ settings and a ProgramRequest. CommandLine walks
// the arguments, handles the letters that only it may take, and passes the others to
// Vesk_moreswitches, which also serves VESK5OPT and the #! line. A handler returns the place of
// the next letter, or null when nothing more is to be read from that text. Settings that need
// code, such as -M, are queued in VK_preambleav as source lines.
static const char* end_of_word(const char* text) {
    return skip_while(text, [](char c) { return c && !is_space(c); });
}
static const char* end_of_module_name(const char* text) {
    return skip_while(text, [](char c) { return is_word(c) || c == ':'; });
}
static const char* skip_dash(const char* text) { return text + (*text == '-'); }

// Moves text past the digits it used and stops quietly at the first character that is not octal:
// "08" gives 0 and leaves the 8. The strnlen keeps the scan inside a string shorter than
// most_digits.
static UV read_octal(const char*& text, STRLEN most_digits) {
    U32 flags = SCAN_SILENT_ILLDIGIT;
    STRLEN length = strnlen(text, most_digits);
    UV value = Vesk_grok_oct(text, &length, &flags, nullptr);
    text += length;
    return value;
}

// The length is explicit, so code 0 gives a string of one NUL and not an empty one.
static SV* new_byte_string(UV code) {
    char byte = static_cast<char>(code);
    return new_string({&byte, 1});
}

// Here the text begins at the switch's own 0, which is the number's first digit.
static SV* read_record_separator(const char*& text) {
    if (text[1] == 'x' && text[2]) {
        STRLEN length = strlen(text + 2);
        U32 flags = SCAN_SILENT_ILLDIGIT;
        UV code = Vesk_grok_hex(text + 2, &length, &flags, nullptr);
        // Anything but digits, and the x is a switch of its own.
        bool is_number = text[2 + length] == '\0';
        // For "0xyz" only the 0 is used up and the separator becomes a NUL character; the caller
        // then meets the x as a letter.
        text += is_number ? 2 + length : 1;
        char encoded[UTF8_MAX_BYTES];
        return new_string({encoded, utf8_put(encoded, is_number ? code : 0)}, true);
    }
    const char* start = text;
    UV code = read_octal(text, 4);
    if (code > UINT8_MAX) return Vesk_newSV(0);
    // "0" gives a NUL byte, "00" an empty string and "012" a newline. "0777" is 511, more than a
    // byte can hold, and has already been answered with an SV without a value.
    return code == 0 && text - start > 1 ? new_string("") : new_byte_string(code);
}

static const char* set_input_separator(const char* text) {
    replace_and_release(VK_rs, read_record_separator(text));
    // VK_rs and the variable $/ must agree, so both are set here.
    Vesk_get_sv("/", LOOKUP_ADD)->assign(VK_rs);
    return text;
}

static const char* set_line_endings(const char* text) {
    VK_minus_l = true;
    SV* separator;
    if (is_digit(*text)) {
        // A leading 0 is one digit more, so "-l012" and "-l12" both give a newline.
        separator = new_byte_string(read_octal(text, *text == '0' ? 4 : 3));
    } else {
        // Without digits the output separator is copied from the input separator as it stands now,
        // so order counts: "-0 -l" ends lines with NUL, "-l -0" with the separator from before the
        // -0. An empty one stands for paragraphs and becomes two newlines.
        separator = VK_rs->has(SvFlag::POK) && VK_rs->cur() == 0 ? new_string("\n\n") : Vesk_newSVsv(VK_rs);
    }
    replace_and_release(VK_ors_sv, separator);
    return text;
}

static const char* set_unicode_options(const char* text) {
    VK_unicode = Vesk_parse_unicode_opts(&text);
    if (VK_unicode & UnicodeOption::CHECK_CACHE) VK_utf8cache = -1;
    return text;
}

static const char* set_split_pattern(const char* text) {
    const char* end = end_of_word(text);
    // VK_minus_F also records that VK_splitstr was allocated here; before the first -F it must not
    // be freed.
    if (std::exchange(VK_minus_F, true)) Vesk_mfree(const_cast<char*>(VK_splitstr));
    VK_splitstr = Vesk_savepvn(text, end - text);
    return end;
}

static const char* set_backup_suffix(const char* text) {
    const char* end = end_of_word(text);
    Vesk_mfree(std::exchange(VK_inplace, Vesk_savepvn(text, end - text)));
    // In "-i.bak -w" the end is the blank, and the step over it and the dash gives "w". At a NUL
    // there is nothing to step over.
    return *end ? skip_dash(end + 1) : end;
}

// On a #! line the directory may hold blanks: it runs up to the next switch.
static const char* prepend_include_dir(const char* text) {
    const char* start = skip_space(text);
    if (!*start) Vesk_croak("No directory specified for -I");
    // In "-I/my dir -w" the end moves on from "/my" to "dir", since that word does not begin with
    // a dash. The directory is "/my dir" and the text returned is "w".
    const char* end = end_of_word(start);
    while (*skip_space(end) && *skip_space(end) != '-') end = end_of_word(skip_space(end));
    S_add_include_dir({start, end}, Include::AT_FRONT | Include::SUBDIRECTORIES);
    return skip_dash(skip_space(end));
}

// Writes the use or no statement and uses up the whole text. "-MFoo" becomes "use Foo", "-mFoo"
// becomes "use Foo ()", which imports nothing, and "-M-Foo" becomes "no Foo". With "=a,b" behind
// the name, the list is split at its commas when the program runs the line.
static const char* use_module(const char* text, char letter) {
    if (!*text) Vesk_croak("Missing argument to -%c", letter);
    const char* verb = *text == '-' ? " no " : "use ";
    const char* start = skip_dash(text);
    const char* end = end_of_module_name(start);
    int length = end - start;
    if (length == 0) Vesk_croak("Module name required with -%c option", letter);
    for (const char* c = start; c < end; c++) {
        // Moves onto the second colon of a pair, so "Foo::Bar" passes while "Foo:Bar" and "Foo:"
        // do not. Reading at end is fine, as the text has at least its NUL there.
        if (*c == ':' && *++c != ':')
            Vesk_croak("Invalid module name %.*s with -%c option: contains single ':'", length, start, letter);
    }
    // After -M other text may follow, as in "-MFoo qw(a)"; -m adds its own "()" and has no room
    // for it.
    if (letter == 'm' && *end && *end != '=') Vesk_croak("Can't use '%c' after -mname", *end);

    // No argument can hold a NUL, so that quotes anything.
    SV* line = *end == '=' ? Vesk_newSVpvf("%s%.*s split(/,/,q%c%s%c)", verb, length, start, '\0', end + 1, '\0')
                           : Vesk_newSVpvf("%s%s%s", verb, start, letter == 'm' ? " ()" : "");
    Vesk_av_create_and_push(&VK_preambleav, line);
    return strchr(end, '\0');
}

static const char* choose_debugger_module(const char* text) {
    const char* verb = *text == '-' ? "no Devel::" : "use Devel::";
    const char* start = skip_dash(text);
    const char* end = end_of_module_name(start);
    // The statement goes into the environment and not the preamble, so it must be set before
    // Vesk_init_debugger is called: "-d:Foo=a,b" stores "use Devel::Foo split(/,/,q{a,b});".
    Vesk_my_setenv("VESK5DB", *end == '=' ? Vesk_form("%s%.*s split(/,/,q{%s});", verb, static_cast<int>(end - start),
                                                      start, end + 1)
                                          : Vesk_form("%s%s", verb, start));
    return strchr(end, '\0');
}

static const char* start_debugger(const char* text) {
    // A word character after the t means that the t is not this option, so "-dtx" leaves it to be
    // read as a switch.
    if (*text == 't' && !is_word(text[1])) {
        Vesk_my_setenv("VESK5DB_THREADED", "1");
        text++;
    }
    if (*text == ':' || *text == '=') text = choose_debugger_module(text + 1);
    // A second -d may still change the module, but does not start the debugger again.
    if (!VK_veskdb) {
        VK_veskdb = DbFlag::MINUS_D;
        Vesk_init_debugger();
    }
    return text;
}

static const char* decline_debugging_flags(const char* text) {
    Vesk_ck_warner_d(WARN_DEBUGGING, "Recompile vesk with -DDEBUGGING to use -D switch (did you mean -d ?)\n");
    // Skips the flags too, or their letters would be taken for switches.
    return skip_while(text, is_word);
}

static void force_warnings(U8 switch_bits, warnings_bitfield* warnings) {
    VK_dowarn = switch_bits;
    free_warnings(std::exchange(VK_compiling.warnings, warnings));
}

[[noreturn]] static void refuse_late_taint_switch(char letter, const char* reason) {
    Vesk_croak("\"-%c\" is on the #! line, it must also be used on the command line%s", letter, reason);
}

// Handles one letter and is called again with its own result until that is null or, on the command
// line, empty. Letters that need the command line are refused here.
const char* Vesk_moreswitches(const char* text) {
    const char* rest = text + 1;
    switch (*text) {
        case '0': return set_input_separator(text);
        case 'C': return set_unicode_options(rest);
        case 'D': return decline_debugging_flags(rest);
        case 'F': return set_split_pattern(rest);
        case 'I': return prepend_include_dir(rest);
        case 'M':
        case 'm': return use_module(rest, *text);
        case 'd': return start_debugger(rest);
        case 'i': return set_backup_suffix(rest);
        case 'l': return set_line_endings(rest);
        case 'h': S_print_usage();
        case 'v': S_print_version();
        case 'U': VK_unsafe = true; return rest;
        case 'a': VK_minus_a = true; return rest;
        case 'c': VK_minus_c = true; return rest;
        case 'n': VK_minus_n = true; return rest;
        case 'p': VK_minus_p = true; return rest;
        case 's': VK_doswitches = true; return rest;
        case 'u': VK_do_undump = true; return rest;
        case 'W': force_warnings(DoWarn::ON | DoWarn::ALL_ON, WARNINGS_ALL_ON); return rest;
        case 'X': force_warnings(DoWarn::ALL_OFF, WARNINGS_ALL_OFF); return rest;
        case 'w':
            // A -w does not weaken an earlier setting that has one of the FORCED bits.
            if (!(VK_dowarn & DoWarn::FORCED)) VK_dowarn |= DoWarn::ON;
            return rest;
        case 'T':
        case 't':
            // Much has happened by the time the #! line is read, so taint checks can be confirmed
            // here but not begun.
            if (!VK_tainting) refuse_late_taint_switch(*text, "");
            return rest;
        case 'E':
        case 'V':
        case 'e':
        case 'f':
        case 'x': Vesk_croak("Can't emulate -%.1s on #! line", text);
        // After blanks a dash begins another group, so " -w" goes on at the w; any other word ends
        // the switches.
        case ' ': rest += strspn(rest, " "); return *rest == '-' ? rest + 1 : nullptr;
        case '*':
        case '\0':
        case '\t':
        case '\n':
        case '\r':
        case '-':
        case 'S': return nullptr;
        default: Vesk_croak("Unrecognized switch: -%.1s  (-h will show valid options)", text);
    }
}

static void start_taint_checks(char letter) {
    // The allocator has by then acted on its environment setting, which taint checks should have
    // kept from it.
    if (!VK_tainting && MallocCfg_ptr[MALLOC_ENVIRONMENT_READ])
        refuse_late_taint_switch(letter, " with $ENV{VESK_MALLOC_OPT}");
    // -T wins in either order: it clears the warn-only mode, and a -t after it changes nothing.
    if (letter == 'T' || !VK_tainting) VK_taint_warn = letter == 't';
    VK_tainting = true;
}

static void process_environment_switches() {
    const char* text = VK_tainting ? nullptr : getenv("VESK5OPT");
    if (!text) return;
    text = skip_space(mortal_string(text)->pv());  // a switch may change the environment
    // A leading -T is taken alone; the rest of the variable is not read.
    if (text[0] == '-' && text[1] == 'T') return start_taint_checks('T');

    // The dash is optional, and each word is one switch with its value: "w -MFoo" gives w and
    // MFoo.
    for (; *text; text = skip_space(end_of_word(text))) {
        std::string_view word(skip_dash(text), end_of_word(text));
        if (word.empty()) continue;
        if (!strchr("CDIMUdmtwW", word[0])) Vesk_croak("Illegal switch in VESK5OPT: -%c", word[0]);
        if (word[0] != 't') {
            Vesk_moreswitches(mortal_string(word)->pv());
        } else if (!VK_tainting) {
            VK_tainting = VK_taint_warn = true;
        }
    }
}

namespace {

// The switches that only the command line has.
class CommandLine {
public:
    explicit CommandLine(std::span<char*> arguments) : request_{arguments} {}

    ProgramRequest read() {
        // A lone "-" is no switch but the name for standard input, so it stays as the first
        // argument.
        while (!ended_ && !request_.arguments.empty() && request_.arguments[0][0] == '-' && request_.arguments[0][1]) {
            for (const char* text = take_argument() + 1; text && *text;) text = apply(text);
        }
        return request_;
    }

private:
    const char* take_argument() {
        if (request_.arguments.empty()) return nullptr;
        const char* argument = request_.arguments[0];
        request_.arguments = request_.arguments.subspan(1);
        return argument;
    }

    // The value may be joined on or be the next argument: "-eCODE" or "-e CODE". With neither it
    // is null, which the callers report.
    const char* value_of_switch(const char* rest) { return *rest ? rest : take_argument(); }

    const char* apply(const char* text) {
        const char* rest = text + 1;
        switch (*text) {
            case '-': apply_long_switch(text); return nullptr;
            case 'E':
            case 'e': add_program_line(*text, value_of_switch(rest)); return nullptr;
            case 'I': append_include_dir(value_of_switch(rest)); return nullptr;
            case 'S': request_.search_path = true; return rest;
            case 'T':
            case 't': start_taint_checks(*text); return rest;
            case 'V': return show_configuration(rest);
            case 'f': return rest;
            case 'x':
                request_.extract = true;
                if (*rest) request_.directory = rest;
                return nullptr;
            default:
                // The blank and the carriage return are let through for arguments that hold
                // several groups, such as "-w -c" in one word.
                if (!strchr("0CDFMUWXacdhilmnpsuvw \r", *text)) refuse(text);
                return Vesk_moreswitches(text);
        }
    }

    [[noreturn]] static void refuse(const char* text) {
        Vesk_croak("Unrecognized switch: -%s  (-h will show valid options)", text);
    }

    void apply_long_switch(const char* text) {
        std::string_view name = text + 1;
        if (name == "version") S_print_version();
        if (name == "help") S_print_usage();
        // The text still has its second dash, so the message shows "--foo" in full. A bare "--"
        // gets past this and ends the switches.
        if (!name.empty() && !is_space(name[0])) refuse(text);
        ended_ = true;
    }

    static void add_program_line(char letter, const char* line) {
        if (!line) Vesk_croak("No code specified for -%c", letter);
        VK_minus_E |= letter == 'E';
        // Made even for an empty -e, because a VK_e_script that is not null is what tells the
        // other steps that no script file is named.
        if (!VK_e_script) VK_e_script = new_string("");
        VK_e_script->append(line);
        // Each -e is a line of its own: "-e a; -e b;" gives "a;\nb;\n", which the source filter
        // hands out in two pieces.
        VK_e_script->append("\n");
    }

    static void append_include_dir(const char* directory) {
        if (!directory || !*directory) Vesk_croak("No directory specified for -I");
        S_add_include_dir(directory, Include::SUBDIRECTORIES);
    }

    const char* show_configuration(const char* rest) {
        bool names_variables = *rest == ':';
        Vesk_av_create_and_push(&VK_preambleav,
                                names_variables
                                    ? Vesk_newSVpvf("use Config; Config::config_vars(qw%c%s%c)", '\0', rest + 1, '\0')
                                    : new_string("use Config; Config::_V()"));
        // The preamble does the work, so the program itself is read from NO_FILE. Plain -V lets
        // further letters follow, while "-V:name" takes the rest as names.
        request_.script = NO_FILE;
        return names_variables ? nullptr : rest;
    }

    ProgramRequest request_;
    bool ended_ = false;
};

}  // namespace

ProgramRequest process_switches(std::span<char*> arguments) {
    ProgramRequest request = CommandLine(arguments).read();
    // Comes second so that a -T on the command line is already in force, which makes VESK5OPT be
    // ignored. The request is complete by then, and the variable cannot change it.
    process_environment_switches();
    return request;
}

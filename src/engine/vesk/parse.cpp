// From a command line to a compiled main program.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/vesk/startup.h"

// Turns a command line into a compiled main program. vesk_parse notes the arguments in globals,
// drops any earlier program and works under a jump environment, so that an exit during compilation
// comes back to it with a status. The switches are read first, since they decide which script is
// opened and how it is lexed; the main sub, the native subs and the handles are set up before
// parsing. The -e text travels in VK_e_script from the switches through a source filter to the
// lexer.
static int numeric_setting(const char* name) {
    const char* text = getenv(name);
    return text ? atoi(text) : 0;
}

// Whether a string lies directly behind the end of another, but for alignment.
static bool adjoins(const char* end, const char* next, bool is_aligned) {
    // With 8-byte pointers, an end at 0x1003 gives 0x1008 and one at 0x1008 gives 0x1010: the next
    // multiple that lies strictly behind the NUL.
    uintptr_t boundary = (reinterpret_cast<uintptr_t>(end) | (sizeof(char*) - 1)) + 1;
    return next == end + 1 || next == end + 2 ||
           (is_aligned && next > end && reinterpret_cast<uintptr_t>(next) <= boundary);
}

// How much of the memory behind argument 0 an assignment to $0 may use.
static U32 measure_argument_area() {
    if (VK_origargc < 1 || !VK_origargv[0]) return 0;
    char* start = VK_origargv[0];
    char* end = start + strlen(start);
    bool is_aligned = reinterpret_cast<uintptr_t>(start) % sizeof(char*) == 0;
    for (I32 i = 1; i < VK_origargc && adjoins(end, VK_origargv[i], is_aligned); i++)
        end = strchr(VK_origargv[i], '\0');

    char** entry = VK_use_safe_putenv ? nullptr : VK_origenviron;
    if (entry && *entry && adjoins(end, *entry, is_aligned)) {
        Vesk_my_setenv("NoNe  SuCh", nullptr);  // any change makes the environment a private copy
        while (*++entry && adjoins(end, *entry, is_aligned)) end = strchr(*entry, '\0');
    }
    // The 1 is for the last NUL: "vesk", "-c" and "x" packed together give 5 + 3 + 2 = 10 bytes.
    return end - start + 1;
}

// Feeds the -e text to the lexer, a line at a time.
static I32 S_e_program_filter(int, SV* buffer, int) {
    std::string_view text = VK_e_script ? VK_e_script->text() : "";
    if (text.empty()) {
        Vesk_filter_del(S_e_program_filter);
        return 0;
    }
    // For "a;\nb;" the first line is 2 + 1 = 3 characters. After that find gives npos, the minimum
    // picks size - 1, and the rest goes out whole. An empty text would make size - 1 wrap round,
    // hence the return above.
    std::string_view line = text.substr(0, std::min(text.find('\n'), text.size() - 1) + 1);
    Vesk_sv_catpvn_flags(buffer, line.data(), line.size(), CONV_GET_MAGIC);
    // The line is a view into VK_e_script, so it has to be copied out before this cuts it off.
    Vesk_sv_chop(VK_e_script, line.end());
    return 1;
}

// Settles the script's name, and leaves the arguments beginning with the word that stands for it.
static const char* choose_script(ProgramRequest& request) {
    std::span<char*>& arguments = request.arguments;
    if (VK_e_script) {
        // Steps back onto the word before the first argument, which exists because the -e itself
        // was read from there. That word fills the script's place.
        arguments = {arguments.data() - 1, arguments.size() + 1};
        return NO_FILE;
    }
    if (request.script) return request.script;
    return arguments.empty() ? "-" : arguments[0];
}

static void stop_ignoring_children() {
    // While SIGCHLD is ignored, the system reaps children itself and a wait cannot report their
    // status.
    if (Vesk_rsignal_state(SIGCHLD) != SIG_IGN) return;
    Vesk_ck_warner(WARN_SIGNAL, "Can't ignore signal CHLD, forcing to default");
    Vesk_rsignal(SIGCHLD, SIG_DFL);
}

// For -x: gives the line at which the program begins.
static SV* find_embedded_program(const ProgramRequest& request, ProgramSource source) {
    S_refuse_if_setid('x', source.is_setid);
    SV* line = mortal_string("");
    S_skip_to_shebang(line, source.stream);
    // Comes after the stream is open, so a relative script name is still looked up in the old
    // directory.
    if (request.directory && host::chdir(request.directory) < 0) Vesk_croak("Can't chdir to %s", request.directory);
    return line;
}

static void create_main_sub() {
    VK_main_cv = VK_compcv = Vesk_newSV_type(SvType::PVCV)->as<CV>();
    VK_main_cv->sub_flags() |= CvFlag::UNIQUE;
    VK_main_cv->padlist() = Vesk_pad_new(0);
}

static void boot_native_subs(ExtensionInit extension_init) {
    VK_isarev = new_hash();
    Vesk_boot_core_VeskIO();
    Vesk_boot_core_UNIVERSAL();
    Vesk_boot_core_mro();
    Vesk_newXS("Internals::V", S_internals_v_xs, "vesk");
    if (extension_init) extension_init();
}

static void apply_unicode_options() {
    auto push_utf8_layer = [](U32 option, GV* handle) {
        IO* io = unicode_option(option) ? io_of(handle) : nullptr;
        if (io && io->ifp()) VeskIO_binmode(io->ifp(), io->io_type(), 0, ":utf8");
    };
    push_utf8_layer(UnicodeOption::STDIN, VK_stdingv);
    push_utf8_layer(UnicodeOption::STDOUT, VK_defoutgv);
    push_utf8_layer(UnicodeOption::STDERR, VK_stderrgv);
    if (!unicode_option(UnicodeOption::OPENED)) return;

    SV* layers = find_glob("\017PEN", LOOKUP_ADD | LOOKUP_UNQUALIFIED, SvType::PV)->ensure_sv();
    auto layer_for = [](U32 option) { return unicode_option(option) ? ":utf8" : ""; };
    // The %c writes a real NUL between the two layers, so either side may be empty and still be
    // told apart.
    Vesk_sv_setpvf_mg(layers, "%s%c%s", layer_for(UnicodeOption::INPUT), '\0', layer_for(UnicodeOption::OUTPUT));
}

static void choose_signal_delivery() {
    const char* setting = getenv("VESK_SIGNALS");
    if (!setting) return;
    bool unsafe = strcmp(setting, "unsafe") == 0;
    if (!unsafe && strcmp(setting, "safe") != 0) Vesk_croak("VESK_SIGNALS illegal: \"%s\"", setting);
    VK_signals = unsafe ? VK_signals | SIGNALS_UNSAFE : VK_signals & ~SIGNALS_UNSAFE;
}

static void compile_program(SV* first_line, VeskIO* stream, U32 lexer_flags) {
    Vesk_lex_start(first_line, stream, lexer_flags);
    replace_and_release(VK_subname, new_string("main"));
    if (VK_e_script) Vesk_filter_add(S_e_program_filter, nullptr);

    errno = 0;
    // The parser can recover from an error and return 0, so the errors it met are asked for as
    // well.
    if (Vesk_yyparse(T_START_PROGRAM) != 0 || parser_has_errors()) {
        Vesk_croak(VK_minus_c ? "%s had compilation errors.\n" : "Execution of %s aborted due to compilation errors.\n",
                   VK_origfilename);
    }
    VK_curcop->line = 0;
    return_to_main_package();
    replace_and_release(VK_e_script, nullptr);
}

static void warn_of_single_uses() {
    if (!(VK_dowarn & (DoWarn::ON | DoWarn::ONCE))) return;
    // Each warning points the statement elsewhere and back again, and holds what it points at: the slots themselves
    // only need to be put back, not counted.
    save_variable(VK_curcop->line);
    save_variable(VK_curcop->file_gv);
    // No scope is opened here: the leave_scope in S_parse_main_program puts the two slots back.
    Vesk_gv_check(VK_defstash);
}

static void S_parse_main_program(char** env, ExtensionInit extension_init) {
    VK_phase = PHASE_START;
    S_create_main_package();
    std::span<char*> command_line(VK_origargv, VK_origargc);
    // Drops the program's own name; an empty command line drops 0 words instead of reaching past
    // its end.
    ProgramRequest request = process_switches(command_line.subspan(!command_line.empty()));
    S_set_exec_name_var();
    const char* script = choose_script(request);
    S_build_include_path();

    ProgramSource source = S_open_program_file(script, request.search_path);
    // A null stream means standard input, which the lexer must not close, as the program may go on
    // reading it.
    U32 lexer_flags = source.stream ? 0u : LEX_KEEP_STREAM_OPEN;
    if (!source.stream) source.stream = Vesk_VeskIO_stdin();
    S_check_setid_script(source.stream);
    stop_ignoring_children();
    SV* first_line = request.extract ? find_embedded_program(request, source) : nullptr;

    create_main_sub();
    boot_native_subs(extension_init);
    S_create_std_handles();
    // A dumped image gets these when it is started again, in resume_dumped_image.
    if (!VK_do_undump) S_set_runtime_vars(request.arguments, env);
    apply_unicode_options();
    choose_signal_delivery();

    // With -x the #! line has already been taken from the stream, so the lexer gets it as its
    // first buffer.
    compile_program(first_line, source.stream, first_line ? lexer_flags | LEX_USE_GIVEN_BUFFER : lexer_flags);
    if (VK_do_undump) Vesk_my_unexec();
    warn_of_single_uses();
    leave_scope();
    free_temporaries();
    if (numeric_setting("VESK_DEBUG_MSTATS") >= 2) Vesk_dump_mstats("after compilation:");
    // Takes the place of the scope just left, so the depth is unchanged when the program comes to
    // run.
    enter_scope();
    VK_restartjmpenv = nullptr;
    VK_restartop = nullptr;
}

static void run_check_blocks(I32 scope_index) {
    if (VK_unitcheckav) Vesk_call_list(scope_index, VK_unitcheckav);
    if (!VK_checkav) return;
    VK_phase = PHASE_CHECK;
    Vesk_call_list(scope_index, VK_checkav);
}

// A dumped image has its program already, and needs only to learn where it is now.
static void resume_dumped_image(char** env) {
    VK_origfilename = Vesk_savepv(VK_origargv[0]);
    VK_curstackinfo->cx_index = -1;
    VK_do_undump = false;
    S_read_process_ids();
    S_set_exec_name_var();
    S_set_runtime_vars({VK_origargv, static_cast<size_t>(VK_origargc)}, env);
}

int vesk_parse(VeskInterpreter*, ExtensionInit extension_init, int argc, char** argv, char** env) {
    if (!VK_rehash_seed_set) VK_rehash_seed = Vesk_get_hash_seed();
    if (numeric_setting("VESK_HASH_SEED_DEBUG") == 1)
        VeskIO_printf(Vesk_VeskIO_stderr(), "HASH_SEED = %lu\n", VK_rehash_seed);
    VK_origargc = argc;
    VK_origargv = argv;
    // An area measured in an earlier parse belongs to other arguments, so a repeated call cuts it
    // down to 1 byte.
    VK_origalen = VK_origalen ? 1 : measure_argument_area();
    if (VK_do_undump) {
        resume_dumped_image(env);
        return 0;
    }
    free_main_program();
    VK_basetime = time(nullptr);
    VK_dowarn = 0;

    I32 scope_index = VK_scopestack_ix;
    int result = 0;
    with_jump_env([&](Jump code) {
        if (code == Jump::DIE) {
            VeskIO_printf(Vesk_error_stream(), "panic: top_env\n");
            result = 1;
            return;
        }
        if (code == Jump::NONE) {
            S_parse_main_program(env, extension_init);
        } else {
            // A rerun cannot be honoured before there is a program, so it counts as an exit with
            // status 1.
            if (code == Jump::RERUN) VK_statusvalue = VK_statusvalue_posix = 1;
            unwind_after_exit(scope_index);
            VK_main_start = nullptr;  // whatever the status, a program that has exited does not go on to run
        }
        // Reached after an exit too, so CHECK blocks compiled before it still run.
        run_check_blocks(scope_index);
        // An exit(0) while compiling gives 0 here, just like success; only the null VK_main_start
        // tells the two apart.
        result = code == Jump::NONE ? 0 : VK_statusvalue;
    });
    return result;
}

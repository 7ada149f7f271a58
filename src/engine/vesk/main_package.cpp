// The main package and what every program finds in it: the well-known globs, the standard handles, @ARGV and %ENV,
// and the debugger's variables.
#include <unistd.h>

#include <cstring>

#include "engine/vesk/startup.h"

// Creates the main package and fills in the variables that a program expects to find there.
// S_create_main_package makes VK_defstash before it looks up any glob, S_create_std_handles binds
// the standard streams, and S_set_runtime_vars brings in the arguments and the environment. Globs
// kept in VK_ variables hold a reference of their own, which teardown drops; VK_debstash and
// VK_globalstash are borrowed pointers, which it merely forgets.
static constexpr STRLEN USUAL_MESSAGE_SIZE = 240;

static GV* main_glob(std::string_view name, SvType slot) {
    return find_glob(name, LOOKUP_ADD | LOOKUP_UNQUALIFIED, slot);
}

// One that the interpreter uses too, so that a script's single mention is no typing mistake.
static GV* shared_glob(std::string_view name, SvType slot) {
    GV* gv = main_glob(name, slot);
    gv->glob_flags() |= GvFlag::MULTI;
    return gv;
}

// The glob owns the hash; the caller gets a pointer without a reference of its own.
static HV* make_stash(std::string_view glob_name) {
    return find_glob(glob_name, LOOKUP_ADD_MULTI, SvType::PVHV)->ensure_hv();
}

static void create_main_stash() {
    VK_defstash = new_hash();
    return_to_main_package();
    replace_and_release(VK_curstname, Vesk_newSVpv_share("main", 0));

    GV* own_entry = main_glob("main::", SvType::PVHV);
    // The main stash now contains a glob whose hash is the stash itself. This cycle keeps it
    // alive, so teardown has to erase "main::" before it drops VK_defstash.
    replace_and_release(own_entry->hv(), retain(VK_defstash));
    Vesk_hv_name_set(VK_defstash, VK_curstname->pv(), VK_curstname->cur(), 0);
    own_entry->set_flags(SvFlag::READONLY);
    VK_compiling.stash = VK_defstash;
}

void S_create_main_package() {
    create_main_stash();
    VK_incgv = retain(shared_glob("INC", SvType::PVAV));
    VK_incgv->ensure_hv();
    VK_hintgv = retain(shared_glob("\010", SvType::PV));
    VK_defgv = retain(main_glob("_", SvType::PVAV));
    VK_errgv = retain(shared_glob("@", SvType::PV));
    VK_errgv->ensure_hv();
    VK_replgv = retain(shared_glob("\022", SvType::PV));

    // Room is reserved ahead, so that a message of ordinary length need not enlarge the buffer
    // while an error is being reported.
    Vesk_sv_grow(Vesk_errsv(), USUAL_MESSAGE_SIZE);
    Vesk_clear_errsv();
    VK_debstash = make_stash("DB::");
    VK_globalstash = make_stash("CORE::GLOBAL::");
    Vesk_get_sv("/", LOOKUP_ADD)->set_text("\n");
}

// The parents come as pairs of pointer and STRLEN length, ended by a null pointer. Each name must
// end in "::", which is cut off for the list: "IO::Handle::" is stored as "IO::Handle". A list
// that already has an element is left as it is.
void Vesk_populate_isa(const char* name, STRLEN length, ...) {
    AV* isa = find_glob({name, length}, LOOKUP_ADD | LOOKUP_ADD_MULTI, SvType::PVAV)->ensure_av();
    if (isa->fill() >= 0) return;
    // The classes hear of the change once, when every parent is in.
    enter_scope();
    set_for_scope(VK_delaymagic, DelayMagic::ACTIVE);
    va_list parents;
    va_start(parents, length);
    while (const char* parent = va_arg(parents, const char*)) {
        std::string_view stash_name(parent, va_arg(parents, STRLEN));
        find_glob(stash_name, LOOKUP_ADD, SvType::PVGV);
        Vesk_av_push(isa, new_string(stash_name.substr(0, stash_name.size() - strlen("::"))));
    }
    va_end(parents);
    // Must come before leave_scope(), which restores VK_delaymagic and with it loses the ISA bit.
    if (VK_delaymagic & DelayMagic::ISA) isa->set_magic();
    leave_scope();
}

static GV* create_standard_handle(const char* name, const char* alias, char type, VeskIO* stream) {
    GV* gv = shared_glob(name, SvType::PVIO);
    IO* io = gv->ensure_io();
    io->io_type() = type;
    io->ifp() = stream;
    if (type == IoType::WRITE) io->ofp() = stream;
    // Both names share one IO, so what happens to the handle under one name is seen under the
    // other.
    replace_and_release(shared_glob(alias, SvType::PV)->io(), retain(io));
    return gv;
}

void S_create_std_handles() {
    Vesk_get_sv("\"", LOOKUP_ADD)->set_text(" ");
    VK_ofsgv = retain(main_glob(",", SvType::PV));
    constexpr std::string_view ISA = "IO::File::ISA",
                               HANDLE = "IO::Handle::", SEEKABLE = "IO::Seekable::", EXPORTER = "Exporter::";
    Vesk_populate_isa(ISA.data(), ISA.size(), HANDLE.data(), HANDLE.size(), SEEKABLE.data(), SEEKABLE.size(),
                      EXPORTER.data(), EXPORTER.size(), nullptr);

    VK_stdingv = retain(create_standard_handle("STDIN", "stdin", IoType::READ, Vesk_VeskIO_stdin()));
    Vesk_setdefout(create_standard_handle("STDOUT", "stdout", IoType::WRITE, Vesk_VeskIO_stdout()));
    VK_stderrgv = retain(create_standard_handle("STDERR", "stderr", IoType::WRITE, Vesk_VeskIO_stderr()));
    replace_and_release(VK_statname, Vesk_newSV(0));
    VK_statname->set_text("");
}

// For -s: "-name" and "-name=value" set package variables. Gives the arguments that are left.
static std::span<char*> take_script_switches(std::span<char*> arguments) {
    // Stops at the first argument that is no switch, a lone "-" included. From "-x -name=v -- a"
    // it sets $x to 1 and $name to "v", drops the "--" and leaves "a".
    for (; !arguments.empty() && arguments[0][0] == '-' && arguments[0][1]; arguments = arguments.subspan(1)) {
        std::string_view text = arguments[0] + 1;
        if (text == "-") return arguments.subspan(1);
        size_t equals = text.find('=');
        SV* variable = find_glob(text.substr(0, equals), LOOKUP_ADD, SvType::PV)->ensure_sv();
        equals == text.npos ? variable->set_integer(1) : variable->set_text(text.substr(equals + 1));
    }
    return arguments;
}

void Vesk_init_argv_symbols(int argc, char** argv) {
    // The first element is the program's name and never reaches @ARGV; an empty vector gives an
    // empty list.
    std::span<char*> arguments = argc > 0 ? std::span(argv + 1, argc - 1) : std::span<char*>();
    if (VK_doswitches) arguments = take_script_switches(arguments);

    replace_and_release(VK_argvgv, retain(shared_glob("ARGV", SvType::PVAV)));
    AV* list = VK_argvgv->ensure_av();
    Vesk_av_clear(list);
    for (const char* argument : arguments) {
        SV* value = new_string(argument, unicode_option(UnicodeOption::ARGV));
        if (VK_unicode & UnicodeOption::DECODE_ARGV) Vesk_sv_utf8_decode(value);
        Vesk_av_push(list, value);
    }
}

// An embedder's own vector replaces the process's environment.
static void fill_environment_hash(char** env) {
    VK_envgv = retain(shared_glob("ENV", SvType::PVHV));
    HV* hash = VK_envgv->ensure_hv();
    Vesk_sv_magic(hash, nullptr, MAGIC_ENV, nullptr, 0);

    bool is_foreign = env && env != environ && env != VK_origenviron;
    if (is_foreign) Vesk_my_clearenv();
    for (char** entry = is_foreign ? env : environ; entry && *entry; entry++) {
        const char* equals = strchr(*entry, '=');
        // Skips entries without "=" or without a name. The first "=" divides, so "A=b=c" gives A
        // the value "b=c".
        if (!equals || equals == *entry) continue;
        SV* value = new_string(equals + 1);
        hash->store({*entry, equals}, value);
        // The process environment was cleared above, and the magic writes the value back to it.
        // Entries of the process's own environment are there already.
        if (is_foreign) value->set_magic();
    }
}

static SV* new_format_accumulator() {
    SV* accumulator = Vesk_newSV_type(SvType::PVFM);
    accumulator->set_text("");
    return accumulator;
}

void S_set_runtime_vars(std::span<char*> arguments, char** env) {
    VK_toptarget = new_format_accumulator();
    // One accumulator under two names, with a single reference that belongs to VK_bodytarget.
    VK_formtarget = VK_bodytarget = new_format_accumulator();

    // Stays set while values from outside are stored, so that they are marked as tainted, and must
    // be cleared before anything else is assigned.
    VK_tainted = true;
    Vesk_init_argv_symbols(arguments.size(), arguments.data());
    main_glob("0", SvType::PV)->ensure_sv()->set_text(VK_origfilename);
    fill_environment_hash(env);
    VK_tainted = false;
    if (VK_minus_a) Vesk_get_av("main::F", LOOKUP_ADD | LOOKUP_ADD_MULTI);
}

void S_set_exec_name_var() {
    VK_tainted = true;
    Vesk_sv_setpv(main_glob("\030", SvType::PV)->ensure_sv(), os2_execname());
    VK_tainted = false;
}

void Vesk_init_dbargs() {
    replace_and_release(VK_dbargs, retain(find_glob("DB::args", LOOKUP_ADD_MULTI, SvType::PVAV)->ensure_av()));
    // Old elements are released while the array still owns them; once REAL is cleared below, it
    // would no longer do so. On a later call the flag is already off, and the elements are not its
    // to release.
    if (VK_dbargs->owns_elements()) {
        Vesk_av_clear(VK_dbargs);
        if (find_tie(VK_dbargs)) Vesk_croak("Cannot set tied @DB::args");
    }
    VK_dbargs->clear_flags(AvFlag::REAL);
    VK_dbargs->set_flags(AvFlag::REIFY);
}

static SV* debugger_switch(std::string_view name) {
    SV* sv = find_glob(name, LOOKUP_ADD_MULTI, SvType::PV)->ensure_sv();
    // A switch that already holds an integer keeps it, so a value set before the debugger starts
    // survives.
    if (!sv->has(SvFlag::IOK)) sv->set_integer(0);
    return retain(sv);
}

void Vesk_init_debugger() {
    Vesk_init_dbargs();
    // The new reference is taken before the old one is released, so a repeated call that finds the
    // same glob cannot free it in between.
    replace_and_release(VK_DBgv, retain(find_glob("DB::DB", LOOKUP_ADD_MULTI, SvType::PVGV)));
    replace_and_release(VK_DBline, retain(find_glob("DB::dbline", LOOKUP_ADD_MULTI, SvType::PVAV)));
    replace_and_release(VK_DBsub, retain(find_glob("DB::sub", LOOKUP_ADD_MULTI, SvType::PV)));
    VK_DBsub->ensure_hv();
    replace_and_release(VK_DBsingle, debugger_switch("DB::single"));
    replace_and_release(VK_DBtrace, debugger_switch("DB::trace"));
    replace_and_release(VK_DBsignal, debugger_switch("DB::signal"));
}

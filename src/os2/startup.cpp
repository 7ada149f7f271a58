// Starting and ending the OS/2 layer, and registering its subs.
#include "os2/os2.h"

using namespace os2;

// Sets up the layer in two stages. Vesk_OS2_init3 works without an interpreter: it stores
// Xs_OS2_init in OS2_Vesk_data, then settles the shell, the process type and the library paths,
// and an error in those paths ends the process. Xs_OS2_init needs the interpreter, since it
// defines the native subs and the OS2:: variables.
static constexpr char DEFAULT_SHELL[] = "u:/bin/sh.exe";

os2_vesk_data OS2_Vesk_data;
const char* VK_sh_path = DEFAULT_SHELL;
I32 os2_process_type;
I32 os2_start_process_type;

// Reports failure as -1 and not through check, because Vesk_OS2_init3 calls it while nothing can
// croak.
int S_get_process_type() {
    host::ProcessBlock* process;
    return failed(host::get_info_blocks(nullptr, &process)) ? -1 : process->type;
}

// Writes into the host's own block, not a copy. os2_process_type is not touched here.
host::ProcessBlock* S_set_process_type(int type) {
    host::ProcessBlock* process;
    check(host::get_info_blocks(nullptr, &process), "Error getting info blocks");
    process->type = type;
    return process;
}

// Every program on this host can.
int S_exe_can_fork() { return 1; }

// There is no interpreter yet to croak in.
[[noreturn]] static void S_fatal_write_and_exit(const char* message) {
    host::write_to_stderr(message);
    host::exit_process(2);
}

// Trailing slashes go first, so "u:/tools//" gives "u:/tools/sh.exe", and an empty directory gives
// "/sh.exe".
static const char* shell_in(std::string_view directory) {
    constexpr char NAME[] = "/sh.exe";
    while (!directory.empty() && host::is_slash(directory.back())) directory.remove_suffix(1);
    // sizeof NAME counts the terminator, which strcpy brings along.
    char* path = allocate<char>(directory.size() + sizeof NAME);
    strcpy(path + directory.copy(path, directory.size()), NAME);
    return path;
}

// The first source that is present wins. With none, VK_sh_path still points at the constant, so it
// must not be freed blindly.
static void choose_shell() {
    if (const char* installed = installed_shell()) {
        VK_sh_path = Vesk_savepv(installed);
    } else if (getenv("VESK_SH_DRIVE")) {
        VK_sh_path = Vesk_savepv(DEFAULT_SHELL);
    } else if (const char* directory = getenv("VESK_SH_DIR")) {
        VK_sh_path = shell_in(directory);
    }
}

// One variable replaces the whole value; failing that, two others go before and after it.
static void set_libpath_from(int type, const char* whole, const char* before, const char* after, const char* either) {
    // Only null counts as unset: a variable set to an empty string still replaces the value.
    const char* replacement = getenv(whole);
    Status status = replacement ? fill_extLibpath(type, replacement, nullptr, true, whole)
                                : fill_extLibpath(type, getenv(before), getenv(after), false, either);
    if (!status) return;
    char message[1024];
    snprintf(message, sizeof message, "Error setting BEGIN/ENDLIBPATH: %s\n", os2error(status));
    S_fatal_write_and_exit(message);
}

int Vesk_OS2_init3(char**, void*, int) {
    OS2_Vesk_data.xs_init = Xs_OS2_init;
    choose_shell();
    os2_process_type = os2_start_process_type = S_get_process_type();
    OS2_Vesk_data.type_before_morph = -1;
    set_libpath_from(0, "VESK_BEGINLIBPATH", "VESK_PRE_BEGINLIBPATH", "VESK_POST_BEGINLIBPATH",
                     "VESK_(PRE/POST)_BEGINLIBPATH");
    set_libpath_from(1, "VESK_ENDLIBPATH", "VESK_PRE_ENDLIBPATH", "VESK_POST_ENDLIBPATH", "VESK_(PRE/POST)_ENDLIBPATH");
    // Value and mask are equal, so the exception bits are all set and rounding and precision stay
    // as they were.
    host::control87(host::FP_EXCEPTION_MASKS, host::FP_EXCEPTION_MASKS);
    return 0;
}

int Vesk_OS2_init(char** env) { return Vesk_OS2_init3(env, nullptr, 0); }

void Vesk_OS2_term() { S_forget_response_files(-1); }

static SV* declare_variable(const char* name) {
    GV* gv = Vesk_gv_fetchpv(name, LOOKUP_ADD, SvType::PV);
    gv->glob_flags() |= GvFlag::MULTI;
    return gv->ensure_sv();
}

int Xs_OS2_init() {
    static constexpr NativeSub SUBS[] = {
#define OS2_SUB(name, function, prototype) {name, function, prototype},
#include "os2/subs.def"
#undef OS2_SUB
    };
    define_native_subs(SUBS, "pipe");

    host::Version version = host::system_version();
    // These two are created but given no value here.
    declare_variable("OS2::is_aout");
    declare_variable("OS2::is_static");
    declare_variable("OS2::can_fork")->set_integer(S_exe_can_fork());
    // The minor number takes three decimals, so 20.45 becomes 20.045 and minor 5 sorts below minor
    // 40.
    declare_variable("OS2::os_ver")->set_number(version.major + version.minor * 0.001);
    declare_variable("OS2::nsyserror")->set_integer(1);
    return 0;
}

// The launcher's entry: one interpreter, from the start of the process to its end.
#include <cstdlib>
#include <cstring>

#include "vesk/vesk.h"

namespace {

struct ExceptionRegistration {
    void* previous;
    void* handler;
};

using ReporterInstaller = U32 (*)(ExceptionRegistration*, const char* options, const char* application, const char*);

}  // namespace

// Among the system's libraries, else beside the program.
static host::Module load_reporter() {
    constexpr char FILE_NAME[] = "EXCEPTQ.DLL";
    host::Module module;
    if (host::load_module(nullptr, 0, "EXCEPTQ", &module) == host::Error::NONE) return module;

    char path[PATH_MAX + sizeof FILE_NAME];
    char* separator = host::executable_name(path, PATH_MAX) ? strrchr(path, '\\') : nullptr;
    if (!separator) return nullptr;
    strcpy(separator + 1, FILE_NAME);
    return host::load_module(nullptr, 0, path, &module) == host::Error::NONE ? module : nullptr;
}

static ReporterInstaller find_reporter() {
    host::Module module = load_reporter();
    void* entry = nullptr;
    if (module && host::query_entry(module, 0, "InstallExceptq", &entry) != host::Error::NONE)
        host::free_module(module);
    return reinterpret_cast<ReporterInstaller>(entry);
}

// Offers the record to the optional library that reports crashes.
static bool LoadExceptq(ExceptionRegistration* record, const char* options, const char* application) {
    static ReporterInstaller install = find_reporter();
    if (install && install(record, options, application, nullptr) != 0) install = nullptr;
    return install;
}

static void S_launcher_xs_init() {
    OS2_Vesk_data.xs_init();
    Vesk_newXS("DynaLoader::boot_DynaLoader", boot_DynaLoader, "veskmain");
}

// No handler of the script's may run while the interpreter is taken apart.
static void reset_script_signals() {
    if (!VK_psig_pend) return;
    for (int i = 0; VK_sig_name[i]; i++) {
        if (Vesk_rsignal_state(VK_sig_num[i]) == interpreter_signal_handler()) Vesk_rsignal(VK_sig_num[i], SIG_DFL);
    }
}

int dll_veskmain(int argc, char** argv, char** env) {
    static VeskInterpreter* interpreter;
    ExceptionRegistration registration{};
    VK_use_safe_putenv = false;
    LoadExceptq(&registration, "I", "vesk");
    Vesk_sys_init3(&argc, &argv, &env);

    if (!VK_do_undump) {
        interpreter = vesk_alloc();
        if (!interpreter) exit(EXIT_FAILURE);
        vesk_construct(interpreter);
        VK_vesk_destruct_level = 0;
    }
    VK_exit_flags |= ExitFlag::END_IN_DESTRUCT;
    if (vesk_parse(interpreter, S_launcher_xs_init, argc, argv, nullptr) == 0) vesk_run(interpreter);

    reset_script_signals();
    int status = vesk_destruct(interpreter);
    vesk_free(interpreter);
    Vesk_sys_term();
    exit(status);
}

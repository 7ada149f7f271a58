// The native half of the package DynaLoader: loading an extension, finding its boot routine and making that a sub.
// Libraries and entries are integers to the script. A failure never dies, and leaves its text for dl_error.
#include <cstdlib>
#include <string_view>

#include "vesk/vesk.h"

static constexpr char PACKAGE[] = "DynaLoader";

namespace OpenMode {
static constexpr int LAZY = 0x1;
static constexpr int NOW = 0x2;
static constexpr int GLOBAL = 0x100;
}  // namespace OpenMode

static constexpr IV LOAD_GLOBALLY = 0x1;  // in the flags of dl_load_file

static I32 loader_nonlazy;

// The interpreter owns it, so that it ends with the interpreter.
static SV* loader_last_error() { return *VK_modglobal->fetch_slot("DynaLoader::last_error", false, true); }

static void S_loader_init() {
    loader_last_error()->set_text("");
    const char* nonlazy = std::getenv("VESK_DL_NONLAZY");
    loader_nonlazy = nonlazy ? std::atoi(nonlazy) : 0;
}

static void S_save_loader_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    SV* message = Vesk_vmess(format, &args);
    va_end(args);
    loader_last_error()->set_text(message->text());
}

static void* address_in(SV* sv) { return reinterpret_cast<void*>(sv->integer()); }

static void give_address(const NativeCall& call, void* address) {
    if (!address) S_save_loader_error("%s", os2::dlerror());
    call.give(address ? mortal_integer(reinterpret_cast<IV>(address)) : Vesk_sv_newmortal());
}

static void XS_DynaLoader_dl_load_file(CV* cv) {
    NativeCall call(cv, 1, 2, "filename, flags=0");
    int mode = loader_nonlazy ? OpenMode::NOW : OpenMode::LAZY;
    if (call.count() > 1 && call[1]->integer() & LOAD_GLOBALLY) mode |= OpenMode::GLOBAL;
    give_address(call, os2::dlopen(call[0]->c_str(), mode));
}

static void XS_DynaLoader_dl_unload_file(CV* cv) {
    NativeCall call(cv, 1, 1, "libref");
    bool freed = os2::dlclose(address_in(call[0])) == 0;
    if (!freed) S_save_loader_error("%s", os2::dlerror());
    call.give_integer(freed);
}

static void XS_DynaLoader_dl_find_symbol(CV* cv) {
    NativeCall call(cv, 2, 2, "libhandle, symbolname");
    void* library = address_in(call[0]);
    give_address(call, os2::dlsym(library, Vesk_form("_%s", call[1]->c_str())));
}

static void XS_DynaLoader_dl_undef_symbols(CV* cv) { NativeCall(cv, 0, 0, "").give_nothing(); }

static void XS_DynaLoader_dl_install_xsub(CV* cv) {
    NativeCall call(cv, 2, 3, "vesk_name, symref, filename=\"$Package\"");
    auto function = reinterpret_cast<XSUB>(address_in(call[1]));
    const char* file = call.count() > 2 ? call[2]->c_str() : PACKAGE;
    call.give(mortal(Vesk_newRV(Vesk_newXS_flags(call[0]->c_str(), function, file, nullptr, XS_DYNAMIC_FILENAME))));
}

static void XS_DynaLoader_dl_error(CV* cv) { NativeCall(cv, 0, 0, "").give_text(loader_last_error()->c_str()); }

void boot_DynaLoader(CV*) {
    constexpr std::string_view API_VERSION = "v5.16.0";
    constexpr std::string_view VERSION = "1.14";
    NativeCall call;
    Vesk_xs_apiversion_bootcheck(call.count() ? call[0] : mortal_string(PACKAGE), API_VERSION.data(),
                                 API_VERSION.size());
    if (call.count()) Vesk_xs_version_bootcheck(call.count(), call.mark() + 1, VERSION.data(), VERSION.size());

    Vesk_newXS("DynaLoader::dl_load_file", XS_DynaLoader_dl_load_file, PACKAGE);
    Vesk_newXS("DynaLoader::dl_unload_file", XS_DynaLoader_dl_unload_file, PACKAGE);
    Vesk_newXS("DynaLoader::dl_find_symbol", XS_DynaLoader_dl_find_symbol, PACKAGE);
    Vesk_newXS("DynaLoader::dl_undef_symbols", XS_DynaLoader_dl_undef_symbols, PACKAGE);
    Vesk_newXS("DynaLoader::dl_install_xsub", XS_DynaLoader_dl_install_xsub, PACKAGE);
    Vesk_newXS("DynaLoader::dl_error", XS_DynaLoader_dl_error, PACKAGE);
    S_loader_init();
    if (VK_unitcheckav) Vesk_call_list(VK_scopestack_ix, VK_unitcheckav);
    call.give_boolean(true);
}

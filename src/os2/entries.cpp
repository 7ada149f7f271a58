// The table of OS/2 entry points that are resolved on first use, and the TCP/IP enumerations that go through it.
#include "os2/os2.h"

using namespace os2;

namespace {

// Finds OS/2 entry points when they are first wanted and keeps their addresses. loadByOrdinal
// checks the row and looks in resolved; on a miss, resolve loads the DLL if no earlier row has
// done so, then asks it for the entry. The DLL records are shared by all rows, and
// reload_system_dlls renews their handles in a forked child. The TCP/IP functions at the end only
// pass their calls on to such entries.
struct os2_dll_record {
    const char* name;
    host::Module module;  // null until loaded
    bool needs_pm;
};

struct os2_ext_entry {
    os2_dll_record* dll;
    const char* name;  // null to go by the ordinal
    U32 ordinal;
};

// Indexes dlls, so both must keep the same order: pmwin is 2, and dlls[2] is the record for
// "pmwin".
enum Dll { doscalls, tcp32dll, pmwin, rexx, rexxapi, sesmgr, pmshapi, pmwp, pmgpi };

}  // namespace

static os2_dll_record dlls[] = {
    {"doscalls", nullptr, false}, {"tcp32dll", nullptr, false}, {"pmwin", nullptr, true},
    {"rexx", nullptr, false},     {"rexxapi", nullptr, false},  {"sesmgr", nullptr, false},
    {"pmshapi", nullptr, true},   {"pmwp", nullptr, true},      {"pmgpi", nullptr, true},
};

// A row's place in entries.def is its index both here and in resolved.
static constexpr os2_ext_entry ROWS[] = {
#define BY_ORDINAL(row, dll, ordinal) {&dlls[dll], nullptr, ordinal},
#define BY_NAME(row, dll, name) {&dlls[dll], name, 0},
#include "os2/entries.def"
#undef BY_ORDINAL
#undef BY_NAME
};
static_assert(std::size(ROWS) == 117);

// Null means not found yet. A lookup that was allowed to fail leaves null behind, so the next call
// tries again.
static void* resolved[std::size(ROWS)];
void** const pExtFCN = resolved;

void* loadModule(const char* name, int fail) {
    void* module = open_system_dll(name);
    if (!module && fail) Vesk_croak("Error loading module '%s': %s", name, os2::dlerror());
    return module;
}

// Outside a session that has PM, its DLLs can be loaded only if PM is running at all.
static void insist_on_pm(const os2_dll_record& dll) {
    if (S_get_process_type() >= host::ProcessType::WINDOWED) return;
    // Only a value that atoi reads as nonzero skips the test: "1" does, while "0" and "yes" go on
    // to the semaphore.
    if (const char* as_if = getenv("VESK_ASIF_PM"); as_if && atoi(as_if)) return;

    host::EventSemaphore* semaphore;
    if (failed(host::open_event_semaphore("\\SEM32\\PMDRAG.SEM", &semaphore))) {
        Vesk_croak("Looks like we have no PM; will not load DLL %s without $ENV{VESK_ASIF_PM}", dll.name);
    }
    host::close_event_semaphore(semaphore);
}

static void* resolve(const os2_ext_entry& entry, bool fail) {
    os2_dll_record& dll = *entry.dll;
    if (!dll.module) {
        // This croaks when PM is missing, even if fail is false.
        if (dll.needs_pm) insist_on_pm(dll);
        dll.module = loadModule(dll.name, fail);
        if (!dll.module) return nullptr;
    }
    void* address;
    // A miss is recorded in OS2_Vesk_data by failed, even where the caller accepts a null.
    if (!failed(host::query_entry(dll.module, entry.ordinal, entry.name, &address))) return address;
    if (!fail) return nullptr;
    Vesk_croak("This version of OS/2 does not support %s.%s", dll.name,
               entry.name ? entry.name : Vesk_form("%d", entry.ordinal));
}

void* loadByOrdinal(int row, int fail) {
    if (row < 0 || row >= std::ssize(ROWS) || resolved[row] == reinterpret_cast<void*>(-1)) {
        Vesk_croak("panic queryaddr");
    }
    if (!resolved[row]) resolved[row] = resolve(ROWS[row], fail);
    return resolved[row];
}

// Asks each old handle for its module's name and loads that again, storing the new handle in the
// record. Addresses in resolved are not looked up anew. A failure only warns, so the remaining
// DLLs still get their turn.
void os2::reload_system_dlls() {
    for (os2_dll_record& dll : dlls) {
        if (!dll.module) continue;
        char name[PATH_MAX];
        char failure[300];
        if (Status status = host::query_module_name(dll.module, name, sizeof name)) {
            Vesk_warn("Can't find DLL name for the module `%s' by the handle %d, rc=%lu=%#lx", dll.name, dll.module,
                      status, status);
        } else if (host::load_module(failure, sizeof failure, name, &dll.module)) {
            Vesk_warn("Can't load DLL `%s', possible problematic module `%s'", name, failure);
        }
    }
}

void os2_sethostent(int stay_open) { required_entry<void(int)>(Row::set_hosts)(stay_open); }
void os2_setnetent(int stay_open) { required_entry<void(int)>(Row::set_networks)(stay_open); }
void os2_setprotoent(int stay_open) { required_entry<void(int)>(Row::set_protocols)(stay_open); }
void os2_setservent(int stay_open) { required_entry<void(int)>(Row::set_services)(stay_open); }

// The result is passed on as the DLL gave it, with no copy made here. An enumeration is usually a
// set call, next calls until null, then an end call.
hostent* os2_gethostent() { return required_entry<hostent*()>(Row::next_host)(); }
netent* os2_getnetent() { return required_entry<netent*()>(Row::next_network)(); }
protoent* os2_getprotoent() { return required_entry<protoent*()>(Row::next_protocol)(); }
servent* os2_getservent() { return required_entry<servent*()>(Row::next_service)(); }

void os2_endhostent() { required_entry<void()>(Row::end_hosts)(); }
void os2_endnetent() { required_entry<void()>(Row::end_networks)(); }
void os2_endprotoent() { required_entry<void()>(Row::end_protocols)(); }
void os2_endservent() { required_entry<void()>(Row::end_services)(); }

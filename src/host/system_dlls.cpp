// The built-in system DLLs and their lists of entries.
#include "host/system_dlls.h"

#include <netdb.h>
#include <cstdlib>
#include <cstring>

namespace host {

// Made by the first setting: most runs set none.
using LibpathValue = char[Libpath::MAX_LENGTH + 1];
// Points to the first of three buffers of 1024 bytes, indexed by which - Libpath::BEGIN. Null
// means that nothing was ever set. Once made, they stay for the life of the process.
static LibpathValue* extended_libpaths;

// Both functions below check this before they subtract BEGIN: a which of 0 would otherwise wrap
// around to a huge index.
static bool is_extended_libpath(uint32_t which) { return which >= Libpath::BEGIN && which <= Libpath::STRICT; }

Status query_extended_libpath(char* buffer, uint32_t which, size_t size) {
    if (!is_extended_libpath(which)) return Error::BAD_PARAMETER;
    // Until the first setting, each of the three reads as an empty string.
    const char* stored = extended_libpaths ? extended_libpaths[which - Libpath::BEGIN] : "";
    // The terminator must fit too, so a size of 0 is refused even for an empty value. The buffer
    // is not touched then.
    if (strlen(stored) >= size) return Error::BUFFER_TOO_SMALL;
    strcpy(buffer, stored);
    return Error::NONE;
}

Status set_extended_libpath(const char* value, uint32_t which) {
    if (!is_extended_libpath(which)) return Error::BAD_PARAMETER;
    // 1023 characters just fit with their terminator; 1024 are refused, and the earlier value
    // stays.
    if (strlen(value) > Libpath::MAX_LENGTH) return Error::BUFFER_TOO_SMALL;
    // Numbering starts at 1, so STRICT, the last, is also the count of buffers: 3 times 1024
    // bytes. They come zeroed, so the two not being set still read as empty.
    if (!extended_libpaths)
        extended_libpaths = static_cast<LibpathValue*>(calloc(Libpath::STRICT, sizeof(LibpathValue)));
    if (!extended_libpaths) return Error::NO_MEMORY;
    strcpy(extended_libpaths[which - Libpath::BEGIN], value);
    return Error::NONE;
}

Status query_header_info(Module, uint32_t, void*, size_t, uint32_t) { return Error::NOT_SUPPORTED; }

Status replace_module(const char*, const char*, const char*) { return Error::NOT_SUPPORTED; }

Status performance_call(uint32_t, uint32_t, uint32_t, uint32_t) { return Error::NOT_SUPPORTED; }

// The cast drops the function's type, so whoever calls through the address must restore exactly
// the declared one. The null name marks an entry found by ordinal.
static SystemEntry numbered(uint32_t ordinal, auto* function) {
    return {ordinal, nullptr, reinterpret_cast<void*>(function)};
}

// Ordinal 0 marks an entry found by name.
static SystemEntry named(const char* name, auto* function) { return {0, name, reinterpret_cast<void*>(function)}; }

// The lists are filled on first use, so that a script that never asks pays nothing.

static std::span<const SystemEntry> kernel_entries() {
    // Static, because the returned span only points at the array and must outlive the call.
    static const SystemEntry entries[] = {
        numbered(360, query_module_of_address),
        numbered(362, query_timer_frequency),
        numbered(363, query_timer),
        numbered(417, replace_module),
        numbered(582, query_header_info),
        numbered(873, set_extended_libpath),
        numbered(874, query_extended_libpath),
        numbered(976, performance_call),
    };
    return entries;
}

// These are the C library's own functions, with no wrapper between, so callers share its position
// in each database with the rest of the process.
static std::span<const SystemEntry> network_entries() {
    static const SystemEntry entries[] = {
        named("SETHOSTENT", sethostent),   named("GETHOSTENT", gethostent),   named("ENDHOSTENT", endhostent),
        named("SETNETENT", setnetent),     named("GETNETENT", getnetent),     named("ENDNETENT", endnetent),
        named("SETPROTOENT", setprotoent), named("GETPROTOENT", getprotoent), named("ENDPROTOENT", endprotoent),
        named("SETSERVENT", setservent),   named("GETSERVENT", getservent),   named("ENDSERVENT", endservent),
    };
    return entries;
}

// Ordinals are unique only within one DLL: 873 is set_system_value here but set_extended_libpath
// in doscalls. A search must settle the DLL first.
static std::span<const SystemEntry> window_entries() {
    static const SystemEntry entries[] = {
        numbered(705, pm::cancel_shutdown),    numbered(716, pm::create_queue),
        numbered(726, pm::destroy_queue),      numbered(753, pm::last_error),
        numbered(763, pm::create_anchor),      numbered(794, pm::open_window_context),
        numbered(829, pm::query_system_value), numbered(873, pm::set_system_value),
        numbered(912, pm::dispatch_message),   numbered(915, pm::get_message),
        numbered(918, pm::peek_message),
    };
    return entries;
}

static std::span<const SystemEntry> graphics_entries() {
    static const SystemEntry entries[] = {
        numbered(604, pm::close_context),
        numbered(606, pm::query_capabilities),
        numbered(610, pm::open_context),
    };
    return entries;
}

// Each row holds the function that gives the list, not the list itself. Walking the names
// therefore fills nothing; only calling entries does.
std::span<const SystemDll> system_dlls() {
    static constexpr SystemDll dlls[] = {
        {"doscalls", kernel_entries},
        {"tcp32dll", network_entries},
        {"pmwin", window_entries},
        {"pmgpi", graphics_entries},
    };
    return dlls;
}

}  // namespace host

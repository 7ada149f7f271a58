// The entries of the system DLLs that the host has. The OS/2 layer reaches them only by address, through its table of
// rows, and takes their types from here.
#pragma once

#include <span>

#include "vesk/host/modules.h"
#include "vesk/host/pm.h"

namespace host {

struct SystemEntry {
    uint32_t ordinal;  // 0 for an entry that has a name
    const char* name;
    void* address;
};

struct SystemDll {
    const char* name;
    std::span<const SystemEntry> (*entries)();
};

std::span<const SystemDll> system_dlls();

namespace Libpath {
inline constexpr uint32_t BEGIN = 1;
inline constexpr uint32_t END = 2;
inline constexpr uint32_t STRICT = 3;
inline constexpr size_t MAX_LENGTH = 1023;
}  // namespace Libpath

// The extended LIBPATH is only stored: no search consults it.
Status query_extended_libpath(char* buffer, uint32_t which, size_t size);
Status set_extended_libpath(const char* value, uint32_t which);

// The name is the module's short one: its file's, without directory and extension.
Status query_module_of_address(Module* module, uint32_t* object, size_t size, char* name, uint32_t* offset,
                               const void* address);

Status query_timer_frequency(uint32_t* ticks_per_second);
Status query_timer(uint64_t* ticks);

// These three have nothing to stand on.
Status query_header_info(Module module, uint32_t offset, void* buffer, size_t size, uint32_t request);
Status replace_module(const char* target, const char* source, const char* backup);
Status performance_call(uint32_t command, uint32_t first, uint32_t second, uint32_t third);

// Handles are nonzero, and truth values are ints. A failure leaves an error id for last_error, which clears it.
namespace pm {

uint32_t create_anchor(uint32_t options);
uint32_t last_error(uint32_t anchor);

uint32_t create_queue(uint32_t anchor, int32_t size);
int destroy_queue(uint32_t queue);
int cancel_shutdown(uint32_t queue, int cancel);
int peek_message(uint32_t anchor, Message* message, uint32_t window, uint32_t first, uint32_t last, uint32_t remove);
int get_message(uint32_t anchor, Message* message, uint32_t window, uint32_t first, uint32_t last);
uint32_t dispatch_message(uint32_t anchor, Message* message);

int32_t query_system_value(uint32_t window, int32_t which);
int set_system_value(uint32_t window, int32_t which, int32_t value);

inline constexpr int32_t MEMORY_DEVICE = 8;

uint32_t open_window_context(uint32_t window);
uint32_t open_context(uint32_t anchor, int32_t type, const char* token, int32_t count, const char* const* data,
                      uint32_t compatible);
int query_capabilities(uint32_t context, int32_t first, int32_t count, int32_t* values);
int close_context(uint32_t context);

}  // namespace pm
}  // namespace host

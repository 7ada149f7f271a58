// Loadable modules. A module is either a shared object, loaded by the C library, or one of the system's DLLs, which
// are built into the host layer: a name and a list of entries, found without touching the file system.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vesk/host/status.h"

namespace host {

using Module = void*;

// A name with a slash is a shared object's path. A bare name is a system DLL's, in either case, and is never searched
// for. On failure the buffer, which may be null, receives what went wrong.
Status load_module(char* failure, size_t failure_size, const char* name, Module* module);
Status free_module(Module module);

// An entry by name or, when the name is null, by ordinal. A leading '_' is the platform's and is dropped.
Status query_entry(Module module, uint32_t ordinal, const char* name, void** address);

inline constexpr uint32_t ENTRY_32_BIT = 1;
Status query_entry_type(Module module, const char* name, uint32_t* type);

// The name under which load_module finds the module again: a full path, or a system DLL's name.
Status query_module_name(Module module, char* buffer, size_t size);

// The running program.
Module program_module();
bool executable_name(char* buffer, size_t size);

// The directory of the module that holds this code, without a trailing slash.
const char* library_directory();

}  // namespace host

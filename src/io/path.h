// File names on their way from a script to the kernel.
#pragma once

#include <string_view>

#include "vesk/values/sv.h"

// The kernel would cut a name at a NUL and act on another file. A name with text behind a NUL becomes the empty name,
// which every call refuses with ENOENT. The name must be followed by a NUL.
inline const char* checked_path(std::string_view name) {
    size_t nul = name.find('\0');
    bool is_cut = nul != name.npos && name.find_first_not_of('\0', nul) != name.npos;
    return is_cut ? "" : name.data();
}

inline const char* path_of(SV* name, U32 flags = CONV_GET_MAGIC) { return checked_path(name->text(flags)); }

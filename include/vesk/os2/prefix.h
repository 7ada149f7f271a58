// An installation can be moved. Paths may begin with ~exe, ~dll or ~installprefix, and one rule, from VESKLIB_PREFIX
// or from the embedder, replaces a prefix of every library directory.
#pragma once

#include "vesk/base.h"

namespace os2 {

// Returns the directory to use, or null to leave it to the prefix rule.
using DirectoryRewriter = char* (*)(const char* directory, STRLEN length);

// What Vesk_OS2_handler_install is given.
enum Handler : int { HANDLER_REWRITER = 1, HANDLER_SHELL, HANDLER_PREFIX_FROM, HANDLER_PREFIX_TO };

namespace Subst {
inline constexpr U32 CROAK = 0x1;  // an error croaks, rather than giving null
inline constexpr U32 LIST = 0x2;   // the text is a list separated by ';'
}  // namespace Subst

}  // namespace os2

// Expands the keyword at the start of the text into the buffer. what begins the error messages.
VESK_API char* dir_subst(const char* text, STRLEN length, char* buffer, STRLEN size, U32 flags, const char* what);

// The directory itself (the same pointer, still of the given length) or its rewritten form, terminated, in a static
// buffer. A length of 0 means that the directory is terminated.
VESK_API const char* vesklib_mangle(const char* directory, STRLEN length);

// Meant to be called before start-up. 1, or 0 for an unknown kind or a value that cannot be used.
VESK_API int Vesk_OS2_handler_install(const void* value, int kind);

// The OS/2 layer's spine: start-up and termination, the record that it shares with extensions, and OS/2 errors.
//
// A failed OS/2 call leaves its number in OS2_Vesk_data.rc and sets errno to os2::ERRNO_MARKER, which tells $! and $^E
// to show the OS/2 text. Routines that bear a name of the C library live in namespace os2, and are exported, where
// they are, with the prefix os2_.
#pragma once

#include "vesk/base.h"

struct os2_vesk_data {
    U32 pm_flags;           // os2::PM_HAS_ANCHOR
    U32 hab;                // the Presentation Manager's anchor block
    int (*xs_init)();       // registers the OS2:: and Cwd:: subs; set by start-up
    U32 rc;                 // the number of the last failed OS/2 call
    U32 rc_kind;            // os2::KERNEL_ERROR, or the severity of a PM error
    U32 hmq;                // the message queue, 0 when there is none
    I32 hmq_refcnt;         // live registrations of the queue
    I32 hmq_servers;        // those that serve messages
    I32 type_before_morph;  // the process type to go back to
    I32 morph_holders;      // those that keep the process morphed to PM
};
static_assert(sizeof(os2_vesk_data) == 40);

VESK_API os2_vesk_data OS2_Vesk_data;
VESK_API const char* VK_sh_path;  // the shell that runs command strings

namespace os2 {
inline constexpr int ERRNO_MARKER = 12345678;
inline constexpr U32 KERNEL_ERROR = 8;
inline constexpr U32 PM_HAS_ANCHOR = 0x1;

// Records a kernel call's answer if it is a failure, and says whether it is.
bool failed(U32 status);
}  // namespace os2

// Start-up runs before the interpreter exists, and termination after it is gone. No argument is read.
VESK_API int Vesk_OS2_init3(char** env, void* record, int flags);
VESK_API int Vesk_OS2_init(char** env);
VESK_API void Vesk_OS2_term();
int Xs_OS2_init();

// The text of an error number, in a buffer that the next call overwrites. Empty for 0.
VESK_API char* os2error(int number);
VESK_API __attribute__((noreturn)) void croak_with_os2error(const char* what);
// Croaks if die is set and an error is stored.
VESK_API void CroakWinError(int die, const char* what);
VESK_API void ResetWinError();

// The executable's full name, freed at the end of the current scope.
char* os2_execname();

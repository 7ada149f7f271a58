// Running programs. A command string goes to the shell only if it needs one; otherwise it is split and run directly,
// and a script is run through the interpreter that its first line names. A result is a wait status, the pid of a child
// that is not waited for, or -1 with errno.
#pragma once

#include "vesk/base.h"

// The argument vector and the command copy of the spawn in progress, from Vesk_malloc. Vesk_do_execfree frees them.
VESK_API const char** VK_Argv;
VESK_API char* VK_Cmd;

VESK_API int os2_do_spawn(const char* command);
VESK_API int do_spawn_nowait(const char* command);

// The list is the items above mark, up to and including top. A program that is not null is run in the place of the
// first. A leading number is the spawn mode; with one that does not wait, VK_statusvalue becomes -1 and the result is
// the pid.
VESK_API int os2_do_aspawn(SV* program, SV** mark, SV** top);

// These return only on failure, and then false.
VESK_API bool Vesk_do_exec(const char* command);
VESK_API bool Vesk_do_aexec(SV* program, SV** mark, SV** top);
VESK_API bool os2exec(const char* command);

// A pipe to or from a child, which runs the items if there are any and the command otherwise. Null on failure.
VESK_API VeskIO* my_syspopen4(const char* command, const char* mode, I32 count, SV** items);
VESK_API VeskIO* my_syspopen(const char* command, const char* mode);

// fork, with the DLLs and the message queue acquired again in the child.
VESK_API int fork_with_resources();

// The kernel's report on a process, to be freed with Vesk_mfree, or null with the error stored.
VESK_API void* get_sysinfo(U32 pid, U32 entities);

namespace os2 {

// Priorities run from 32 down to -95. which is ignored; to setpriority a negative pid is a process and its children.
int getpriority(int which, int pid);
int setpriority(int which, int pid, int priority);

// There is no terminal name: always null.
char* ctermid(char* buffer);

}  // namespace os2

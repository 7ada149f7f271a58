// The process and what lies around it: the environment, children on pipes, and finding a script.
#pragma once

#include <sys/types.h>

#include "vesk/base.h"

VESK_API char** VK_origenviron;    // while `environ` is this, the vector and its strings belong to the host
VESK_API bool VK_use_safe_putenv;  // change the environment only through putenv and unsetenv
VESK_API AV* VK_fdpid;             // descriptor -> the pid of the child at its other end
VESK_API HV* VK_pidstatus;         // the bytes of a pid -> the status of a child that was reaped early
VESK_API int VK_forkprocess;       // the child of the last pipe; 0 in the child

VESK_API void Vesk_my_setenv(const char* name, const char* value);  // a null value deletes
VESK_API void Vesk_my_clearenv();
VESK_API char* Vesk_getenv_len(const char* name, unsigned long* length);

// The command "-" forks the interpreter, and the child gets null.
VESK_API VeskIO* Vesk_my_popen(const char* command, const char* mode);
VESK_API VeskIO* Vesk_my_popen_list(const char* mode, int count, SV** arguments);
VESK_API I32 Vesk_my_pclose(VeskIO* handle);  // the child's wait status, or -1
int my_syspclose(VeskIO* handle);
// Notes in VK_fdpid whose pipe the descriptor is.
void record_pipe_child(int fd, pid_t pid);

VESK_API pid_t Vesk_my_fork();
VESK_API void Vesk_atfork_lock();
VESK_API void Vesk_atfork_unlock();
VESK_API I32 Vesk_wait4pid(pid_t pid, int* status, int flags);
// Keeps a status for a later Vesk_wait4pid.
void S_pid_status_store(pid_t pid, int status);

enum : I32 { FIND_SCRIPT_CROAK = 0x1 };
// Returns a new string (Vesk_malloc), or null. `extensions` ends in a null; without it the default ones are tried.
VESK_API char* Vesk_find_script(const char* name, bool search, const char* const* extensions, I32 flags);

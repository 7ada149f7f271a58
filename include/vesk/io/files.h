// File status and the operations on many files at once.
//
// The result of the last stat is kept, so that the handle "_" and a chain of file tests ask the kernel only once.
#pragma once

#include <sys/stat.h>

#include "vesk/base.h"

VESK_API struct stat VK_statcache;
VESK_API I32 VK_laststatval;  // 0, or -1 when that stat failed
VESK_API U16 VK_laststype;    // OP_STAT or OP_LSTAT
VESK_API SV* VK_statgv;       // the glob or the bare IO that it was about, not counted; null for a name
VESK_API SV* VK_statname;     // the name that it was about; empty for a handle

VESK_API struct stat VK_statbuf;  // scratch for open, unlink and in-place editing

// Fill the cache from the running file test's operand, which they pop unless another test follows.
VESK_API I32 Vesk_my_stat_flags(U32 flags);
VESK_API I32 Vesk_my_lstat_flags(U32 flags);
// True when the file has any of the mode bits, whoever asks.
VESK_API bool Vesk_cando(mode_t bits, bool effective, const struct stat* status);

// chown, chmod, unlink, utime or kill over the stack items above `mark`, up to `last`. Returns how many succeeded.
VESK_API I32 Vesk_apply(I32 op_type, SV** mark, SV** last);

// Called by the glob op in place of the built-in expansion, with the pattern and the op's own scalar on the stack.
VESK_API void (*VK_globhook)();
// Opens VK_last_in_gv on the names that match the pattern, each ended by a NUL; returns io's input stream.
VESK_API VeskIO* Vesk_start_glob(SV* pattern, IO* io);

// Frees what a spawn left in VK_Argv and VK_Cmd.
VESK_API void Vesk_do_execfree();

// System V IPC, over the stack items above `mark`, up to `last`. Each gives -1 on failure.
VESK_API I32 Vesk_do_ipcget(I32 op_type, SV** mark, SV** last);
VESK_API I32 Vesk_do_ipcctl(I32 op_type, SV** mark, SV** last);
VESK_API I32 Vesk_do_shmio(I32 op_type, SV** mark, SV** last);
VESK_API I32 Vesk_do_semop(SV** mark, SV** last);
VESK_API I32 Vesk_do_msgsnd(SV** mark, SV** last);
VESK_API I32 Vesk_do_msgrcv(SV** mark, SV** last);

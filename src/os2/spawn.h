// The pieces of running a program.
//
// A warning, a taint check or a signal handler may die, or spawn again, in the middle of a spawn. So each entry point
// opens a scope, and all that has to be freed or put back (strings, descriptors, signal handlers) belongs to that.
#pragma once

#include "os2/os2.h"

namespace os2 {

enum class How {
    wait,           // spawn, and wait if the mode is WAIT
    overlay,        // exec, by a spawn in the mode OVERLAY
    exec,           // a true exec
    no_wait,        // spawn for a pipe
    shell_in_mode,  // as wait, but a shell too is given the mode, and its failure is not warned about
    in_mode,        // spawn in just the mode that was asked for
};

// What the runtime library is to do.
enum class SpawnCall { spawn, spawn_on_path, exec, exec_on_path };

// What an argument list is for.
enum class ListUse { system, exec, pipe };

// Runs a step in a scope of its own, whose end leaves errno alone.
int in_scope(auto step) {
    enter_scope();
    int result = step();
    int saved_errno = errno;
    leave_scope();
    errno = saved_errno;
    return result;
}

inline char* scoped_copy(std::string_view text) { return free_at_scope_end(copy_text(text)); }

// Cuts the next word out of the text in place, and moves the cursor past it. Null when there is none.
char* cut_word(char*& cursor);

// Has the descriptor put back as it is now, closed or open and with its close-on-exec flag, when the scope ends.
bool save_descriptor(int fd);

}  // namespace os2

// Runs VK_Argv. command is the text that it was split from, or null.
int do_spawn_ve(SV* program, int mode, os2::How how, const char* command, bool join_stderr);
int do_spawn3(const char* written, os2::How how, int mode);
int os2_aspawn_4(SV* program, SV** items, I32 count, os2::ListUse use);

// A list that is too long to be passed goes through a file, and the child gets "@" and the file's name in its place.
int S_spawn_with_response_file(os2::SpawnCall call, int mode, const char* path, const char* const* argv);

int S_spawn_with_response_file_l(os2::SpawnCall call, int mode, const char* path, auto... arguments) {
    const char* const argv[] = {arguments..., nullptr};
    return S_spawn_with_response_file(call, mode, path, argv);
}

// In the mode WAIT, the child's wait status; in any other, its pid.
int S_wait_spawned_child(int mode, int pid);

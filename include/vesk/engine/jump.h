// Non-local exits. A die or an exit never returns through the functions above it: it is a long jump to the innermost
// jump environment, a record on the machine stack chained from VK_top_env. Whoever pushed that environment either takes
// the jump or passes it outward. No destructor runs on the way.
//
// An eval needs no environment of its own: the owner of the running loop catches the jump and restarts the loop at
// VK_restartop. Native code that runs a loop it cannot restart marks the innermost environment must-catch, and an eval
// that finds the mark runs a nested loop under a new environment.
#pragma once

#include <setjmp.h>

#include <utility>

#include "vesk/base.h"

// How control arrived at an environment.
enum class Jump : I32 {
    BOTTOM = -1,  // never: this is the code of VK_start_env
    NONE = 0,     // by pushing it
    RERUN = 1,    // an embedder asks to reset the context stack and run again
    EXIT = 2,
    DIE = 3,  // an eval caught a die: resume at VK_restartop, if VK_restartjmpenv is this environment
};

struct JMPENV {
    JMPENV* prev;  // null only in the bottom environment
    sigjmp_buf buf;
    Jump ret;
    bool must_catch;
};

VESK_API JMPENV* VK_top_env;
VESK_API JMPENV VK_start_env;
VESK_API OP* VK_restartop;
VESK_API JMPENV* VK_restartjmpenv;

// Jumps to the innermost environment. At the bottom nobody can catch it, and the process ends.
VESK_API [[noreturn]] void Vesk_jump(Jump code);

// Pushes an environment and calls handler(Jump::NONE, data). Each jump that lands there calls the handler again with
// its code, the environment still in place. The environment is popped when a call of the handler returns.
VESK_API void Vesk_with_jump_env(void (*handler)(Jump, void*), void* data);

// The same for a lambda taking the code. What it captures by reference survives a jump, and need not be volatile.
template <class Handler>
void with_jump_env(Handler handler) {
    Vesk_with_jump_env([](Jump code, void* data) { (*static_cast<Handler*>(data))(code); }, &handler);
}

// Runs body() under an environment of its own and tells how it ended: Jump::NONE when it returned. A code that the
// caller does not want goes on with Vesk_jump.
template <class Body>
[[nodiscard]] Jump catch_jump(Body body) {
    Jump outcome = Jump::NONE;
    with_jump_env([&](Jump code) {
        outcome = code;
        if (code == Jump::NONE) body();
    });
    return outcome;
}

// Marks the innermost environment and returns the old mark, to be put back with another call. A jump clears the mark.
inline bool set_must_catch(bool must_catch) { return std::exchange(VK_top_env->must_catch, must_catch); }

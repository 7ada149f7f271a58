// The guard of the machine stack. Recursion whose depth a script decides calls check_stack_room() at every level,
// which dies while there is still room to build the message, run the die hook and unwind.
#pragma once

#include "vesk/base.h"

VESK_API uintptr_t VK_stack_room_limit;  // the lowest address that a checked frame may have

// Finds the limit for the calling thread's stack.
void init_stack_room();

VESK_API [[noreturn, gnu::cold]] void Vesk_croak_stack_exhausted();

[[gnu::always_inline]] inline bool has_stack_room() {
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) >= VK_stack_room_limit;
}

[[gnu::always_inline]] inline void check_stack_room() {
    if (!has_stack_room()) [[unlikely]]
        Vesk_croak_stack_exhausted();
}

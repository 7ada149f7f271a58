// The limit of the machine stack.
#include <algorithm>

#include "vesk/vesk.h"

uintptr_t VK_stack_room_limit;

// What stays free below the limit: for the deepest frames that do not check, and for dying.
static constexpr uintptr_t RESERVE = 256 * 1024;

void init_stack_room() {
    host::StackBounds stack = host::stack_bounds();
    VK_stack_room_limit = stack.low + std::min(RESERVE, (stack.high - stack.low) / 2);
}

void Vesk_croak_stack_exhausted() {
    // The die hook and the destructors that the unwinding runs would meet the limit again at once, so they get half of
    // the reserve. The save stack takes it back.
    static uintptr_t lowered_limit;
    if (VK_stack_room_limit != lowered_limit) {
        Vesk_save_vptr(&VK_stack_room_limit);
        lowered_limit = VK_stack_room_limit -= (VK_stack_room_limit - host::stack_bounds().low) / 2;
    }
    Vesk_croak("Out of machine stack: nesting or recursion is too deep");
}

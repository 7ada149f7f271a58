// The two kinds of memory that the interpreter manages itself: the heap under its allocator, and the machine stack.
#pragma once

#include <cstdint>

namespace host {

// As the system's sbrk, over a range of our own below 2^31: the C library's malloc moves the real break, and the
// addresses of values must stay positive. Blocks are zero-filled and consecutive, and the first starts on a page.
// Failure is (void*)-1 with errno ENOMEM. The heap never shrinks: a negative increment fails.
void* sbrk(intptr_t increment);

// The calling thread's stack, which grows from high down to low.
struct StackBounds {
    uintptr_t low;
    uintptr_t high;
};

StackBounds stack_bounds();

}  // namespace host

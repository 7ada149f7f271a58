// The heap under the interpreter's allocator, and the bounds of the machine stack.
#include "vesk/host/memory.h"

#include <pthread.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace host {

static constexpr uintptr_t PAGE = 4096;
static constexpr uintptr_t MEGABYTE = 1 << 20;

static uintptr_t round_up(uintptr_t value, uintptr_t unit) { return (value + unit - 1) & ~(unit - 1); }

static uintptr_t soft_limit(int resource, uintptr_t at_most) {
    rlimit limit;
    return getrlimit(resource, &limit) == 0 ? std::min<rlim_t>(limit.rlim_cur, at_most) : at_most;
}

namespace {

// Addresses are reserved once, and become memory a megabyte at a time. Past the first few megabytes, which a small
// program keeps to, the kernel may back them with huge pages, two megabytes at a time: a large table is then reached
// at random without a miss in the address translation at nearly every step.
constexpr uintptr_t HUGE_PAGE = 2 * MEGABYTE;
constexpr uintptr_t SMALL_PAGES_FIRST = 8 * MEGABYTE;

struct Heap {
    uintptr_t next;
    uintptr_t usable_end;
    uintptr_t reserved_end;
    uintptr_t huge_from;

    bool reserve_at(uintptr_t start, uintptr_t size);
    bool reserve();
    bool extend(uintptr_t bytes);
};

bool Heap::reserve_at(uintptr_t start, uintptr_t size) {
    void* wanted = reinterpret_cast<void*>(start);
    void* range =
        mmap(wanted, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (range != wanted) {
        if (range != MAP_FAILED) munmap(range, size);
        return false;
    }
    next = usable_end = start;
    reserved_end = start + size;
    huge_from = round_up(start + SMALL_PAGES_FIRST, HUGE_PAGE);
    if (huge_from < reserved_end) madvise(reinterpret_cast<void*>(huge_from), reserved_end - huge_from, MADV_HUGEPAGE);
    return true;
}

// The first try is the gap below a position-independent program, which is usually free. Under a limit on the address
// space, half is left for everything else.
bool Heap::reserve() {
    constexpr uintptr_t LOWEST = 16 * MEGABYTE, STEP = 128 * MEGABYTE, CEILING = 2048 * MEGABYTE;
    constexpr uintptr_t USUAL_GAP = 1360 * MEGABYTE;
    int saved_errno = errno;
    for (uintptr_t size = soft_limit(RLIMIT_AS, 2 * USUAL_GAP) / 2 / MEGABYTE; size; size = size * 7 / 8) {
        for (uintptr_t start = LOWEST; start + size * MEGABYTE <= CEILING; start += STEP) {
            if (!reserve_at(start, size * MEGABYTE)) continue;
            errno = saved_errno;
            return true;
        }
    }
    return false;
}

bool Heap::extend(uintptr_t bytes) {
    if (bytes > reserved_end - next) return false;
    uintptr_t end = std::min(round_up(next + bytes, next + bytes > huge_from ? HUGE_PAGE : MEGABYTE), reserved_end);
    if (end > usable_end) {
        if (mprotect(reinterpret_cast<void*>(usable_end), end - usable_end, PROT_READ | PROT_WRITE) < 0) return false;
        usable_end = end;
    }
    next += bytes;
    return true;
}

}  // namespace

void* sbrk(intptr_t increment) {
    static Heap heap;
    if (increment >= 0 && (heap.next || heap.reserve()) && heap.extend(increment)) {
        return reinterpret_cast<void*>(heap.next - increment);
    }
    errno = ENOMEM;
    return reinterpret_cast<void*>(-1);
}

// The kernel puts the program's file name at the very top of the first stack. Asking the thread library instead would
// read /proc, which is slow.
static StackBounds first_stack() {
    constexpr uintptr_t LARGEST = 256 * MEGABYTE;
    auto name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (!name) return {};
    uintptr_t high = round_up(reinterpret_cast<uintptr_t>(strchr(name, '\0') + 1), PAGE);
    return {high - soft_limit(RLIMIT_STACK, LARGEST) + 2 * PAGE, high};
}

StackBounds stack_bounds() {
    auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (StackBounds first = first_stack(); here > first.low && here < first.high) return first;

    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return {here - MEGABYTE, here};
    void* low;
    size_t size;
    pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    return {reinterpret_cast<uintptr_t>(low), reinterpret_cast<uintptr_t>(low) + size};
}

}  // namespace host

// The Presentation Manager of a display that is not there: 1024 by 768 pixels, in 24-bit colour.
#include "vesk/host/pm.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "host/kernel.h"
#include "host/system_dlls.h"

namespace host::pm {

enum : uint32_t { ANCHOR = 0x10001, QUEUE, WINDOW_CONTEXT, MEMORY_CONTEXT };

static constexpr uint32_t OUT_OF_RANGE = 0x1003;
static constexpr uint32_t QUEUE_EXISTS = 0x1052;
static constexpr uint32_t INVALID_CONTEXT = 0x207c;

static uint32_t pending_error;

static int fail(uint32_t number) {
    constexpr uint32_t SEVERITY = 8;
    pending_error = SEVERITY << 16 | number;
    return 0;
}

uint32_t last_error(uint32_t) { return std::exchange(pending_error, 0); }

// The queue is a ring, and exists while its capacity is not 0.
static struct {
    Message messages[64];
    uint32_t capacity;
    uint32_t oldest;
    uint32_t count;
} ring;

static bool is_queue(uint32_t queue) { return queue == QUEUE && ring.capacity; }

// A new anchor block, as a forked child takes, starts without a queue.
uint32_t create_anchor(uint32_t) {
    ring.capacity = 0;
    return ANCHOR;
}

uint32_t create_queue(uint32_t, int32_t size) {
    ProcessBlock* process;
    get_info_blocks(nullptr, &process);
    if (process->type != ProcessType::PM) return fail(NOT_A_PM_PROCESS);
    if (ring.capacity) return fail(QUEUE_EXISTS);
    ring.capacity = std::clamp<int32_t>(size, 1, std::size(ring.messages));
    ring.oldest = ring.count = 0;
    return QUEUE;
}

int destroy_queue(uint32_t queue) {
    if (!is_queue(queue)) return fail(INVALID_QUEUE);
    ring.capacity = 0;
    return true;
}

// No shutdown is ever announced, so there is nothing to remember.
int cancel_shutdown(uint32_t queue, int) { return is_queue(queue) ? true : fail(INVALID_QUEUE); }

bool post_message(uint32_t queue, const Message& message) {
    if (!is_queue(queue) || ring.count == ring.capacity) return false;
    ring.messages[(ring.oldest + ring.count++) % ring.capacity] = message;
    return true;
}

// Messages are not filtered by window or number.
int peek_message(uint32_t, Message* message, uint32_t, uint32_t, uint32_t, uint32_t remove) {
    if (!ring.capacity) return fail(NO_QUEUE);
    if (!ring.count) return false;
    *message = ring.messages[ring.oldest];
    if (remove) {
        ring.oldest = (ring.oldest + 1) % ring.capacity;
        ring.count--;
    }
    return true;
}

// Nobody could post while the only thread waits, so an empty queue is the end.
int get_message(uint32_t anchor, Message* message, uint32_t window, uint32_t first, uint32_t last) {
    if (!peek_message(anchor, message, window, first, last, true)) *message = {.number = QUIT};
    return message->number != QUIT;
}

// The desktop has no use for any message.
uint32_t dispatch_message(uint32_t, Message*) { return 0; }

// clang-format off
static int32_t system_values[] = {
    0, 500, 6, 6, 4, 4, 1, 0, 0, 500,             // mouse, sizing border, alarm, cursor rate
    200, 50, 0, 880, 1760, 440, 50, 100, 100, 0,  // scroll rates, tones
    1024, 768, 16, 16, 16, 16, 1, 1, 4, 4,        // screen, scroll bars, borders
    20, 16, 16, 20, 20, 20, 1024, 748, 32, 32,    // title bar, sliders, buttons, menu, full screen, icons
    32, 32, 0, 0, 0, 0, 0, 40, 0, 1,              // pointer, timers, no mouse, alignment
    1, 768, 0, 1024, 0, 0, 0, 0, 0, 1,            // work area, keyboard
    0, 0, 0, 0, 200, 200, 1, 0, 80, 2,            // menus, icon text
    100, 6, 6, 2, 2, 0, 0, 0, 0, 0,               // chords and motion; no gesture or key is assigned
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

static constexpr int32_t CAPABILITIES[] = {
    5, 0, 2, 1, 1024, 768, 128, 48, 3780, 3780,    // family, technology, size in pixels and cells, pixels a metre
    8, 16, 6, 12, 1 << 24, 1, 24, 0, 0, 0,         // character cells, colours
    0, 0, 0, 1, 0, 9, 9, 0, 0, 0,                  // bitmaps, markers
    0, 0, 0, 1 << 24, (1 << 24) - 1, 8, 16, 96, 96, 0,  // physical colours, graphics characters, font resolution
    2, 0,
};
// clang-format on

static int32_t* system_value(uint32_t window, int32_t which) {
    pending_error = 0;  // a value may be 0, and then only the error tells it from a failure
    if (window != DESKTOP) {
        fail(INVALID_WINDOW);
    } else if (which < 0 || which >= std::ssize(system_values)) {
        fail(OUT_OF_RANGE);
    }
    return pending_error ? nullptr : &system_values[which];
}

int32_t query_system_value(uint32_t window, int32_t which) {
    const int32_t* value = system_value(window, which);
    return value ? *value : 0;
}

int set_system_value(uint32_t window, int32_t which, int32_t value) {
    int32_t* stored = system_value(window, which);
    if (stored) *stored = value;
    return stored != nullptr;
}

static uint32_t open_memory_contexts;

uint32_t open_window_context(uint32_t window) {
    if (window != DESKTOP) return fail(INVALID_WINDOW);
    return WINDOW_CONTEXT;
}

uint32_t open_context(uint32_t, int32_t type, const char*, int32_t, const char* const*, uint32_t) {
    if (type != MEMORY_DEVICE) return fail(OUT_OF_RANGE);
    open_memory_contexts++;
    return MEMORY_CONTEXT;
}

static bool is_open_memory_context(uint32_t context) { return context == MEMORY_CONTEXT && open_memory_contexts; }

int query_capabilities(uint32_t context, int32_t first, int32_t count, int32_t* values) {
    if (context != WINDOW_CONTEXT && !is_open_memory_context(context)) return fail(INVALID_CONTEXT);
    if (first < 0 || count < 0 || count > std::ssize(CAPABILITIES) - first) return fail(OUT_OF_RANGE);
    std::copy_n(CAPABILITIES + first, count, values);
    return true;
}

int close_context(uint32_t context) {
    if (!is_open_memory_context(context)) return fail(INVALID_CONTEXT);
    open_memory_contexts--;
    return true;
}

}  // namespace host::pm

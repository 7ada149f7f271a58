// The process and its one thread: information blocks, the thread's priority, the floating-point unit, timers.
#include <fpu_control.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "host/kernel.h"
#include "host/system_dlls.h"
#include "vesk/host/streams.h"

namespace host {

// Answers for a process with a single thread: its state sits in two static blocks, and its timers
// run off the monotonic clock. Priority changes and must-complete calls only edit thread_block,
// and whoever took its address from get_info_blocks sees them at once. An event semaphore is no
// more than a due time, which start_timer sets and wait_event_semaphore sleeps towards, so a wait
// must follow a start.
static ProcessBlock process_block = {.type = ProcessType::WINDOWED};
static ThreadBlock thread_block = {.priority_class = PriorityClass::REGULAR};

Status get_info_blocks(ThreadBlock** thread, ProcessBlock** process) {
    if (thread) *thread = &thread_block;
    if (process) *process = &process_block;
    return Error::NONE;
}

// One write may take only part of the text, so the rest is offered again. An error other than an
// interruption drops what is left, without a report.
void write_to_stderr(std::string_view text) {
    while (!text.empty()) {
        ssize_t written = TEMP_FAILURE_RETRY(write(STDERR_FILENO, text.data(), text.size()));
        if (written <= 0) return;
        text.remove_prefix(written);
    }
}

void exit_process(int status) { _exit(status); }

// Bits outside the mask keep their value: 0x037f with bits 0 and mask 0x0300 becomes 0x007f. A
// mask of 0 only reads. The result is the word from before the change.
unsigned control87(unsigned bits, unsigned mask) {
    fpu_control_t old_word;
    _FPU_GETCW(old_word);
    if (fpu_control_t word = (old_word & ~mask) | (bits & mask); word != old_word) {
        asm volatile("fnclex");  // or unmasking an exception that is long past would raise it
        _FPU_SETCW(word);
    }
    return old_word & 0xffff;
}

Status set_thread_priority(uint8_t priority_class, int level_delta) {
    constexpr int HIGHEST_LEVEL = PRIORITY_LEVELS - 1;
    if (priority_class != PriorityClass::UNCHANGED) {
        thread_block.priority_class = priority_class;
        thread_block.priority_level = 0;
    }
    // The delta counts from the current level, or from 0 when a class was just given: a new class
    // with 5 gives level 5, and then UNCHANGED with -10 stops at 0.
    thread_block.priority_level = std::clamp(thread_block.priority_level + level_delta, 0, HIGHEST_LEVEL);
    return Error::NONE;
}

Status enter_must_complete() {
    thread_block.must_complete_depth++;
    return Error::NONE;
}

Status exit_must_complete() {
    // An exit without a matching enter is refused, so the depth cannot pass below zero.
    if (!thread_block.must_complete_depth) return Error::BAD_PARAMETER;
    thread_block.must_complete_depth--;
    return Error::NONE;
}

Status query_system_state(uint32_t, uint32_t, void*, size_t) { return Error::NOT_SUPPORTED; }

// The timer counts microseconds.
static constexpr uint32_t TICKS_PER_SECOND = 1'000'000;
static constexpr uint32_t TICKS_PER_MILLISECOND = 1000;
static constexpr uint32_t NANOSECONDS_PER_TICK = 1000;

static uint64_t ticks_now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The seconds are widened before they are multiplied, and a part of a microsecond is dropped:
    // 5 s and 250,000,999 ns make 5,250,000 ticks.
    return now.tv_sec * uint64_t{TICKS_PER_SECOND} + now.tv_nsec / NANOSECONDS_PER_TICK;
}

uint64_t monotonic_milliseconds() { return ticks_now() / TICKS_PER_MILLISECOND; }

Status query_timer_frequency(uint32_t* ticks_per_second) {
    *ticks_per_second = TICKS_PER_SECOND;
    return Error::NONE;
}

Status query_timer(uint64_t* ticks) {
    *ticks = ticks_now();
    return Error::NONE;
}

struct EventSemaphore {
    uint64_t posted_at = 0;  // in ticks; 0 until a timer is started
};

// The zeroed memory is what marks the timer as not started. No constructor runs here, so a nonzero
// default in the struct would not take effect.
Status create_event_semaphore(EventSemaphore** semaphore) {
    *semaphore = static_cast<EventSemaphore*>(calloc(1, sizeof(EventSemaphore)));
    return *semaphore ? Error::NONE : Error::NO_MEMORY;
}

Status open_event_semaphore(const char*, EventSemaphore**) { return Error::SEMAPHORE_NOT_FOUND; }

Status close_event_semaphore(EventSemaphore* semaphore) {
    free(semaphore);
    return Error::NONE;
}

Status start_timer(uint32_t milliseconds, EventSemaphore* semaphore) {
    // Without the widening, the product would wrap in 32 bits from 4,294,968 milliseconds on.
    // Starting again replaces the earlier due time.
    semaphore->posted_at = ticks_now() + uint64_t{milliseconds} * TICKS_PER_MILLISECOND;
    return Error::NONE;
}

// The due time is absolute, so time spent between start and wait counts towards it. It is not
// cleared afterwards: another wait returns at once until the timer is restarted.
Status wait_event_semaphore(EventSemaphore* semaphore) {
    if (!semaphore->posted_at) return Error::BAD_HANDLE;
    timespec due = {};
    due.tv_sec = semaphore->posted_at / TICKS_PER_SECOND;
    due.tv_nsec = semaphore->posted_at % TICKS_PER_SECOND * NANOSECONDS_PER_TICK;
    // clock_nanosleep returns its error number instead of setting errno, so the result goes
    // straight to status_of. A signal ends the wait early as INTERRUPTED.
    return status_of(clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr));
}

}  // namespace host

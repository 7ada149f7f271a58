// Sleeping by the millisecond, and the kernel's clocks.
#include "os2/os2.h"

using namespace os2;
namespace PriorityClass = host::PriorityClass;

// At the highest priority nothing comes between us and the start of the timer. The wait itself is not boosted.
static Status start_timer_urgently(U32 milliseconds, host::EventSemaphore* semaphore) {
    host::ThreadBlock* thread;
    // The order matters: the must-complete section is entered last, so each path that starts the
    // timer plainly has none to leave.
    if (failed(host::get_info_blocks(&thread, nullptr)) || thread->priority_class == PriorityClass::TIME_CRITICAL ||
        host::enter_must_complete()) {
        return host::start_timer(milliseconds, semaphore);
    }
    // A copy is needed because thread points at the live block, which the next call changes.
    host::ThreadBlock before = *thread;
    host::set_thread_priority(PriorityClass::TIME_CRITICAL, 0);
    Status status = host::start_timer(milliseconds, semaphore);

    // Somebody else may have changed the priority meanwhile, and then it stays.
    if (thread->priority_class == PriorityClass::TIME_CRITICAL && thread->priority_level == 0 &&
        !host::set_thread_priority(before.priority_class, 0)) {
        // The second argument is a change, not a level. Setting the class first brings the level
        // to 0, so adding an old level of 5 restores 5.
        host::set_thread_priority(PriorityClass::UNCHANGED, before.priority_level);
    }
    // Left only after the priority is back, so that a signal cannot cut in while the thread is
    // still boosted.
    host::exit_must_complete();
    return status;
}

// Returns 1 when the full time has passed and 0 when a signal cut the wait short. The limit is
// exclusive: 10 ms is boosted with a limit of 11, but not with 10.
int async_mssleep(U32 milliseconds, U32 limit) {
    host::EventSemaphore* semaphore;
    check(host::create_event_semaphore(&semaphore), "DosCreateEventSem");
    Status started = (milliseconds < limit ? start_timer_urgently : host::start_timer)(milliseconds, semaphore);
    // Without a running timer nothing would post the semaphore, and the wait would not end.
    Status waited = started ? host::Error::NONE : host::wait_event_semaphore(semaphore);
    // Closed before any status is checked, because a check that fails does not come back and the
    // semaphore would leak.
    Status closed = host::close_event_semaphore(semaphore);

    bool interrupted = waited == host::Error::INTERRUPTED;
    check(started, "DosAsyncTimer");
    if (!interrupted) check(waited, "DosWaitEventSem");
    check(closed, "DosCloseEventSem");
    return !interrupted;
}

U32 myDosGetInfoSeg(void** global, void** local) {
    host::GlobalInfoSegment* global_segment;
    host::LocalInfoSegment* local_segment;
    // On failure both outputs are left unset, so the status has to be looked at first.
    if (Status status = host::get_info_segments(&global_segment, &local_segment)) return status;
    *global = global_segment;
    *local = local_segment;
    return host::Error::NONE;
}

// The addresses never change, but it is asking for them that brings the segments up to date.
void* InfoTable(int local) {
    void* global_info_seg;
    void* local_info_seg;
    check(myDosGetInfoSeg(&global_info_seg, &local_info_seg), "Dos16GetInfoSeg");
    return local ? local_info_seg : global_info_seg;
}

// The U32 wraps after about 49.7 days, so intervals need unsigned subtraction.
U32 msCounter() { return static_cast<host::GlobalInfoSegment*>(InfoTable(false))->milliseconds; }

void XS_OS2_ms_sleep(CV*) {
    SubCall call(1, 2, "Usage: OS2::ms_sleep(wait_ms [, high_priority_limit])");
    U32 milliseconds = call[0]->unsigned_integer();
    async_mssleep(milliseconds, call.unsigned_or(1, milliseconds + 1));
    call.give_true();
}

void XS_OS2_Timer(CV*) {
    SubCall call(0, 0, "Usage: OS2::Timer()");
    static U32 timer_freq;
    // Zero means not yet asked. The frequency is then kept for later calls.
    if (!timer_freq) {
        auto query_frequency =
            entry_for<decltype(host::query_timer_frequency)>(Row::timer_frequency, "DosTmrQueryFreq");
        check(query_frequency(&timer_freq), "DosTmrQueryFreq");
    }
    U64 ticks;
    check(entry_for<decltype(host::query_timer)>(Row::timer, "DosTmrQueryTime")(&ticks), "DosTmrQueryTime");
    // Converting before dividing keeps the fraction: 1789773 ticks at 1193182 per second give 1.5
    // seconds.
    call.give_number(static_cast<NV>(ticks) / timer_freq);
}

void XS_OS2_msCounter(CV*) {
    SubCall call(0, 0, "Usage: OS2::msCounter()");
    call.give_unsigned(msCounter());
}

void XS_OS2__InfoTable(CV*) {
    SubCall call(0, 1, "Usage: OS2::_infoTable([isLocal])");
    call.give_unsigned(reinterpret_cast<UV>(InfoTable(call.integer_or(0, 0))));
}

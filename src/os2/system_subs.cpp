// The subs that ask about the system and its display, and those that work its pop-ups and its speaker.
#include <utility>

#include "os2/info_names.h"
#include "os2/os2.h"

using namespace os2;
namespace pm = host::pm;

// Gives scripts the host's error pop-ups, speaker, display capabilities and system settings. Each
// sub opens a SubCall with its argument limits and usage text, asks the host, and hands back one
// value or a list. PM functions are looked up through entry_for when they are needed. They signal
// failure by a zero result, so store_pm_error has to fetch the reason into OS2_Vesk_data.rc before
// it can be reported. The pop-up subs remember the last setting made through them in statics, and
// their first call returns undef.
void XS_OS2_Error(CV*) {
    SubCall call(2, 2, "Usage: OS2::Error(harderr, exception)");
    static I32 prev_error_state = -1;
    bool hard_errors = call[0]->integer();
    bool exceptions = call[1]->integer();
    U32 flags =
        (hard_errors ? host::Popups::ENABLE_HARD_ERRORS : 0) | (exceptions ? 0 : host::Popups::DISABLE_EXCEPTIONS);
    if (failed(host::set_error_popups(flags))) Vesk_croak("DosError(%d) failed: %s", flags, last_error_text());

    I32 previous = std::exchange(prev_error_state, hard_errors | exceptions << 1);
    previous < 0 ? call.give_undef() : call.give_integer(previous);
}

void XS_OS2_Errors2Drive(CV*) {
    SubCall call(1, 1, "Usage: OS2::Errors2Drive(drive)");
    // Letters are positive, so -1 can only mean that no call has succeeded yet.
    static signed char prev_popup_drive = -1;  // 0 while the pop-ups are shown
    // An undefined argument turns the pop-ups back on, and the drive is then '\0'.
    bool suppress = call.is_defined(0);
    char drive = suppress ? *call[0]->c_str(CONV_NONE) : '\0';
    if (suppress && !is_alpha(drive))
        Vesk_croak("Non-char argument '%c' to OS2::Errors2Drive()", static_cast<U8>(drive));
    if (failed(host::suppress_popups(suppress, drive))) {
        Vesk_croak("DosSuppressPopUps(%c) failed: %s", drive, last_error_text());
    }

    // Exchanged only once the host has accepted the change, so a failed call leaves the memory
    // intact. After calls with "c" and then undef, the second returns "c" and a third returns an
    // empty string.
    signed char previous = std::exchange(prev_popup_drive, drive);
    const char letter[] = {static_cast<char>(previous), '\0'};
    previous < 0 ? call.give_undef() : call.give_text(letter);
}

void XS_OS2_Beep(CV*) {
    SubCall call(0, 2, "Usage: OS2::Beep(freq = 440, ms = 100)");
    U32 frequency = call.unsigned_or(0, 440);
    check(host::beep(frequency, call.unsigned_or(1, 100)), "DosBeep() failed");
    call.give_true();
}

static void push_pair(Stack& stack, SV* key, SV* value) {
    stack.push(key);
    stack.push(value);
}

[[noreturn]] static void croak_with_pm_error(const char* what) {
    store_pm_error();
    croak_with_os2error(what);
}

// The caller owns the context and has to give it to close_display_context.
static U32 open_display_context() {
    constexpr char FAILURE[] = "DevOpenDC() failed";
    const char* const open_data[9] = {nullptr, "DISPLAY"};
    auto open_context = entry_for<decltype(pm::open_context)>(Row::open_context, FAILURE);
    U32 context = open_context(Vesk_hab_GET(), pm::MEMORY_DEVICE, "*", 0, open_data, 0);
    if (!context) croak_with_pm_error(FAILURE);
    return context;
}

// Failure only warns, since the caller may already have its values. It also overwrites
// OS2_Vesk_data.rc, so an earlier error must be saved first.
static void close_display_context(U32 context) {
    if (entry_for<decltype(pm::close_context)>(Row::close_context, "DevCloseDC() failed")(context)) return;
    store_pm_error();
    Vesk_warn("DevCloseDC() failed: %s", last_error_text());
}

static U32 context_of_window(U32 window) {
    constexpr char FAILURE[] = "WinOpenWindowDC() failed";
    if (!OS2_Vesk_data.hmq) Vesk_croak("Getting a window's device context without a message queue would lock PM");
    U32 context = entry_for<decltype(pm::open_window_context)>(Row::open_window_context, FAILURE)(window);
    if (!context) croak_with_pm_error(FAILURE);
    return context;
}

// Without arguments a new context is opened, which XS_OS2_DevCap closes again. With one, the
// handle is itself a context; a true second argument makes it a window's. Contexts from the last
// two cases are left open.
static U32 chosen_context(const SubCall& call) {
    if (!call.count()) return open_display_context();
    U32 handle = call[0]->integer();
    return call.integer_or(1, 0) ? context_of_window(handle) : handle;
}

void XS_OS2_DevCap(CV*) {
    SubCall call(0, 2, "Usage: OS2::DevCap()");
    constexpr char FAILURE[] = "DevQueryCaps() failed";
    constexpr I32 NAMED = std::size(CAPABILITY_NAMES);
    I32 values[NAMED + 10];  // a newer driver has a few more, which go by their numbers

    U32 context = chosen_context(call);
    auto query = entry_for<decltype(pm::query_capabilities)>(Row::query_capabilities, FAILURE);
    // The named capabilities come in one query, all or none. The rest are asked for singly until
    // one is refused or the array is full: if three more succeed, count is NAMED + 3.
    I32 count = query(context, 0, NAMED, values) ? NAMED : 0;
    while (count && count < std::ssize(values) && query(context, count, 1, &values[count])) count++;
    // A full array means that the last query succeeded, so there is no error to fetch.
    if (count < std::ssize(values)) store_pm_error();
    // Saved because closing the context may replace it. The croak waits until after the close, or
    // the context would leak.
    U32 error = OS2_Vesk_data.rc;
    if (!call.count()) close_display_context(context);
    if (!count) {
        OS2_Vesk_data.rc = error;
        croak_with_os2error(FAILURE);
    }

    Stack stack = call.results();
    for (I32 i = 0; i < count; i++) {
        push_pair(stack, i < NAMED ? mortal_string(CAPABILITY_NAMES[i]) : mortal_integer(i), mortal_integer(values[i]));
    }
    stack.store();
}

// Only PM's error tells a failed query from a value of 0.
static bool is_failure(I32 value) {
    if (value) return false;
    store_pm_error();
    return OS2_Vesk_data.rc;
}

void XS_OS2_SysValues(CV*) {
    SubCall call(0, 2, "Usage: OS2::SysValues(which = -1, hwndDesktop = HWND_DESKTOP)");
    constexpr char FAILURE[] = "SysValues():";
    constexpr I32 ALL = -1;
    constexpr I32 LAST_ON_EVERY_SYSTEM = 97;
    I32 which = call.integer_or(0, ALL);
    U32 window = call.integer_or(1, pm::DESKTOP);
    auto query = entry_for<decltype(pm::query_system_value)>(Row::query_system_value, FAILURE);

    if (which != ALL) {
        // The value must be tested at once, before another PM call can change the error.
        I32 value = query(window, which);
        if (is_failure(value)) croak_with_os2error(FAILURE);
        return call.give_integer(value);
    }
    Stack stack = call.results();
    for (I32 i = 0; i < std::ssize(sv_keys); i++) {
        I32 value = query(window, i);
        // A name that starts with a digit marks an index without a setting of its own. Its zero is
        // not tested for failure, and the pair is pushed all the same.
        bool is_gap = i <= LAST_ON_EVERY_SYSTEM && is_digit(sv_keys[i][0]);
        if (!is_gap && is_failure(value)) {
            // Past 97 a failure just means that this system knows no more: if 98 fails, the list
            // ends with 98 pairs, 0 to 97. At or below 97 it is a real error.
            if (i > LAST_ON_EVERY_SYSTEM) break;
            croak_with_os2error(FAILURE);
        }
        push_pair(stack, mortal_string(sv_keys[i]), mortal_integer(value));
    }
    stack.store();
}

void XS_OS2_SysValues_set(CV*) {
    SubCall call(2, 3, "Usage: OS2::SysValues_set(which, val, hwndDesktop = HWND_DESKTOP)");
    constexpr char FAILURE[] = "SysValues_set()";
    I32 which = call[0]->integer();
    I32 value = call[1]->integer();
    U32 window = call.integer_or(2, pm::DESKTOP);
    auto set = entry_for<decltype(pm::set_system_value)>(Row::set_system_value, FAILURE);
    if (!set(window, which, value)) croak_with_pm_error(FAILURE);
    call.give_true();
}

// Sizes the arrays of both subs below, so it also bounds the count that a script may ask for.
static constexpr I32 MOST_SYSTEM_INFO = 41;

static void check_system_info(Status status) { check(status, "DosQuerySysInfo() failed"); }

void XS_OS2_SysInfo(CV*) {
    SubCall call(0, 0, "Usage: OS2::SysInfo()");
    constexpr I32 ON_EVERY_SYSTEM = 23;
    U32 values[MOST_SYSTEM_INFO];
    // Ids start at 1, so the value of id n lands in values[n - 1].
    check_system_info(host::query_system_info(1, ON_EVERY_SYSTEM, values, sizeof values));
    I32 count = ON_EVERY_SYSTEM;
    // With count at 23 this asks for id 24 and stores it in values[23].
    for (; count < MOST_SYSTEM_INFO; count++) {
        Status status = host::query_system_info(count + 1, count + 1, &values[count], sizeof *values);
        // An id unknown to this system ends the list quietly; any other error is reported.
        if (status == host::Error::BAD_PARAMETER) break;
        check_system_info(status);
    }

    Stack stack = call.results();
    for (I32 i = 0; i < count; i++) {
        // Values beyond the name table are keyed by id, not index: i = 30 gives 31.
        SV* key = i < std::ssize(SYSTEM_INFO_NAMES) ? mortal_string(SYSTEM_INFO_NAMES[i]) : mortal_integer(i + 1);
        push_pair(stack, key, mortal_unsigned(values[i]));
    }
    stack.store();
}

void XS_OS2_SysInfoFor(CV*) {
    SubCall call(1, 2, "Usage: OS2::SysInfoFor(id[,count])");
    U32 first = call[0]->integer();
    I32 count = call.integer_or(1, 1);
    // Keeps the query within the array. The first id is left for the host to judge.
    if (count < 1 || count > MOST_SYSTEM_INFO) Vesk_croak("unexpected count %d for OS2::SysInfoFor()", count);
    U32 values[MOST_SYSTEM_INFO];
    // The host takes the last id, not a count: first 5 and count 3 ask for 5 to 7.
    check_system_info(host::query_system_info(first, first + count - 1, values, sizeof values));

    Stack stack = call.results();
    for (U32 value : std::span(values, count)) stack.push(mortal_integer(value));
    stack.store();
}

void XS_OS2_BootDrive(CV*) {
    SubCall call(0, 0, "Usage: OS2::BootDrive()");
    U32 drive;
    check_system_info(
        host::query_system_info(host::SystemInfo::BOOT_DRIVE, host::SystemInfo::BOOT_DRIVE, &drive, sizeof drive));
    // Drives count from 1, so 3 gives 'c'.
    char letter = 'a' + drive - 1;
    // The single char has no terminator, so its length is passed along.
    call.give_text({&letter, 1});
}

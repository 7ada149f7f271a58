// Time: the calendar behind gmtime and localtime, and time, alarm and sleep.
//
// UTC is split by plain arithmetic, for every year that fits 32 bits. The C library is asked only for local times
// between 1901 and 2038; any other is moved into a year near the present that has the same calendar.
#include <unistd.h>

#include <cmath>

#include "io/op_support.h"

namespace {
// The fields of a struct tm, with a year that cannot overflow.
struct CalendarTime {
    int sec, min, hour, mday, mon;
    I64 year;  // since 1900
    int wday, yday, isdst;
};
}  // namespace

static constexpr NV EARLIEST_TIME = -67768100567755200.0;
static constexpr NV LATEST_TIME = 67767976233316800.0;

static constexpr int BASE_YEAR = 1900, EPOCH_YEAR = 70, LAST_SAFE_YEAR = 137;
static constexpr int EPOCH_WEEKDAY = 4;
static constexpr int SECONDS_PER_DAY = 24 * 60 * 60;
static constexpr int CYCLE_YEARS = 400, CYCLE_DAYS = 146097;
static constexpr int DECEMBER = 11;

static bool S_is_non_leap_century(I64 full_year) { return full_year % 100 == 0 && full_year % 400 != 0; }
static bool is_leap(I64 year) { return year % 4 == 0 && !S_is_non_leap_century(year + BASE_YEAR); }
static int year_length(I64 year) { return 365 + is_leap(year); }

static int days_before_month(int month, I64 year) {
    constexpr int common[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    return common[month] + (month > 1 && is_leap(year));
}

// Divides in place, rounding down, and returns the remainder, which is never negative.
static int take_remainder(I64& value, int divisor) {
    int remainder = static_cast<int>(value % divisor);
    if (remainder < 0) remainder += divisor;
    value = (value - remainder) / divisor;
    return remainder;
}

static CalendarTime S_split_time64_utc(I64 time) {
    CalendarTime split = {};
    split.sec = take_remainder(time, 60);
    split.min = take_remainder(time, 60);
    split.hour = take_remainder(time, 24);
    I64 weeks = time + EPOCH_WEEKDAY;
    split.wday = take_remainder(weeks, 7);

    // Every cycle has the same calendar, so the years are counted in the first one after the epoch.
    int day = take_remainder(time, CYCLE_DAYS);
    int year = EPOCH_YEAR;
    for (; day >= year_length(year); year++) day -= year_length(year);
    split.year = year + time * CYCLE_YEARS;
    split.yday = day;
    for (split.mon = DECEMBER; days_before_month(split.mon, year) > day;) split.mon--;
    split.mday = day - days_before_month(split.mon, year) + 1;
    return split;
}

// For a year from the epoch's on.
static I64 S_epoch_from_tm(const CalendarTime& time) {
    I64 days = days_before_month(time.mon, time.year) + time.mday - 1;
    for (int year = EPOCH_YEAR; year < time.year; year++) days += year_length(year);
    return days * SECONDS_PER_DAY + time.hour * 3600 + time.min * 60 + time.sec;
}

// Each century year that is not leap shifts the calendar by 16 places in its 28-year cycle.
static I64 S_cycle_offset_of_year(I64 full_year) {
    I64 distance = full_year - 2000 - (full_year > 2000);
    return 16 * (distance / 100 - distance / 400);
}

static int S_equivalent_safe_year(I64 full_year) {
    constexpr int safe_years[] = {2016, 2017, 2018, 2019, 2020, 2021, 2022, 2023, 2024, 2025, 2026, 2027, 2028, 2029,
                                  2030, 2031, 2032, 2033, 2034, 2035, 2036, 2037, 2010, 2011, 2012, 2013, 2014, 2015};
    I64 place = full_year + S_cycle_offset_of_year(full_year);
    if (S_is_non_leap_century(full_year)) place += 11;
    if (S_is_non_leap_century(full_year - 1)) place += 17;
    return safe_years[take_remainder(place, std::size(safe_years))];
}

static CalendarTime S_copy_tm(const tm& t) {
    return {t.tm_sec, t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon, t.tm_year, t.tm_wday, t.tm_yday, t.tm_isdst};
}

static bool S_localtime_into(time_t time, CalendarTime& out) {
    const tm* local = localtime(&time);
    out = local ? S_copy_tm(*local) : CalendarTime{};
    return local;
}

static bool S_split_time64_local(I64 time, CalendarTime& out) {
    if (time >= IV_MIN && time <= IV_MAX) return S_localtime_into(time, out);
    CalendarTime utc = S_split_time64_utc(time);
    I64 true_year = utc.year;
    if (utc.year < EPOCH_YEAR || utc.year > LAST_SAFE_YEAR)
        utc.year = S_equivalent_safe_year(utc.year + BASE_YEAR) - BASE_YEAR;
    if (!S_localtime_into(S_epoch_from_tm(utc), out)) return false;

    // Around New Year the local date may lie in a neighbouring year, whose length need not be the safe one's.
    out.year = true_year - (out.mon - utc.mon == DECEMBER) + (utc.mon - out.mon == DECEMBER);
    out.yday = days_before_month(out.mon, out.year) + out.mday - 1;
    return true;
}

static bool split_time(NV when, CalendarTime& out) {
    bool is_local = VK_op->is(OP_LOCALTIME);
    const char* name = is_local ? "localtime" : "gmtime";
    if (when < EARLIEST_TIME) {
        Vesk_ck_warner(WARN_OVERFLOW, "%s(%.0f) too small", name, when);
    } else if (when > LATEST_TIME || std::isnan(when)) {
        Vesk_ck_warner(WARN_OVERFLOW, "%s(%.0f) too large", name, when);
    } else if (!is_local) {
        out = S_split_time64_utc(static_cast<I64>(when));
        return true;
    } else if (S_split_time64_local(static_cast<I64>(when), out)) {
        return true;
    }
    Vesk_ck_warner(WARN_OVERFLOW, "%s(%.0f) failed", name, when);
    return false;
}

static SV* time_as_text(const CalendarTime& t) {
    constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return mortal(Vesk_newSVpvf("%s %s %2d %02d:%02d:%02d %.0f", days[t.wday], months[t.mon], t.mday, t.hour, t.min,
                                t.sec, static_cast<NV>(t.year + BASE_YEAR)));
}

static NV now() { return static_cast<NV>(time(nullptr)); }

OP* Vesk_pp_gmtime() {
    Stack stack;
    SV* operand = pop_optional(stack);
    CalendarTime t;
    bool is_split = split_time(operand ? std::floor(operand->number()) : now(), t);
    if (VK_op->gimme() != GIMME_LIST) return stack.finish_push(is_split ? time_as_text(t) : &VK_sv_undef);
    if (!is_split) return stack.finish();

    for (int field : {t.sec, t.min, t.hour, t.mday, t.mon}) stack.push(mortal_integer(field));
    stack.push(mortal_number(static_cast<NV>(t.year)));
    for (int field : {t.wday, t.yday, t.isdst}) stack.push(mortal_integer(field));
    return stack.finish();
}

OP* Vesk_pp_time() { return Stack().finish_push(target_number(now())); }
OP* Vesk_pp_tms() { Vesk_die("times not implemented"); }

OP* Vesk_pp_alarm() {
    Stack stack;
    int remaining = alarm(pop_integer(stack));
    return stack.finish_push(remaining < 0 ? &VK_sv_undef : target_integer(remaining));
}

OP* Vesk_pp_sleep() {
    Stack stack;
    time_t start = time(nullptr);
    if (SV* seconds = pop_optional(stack)) {
        sleep(seconds->integer());
    } else {
        pause();
    }
    return stack.finish_push(target_integer(static_cast<IV>(time(nullptr) - start)));
}

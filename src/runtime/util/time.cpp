// Normalising and formatting a time record, without asking the host about zones.
#include <cstring>

#include "runtime/internal.h"

static constexpr I64 SECONDS_PER_DAY = 86400;
static constexpr I64 DAYS_PER_YEAR = 365;
static constexpr I64 DAYS_PER_4_YEARS = 4 * DAYS_PER_YEAR + 1;
static constexpr I64 DAYS_PER_CENTURY = 25 * DAYS_PER_4_YEARS - 1;
static constexpr I64 DAYS_PER_400_YEARS = 4 * DAYS_PER_CENTURY + 1;
static constexpr I64 TM_YEAR_BASE = 1900;
static constexpr int LEAP_SECOND = 60;

static I64 floor_divide(I64 value, I64 divisor) { return value / divisor - (value % divisor < 0); }
static I64 floor_remainder(I64 value, I64 divisor) { return value - floor_divide(value, divisor) * divisor; }

// Years start on 1 March here, so that the leap day is the last; five months from then on always have 153 days.
static I64 days_before_month(I64 months_since_march) { return (153 * months_since_march + 2) / 5; }

// Day 0 is 1 March of the year 0. The month counts from 0, and both it and the day may be out of range.
static I64 day_number(I64 year, I64 month, I64 day) {
    year += floor_divide(month - 2, 12);
    I64 leap_days = floor_divide(year, 4) - floor_divide(year, 100) + floor_divide(year, 400);
    return year * DAYS_PER_YEAR + leap_days + days_before_month(floor_remainder(month - 2, 12)) + day - 1;
}

// How many whole periods `days` holds, at most `limit`; they are taken out of it.
static I64 take_periods(I64& days, I64 period, I64 limit) {
    I64 count = std::min(days / period, limit);
    days -= count * period;
    return count;
}

static void set_date(struct tm* time, I64 number) {
    I64 year = 400 * floor_divide(number, DAYS_PER_400_YEARS);
    I64 days = floor_remainder(number, DAYS_PER_400_YEARS);
    year += 100 * take_periods(days, DAYS_PER_CENTURY, 3);
    year += 4 * take_periods(days, DAYS_PER_4_YEARS, 24);
    year += take_periods(days, DAYS_PER_YEAR, 3);

    I64 months_since_march = (5 * days + 2) / 153;
    year += (months_since_march + 2) / 12;
    time->tm_year = year - TM_YEAR_BASE;
    time->tm_mon = (months_since_march + 2) % 12;
    time->tm_mday = days - days_before_month(months_since_march) + 1;
    time->tm_yday = number - day_number(year, 0, 1);
}

void Vesk_mini_mktime(struct tm* time) {
    constexpr I64 WEEKDAY_OF_DAY_0 = 3;
    bool by_day_of_year = time->tm_yday >= 0 && time->tm_mday <= 0 && time->tm_mon <= 0;
    I64 year = time->tm_year + TM_YEAR_BASE;
    I64 day =
        by_day_of_year ? day_number(year, 0, time->tm_yday + I64{1}) : day_number(year, time->tm_mon, time->tm_mday);

    I64 seconds = I64{60} * time->tm_min + I64{3600} * time->tm_hour;
    if (time->tm_sec < 0 || time->tm_sec > LEAP_SECOND) seconds += std::exchange(time->tm_sec, 0);
    day += floor_divide(seconds, SECONDS_PER_DAY);
    seconds = floor_remainder(seconds, SECONDS_PER_DAY);
    time->tm_hour = seconds / 3600;
    time->tm_min = seconds / 60 % 60;
    time->tm_sec += seconds % 60;

    set_date(time, day);
    if (time->tm_wday < 0 || time->tm_wday > 6) time->tm_wday = floor_remainder(day + WEEKDAY_OF_DAY_0, 7);
}

void Vesk_init_tm(struct tm*) {}

// The host answers 0 both for an empty result and for lack of room, so the growth is bounded by the format's length.
char* Vesk_my_strftime(const char* format, int sec, int min, int hour, int mday, int mon, int year, int wday, int yday,
                       int isdst) {
    constexpr size_t FIRST_SIZE = 64, GREATEST_EXPANSION = 100;
    struct tm time = {sec, min, hour, mday, mon, year, wday, yday, isdst};
    Vesk_init_tm(&time);
    Vesk_mini_mktime(&time);

    size_t format_length = strlen(format);
    for (size_t size = checked_add(format_length, FIRST_SIZE);; size = checked_multiply(size, 2)) {
        char* buffer = allocate<char>(size);
        if (!buffer || strftime(buffer, size, format, &time) || !format_length) return buffer;
        Vesk_mfree(buffer);
        if (size / GREATEST_EXPANSION >= format_length) return nullptr;
    }
}

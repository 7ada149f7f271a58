// The services that only extensions call: time records, callbacks, boot checks and bounded formatting.
#include <ctime>
#include <tuple>
#include <utility>

#include "interpreter.h"

using RuntimeServices = InterpreterTest;

// The weekday is passed as -1, and so is the day of the year unless a test gives one, which leaves
// both to be worked out. The text belongs to the caller and is freed here; a null result shows as
// "null", apart from an empty one.
static std::string formatted(const char* format, int sec, int mday, int mon, int year, int yday = -1) {
    char* text = Vesk_my_strftime(format, sec, 0, 0, mday, mon, year, -1, yday, 0);
    std::string result = text ? text : "null";
    Vesk_mfree(text);
    return result;
}

TEST_F(RuntimeServices, NormalisedDaysAgreeWithTheHost) {
    // The range covers some 65 years on both sides of 1970. Its largest product, 24000 * 86400 =
    // 2,073,600,000, still fits an int.
    for (int day = -24000; day < 24000; day += 7) {
        time_t seconds = day * 86400 - 3600;
        tm wanted = *gmtime(&seconds), got{};
        // Describes the same moment in fields that are out of range: day 0 is hour -1 of 1 January
        // 1970, which has to become 23:00 on 31 December 1969.
        got.tm_year = 70, got.tm_mday = day + 1, got.tm_hour = -1, got.tm_wday = got.tm_yday = -1;
        Vesk_mini_mktime(&got);
        auto fields = [](const tm& t) {
            return std::vector{t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_wday, t.tm_yday};
        };
        ASSERT_EQ(fields(got), fields(wanted)) << day;
    }
}

TEST_F(RuntimeServices, FormatsNormalisedTimes) {
    // A second of 60 is kept, as a leap second may have it, while 61 in the next case carries into
    // the minute. 2100 is no leap year, so 29 February becomes 1 March.
    EXPECT_EQ(formatted("%F %T", 60, 29, 1, 200), "2100-03-01 00:00:60");
    EXPECT_EQ(formatted("%F %T", 61, 1, 12, 99), "2000-01-01 00:01:01");
    // With a day of the month of 0 the day of the year decides. It counts from 0, so 59 is 31 + 28
    // days after 1 January: the 29th of February in a leap year.
    EXPECT_EQ(formatted("%F %a", 0, 0, 0, 100, 59), "2000-02-29 Tue");
    EXPECT_EQ(formatted("", 0, 1, 0, 100), "");
    // One %c gives 24 characters, so the result is 12 times as long as its format.
    EXPECT_EQ(formatted("%c%c%c%c%c", 0, 1, 0, 100).size(), 120u);
}

TEST_F(RuntimeServices, KeepsAWeekdayThatIsGiven) {
    // 32 January 2000 is 1 February, a Tuesday (2). The weekday 3 is in range and stays, though it
    // disagrees with the date; 7 and -1 lie outside 0..6 and are computed anew.
    for (auto [given, wanted] : {std::pair{3, 3}, {7, 2}, {-1, 2}}) {
        tm time{.tm_mday = 32, .tm_mon = 0, .tm_year = 100, .tm_wday = given, .tm_yday = -1};
        Vesk_mini_mktime(&time);
        EXPECT_EQ(std::vector({time.tm_mon, time.tm_mday, time.tm_yday, time.tm_wday}), std::vector({1, 1, 31, wanted}))
            << given;
    }
}

TEST_F(RuntimeServices, UnicodeOptionsStopAtWhiteSpace) {
    // Static, so that the lambda given to error_of can reach it without a capture.
    static const char* cursor;
    // A space or a tab ends the options and the cursor stays on it, but a newline or a carriage
    // return is passed over: "S\nD\r" gives the same flags as "SD" and is used up.
    for (auto [text, flags, rest] : {std::tuple{"", 0x5F, ""},
                                     {"SDA", 0x3F, ""},
                                     {"7", 7, ""},
                                     {"SD more", 0x1F, " more"},
                                     {"S\nD\r", 0x1F, ""},
                                     {"7\tI", 7, "\tI"},
                                     {"a", 0x100, ""}}) {
        cursor = text;
        EXPECT_EQ(Vesk_parse_unicode_opts(&cursor), static_cast<U32>(flags)) << text;
        EXPECT_STREQ(cursor, rest) << text;
    }
    for (auto [text, message] : {std::pair{"X", "Unknown Unicode option letter 'X'"},
                                 {"S\vD", "Unknown Unicode option letter '\v'"},
                                 {"7x", "Unknown Unicode option letter 'x'"},
                                 {"1024", "Unknown Unicode option value 1024"}}) {
        cursor = text;
        EXPECT_TRUE(error_of([] { Vesk_parse_unicode_opts(&cursor); }).starts_with(message)) << text;
    }
}

TEST_F(RuntimeServices, HashCopiesOwnTheirValues) {
    evaluate("%main::h = (a => 1, \"\\x{100}\" => [2], b => undef); delete $main::h{b}; 1");
    HV* original = Vesk_get_hv("main::h", 0);
    HV* copy = Vesk_newHVhv(original);
    EXPECT_EQ(copy->key_count(), 2u);
    EXPECT_EQ(text_of(copy->fetch("a")), "1");
    SV* wide = copy->fetch("\xc4\x80", true);
    ASSERT_TRUE(wide && wide->is_reference());
    // The copy is shallow: both hashes hold a reference of their own to one and the same array.
    EXPECT_EQ(wide->rv(), original->fetch("\xc4\x80", true)->rv());
    copy->fetch("a")->set_integer(5);
    EXPECT_EQ(text_of(original->fetch("a")), "1");
    release(copy);
}

TEST_F(RuntimeServices, CallbacksSeeReadsAndWrites) {
    // The callbacks are plain function pointers and cannot capture, so what they share is static.
    static IV stored;
    uvar_funcs functions{[](IV index, SV* sv) -> I32 { return sv->set_integer(stored + index), 0; },
                         [](IV, SV* sv) -> I32 { return stored = sv->integer(), 0; }, 100};
    Vesk_sv_magic(Vesk_get_sv("watched", LOOKUP_ADD), nullptr, 'U', reinterpret_cast<char*>(&functions),
                  sizeof functions);
    // The write stores 5, the read then yields 5 + 100, the index given above, and the script adds
    // 1.
    EXPECT_EQ(evaluate("$watched = 5; $watched + 1"), "106");
    EXPECT_EQ(stored, 5);
}

TEST_F(RuntimeServices, BootChecksCompareVersions) {
    static XSUB boot = [](CV*) {
        NativeCall call;
        // The arguments start one past the mark. The last argument is the length of "1.5".
        Vesk_xs_version_bootcheck(call.count(), call.mark() + 1, "1.5", 3);
        call.give_boolean(true);
    };
    Vesk_newXS("boot", boot, __FILE__);
    auto complaint = [](std::string source) {
        // Cuts off the place where the error arose, so that whole messages can be compared.
        return evaluate(("eval { " + source + " }; $@ =~ s/ at .*//sr").c_str());
    };
    EXPECT_EQ(complaint("boot('M')"), "");
    // Versions are compared by value, not as text, so 1.50 agrees with 1.5.
    EXPECT_EQ(complaint("boot('M', '1.50')"), "");
    EXPECT_EQ(complaint("boot('M', 2)"), "M object version 1.5 does not match bootstrap parameter 2");
    EXPECT_EQ(complaint("$M::VERSION = 3; boot('M')"), "M object version 1.5 does not match $M::VERSION 3");
    // $M::VERSION is still 3 from the case before, so this passes only because XS_VERSION is
    // looked at first. The two cases must keep their order.
    EXPECT_EQ(complaint("$M::XS_VERSION = 1.5; boot('M')"), "");
    EXPECT_EQ(error_of([] { Vesk_xs_apiversion_bootcheck(mortal_string("M"), "v5.16.0", 7); }), "");
    EXPECT_TRUE(error_of([] {
                    Vesk_xs_apiversion_bootcheck(mortal_string("M"), "v5.14.0", 7);
                }).starts_with("Vesk API version v5.14.0 of M does not match v5.16.0"));
}

TEST_F(RuntimeServices, StacksRefuseSizesThatWrap) {
    EXPECT_TRUE(error_of([] { Vesk_stack_grow(VK_stack_sp, VK_stack_sp, IV_MAX); }).starts_with("panic: memory wrap"));
    // With pointers of 4 bytes, 0x40000000 slots need 2^32 bytes, which a 32-bit size would count
    // as 0.
    EXPECT_TRUE(error_of([] { Vesk_tmps_grow(0x40000000); }).starts_with("panic: memory wrap"));
}

static int vformatted(char* buffer, size_t size, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int length = Vesk_my_vsnprintf(buffer, size, format, arguments);
    va_end(arguments);
    return length;
}

// Each bounded formatting dies with its own panic when the text does not fit, and a buffer of no size only measures. A
// host failure dies too, except in the stream call, which returns it.
TEST_F(RuntimeServices, BoundedFormattingRefusesWhatDoesNotFit) {
    // Room for three characters and the closing zero, so "123" just fits and "0123" does not.
    static char buffer[4];
    // A lone surrogate has no encoding, so the host's formatting fails on it whatever the size of
    // the buffer.
    static const wchar_t unencodable[] = {0xD800, 0};
    EXPECT_EQ(Vesk_my_snprintf(buffer, sizeof buffer, "%d", 123), 3);
    EXPECT_STREQ(buffer, "123");
    EXPECT_EQ(Vesk_my_snprintf(nullptr, 0, "%s", "0123456789"), 10);
    EXPECT_EQ(vformatted(nullptr, 0, "%s", "0123456789"), 10);
    EXPECT_EQ(VeskIO_sprintf(nullptr, 0, "%s", "0123456789"), 10);
    EXPECT_EQ(VeskIO_sprintf(nullptr, -1, "%s", "0123456789"), 10);
    EXPECT_EQ(VeskIO_sprintf(buffer, sizeof buffer, "%ls", unencodable), -1);

    std::pair<std::string, const char*> refusals[] = {
        {error_of([] { Vesk_my_snprintf(buffer, sizeof buffer, "%s", "0123"); }), "panic: my_snprintf buffer overflow"},
        {error_of([] { vformatted(buffer, sizeof buffer, "%s", "0123456789"); }),
         "panic: my_vsnprintf buffer overflow"},
        {error_of([] { VeskIO_sprintf(buffer, sizeof buffer, "%s", "0123"); }), "panic: vsnprintf buffer overflow"},
        {error_of([] { Vesk_my_snprintf(buffer, 0, "%ls", unencodable); }), "panic: my_snprintf buffer overflow"},
        {error_of([] { vformatted(buffer, sizeof buffer, "%ls", unencodable); }),
         "panic: my_vsnprintf buffer overflow"},
    };
    for (const auto& [error, panic] : refusals) EXPECT_TRUE(error.starts_with(panic)) << error;
}

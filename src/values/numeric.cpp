// Recognising and converting numbers in text.

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "vesk/vesk.h"

// Converts between text and numbers along two main paths. Vesk_grok_number classifies decimal text
// with a NumberScanner and yields an integer where one fits, while Vesk_my_atof2 computes a
// floating value with a DecimalReader. Binary, octal and hexadecimal text share read_digits,
// steered by a Base. Both decimal paths find the point through Vesk_grok_numeric_radix, so what
// counts as a point depends on the locale hints of the current code.
IV Vesk_cast_iv(NV number) { return cast_iv(number); }
I32 Vesk_cast_i32(NV number) { return cast_iv(number); }
UV Vesk_cast_uv(NV number) { return cast_uv(number); }
U32 Vesk_cast_ulong(NV number) { return cast_uv(number); }

static bool locale_in_force() { return VK_curcop->has_hint(Hint::LOCALE | Hint::LOCALE_PARTIAL); }
static bool has_local_radix() { return VK_numeric_radix_sv && locale_in_force(); }

// Moves the position past the point on success and leaves it alone otherwise. A plain '.' is
// accepted even when a local radix is in force.
bool Vesk_grok_numeric_radix(const char** position, const char* end) {
    std::string_view rest(*position, end);
    if (has_local_radix()) [[unlikely]] {
        std::string_view radix = VK_numeric_radix_sv->text();
        if (rest.starts_with(radix)) {
            *position += radix.size();
            return true;
        }
    }
    if (!rest.starts_with('.')) return false;
    ++*position;
    return true;
}

namespace {

// Reads the pieces of a number from left to right. Each step gives NUM_ bits, or 0 for text that is no number.
struct NumberScanner {
    const char* at;
    const char* end;
    UV value = 0;

    bool at_digit() const { return at < end && is_digit(*at); }

    bool skip_digits() {
        const char* start = at;
        while (at_digit()) at++;
        return at > start;
    }

    void skip_space() {
        while (at < end && is_space(*at)) at++;
    }

    // The word must be in lower case, since only the text is folded. On a mismatch nothing is
    // consumed, so another word can be tried at the same place.
    bool accept(std::string_view word) {
        if (static_cast<size_t>(end - at) < word.size()) return false;
        if (!std::equal(word.begin(), word.end(), at, [](char a, char b) { return a == to_lower(b); })) return false;
        at += word.size();
        return true;
    }

    // Consumes either sign but reports only a minus, so a caller that just wants to get past a
    // sign can ignore the result.
    bool sign_is_minus() {
        if (at == end || (*at != '+' && *at != '-')) return false;
        return *at++ == '-';
    }

    U32 integer_part() {
        for (; at_digit(); at++) {
            UV next;
            if (__builtin_mul_overflow(value, 10u, &next) || __builtin_add_overflow(next, UV(*at - '0'), &next)) {
                // The remaining digits are still consumed, so that a point, an exponent or
                // trailing space can be parsed after them. NUM_IN_UV is not given, which keeps the
                // partial value from the caller.
                skip_digits();
                return NUM_ABOVE_UV_MAX;
            }
            value = next;
        }
        return NUM_IN_UV;
    }

    U32 with_exponent(U32 kind) {
        if (!accept("e")) return kind;
        sign_is_minus();
        // The earlier bits are dropped: in "12e3" the scanner holds 12, which is not the number's
        // integer part. An exponent without digits, as in "1e", makes the text no number.
        return skip_digits() ? U32{NUM_NOT_INT} : 0;
    }

    U32 magnitude() {
        if (at_digit()) {
            U32 kind = integer_part();
            if (at == end) [[likely]]
                return kind;
            if (Vesk_grok_numeric_radix(&at, end)) {
                skip_digits();
                kind |= NUM_NOT_INT;
            }
            return with_exponent(kind);
        }
        // With no digits before the point, at least one must follow: ".5" passes with an integer
        // part of 0, and "." alone does not. "5." is handled above and needs none.
        if (Vesk_grok_numeric_radix(&at, end)) return skip_digits() ? with_exponent(NUM_IN_UV | NUM_NOT_INT) : 0;
        // The longer word goes first, otherwise "infinity" would stop after "inf" and be rejected
        // for the letters left over.
        if (accept("infinity") || accept("inf")) return NUM_INFINITY | NUM_NOT_INT;
        return accept("nan") ? NUM_NAN | NUM_NOT_INT : 0;
    }
};

}  // namespace

// Gives the NUM_ bits of the whole text, with white space allowed at both ends, or 0. The value
// receives the magnitude without its sign, so "-12" stores 12 and adds NUM_NEGATIVE. It is stored
// before the tail is checked: "12abc" stores 12 and returns 0, so look at the result first.
U32 Vesk_grok_number(const char* text, STRLEN length, UV* value) {
    NumberScanner scanner{text, text + length};
    scanner.skip_space();
    bool negative = scanner.sign_is_minus();
    U32 kind = scanner.magnitude();
    if (!kind) return 0;
    if (value && (kind & NUM_IN_UV)) *value = scanner.value;
    scanner.skip_space();
    if (scanner.at == scanner.end) return negative ? kind | NUM_NEGATIVE : kind;
    // The one phrase that counts as a number despite its tail. Its leading 0 has already been
    // stored as the value.
    return std::string_view(text, length) == "0 but true" ? U32{NUM_IN_UV} : 0;
}

namespace {

struct Base {
    int bits;     // to a digit
    char prefix;  // the letter that may lead the digits, with or without a 0 before it
    const char* illegal_digit;
    const char* overflow;
    const char* non_portable;

    // A digit belongs to the base if nothing is left above its bits: for octal, 7 >> 3 is 0 but 8
    // >> 3 is 1.
    bool has_digit(char c) const { return is_xdigit(c) && xdigit_value(c) >> bits == 0; }

    // After octal digits, only an 8 or a 9 looks like a mistake.
    bool complains_about(char c) const { return prefix || is_digit(c); }

    const char* skip_prefix(const char* at, const char* end) const {
        // Octal has '\0' as its prefix, so neither test applies and a leading 0 is read as an
        // ordinary digit.
        if (prefix && end - at >= 1 && to_lower(at[0]) == prefix) return at + 1;
        if (prefix && end - at >= 2 && at[0] == '0' && to_lower(at[1]) == prefix) return at + 2;
        return at;
    }
};

constexpr Base BINARY = {1, 'b', "Illegal binary digit '%c' ignored", "Integer overflow in binary number",
                         "Binary number > 0b11111111111111111111111111111111 non-portable"};
constexpr Base OCTAL = {3, '\0', "Illegal octal digit '%c' ignored", "Integer overflow in octal number",
                        "Octal number > 037777777777 non-portable"};
constexpr Base HEXADECIMAL = {4, 'x', "Illegal hexadecimal digit '%c' ignored",
                              "Integer overflow in hexadecimal number", "Hexadecimal number > 0xffffffff non-portable"};

}  // namespace

// Both length and flags work in two directions. The length comes in as the limit and goes out as
// the characters consumed, prefix and underscores included. The flags come in as SCAN_ options and
// go out as 0 or SCAN_GREATER_THAN_UV_MAX, so a caller must set them again before each call.
static UV read_digits(const Base& base, const char* text, STRLEN* length, U32* flags, NV* overflowed) {
    const char* end = text + *length;
    const char* at = *flags & SCAN_DISALLOW_PREFIX ? text : base.skip_prefix(text, end);
    NV value = 0;  // exact for as long as it fits a UV
    for (; at < end && *at; at++) {
        // An underscore passes only directly before a digit of the base: "1_0" is read whole,
        // while "1__0" stops at the first underscore.
        if (*at == '_' && (*flags & SCAN_ALLOW_UNDERSCORES) && at + 1 < end && base.has_digit(at[1])) continue;
        if (!base.has_digit(*at)) {
            if (!(*flags & SCAN_SILENT_ILLDIGIT) && base.complains_about(*at)) {
                Vesk_ck_warner(WARN_DIGIT, base.illegal_digit, *at);
            }
            break;
        }
        // Remembered from before the step, so that the overflow warning comes once, at the digit
        // that crosses the limit.
        bool fitted = value <= UV_MAX;
        value = value * (1 << base.bits) + xdigit_value(*at);
        if (fitted && value > UV_MAX) Vesk_ck_warner_d(WARN_OVERFLOW, base.overflow);
    }

    *length = at - text;
    *flags = 0;
    if (value <= UV_MAX) return static_cast<UV>(value);
    Vesk_ck_warner(WARN_PORTABLE, base.non_portable);
    *flags = SCAN_GREATER_THAN_UV_MAX;
    if (overflowed) *overflowed = value;
    return UV_MAX;
}

UV Vesk_grok_bin(const char* text, STRLEN* length, U32* flags, NV* overflowed) {
    return read_digits(BINARY, text, length, flags, overflowed);
}

UV Vesk_grok_oct(const char* text, STRLEN* length, U32* flags, NV* overflowed) {
    return read_digits(OCTAL, text, length, flags, overflowed);
}

UV Vesk_grok_hex(const char* text, STRLEN* length, U32* flags, NV* overflowed) {
    return read_digits(HEXADECIMAL, text, length, flags, overflowed);
}

static NV scan_digits(const Base& base, const char* text, STRLEN length, STRLEN* consumed) {
    // On entry a nonzero *consumed permits underscores. On return it holds the number of
    // characters read.
    U32 flags = *consumed ? U32{SCAN_ALLOW_UNDERSCORES} : 0;
    NV overflowed = 0;
    UV value = read_digits(base, text, &length, &flags, &overflowed);
    *consumed = length;
    return flags & SCAN_GREATER_THAN_UV_MAX ? overflowed : value;
}

NV Vesk_scan_bin(const char* text, STRLEN length, STRLEN* consumed) {
    return scan_digits(BINARY, text, length, consumed);
}
NV Vesk_scan_oct(const char* text, STRLEN length, STRLEN* consumed) {
    return scan_digits(OCTAL, text, length, consumed);
}
NV Vesk_scan_hex(const char* text, STRLEN length, STRLEN* consumed) {
    return scan_digits(HEXADECIMAL, text, length, consumed);
}

static NV S_scale_by_power_of_ten(NV number, I64 exponent) {
    constexpr I64 LARGEST_POWER = 308;
    if (exponent == 0 || number == 0) return number;

    // The power itself would be infinite. The larger step comes last, so that a tiny result is rounded only once.
    if (std::abs(exponent) > LARGEST_POWER) {
        I64 step = exponent < 0 ? -LARGEST_POWER : LARGEST_POWER;
        // Clamped, so the recursion goes no deeper: -320 is applied as -12 and then -308, while
        // 1000 becomes 308 twice.
        I64 rest = std::clamp(exponent - step, -LARGEST_POWER, LARGEST_POWER);
        return S_scale_by_power_of_ten(S_scale_by_power_of_ten(number, rest), step);
    }
    NV power = 1;
    NV factor = 10;
    // Squares its way through the bits: 13 is 1101 in binary, so the power is 10 * 10^4 * 10^8.
    // The last squaring may overflow to infinity, but its result is not used.
    for (auto bits = static_cast<U32>(std::abs(exponent)); bits; bits >>= 1, factor *= factor) {
        if (bits & 1) power *= factor;
    }
    // Dividing by the power rather than multiplying by its inverse avoids a second rounding, since
    // negative powers of ten have no exact binary form.
    return exponent < 0 ? number / power : number * power;
}

namespace {

// The digits on one side of the point. They are gathered in an integer for as long as it has room.
struct DigitRun {
    NV earlier = 0;
    U32 recent = 0;
    int recent_count = 0;

    // The run's value is earlier * 10^recent_count + recent, which holds after every add.
    NV value() const { return S_scale_by_power_of_ten(earlier, recent_count) + recent; }

    void add(U32 digit) {
        // Folds the digits into earlier and resets the other two fields before recent * 10 + digit
        // could pass UV_MAX.
        if (recent > (UV_MAX - 9) / 10) *this = {value()};
        recent = recent * 10 + digit;
        recent_count++;
    }
};

struct DecimalReader {
    static constexpr U32 KEPT_DIGITS = NV_DIGITS + 2;

    const char* at;
    // Shared by the runs before and after the point, so that KEPT_DIGITS limits the whole number.
    U32 significant = 0;
    bool seen_digit = false;

    // Returns how many digits were dropped. The first of them rounds the run, to even.
    STRLEN read_run(DigitRun& run) {
        for (; is_digit(*at) && significant < KEPT_DIGITS; at++) {
            seen_digit = true;
            // Leading zeros use up none of the kept digits. Those behind the point still count as
            // places in read().
            if (*at == '0' && significant == 0) continue;
            run.add(*at - '0');
            significant++;
        }
        // After a kept 7 a dropped 5 rounds up to 8, while after a kept 6 it changes nothing.
        if (is_digit(*at) && run.recent_count && (*at > '5' || (*at == '5' && run.recent % 2))) run.recent++;
        const char* first_dropped = at;
        while (is_digit(*at)) at++;
        return at - first_dropped;
    }

    // Without a local radix one character is enough to look at, and at the end of the text that is
    // the terminator, which matches no point.
    bool read_point() { return Vesk_grok_numeric_radix(&at, at + (has_local_radix() ? strlen(at) : 1)); }

    I64 read_exponent() {
        constexpr I64 SATURATED = I64{1} << 40;
        if (!seen_digit || to_lower(*at) != 'e') return 0;
        bool negative = *++at == '-';
        if (negative || *at == '+') at++;
        I64 exponent = 0;
        // The cap keeps endless exponent digits from overflowing, and is still far beyond the
        // range of an NV.
        for (; is_digit(*at); at++) exponent = std::min(exponent * 10 + (*at - '0'), SATURATED);
        return negative ? -exponent : exponent;
    }

    NV read() {
        DigitRun whole, fraction;
        I64 dropped = read_run(whole);
        I64 places = 0;
        if (read_point()) {
            const char* start = at;
            places = -I64{read_run(fraction)};
            // Places end up as the fraction digits consumed less those dropped. For "12.345e2"
            // they are 3, so the sum is 12 * 10^2 + 345 * 10^-1 = 1234.5.
            places += at - start;
        }
        I64 exponent = read_exponent();
        return S_scale_by_power_of_ten(whole.value(), exponent + dropped) +
               S_scale_by_power_of_ten(fraction.value(), exponent - places);
    }
};

}  // namespace

char* Vesk_my_atof2(const char* text, NV* result) {
    while (is_space(*text)) text++;
    bool negative = *text == '-';
    DecimalReader reader{negative || *text == '+' ? text + 1 : text};

    // Only words that may be an infinity or a NaN go to strtod, from the start of the text so that
    // it sees the sign. If it consumes nothing, the reader takes over, finds no digits and gives
    // 0.
    if (char first = to_lower(*reader.at); first == 'i' || first == 'n') {
        char* end;
        *result = strtod(text, &end);
        if (end != text) return end;
    }
    NV magnitude = reader.read();
    *result = negative ? -magnitude : magnitude;
    return const_cast<char*>(reader.at);
}

NV Vesk_my_atof(const char* text) {
    NV local;
    Vesk_my_atof2(text, &local);
    if (!VK_numeric_local || !locale_in_force()) [[likely]]
        return local;

    // Of the two readings, the one that understood the point is the further from zero.
    NV standard;
    // The switch to the standard locale has to be undone before returning, as later code expects
    // the local one. On a tie the local reading wins.
    Vesk_set_numeric_standard();
    Vesk_my_atof2(text, &standard);
    Vesk_set_numeric_local();
    return (standard < 0 && standard < local) || (standard > 0 && standard > local) ? standard : local;
}

// Numbers in text, and the casts from floating point to 32 bits. Vesk reads numbers itself, so that what counts as a
// number and how it is rounded do not depend on the C library; its casts saturate where C++ leaves the result
// undefined.
#pragma once

#include <array>
#include <bit>
#include <string_view>
#include <utility>

#include "vesk/base.h"

// What Vesk_grok_number found. No bit at all means that the text is not a number.
enum : U32 {
    NUM_IN_UV = 0x01,  // the integer part fits a UV and was stored
    NUM_ABOVE_UV_MAX = 0x02,
    NUM_NOT_INT = 0x04,  // a point, an exponent, infinity or not-a-number
    NUM_NEGATIVE = 0x08,
    NUM_INFINITY = 0x10,
    NUM_NAN = 0x20,
};

// The flags word of Vesk_grok_bin, Vesk_grok_oct and Vesk_grok_hex, which is rewritten on the way out.
enum : U32 {
    SCAN_ALLOW_UNDERSCORES = 0x1,
    SCAN_DISALLOW_PREFIX = 0x2,
    SCAN_SILENT_ILLDIGIT = 0x4,

    SCAN_GREATER_THAN_UV_MAX = 0x2,  // out: the value is in the floating result
};

inline constexpr int NV_DIGITS = 15;  // significant digits of a number written as text

VESK_API U32 Vesk_grok_number(const char* text, STRLEN length, UV* value);

// Does a result of Vesk_grok_number say that the stored value, with the sign, is the whole number?
constexpr bool is_plain_integer(U32 kind) { return (kind & (NUM_IN_UV | NUM_NOT_INT)) == NUM_IN_UV; }

// Steps over a decimal point: ".", or the locale's own under "use locale".
VESK_API bool Vesk_grok_numeric_radix(const char** position, const char* end);

// *length gives the bytes available and receives the bytes consumed.
VESK_API UV Vesk_grok_bin(const char* text, STRLEN* length, U32* flags, NV* overflowed);
VESK_API UV Vesk_grok_oct(const char* text, STRLEN* length, U32* flags, NV* overflowed);
VESK_API UV Vesk_grok_hex(const char* text, STRLEN* length, U32* flags, NV* overflowed);

// The older forms. Underscores are allowed when *consumed is not 0 on the way in.
VESK_API NV Vesk_scan_bin(const char* text, STRLEN length, STRLEN* consumed);
VESK_API NV Vesk_scan_oct(const char* text, STRLEN length, STRLEN* consumed);
VESK_API NV Vesk_scan_hex(const char* text, STRLEN length, STRLEN* consumed);

// The number at the start of a NUL-terminated text. Vesk_my_atof2 returns where it ends.
VESK_API NV Vesk_my_atof(const char* text);
VESK_API char* Vesk_my_atof2(const char* text, NV* result);

VESK_API IV Vesk_cast_iv(NV number);
VESK_API I32 Vesk_cast_i32(NV number);
VESK_API UV Vesk_cast_uv(NV number);
VESK_API U32 Vesk_cast_ulong(NV number);

inline constexpr NV IV_MAX_PLUS_1 = 2147483648.0;
inline constexpr NV UV_MAX_PLUS_1 = 4294967296.0;
inline constexpr NV NV_EXACT_INTEGERS = 9007199254740992.0;  // below 2^53 a double holds every integer

// Truncates toward zero. The 32 bits are the same for either cast: what is out of range sticks at IV_MIN below and at
// UV_MAX above, and not-a-number is 0.
constexpr IV cast_iv(NV number) {
    if (number < IV_MAX_PLUS_1) [[likely]]
        return number < -IV_MAX_PLUS_1 ? IV_MIN : static_cast<IV>(number);
    if (number < UV_MAX_PLUS_1) return static_cast<IV>(static_cast<UV>(number));
    return number > 0 ? -1 : 0;
}
constexpr UV cast_uv(NV number) { return static_cast<UV>(cast_iv(number)); }

// Room for any IV or UV in decimal.
using DecimalBuffer = char[12];

inline constexpr unsigned UV_DECIMAL_DIGITS = 10;
inline constexpr unsigned DECIMAL_BASE = 10;

// "00" to "99", so that each division yields two digits.
inline constexpr auto DIGIT_PAIRS = [] {
    std::array<char, 2 * DECIMAL_BASE * DECIMAL_BASE> pairs{};
    for (unsigned i = 0; i < DECIMAL_BASE * DECIMAL_BASE; i++) {
        pairs[2 * i] = static_cast<char>('0' + i / DECIMAL_BASE);
        pairs[2 * i + 1] = static_cast<char>('0' + i % DECIMAL_BASE);
    }
    return pairs;
}();

inline constexpr auto POWERS_OF_TEN = [] {
    std::array<UV, UV_DECIMAL_DIGITS> powers{};
    UV power = 1;
    for (UV& slot : powers) slot = std::exchange(power, power * DECIMAL_BASE);
    return powers;
}();

// How many digits the number has in decimal. The count of bits times log10(2), which 1233 / 4096 is close enough to,
// gives the count of digits or one less; a look at the power of ten settles which. Nought has one digit, as one
// has.
constexpr unsigned decimal_length(UV number) {
    constexpr unsigned log10_of_2_scaled = 1233, log10_scale_bits = 12;
    UV nonzero = number | 1;
    unsigned guess = (std::bit_width(nonzero) * log10_of_2_scaled) >> log10_scale_bits;
    return guess + 1 - (nonzero < POWERS_OF_TEN[guess]);
}

// Writes the digits so that they end just before `end`, and gives where they start.
inline char* write_decimal_before(char* end, UV number) {
    constexpr UV pair_base = DECIMAL_BASE * DECIMAL_BASE;
    while (number >= pair_base) {
        const char* pair = &DIGIT_PAIRS[2 * (number % pair_base)];
        number /= pair_base;
        end -= 2;
        end[0] = pair[0];
        end[1] = pair[1];
    }
    if (number >= DECIMAL_BASE) {
        end -= 2;
        end[0] = DIGIT_PAIRS[2 * number];
        end[1] = DIGIT_PAIRS[2 * number + 1];
    } else {
        *--end = static_cast<char>('0' + number);
    }
    return end;
}

// The magnitude of an integer, and whether it takes a minus sign.
struct SignedMagnitude {
    UV magnitude;
    bool negative;
};
constexpr SignedMagnitude signed_magnitude(IV integer, bool is_unsigned) {
    bool negative = !is_unsigned && integer < 0;
    return {negative ? 0u - static_cast<UV>(integer) : static_cast<UV>(integer), negative};
}

// Writes the digits, and a minus sign if need be, at the end of the buffer. No NUL follows them.
inline std::string_view integer_to_decimal(DecimalBuffer& buffer, IV integer, bool is_unsigned) {
    auto [magnitude, negative] = signed_magnitude(integer, is_unsigned);
    char* end = buffer + sizeof buffer;
    char* start = write_decimal_before(end, magnitude);
    if (negative) *--start = '-';
    return {start, static_cast<size_t>(end - start)};
}

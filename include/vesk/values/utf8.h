// The UTF-8 codec. Vesk's UTF-8 is an extended form of one to seven bytes that covers every 32-bit code point.
// A string is not trusted to be well formed: the decoder names each malformation, and the first byte alone decides how
// far a step goes. The "uvchr" and "uvuni" routines are the same operations under two names.
#pragma once

#include <cstring>

#include "vesk/base.h"

// The length of a sequence by its first byte; a stray continuation byte counts as one character.
VESK_API const U8 VK_utf8skip[256];

inline constexpr STRLEN UTF8_MAX_BYTES = 13;                       // the longest sequence that is ever read
inline constexpr STRLEN UTF8_MAX_CASE_BYTES = 3 * UTF8_MAX_BYTES;  // the longest result of a case mapping
inline constexpr STRLEN UTF8_MALFORMED = static_cast<STRLEN>(-1);  // as a length

inline constexpr UV UNICODE_MAX = 0x10FFFF;
inline constexpr UV UNICODE_REPLACEMENT = 0xFFFD;

enum : U32 {
    ENCODE_WARN_SURROGATE = 0x01,
    ENCODE_WARN_NONCHAR = 0x02,
    ENCODE_WARN_ABOVE_UNICODE = 0x04,
    ENCODE_WARN_FE_FF = 0x08,  // the seven-byte form
    ENCODE_DISALLOW_SURROGATE = 0x10,
    ENCODE_DISALLOW_NONCHAR = 0x20,
    ENCODE_DISALLOW_ABOVE_UNICODE = 0x40,
    ENCODE_DISALLOW_FE_FF = 0x80,
};

enum : U32 {
    DECODE_ALLOW_EMPTY = 0x0001,
    DECODE_ALLOW_CONTINUATION = 0x0002,  // these three give U+FFFD
    DECODE_ALLOW_NON_CONTINUATION = 0x0004,
    DECODE_ALLOW_SHORT = 0x0008,
    DECODE_ALLOW_OVERLONG = 0x0010,
    DECODE_DISALLOW_SURROGATE = 0x0020,
    DECODE_WARN_SURROGATE = 0x0040,
    DECODE_DISALLOW_NONCHAR = 0x0080,
    DECODE_WARN_NONCHAR = 0x0100,
    DECODE_DISALLOW_ABOVE_UNICODE = 0x0200,
    DECODE_WARN_ABOVE_UNICODE = 0x0400,
    DECODE_DISALLOW_FE_FF = 0x0800,
    DECODE_WARN_FE_FF = 0x1000,
    DECODE_CHECK_ONLY = 0x2000,  // no message; a malformation has the length UTF8_MALFORMED

    // Includes DECODE_CHECK_ONLY, so a loop must not add the length blindly: utf8_next takes care of that.
    DECODE_ALLOW_ANY = 0xFFFFE01F,
};

enum : U32 { DISPLAY_PRINTABLE = 0x1, DISPLAY_BACKSLASH = 0x2 };

enum : U32 {
    FOLD_CMP_NO_ASCII_MIX = 0x1,  // ASCII matches only ASCII
    FOLD_CMP_LOCALE = 0x2,
    FOLD_CMP_FIRST_FOLDED = 0x4,
    FOLD_CMP_SECOND_FOLDED = 0x8,
};

// Encoding. The destination needs room for seven bytes and gets no NUL. The result points past the character, or is
// null when the flags refuse it.
VESK_API U8* Vesk_uvuni_to_utf8_flags(U8* destination, UV code, U32 flags);
VESK_API U8* Vesk_uvchr_to_utf8_flags(U8* destination, UV code, U32 flags);
VESK_API U8* Vesk_uvchr_to_utf8(U8* destination, UV code);

// Decoding. A malformation gives 0. The length pointer may be null.
VESK_API UV Vesk_utf8n_to_uvuni(const U8* text, STRLEN available, STRLEN* length, U32 flags);
VESK_API UV Vesk_utf8n_to_uvchr(const U8* text, STRLEN available, STRLEN* length, U32 flags);

// These warn if utf8 warnings are on and allow anything if they are off.
VESK_API UV Vesk_utf8_to_uvchr_buf(const U8* text, const U8* end, STRLEN* length);
VESK_API UV Vesk_utf8_to_uvuni_buf(const U8* text, const U8* end, STRLEN* length);
VESK_API UV Vesk_valid_utf8_to_uvchr(const U8* text, STRLEN* length);
VESK_API UV Vesk_valid_utf8_to_uvuni(const U8* text, STRLEN* length);
VESK_API UV Vesk_utf8_to_uvchr(const U8* text, STRLEN* length);
VESK_API UV Vesk_utf8_to_uvuni(const U8* text, STRLEN* length);

// The length of the well-formed character at text, or 0.
VESK_API STRLEN Vesk_is_utf8_char_buf(const U8* text, const U8* end);
VESK_API STRLEN Vesk_is_utf8_char(const U8* text);

// For these three a length of 0 means "up to the NUL".
VESK_API bool Vesk_is_utf8_string(const U8* text, STRLEN length);
VESK_API bool Vesk_is_utf8_string_loclen(const U8* text, STRLEN length, const U8** stop, STRLEN* characters);
VESK_API bool Vesk_is_ascii_string(const U8* text, STRLEN length);

VESK_API STRLEN Vesk_utf8_length(const U8* start, const U8* end);
VESK_API IV Vesk_utf8_distance(const U8* a, const U8* b);    // characters from b to a
VESK_API U8* Vesk_utf8_hop(const U8* text, I32 characters);  // tests no bound

// 0 when equal, -1 or 1 when one is a prefix of the other, else -2 or 2. Negative means that the bytes sort first.
VESK_API int Vesk_bytes_cmp_utf8(const U8* bytes, STRLEN bytes_length, const U8* utf8, STRLEN utf8_length);

// In place. A character above 255 gives null and the length UTF8_MALFORMED, with the text untouched.
VESK_API U8* Vesk_utf8_to_bytes(U8* text, STRLEN* length);
// A new buffer for Vesk_mfree, with *is_utf8 cleared; or the text itself when it cannot or need not be converted.
VESK_API U8* Vesk_bytes_from_utf8(const U8* text, STRLEN* length, bool* is_utf8);
// Always a new buffer for Vesk_mfree.
VESK_API U8* Vesk_bytes_to_utf8(const U8* text, STRLEN* length);

// Big-endian units; the destination needs three bytes for every two. The reversed form swaps the source's bytes first.
VESK_API U8* Vesk_utf16_to_utf8(U8* source, U8* destination, I32 bytes, I32* written);
VESK_API U8* Vesk_utf16_to_utf8_reversed(U8* source, U8* destination, I32 bytes, I32* written);

// Warns about what should not leave the program; true if there was nothing to say.
VESK_API bool Vesk_check_utf8_print(const U8* text, STRLEN length);

// Renders text for a diagnostic, cut with "..." after about limit bytes (0: never).
VESK_API char* Vesk_pv_uni_display(SV* target, const U8* text, STRLEN length, STRLEN limit, U32 flags);
VESK_API char* Vesk_sv_uni_display(SV* target, SV* source, STRLEN limit, U32 flags);

// Compares under full case folding. A string with a length must be matched to its end; one without may be read as far
// as *end. On success *end1 and *end2, where given, receive the positions reached.
VESK_API I32 Vesk_foldEQ_utf8_flags(const char* s1, char** end1, UV length1, bool utf8_1, const char* s2, char** end2,
                                    UV length2, bool utf8_2, U32 flags);

constexpr bool is_surrogate(UV code) { return code >= 0xD800 && code <= 0xDFFF; }
constexpr bool is_above_unicode(UV code) { return code > UNICODE_MAX; }
constexpr bool is_noncharacter(UV code) {
    return (code >= 0xFDD0 && code <= 0xFDEF) || (code <= UNICODE_MAX && (code & 0xFFFE) == 0xFFFE);
}

constexpr bool utf8_is_invariant(U8 byte) { return byte < 0x80; }
constexpr bool utf8_is_continuation(U8 byte) { return (byte & 0xC0) == 0x80; }
constexpr bool utf8_is_start(U8 byte) { return byte >= 0xC2; }
constexpr bool utf8_is_latin1_start(U8 byte) { return (byte & 0xFE) == 0xC2; }  // of a character from 128 to 255
constexpr bool utf8_is_above_latin1(U8 byte) { return byte >= 0xC4; }

// The two-byte form.
constexpr U8 utf8_lead_byte(UV code) { return static_cast<U8>(0xC0 | code >> 6); }
constexpr U8 utf8_trail_byte(UV code) { return static_cast<U8>(0x80 | (code & 0x3F)); }
constexpr UV utf8_from_pair(U8 lead, U8 trail) { return (lead & 0x1Fu) << 6 | (trail & 0x3Fu); }

// Decoding a longer form: the start byte's bits for a sequence of `length` bytes, then six bits from each that follows.
constexpr UV utf8_start_bits(U8 start, STRLEN length) { return start & 0x7Fu >> length; }
constexpr UV utf8_add_continuation(UV code, U8 continuation) { return code << 6 | (continuation & 0x3Fu); }

inline STRLEN utf8_skip(const U8* text) { return VK_utf8skip[*text]; }
inline STRLEN utf8_skip(const char* text) { return utf8_skip(as_bytes(text)); }

// The bytes that a code point takes.
constexpr STRLEN utf8_size(UV code) {
    if (code < 0x80) return 1;
    if (code < 0x800) return 2;
    if (code < 0x10000) return 3;
    if (code < 0x200000) return 4;
    if (code < 0x4000000) return 5;
    return code < 0x80000000 ? 6 : 7;
}

// Encodes without any check and returns the position after the character.
inline U8* utf8_put(U8* destination, UV code) {
    if (code < 0x80) [[likely]] {
        *destination = static_cast<U8>(code);
        return destination + 1;
    }
    STRLEN size = utf8_size(code);
    for (STRLEN i = size - 1; i > 0; i--, code >>= 6) destination[i] = utf8_trail_byte(code);
    *destination = static_cast<U8>(0xFF00 >> size | code);
    return destination + size;
}
inline char* utf8_put(char* destination, UV code) { return as_chars(utf8_put(as_bytes(destination), code)); }

// Whether a well-formed pair of bytes starts at cursor: such a character decodes the same whatever the flags ask.
inline bool utf8_starts_pair(const U8* cursor, const U8* end) {
    return end - cursor >= 2 && cursor[0] >= 0xC2 && cursor[0] <= 0xDF && utf8_is_continuation(cursor[1]);
}

inline UV utf8_take_pair(const U8*& cursor) {
    UV code = utf8_from_pair(cursor[0], cursor[1]);
    cursor += 2;
    return code;
}

// Decodes the character at cursor, which is before end, and steps over it: always by at least one byte.
inline UV utf8_next(const U8*& cursor, const U8* end, U32 flags) {
    if (utf8_is_invariant(*cursor)) [[likely]]
        return *cursor++;
    if (utf8_starts_pair(cursor, end)) return utf8_take_pair(cursor);
    STRLEN length;
    UV code = Vesk_utf8n_to_uvuni(cursor, end - cursor, &length, flags);
    cursor += length == UTF8_MALFORMED ? 1 : length;
    return code;
}

// The same, leaving it to the utf8 warnings whether a malformation is reported.
inline UV utf8_next(const U8*& cursor, const U8* end) {
    if (utf8_is_invariant(*cursor)) [[likely]]
        return *cursor++;
    if (utf8_starts_pair(cursor, end)) return utf8_take_pair(cursor);
    STRLEN length;
    UV code = Vesk_utf8_to_uvuni_buf(cursor, end, &length);
    cursor += length == UTF8_MALFORMED ? 1 : length;
    return code;
}

// The start of the character before cursor, which is after start.
inline const U8* utf8_previous(const U8* cursor, const U8* start) {
    do {
        cursor--;
    } while (cursor > start && utf8_is_continuation(*cursor));
    return cursor;
}

// The first byte of 0x80 or more, or end. Looks at a word at a time.
inline const U8* skip_ascii(const U8* text, const U8* end) {
    for (U32 word; end - text >= 4; text += 4) {
        memcpy(&word, text, sizeof word);
        if (word & 0x80808080) break;
    }
    while (text < end && utf8_is_invariant(*text)) text++;
    return text;
}

inline bool is_all_ascii(std::string_view text) {
    return skip_ascii(as_bytes(text.begin()), as_bytes(text.end())) == as_bytes(text.end());
}

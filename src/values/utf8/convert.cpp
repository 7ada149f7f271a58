// Between UTF-8 and bytes or UTF-16; comparing and displaying UTF-8 text.

#include <optional>
#include <utility>

#include "values/utf8/messages.h"
#include "vesk/vesk.h"

// Compares and converts between UTF-8, Latin-1 bytes and UTF-16, and checks or escapes UTF-8 text
// for output. Narrowing to bytes takes two passes: the first finds whether the whole text fits
// into Latin-1 and how long it becomes, and the second writes, so a text that does not fit is left
// untouched. Widening goes through utf8_put. The output routines walk the text by its start bytes
// and decode characters on the way to report or display them.
[[gnu::cold]] static void warn_of_broken_pair(const U8* pair, const U8* end) {
    if (pair + 1 == end) return warn_in_running_op(WARN_UTF8, UNEXPECTED_END_TEXT);
    Vesk_ck_warner_d(WARN_UTF8,
                     "Malformed UTF-8 character (unexpected non-continuation byte 0x%02x, immediately after start byte "
                     "0x%02x)%s%s",
                     pair[1], pair[0], VK_op ? " in " : "", VK_op ? Vesk_op_description(VK_op) : "");
}

// Such a pair stands for a code point from U+0080 to U+00FF. The end is tested before the second
// byte is read.
static bool is_latin1_pair(const U8* text, const U8* end) {
    return utf8_is_latin1_start(text[0]) && text + 1 < end && utf8_is_continuation(text[1]);
}

// Returns 2 or -2 when a character differs, 1 or -1 when one text is a prefix of the other, and 0
// when they are equal. The byte E9 equals the pair C3 A9.
int Vesk_bytes_cmp_utf8(const U8* bytes, STRLEN bytes_length, const U8* utf8, STRLEN utf8_length) {
    const U8* bytes_end = bytes + bytes_length;
    const U8* utf8_end = utf8 + utf8_length;
    for (; bytes < bytes_end && utf8 < utf8_end; bytes++, utf8++) {
        UV code = *utf8;
        if (!utf8_is_invariant(*utf8)) {
            if (!is_latin1_pair(utf8, utf8_end)) {
                // A start byte outside the Latin-1 range gets no warning: a character above U+00FF
                // simply sorts after whatever byte it is compared with.
                if (utf8_is_latin1_start(*utf8)) warn_of_broken_pair(utf8, utf8_end);
                return -2;
            }
            code = utf8_from_pair(utf8[0], utf8[1]);
            utf8++;
        }
        if (*bytes != code) return *bytes < code ? -2 : 2;
    }
    return (bytes < bytes_end) - (utf8 < utf8_end);
}

// The text's length as Latin-1, if it can be written so.
static std::optional<STRLEN> narrow_length(const U8* text, STRLEN length) {
    const U8* end = text + length;
    // Each pair shrinks to one byte, so the length drops by one for it: C3 A9 21 goes from 3 to 2.
    for (; (text = skip_ascii(text, end)) < end; text += 2, length--) {
        if (!is_latin1_pair(text, end)) return std::nullopt;
    }
    return length;
}

// out may be the same buffer as text, because a character takes at least one byte to read and one
// to write, so writing cannot overtake reading. There must be room for the NUL after the last
// character.
static U8* narrow(U8* out, const U8* text, STRLEN characters) {
    for (STRLEN i = 0; i < characters; i++) {
        U8 byte = *text++;
        out[i] = utf8_is_invariant(byte) ? byte : utf8_from_pair(byte, *text++);
    }
    out[characters] = '\0';
    return out;
}

// Converts in place. If the text does not fit into Latin-1, the result is null, the length is
// UTF8_MALFORMED and the text is unchanged.
U8* Vesk_utf8_to_bytes(U8* text, STRLEN* length) {
    std::optional<STRLEN> characters = narrow_length(text, *length);
    *length = characters.value_or(UTF8_MALFORMED);
    return characters ? narrow(text, text, *characters) : nullptr;
}

U8* Vesk_bytes_from_utf8(const U8* text, STRLEN* length, bool* is_utf8) {
    std::optional<STRLEN> characters = *is_utf8 ? narrow_length(text, *length) : std::nullopt;
    // The same pointer comes back, with length and flag unchanged, if there was nothing to convert
    // or it could not be done. A different pointer is a new buffer, which the caller has to free.
    if (!characters) return const_cast<U8*>(text);
    *is_utf8 = false;
    *length = *characters;
    return narrow(allocate<U8>(checked_add(*characters, 1)), text, *characters);
}

U8* Vesk_bytes_to_utf8(const U8* text, STRLEN* length) {
    // A Latin-1 byte takes at most two bytes in UTF-8, and one more is needed for the NUL, which
    // the returned length leaves out.
    U8* start = allocate<U8>(checked_add(checked_multiply(*length, 2), 1));
    U8* out = start;
    for (U8 byte : std::span(text, *length)) out = utf8_put(out, byte);
    *out = '\0';
    *length = out - start;
    return start;
}

// Reads the units with the high byte first. One unit can become three bytes, so destination needs
// room for one and a half times the source.
U8* Vesk_utf16_to_utf8(U8* source, U8* destination, I32 bytes, I32* written) {
    constexpr UV HIGH = 0xD800, LOW = 0xDC00, FIRST_PAIRED = 0x10000;
    if (bytes % 2) Vesk_croak("panic: utf16_to_utf8: odd bytelen %lu", bytes);

    const U8* end = source + bytes;
    auto next_unit = [&]() -> UV {
        source += 2;
        return source[-2] << 8 | source[-1];
    };
    U8* out = destination;
    while (source < end) {
        UV code = next_unit();
        if (is_surrogate(code)) {
            // A low surrogate that comes first, or a high one at the end, leaves low at 0, which
            // the next test rejects.
            UV low = code < LOW && source < end ? next_unit() : 0;
            if (low < LOW || !is_surrogate(low)) Vesk_croak("Malformed UTF-16 surrogate");
            // D83D DE00 gives 0xF400 + 0x200 + 0x10000, which is U+1F600.
            code = ((code - HIGH) << 10) + (low - LOW) + FIRST_PAIRED;
        }
        out = utf8_put(out, code);
    }
    if (written) *written = out - destination;
    return out;
}

U8* Vesk_utf16_to_utf8_reversed(U8* source, U8* destination, I32 bytes, I32* written) {
    if (bytes % 2) Vesk_croak("panic: utf16_to_utf8_reversed: odd bytelen %lu", bytes);
    // The swap is done in the source itself, which stays swapped afterwards. An odd length has to
    // be refused first, or the last swap would reach past the end.
    for (I32 i = 0; i < bytes; i += 2) std::swap(source[i], source[i + 1]);
    return Vesk_utf16_to_utf8(source, destination, bytes, written);
}

// Returns whether a warning was issued, so a suspect character whose category is disabled counts
// as clean.
static bool complain_of_printing(const U8* text) {
    // Surrogates begin with ED, and noncharacters and code points above Unicode with higher bytes,
    // so smaller start bytes need no decoding.
    constexpr U8 FIRST_SUSPECT = 0xED;
    if (text[0] < FIRST_SUSPECT) return false;

    const U8* end = text + utf8_skip(text);
    if (starts_above_unicode(text)) {
        if (!Vesk_ckwarn_d(WARN_NON_UNICODE)) return false;
        Vesk_warner(WARN_NON_UNICODE, ABOVE_UNICODE_TEXT, Vesk_utf8_to_uvchr_buf(text, end, nullptr));
        return true;
    }
    UV code = Vesk_utf8n_to_uvuni(text, end - text, nullptr, DECODE_CHECK_ONLY);
    if (is_surrogate(code) && Vesk_ckwarn_d(WARN_SURROGATE)) {
        Vesk_warner(WARN_SURROGATE, "Unicode surrogate U+%04lX is illegal in UTF-8", code);
        return true;
    }
    if (is_noncharacter(code) && Vesk_ckwarn_d(WARN_NONCHAR)) {
        Vesk_warner(WARN_NONCHAR, NONCHARACTER_TEXT, code);
        return true;
    }
    return false;
}

bool Vesk_check_utf8_print(const U8* text, STRLEN length) {
    const U8* end = text + length;
    bool clean = true;
    for (; (text = skip_ascii(text, end)) < end; text += utf8_skip(text)) {
        // Tested before complain_of_printing, which reads as many bytes as the start byte
        // promises. A cut-off character ends the walk, whereas the other complaints let it go on.
        if (utf8_skip(text) > static_cast<STRLEN>(end - text)) {
            Vesk_ck_warner_d(WARN_UTF8, "%s in %s", UNEXPECTED_END_TEXT, VK_op ? Vesk_op_description(VK_op) : "print");
            return false;
        }
        if (complain_of_printing(text)) clean = false;
    }
    return clean;
}

static void display_character(SV* target, UV code, U32 flags) {
    // The two strings run in parallel: the position of a character in the first picks its letter
    // in the second.
    constexpr std::string_view escaped = "\a\t\n\f\r\\";
    constexpr std::string_view letters = "atnfr\\";
    // The ASCII test must precede the cast, or U+010A would be cut down to a newline.
    size_t escape =
        is_ascii(code) && (flags & DISPLAY_BACKSLASH) ? escaped.find(static_cast<char>(code)) : escaped.npos;
    if (escape != escaped.npos) {
        Vesk_sv_catpvf(target, "\\%c", letters[escape]);
    } else if ((flags & DISPLAY_PRINTABLE) && is_print(code)) {
        Vesk_sv_catpvf(target, "%c", code);
    } else {
        Vesk_sv_catpvf(target, "\\x{%lx}", code);
    }
}

char* Vesk_pv_uni_display(SV* target, const U8* text, STRLEN length, STRLEN limit, U32 flags) {
    // The target is emptied first, so text must not point into it.
    target->set_text("", false);
    for (const U8* end = text + length; text < end; text += utf8_skip(text)) {
        // The limit is in bytes of output, with 0 for none. It is tested before a character is
        // added, so the last one and the dots may go beyond it.
        if (limit && target->cur() >= limit) {
            target->append("...");
            break;
        }
        display_character(target, Vesk_utf8_to_uvchr_buf(text, end, nullptr), flags);
    }
    return target->pv();
}

char* Vesk_sv_uni_display(SV* target, SV* source, STRLEN limit, U32 flags) {
    return Vesk_pv_uni_display(target, as_bytes(source->pv()), source->cur(), limit, flags);
}

// Encoding, decoding, validating and measuring UTF-8.

#include <algorithm>

#include "values/utf8/messages.h"
#include "vesk/vesk.h"

// Turns code points into UTF-8 and back, and checks, counts and steps over characters. Decoding
// has two stages: decode_short handles well-formed sequences of up to four bytes, and whatever it
// rejects, or whatever the caller's flags want examined, goes to a Decoder, which works out what
// is wrong and whether the flags tolerate it. The validating functions are built on the same
// decoder in its check-only mode. Counting and hopping trust the start bytes and do not validate.
constexpr UV SEVEN_BYTE_START = 0x80000000;

// The text is passed as an argument and not as the format, so a percent sign in it is harmless.
void warn_in_running_op(U32 categories, const char* text) {
    if (VK_op) {
        Vesk_ck_warner_d(categories, "%s in %s", text, Vesk_op_description(VK_op));
    } else {
        Vesk_ck_warner_d(categories, "%s", text);
    }
}

// Decides by the kind of code point whether the flags permit it. Warning and refusing have
// separate flags, so a code point may be reported and still be encoded.
static bool may_encode(UV code, U32 flags) {
    if (!Vesk_ckwarn_d(warn_categories(WARN_UTF8, WARN_SURROGATE, WARN_NON_UNICODE, WARN_NONCHAR))) return true;
    if (is_surrogate(code)) {
        if (flags & ENCODE_WARN_SURROGATE) Vesk_ck_warner_d(WARN_SURROGATE, SURROGATE_TEXT, code);
        return !(flags & ENCODE_DISALLOW_SURROGATE);
    }
    if (is_above_unicode(code)) {
        // Below 0x80000000 six bytes are enough and the start byte is under 0xFE, so the flags
        // about FE and FF do not apply. 0x110000, for instance, is F4 90 80 80, and a caller that
        // disallows just FE and FF still gets it.
        if (code < SEVEN_BYTE_START) flags &= ~(ENCODE_WARN_FE_FF | ENCODE_DISALLOW_FE_FF);
        if (flags & (ENCODE_WARN_ABOVE_UNICODE | ENCODE_WARN_FE_FF)) {
            Vesk_ck_warner_d(WARN_NON_UNICODE, ABOVE_UNICODE_TEXT, code);
        }
        return !(flags & (ENCODE_DISALLOW_ABOVE_UNICODE | ENCODE_DISALLOW_FE_FF));
    }
    if (!is_noncharacter(code)) return true;
    if (flags & ENCODE_WARN_NONCHAR) Vesk_ck_warner_d(WARN_NONCHAR, NONCHARACTER_TEXT, code);
    return !(flags & ENCODE_DISALLOW_NONCHAR);
}

// With no flags the checks are skipped altogether. The result points past the last byte written,
// or is null if the code point was refused, in which case nothing has been written.
U8* Vesk_uvuni_to_utf8_flags(U8* destination, UV code, U32 flags) {
    return !flags || may_encode(code, flags) ? utf8_put(destination, code) : nullptr;
}

U8* Vesk_uvchr_to_utf8_flags(U8* destination, UV code, U32 flags) {
    return Vesk_uvuni_to_utf8_flags(destination, code, flags);
}

U8* Vesk_uvchr_to_utf8(U8* destination, UV code) { return utf8_put(destination, code); }

namespace {

// One sequence, looked at with every flag in mind. Each test answers whether decoding may go on, and may leave a
// message; only the last one is issued.
struct Decoder {
    const U8* text;
    STRLEN available;
    U32 flags;

    UV code = 0;
    // The length promised by the start byte. consumed counts the bytes that really belong to the
    // sequence, start byte included, and the two differ when it is cut short or broken.
    STRLEN expected = 0;
    STRLEN consumed = 0;
    // Points at the latest continuation byte that pushed bits out of the top of code; null means
    // that the value fits.
    const U8* overflow_at = nullptr;
    // Mortal, so the decoder need not release it. A later report replaces an earlier one.
    SV* message = nullptr;
    U32 message_categories = 0;

    template <class... Arguments>
    void report(U32 categories, const char* format, Arguments... arguments) {
        // A silent check or a disabled category leaves a message from an earlier test in place.
        if ((flags & DECODE_CHECK_ONLY) || !Vesk_ckwarn_d(categories)) return;
        message = mortal(Vesk_newSVpvf(format, arguments...));
        message_categories = categories;
    }

    // MALFORMED_TEXT is supplied as the first argument, so a format passed here must begin with
    // %s. Returning false lets callers write the report as their answer.
    template <class... Arguments>
    bool malformed(const char* format, Arguments... arguments) {
        report(WARN_UTF8, format, MALFORMED_TEXT, arguments...);
        return false;
    }

    // Serves both truncated and overlong sequences. E2 82 at the end of the text gives "2 bytes,
    // need 3", while the overlong C1 81 gives "2 bytes, need 1".
    bool wrong_length(STRLEN found, STRLEN needed) {
        return malformed("%s (%d byte%s, need %d, after start byte 0x%02x)", found, found == 1 ? "" : "s", needed,
                         text[0]);
    }

    // Expects consumed to be 1 already. E2 82 AC starts with the bits 2, then becomes 0x82 and
    // finally 0x20AC.
    void gather() {
        expected = utf8_skip(text);
        code = utf8_start_bits(text[0], expected);
        // The smaller of the two lengths keeps the loop from reading past the text when the start
        // byte promises more than there is.
        for (STRLEN limit = std::min(available, expected); consumed < limit; consumed++) {
            if (!utf8_is_continuation(text[consumed])) break;
            // Adding a continuation shifts code left by six bits, so this has to be tested before
            // the shift.
            if (code > UV_MAX >> 6) overflow_at = text + consumed;
            code = utf8_add_continuation(code, text[consumed]);
        }
    }

    // A tolerated incomplete sequence decodes as the replacement character. Bytes that ran out are
    // told apart from bytes that were interrupted: E2 82 alone is short, but E2 82 41 has an
    // unexpected 0x41 two bytes after the start.
    bool replace_if_incomplete() {
        if (consumed == expected) return true;
        code = UNICODE_REPLACEMENT;
        if (consumed == available) return (flags & DECODE_ALLOW_SHORT) || wrong_length(consumed, expected);
        if (flags & DECODE_ALLOW_NON_CONTINUATION) return true;
        if (consumed == 1) {
            return malformed("%s (unexpected non-continuation byte 0x%02x, immediately after start byte 0x%02x)",
                             text[1], text[0]);
        }
        return malformed(
            "%s (unexpected non-continuation byte 0x%02x, %d bytes after start byte 0x%02x, expected %d bytes)",
            text[consumed], consumed, text[0], expected);
    }

    bool form_is_acceptable() {
        if (text[0] >= 0xFE) {
            if (flags & DECODE_WARN_FE_FF) {
                // The answer is ignored on purpose: this leaves a message, and the disallow flag
                // below decides.
                malformed("%s Code point beginning with byte 0x%02X is not Unicode, and not portable", text[0]);
            }
            if (flags & DECODE_DISALLOW_FE_FF) return false;
        }
        // No flag tolerates overflow. It is tested before the length, because code has lost its
        // top bits and its size would mean nothing.
        if (overflow_at)
            return malformed("%s (overflow at byte 0x%02x, after start byte 0x%02x)", *overflow_at, text[0]);
        // C1 81 decodes to 0x41, which fits in one byte, so two are overlong. An incomplete
        // sequence is left out, since code is then the replacement character and not what the
        // bytes said.
        bool overlong = consumed == expected && expected > utf8_size(code);
        return !overlong || (flags & DECODE_ALLOW_OVERLONG) || wrong_length(expected, utf8_size(code));
    }

    bool tolerates(U32 warn, U32 disallow, U32 category, const char* format) {
        if (flags & warn) report(warn_categories(WARN_UTF8, category), format, code);
        return !(flags & disallow);
    }

    bool code_is_acceptable() {
        if (is_surrogate(code)) {
            return tolerates(DECODE_WARN_SURROGATE, DECODE_DISALLOW_SURROGATE, WARN_SURROGATE, SURROGATE_TEXT);
        }
        if (is_noncharacter(code)) {
            return tolerates(DECODE_WARN_NONCHAR, DECODE_DISALLOW_NONCHAR, WARN_NONCHAR, NONCHARACTER_TEXT);
        }
        return !is_above_unicode(code) || tolerates(DECODE_WARN_ABOVE_UNICODE, DECODE_DISALLOW_ABOVE_UNICODE,
                                                    WARN_NON_UNICODE, ABOVE_UNICODE_TEXT);
    }

    bool decode() {
        if (available == 0) return (flags & DECODE_ALLOW_EMPTY) || malformed("%s (empty string)");
        consumed = 1;
        // One byte counts as consumed, so a caller can step past a stray continuation byte.
        if (utf8_is_continuation(text[0])) {
            code = UNICODE_REPLACEMENT;
            return (flags & DECODE_ALLOW_CONTINUATION) ||
                   malformed("%s (unexpected continuation byte 0x%02x, with no preceding start byte)", text[0]);
        }
        gather();
        // The order matters: the form is judged once the sequence is complete or replaced, and the
        // code point once its form is accepted.
        return replace_if_incomplete() && form_is_acceptable() && code_is_acceptable();
    }
};

}  // namespace

// The length of a well-formed sequence of up to four bytes, or 0. Surrogates and non-characters count as well formed.
static inline STRLEN decode_short(const U8* text, STRLEN available, UV& code) {
    if (available == 0) return 0;
    code = text[0];
    if (utf8_is_invariant(text[0])) return 1;
    STRLEN length = utf8_skip(text);
    // A byte that is not ASCII but has length 1 is a stray continuation. Longer and truncated
    // sequences are left to the Decoder.
    if (length == 1 || length > 4 || length > available) return 0;
    code = utf8_start_bits(text[0], length);
    for (STRLEN i = 1; i < length; i++) {
        if (!utf8_is_continuation(text[i])) return 0;
        code = utf8_add_continuation(code, text[i]);
    }
    // Rejects overlong forms, whose value would fit in fewer bytes.
    return utf8_size(code) == length ? length : 0;
}

[[gnu::cold]] static UV decode_carefully(const U8* text, STRLEN available, STRLEN* length, U32 flags) {
    Decoder decoder{text, available, flags};
    bool accepted = decoder.decode();
    if (decoder.message) warn_in_running_op(decoder.message_categories, decoder.message->pv());
    // In check-only mode a refusal is signalled through the length; otherwise the length still
    // tells how far to step. The returned 0 alone cannot be told from a decoded NUL.
    if (length) *length = accepted || !(flags & DECODE_CHECK_ONLY) ? decoder.consumed : UTF8_MALFORMED;
    return accepted ? decoder.code : 0;
}

UV Vesk_utf8n_to_uvuni(const U8* text, STRLEN available, STRLEN* length, U32 flags) {
    UV code;
    STRLEN size = decode_short(text, available, code);
    // Flags beyond the allowing ones ask about particular code points. Sequences of one or two
    // bytes end at U+07FF, below the first surrogate and the first noncharacter, so they can still
    // take the short way.
    bool fussy = flags & ~DECODE_ALLOW_ANY;
    if (!size || (fussy && size > 2)) [[unlikely]]
        return decode_carefully(text, available, length, flags);
    if (length) *length = size;
    return code;
}

UV Vesk_utf8_to_uvuni_buf(const U8* text, const U8* end, STRLEN* length) {
    STRLEN available = text < end ? end - text : 0;
    UV code;
    STRLEN size = decode_short(text, available, code);
    if (!size) [[unlikely]] {
        // With UTF-8 warnings on, malformed text is reported and decodes to 0. With them off, the
        // allowing flags are passed instead.
        return decode_carefully(text, available, length, Vesk_ckwarn_d(WARN_UTF8) ? 0 : U32{DECODE_ALLOW_ANY});
    }
    if (length) *length = size;
    return code;
}

UV Vesk_utf8n_to_uvchr(const U8* text, STRLEN available, STRLEN* length, U32 flags) {
    return Vesk_utf8n_to_uvuni(text, available, length, flags);
}

UV Vesk_utf8_to_uvchr_buf(const U8* text, const U8* end, STRLEN* length) {
    return Vesk_utf8_to_uvuni_buf(text, end, length);
}

UV Vesk_valid_utf8_to_uvuni(const U8* text, STRLEN* length) {
    // The end is the longest a sequence can be and not the end of the buffer, so text must point
    // at a whole character.
    return Vesk_utf8_to_uvuni_buf(text, text + UTF8_MAX_BYTES, length);
}

UV Vesk_valid_utf8_to_uvchr(const U8* text, STRLEN* length) { return Vesk_valid_utf8_to_uvuni(text, length); }
UV Vesk_utf8_to_uvuni(const U8* text, STRLEN* length) { return Vesk_valid_utf8_to_uvuni(text, length); }
UV Vesk_utf8_to_uvchr(const U8* text, STRLEN* length) { return Vesk_valid_utf8_to_uvuni(text, length); }

STRLEN Vesk_is_utf8_char_buf(const U8* text, const U8* end) {
    if (text >= end) return 0;
    STRLEN length;
    Vesk_utf8n_to_uvuni(text, end - text, &length, DECODE_CHECK_ONLY);
    return length == UTF8_MALFORMED ? 0 : length;
}

// The end comes from the start byte itself. Checking stops at the first byte that is not a
// continuation, so a NUL ends it early.
STRLEN Vesk_is_utf8_char(const U8* text) { return Vesk_is_utf8_char_buf(text, text + utf8_skip(text)); }

// A length of 0 means that the text ends at its NUL, so an explicitly empty text must still be
// terminated.
static const U8* end_of(const U8* text, STRLEN length) { return text + (length ? length : strlen(as_chars(text))); }

bool Vesk_is_utf8_string_loclen(const U8* text, STRLEN length, const U8** stop, STRLEN* characters) {
    const U8* end = end_of(text, length);
    STRLEN count = 0;
    for (;; count++) {
        const U8* wide = skip_ascii(text, end);
        // The size is 0 both at the end and at a malformed character; comparing text with end
        // afterwards tells them apart. On failure stop points at the offending character and
        // characters holds the number before it.
        STRLEN size = Vesk_is_utf8_char_buf(wide, end);
        count += wide - text;
        text = wide + size;
        if (!size) break;
    }
    if (stop) *stop = text;
    if (characters) *characters = count;
    return text == end;
}

bool Vesk_is_utf8_string(const U8* text, STRLEN length) {
    return Vesk_is_utf8_string_loclen(text, length, nullptr, nullptr);
}

bool Vesk_is_ascii_string(const U8* text, STRLEN length) {
    const U8* end = end_of(text, length);
    return skip_ascii(text, end) == end;
}

// If the last character reaches past the end, it is taken off the count again: "a" followed by a
// cut-off E2 82 counts to 2 and returns 1, with a warning.
STRLEN Vesk_utf8_length(const U8* start, const U8* end) {
    STRLEN count = 0;
    while (start < end) {
        const U8* wide = skip_ascii(start, end);
        count += wide - start;
        for (start = wide; start < end && !utf8_is_invariant(*start); start += utf8_skip(start)) count++;
    }
    if (start == end) [[likely]]
        return count;
    warn_in_running_op(WARN_UTF8, UNEXPECTED_END_TEXT);
    return count ? count - 1 : 0;
}

IV Vesk_utf8_distance(const U8* a, const U8* b) {
    // The sign is that of a minus b, so the result is negative when a comes first.
    return a < b ? -static_cast<IV>(Vesk_utf8_length(a, b)) : static_cast<IV>(Vesk_utf8_length(b, a));
}

// Nothing bounds the walk, so the caller must know that enough characters lie in that direction.
// From the middle of a character, the first step back reaches that character's own start.
U8* Vesk_utf8_hop(const U8* text, I32 characters) {
    for (; characters > 0; characters--) text += utf8_skip(text);
    for (; characters < 0; characters++) {
        do {
            text--;
        } while (utf8_is_continuation(*text));
    }
    return const_cast<U8*>(text);
}

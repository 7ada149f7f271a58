// Case mappings, and comparison under case folding. Latin-1 is answered from tables and the rest from swashes.
#include <algorithm>
#include <cctype>

#include "vesk/vesk.h"

// Maps characters to upper, title, lower or folded case, and compares strings under folding. Code
// points up to 0xFF go to map_latin1 and its tables; wider ones go through map_wide to
// Vesk_to_utf8_case, which tries a special mapping and then a swash. A mapping is written as UTF-8
// to the caller's buffer, and its first code point is returned, so a result of several characters
// is complete only in the buffer. The swashes are shared state, loaded on first use.
// Vesk_foldEQ_utf8_flags folds both strings step by step through a FoldCursor for either side.
SV* VK_utf8_toupper;
SV* VK_utf8_totitle;
SV* VK_utf8_tolower;
SV* VK_utf8_tofold;

static constexpr U8 MICRO_SIGN = 0xB5;
static constexpr U8 SHARP_S = 0xDF;
static constexpr U8 Y_DIAERESIS = 0xFF;
static constexpr U8 UPPER_CASE_IS_ELSEWHERE = 0xFF;  // in VK_mod_latin1_uc
static constexpr UV CAPITAL_Y_DIAERESIS = 0x178;
static constexpr UV CAPITAL_MU = 0x39C;
static constexpr UV SMALL_MU = 0x3BC;
static constexpr I32 MAPPING_BITS = 4;

static UV emit(UV code, U8* buffer, STRLEN* length) {
    // A null buffer asks for the code point alone, and length is then left unset. Otherwise 0x178,
    // for example, is written as C5 B8 with a length of 2.
    if (!buffer) return code;
    STRLEN size = utf8_put(buffer, code) - buffer;
    if (length) *length = size;
    return code;
}

// Unlike emit, needs both a buffer and a length. The return value is just the first letter.
static UV emit_two(char first, char second, U8* buffer, STRLEN* length) {
    buffer[0] = first;
    buffer[1] = second;
    *length = 2;
    return first;
}

UV Vesk__to_upper_title_latin1(U8 code, U8* buffer, STRLEN* length, char second_s) {
    U8 upper = VK_mod_latin1_uc[code];
    // 0xFF is itself a small letter, so it cannot be a true upper-case result and can serve as the
    // mark. It covers two letters whose capitals lie above 0xFF, and sharp s, which becomes two
    // letters.
    if (upper != UPPER_CASE_IS_ELSEWHERE) return emit(upper, buffer, length);
    switch (code) {
        case MICRO_SIGN: return emit(CAPITAL_MU, buffer, length);
        case Y_DIAERESIS: return emit(CAPITAL_Y_DIAERESIS, buffer, length);
        // The caller picks the second letter: 'S' gives "SS" for upper case and 's' gives "Ss" for
        // title case.
        case SHARP_S: return emit_two('S', second_s, buffer, length);
        default: Vesk_croak("panic: to_upper_title_latin1 did not expect '%c' to map to '%c'", code, upper);
    }
}

static UV S_latin1_lower(U8 code, U8* buffer, STRLEN* length) { return emit(VK_latin1_lc[code], buffer, length); }

UV Vesk__to_fold_latin1(U8 code, U8* buffer, STRLEN* length, bool full) {
    // Comes before the lower-case table so that the micro sign compares equal to the Greek letter
    // mu.
    if (code == MICRO_SIGN) return emit(SMALL_MU, buffer, length);
    // Only a full fold may grow to two characters. A simple one falls through to the lower-case
    // table.
    if (code == SHARP_S && full) return emit_two('s', 's', buffer, length);
    return S_latin1_lower(code, buffer, length);
}

static void warn_of_caseless(UV code, const char* mapping) {
    const char* operation = VK_op ? Vesk_op_description(VK_op) : mapping;
    if (is_surrogate(code)) {
        Vesk_ck_warner_d(WARN_SURROGATE, "Operation \"%s\" returns its argument for UTF-16 surrogate U+%04lX",
                         operation, static_cast<unsigned long>(code));
    } else {
        Vesk_ck_warner_d(WARN_NON_UNICODE, "Operation \"%s\" returns its argument for non-Unicode code point 0x%04lX",
                         operation, static_cast<unsigned long>(code));
    }
}

// Any script can write to the hash, so a mapping that does not fit the caller's buffer is ignored.
static std::string_view special_mapping(const char* hash_name, std::string_view character) {
    HV* mappings = hash_name ? Vesk_get_hv(hash_name, LOOKUP_EXISTING) : nullptr;
    SV* mapping = mappings ? mappings->fetch(character) : nullptr;
    std::string_view text = mapping ? mapping->text() : "";
    // An empty view means that there is no special mapping, so an entry holding an empty string
    // has no effect either.
    return text.size() <= UTF8_MAX_CASE_BYTES ? text : "";
}

UV Vesk_to_utf8_case(const U8* text, U8* buffer, STRLEN* length, SV** swash, const char* normal, const char* special) {
    UV code = Vesk_valid_utf8_to_uvchr(text, nullptr);
    if (is_surrogate(code) || is_above_unicode(code)) warn_of_caseless(code, normal);

    // The text may be the output buffer itself, as it is when map_code calls, so the character is
    // saved here before anything is written there.
    U8 character[UTF8_MAX_BYTES + 1] = {};
    STRLEN size = utf8_put(character, code) - character;
    if (!*swash) replace_and_release(*swash, Vesk_swash_init("utf8", normal, &VK_sv_undef, MAPPING_BITS, 0));

    std::string_view mapping = special_mapping(special, {as_chars(character), size});
    // A single byte is taken as a code point and encoded: the byte E9 is written as C3 A9, not
    // copied raw.
    if (mapping.size() == 1) return emit(static_cast<U8>(mapping[0]), buffer, length);
    if (!mapping.empty()) {
        std::ranges::copy(mapping, buffer);
        if (length) *length = mapping.size();
        return Vesk_utf8_to_uvchr_buf(buffer, buffer + mapping.size(), nullptr);
    }
    UV mapped = Vesk_swash_fetch(*swash, character, true);
    // Zero from the swash means no mapping, and the character is then its own result.
    return emit(mapped ? mapped : code, buffer, length);
}

namespace {

enum class Case { upper, title, lower, simple_fold, full_fold };

}

static UV map_latin1(Case to, U8 code, U8* buffer, STRLEN* length) {
    switch (to) {
        case Case::upper: return Vesk__to_upper_title_latin1(code, buffer, length, 'S');
        case Case::title: return Vesk__to_upper_title_latin1(code, buffer, length, 's');
        case Case::lower: return S_latin1_lower(code, buffer, length);
        default: return Vesk__to_fold_latin1(code, buffer, length, to == Case::full_fold);
    }
}

static UV map_wide(Case to, const U8* text, U8* buffer, STRLEN* length) {
    switch (to) {
        case Case::upper: return Vesk_to_utf8_case(text, buffer, length, &VK_utf8_toupper, "ToUc", "utf8::ToSpecUc");
        case Case::title: return Vesk_to_utf8_case(text, buffer, length, &VK_utf8_totitle, "ToTc", "utf8::ToSpecTc");
        case Case::lower: return Vesk_to_utf8_case(text, buffer, length, &VK_utf8_tolower, "ToLc", "utf8::ToSpecLc");
        case Case::full_fold: return Vesk_to_utf8_case(text, buffer, length, &VK_utf8_tofold, "ToCf", "utf8::ToSpecCf");
        // Without a special hash the fold comes from the swash alone. Both kinds of fold share
        // that swash.
        default: return Vesk_to_utf8_case(text, buffer, length, &VK_utf8_tofold, "ToCf", nullptr);
    }
}

static UV map_code(Case to, UV code, U8* buffer, STRLEN* length) {
    if (code <= UINT8_MAX) return map_latin1(to, static_cast<U8>(code), buffer, length);
    // The buffer serves as input and output for a wide code, so it must not be null here.
    utf8_put(buffer, code);
    return map_wide(to, buffer, buffer, length);
}

// For callers that want a single code: the upper case of sharp s comes back as 'S', and the second
// letter is dropped.
static U32 first_of_mapping(Case to, UV code) {
    U8 buffer[UTF8_MAX_CASE_BYTES + 1];
    STRLEN length;
    return map_code(to, code, buffer, &length);
}

UV Vesk_to_uni_upper(UV code, U8* buffer, STRLEN* length) { return map_code(Case::upper, code, buffer, length); }
UV Vesk_to_uni_title(UV code, U8* buffer, STRLEN* length) { return map_code(Case::title, code, buffer, length); }
UV Vesk_to_uni_lower(UV code, U8* buffer, STRLEN* length) { return map_code(Case::lower, code, buffer, length); }
UV Vesk__to_uni_fold_flags(UV code, U8* buffer, STRLEN* length, bool full) {
    return map_code(full ? Case::full_fold : Case::simple_fold, code, buffer, length);
}

U32 Vesk_to_uni_upper_lc(U32 code) { return first_of_mapping(Case::upper, code); }
U32 Vesk_to_uni_title_lc(U32 code) { return first_of_mapping(Case::title, code); }
U32 Vesk_to_uni_lower_lc(U32 code) { return first_of_mapping(Case::lower, code); }

static bool starts_latin1(const U8* text) { return utf8_is_invariant(*text) || utf8_is_latin1_start(*text); }
// Valid only where starts_latin1 holds, since for a two-byte character it also reads the next
// byte.
static U8 latin1_at(const U8* text) { return utf8_is_invariant(*text) ? *text : utf8_from_pair(text[0], text[1]); }

// A locale knows only Latin-1, so a wide character that would map into it stays as it is.
static UV S_case_change_under_locale(UV original, UV mapped, U8* buffer, STRLEN* length) {
    // Looks at the whole mapping, which may be several characters. The lower case of 0x178 is
    // 0xFF, a Latin-1 character, so 0x178 is written back over it.
    for (const U8* at = buffer; at < buffer + *length; at += utf8_skip(at)) {
        if (starts_latin1(at)) return emit(original, buffer, length);
    }
    return mapped;
}

static UV map_character(Case to, const U8* text, U8* buffer, STRLEN* length, bool locale, bool* tainted) {
    if (!starts_latin1(text)) {
        if (!locale) return map_wide(to, text, buffer, length);
        UV original = Vesk_valid_utf8_to_uvchr(text, nullptr);
        return S_case_change_under_locale(original, map_wide(to, text, buffer, length), buffer, length);
    }
    U8 code = latin1_at(text);
    if (!locale) return map_latin1(to, code, buffer, length);
    // The result now depends on the locale, and the caller is told so. Wide characters leave the
    // flag alone.
    if (tainted) *tainted = true;
    // Folding under a locale is plain lower-casing, whether simple or full.
    return emit(to == Case::upper || to == Case::title ? toupper(code) : tolower(code), buffer, length);
}

UV Vesk__to_utf8_upper_flags(const U8* text, U8* buffer, STRLEN* length, bool locale, bool* tainted) {
    return map_character(Case::upper, text, buffer, length, locale, tainted);
}

UV Vesk__to_utf8_title_flags(const U8* text, U8* buffer, STRLEN* length, bool locale, bool* tainted) {
    return map_character(Case::title, text, buffer, length, locale, tainted);
}

UV Vesk__to_utf8_lower_flags(const U8* text, U8* buffer, STRLEN* length, bool locale, bool* tainted) {
    return map_character(Case::lower, text, buffer, length, locale, tainted);
}

UV Vesk__to_utf8_fold_flags(const U8* text, U8* buffer, STRLEN* length, U32 flags, bool* tainted) {
    // Any set flag, the locale one included, chooses the full fold for characters that do not take
    // the locale path.
    return map_character(flags ? Case::full_fold : Case::simple_fold, text, buffer, length, flags & FOLD_FLAGS_LOCALE,
                         tainted);
}

namespace {

// One side of a comparison: a position, and what is left of the fold of the character there.
struct FoldCursor {
    const U8* at;
    const U8* goal;
    bool utf8;
    bool already_folded;
    U8 buffer[UTF8_MAX_CASE_BYTES + 1] = {};
    // Points into this cursor's own buffer, or into the text if that is already folded. A copied
    // cursor would still point at the buffer of the first.
    std::string_view pending = {};

    bool is_latin1() const { return !utf8 || starts_latin1(at); }

    // False when the character cannot match the other side's.
    bool refill(const FoldCursor& other, U32 flags) {
        STRLEN length = 1;
        if (already_folded) {
            // The cap at goal keeps a character cut short at the end from being read past it.
            pending = {as_chars(at), std::min<STRLEN>(utf8_skip(at), goal - at)};
            return true;
        }
        if ((flags & FOLD_CMP_LOCALE) && is_latin1()) {
            if (!other.is_latin1()) return false;
            // Left unfolded, because Vesk_foldEQ_locale does the folding when the bytes are
            // compared.
            buffer[0] = utf8 ? latin1_at(at) : *at;
        } else if (is_ascii(*at)) {
            // Stops the letter k from matching the Kelvin sign, which folds to k. Testing on the
            // ASCII side is enough, because both sides get refilled.
            if ((flags & FOLD_CMP_NO_ASCII_MIX) && !is_ascii(*other.at)) return false;
            buffer[0] = to_lower(static_cast<char>(*at));
        } else if (utf8) {
            Vesk__to_utf8_fold_flags(at, buffer, &length, FOLD_FLAGS_FULL, nullptr);
        } else {
            Vesk__to_uni_fold_flags(*at, buffer, &length, true);
        }
        pending = {as_chars(buffer), length};
        return true;
    }

    void consume(STRLEN length) {
        pending.remove_prefix(length);
        // The position stays on a character until its whole fold is used up, so the other side's
        // refill still sees the character it is being matched with.
        if (pending.empty()) at += utf8 ? utf8_skip(at) : 1;
    }
};

}  // namespace

static const U8* goal_of(const char* start, char** end, UV length) {
    // A length of zero means that the string stops at *end, or that it is empty if no end was
    // given.
    return as_bytes(length || !end ? start + length : *end);
}

// Returns 1 when the strings match. A nonzero length demands that its string be used up; with
// zero, the match may stop where the other string ends, and the end pointers report how far it
// got. They are written only on success.
I32 Vesk_foldEQ_utf8_flags(const char* s1, char** end1, UV length1, bool utf8_1, const char* s2, char** end2,
                           UV length2, bool utf8_2, U32 flags) {
    FoldCursor one{as_bytes(s1), goal_of(s1, end1, length1), utf8_1, (flags & FOLD_CMP_FIRST_FOLDED) != 0};
    FoldCursor two{as_bytes(s2), goal_of(s2, end2, length2), utf8_2, (flags & FOLD_CMP_SECOND_FOLDED) != 0};

    while (one.at < one.goal && two.at < two.goal) {
        if (one.pending.empty() && !one.refill(two, flags)) return 0;
        if (two.pending.empty() && !two.refill(one, flags)) return 0;

        // Folds can differ in size: sharp s gives "ss" while S gives "s". One byte is compared,
        // the other side moves to its next character, and the remaining "s" waits for it.
        STRLEN common = std::min(one.pending.size(), two.pending.size());
        // Testing the second side is enough, since refill has already refused a Latin-1 character
        // against a wide one.
        bool by_locale = (flags & FOLD_CMP_LOCALE) && !two.already_folded && two.is_latin1();
        bool equal = by_locale ? Vesk_foldEQ_locale(one.pending.data(), two.pending.data(), 1)
                               : one.pending.substr(0, common) == two.pending.substr(0, common);
        if (!equal) return 0;
        one.consume(by_locale ? one.pending.size() : common);
        two.consume(common);
    }

    if ((length1 && one.at != one.goal) || (length2 && two.at != two.goal)) return 0;
    // A leftover means that a character was matched only in part, as with sharp s against a single
    // S, so the strings differ.
    if (!one.pending.empty() || !two.pending.empty()) return 0;
    if (end1) *end1 = const_cast<char*>(as_chars(one.at));
    if (end2) *end2 = const_cast<char*>(as_chars(two.at));
    return 1;
}

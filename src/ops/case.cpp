// Case mapping and quotemeta. What a byte string's high half means depends on the statement's hints; a UTF-8 string is
// always Unicode, where a mapping may change its length.
#include <algorithm>
#include <cctype>

#include "ops/operands.h"

static constexpr UV SHARP_S = 0xDF, MICRO_SIGN = 0xB5, Y_DIAERESIS = 0xFF;
static constexpr UV IOTA_SUBSCRIPT = 0x345, CAPITAL_IOTA = 0x399;

enum class Regime { ascii, latin1, locale };
enum class Case { upper, title, lower, fold };

static Regime current_regime() {
    if (VK_curcop->has_hint(Hint::LOCALE)) return Regime::locale;
    return VK_curcop->has_hint(Hint::UNICODE_STRINGS | Hint::LOCALE_PARTIAL) && !in_bytes() ? Regime::latin1
                                                                                            : Regime::ascii;
}

static bool raises(Case wanted) { return wanted == Case::upper || wanted == Case::title; }

namespace {

// One character's mapping, in UTF-8.
struct Mapped {
    U8 bytes[UTF8_MAX_CASE_BYTES + 1];
    STRLEN length;
    UV first;

    Mapped(const U8* character, Case wanted) {
        bool locale = current_regime() == Regime::locale;
        bool tainted = false;
        if (wanted == Case::fold) {
            first = Vesk__to_utf8_fold_flags(character, bytes, &length,
                                             FOLD_FLAGS_FULL | (locale ? FOLD_FLAGS_LOCALE : 0u), &tainted);
        } else {
            auto map = wanted == Case::upper   ? Vesk__to_utf8_upper_flags
                       : wanted == Case::title ? Vesk__to_utf8_title_flags
                                               : Vesk__to_utf8_lower_flags;
            first = map(character, bytes, &length, locale, &tainted);
        }
        VK_tainted |= tainted;
    }

    std::string_view text() const { return {as_chars(bytes), length}; }
};

}  // namespace

// The bytes may be mapped where they are.
static void map_bytes(std::string_view bytes, char* out, Case wanted, Regime regime) {
    auto apply = [bytes, out](auto map) { std::transform(bytes.begin(), bytes.end(), out, map); };
    if (regime == Regime::ascii)
        return raises(wanted) ? apply([](char c) { return to_upper(c); }) : apply([](char c) { return to_lower(c); });
    if (regime == Regime::latin1) {
        const U8* table = raises(wanted) ? VK_mod_latin1_uc : VK_latin1_lc;
        return apply([table](U8 c) { return table[c]; });
    }
    apply([wanted](U8 c) { return raises(wanted) ? toupper(c) : tolower(c); });
    VK_tainted = true;
}

static std::string_view first_character(std::string_view text) { return text.substr(0, utf8_skip(text.data())); }

// Whether a Latin-1 character maps to something other than one Latin-1 character.
static bool is_irregular(U8 byte, Case wanted) {
    if (wanted == Case::lower) return false;
    return byte == SHARP_S || byte == MICRO_SIGN || (byte == Y_DIAERESIS && raises(wanted));
}

// ASCII and the accented letters of Latin-1 map by table, as bytes do, unless they are the few that turn into something
// else, and keep their length: the table maps ASCII as to_upper and to_lower do. A run of them is mapped straight into
// room made for it all, in one pass. Answers the bytes of text that it mapped: none when the first character is left
// to the general way.
static STRLEN mapped_latin1_run(SV* result, std::string_view text, Case wanted) {
    const U8* start = as_bytes(text.data());
    const U8* end = start + text.size();
    const U8* table = raises(wanted) ? VK_mod_latin1_uc : VK_latin1_lc;
    char* out = result->reserve(checked_add(checked_add(result->cur(), text.size()), 1)) + result->cur();
    const char* first = out;
    const U8* at = start;
    while (at < end) {
        if (utf8_is_invariant(*at)) {
            *out++ = static_cast<char>(table[*at++]);
            continue;
        }
        if (end - at < 2 || !utf8_is_latin1_start(at[0]) || !utf8_is_continuation(at[1])) break;
        U8 code = static_cast<U8>(utf8_from_pair(at[0], at[1]));
        if (is_irregular(code, wanted)) break;
        out = utf8_put(out, table[code]);
        at += 2;
    }
    result->set_length(result->cur() + (out - first));
    return at - start;
}

static void append_mapped_characters(SV* result, std::string_view text, Case wanted) {
    // A result that is not a plain string is written by the general way, which makes it one.
    bool maps_by_table = current_regime() != Regime::locale && result->has_plain_room(0);
    // An iota subscript turns into a letter of its own, which belongs after the other marks of its base letter.
    bool holds_iota = false;
    auto release_iota = [&] {
        if (holds_iota) append_character(result, CAPITAL_IOTA);
        holds_iota = false;
    };
    while (!text.empty()) {
        const U8* start = as_bytes(text.data());
        if (holds_iota && !Vesk_is_utf8_mark(start)) release_iota();
        if (STRLEN run = maps_by_table ? mapped_latin1_run(result, text, wanted) : 0) {
            text.remove_prefix(run);
            continue;
        }
        Mapped mapped(start, wanted);
        if (wanted == Case::upper && mapped.first == CAPITAL_IOTA &&
            utf8_from_pair(start[0], start[1]) == IOTA_SUBSCRIPT) {
            holds_iota = true;
        } else {
            result->append(mapped.text());
        }
        text.remove_prefix(first_character(text).size());
    }
    release_iota();
}

static void set_mapped_characters(SV* result, std::string_view text, Case wanted, bool first_only) {
    std::string_view mapped = first_only ? first_character(text) : text;
    set_empty_text(result, true);
    append_mapped_characters(result, mapped, wanted);
    if (mapped.size() < text.size()) result->append(text.substr(mapped.size()));
}

// Room for the bytes of a result that is not its source: a plain string with room is only written over.
static char* result_buffer(SV* result, STRLEN size) {
    if (result->has_plain_room(size)) return result->pv();
    result->set_text("", false);
    return result->reserve(checked_add(size, 1));
}

static void set_mapped_bytes(SV* result, std::string_view text, Case wanted, bool first_only) {
    Regime regime = current_regime();
    std::string_view mapped = first_only ? text.substr(0, 1) : text;
    if (regime == Regime::latin1 &&
        std::any_of(mapped.begin(), mapped.end(), [=](U8 c) { return is_irregular(c, wanted); })) {
        set_mapped_characters(result, mortal_upgraded(text)->pv_view(), wanted, first_only);
        Vesk_sv_utf8_downgrade(result, true);
        return;
    }
    // Unless the result is the source, the bytes are mapped as they are copied.
    bool in_place = result->has(SvFlag::POK) && text.data() == result->pv();
    char* out = in_place ? result->pv() : result_buffer(result, text.size());
    map_bytes(mapped, out, wanted, regime);
    if (!in_place) {
        std::copy(text.begin() + mapped.size(), text.end(), out + mapped.size());
        result->set_length(text.size());
    }
    result->mark_only(SvFlag::STRING);
}

// Nobody will look at such a value again, so it can be converted where it is.
static bool is_expendable(const SV* sv) {
    constexpr U32 wanted = SvFlag::TEMP | SvFlag::PADTMP | SvFlag::POK;
    return (sv->FLAGS & (wanted | SvFlag::READONLY | SvFlag::PADMY | SvFlag::UTF8)) == wanted;
}

static OP* change_case(Case wanted, bool first_only) {
    Stack stack;
    SV* source = stack.top();
    std::string_view text = source->text();
    SV* result = is_expendable(source) ? source : VK_op->target();
    if (has_characters(source)) {
        set_mapped_characters(result, text, wanted, first_only);
    } else {
        set_mapped_bytes(result, text, wanted, first_only);
    }
    result->taint_if_needed();
    return stack.finish(with_set_magic(result));
}

OP* Vesk_pp_uc() { return change_case(Case::upper, false); }
OP* Vesk_pp_lc() { return change_case(Case::lower, false); }
OP* Vesk_pp_fc() { return change_case(Case::fold, false); }
OP* Vesk_pp_ucfirst() { return change_case(VK_op->is(OP_UCFIRST) ? Case::title : Case::lower, true); }

static bool character_needs_quote(const U8* character, Regime regime) {
    if (utf8_is_invariant(*character)) return in_class(*character, CharClass::QUOTEMETA);
    if (!utf8_is_latin1_start(*character)) return Vesk__is_utf8_quotemeta(character);
    return regime == Regime::locale || in_class(utf8_from_pair(character[0], character[1]), CharClass::QUOTEMETA);
}

static bool byte_needs_quote(char byte, Regime regime) {
    return regime == Regime::latin1 ? in_class(byte, CharClass::QUOTEMETA) : !is_word(byte);
}

OP* Vesk_pp_quotemeta() {
    Stack stack;
    std::string_view text = stack.top()->text();
    bool is_wide = has_characters(stack.top()) && !text.empty();
    Regime regime = current_regime();

    SV* result = VK_op->target();
    result->set_text("", is_wide);
    char* out = result->reserve(checked_add(checked_multiply(text.size(), 2), 1));
    while (!text.empty()) {
        std::string_view unit = is_wide ? first_character(text) : text.substr(0, 1);
        if (is_wide ? character_needs_quote(as_bytes(unit.data()), regime) : byte_needs_quote(unit[0], regime))
            *out++ = '\\';
        out = std::copy(unit.begin(), unit.end(), out);
        text.remove_prefix(unit.size());
    }
    result->set_length(out - result->pv());
    return stack.finish(with_set_magic(result));
}

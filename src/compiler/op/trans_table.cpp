// The table of a transliteration: a TransTable when both lists are bytes, else a swash made from a list of ranges.
#include <algorithm>

#include "compiler/op/tree.h"

// ---- Bytes

static void map_listed_bytes(TransTable* table, std::string_view search, std::string_view replacement, bool deletes) {
    std::fill_n(table->map, TransTable::SIZE, TransTable::UNMATCHED);
    for (size_t i = 0; i < search.size(); ++i) {
        I16& entry = table->map[static_cast<U8>(search[i])];
        // The first listing of a byte wins: searching "aa" with replacement "bc" maps a to b. The
        // second a still uses up its position in the replacement.
        if (entry != TransTable::UNMATCHED) continue;
        if (i >= replacement.size() && deletes) {
            entry = TransTable::DELETED;
        } else {
            // The last replacement serves all later positions: "abc" to "xy" gives a to x, b to y
            // and c to y. An empty replacement does not get here, because without /d the caller
            // passes the search list in its place.
            entry = static_cast<U8>(replacement[std::min(i, replacement.size() - 1)]);
        }
    }
}

static void map_other_bytes(TransTable* table, std::string_view search, std::string_view replacement, bool deletes) {
    // The table arrives zeroed, so UNMATCHED can mark the listed bytes, and the loop below skips
    // just those.
    for (char listed : search) table->map[static_cast<U8>(listed)] = TransTable::UNMATCHED;
    size_t used = 0;
    for (UV byte = 0; byte < TransTable::SIZE; ++byte) {
        I16& entry = table->map[byte];
        if (entry == TransTable::UNMATCHED) continue;
        // Replacements go to the unlisted bytes in ascending order, and only those bytes advance
        // the count. If all but a, b and c are listed, "xy" gives a to x, b to y and c to y.
        if (used < replacement.size()) {
            entry = static_cast<U8>(replacement[used++]);
        } else {
            entry = deletes ? TransTable::DELETED : replacement.empty() ? byte : static_cast<U8>(replacement.back());
        }
    }
    // In these cases extra_count keeps the zero it was allocated with.
    if (deletes || replacement.empty()) return;

    // What is left over serves the characters above 255; at the least that is the last replacement.
    std::string_view rest = replacement.substr(std::min(used, replacement.size() - 1));
    // With 10 distinct bytes listed, 246 replacements are used up here, so a list of 250 leaves 4.
    // The rest is never longer than the whole replacement, which is the room build_byte_table()
    // adds after the struct.
    table->extra_count = rest.size();
    memcpy(table->extra(), rest.data(), rest.size());
}

// In UTF-8 an ASCII character takes one byte and one from 0x80 to 0xFF takes two, so such an entry
// can lengthen a UTF-8 string.
static bool maps_ascii_to_high(const TransTable* table) {
    return std::any_of(table->map, table->map + 0x80, [](I16 entry) { return entry >= 0x80; });
}

static void build_byte_table(PVOP* op, std::string_view search, std::string_view replacement) {
    bool deletes = op->has_private(OpPrivate::DELETE);
    bool complements = op->has_private(OpPrivate::COMPLEMENT);
    size_t size = checked_add(sizeof(TransTable), complements ? replacement.size() : 0);
    auto* table = static_cast<TransTable*>(Vesk_safesyscalloc(1, size));
    op->pv = reinterpret_cast<char*>(table);

    if (complements) {
        map_other_bytes(table, search, replacement, deletes);
    } else {
        map_listed_bytes(table, search, replacement.empty() && !deletes ? search : replacement, deletes);
    }
    if (maps_ascii_to_high(table)) op->private_bits |= OpPrivate::GROWS;

    if (deletes && replacement.size() == search.size()) {
        Vesk_ck_warner(WARN_MISC, "Useless use of /d modifier in transliteration operator");
    } else if (replacement.size() > search.size()) {
        Vesk_ck_warner(WARN_MISC, "Replacement list is longer than search list");
    }
}

// ---- Characters

namespace {

struct Range {
    UV first;
    UV last;
};

using Ranges = Scratch<Range>;

// The text from which the swash is made, and what its entries ask of the table and of the result's buffer.
struct Mapping {
    SV* text = mortal_string("# comment\n");
    UV highest = 0;
    bool grows = false;

    void add(Range from, UV to);
    void add_unmapped(Range from);
};

}  // namespace

static bool S_uv_compare(Range a, Range b) { return a.first != b.first ? a.first < b.first : a.last < b.last; }

// In a UTF-8 list the lexer leaves a range as its two ends with this byte between them.
static constexpr U8 RANGE_MARK = 0xFF;

static void read_ranges(SV* list, Ranges& ranges) {
    std::string_view text = list->text();
    const U8* end = as_bytes(text.data() + text.size());
    for (const U8* cursor = as_bytes(text.data()); cursor < end;) {
        UV first = list->is_utf8() ? utf8_next(cursor, end) : *cursor++;
        // The mark is unambiguous because 0xFF does not occur in standard UTF-8. It needs a
        // character after it to count. In a list of plain bytes 0xFF is an ordinary character, so
        // no ranges are sought there.
        bool is_range = list->is_utf8() && end - cursor > 1 && *cursor == RANGE_MARK;
        // Taking the larger end keeps last from falling below first, since the unsigned
        // subtractions in pair_ranges() and Mapping::add() would wrap.
        ranges.push({first, is_range ? std::max(first, utf8_next(++cursor, end)) : first});
    }
}

static void read_complement(SV* list, Ranges& gaps) {
    constexpr UV HIGHEST = IV_MAX;
    Ranges listed;
    read_ranges(list, listed);
    std::sort(listed.begin(), listed.end(), S_uv_compare);

    // This is the lowest character not yet covered by a listed range. For b-d and f the gaps are 0
    // to 0x61, 0x65 alone, and 0x67 to HIGHEST. The walk needs the ranges sorted.
    U64 unused = 0;
    for (Range range : listed) {
        if (range.first > unused) gaps.push({static_cast<UV>(unused), range.first - 1});
        // The maximum matters when ranges overlap: after a-z, a listed c-d must not pull the
        // position back. The sum is made in 64 bits so that it does not wrap where UV is narrower.
        unused = std::max(unused, U64{range.last} + 1);
    }
    if (unused <= HIGHEST) gaps.push({static_cast<UV>(unused), HIGHEST});
}

static void append_range(SV* text, Range range) {
    unsigned long first = range.first, last = range.last;
    // A single character leaves the second field empty. The caller appends the third field and the
    // newline, so a mapped to A reads 0061, two tabs, 0041.
    first == last ? Vesk_sv_catpvf(text, "%04lx\t\t", first) : Vesk_sv_catpvf(text, "%04lx\t%04lx\t", first, last);
}

void Mapping::add(Range from, UV to) {
    UV last = to + (from.last - from.first);
    append_range(text, from);
    Vesk_sv_catpvf(text, "%04lx\n", static_cast<unsigned long>(to));
    highest = std::max(highest, last);
    // Nothing grows when the target starts at or below the source. Otherwise the shortest source
    // is held against the longest target: a-z onto U+0100 and up goes from one byte to two.
    grows |= from.first < to && utf8_size(from.first) < utf8_size(last);
}

void Mapping::add_unmapped(Range from) {
    append_range(text, from);
    text->append("XXXX\n");
}

// Walks the two lists side by side. Returns the lowest searched character that found no replacement, if there is one.
static std::optional<UV> pair_ranges(Ranges& search, Ranges& replacement, Mapping& mapping) {
    std::optional<UV> lowest_unmapped;
    // This position carries over from one search range to the next, and the replacement ranges are
    // eaten from the front as they are used.
    Range* to = replacement.begin();
    for (Range from : search) {
        bool is_mapped = false;
        // Each pass maps the longest piece that fits both current ranges. For a-e against A-B and
        // X-Z, the first pass maps a-b to A-B and the second c-e to X-Z. With A-B alone, c-e is
        // left over as unmapped.
        while (!is_mapped && to != replacement.end()) {
            UV span = std::min(from.last - from.first, to->last - to->first);
            mapping.add({from.first, from.first + span}, to->first);
            // This must be settled before from.first moves, because after the final piece it lies
            // one past from.last and the difference would wrap.
            is_mapped = span == from.last - from.first;
            from.first += span + 1;
            span == to->last - to->first ? void(++to) : void(to->first += span + 1);
        }
        if (is_mapped) continue;
        mapping.add_unmapped(from);
        // The search list may be in any order, so the lowest character has to be kept by
        // comparison.
        lowest_unmapped = std::min(from.first, lowest_unmapped.value_or(UV_MAX));
    }
    return lowest_unmapped;
}

static void build_swash(SVOP* op, SV* search_list, SV* replacement_list) {
    bool deletes = op->has_private(OpPrivate::DELETE);
    bool complements = op->has_private(OpPrivate::COMPLEMENT);
    Ranges search, replacement;
    complements ? read_complement(search_list, search) : read_ranges(search_list, search);
    read_ranges(replacement_list, replacement);
    if (replacement.empty() && !complements && !deletes) read_ranges(search_list, replacement);

    Mapping mapping;
    std::optional<UV> lowest_unmapped = pair_ranges(search, replacement, mapping);
    bool repeats_final = lowest_unmapped && !deletes && !replacement.empty();
    // Pairing moves only the first end of a replacement range, so the last end still holds the
    // list's final character.
    UV final = repeats_final ? replacement.end()[-1].last : 0;
    // The lowest unmapped character has the shortest encoding, so if it does not grow into the
    // final replacement, none of the others do.
    if (mapping.grows || (repeats_final && utf8_size(*lowest_unmapped) < utf8_size(final))) {
        op->private_bits |= OpPrivate::GROWS;
    }

    // An entry must hold "none", for what is not searched, and the value after it, for what has no replacement.
    UV none = mapping.highest + 1;
    // The strict comparison leaves room for none + 1. A highest of 0xFD makes none 254, and 255
    // still fits 8 bits; a highest of 0xFE makes none 255 and takes 16.
    I32 bits = none < UINT8_MAX ? 8 : none < UINT16_MAX ? 16 : 32;
    op->sv = Vesk_swash_init("utf8", "", mapping.text, bits, none);
    if (repeats_final) op->sv->rv()->as<HV>()->store("FINAL", Vesk_newSVuv(final));
}

static bool changes_nothing(const OP* op, SV* search, SV* replacement) {
    // Squashing shortens runs of a character even where each one maps to itself.
    if (op->has_private(OpPrivate::SQUASH)) return false;
    if (replacement->text().empty() && !op->has_private(OpPrivate::DELETE)) return true;
    // Equal bytes stand for different characters when only one list is UTF-8, so the encodings
    // must agree too. With a complement, the replacement pairs with the characters that are not
    // listed, so equal lists prove nothing.
    return !op->has_private(OpPrivate::COMPLEMENT) && search->is_utf8() == replacement->is_utf8() &&
           search->text() == replacement->text();
}

// A list is a constant unless a syntax error has come between.
static SV* take_list(OP* op) {
    SV* list = Vesk_sv_newmortal();
    // The text is copied because the op that holds the constant is freed on the next line.
    Vesk_sv_copypv(list, op->is(OP_CONST) ? value_of(op) : &VK_sv_no);
    Vesk_op_free(op);
    return list;
}

OP* S_build_trans_table(OP* op, OP* search_op, OP* replacement_op) {
    VK_hints |= Hint::BLOCK_SCOPE;
    SV* search = take_list(search_op);
    SV* replacement = take_list(replacement_op);

    if (search->is_utf8()) op->private_bits |= OpPrivate::FROM_UTF;
    if (replacement->is_utf8()) op->private_bits |= OpPrivate::TO_UTF;
    if (changes_nothing(op, search, replacement)) op->private_bits |= OpPrivate::IDENTICAL;

    // One UTF-8 list is enough to need a swash. The flags must be set before this test, which
    // reads them back from the op.
    if (op->has_private(OpPrivate::FROM_UTF | OpPrivate::TO_UTF)) {
        build_swash(op->as<SVOP>(), search, replacement);
    } else {
        build_byte_table(op->as<PVOP>(), search->text(), replacement->text());
    }
    return op;
}

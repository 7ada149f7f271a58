// Lengths, and offsets in UTF-8 strings. A string remembers its length and two positions in both characters and bytes,
// so that a lookup walks only from the nearest known point.
#include <algorithm>

#include "values/sv/internal.h"

// Converts between character and byte offsets in UTF-8 text, and counts characters, keeping what
// it learns in magic on the value. A CharacterIndex serves one call: it fetches the text, brackets
// the wanted point between the nearest known ones, walks or counts from the cheaper side and
// remembers the result. Later calls on the same value share that cache, with the length in MG_LEN
// and two inner positions behind MG_PTR. At 0 this switch turns caching off; below 0 results are
// also recomputed from the string's start, and a difference croaks.
I8 VK_utf8cache = 1;

namespace {

// One point in two measures: in "aéz" the point before z is 2 characters and 3 bytes in.
struct Position {
    STRLEN characters = 0;
    STRLEN bytes = 0;
};

// The payload of the cache's magic. An unused position is the string's start.
struct KnownPositions {
    // The bytes of `later` are never fewer than those of `earlier`, which utf8_mg_pos_cache_update
    // keeps so by ordering the pair whenever it stores one.
    Position later;
    Position earlier;
};

// The known points on either side of a wanted one.
struct Bracket {
    // `below` may be the wanted point itself, while `above` lies strictly past it, so distances to
    // either side do not wrap below zero.
    Position below;
    std::optional<Position> above;
};

// Holds a view of the value's text, not a copy, so an index must not be used after the string has
// changed.
class CharacterIndex {
public:
    CharacterIndex(SV* sv, U32 flags) : sv_(sv), text_(sv->text(flags)), is_cacheable_(can_cache(sv)) {}

    STRLEN byte_length() const { return text_.size(); }
    STRLEN sv_pos_u2b_cache(STRLEN characters, Position known = {});
    STRLEN characters_before(STRLEN bytes, const char* caller);

private:
    // A value whose string can change without its set-magic must not remember anything.
    static bool can_cache(const SV* sv) {
        if (!VK_utf8cache || !sv->has(SvFlag::pPOK) || sv->has(SvFlag::READONLY | SvFlag::ROK)) return false;
        // Get-magic may supply a new string at each read, so one such callback is enough to forbid
        // caching. Taint magic is let through.
        for (MAGIC* mg = sv->has(SvFlag::GMG) ? sv->magic() : nullptr; mg; mg = mg->next) {
            if (mg->MG_VIRTUAL && mg->MG_VIRTUAL->get && mg->MG_TYPE != MAGIC_TAINT) return false;
        }
        return true;
    }

    const U8* at(STRLEN offset) const { return as_bytes(text_.data()) + offset; }
    Bracket bracket(STRLEN Position::*unit, STRLEN wanted, Position known) const;
    Position S_utf8_walk_forward(Position from, STRLEN characters) const;
    Position S_utf8_walk_from_cache(Bracket around, STRLEN characters) const;
    STRLEN S_utf8_count_between(Bracket around, STRLEN bytes) const;
    void S_utf8_cache_check(const char* caller, STRLEN cached, STRLEN real) const;
    MAGIC* record() const;
    void remember(Position position);
    void S_utf8_len_cache_store(STRLEN characters) { record()->MG_LEN = characters; }
    void utf8_mg_pos_cache_update(Position position);

    // Fields are initialized in this order. The text must be fetched before can_cache runs,
    // because fetching may be what gives the value its string flag.
    SV* sv_;
    std::string_view text_;
    bool is_cacheable_;
};

}  // namespace

// `unit` selects the measure to compare by, so one search serves lookups by character and by byte.
// `known` must not lie past the wanted point, as it becomes `below` without a test.
Bracket CharacterIndex::bracket(STRLEN Position::*unit, STRLEN wanted, Position known) const {
    Bracket around{known};
    auto consider = [&](Position position) {
        // A point past the end of the present text would send the walk outside the buffer.
        if (position.bytes > text_.size()) return;
        if (position.*unit <= wanted) {
            if (position.*unit > around.below.*unit) around.below = position;
        } else if (!around.above || position.*unit < *around.above.*unit) {
            around.above = position;
        }
    };
    if (MAGIC* cache = is_cacheable_ ? find_magic(sv_, MAGIC_UTF8) : nullptr) {
        // MG_LEN is -1 while the length is unknown. Once known, it acts as one more position, at
        // the end of the text.
        if (cache->MG_LEN >= 0) consider({static_cast<STRLEN>(cache->MG_LEN), text_.size()});
        if (auto* positions = cache->payload<KnownPositions>()) {
            consider(positions->earlier);
            consider(positions->later);
        }
    }
    return around;
}

// Stops at the end of the string.
Position CharacterIndex::S_utf8_walk_forward(Position from, STRLEN characters) const {
    for (; from.characters < characters && from.bytes < text_.size(); from.characters++)
        from.bytes += utf8_skip(at(from.bytes));
    // A character cut short at the end of the text makes the last skip overshoot, hence the limit.
    // The count returned is of characters really passed, which may be fewer than asked for.
    return {from.characters, std::min(from.bytes, text_.size())};
}

// A step back is taken to cost two steps forward.
static bool is_nearer_above(STRLEN from_below, STRLEN from_above) { return from_below / 2 >= from_above; }

Position CharacterIndex::S_utf8_walk_from_cache(Bracket around, STRLEN characters) const {
    if (!around.above ||
        !is_nearer_above(characters - around.below.characters, around.above->characters - characters)) {
        return S_utf8_walk_forward(around.below, characters);
    }
    const U8* cursor = at(around.above->bytes);
    for (STRLEN left = around.above->characters - characters; left > 0 && cursor > at(0); left--)
        cursor = utf8_previous(cursor, at(0));
    return {characters, static_cast<STRLEN>(cursor - at(0))};
}

STRLEN CharacterIndex::S_utf8_count_between(Bracket around, STRLEN bytes) const {
    if (!around.above || !is_nearer_above(bytes - around.below.bytes, around.above->bytes - bytes)) {
        return around.below.characters + Vesk_utf8_length(at(around.below.bytes), at(bytes));
    }
    // Characters are counted by their first bytes. In "aéz", going back from the end (3
    // characters, 4 bytes) to byte 3 finds one first byte, z, which leaves 2 characters.
    STRLEN between =
        std::count_if(at(bytes), at(around.above->bytes), [](U8 byte) { return !utf8_is_continuation(byte); });
    // Malformed text can hold more first bytes than the cached count allows for; the limit keeps
    // the result from wrapping.
    return around.above->characters - std::min(between, around.above->characters);
}

void CharacterIndex::S_utf8_cache_check(const char* caller, STRLEN cached, STRLEN real) const {
    if (cached == real) return;
    set_for_scope(VK_utf8cache, 0);  // showing the value must not come back here
    Vesk_croak("panic: %s cache %lu real %lu for %-p", caller, cached, real, sv_);
}

MAGIC* CharacterIndex::record() const {
    if (MAGIC* cache = find_magic(sv_, MAGIC_UTF8)) return cache;
    MAGIC* cache = Vesk_sv_magicext(sv_, nullptr, MAGIC_UTF8, builtin_vtable(MagicVtable::utf8), nullptr, 0);
    cache->MG_LEN = -1;
    return cache;
}

void CharacterIndex::remember(Position position) {
    if (!is_cacheable_) return;
    // The end of the text is stored as the length, which leaves both position slots for points
    // inside the string.
    position.bytes == text_.size() ? S_utf8_len_cache_store(position.characters) : utf8_mg_pos_cache_update(position);
}

// The new position always stays, or a walk along the string would start from afar at each step. Of the old two, the one
// stays that leaves the string more evenly divided.
void CharacterIndex::utf8_mg_pos_cache_update(Position position) {
    MAGIC* cache = record();
    if (!cache->MG_PTR) cache->MG_PTR = reinterpret_cast<char*>(allocate_zeroed<KnownPositions>());
    KnownPositions& known = *cache->payload<KnownPositions>();
    // Sums the squares of the three pieces that two points cut the string into; less is more even.
    // In 100 bytes with 40 and 80 known and 50 new, keeping 40 gives 1600 + 100 + 2500 = 4200 and
    // keeping 80 gives 2500 + 900 + 400 = 3800, so 80 stays.
    auto unevenness = [&](Position other) {
        NV first = std::min(other.bytes, position.bytes), second = std::max(other.bytes, position.bytes);
        return first * first + (second - first) * (second - first) + (text_.size() - second) * (text_.size() - second);
    };
    // The start needs no slot, and storing a known point again would push out the other one.
    if (position.bytes == 0 || position.bytes == known.later.bytes || position.bytes == known.earlier.bytes) return;
    Position kept = unevenness(known.earlier) < unevenness(known.later) ? known.earlier : known.later;
    known = kept.bytes > position.bytes ? KnownPositions{kept, position} : KnownPositions{position, kept};
}

STRLEN CharacterIndex::sv_pos_u2b_cache(STRLEN characters, Position known) {
    if (characters == 0) return 0;
    Position found = S_utf8_walk_from_cache(bracket(&Position::characters, characters, known), characters);
    if (VK_utf8cache < 0)
        S_utf8_cache_check("sv_pos_u2b_cache", found.bytes, S_utf8_walk_forward({}, characters).bytes);
    remember(found);
    return found.bytes;
}

STRLEN CharacterIndex::characters_before(STRLEN bytes, const char* caller) {
    STRLEN characters = S_utf8_count_between(bracket(&Position::bytes, bytes, {}), bytes);
    if (VK_utf8cache < 0) S_utf8_cache_check(caller, characters, Vesk_utf8_length(at(0), at(bytes)));
    // An offset inside a character is answered but not remembered, since a later walk would take a
    // continuation byte for the start of a character. The end is tested first, so that no byte
    // past the text is read.
    if (bytes == text_.size() || !utf8_is_continuation(*at(bytes))) remember({characters, bytes});
    return characters;
}

STRLEN Vesk_sv_len(SV* sv) {
    if (!sv) return 0;
    return sv->has(SvFlag::GMG) ? Vesk_mg_length(sv) : sv->text().size();
}

STRLEN Vesk_sv_len_utf8(SV* sv) {
    if (!sv) return 0;
    if (sv->has(SvFlag::GMG)) return Vesk_mg_length(sv);
    CharacterIndex index(sv, CONV_GET_MAGIC);
    // When the length is cached, the bracket's lower point is already the end and nothing is left
    // to count.
    return index.characters_before(index.byte_length(), "sv_len_utf8");
}

STRLEN Vesk_sv_pos_u2b_flags(SV* sv, STRLEN offset, STRLEN* length, U32 flags) {
    CharacterIndex index(sv, flags);
    STRLEN start = index.sv_pos_u2b_cache(offset);
    if (length && *length) {
        // Limits the sum to UV_MAX, so a huge length means "to the end" and does not wrap round to
        // a small offset.
        STRLEN end = offset + std::min(*length, UV_MAX - offset);
        *length =
            start == index.byte_length() ? 0 : std::max(index.sv_pos_u2b_cache(end, {offset, start}), start) - start;
    }
    return start;
}

void Vesk_sv_pos_u2b(SV* sv, I32* offset, I32* length) {
    if (sv)
        *offset =
            Vesk_sv_pos_u2b_flags(sv, *offset, reinterpret_cast<STRLEN*>(length), CONV_GET_MAGIC | CONV_CONST_RETURN);
}

void Vesk_sv_pos_b2u(SV* sv, I32* offset) {
    if (!sv) return;
    CharacterIndex index(sv, CONV_GET_MAGIC);
    // A negative offset becomes a huge unsigned number here and is refused as well.
    if (static_cast<STRLEN>(*offset) > index.byte_length()) {
        Vesk_croak("panic: sv_pos_b2u: bad byte offset, blen=%lu, byte=%lu", index.byte_length(), *offset);
    }
    *offset = index.characters_before(*offset, "sv_pos_b2u");
}

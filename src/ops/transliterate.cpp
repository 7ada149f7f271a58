// tr/// at run time, by the table that the compiler made: 256 entries when both lists are bytes, else a swash.
#include <algorithm>
#include <array>

#include "ops/operands.h"

namespace {

// What becomes of one character.
struct Verdict {
    // The last two both leave nothing in the result, but rewrite_characters adds `deleted` to the
    // count and not `dropped_uncounted`.
    enum Fate { kept, replaced, deleted, dropped_uncounted } fate;
    UV replacement = 0;
};

class ByteTableLookup {
public:
    // Read under SQUASH only: x, a deletion and x again give "xx" here, since the deletion makes
    // rewrite_characters forget the first x. SwashLookup sets it false and gives "x".
    static constexpr bool deletion_ends_run = true;

    Verdict operator()(const U8*, UV code) const {
        // The table has no entry for such a code, so only a complemented list can match it. This
        // must come before the map is indexed.
        if (code >= TransTable::SIZE) {
            if (!VK_op->has_private(OpPrivate::COMPLEMENT)) return {Verdict::kept};
            if (VK_op->has_private(OpPrivate::DELETE)) return {Verdict::deleted};
            return {Verdict::replaced, table_.replace_wide(code)};
        }
        // Zero is a real replacement, so the sign alone tells a match with a replacement from the
        // rest. A negative entry other than UNMATCHED means deletion.
        I16 entry = table_.map[code];
        if (entry >= 0) return {Verdict::replaced, static_cast<UV>(entry)};
        return {entry == TransTable::UNMATCHED ? Verdict::kept : Verdict::deleted};
    }

    explicit ByteTableLookup(const TransTable& table) : table_(table) {}

private:
    const TransTable& table_;
};

class SwashLookup {
public:
    static constexpr bool deletion_ends_run = false;

    explicit SwashLookup(Verdict::Fate beyond_table)
        : swash_(VK_op->as<SVOP>()->sv), remembered_(remembered_of(swash_)), beyond_table_(beyond_table) {}

    Verdict operator()(const U8* character, UV code) const {
        int slot = slot_of(character);
        UV entry = slot >= 0 ? remembered_entry(character, slot) : Vesk_swash_fetch(swash_, character, true);
        // The swash's NONE value divides its entries. With none at 1000, entry 65 replaces by 65,
        // 1000 keeps the character, and 1001 takes the final replacement unless DELETE is set.
        // Whatever is left gets the fate that the worker chose.
        UV none = remembered_.none;
        if (entry < none) return {Verdict::replaced, entry};
        if (entry == none) return {Verdict::kept};
        bool is_past_replacements = entry == none + 1 && !VK_op->has_private(OpPrivate::DELETE);
        return is_past_replacements ? Verdict{Verdict::replaced, remembered_.final_or(code)} : Verdict{beyond_table_};
    }

private:
    static constexpr int REMEMBERED = 256;

    // Text mixes blocks, ASCII with accented letters, and each change of block costs a fetch from the swash's hash.
    // The entries of the first 256 characters are kept instead, each in a slot named by the bytes that the swash looks
    // at: the first, and the low bits of the second. Other characters have no slot. The slots live in the swash, which
    // belongs to the op alone and never changes, so that every later call of the op finds them filled.
    struct Remembered {
        UV none;
        UV final;
        bool has_final;
        // One bit for each slot. An entry means something only once its bit is set, as 0 is itself
        // a possible entry.
        std::array<U32, REMEMBERED / 32> known;
        std::array<UV, REMEMBERED> entries;

        // Without a FINAL the character is replaced by itself, which leaves the text alike but
        // still counts as a replacement.
        UV final_or(UV code) const { return has_final ? final : code; }
    };
    static constexpr std::string_view REMEMBERED_KEY = "LATIN1_ENTRIES";

    static int slot_of(const U8* character) {
        if (utf8_is_invariant(character[0])) return character[0];
        bool is_latin1 = (character[0] == 0xC2 || character[0] == 0xC3) && character[1];
        // The slot equals the code point: 0xC3 0xA9 gives 128 + 64 + 41 = 233, and 0xC2 0xA9 gives
        // 128 + 0 + 41 = 169. Thus the 256 slots are filled without overlap.
        return is_latin1 ? 128 + (character[0] & 1) * 64 + (character[1] & 0x3F) : -1;
    }

    UV remembered_entry(const U8* character, int slot) const {
        U32 bit = 1u << slot % 32;
        if (!(remembered_.known[slot / 32] & bit)) {
            // Slot 233 is bit 9 of word 7. The bit is set after the fetch, so that a fetch that
            // dies leaves the slot unknown and not wrongly filled.
            remembered_.entries[slot] = Vesk_swash_fetch(swash_, character, true);
            remembered_.known[slot / 32] |= bit;
        }
        return remembered_.entries[slot];
    }

    static Remembered& remembered_of(SV* swash) {
        HV* hash = swash->rv()->as<HV>();
        SV* kept = hash->fetch(REMEMBERED_KEY);
        if (!kept) kept = first_remembered(hash);
        // The reference points into the string's own buffer, so that string must stay in the hash,
        // unmodified, as long as a lookup uses it.
        return *reinterpret_cast<Remembered*>(kept->pv());
    }

    [[gnu::cold]] static SV* first_remembered(HV* hash) {
        SV* none = hash->fetch("NONE");
        SV* final = hash->fetch("FINAL");
        // With no NONE the limit is IV_MAX, so that ordinary entries all read as replacements. The
        // empty bitmap marks every slot as still to be fetched.
        Remembered first{
            none ? none->unsigned_integer() : IV_MAX, final ? final->unsigned_integer() : 0, final != nullptr, {}, {}};
        // The struct is kept as the raw bytes of a string, so its members must stay trivially
        // copyable and own nothing.
        SV* kept = new_string({reinterpret_cast<const char*>(&first), sizeof first});
        hash->store(REMEMBERED_KEY, kept);
        return kept;
    }

    // The order of these fields matters: remembered_ is initialized from swash_, which must
    // therefore be declared before it.
    SV* swash_;
    Remembered& remembered_;
    Verdict::Fate beyond_table_;
};

}  // namespace

static const TransTable& byte_table(const char* panic) {
    const char* table = VK_op->as<PVOP>()->pv;
    // The caller's message is the format and must take one integer.
    if (!table) Vesk_croak(panic, __LINE__);
    return *reinterpret_cast<const TransTable*>(table);
}

// Calls visit(bytes, verdict) for each character of a UTF-8 text.
template <class Lookup, class Visit>
static void for_each_character(std::string_view text, const Lookup& lookup, Visit visit) {
    const U8* cursor = as_bytes(text.data());
    for (const U8* end = cursor + text.size(); cursor < end;) {
        const U8* character = cursor;
        UV code = utf8_next(cursor, end);
        // The decoder may step past the end on a cut-off last character, so the view is clamped to
        // the text.
        visit(std::string_view(as_chars(character), std::min(cursor, end) - character), lookup(character, code));
    }
}

// A decoder's warning or a table's loading runs script code, so the walk is over a copy.
static std::string_view characters_of(SV* sv) {
    // Byte strings are upgraded in the copy, so the walk sees UTF-8 in either case. The copy is
    // mortal, which lets the view outlive this function.
    return (sv->is_utf8() ? mortal_string(sv->pv_view()) : mortal_upgraded(sv->pv_view()))->pv_view();
}

template <class Lookup>
static I32 count_characters(SV* sv, const Lookup& lookup) {
    I32 count = 0;
    for_each_character(characters_of(sv), lookup,
                       [&](std::string_view, Verdict verdict) { count += verdict.fate == Verdict::replaced; });
    return count;
}

template <class Lookup>
static I32 rewrite_characters(SV* sv, const Lookup& lookup) {
    bool squashes = VK_op->has_private(OpPrivate::SQUASH);
    SV* result = mortal_string("");
    result->reserve(sv->cur() + 1);
    // Empty at the start and after a kept character. An empty optional differs from every value,
    // so the next replacement is then appended even under SQUASH.
    std::optional<UV> previous;
    I32 count = 0;
    // Characters that are kept gather into one run, which is copied when something else comes.
    std::string_view kept;
    auto copy_kept = [&] {
        result->append(kept);
        kept = {};
    };
    for_each_character(characters_of(sv), lookup, [&](std::string_view bytes, Verdict verdict) {
        // Counted before squashing: if a and b both become x, "aab" squashes to "x" and still
        // counts 3.
        count += verdict.fate == Verdict::replaced || verdict.fate == Verdict::deleted;
        if (verdict.fate == Verdict::kept) {
            // Kept characters that follow each other are adjacent in the walked copy, so
            // lengthening the view is enough to join them.
            kept = kept.empty() ? bytes : std::string_view(kept.data(), kept.size() + bytes.size());
            previous.reset();
            return;
        }
        // The pending run stands before this character in the text, so it must be copied before
        // any replacement is appended.
        copy_kept();
        if (verdict.fate == Verdict::replaced) {
            if (!squashes || previous != verdict.replacement) append_character(result, verdict.replacement);
            previous = verdict.replacement;
            return;
        }
        if (Lookup::deletion_ends_run) previous.reset();
    });
    // Text after the last change is still pending here, and so is the whole text if nothing
    // matched.
    copy_kept();
    sv->set_text(result->pv_view(), true);
    return count;
}

static I32 do_trans_count(SV* sv) {
    const TransTable& table = byte_table("panic: do_trans_count line %d");
    if (sv->is_utf8()) return count_characters(sv, ByteTableLookup(table));
    // Deletions have negative entries and are left out, as they are by count_characters.
    return std::ranges::count_if(sv->pv_view(), [&](U8 byte) { return table.map[byte] >= 0; });
}

static I32 do_trans_simple(SV* sv) {
    const TransTable& table = byte_table("panic: do_trans_simple line %d");
    if (sv->is_utf8()) return rewrite_characters(sv, ByteTableLookup(table));
    I32 count = 0;
    // Each byte becomes exactly one byte, so the text can be changed in place with its length
    // untouched. A byte replaced by itself counts too.
    for (U8& byte : std::span(as_bytes(sv->pv()), sv->cur())) {
        I16 entry = table.map[byte];
        count += entry >= 0;
        byte = entry >= 0 ? entry : byte;
    }
    return count;
}

static I32 do_trans_complex(SV* sv) {
    const TransTable& table = byte_table("panic: do_trans_complex line %d");
    if (sv->is_utf8()) return rewrite_characters(sv, ByteTableLookup(table));
    bool squashes = VK_op->has_private(OpPrivate::SQUASH);
    // No replacement equals UNMATCHED, so the first one is always written.
    I16 previous = TransTable::UNMATCHED;
    I32 count = 0;
    // Writing shares the buffer with reading. At most one byte is written for each byte read, so
    // `out` never overtakes the reader.
    char* out = sv->pv();
    for (U8 byte : sv->pv_view()) {
        I16 entry = table.map[byte];
        count += entry != TransTable::UNMATCHED;
        // Counted but not remembered, so a run goes on across a deletion: with a to x, b deleted
        // and SQUASH, "aba" becomes "x" and counts 3.
        if (entry == TransTable::DELETED) continue;
        if (entry == TransTable::UNMATCHED || !squashes || entry != previous)
            *out++ = static_cast<char>(entry >= 0 ? entry : byte);
        previous = entry;
    }
    sv->set_length(out - sv->pv());
    return count;
}

static I32 S_count_translated_utf8(SV* sv) { return count_characters(sv, SwashLookup(Verdict::dropped_uncounted)); }
static I32 do_trans_simple_utf8(SV* sv) { return rewrite_characters(sv, SwashLookup(Verdict::dropped_uncounted)); }
// Differs from the simple worker only in that characters beyond the table enter the count.
static I32 do_trans_complex_utf8(SV* sv) { return rewrite_characters(sv, SwashLookup(Verdict::deleted)); }

I32 Vesk_do_trans(SV* sv) {
    using namespace OpPrivate;
    // These bits alone choose the path below. Zero means a plain replacement, which the simple
    // workers can do.
    U8 options = VK_op->private_bits & (DELETE | COMPLEMENT | SQUASH | IDENTICAL);
    bool uses_swash = VK_op->has_private(FROM_UTF | TO_UTF);
    if (sv->is_readonly() && !(options & IDENTICAL)) sv->make_writable();

    std::string_view text = sv->text();
    // Nothing to translate: the subject is neither turned into a string nor given set-magic.
    if (text.empty()) return 0;
    if (options & IDENTICAL && (sv->is_readonly() || !sv->has(SvFlag::POK))) sv = mortal_string(text, sv->is_utf8());
    // Nothing would change, with or without COMPLEMENT, so counting suffices. With DELETE or
    // SQUASH the text may still change and goes on to a worker.
    if ((options & ~COMPLEMENT) == IDENTICAL) return uses_swash ? S_count_translated_utf8(sv) : do_trans_count(sv);

    // The text goes through a temporary first, so that the subject is not assigned from a view
    // that may lie in its own storage.
    if (!sv->has(SvFlag::POK)) sv->set_text(mortal_string(text)->pv_view(), sv->is_utf8());
    sv->force_string(CONV_NONE);
    sv->mark_only_string();
    // COMPLEMENT alone also selects a complex worker.
    auto worker = options ? (uses_swash ? do_trans_complex_utf8 : do_trans_complex)
                          : (uses_swash ? do_trans_simple_utf8 : do_trans_simple);
    I32 count = worker(sv);
    // Set-magic must wait until the worker has stored the final text.
    sv->set_magic();
    return count;
}

static SV* take_subject(Stack& stack) {
    if (VK_op->has(OpFlag::STACKED)) return stack.pop();
    return VK_op->has_private(OpPrivate::TARGET_MY) ? VK_op->target() : VK_defgv->ensure_sv();
}

OP* Vesk_pp_trans() {
    Stack stack;
    SV* subject = take_subject(stack);
    if (!VK_op->is(OP_TRANSR)) return stack.finish_push(mortal_integer(Vesk_do_trans(subject)));

    // Here the changed copy is the result, the count is dropped and the subject keeps its text.
    SV* copy = Vesk_sv_newmortal();
    Vesk_sv_copypv(copy, subject);
    Vesk_do_trans(copy);
    return stack.finish_push(copy);
}

// There is nothing to prepare: study only says whether it would apply.
OP* Vesk_pp_study() {
    Stack stack;
    SV* sv = stack.top();
    bool was_studied = sv->has_all(SvFlag::pPOK | SvFlag::SCREAM) && find_magic(sv, MAGIC_STUDY);
    return stack.finish(boolean_sv(was_studied || (!sv->text().empty() && !sv->has(SvFlag::UTF8 | SvFlag::VALID))));
}

// Parts of strings: substr, index and rindex, chop and chomp.
#include <algorithm>

#include "ops/operands.h"

// Reads, replaces, searches and trims parts of strings taken from the interpreter's stack. Substr
// turns its operands into Extents, resolves them to a range of characters, converts that to bytes,
// and then extracts or edits; an lvalue use only records the extents. Index and rindex bring both
// strings to one encoding, search in bytes and convert the hit back to characters. Chop and chomp
// share a walker that descends into arrays and hashes. Offsets are computed in I64, which holds
// negative values as well as the whole unsigned range.
static I64 widened(IV value, bool is_unsigned) { return is_unsigned ? I64{static_cast<UV>(value)} : I64{value}; }

// Resolves a position and a length, either of which may count from the end. With size 5, position
// -3 and length -1, first becomes 2 and end 4, so start is 2 and count 2. On false the outputs are
// not written.
bool Vesk_translate_substr_offsets(STRLEN string_length, IV position, bool position_is_unsigned, IV length,
                                   bool length_is_unsigned, STRLEN* start, STRLEN* count) {
    I64 size = string_length;
    I64 first = widened(position, position_is_unsigned);
    if (first < 0) first += size;
    if (first > size) return false;

    bool counts_from_end = !length_is_unsigned && length <= 0;
    I64 end = counts_from_end ? size + length : first + widened(length, true);
    // A part that ends before the string begins is refused, while one that reaches into it is
    // trimmed. With size 3 and position -5, first is -2: length 1 ends at -1 and fails, length 3
    // ends at 1 and gives the first character.
    if (end < 0 && first < 0) return false;

    // Keeps first within 0 to size, as the clamp below needs for its lower bound; an end before
    // first then gives a count of 0.
    first = std::max<I64>(first, 0);
    *start = first;
    *count = std::clamp(end, first, size) - first;
    return true;
}

namespace {

// A position or a length as substr was given it.
struct Extent {
    IV value = 0;
    bool is_unsigned = false;

    static Extent of(SV* sv) {
        IV value = sv->integer();
        return {value, sv->has(SvFlag::pIOK) && sv->has(SvFlag::IsUV)};
    }

    // A length that is left out reaches to the end, so one that is given as 0 is marked.
    static Extent of_length(SV* sv) {
        // An unmarked 0 is read as up to the end: for size 5 and position 1 it gives 4 characters,
        // where a marked 0 gives none.
        if (!sv) return {};
        Extent length = of(sv);
        length.is_unsigned |= length.value == 0;
        return length;
    }

    // Gives the magnitude without the sign. Negating in unsigned arithmetic avoids the overflow
    // that the lowest IV would cause.
    STRLEN size() const { return value < 0 && !is_unsigned ? 0u - static_cast<UV>(value) : value; }
};

struct ByteRange {
    STRLEN start;
    STRLEN length;
};

}  // namespace

// Records the extents without checking them against the string. Magnitude and sign are split, so
// position -3 with no length is stored as TARGOFF 3 with OFFSET_FROM_END and TARGLEN 0 with
// LENGTH_FROM_END.
static SV* new_substr_lvalue(SV* string, Extent position, Extent length) {
    SV* result = new_lvalue(LvalueKind::substr, string);
    PVLV_body& part = result->lvalue();
    part.TARGOFF = position.size();
    part.TARGLEN = length.size();
    if (!position.is_unsigned && position.value < 0) part.FLAGS |= LvalueFlag::OFFSET_FROM_END;
    if (!length.is_unsigned && length.value <= 0) part.FLAGS |= LvalueFlag::LENGTH_FROM_END;
    return result;
}

// The string must be a plain one.
static std::optional<ByteRange> locate_part(SV* string, Extent position, Extent length) {
    STRLEN size = has_characters(string) ? Vesk_sv_len_utf8(string) : string->cur();
    ByteRange part;
    if (!Vesk_translate_substr_offsets(size, position.value, position.is_unsigned, length.value, length.is_unsigned,
                                       &part.start, &part.length)) {
        return std::nullopt;
    }
    // Equal counts mean one byte per character, so nothing needs converting. Otherwise start and
    // length both become bytes: after a leading two-byte character, character 1 is byte 2.
    if (size != string->cur()) part.start = Vesk_sv_pos_u2b_flags(string, part.start, &part.length, CONV_NONE);
    return part;
}

// The value itself if it is a plain string, which keeps its position cache; else its string, fetched once.
static SV* plain_string_of(SV* sv) { return sv->has(SvFlag::POK) ? sv : mortal_text_of(sv, CONV_GET_MAGIC); }

static SV* extract_part(SV* string, ByteRange part) {
    if (VK_op->want() == GIMME_VOID) return &VK_sv_undef;
    SV* result = VK_op->target();
    if (result->has_magic_chain()) {
        untaint_value(result);
        Vesk_sv_unmagic(result, MAGIC_COLLXFRM);
    }
    return target_text({string->pv() + part.start, part.length}, has_characters(string));
}

static SV* replace_part(SV* string, Extent position, Extent length, SV* replacement) {
    // A replacement that is the string itself needs a copy, since text is a view and the edit
    // would change the bytes under it.
    if (replacement == string || !replacement->has(SvFlag::POK))
        replacement = mortal_text_of(replacement, CONV_GET_MAGIC);
    string->get_magic();
    if (string->is_reference()) Vesk_ck_warner(WARN_SUBSTR, "Attempt to use reference as lvalue in substr");

    // Whatever is no plain string is edited in a copy, and stays as it was when the offsets are refused.
    SV* edited = string->has(SvFlag::POK) ? string : mortal_text_of(string, CONV_NONE);
    std::string_view text = replacement->text(CONV_NONE);
    // Both sides need one encoding before the part is located, because upgrading moves byte
    // offsets. An empty replacement is no reason to widen the string.
    if (has_characters(replacement) && !text.empty()) {
        Vesk_sv_utf8_upgrade_flags_grow(edited, CONV_NONE, 0);
    } else if (has_characters(edited)) {
        text = mortal_upgraded(text)->pv_view();
    }
    std::optional<ByteRange> part = locate_part(edited, position, length);
    if (!part) Vesk_croak("substr outside of string");

    SV* result = extract_part(edited, *part);
    Vesk_sv_insert_flags(edited, part->start, part->length, text.data(), text.size(), CONV_NONE);
    if (edited != string) Vesk_sv_setsv_mg(string, edited);
    return result;
}

OP* Vesk_pp_substr() {
    Stack stack;
    int count = VK_op->private_bits & OpPrivate::SUBSTR_ARG_COUNT;
    // Operands come off in reverse: replacement, length, position, string. With REPLACEMENT_FIRST
    // the replacement lies below the string and is read last.
    bool replacement_is_first = VK_op->has_private(OpPrivate::REPLACEMENT_FIRST);
    SV* replacement = count > 3 ? stack.pop() : nullptr;
    Extent length = Extent::of_length(count > 2 ? stack.pop() : nullptr);
    Extent position = Extent::of(stack.pop());
    SV* string = replacement_is_first ? stack.pop() : stack.top();
    if (replacement_is_first) replacement = stack.top();

    if (replacement) return stack.finish(replace_part(string, position, length, replacement));
    if (is_lvalue_use()) return stack.finish(new_substr_lvalue(string, position, length));

    string = plain_string_of(string);
    if (auto part = locate_part(string, position, length)) [[likely]]
        return stack.finish(extract_part(string, *part));
    Vesk_ck_warner(WARN_SUBSTR, "substr outside of string");
    return stack.finish(&VK_sv_undef);
}

// Gives two plain strings one encoding; false when the needle has a character that the haystack cannot hold.
static bool match_encodings(SV*& haystack, SV*& needle) {
    if (has_characters(haystack) == has_characters(needle)) [[likely]]
        return true;
    if (has_characters(needle) && !VK_encoding) {
        needle = mortal_string(needle->pv_view(), true);
        return Vesk_sv_utf8_downgrade(needle, true);
    }
    SV*& bytes = has_characters(needle) ? haystack : needle;
    bytes = mortal_string(bytes->pv_view());
    Vesk_sv_utf8_upgrade_flags_grow(bytes, CONV_NONE, 0);
    return true;
}

static I64 byte_position(SV* haystack, SV* position) {
    I64 offset = widened(position->iv(), position->has(SvFlag::IsUV));
    if (offset <= 0 || offset >= haystack->cur() || !has_characters(haystack)) return offset;
    return Vesk_sv_pos_u2b_flags(haystack, offset, nullptr, CONV_NONE);
}

static const char* search(SV* haystack, SV* needle, SV* position) {
    I64 size = haystack->cur();
    const char* start = haystack->pv();
    if (VK_op->is(OP_INDEX)) {
        I64 from = position ? std::clamp<I64>(byte_position(haystack, position), 0, size) : 0;
        return Vesk_fbm_instr(start + from, haystack->pv_end(), needle, 0);
    }
    // The position is the last allowed start of a match, so the searched range ends a needle's
    // length after it. For abcabc, bc and position 1 the range is the first 3 bytes and the match
    // is at 1, not 4.
    I64 end = position ? std::clamp<I64>(byte_position(haystack, position) + needle->cur(), 0, size) : size;
    return Vesk_rninstr(start, start + end, needle->pv(), needle->pv_end());
}

OP* Vesk_pp_index() {
    Stack stack;
    SV* position = pop_optional(stack, 3);
    if (position && !position->has(SvFlag::IOK)) {
        Extent given = Extent::of(position);
        position = given.is_unsigned ? mortal_unsigned(given.value) : mortal_integer(given.value);
    }
    SV* needle = stack.pop();
    SV* haystack = plain_string_of(stack.top());
    // The needle's magic may change the haystack.
    if (!needle->has(SvFlag::PUBLIC_FORMS)) haystack = mortal_text_of(haystack, CONV_NONE);
    needle = plain_string_of(needle);

    const char* found = match_encodings(haystack, needle) ? search(haystack, needle, position) : nullptr;
    I32 offset = found ? found - haystack->pv() : -1;
    // The offset counts bytes of the haystack that was searched, which may be an upgraded copy. 0
    // and -1 are the same in either unit and skip the conversion.
    if (offset > 0 && has_characters(haystack)) Vesk_sv_pos_b2u(haystack, &offset);
    return stack.finish(target_integer(offset));
}

// Removes bytes from the end. Numbers cached for the old text are dropped, or 123 chopped to 12
// could still count as 123; set magic runs last so that it meets the finished value.
static void cut_string(SV* sv, STRLEN removed) {
    sv->force_string(CONV_NONE);
    sv->set_length(sv->cur() - std::min(removed, sv->cur()));
    forget_numeric_forms(sv);
    sv->set_magic();
}

// In slurp mode and with fixed-size records there is no separator.
static bool has_record_separator() {
    return VK_rs->is_defined() && !(VK_rs->is_reference() && VK_rs->rv()->integer() > 0);
}

// The record separator in a string's encoding; nothing when it cannot occur there.
static std::optional<std::string_view> separator_for(const SV* string, SV* given) {
    std::string_view separator = given->pv_view();
    if (given->is_utf8() == string->is_utf8()) [[likely]]
        return separator;
    return given->is_utf8() ? decoded_to_bytes(separator) : mortal_upgraded(separator)->pv_view();
}

// Gives the number of characters removed.
static STRLEN chomp_string(SV* sv) {
    // Reading either of the two may run code that changes the other.
    SV* given = sv->FLAGS & VK_rs->FLAGS & SvFlag::POK ? VK_rs : mortal_text_of(VK_rs, CONV_GET_MAGIC);
    std::string_view text = sv->text();
    std::optional<std::string_view> separator = separator_for(sv, given);
    if (!separator || text.empty()) return 0;
    if (separator->empty()) {
        // An empty separator strips the whole run of trailing newlines. One letter and three
        // newlines give 4 - (0 + 1) = 3; with newlines alone the search gives npos, which plus 1
        // wraps to 0, so all of them go.
        STRLEN newlines = text.size() - (text.find_last_not_of('\n') + 1);
        if (newlines) cut_string(sv, newlines);
        return newlines;
    }
    if (!text.ends_with(*separator)) return 0;
    const U8* start = as_bytes(separator->data());
    // The cut is in bytes but the count in characters: a wide separator of one two-byte character
    // cuts 2 and counts 1.
    STRLEN characters = sv->is_utf8() ? Vesk_utf8_length(start, start + separator->size()) : separator->size();
    cut_string(sv, separator->size());
    return characters;
}

static void chop_string(SV* removed, SV* sv) {
    std::string_view text = sv->text();
    removed->set_text("", false);
    if (text.empty()) return sv->set_magic();

    const U8* start = as_bytes(text.data());
    const U8* end = start + text.size();
    bool is_wide = has_characters(sv);
    STRLEN size = is_wide ? end - utf8_previous(end, start) : 1;
    // A malformed last character is left in place, and removed stays empty.
    if (is_wide && !Vesk_is_utf8_string(end - size, size)) return sv->set_magic();
    removed->set_text(text.substr(text.size() - size), is_wide);
    sv->force_string(CONV_NONE);
    sv->set_utf8(is_wide);
    cut_string(sv, size);
}

// Chops into `removed` or, when that is null, chomps and counts. Arrays and hashes stand for their values.
static STRLEN S_chomp_sv(SV* removed, SV* sv) {
    STRLEN count = 0;
    if (sv->type() == SvType::PVAV) {
        AV* av = sv->as<AV>();
        for (I32 i = 0, size = av->size(); i < size; i++) {
            SV* element = or_undef(av->fetch(i));
            if (element != &VK_sv_undef) count += S_chomp_sv(removed, element);
        }
        return count;
    }
    if (sv->type() == SvType::PVHV) {
        HV* hv = sv->as<HV>();
        Vesk_hv_iterinit(hv);
        while (HE* entry = Vesk_hv_iternext_flags(hv, 0)) count += S_chomp_sv(removed, Vesk_hv_iterval(hv, entry));
        return count;
    }
    if (sv->is_readonly()) sv->make_writable();
    if (VK_encoding && !sv->is_utf8()) Vesk_sv_recode_to_utf8(sv, VK_encoding);
    if (!removed) return chomp_string(sv);
    chop_string(removed, sv);
    return 0;
}

static OP* chop_items(I32 mark, bool chomping) {
    Stack stack;
    SV* removed = chomping ? nullptr : VK_op->target();
    // An empty list thus gives the empty string. Each string chopped later overwrites it, so the
    // result belongs to the last one.
    if (removed) removed->set_text("", false);
    STRLEN count = 0;
    if (!chomping || has_record_separator()) {
        for (SV* item : stack.above(mark)) count += S_chomp_sv(removed, or_undef(item));
    }
    return stack.finish_list(mark, chomping ? target_unsigned(count) : with_set_magic(removed));
}

OP* Vesk_pp_chop() { return chop_items(pop_mark(), VK_op->is(OP_CHOMP)); }
// The single-operand ops work without a mark on the stack, so one is made just below the top item
// and the list holds that item alone.
OP* Vesk_pp_schop() { return chop_items(stack_height() - 1, VK_op->is(OP_SCHOMP)); }

// A subject as the engine reads it, and the tests of single nodes against it. The matcher, the repeat counter and the
// search for a start all use these, so they cannot disagree about a character.
//
// A test takes a position and returns the position after what matched, or null. Nothing is read at or beyond the
// subject's end, and no step leaves the subject, however malformed its UTF-8.
#pragma once

#include "regex/program.h"

inline constexpr U32 NO_LIMIT = UV_MAX;  // as a number of repeats

// Moves over the bytes that are whole characters and that `is_member` accepts.
template <class Test>
inline const U8* skip_members(const U8* position, const U8* limit, bool utf8, Test is_member) {
    if (utf8) {
        while (position < limit && utf8_is_invariant(*position) && is_member(*position)) position++;
    } else {
        while (position < limit && is_member(*position)) position++;
    }
    return position;
}

// In a byte subject, where a run of the dot, or of a class or a type that a table decides, stops; null for any other
// node.
inline const U8* skip_by_table(const re_node* node, const U8* position, const U8* limit) {
    using enum Node;
    if (node->is(CANY) || node->is(SANY)) return limit;
    if (node->is(REG_ANY)) {
        const void* line_end = memchr(position, '\n', limit - position);
        return line_end ? static_cast<const U8*>(line_end) : limit;
    }
    if (node->is(ANYOF)) {
        if (!is_bitmap_class(node) || node->flags & (ClassFlag::INVERT | ClassFlag::ALL_HIGH_BYTES)) return nullptr;
        return node->bitmap().skip(position, limit);
    }
    if (!node->is_simple() || is_locale_class(node->type)) return nullptr;
    return skip_members(position, limit, false, [members = members_of(node->type)](U8 byte) { return members[byte]; });
}

// Forward or backward by characters, no further than the limit; and the same, but null when that stops it.
const U8* S_utf8_hop_limited(const U8* position, I32 characters, const U8* limit);
const U8* S_utf8_hop_or_null(const U8* position, I32 characters, const U8* limit);

struct SubjectReader {
    const U8* subject_start;
    const U8* subject_end;
    bool subject_utf8;
    bool pattern_utf8;
    re_internal* program;      // of the nodes being tested
    bool locale_seen = false;  // some test has asked the locale

    bool is_whole_char(U8 byte) const { return utf8_is_invariant(byte) || !subject_utf8; }

    const U8* next_char(const U8* position) const {
        if (is_whole_char(*position)) [[likely]]
            return position + 1;
        return position + std::min<STRLEN>(utf8_skip(position), subject_end - position);
    }
    const U8* previous_char(const U8* position, const U8* limit) const {
        return subject_utf8 ? utf8_previous(position, limit) : position - 1;
    }
    const U8* forward_or_null(const U8* position, I32 characters) const {
        if (subject_end - position < characters) return nullptr;
        return subject_utf8 && characters ? S_utf8_hop_or_null(position, characters, subject_end)
                                          : position + characters;
    }
    const U8* back_to_limit(const U8* position, I32 characters, const U8* limit) const {
        if (position - limit <= characters) return limit;
        return subject_utf8 && characters ? S_utf8_hop_limited(position, -characters, limit) : position - characters;
    }

    // The nodes that match one character. These two are for \w and its kin without a locale, and for ANYOF.
    const U8* match_type(Node type, const U8* position) {
        if (position == subject_end) return nullptr;
        if (!is_whole_char(*position)) [[unlikely]]
            return match_type_slowly(type, position);
        return members_of(type)[*position] ? position + 1 : nullptr;
    }
    const U8* match_class(const re_node* node, const U8* position) {
        if (position == subject_end) return nullptr;
        if (!is_whole_char(*position) || !is_bitmap_class(node)) [[unlikely]]
            return S_class_test(node, position);
        return class_has_byte(node, *position) ? position + 1 : nullptr;
    }
    const U8* match_type_slowly(Node type, const U8* position);
    const U8* S_class_test(const re_node* node, const U8* position);

    const U8* match_exact(const re_node* node, const U8* position) const {
        if (subject_utf8 != pattern_utf8) [[unlikely]]
            return match_other_encoding(node, position);
        U32 length = node->literal_length();
        if (static_cast<U32>(subject_end - position) < length) return nullptr;
        for (U32 i = 0; i < length; i++) {
            if (position[i] != node->literal()[i]) return nullptr;
        }
        return position + length;
    }
    const U8* match_other_encoding(const re_node* node, const U8* position) const;
    // By the rules of a type of literal node.
    const U8* match_folded(Node type, std::string_view text, bool text_utf8, U32 fold_flags, const U8* position);
    const U8* match_folded_literal(const re_node* node, const U8* position);

    // A literal, or any node that matches one character.
    const U8* match_one(const re_node* node, const U8* position) {
        if (node->is(Node::EXACT)) return match_exact(node, position);
        if (node->is(Node::ANYOF)) return match_class(node, position);
        if (node->kind() == Node::EXACT) return match_folded_literal(node, position);
        return is_locale_class(node->type) ? match_type_slowly(node->type, position) : match_type(node->type, position);
    }
    // Moves over as many repeats of such a node as there are, up to `max`, and returns their number. A run of the dot
    // or of a class in a byte subject, the commonest, is counted in line.
    [[gnu::always_inline]] U32 count_repeats(const re_node* node, const U8*& position, U32 max) {
        const U8* limit = position + std::min<U32>(subject_end - position, max);
        const U8* stop = subject_utf8 ? nullptr : skip_by_table(node, position, limit);
        if (!stop) [[unlikely]]
            return S_count_repeats(node, position, max);
        U32 count = stop - position;
        position = stop;
        return count;
    }
    U32 S_count_repeats(const re_node* node, const U8*& position, U32 max);
    // A quick look at one byte: false only when such a node cannot match here.
    bool could_start(const re_node* node, const U8* position) const;

    bool at_boundary(const re_node* node, const U8* position);
    // The anchors of /m, and the end that may come before a final newline.
    bool at_line_start(const U8* position) const {
        return position == subject_start || (position[-1] == '\n' && position != subject_end);
    }
    bool at_line_end(const U8* position) const { return position == subject_end || *position == '\n'; }
    bool at_end_or_final_newline(const U8* position) const {
        return position == subject_end || (position + 1 == subject_end && *position == '\n');
    }
    const U8* match_line_break(const U8* position);
    const U8* match_grapheme(const U8* position) const;

    // The first position from `first` to `last` at which a start class matches; null when there is none.
    const U8* S_find_by_start_class(const re_node* node, const U8* first, const U8* last);
};

inline bool SubjectReader::could_start(const re_node* node, const U8* position) const {
    if (position == subject_end) return false;
    U8 byte = *position;
    if (node->kind() == Node::EXACT) {
        U8 first = *node->literal();
        if (byte == first) return true;
        if (node->is(Node::EXACT)) return subject_utf8 != pattern_utf8 && !is_ascii(byte) && !is_ascii(first);
        return !is_ascii(byte) || !is_ascii(first) || VK_fold[byte] == first || node->is(Node::EXACTFL);
    }
    if (!is_whole_char(byte)) return true;
    return node->is(Node::ANYOF) ? !is_bitmap_class(node) || class_has_byte(node, byte) : members_of(node->type)[byte];
}

// The alternatives of a scanner that fail at \G are mostly told by one byte, without setting up the matcher.
inline bool is_ruled_out_at_gpos(const REGEXP_body& pattern, const SubjectReader& subject, const U8* gpos) {
    const re_node* node = pattern.PPRIVATE->at_gpos;
    return node && !subject.could_start(node, gpos);
}

// Narrows the starts that are worth trying by the literals that every match contains.
struct StartFinder {
    SubjectReader& subject;
    REGEXP_body& pattern;
    const U8* floating_at = nullptr;  // where the floating substring was last found

    // Moves `first` up and `last` down to the first stretch of possible starts; false when there is none.
    bool narrow(const U8*& first, const U8*& last);
    // For a pattern that can start only here.
    bool allows(const U8* start);
    // The first start in such a stretch that the pattern's anchor or start class allows; null when there is none.
    const U8* next_start(const U8* first, const U8* last, const U8* search_start);

    SV* needle(re_substr& substring);
    // The first place from `from` on where the needle of a substring is.
    const U8* find_needle(SV* text, const U8* from) const;

private:
    const U8* find(re_substr& substring, const U8* start);
    bool narrow_by_floating(const U8*& first, const U8*& last);
};

// Whether the anchor allows no start but the first.
inline bool has_single_start(const REGEXP_body& pattern) {
    return pattern.EXTFLAGS & (RegexFlag::ANCH_BOL | RegexFlag::ANCH_SBOL);
}

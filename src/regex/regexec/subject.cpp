// Tests of single nodes against a subject: character types, literals, word boundaries and grapheme clusters, and the
// repeat counter.
#include "regex/regexec/subject.h"

#include <cctype>

#include "regex/inversion_list.h"

const U8* S_utf8_hop_or_null(const U8* position, I32 characters, const U8* limit) {
    for (; characters > 0 && position < limit; characters--)
        position += std::min<STRLEN>(utf8_skip(position), limit - position);
    for (; characters < 0 && position > limit; characters++) position = utf8_previous(position, limit);
    return characters == 0 ? position : nullptr;
}

const U8* S_utf8_hop_limited(const U8* position, I32 characters, const U8* limit) {
    const U8* reached = S_utf8_hop_or_null(position, characters, limit);
    return reached ? reached : limit;
}

static bool is_complement(Node type) {
    using enum Node;
    Node kind = info_of(type).kind;
    return kind == NALNUM || kind == NSPACE || kind == NDIGIT || kind == NVERTWS || kind == NHORIZWS;
}

static bool is_ascii_only(Node type) {
    using enum Node;
    return type == ALNUMA || type == NALNUMA || type == SPACEA || type == NSPACEA || type == DIGITA || type == NDIGITA;
}

// Whether a character is in the class that a type, or its complement, stands for. Above 255 `text` is its UTF-8.
static bool in_type_class(Node type, UV code, const U8* text, bool utf8) {
    using enum Node;
    bool is_plain_byte = !utf8 && type == info_of(type).kind;
    bool by_ascii = is_ascii_only(type) || is_plain_byte;
    bool by_locale = is_locale_class(type) && is_latin1(code);
    switch (info_of(type).kind) {
        case ALNUM:
        case NALNUM:
            if (by_locale) return isalnum(code) || code == '_';
            return by_ascii ? is_word(code) : is_latin1(code) ? is_word_l1(code) : Vesk_is_utf8_alnum(text);
        case SPACE:
        case NSPACE:
            if (by_locale) return isspace(code);
            return by_ascii ? is_space(code) : is_latin1(code) ? is_space_l1(code) : Vesk_is_utf8_space(text);
        case DIGIT:
        case NDIGIT:
            if (by_locale) return isdigit(code);
            return by_ascii || is_latin1(code) ? is_digit(code) : Vesk_is_utf8_digit(text);
        case VERTWS:
        case NVERTWS: return invlist_contains(VK_VertSpace, code);
        case HORIZWS:
        case NHORIZWS: return invlist_contains(VK_XPosixBlank, code);
        default: return type != REG_ANY || code != '\n';
    }
}

bool node_members[NODE_TYPE_COUNT][256];

void init_node_members() {
    if (members_of(Node::SANY)[0]) return;
    for (Node type = Node::END; type <= Node::PSEUDO; type = type + 1) {
        if (!(info_of(type).traits & NodeTrait::SIMPLE) || type == Node::ANYOF) continue;
        for (UV code = 0; code < 256; code++) {
            node_members[static_cast<U8>(type)][code] =
                is_locale_class(type) || in_type_class(type, code, nullptr, false) != is_complement(type);
        }
    }
}

const U8* SubjectReader::match_type_slowly(Node type, const U8* position) {
    locale_seen |= is_locale_class(type);
    if (position == subject_end) return nullptr;
    if (type == Node::CANY) return position + 1;
    const U8* after = next_char(position);
    if (info_of(type).kind == Node::REG_ANY) return type == Node::REG_ANY && *position == '\n' ? nullptr : after;

    const U8* cursor = position;
    UV code = subject_utf8 ? utf8_next(cursor, subject_end, DECODE_ALLOW_ANY) : *position;
    return in_type_class(type, code, position, subject_utf8) != is_complement(type) ? after : nullptr;
}

const U8* SubjectReader::match_other_encoding(const re_node* node, const U8* position) const {
    const U8* literal = node->literal();
    const U8* literal_end = literal + node->literal_length();
    while (literal < literal_end) {
        if (position == subject_end) return nullptr;
        if (is_ascii(*literal)) {
            if (*position++ != *literal++) return nullptr;
            continue;
        }
        const U8*& wide = subject_utf8 ? position : literal;
        const U8*& narrow = subject_utf8 ? literal : position;
        if ((subject_utf8 ? subject_end : literal_end) - wide < 2 || is_ascii(*narrow)) return nullptr;
        if (wide[0] != utf8_lead_byte(*narrow) || wide[1] != utf8_trail_byte(*narrow)) return nullptr;
        wide += 2;
        narrow++;
    }
    return position;
}

const U8* SubjectReader::match_folded(Node type, std::string_view text, bool text_utf8, U32 fold_flags,
                                      const U8* position) {
    if (type == Node::EXACTFL) {
        locale_seen = true;
        fold_flags |= FOLD_CMP_LOCALE;
    } else {
        // Between two ASCII characters all other rules agree.
        for (; !text.empty() && position < subject_end && is_ascii(text[0]) && is_ascii(*position); position++) {
            if (to_lower(text[0]) != to_lower(*position)) return nullptr;
            text.remove_prefix(1);
        }
    }
    if (text.empty()) return position;
    if (position == subject_end) return nullptr;

    if (!subject_utf8 && !text_utf8 && type != Node::EXACTFU_SS) {
        auto equal = type == Node::EXACTF    ? Vesk_foldEQ
                     : type == Node::EXACTFL ? Vesk_foldEQ_locale
                                             : Vesk_foldEQ_latin1;
        bool fits = static_cast<STRLEN>(subject_end - position) >= text.size();
        return fits && equal(as_chars(position), text.data(), text.size()) ? position + text.size() : nullptr;
    }
    if (type == Node::EXACTFA) fold_flags |= FOLD_CMP_NO_ASCII_MIX;
    char* reached = const_cast<char*>(as_chars(subject_end));
    bool equal = Vesk_foldEQ_utf8_flags(text.data(), nullptr, text.size(), text_utf8, as_chars(position), &reached, 0,
                                        subject_utf8, fold_flags);
    return equal ? std::min<const U8*>(as_bytes(reached), subject_end) : nullptr;
}

const U8* SubjectReader::match_folded_literal(const re_node* node, const U8* position) {
    bool is_folded = pattern_utf8 && node->type >= Node::EXACTFU && node->type <= Node::EXACTFU_TRICKYFOLD;
    return match_folded(node->type, node->literal_text(), pattern_utf8, is_folded ? U32{FOLD_CMP_FIRST_FOLDED} : 0,
                        position);
}

// The part of a run that a table decides. `is_decided` tells whether a whole character that stops it is no member.
static const U8* skip_plain_run(const SubjectReader& subject, const re_node* node, const U8* position, const U8* limit,
                                bool& is_decided) {
    bool utf8 = subject.subject_utf8;
    is_decided = true;
    if (const U8* stop = utf8 ? nullptr : skip_by_table(node, position, limit)) return stop;
    if (node->is(Node::CANY)) return limit;
    if (node->is(Node::ANYOF) && is_bitmap_class(node)) {
        if (node->flags & (ClassFlag::INVERT | ClassFlag::ALL_HIGH_BYTES)) {
            return skip_members(position, limit, utf8, [node](U8 byte) { return class_has_byte(node, byte); });
        }
        return skip_members(position, limit, utf8, [&bitmap = node->bitmap()](U8 byte) { return bitmap.has(byte); });
    }
    if (node->is(Node::EXACT) && is_ascii(*node->literal())) {
        return skip_members(position, limit, false, [wanted = *node->literal()](U8 byte) { return byte == wanted; });
    }
    is_decided = node->is_simple() && !node->is(Node::ANYOF) && !is_locale_class(node->type);
    if (!is_decided) return position;
    return skip_members(position, limit, utf8, [members = members_of(node->type)](U8 byte) { return members[byte]; });
}

U32 SubjectReader::S_count_repeats(const re_node* node, const U8*& position, U32 max) {
    const U8* cursor = position;
    U32 count = 0;
    for (;;) {
        bool is_decided;
        const U8* limit = cursor + std::min<U32>(subject_end - cursor, max - count);
        const U8* stop = skip_plain_run(*this, node, cursor, limit, is_decided);
        count += stop - cursor;
        cursor = stop;
        if (cursor == limit || (is_decided && is_whole_char(*cursor))) break;
        const U8* after = match_one(node, cursor);
        if (!after) break;
        cursor = after;
        count++;
    }
    position = cursor;
    return count;
}

// The forms of \b and \B come in the same order as those of \w.
bool SubjectReader::at_boundary(const re_node* node, const U8* position) {
    Node word = Node::ALNUM + (static_cast<int>(node->type) - static_cast<int>(node->kind()));
    auto is_word_at = [&](const U8* character) -> bool {
        return word == Node::ALNUML ? match_type_slowly(word, character) : match_type(word, character);
    };
    bool after_word = position > subject_start && is_word_at(previous_char(position, subject_start));
    return (after_word != is_word_at(position)) == (node->kind() == Node::BOUND);
}

static bool is_crlf(const U8* position, const U8* end) {
    return end - position >= 2 && position[0] == '\r' && position[1] == '\n';
}

const U8* SubjectReader::match_line_break(const U8* position) {
    return is_crlf(position, subject_end) ? position + 2 : match_type(Node::VERTWS, position);
}

const U8* SubjectReader::match_grapheme(const U8* position) const {
    if (position == subject_end) return nullptr;
    if (is_crlf(position, subject_end)) return position + 2;
    if (!subject_utf8) return position + 1;

    using Property = bool (*)(const U8*);
    const U8* cursor = position;
    auto at = [&](Property has) { return cursor < subject_end && has(cursor); };
    auto skip_all = [&](Property has) {
        while (at(has)) cursor = next_char(cursor);
    };

    // When no base follows the prepended characters, the last of them is the base.
    skip_all(Vesk_is_utf8_X_prepend);
    if (cursor > position && !at(Vesk_is_utf8_X_begin)) cursor = previous_char(cursor, position);
    if (!at(Vesk_is_utf8_X_begin)) return next_char(position);

    if (at(Vesk_is_utf8_X_non_hangul)) {
        cursor = next_char(cursor);
    } else if (at(Vesk_is_utf8_X_T)) {
        skip_all(Vesk_is_utf8_X_T);
    } else {
        skip_all(Vesk_is_utf8_X_L);
        if (at(Vesk_is_utf8_X_LV_LVT_V)) {
            bool has_final = at(Vesk_is_utf8_X_LVT);
            cursor = next_char(cursor);
            if (!has_final) skip_all(Vesk_is_utf8_X_V);
            skip_all(Vesk_is_utf8_X_T);
        }
    }
    skip_all(Vesk_is_utf8_X_extend);
    return cursor > position ? cursor : next_char(position);
}

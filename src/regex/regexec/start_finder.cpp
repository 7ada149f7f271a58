// Finding the positions at which an attempt is worth making: by the required substrings, by line starts, and by the
// start class.
#include "regex/regexec/subject.h"
#include "regex/trie.h"

// A required substring in the other encoding, compiled like the original; &VK_sv_undef when bytes cannot hold it.
static SV* recoded_substring(SV* original) {
    bool has_tail = original->has(SvFlag::TAIL);
    SV* copy = new_string({original->pv(), original->cur() - has_tail}, original->is_utf8());
    if (!original->is_utf8()) {
        Vesk_sv_utf8_upgrade_flags_grow(copy, CONV_NO_ENCODING, 0);
    } else if (!Vesk_sv_utf8_downgrade(copy, true)) {
        release(copy);
        return retain(&VK_sv_undef);
    }
    Vesk_fbm_compile(copy, has_tail ? U32{FBM_TAIL} : 0);
    return copy;
}

[[gnu::cold]] static void add_other_encoding(re_substr& substring, re_substr& check) {
    bool is_check = check.substr == substring.substr && check.utf8_substr == substring.utf8_substr;
    if (substring.substr) {
        substring.utf8_substr = recoded_substring(substring.substr);
    } else {
        substring.substr = recoded_substring(substring.utf8_substr);
    }
    if (is_check) check = substring;
}

SV* StartFinder::needle(re_substr& substring) {
    SV*& text = subject.subject_utf8 ? substring.utf8_substr : substring.substr;
    if (!text) [[unlikely]]
        add_other_encoding(substring, pattern.SUBSTRS->check);
    return text;
}

// The first place where the substring can be for a match at `start` or later.
const U8* StartFinder::find(re_substr& substring, const U8* start) {
    const U8* from = subject.forward_or_null(start, substring.min_offset);
    if (!from) return nullptr;
    if (&substring == &pattern.SUBSTRS->floating && floating_at && floating_at >= from) return floating_at;

    SV* text = needle(substring);
    return text == &VK_sv_undef ? nullptr : find_needle(text, from);
}

const U8* StartFinder::find_needle(SV* text, const U8* from) const {
    U32 flags = pattern.EXTFLAGS & RegexFlag::MULTILINE ? U32{FBM_MULTILINE} : 0;
    return as_bytes(Vesk_fbm_instr(as_chars(from), as_chars(subject.subject_end), text, flags));
}

// The search earns its keep by rejecting subjects and skipping starts. Unless the pattern is costly, it is given up
// once it has done neither for long.
bool StartFinder::narrow_by_floating(const U8*& first, const U8*& last) {
    constexpr I32 FOR_REJECTING = 5;
    constexpr I32 MOST_USEFUL = 1000;
    re_substr& floating = pattern.SUBSTRS->floating;
    I32& usefulness = pattern.PPRIVATE->float_usefulness;
    if (!floating.exists() || usefulness < 0) return true;

    const U8* known = floating_at;
    floating_at = find(floating, first);
    if (!floating_at) {
        usefulness = std::min(usefulness + FOR_REJECTING, MOST_USEFUL);
        return false;
    }
    const U8* earliest = subject.back_to_limit(floating_at, floating.max_offset, first);
    if (earliest > first) {
        usefulness = std::min(usefulness + 1, MOST_USEFUL);
    } else if (floating_at != known && !(pattern.INTFLAGS & ProgramFlag::COSTLY)) {
        usefulness--;
    }
    first = earliest;
    last = std::min(last, subject.back_to_limit(floating_at, floating.min_offset, first));
    return true;
}

bool StartFinder::narrow(const U8*& first, const U8*& last) {
    re_substr& anchored = pattern.SUBSTRS->anchored;
    for (const U8* last_possible = last; first <= last_possible; last = last_possible) {
        if (!narrow_by_floating(first, last)) return false;
        if (!anchored.exists()) return first <= last;

        const U8* found = find(anchored, first);
        if (!found) return false;
        first = subject.back_to_limit(found, anchored.min_offset, first);
        if (first <= last) {
            last = first;
            return true;
        }
    }
    return false;
}

// A substring at a bounded offset is as quickly found by the attempt itself.
bool StartFinder::allows(const U8* start) {
    const U8* last = start;
    return pattern.SUBSTRS->floating.max_offset != re_substr::UNBOUNDED || narrow_by_floating(start, last);
}

const U8* StartFinder::next_start(const U8* first, const U8* last, const U8* search_start) {
    if (pattern.EXTFLAGS & RegexFlag::ANCH_MBOL) {
        bool is_implied = pattern.INTFLAGS & ProgramFlag::IMPLICIT_ANCHOR;
        if (first == (is_implied ? search_start : subject.subject_start) || first[-1] == '\n') return first;
        const void* line_end = memchr(first, '\n', last - first);
        return line_end ? static_cast<const U8*>(line_end) + 1 : nullptr;
    }
    const re_node* start_class = pattern.PPRIVATE->start_class;
    return start_class ? subject.S_find_by_start_class(start_class, first, last) : first;
}

// When a word has ended, none can have begun before the prefix that the automaton's state stands for.
static const U8* find_word(const SubjectReader& subject, const re_aho_corasick& automaton, const U8* first,
                           const U8* last) {
    const re_trie& trie = *automaton.trie;
    U32 state = re_trie::ROOT;
    auto read = [&](U8 byte) {
        U32 target;
        while (!(target = trie.follow(state, byte)) && state != re_trie::ROOT) state = automaton.states[state].fail;
        if (target) state = target;
    };

    for (const U8* position = first; position < subject.subject_end;) {
        if (state == re_trie::ROOT) {
            while (position <= last && !trie.first_bytes.has(*position)) position = subject.next_char(position);
            if (position > last) break;
        }
        position = trie.spell(position, subject.subject_end, subject.subject_utf8, read);
        if (automaton.states[state].accepts) {
            const U8* start = subject.back_to_limit(position, automaton.states[state].characters, first);
            return start <= last ? start : nullptr;
        }
    }
    return nullptr;
}

// `is_member` decides for a byte that is a whole character.
template <class Test>
static const U8* find_member(SubjectReader& subject, const re_node* node, const U8* position, const U8* last,
                             Test is_member) {
    if (!subject.subject_utf8) {
        while (position <= last && !is_member(*position)) position++;
    } else {
        while (position <= last &&
               !(is_ascii(*position) ? is_member(*position) : bool(subject.match_one(node, position)))) {
            position = subject.next_char(position);
        }
    }
    return position <= last ? position : nullptr;
}

const U8* SubjectReader::S_find_by_start_class(const re_node* node, const U8* first, const U8* last) {
    if (node->kind() == Node::BOUND || node->kind() == Node::NBOUND) {
        for (; first <= last; first = next_char(first)) {
            if (at_boundary(node, first)) return first;
            if (first == subject_end) break;
        }
        return nullptr;
    }

    // Every other class needs a character.
    if (first == subject_end) return nullptr;
    last = std::min(last, subject_end - 1);
    if (node->is(Node::ANYOF) && is_bitmap_class(node)) {
        if (!(node->flags & (ClassFlag::INVERT | ClassFlag::ALL_HIGH_BYTES))) {
            return find_member(*this, node, first, last,
                               [&bitmap = node->bitmap()](U8 byte) { return bitmap.has(byte); });
        }
        return find_member(*this, node, first, last, [node](U8 byte) { return class_has_byte(node, byte); });
    }
    if (node->is_simple() && !node->is(Node::ANYOF) && !is_locale_class(node->type)) {
        return find_member(*this, node, first, last,
                           [members = members_of(node->type)](U8 byte) { return members[byte]; });
    }
    if (node->is(Node::AHOCORASICK) || node->is(Node::AHOCORASICKC)) {
        return find_word(*this, *program->slot<re_aho_corasick>(node->arg()), first, last);
    }
    if (!node->is_simple() && node->kind() != Node::EXACT)
        Vesk_croak("panic: unknown regstclass %d", static_cast<int>(node->type));

    for (; first <= last; first = next_char(first)) {
        if (could_start(node, first) && match_one(node, first)) return first;
    }
    return nullptr;
}

// The subject's start is that of its string, if this is its string; else nothing before `from` is known.
char* Vesk_re_intuit_start(REGEXP* rx, SV* subject, char* from, char* subject_end, U32, re_scream_position*) {
    REGEXP_body& pattern = rx->fields();
    if (subject_end - from < pattern.MINLEN) return nullptr;
    bool is_own_text =
        subject && subject->has(SvFlag::pPOK) && subject->pv_end() == subject_end && subject->pv() <= from;
    SubjectReader reader{as_bytes(is_own_text ? subject->pv() : from), as_bytes(subject_end),
                         subject && has_characters(subject), rx->is_utf8(), pattern.PPRIVATE};
    StartFinder finder{reader, pattern};

    const U8* first = as_bytes(from);
    if (has_single_start(pattern)) {
        bool can_start = first == reader.subject_start || pattern.INTFLAGS & ProgramFlag::IMPLICIT_ANCHOR;
        return can_start && finder.allows(first) ? from : nullptr;
    }
    const U8* last_possible = reader.subject_end - pattern.MINLEN;
    for (const U8* last = last_possible; finder.narrow(first, last); last = last_possible) {
        if (const U8* start = finder.next_start(first, last, as_bytes(from))) return from + (start - as_bytes(from));
        if (last >= last_possible) break;
        first = reader.next_char(last);
    }
    return nullptr;
}

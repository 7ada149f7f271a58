// The subject of a pattern op: its value, read once, and the text that all of the op's matches run on.
//
// The text is the value's own string for as long as no script code can run; before any does, it becomes a private
// copy. The engine is never asked to keep the text for the match variables. The ops do that, once for all their
// matches, so that the variables never read a string that has since changed.
#pragma once

#include "regex/match_position.h"
#include "regex/regexec/request.h"

struct OpSubject {
    SV* sv;
    std::string_view text;
    bool utf8;
    SV* copy = nullptr;  // the string that the text lies in, once it is private

    static OpSubject read(SV* sv, U32 flags = CONV_GET_MAGIC) {
        std::string_view text = sv->text(flags);
        return {sv, text, has_characters(sv)};
    }

    I32 size() const { return text.size(); }
    std::string_view between(I32 start, I32 end) const {
        return {text.data() + start, static_cast<size_t>(end - start)};
    }

    // The copy, and the value, last until the next statement boundary.
    void make_private();

    // The text as the built-in engine reads it.
    SubjectReader reader(const REGEXP* rx) const {
        const U8* first = as_bytes(text.data());
        return {first, first + text.size(), utf8, rx->is_utf8(), rx->fields().PPRIVATE};
    }

    // The built-in engine is asked directly; another through its table.
    [[gnu::always_inline]] bool match(REGEXP* rx, I32 start, I32 min_advance, U32 flags = 0) const {
        if (copy) flags |= EXEC_PRIVATE_TEXT | (utf8 ? U32{EXEC_PRIVATE_UTF8} : 0);
        flags |= EXEC_NOT_FIRST;
        if (rx->fields().ENGINE != &VK_core_reg_engine) [[unlikely]]
            return match_by_table(rx, start, min_advance, flags);
        SubjectReader subject = reader(rx);
        return find_match(rx, subject, subject.subject_start + start, min_advance, sv, nullptr, flags);
    }
    bool match_by_table(REGEXP* rx, I32 start, I32 min_advance, U32 flags) const {
        char* first = const_cast<char*>(text.data());
        return rx->engine().exec(rx, first + start, first + size(), first, min_advance, sv, nullptr, flags);
    }

    // For the built-in engine, the node that must match at \G, when one byte there can rule a match out; null
    // otherwise. The op looks before anything else, which a scanner's failing alternatives are then spared, and the
    // engine does not look again.
    static const re_node* node_at_gpos(const REGEXP* rx) {
        const REGEXP_body& pattern = rx->fields();
        if (pattern.ENGINE != &VK_core_reg_engine || pattern.EXTFLAGS & RegexFlag::EVAL_SEEN) return nullptr;
        return pattern.PPRIVATE->at_gpos;
    }
    bool could_start_at(const REGEXP* rx, const re_node* node, I32 gpos) const {
        return reader(rx).could_start(node, as_bytes(text.data()) + gpos);
    }

    // Gives the text to a pattern that has just matched it. `is_scan`: further matches in the same value are likely.
    // Mostly the text is short, and copied over the pattern's last copy.
    void keep_in(REGEXP* rx, bool is_scan) const {
        REGEXP_body& pattern = rx->fields();
        bool is_plain = !copy && text.size() <= SHORT_SUBJECT && !(pattern.EXTFLAGS & RegexFlag::COPY_DONE);
        if (is_plain && can_hold(pattern.SUBJECT_COPY, text.size())) [[likely]]
            return fill_kept_copy(pattern, text);
        keep_in_generally(rx, is_scan);
    }

    // Up to this length a copy costs less than deciding whether it is needed.
    static constexpr STRLEN SHORT_SUBJECT = 256;

    // The pattern's last copy is used again when nobody shares it and it is of about the right size.
    static bool can_hold(const SV* buffer, STRLEN length) {
        return buffer && buffer->REFCNT == 1 && buffer->len() > length && buffer->len() / 4 <= length + SHORT_SUBJECT;
    }
    static void fill(SV* buffer, std::string_view text) {
        memcpy(buffer->pv(), text.data(), text.size());
        buffer->set_length(text.size());
    }
    static void fill_kept_copy(REGEXP_body& pattern, std::string_view text) {
        fill(pattern.SUBJECT_COPY, text);
        pattern.SUBBEG = pattern.SUBJECT_COPY->pv();
        pattern.SUBLEN = text.size();
    }
    void keep_in_generally(REGEXP* rx, bool is_scan) const;
};

// What m// and s/// work on.
inline SV* pop_target(const OP* op, Stack& stack) {
    if (op->has(OpFlag::STACKED)) return pop_value(stack);
    return op->has_private(OpPrivate::TARGET_MY) ? op->target() : VK_defgv->ensure_sv();
}

// The op whose pattern is used: an empty pattern stands for the last one that matched.
inline PMOP* op_with_pattern(PMOP* op) {
    return op->regex->pattern_text().empty() && VK_curpm && VK_curpm->regex ? VK_curpm : op;
}

// Makes a pattern's captures the current ones. Code that ran meanwhile may have given the op another pattern.
inline void publish_match(PMOP* op, REGEXP* rx) {
    if (op->regex != rx) [[unlikely]]
        replace_and_release(op->regex, retain(rx));
    VK_curpm = op;
}

// The match op whose target regcomp has just read, so that it is not fetched twice.
extern PMOP* target_fetched_for;

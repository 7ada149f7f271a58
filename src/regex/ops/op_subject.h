// The subject of a pattern op: its value, read once, and the text that all of the op's matches run on.
//
// The text is the value's own string for as long as no script code can run; before any does, it becomes a private
// copy. The engine is never asked to keep the text for the match variables. The ops do that, once for all their
// matches, so that the variables never read a string that has since changed.
#pragma once

#include "regex/match_position.h"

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

    bool match(REGEXP* rx, I32 start, I32 min_advance, U32 flags = 0) const {
        char* first = const_cast<char*>(text.data());
        if (copy) flags |= EXEC_PRIVATE_TEXT | (utf8 ? U32{EXEC_PRIVATE_UTF8} : 0);
        return rx->engine().exec(rx, first + start, first + size(), first, min_advance, sv, nullptr,
                                 flags | EXEC_NOT_FIRST);
    }

    // Gives the text to a pattern that has just matched it. `is_scan`: further matches in the same value are likely.
    void keep_in(REGEXP* rx, bool is_scan) const;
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

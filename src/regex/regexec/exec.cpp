// The match driver: it chooses the positions at which the matcher runs, and on success, and only then, stores the match
// in the pattern.
#include "regex/regexec/request.h"

#include "regex/regexec/matcher.h"
#include "runtime/held_warnings.h"

namespace {

struct MatchSearch {
    PatternMatcher& matcher;
    REGEXP_body& pattern;

    const U8* after_failure(const U8* start);
    bool scan(const U8* start);
    bool run(const U8* start);
};

}  // namespace

// The next start that a failed attempt has not ruled out; null when there is none.
const U8* MatchSearch::after_failure(const U8* start) {
    if (start == matcher.subject_end || matcher.committed) return nullptr;
    const U8* next = matcher.next_char(start);
    if (matcher.skip_to) [[unlikely]]
        next = std::max(next, std::exchange(matcher.skip_to, nullptr));
    if (pattern.INTFLAGS & ProgramFlag::SKIP_RUN)
        matcher.S_count_repeats(pattern.PPRIVATE->run_operand, start, NO_LIMIT);
    return std::max(next, start);
}

bool MatchSearch::scan(const U8* start) {
    const U8* last_possible = matcher.subject_end - pattern.MINLEN;
    bool has_substring = pattern.SUBSTRS->check.exists();
    StartFinder finder{matcher, pattern};
    for (const U8* first = start; first <= last_possible;) {
        const U8* last = last_possible;
        if (has_substring && !finder.narrow(first, last)) return false;
        while (first <= last) {
            const U8* candidate = finder.next_start(first, last, start);
            if (!candidate && last == last_possible) return false;
            if (candidate && matcher.S_try_match_at(candidate)) return true;
            first = candidate ? after_failure(candidate) : matcher.next_char(last);
            if (!first) return false;
        }
    }
    return false;
}

bool MatchSearch::run(const U8* start) {
    if (pattern.EXTFLAGS & RegexFlag::ANCH_GPOS) {
        return matcher.gpos - start >= static_cast<I32>(pattern.GOFS) &&
               matcher.S_try_match_at(matcher.gpos - pattern.GOFS);
    }
    if (!has_single_start(pattern)) return scan(start);
    bool can_start = start == matcher.subject_start || pattern.INTFLAGS & ProgramFlag::IMPLICIT_ANCHOR;
    return can_start && StartFinder{matcher, pattern}.allows(start) && matcher.S_try_match_at(start);
}

[[gnu::always_inline]] static inline void store_match(REGEXP_body& pattern, const SubjectReader& subject,
                                                      const U8* start, const U8* end, LastGroups last) {
    pattern.OFFS[0] = {start - subject.subject_start, end - subject.subject_start};
    pattern.LASTPAREN = last.highest;
    pattern.LASTCLOSEPAREN = last.latest;
    pattern.EXTFLAGS &= ~(RegexFlag::MATCH_UTF8 | RegexFlag::TAINTED_SEEN);
    if (subject.subject_utf8) pattern.EXTFLAGS |= RegexFlag::MATCH_UTF8;
    if (subject.locale_seen) pattern.EXTFLAGS |= RegexFlag::TAINTED_SEEN;
    if (pattern.PAREN_NAMES) Vesk_hv_iterinit(pattern.PAREN_NAMES);
}

// The substring is the fixed one, at the start of every match, and there is no floating one.
bool find_whole_literal(const MatchRequest& request, SubjectReader& subject) {
    REGEXP_body& pattern = request.rx->fields();
    StartFinder finder{subject, pattern};
    SV* literal = finder.needle(pattern.SUBSTRS->anchored);
    if (literal == &VK_sv_undef || request.min_end > subject.subject_end) return false;
    I32 length = literal->cur();
    const U8* first = finder.find_needle(
        literal, request.min_end - request.start > length ? request.min_end - length : request.start);
    if (!first) return false;
    store_match(pattern, subject, first, first + length, {});
    return true;
}

// A few slabs stay for the next match; a deep one does not keep its memory.
static void trim_slabs(regmatch_slab* slab) {
    constexpr int SLABS_KEPT = 16;
    for (int kept = 1; kept < SLABS_KEPT && slab->next; kept++) slab = slab->next;
    S_free_state_slabs(slab);
}

// A handler could free the text that the caller is still to read, so it hears of this when the caller has finished.
[[gnu::cold]] static void warn_of_loop_limit() {
    if (!Vesk_ckwarn(WARN_REGEXP)) return;
    auto warn = [](void*) {
        Vesk_warner(WARN_REGEXP, "Complex regular subexpression recursion limit (%d) exceeded",
                    int(REPEAT_UNBOUNDED - 1));
    };
    warnings_may_run_code() ? call_at_scope_end(+warn, nullptr) : warn(nullptr);
}

bool search(const MatchRequest& request, const SubjectReader& subject, REGEXP* running, CodeSession* session) {
    PatternMatcher matcher(subject, request.min_end, request.gpos, running, session);
    // Decoding, folding and properties may warn of odd characters.
    bool holds_warnings = (subject.subject_utf8 || subject.pattern_utf8) && !session && warnings_may_run_code();
    if (holds_warnings) [[unlikely]]
        begin_holding_warnings();
    bool matched = MatchSearch{matcher, running->fields()}.run(request.start);
    if (holds_warnings) [[unlikely]]
        end_holding_warnings();
    if (matcher.has_grown_slabs) [[unlikely]]
        trim_slabs(matcher.buffers.slabs);
    if (matcher.reached_loop_limit) [[unlikely]]
        warn_of_loop_limit();
    if (!matched) return false;

    REGEXP_body& pattern = request.rx->fields();
    std::span<const re_offs> groups{matcher.offs + 1, pattern.NPARENS};
    re_offs* to = pattern.OFFS + 1;
    for (re_offs group : groups) *to++ = group;
    store_match(pattern, matcher, matcher.match_start, matcher.input_pos, matcher.last_groups);
    return true;
}

void set_subject(REGEXP_body& pattern, const SubjectReader& subject, bool copy) {
    I32 length = subject.subject_end - subject.subject_start;
    char* text = const_cast<char*>(as_chars(subject.subject_start));
    if (copy) text = Vesk_savepvn(text, length);
    forget_subject(pattern);
    pattern.SUBBEG = text;
    pattern.SUBLEN = length;
    if (copy) pattern.EXTFLAGS |= RegexFlag::COPY_DONE;
}

// Moves the subject, and every place in it that the request names, to a copy of its text.
static void move_to_copy(MatchRequest& request, SubjectReader& subject, const U8* copy) {
    auto moved = [&](const U8* place) { return copy + (place - subject.subject_start); };
    request.start = moved(request.start);
    request.min_end = moved(request.min_end);
    request.gpos = moved(request.gpos);
    subject.subject_end = moved(subject.subject_end);
    subject.subject_start = copy;
}

bool search_with_code(MatchRequest request, SubjectReader subject, U32 flags) {
    keep_alive(request.rx);
    if (!(flags & EXEC_PRIVATE_TEXT)) {
        SV* text = mortal_string({as_chars(subject.subject_start), as_chars(subject.subject_end)});
        move_to_copy(request, subject, as_bytes(text->pv()));
    }
    CodeSession* session = begin_code_session(request.subject);
    bool matched = search(request, subject, release_at_scope_end(Vesk_reg_temp_copy(nullptr, request.rx)), session);
    if (matched && !(flags & EXEC_NOT_FIRST)) set_subject(request.rx->fields(), subject, true);
    leave_scope();
    return matched;
}

// Any match that the search for the start class finds ends a byte or more after the start, and one that must end
// further on is left to the matcher; so is a match that decoding may warn about while a handler could see it.
bool find_whole_class(const MatchRequest& request, SubjectReader& subject) {
    using namespace ProgramFlag;
    REGEXP_body& pattern = request.rx->fields();
    bool at_gpos = pattern.INTFLAGS & WHOLE_CLASS_AT_GPOS;
    bool may_warn = (subject.subject_utf8 || subject.pattern_utf8) && warnings_may_run_code();
    if (may_warn || (!at_gpos && request.min_end - request.start > 1))
        return search(request, subject, request.rx, nullptr);

    const U8* start = request.gpos;
    if (at_gpos && request.gpos < request.start) return false;
    if (!at_gpos) {
        start = StartFinder{subject, pattern}.next_start(request.start, subject.subject_end - 1, request.start);
        if (!start) return false;
    }
    // What the search finds is a character of the class; what stands at \G is yet to be tested.
    const re_node* unit = at_gpos ? pattern.PPRIVATE->at_gpos : pattern.PPRIVATE->start_class;
    const U8* end = at_gpos ? subject.match_one(unit, start) : subject.next_char(start);
    if (!end) return false;
    if (pattern.INTFLAGS & WHOLE_CLASS_RUN) subject.count_repeats(unit, end, NO_LIMIT);
    if (pattern.INTFLAGS & WHOLE_CLASS_TAIL) subject.count_repeats(unit->successor()->operand(), end, NO_LIMIT);
    if (end < request.min_end) return false;

    bool in_group = pattern.INTFLAGS & WHOLE_CLASS_GROUP;
    if (in_group) pattern.OFFS[1] = {start - subject.subject_start, end - subject.subject_start};
    store_match(pattern, subject, start, end, in_group ? LastGroups{1, 1} : LastGroups{});
    return true;
}

void croak_corrupted_program() { Vesk_croak("corrupted regexp program"); }

I32 Vesk_regexec_flags(REGEXP* rx, char* start, char* subject_end, char* subject_start, I32 min_advance, SV* subject,
                       void* data, U32 flags) {
    if (!rx || !rx->body || !start) Vesk_croak("NULL regexp parameter");
    bool utf8 = flags & EXEC_PRIVATE_TEXT ? flags & EXEC_PRIVATE_UTF8 : subject && has_characters(subject);
    SubjectReader reader{as_bytes(subject_start), as_bytes(subject_end), utf8, rx->is_utf8(), rx->fields().PPRIVATE};
    return find_match(rx, reader, as_bytes(start), min_advance, subject, data, flags);
}

I32 Vesk_pregexec(REGEXP* rx, char* start, char* subject_end, char* subject_start, I32 min_advance, SV* subject,
                  U32 no_save) {
    return Vesk_regexec_flags(rx, start, subject_end, subject_start, min_advance, subject, nullptr,
                              no_save ? 0 : U32{EXEC_COPY_SUBJECT});
}

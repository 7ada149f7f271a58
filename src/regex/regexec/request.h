// A match as the built-in engine runs it. The engine's table and the pattern ops both come in here: the table's entry
// with the text as three pointers, the ops with the subject they have read and a reader for it that they build once.
// From here on every place in the subject is a pointer into the text that the reader holds.
#pragma once

#include "regex/match_position.h"
#include "regex/regexec/subject.h"

struct CodeSession;

struct MatchRequest {
    REGEXP* rx;
    SV* subject;        // whose pos \G stands for, and which code blocks see as $_; may be null
    const U8* start;    // of the first attempt
    const U8* min_end;  // no match may end before it
    const U8* gpos;     // where \G matches, in a pattern that has one
};

// The ways of finding a match, each for a kind of pattern. On success, and only then, the match is stored in the
// pattern.
//
// Code can change the subject and drop the pattern, so a pattern with code blocks runs on copies, held to the end.
bool search_with_code(MatchRequest request, SubjectReader subject, U32 flags);
// A pattern that is nothing but its substring needs no matcher, nor any narrowing of the starts.
bool find_whole_literal(const MatchRequest& request, SubjectReader& subject);
// A pattern that is one character class, once or as a run, is found by the search for its start class or by \G alone.
bool find_whole_class(const MatchRequest& request, SubjectReader& subject);
// By the matcher. `running` is the requested pattern, or the copy of it that code blocks see in their `session`.
bool search(const MatchRequest& request, const SubjectReader& subject, REGEXP* running, CodeSession* session);

// After the first match in a subject, the pattern's hold on its text, which is a copy of its own if `copy`.
void set_subject(REGEXP_body& pattern, const SubjectReader& subject, bool copy);

[[noreturn, gnu::cold]] void croak_corrupted_program();

// The offset at which \G matches: at the pattern's distance after the start, or at pos, or else where `data` says.
inline I32 offset_of_gpos(const REGEXP* rx, const SV* subject, I32 start, void* data, U32 flags) {
    if (flags & EXEC_IGNORE_POS) return start + rx->fields().GOFS;
    const MAGIC* pos = subject ? find_pos_magic(subject) : nullptr;
    return pos && pos->MG_LEN >= 0 ? pos->MG_LEN : reinterpret_cast<I32>(data);
}

// A match from `start`, ending at least `min_advance` bytes after it. A scanner tries one pattern after another at
// \G, and most fail on the byte there: that is told in line.
[[gnu::always_inline]] inline bool find_match(REGEXP* rx, SubjectReader& subject, const U8* start, I32 min_advance,
                                              SV* sv, void* data, U32 flags) {
    const REGEXP_body& pattern = rx->fields();
    if (subject.subject_end - start < pattern.MINLEN) return false;
    if (pattern.PPRIVATE->magic_word()->flags != PROGRAM_MAGIC) croak_corrupted_program();

    const U8* gpos = subject.subject_start;
    if (pattern.EXTFLAGS & (RegexFlag::GPOS_SEEN | RegexFlag::EVAL_SEEN)) {
        I32 length = subject.subject_end - subject.subject_start;
        gpos += std::clamp<I32>(offset_of_gpos(rx, sv, start - subject.subject_start, data, flags), 0, length);
        bool is_checked = flags & EXEC_GPOS_CHECKED || pattern.EXTFLAGS & RegexFlag::EVAL_SEEN;
        if (!is_checked && is_ruled_out_at_gpos(pattern, subject, gpos)) return false;
    }
    MatchRequest request{rx, sv, start, start + min_advance, gpos};
    if (pattern.EXTFLAGS & RegexFlag::EVAL_SEEN) return search_with_code(request, subject, flags);
    bool matched = pattern.EXTFLAGS & RegexFlag::CHECK_ALL       ? find_whole_literal(request, subject)
                   : pattern.INTFLAGS & ProgramFlag::WHOLE_CLASS ? find_whole_class(request, subject)
                                                                 : search(request, subject, rx, nullptr);
    if (matched && !(flags & EXEC_NOT_FIRST)) set_subject(rx->fields(), subject, flags & EXEC_COPY_SUBJECT);
    return matched;
}

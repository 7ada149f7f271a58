// The optimiser's stages. They change how fast a pattern matches and never what it matches, so all that they conclude
// is conservative: a subject that matches satisfies every length, offset and class found here.
#pragma once

#include "regex/regcomp/compiler.h"

// A literal that every match contains. Offsets and lengths count characters.
struct RequiredLiteral {
    SV* text = nullptr;  // in the pattern's encoding; mortal
    I32 length = 0;
    I32 min_offset = 0;
    I32 max_offset = 0;
    bool at_end = false;  // an end anchor follows it
};

struct PatternStudy {
    I32 min_length;
    RequiredLiteral fixed;     // the longest at a known offset
    RequiredLiteral floating;  // the longest at any other
};

// Measures the program and collects its literals. On the way it gives loops their cheapest form, numbers them for the
// matcher's cache, links calls to their groups, fills in the reach of lookbehinds, and finds where \G stands.
PatternStudy study_program(PatternCompiler& compiler, REGEXP_body& pattern);

// The bytes that a match can begin with; nothing when there is no telling. Those from 128 are all in or all out.
std::optional<ByteSet> find_first_bytes(const re_node* first);

// Whether a folded literal holds two letters s, which a sharp s can match.
bool has_double_s(const re_node* literal);

// The language's built-in words and the features that switch some of them on. Every word has a fixed number, its row
// in keywords.def; the tokenizer, the core prototypes and the CORE:: subs all speak in these numbers.
#pragma once

#include "vesk/base.h"

enum keyword_number : I32 {
    KEY_NONE,
#define KEYWORD(name, word, strength, feature) name,
#include "vesk/compiler/keywords.def"
#undef KEYWORD
};
static_assert(KEY_abs == 15 && KEY_y == 255, "the words' numbers are part of the interface: new ones go last");

// How many words there are, which is also the number of the last.
inline constexpr I32 KEYWORD_COUNT = 0
#define KEYWORD(...) +1
#include "vesk/compiler/keywords.def"
#undef KEYWORD
    ;

// The word's number, negated when a user's sub may override it, or 0 when it is no keyword here.
// With all_keywords, a word counts even when its feature is off.
VESK_API I32 Vesk_keyword(const char* name, I32 length, bool all_keywords);

// What "use feature" and "use VERSION" switch on.
enum class Feature : U8 {
    none,
    say,
    state,
    switch_,
    unicode_strings,
    unicode_eval,
    evalbytes,
    current_sub,
    fc,
    array_base
};

// Whether the feature is on in the scope being compiled or, at run time, in the current statement: by its bundle, or
// by the hints hash under a custom set.
bool feature_enabled(Feature feature);

// Whether the current statement's hints hold the key "feature_NAME".
VESK_API bool Vesk_feature_is_enabled(const char* name, STRLEN length);

// The one source of "Use of uninitialized value". It names the variable by searching the operands of the running op.
#pragma once

#include "vesk/base.h"

enum Subscript : U32 {
    SUBSCRIPT_NONE = 1,  // the variable itself
    SUBSCRIPT_ARRAY,     // the element at an index
    SUBSCRIPT_HASH,      // the element under a key
    SUBSCRIPT_WITHIN,    // somewhere inside an aggregate
};

// Warns without asking whether the category is enabled. The value may be null.
VESK_API void Vesk_report_uninit(const SV* value);

// Asks first.
[[gnu::cold]] void warn_if_uninitialized(const SV* value);

// A mortal name for a glob's variable, or for the lexical at an offset in a sub's pad (null: the running sub's).
// Null if there is no such pad.
VESK_API SV* Vesk_varname(SV* glob_or_sub, char sigil, U32 pad_offset, SV* key, I32 index, Subscript kind);

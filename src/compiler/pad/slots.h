// What the pad files share: the making of pads, and the values that their slots start with.
#pragma once

#include <algorithm>

#include "vesk/vesk.h"

// An array with slots up to `last`, all empty.
AV* new_pad(I32 last);
// Takes over both references.
AV* new_padlist(AV* names, AV* pad);
// A sub's @_, which borrows its elements until somebody changes it.
AV* new_argument_array();
// An empty variable of the kind that the sigil says.
SV* new_variable(char sigil);

inline bool is_empty_slot(const SV* value) { return !value || value == &VK_sv_undef; }

// The one kind of temporary whose value is set at compile time. A shared hash key is read-only too, but FAKE.
inline bool is_handle_name(const SV* value) {
    constexpr U32 NAME = SvFlag::READONLY | SvFlag::POK | SvFlag::PADTMP;
    return value && (value->FLAGS & (NAME | SvFlag::FAKE | SvFlag::PADMY)) == NAME;
}

// The pad that holds a sub's lexicals at this moment.
inline AV* active_pad(const CV* cv) {
    I32 depth = cv->type() == SvType::PVFM ? 1 : std::clamp(cv->depth(), 1, cv->padlist()->fill());
    return pad_at(cv->padlist(), depth);
}

inline void warn_not_available(const PadName* name) {
    Vesk_ck_warner(WARN_CLOSURE, "Variable \"%-p\" is not available", mortal_string(name->pv_view(), name->is_utf8()));
}

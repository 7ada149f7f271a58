// The subs of a stash, in line where that is simple. A sub joins its package's list when it is made and mostly leaves
// it soon after, from the end; backref.cpp has the general case.
#pragma once

#include "vesk/vesk.h"

// Shorter lists are searched quickly enough; longer ones remember where each referrer lies.
constexpr I32 GUESSED_LENGTH = 256;

// The list of a stash's subs, while it is short and in its first storage: then it never held enough referrers for
// their places to be remembered, and a change to it needs no more than itself.
[[gnu::always_inline]] inline AV* short_sub_list(const HV* stash) {
    hv_aux* aux = stash->aux();
    SV* holder = aux ? aux->BACKREFS : nullptr;
    if (!holder || holder->type() != SvType::PVAV || stash->is_immortal()) return nullptr;
    AV* list = holder->as<AV>();
    return list->array() == list->fields().ALLOC && list->max() + 1 < GUESSED_LENGTH ? list : nullptr;
}

[[gnu::always_inline]] inline void join_package(HV* stash, CV* cv) {
    AV* list = short_sub_list(stash);
    if (!list || list->fill() >= list->max()) [[unlikely]]
        return Vesk_sv_add_backref(stash, cv);
    list->array()[++list->fill()] = cv;
}

[[gnu::always_inline]] inline void leave_package(HV* stash, CV* cv) {
    AV* list = short_sub_list(stash);
    if (!list || list->fill() <= 0 || list->array()[list->fill()] != cv) [[unlikely]]
        return Vesk_sv_del_backref(stash, cv);
    list->fill()--;
}

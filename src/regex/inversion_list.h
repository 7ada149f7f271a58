// The inside of an inversion list. Its string holds four header words and then the elements. The last header word is 0
// when the set contains code point 0, and is then itself the first element: complementing a list moves nothing.
#pragma once

#include <span>

#include "vesk/vesk.h"

struct InvlistHeader {
    static constexpr U32 VERSION = 0x3F7072BA;
    static constexpr U32 NONE = UV_MAX;

    U32 count;
    U32 iterator;  // NONE while nobody iterates
    U32 version;
    U32 zero_offset;  // 0 or 1; NONE before the first range

    UV* first() { return &zero_offset + (zero_offset != 0); }
};

inline InvlistHeader& invlist_header(const SV* list) { return *reinterpret_cast<InvlistHeader*>(list->pv()); }
inline std::span<UV> invlist_elements(const SV* list) {
    return {invlist_header(list).first(), invlist_header(list).count};
}

// The index of the last element that is not above the code point; -1 when there is none.
I32 S_invlist_find(const SV* list, UV code);
SV* S_invlist_copy(const SV* list);

inline bool invlist_contains(const SV* list, UV code) { return S_invlist_find(list, code) % 2 == 0; }

// Calls visit(first, last) for each range.
template <class Visitor>
void for_each_range(const SV* list, Visitor visit) {
    std::span<UV> elements = invlist_elements(list);
    for (size_t i = 0; i < elements.size(); i += 2) {
        visit(elements[i], i + 1 < elements.size() ? elements[i + 1] - 1 : UV_MAX);
    }
}

// Sets VK_Latin1 and the other constant lists.
void init_constant_lists();

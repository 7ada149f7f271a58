// Insertion sort, the cheapest order for a short vector. It is stable: an item moves down only past the items that it
// strictly precedes, asking about the nearest first.
#pragma once

#include <utility>

#include "vesk/vesk.h"

// Sorts from first to last, both included.
template <class Precedes>
inline void insertion_sort(SV** first, SV** last, Precedes precedes) {
    for (SV** item = first + 1; item <= last; item++) {
        SV* moving = *item;
        SV** place = item;
        while (place > first && precedes(moving, place[-1])) place--;
        // Nothing moves until the place is known, so a comparison that dies leaves every item in the vector. The item
        // is swapped down, as a copy loop would become a call of the library for a move of one or two.
        for (SV** at = item; at > place; at--) std::swap(at[-1], at[0]);
    }
}

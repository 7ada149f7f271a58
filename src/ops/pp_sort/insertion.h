// Insertion sort, the cheapest order for a short vector. It is stable: an item moves down only past the items that it
// strictly precedes, asking about the nearest first.
#pragma once

#include <algorithm>

#include "vesk/vesk.h"

// Sorts from first to last, both included.
template <class Precedes>
inline void insertion_sort(SV** first, SV** last, Precedes precedes) {
    for (SV** item = first + 1; item <= last; item++) {
        SV** place = item;
        while (place > first && precedes(*item, place[-1])) place--;
        std::rotate(place, item, item + 1);
    }
}

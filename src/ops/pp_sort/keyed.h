// Sorts whose comparisons no script can see: plain numbers, and plain strings of one encoding, in the built-in orders.
// Any stable sort then puts the items where the merge sort would, equal ones in their input order; so each item's key
// is read out once, into a vector that is walked in place of the scalars that lie scattered in memory.
#pragma once

#include <span>

#include "vesk/vesk.h"

// Sorts by the integer that each item holds; false, with the items untouched, when an item holds none, or the list
// is too short to gain.
bool sort_integers_by_key(std::span<SV*> items, bool descending);

// Sorts by the number that each item holds, or the integer; false as above, or when an item is NaN.
bool sort_numbers_by_key(std::span<SV*> items, bool descending);

// Sorts by their bytes items that are all plain strings of one encoding.
void sort_texts_by_key(std::span<SV*> items, bool descending);

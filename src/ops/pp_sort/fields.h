// Sorts of records by their fields, `sort { $a->{age} <=> $b->{age} || $a->{name} cmp $b->{name} } @people`: a block
// or a sub that does no more than compare constant fields of `$a` and `$b`, each with `<=>` or `cmp`, joined by `||`.
// When every item is a plain reference to a plain hash or array whose fields are all there, each a plain number or a
// string of one encoding, the block could do nothing but read them: no comparison can warn, run code or change a value.
// The fields are then compared here, as the ops would compare them, and the engine sorts with that comparison, so the
// order, equal items' included, is the one that running the block gives.
#pragma once

#include <span>

#include "vesk/vesk.h"

// Sorts the items by the comparison whose ops run from `start` to `end` (null for a block, the sub's leave op for a
// sub); false, with the items untouched, when the ops or the items are not of that kind.
bool sorted_by_fields(std::span<SV*> items, const OP* start, const OP* end, U32 flags);

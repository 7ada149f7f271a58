// An inversion list is a set of code points kept in a string value: a sorted vector e0 < e1 < e2 ... in which
// [e0, e1) is in the set, [e1, e2) is out, and so on. With an odd count the last range runs to infinity.
// Ranges are passed with both ends included; an end of UV_MAX is infinity.
#pragma once

#include "vesk/base.h"

// A negative capacity asks for the default.
VESK_API SV* Vesk__new_invlist(IV capacity);
// Returns the list, which may be a new one; the old one is then released. A null list counts as empty.
VESK_API SV* Vesk__add_range_to_invlist(SV* list, UV start, UV end);
// Both store a new list in *result; if that held a or b, one reference to it is dropped. `a` may be null.
VESK_API void Vesk__invlist_union_maybe_complement_2nd(SV* a, SV* b, bool complement_b, SV** result);
VESK_API void Vesk__invlist_intersection_maybe_complement_2nd(SV* a, SV* b, bool complement_b, SV** result);
VESK_API void Vesk__invlist_invert(SV* list);
// Complements within Unicode only.
VESK_API void Vesk__invlist_invert_prop(SV* list);
// Sets bit c - start of the swatch for each member c in [start, end).
VESK_API void Vesk__invlist_populate_swatch(SV* list, UV start, UV end, U8* swatch);
// A new string with a line for each range.
VESK_API SV* Vesk__invlist_contents(SV* list);

// The constant lists, set by the first compilation of a pattern.
// Posix: the ASCII members of a class; L1Posix: its Latin-1 members; XPosix: all of them.
#define CONSTANT_LIST(name) VESK_API SV* VK_##name;
#include "vesk/regex/constant_lists.def"
#undef CONSTANT_LIST

// A swash answers one Unicode property or mapping. It is a reference to a hash that utf8->SWASHNEW fills with ranges
// in text form; lookups turn those into swatches, vectors for a block of 64 code points (128 for ASCII), and keep
// them in the same hash under the UTF-8 bytes that the block's characters share.
#pragma once

#include "vesk/base.h"

// A new reference to the swash; an unknown name croaks.
VESK_API SV* Vesk_swash_init(const char* package, const char* name, SV* list, I32 bits, I32 none);

// The same, but an unknown name gives null if return_if_undefined is set, and the code points of invlist, if given,
// are added to the property. The caller owns the result, and keeps its own count on invlist.
VESK_API SV* Vesk__core_swash_init(const char* package, const char* name, SV* list, I32 bits, I32 none,
                                   bool return_if_undefined, SV* invlist, bool user_defined);

// The entry for the character at text: 0 or 1 for a property, 0 or a code point for a mapping.
VESK_API UV Vesk_swash_fetch(SV* reference, const U8* text, bool is_utf8);

// A new inversion list of a property.
VESK_API SV* Vesk__swash_to_invlist(SV* reference);

// A new hash that leads from a mapping's result, in UTF-8, to an AV of the code points with that result, itself
// included.
VESK_API HV* Vesk__swash_inversion_hash(SV* reference);

// The swatch of the latest lookup, which the next one is likely to want too.
VESK_API HV* VK_last_swash_hv;
VESK_API U8 VK_last_swash_klen;
VESK_API U8 VK_last_swash_key[12];
VESK_API U8* VK_last_swash_tmps;
VESK_API STRLEN VK_last_swash_slen;

// What the data operators share with the rest of the system and with extensions: the workers behind references,
// strings, hashes, pack and sort. The op functions themselves are reached through VK_ppaddr.
#pragma once

#include "vesk/compiler/op.h"

// References. A vivify kind is the OpPrivate bits that say what an undefined value is about to be used as.
VESK_API SV* Vesk_vivify_ref(SV* sv, U32 kind);

// The glob that a name or an undefined value stands for; null when the op's result is already in place at *sp.
VESK_API GV* Vesk_softref2xv(SV* sv, const char* what, SvType type, SV*** sp);

// A new mortal reference, as the backslash makes it.
SV* S_make_ref(SV* sv);

// The glob that any value stands for, as *{...} finds it; &VK_sv_undef when there is none.
SV* S_deref_glob(SV* sv, bool vivify, bool strict, bool no_create);

// Numbers. Gives -1, 0 or 1, or UNORDERED when a not-a-number takes part. Runs no get-magic.
inline constexpr I32 UNORDERED = 2;
VESK_API I32 Vesk_do_ncmp(SV* left, SV* right);

// `==` of two values, with overloading, as the op gives it (or as its integer form does, under `use integer`). This is
// for a comparison made on behalf of another op: the op functions may take the branch that follows the running op
// themselves and leave no answer, where this always gives one.
SV* numeric_equality(SV* left, SV* right, bool in_integers);

// The next number of the script's own rand sequence, in [0, 1); seeds it on first use.
VESK_API bool VK_srand_called;
NV next_random();

// Strings.
VESK_API void Vesk_do_join(SV* target, SV* separator, SV** mark, SV** top);  // the items after mark, up to top
VESK_API void Vesk_do_sprintf(SV* target, I32 count, SV** items);            // the first item is the format
VESK_API void Vesk_do_vop(I32 op_type, SV* target, SV* left, SV* right);
VESK_API UV Vesk_do_vecget(SV* sv, IV offset, int bits);
VESK_API void Vesk_do_vecset(SV* lvalue);
VESK_API I32 Vesk_do_trans(SV* sv);  // by the table of the running op

// Resolves substr's operands against a string's length; false when the start lies outside the string.
// A length of 0 that is not marked unsigned means "to the end".
VESK_API bool Vesk_translate_substr_offsets(STRLEN string_length, IV position, bool position_is_unsigned, IV length,
                                            bool length_is_unsigned, STRLEN* start, STRLEN* count);

// pack and unpack. Unpacking pushes its results on the argument stack and gives their number.
enum : U32 { UNPACK_STRING_IS_UTF8 = 0x08, UNPACK_ONLY_ONE = 0x10 };
VESK_API I32 Vesk_unpackstring(const char* pattern, const char* pattern_end, const char* string, const char* string_end,
                               U32 flags);
VESK_API void Vesk_packlist(SV* output, const char* pattern, const char* pattern_end, SV** items, SV** items_end);

// Sorting: a stable merge sort unless SORT_QUICK is given.
enum : U32 { SORT_DESCENDING = 0x1, SORT_STABLE = 0x2, SORT_QUICK = 0x4 };
using SvComparison = I32 (*)(SV*, SV*);
VESK_API void Vesk_sortsv(SV** array, size_t count, SvComparison compare);
VESK_API void Vesk_sortsv_flags(SV** array, size_t count, SvComparison compare, U32 flags);

VESK_API OP* VK_sortcop;  // the running sort's block, or its native sub
VESK_API HV* VK_sortstash;
VESK_API GV* VK_firstgv;   // $a
VESK_API GV* VK_secondgv;  // $b
VESK_API SvComparison VK_sort_RealCmp;

// Character classes and case mappings over all of Unicode. Below 256 the built-in tables answer what they can; the rest
// comes from swashes, which are made on first use and kept in the VK_utf8_ variables.
//
// A case mapping writes UTF-8 into the caller's buffer of UTF8_MAX_CASE_BYTES, stores its length and returns its first
// code point. It may be several characters long.
#pragma once

#include "vesk/base.h"

// Tests on a code point. The _lc forms give the same answers: no locale is consulted.
VESK_API bool Vesk_is_uni_alnum(UV code);
VESK_API bool Vesk_is_uni_idfirst(UV code);
VESK_API bool Vesk_is_uni_alpha(UV code);
VESK_API bool Vesk_is_uni_ascii(UV code);
VESK_API bool Vesk_is_uni_space(UV code);
VESK_API bool Vesk_is_uni_digit(UV code);
VESK_API bool Vesk_is_uni_upper(UV code);
VESK_API bool Vesk_is_uni_lower(UV code);
VESK_API bool Vesk_is_uni_cntrl(UV code);
VESK_API bool Vesk_is_uni_graph(UV code);
VESK_API bool Vesk_is_uni_print(UV code);
VESK_API bool Vesk_is_uni_punct(UV code);
VESK_API bool Vesk_is_uni_xdigit(UV code);

VESK_API bool Vesk_is_uni_alnum_lc(UV code);
VESK_API bool Vesk_is_uni_idfirst_lc(UV code);
VESK_API bool Vesk_is_uni_alpha_lc(UV code);
VESK_API bool Vesk_is_uni_ascii_lc(UV code);
VESK_API bool Vesk_is_uni_space_lc(UV code);
VESK_API bool Vesk_is_uni_digit_lc(UV code);
VESK_API bool Vesk_is_uni_upper_lc(UV code);
VESK_API bool Vesk_is_uni_lower_lc(UV code);
VESK_API bool Vesk_is_uni_cntrl_lc(UV code);
VESK_API bool Vesk_is_uni_graph_lc(UV code);
VESK_API bool Vesk_is_uni_print_lc(UV code);
VESK_API bool Vesk_is_uni_punct_lc(UV code);
VESK_API bool Vesk_is_uni_xdigit_lc(UV code);

// Tests on the UTF-8 character at text. A malformed one is in no class.
VESK_API bool Vesk_is_utf8_alnum(const U8* text);
VESK_API bool Vesk_is_utf8_idfirst(const U8* text);
VESK_API bool Vesk_is_utf8_xidfirst(const U8* text);
VESK_API bool Vesk_is_utf8_idcont(const U8* text);
VESK_API bool Vesk_is_utf8_xidcont(const U8* text);
VESK_API bool Vesk_is_utf8_alpha(const U8* text);
VESK_API bool Vesk_is_utf8_space(const U8* text);
VESK_API bool Vesk_is_utf8_digit(const U8* text);
VESK_API bool Vesk_is_utf8_upper(const U8* text);
VESK_API bool Vesk_is_utf8_lower(const U8* text);
VESK_API bool Vesk_is_utf8_graph(const U8* text);
VESK_API bool Vesk_is_utf8_print(const U8* text);
VESK_API bool Vesk_is_utf8_punct(const U8* text);
VESK_API bool Vesk_is_utf8_xdigit(const U8* text);
VESK_API bool Vesk_is_utf8_mark(const U8* text);
VESK_API bool Vesk_is_utf8_cntrl(const U8* text);
VESK_API bool Vesk__is_utf8__vesk_idstart(const U8* text);
VESK_API bool Vesk__is_utf8_quotemeta(const U8* text);

// The pieces of a grapheme cluster.
VESK_API bool Vesk_is_utf8_X_begin(const U8* text);
VESK_API bool Vesk_is_utf8_X_extend(const U8* text);
VESK_API bool Vesk_is_utf8_X_prepend(const U8* text);
VESK_API bool Vesk_is_utf8_X_non_hangul(const U8* text);
VESK_API bool Vesk_is_utf8_X_L(const U8* text);
VESK_API bool Vesk_is_utf8_X_LV(const U8* text);
VESK_API bool Vesk_is_utf8_X_LVT(const U8* text);
VESK_API bool Vesk_is_utf8_X_T(const U8* text);
VESK_API bool Vesk_is_utf8_X_V(const U8* text);
VESK_API bool Vesk_is_utf8_X_LV_LVT_V(const U8* text);

// Classes that have no member outside ASCII.
VESK_API bool Vesk_is_utf8_ascii(const U8* text);
VESK_API bool Vesk_is_utf8_vesk_space(const U8* text);
VESK_API bool Vesk_is_utf8_vesk_word(const U8* text);
VESK_API bool Vesk_is_utf8_posix_digit(const U8* text);

// Case mappings of a code point.
VESK_API UV Vesk_to_uni_upper(UV code, U8* buffer, STRLEN* length);
VESK_API UV Vesk_to_uni_title(UV code, U8* buffer, STRLEN* length);
VESK_API UV Vesk_to_uni_lower(UV code, U8* buffer, STRLEN* length);
VESK_API UV Vesk__to_uni_fold_flags(UV code, U8* buffer, STRLEN* length, bool full);
VESK_API U32 Vesk_to_uni_upper_lc(U32 code);
VESK_API U32 Vesk_to_uni_title_lc(U32 code);
VESK_API U32 Vesk_to_uni_lower_lc(U32 code);

// The sharp s becomes "S" and then second_s: 'S' for upper case, 's' for title case.
VESK_API UV Vesk__to_upper_title_latin1(U8 code, U8* buffer, STRLEN* length, char second_s);
VESK_API UV Vesk__to_fold_latin1(U8 code, U8* buffer, STRLEN* length, bool full);

enum : U32 { FOLD_FLAGS_LOCALE = 0x1, FOLD_FLAGS_FULL = 0x2 };

// Case mappings of a UTF-8 character. Under a locale no mapping crosses from 255 to 256, and one that asks the locale
// sets *tainted, if given.
VESK_API UV Vesk__to_utf8_upper_flags(const U8* text, U8* buffer, STRLEN* length, bool locale, bool* tainted);
VESK_API UV Vesk__to_utf8_title_flags(const U8* text, U8* buffer, STRLEN* length, bool locale, bool* tainted);
VESK_API UV Vesk__to_utf8_lower_flags(const U8* text, U8* buffer, STRLEN* length, bool locale, bool* tainted);
VESK_API UV Vesk__to_utf8_fold_flags(const U8* text, U8* buffer, STRLEN* length, U32 flags, bool* tainted);

// Maps by the hash named special, if there is one and it knows the character, else by the swash named normal.
VESK_API UV Vesk_to_utf8_case(const U8* text, U8* buffer, STRLEN* length, SV** swash, const char* normal,
                              const char* special);

VESK_API SV* VK_utf8_alnum;
VESK_API SV* VK_utf8_idstart;
VESK_API SV* VK_utf8_xidstart;
VESK_API SV* VK_utf8_vesk_idstart;
VESK_API SV* VK_utf8_idcont;
VESK_API SV* VK_utf8_xidcont;
VESK_API SV* VK_utf8_alpha;
VESK_API SV* VK_utf8_space;
VESK_API SV* VK_utf8_digit;
VESK_API SV* VK_utf8_upper;
VESK_API SV* VK_utf8_lower;
VESK_API SV* VK_utf8_graph;
VESK_API SV* VK_utf8_print;
VESK_API SV* VK_utf8_punct;
VESK_API SV* VK_utf8_xdigit;
VESK_API SV* VK_utf8_mark;
VESK_API SV* VK_utf8_quotemeta;
VESK_API SV* VK_utf8_X_begin;
VESK_API SV* VK_utf8_X_extend;
VESK_API SV* VK_utf8_X_prepend;
VESK_API SV* VK_utf8_X_non_hangul;
VESK_API SV* VK_utf8_X_L;
VESK_API SV* VK_utf8_X_LV;
VESK_API SV* VK_utf8_X_LVT;
VESK_API SV* VK_utf8_X_T;
VESK_API SV* VK_utf8_X_V;
VESK_API SV* VK_utf8_X_LV_LVT_V;
VESK_API SV* VK_utf8_toupper;
VESK_API SV* VK_utf8_totitle;
VESK_API SV* VK_utf8_tolower;
VESK_API SV* VK_utf8_tofold;

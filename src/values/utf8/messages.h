// The complaints that several of the UTF-8 routines share.
#pragma once

#include "vesk/vesk.h"

inline constexpr char MALFORMED_TEXT[] = "Malformed UTF-8 character";
inline constexpr char UNEXPECTED_END_TEXT[] = "Malformed UTF-8 character (unexpected end of string)";
inline constexpr char SURROGATE_TEXT[] = "UTF-16 surrogate U+%04lX";
inline constexpr char NONCHARACTER_TEXT[] = "Unicode non-character U+%04lX is illegal for open interchange";
inline constexpr char ABOVE_UNICODE_TEXT[] = "Code point 0x%04lX is not Unicode, may not be portable";

// A default-on warning that names the running op, if there is one.
[[gnu::cold]] void warn_in_running_op(U32 categories, const char* text);

// Whether the character at text lies above U+10FFFF, going by its first two bytes.
inline bool starts_above_unicode(const U8* text) { return text[0] > 0xF4 || (text[0] == 0xF4 && text[1] > 0x8F); }

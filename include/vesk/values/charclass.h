// The classes of the characters below 256. VK_charclass holds one word for each byte and one bit for each class.
// Most classes come in two variants: the ASCII one has no member above 0x7F, the Latin-1 one adds what Unicode puts
// in the class between 0x80 and 0xFF. No locale is ever consulted.
//
// The predicates take a char, a U8 or a whole code point; nothing above 255 is in any class.
#pragma once

#include "vesk/base.h"

VESK_API const U32 VK_charclass[256];

VESK_API const U8 VK_fold[256];           // swaps the case of the ASCII letters
VESK_API const U8 VK_fold_latin1[256];    // swaps the case of the letters whose other case is in Latin-1
VESK_API const U8 VK_latin1_lc[256];      // lower case
VESK_API const U8 VK_mod_latin1_uc[256];  // upper case; 0xFF where that lies outside Latin-1 or takes two letters

namespace CharClass {
inline constexpr U32 ALNUM = 1u << 0;
inline constexpr U32 ALNUM_L1 = 1u << 1;
inline constexpr U32 ALPHA = 1u << 2;
inline constexpr U32 ALPHA_L1 = 1u << 3;
inline constexpr U32 BLANK = 1u << 4;
inline constexpr U32 BLANK_L1 = 1u << 5;
inline constexpr U32 CHARNAME = 1u << 6;  // welcome in the name of \N{...}
inline constexpr U32 CNTRL = 1u << 7;
inline constexpr U32 CNTRL_L1 = 1u << 8;
inline constexpr U32 DIGIT = 1u << 9;
inline constexpr U32 GRAPH = 1u << 10;
inline constexpr U32 GRAPH_L1 = 1u << 11;
inline constexpr U32 IDFIRST = 1u << 12;
inline constexpr U32 IDFIRST_L1 = 1u << 13;
inline constexpr U32 LOWER = 1u << 14;
inline constexpr U32 LOWER_L1 = 1u << 15;
inline constexpr U32 OCTAL = 1u << 16;
inline constexpr U32 PRINT = 1u << 17;
inline constexpr U32 PRINT_L1 = 1u << 18;
inline constexpr U32 POSIX_SPACE = 1u << 19;  // with the vertical tab
inline constexpr U32 POSIX_SPACE_L1 = 1u << 20;
inline constexpr U32 PUNCT = 1u << 21;
inline constexpr U32 PUNCT_L1 = 1u << 22;
inline constexpr U32 SPACE = 1u << 23;  // the language's white space: no vertical tab
inline constexpr U32 SPACE_L1 = 1u << 24;
inline constexpr U32 UPPER = 1u << 25;
inline constexpr U32 UPPER_L1 = 1u << 26;
inline constexpr U32 WORD = 1u << 27;
inline constexpr U32 WORD_L1 = 1u << 28;
inline constexpr U32 XDIGIT = 1u << 29;
inline constexpr U32 WIDE_FOLD = 1u << 30;  // takes part in a case fold with a character above 255
inline constexpr U32 QUOTEMETA = 1u << 31;
}  // namespace CharClass

// A character as a code point, whatever type it came in: a plain char is a byte, not a negative number.
struct Char {
    UV code;

    constexpr Char(char c) : code(static_cast<U8>(c)) {}
    constexpr Char(U8 c) : code(c) {}
    constexpr Char(int c) : code(static_cast<UV>(c)) {}
    constexpr Char(UV c) : code(c) {}
};

constexpr bool is_ascii(Char c) { return c.code < 0x80; }
constexpr bool is_latin1(Char c) { return c.code < 256; }

inline bool in_class(Char c, U32 classes) { return is_latin1(c) && (VK_charclass[c.code] & classes); }

constexpr bool is_digit(Char c) { return c.code - '0' < 10; }
constexpr bool is_octal(Char c) { return c.code - '0' < 8; }
constexpr bool is_upper(Char c) { return c.code - 'A' < 26; }
constexpr bool is_lower(Char c) { return c.code - 'a' < 26; }
constexpr bool is_alpha(Char c) { return (c.code | 0x20) - 'a' < 26; }
constexpr bool is_blank(Char c) { return c.code == ' ' || c.code == '\t'; }
inline bool is_alnum(Char c) { return in_class(c, CharClass::ALNUM); }
inline bool is_cntrl(Char c) { return in_class(c, CharClass::CNTRL); }
inline bool is_graph(Char c) { return in_class(c, CharClass::GRAPH); }
inline bool is_idfirst(Char c) { return in_class(c, CharClass::IDFIRST); }
inline bool is_print(Char c) { return in_class(c, CharClass::PRINT); }
inline bool is_posix_space(Char c) { return in_class(c, CharClass::POSIX_SPACE); }
inline bool is_space(Char c) { return in_class(c, CharClass::SPACE); }
inline bool is_word(Char c) { return in_class(c, CharClass::WORD); }
inline bool is_xdigit(Char c) { return in_class(c, CharClass::XDIGIT); }

inline bool is_cntrl_l1(Char c) { return in_class(c, CharClass::CNTRL_L1); }
inline bool is_idfirst_l1(Char c) { return in_class(c, CharClass::IDFIRST_L1); }
inline bool is_space_l1(Char c) { return in_class(c, CharClass::SPACE_L1); }
inline bool is_word_l1(Char c) { return in_class(c, CharClass::WORD_L1); }

// ASCII case changes; every other byte stays as it is.
constexpr char to_upper(char c) { return is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char to_lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Between a letter and its control character, either way: ^A is 1 and ^? is DEL.
constexpr char to_control(char c) { return static_cast<char>(to_upper(c) ^ 0x40); }

// The value of a character for which is_xdigit holds.
constexpr U32 xdigit_value(Char c) { return is_digit(c) ? c.code - '0' : (c.code | 0x20) - 'a' + 10; }

// The test must fail at the text's terminating NUL.
template <class Text, class Test>
Text* skip_while(Text* text, Test test) {
    while (test(*text)) text++;
    return text;
}

template <class Text>
Text* skip_space(Text* text) {
    return skip_while(text, is_space);
}

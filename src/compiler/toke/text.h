// Looking at source text without consuming it. All of this relies on the NUL at the end of the buffer: a scan stops
// there at the latest, and nothing looks behind a NUL.
#pragma once

#include "vesk/vesk.h"

// Whether the text being read is UTF-8.
inline bool utf8_source() {
    if (in_bytes()) return false;
    const parser_state& p = *VK_parser;
    return p.line_buffer->is_utf8() || (!(p.source_flags & LEX_CHARACTER_SOURCE) && (VK_hints & Hint::UTF8_SOURCE));
}

// The same as a flag for names, lookups and messages.
inline U32 source_utf8_flag() { return utf8_flag(utf8_source()); }

inline std::string_view text_between(const char* start, const char* end) {
    return {start, static_cast<size_t>(end - start)};
}

// Unlike strchr, never true of a NUL.
constexpr bool is_one_of(char c, std::string_view set) {
    for (char member : set) {
        if (c == member) return true;
    }
    return false;
}

constexpr bool starts_with(const char* s, std::string_view prefix) {
    for (char c : prefix) {
        if (*s++ != c) return false;
    }
    return true;
}

inline bool is_single_colon(const char* s) { return s[0] == ':' && s[1] != ':'; }

// Plain skips: they pass no comment, count no line and read nothing more.
template <class Text>
Text* skip_blanks(Text* s) {
    return skip_while(s, is_blank);
}

// The first c from s on, or end.
inline char* find_char(char* s, char* end, char c) {
    void* found = memchr(s, c, end - s);
    return found ? static_cast<char*>(found) : end;
}

// The bytes of the UTF-8 character at s, as far as they are really there.
inline STRLEN present_char_length(const char* s) {
    STRLEN length = 1;
    while (length < utf8_skip(s) && utf8_is_continuation(s[length])) length++;
    return length;
}

// For UTF-8 text at a byte above ASCII. The length is that of a word character with its combining marks, or 0.
bool wide_identifier_start(const char* s);
STRLEN wide_word_char_length(const char* s);

inline bool starts_identifier(const char* s) {
    return is_ascii(*s) ? is_idfirst(*s) : utf8_source() && wide_identifier_start(s);
}

inline STRLEN word_char_length(const char* s) {
    if (is_ascii(*s)) return is_word(*s);
    return utf8_source() ? wide_word_char_length(s) : 0;
}

// Skips word characters, and those of `others`.
template <class Text>
Text* skip_word(Text* s, std::string_view others = {}) {
    while (STRLEN length = is_one_of(*s, others) ? 1 : word_char_length(s)) s += length;
    return s;
}

// Whether a counted quantifier, {3}, {3,} or {3,5}, starts at s.
inline bool is_counted_quantifier(const char* s) {
    if (s[0] != '{' || !is_digit(s[1])) return false;
    s = skip_while(s + 1, is_digit);
    if (*s == ',') s = skip_while(s + 1, is_digit);
    return *s == '}';
}

constexpr char closing_delimiter(char open) {
    size_t index = std::string_view("([{<").find(open);
    return index == std::string_view::npos ? open : ")]}>"[index];
}

// The keyword number of a word in the present scope, whether or not a sub may override it.
inline I32 keyword_of(std::string_view word) {
    I32 keyword = Vesk_keyword(word.data(), word.size(), false);
    return keyword < 0 ? -keyword : keyword;
}

inline bool is_valid_utf8(std::string_view text) {
    return text.empty() || Vesk_is_utf8_string(as_bytes(text.data()), text.size());
}

// A piece of source for a message.
inline SV* mortal_source_text(std::string_view text) { return mortal_string(text, utf8_source()); }

// The template language that pack and unpack share. A cursor reads one item at a time: a letter, its modifiers and its
// count. A group runs on a cursor of its own, linked to the enclosing one.
//
// In character mode the data is the string's characters, one for each byte of an item; in byte mode it is the string's
// bytes, even when they are the encoding of a UTF-8 string.
#pragma once

#include <array>

#include "ops/operands.h"

// What an item's code adds to its letter.
namespace PackCode {
inline constexpr U32 LETTER = 0xFF;
inline constexpr U32 NATIVE = 0x100;  // '!'
inline constexpr U32 BIG = 0x200;     // '>'
inline constexpr U32 LITTLE = 0x400;  // '<'
inline constexpr U32 BYTE_ORDER_BITS = BIG | LITTLE;
}  // namespace PackCode

// A cursor's flags also hold the byte order of the enclosing groups.
namespace PackFlag {
inline constexpr U32 PACKING = 0x01;
inline constexpr U32 COMMA_WARNED = 0x02;
inline constexpr U32 SLASH_FOLLOWS = 0x04;
inline constexpr U32 IS_UTF8 = UNPACK_STRING_IS_UTF8;
inline constexpr U32 ONLY_ONE = UNPACK_ONLY_ONE;
inline constexpr U32 CHARACTER_MODE = 0x20;
inline constexpr U32 WAS_UTF8 = 0x40;  // before unpack began
}  // namespace PackFlag

namespace LetterProperty {
inline constexpr U8 SIZE = 0x3F;
inline constexpr U8 SIZE_VARIES = 0x40;
inline constexpr U8 NO_CHECKSUM = 0x80;
}  // namespace LetterProperty

// By letter; '!' changes no size on this machine.
inline constexpr std::array<U8, 256> pack_letter_props = [] {
    std::array<U8, 256> properties{};
    auto give = [&](std::string_view letters, U8 property) {
        for (U8 letter : letters) properties[letter] = property;
    };
    give("cC", 1);
    give("sSnv", 2);
    give("iIjJlLNVf", 4);
    give("dF", 8);
    give("UW", 1 | LetterProperty::SIZE_VARIES);
    give("p", sizeof(char*) | LetterProperty::NO_CHECKSUM);
    give("w", 1 | LetterProperty::SIZE_VARIES | LetterProperty::NO_CHECKSUM);
    return properties;
}();

enum class CountKind : U32 { none, number, star };

struct pack_cursor {
    const char* pattern;
    const char* pattern_end;
    const char* group_begin = nullptr;
    const char* group_end = nullptr;
    U32 code = 0;
    I32 count = 0;
    CountKind count_kind = CountKind::none;
    I32 level = 0;
    U32 flags = 0;
    STRLEN start_offset = 0;  // where this level began in the string
    pack_cursor* previous = nullptr;

    char letter() const { return static_cast<char>(code & PackCode::LETTER); }
    bool is_one_of(std::string_view letters) const { return letters.find(letter()) != letters.npos; }
    bool is_native() const { return code & PackCode::NATIVE; }
    bool is_big_endian() const { return code & PackCode::BIG || letter() == 'n' || letter() == 'N'; }
    bool has_star() const { return count_kind == CountKind::star; }
    bool has(U32 any) const { return flags & any; }
    U8 properties() const { return pack_letter_props[code & PackCode::LETTER]; }
    STRLEN item_size() const { return properties() & LetterProperty::SIZE; }

    // A cursor for one run of the current item, which is a group.
    pack_cursor group(bool character_mode);
    // Takes over what such a run has learnt.
    void return_from(const pack_cursor& group) { flags |= group.flags & (PackFlag::COMMA_WARNED | PackFlag::IS_UTF8); }
    // The offset that '.' counts from.
    STRLEN origin(STRLEN position) const;
};

bool S_next_template_item(pack_cursor& cursor);
const char* S_pack_action_name(const pack_cursor& cursor);

// The position some characters on; null when the text ends first. It lies past the end when the last one is cut short.
const char* skip_characters(const char* position, const char* end, STRLEN count);
// The position some characters back; null when the text starts first.
const char* back_characters(const char* position, const char* start, STRLEN count);

inline STRLEN count_characters(const char* start, const char* end) {
    return Vesk_utf8_length(as_bytes(start), as_bytes(end));
}

// Decodes a character, leniently unless the utf8 warnings are on; nothing when it is malformed.
std::optional<UV> decode_character(const char*& position, const char* end);

// Reads characters as bytes. False, without moving, when there are too few.
bool S_utf8_run_to_bytes(const char*& position, const char* end, std::span<char> bytes, const pack_cursor& item);

// A BER integer is groups of seven bits, the highest first; all but the last are marked.
inline constexpr int BER_BITS = 7;
inline constexpr U8 BER_MORE = 1 << BER_BITS;

// uuencoding writes three bytes as four characters of six bits.
inline constexpr int UU_BITS = 6, UU_GROUP_BYTES = 3, UU_GROUP_CHARACTERS = 4;
inline constexpr U32 UU_MASK = (1 << UU_BITS) - 1;

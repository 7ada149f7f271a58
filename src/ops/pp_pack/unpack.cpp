// unpack: from a string to a list of values, which are pushed on the argument stack as they are found.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "ops/pp_pack/template.h"

// Walks a template and a string together, turning what lies at the current position into values.
// Vesk_pp_unpack takes both operands from the stack, and Vesk_unpackstring settles whether the
// string is read as characters or as bytes. An Unpacker then runs one level of the template; a
// group starts another through S_unpack_template, which hands back the position reached. Values
// are pushed or added to a checksum, and take_length pops the one before a '/' to use as a count.
// Items must be handled in template order, since a '%' leaves its width in checksum_ for the item
// that follows.
static constexpr I32 DEFAULT_CHECKSUM_BITS = 16;
static constexpr I32 INTEGER_BITS = sizeof(UV) * CHAR_BIT;

[[noreturn]] static void refuse_malformed() { Vesk_croak("Malformed UTF-8 string in unpack"); }

// Multiplies a string of decimal digits by 128 and adds to it.
static void S_decimal_mul128(SV* digits, U8 addend) {
    constexpr std::string_view MORE_ROOM = "0000000000";
    // The result can be three digits longer than the number was, and the loop drops a carry that
    // runs off the front, so leading zeros must be there to absorb it.
    if (!digits->pv_view().starts_with("0000"))
        Vesk_sv_insert_flags(digits, 0, 0, MORE_ROOM.data(), MORE_ROOM.size(), CONV_NONE);
    U32 carry = addend;
    // Works from the last digit to the first. With 12 and an addend of 5: 5 + 2 * 128 = 261 writes
    // 1 and carries 26, then 26 + 128 = 154 writes 4 and carries 15, and two leading zeros become
    // 5 and 1, giving 1541.
    for (char* digit = digits->pv_end(); digit-- > digits->pv(); carry /= 10) {
        carry += (*digit - '0') << BER_BITS;
        *digit = static_cast<char>('0' + carry % 10);
    }
}

// 2 to the power of the exponent, from its bits: ldexp would tie the library to the math library at every start,
// as the linker takes that one's copy of it before the C library's.
static NV power_of_two(I32 exponent) {
    constexpr I32 BIAS = 1023, LOWEST_NORMAL = -1022, LOWEST = -1074, FRACTION_BITS = 52;
    // fmod by infinity returns its dividend, so a non-negative sum is left whole by a checksum
    // this wide.
    if (exponent > BIAS) return std::numeric_limits<NV>::infinity();
    // With an empty fraction the biased exponent alone is the value: exponent 0 stores 1023, which
    // is 1.0.
    if (exponent >= LOWEST_NORMAL) return std::bit_cast<NV>(static_cast<U64>(exponent + BIAS) << FRACTION_BITS);
    // Below the normal range the exponent field is zero and one fraction bit carries the value,
    // from bit 0 for -1074 to bit 51 for -1023.
    return exponent >= LOWEST ? std::bit_cast<NV>(U64{1} << (exponent - LOWEST)) : 0;
}

namespace {

// The sum that a '%' asks for, in place of the next item's values.
struct Checksum {
    // Zero means that no checksum is wanted, so values are pushed as usual.
    I32 bits = 0;
    UV integer = 0;
    NV floating = 0;

    SV* result(const pack_cursor& item) const {
        // An integer sum has lost its high bits once it wraps, so a width beyond that of UV has to
        // come from the floating sum, as do the floating-point letters.
        bool is_floating = item.is_one_of("fFd") || (bits > INTEGER_BITS && item.is_one_of("cCsSiIlLnNUWvVjJAZa"));
        // Keeps the low bits: '%8C' over the bytes 200 and 100 sums to 300, and 300 & 255 is 44. A
        // full-width sum skips the mask, because shifting by the whole width is undefined.
        if (!is_floating) return mortal_unsigned(bits < INTEGER_BITS ? integer & ((1u << bits) - 1) : integer);
        NV modulus = power_of_two(bits);
        // fmod keeps the sign of the sum, so a negative remainder is moved up by one modulus: -1.5
        // with 16 bits becomes 65534.5.
        NV remainder = std::fmod(floating, modulus);
        return mortal_number(remainder < 0 ? remainder + modulus : remainder);
    }
};

// One level of the template.
class Unpacker {
public:
    Unpacker(pack_cursor& cursor, const char* start, const char* position, const char* end)
        : item_(cursor),
          start_(start),
          position_(position),
          end_(end),
          in_characters_(cursor.has(PackFlag::CHARACTER_MODE)) {}

    // Gives the position reached.
    const char* run();

private:
    STRLEN bytes_left() const { return end_ - position_; }
    // A '!' on '@' or '.' makes it count bytes even in character mode.
    bool counts_characters() const { return in_characters_ && !item_.is_native(); }

    void unpack_counted_item(STRLEN count);
    STRLEN take_length(I32 level_height, I32 item_height, bool began_beyond_end);
    void unpack_item(STRLEN count);
    void unpack_group(STRLEN count);

    void yield_integer(I64 value);
    void yield_number(NV value);
    U8 S_utf8_char_to_byte();
    U8 next_byte() { return in_characters_ ? S_utf8_char_to_byte() : *position_++; }
    UV next_character();
    template <class Value>
    bool read(Value& value);
    template <class Value>
    void unpack_numbers(STRLEN count);
    void unpack_characters(STRLEN count);
    void unpack_code_points(STRLEN count);
    UV next_code_point();
    void unpack_pointers(STRLEN count);
    void unpack_ber(STRLEN count);
    SV* next_ber();

    void unpack_text(STRLEN count);
    std::string_view without_padding(std::string_view text) const;
    void unpack_digits(STRLEN count, int bits_each);
    void unpack_uuencoded();
    std::optional<U8> S_uudecode_char_utf8();

    STRLEN offset_in_units() const { return in_characters_ ? count_characters(start_, position_) : position_ - start_; }
    void skip_forward(STRLEN count);
    void skip_back(STRLEN count);
    void move_in_level(STRLEN count);
    void push_position();

    pack_cursor& item_;
    // The start of the whole string, also inside a group, so alignment and 'X' can reach back
    // beyond the group's own start.
    const char* start_;
    const char* position_;
    const char* end_;
    // Set from the cursor at the start; 'C0' and 'U0' change it for the rest of this level.
    bool in_characters_;
    bool count_is_written_ = true;  // not taken from the data
    Checksum checksum_;
};

}  // namespace

static const char* S_unpack_template(pack_cursor& cursor, const char* position, const char* start, const char* end) {
    return Unpacker(cursor, start, position, end).run();
}

const char* Unpacker::run() {
    I32 level_height = stack_height();
    item_.start_offset = position_ - start_;
    while (S_next_template_item(item_)) {
        // Tested after the next item has been read, so one item beyond the value is still parsed.
        // A stray '/' is let through to be refused by unpack_item.
        if (item_.has(PackFlag::ONLY_ONE) && stack_height() > level_height && item_.letter() != '/') break;
        // A star has no number of its own; the length of the whole string stands in as an upper
        // bound, and the item's method stops at the end of the data.
        STRLEN count = item_.has_star() ? end_ - start_ : item_.count;
        // Goes round again only when a '/' follows. For 'C/a*' on a byte 3 and then "abcd", 'C'
        // pushes 3, take_length pops it, and the second round reads "abc" with that count.
        for (count_is_written_ = true;; count_is_written_ = false) {
            I32 item_height = stack_height();
            bool began_beyond_end = position_ >= end_;
            unpack_counted_item(count);
            if (!item_.has(PackFlag::SLASH_FOLLOWS)) break;
            count = take_length(level_height, item_height, began_beyond_end);
        }
    }
    return position_;
}

// The value before a '/' is the count of the item after it.
STRLEN Unpacker::take_length(I32 level_height, I32 item_height, bool began_beyond_end) {
    if (stack_height() == level_height) Vesk_croak("'/' must follow a numeric type in unpack");
    if (!S_next_template_item(item_)) Vesk_croak("Code missing after '/' in unpack");
    if (item_.count_kind == CountKind::number) Vesk_croak("Count after length/code in unpack");
    // The height alone would not show that the data had run out, since a text item pushes an empty
    // string even at the end.
    if (began_beyond_end || stack_height() == item_height) Vesk_croak("length/code after end of string in unpack");
    // Popping the count keeps it out of the results.
    item_.count = (*VK_stack_sp--)->integer();
    // Must come before the return, where a negative number would turn into a huge unsigned count.
    if (item_.count < 0) Vesk_croak("Negative '/' count in unpack");
    // Replaces a star, so that methods asking has_star() keep to the count from the data.
    item_.count_kind = CountKind::number;
    return item_.count;
}

void Unpacker::unpack_counted_item(STRLEN count) {
    if (item_.letter() == '%') {
        // Returns before the reset at the end of this method, so the width survives until the next
        // item.
        checksum_ = {item_.count_kind == CountKind::none ? DEFAULT_CHECKSUM_BITS : static_cast<I32>(count)};
        return;
    }
    if (STRLEN size = item_.item_size()) {
        // Caps the count by what the data can hold, which also bounds the reservation below: with
        // 10 bytes left, 'N*' gets 2. In character mode this is just an upper limit, as a
        // character may take several bytes.
        count = std::min(count, bytes_left() / size);
        // 'p' and 'w' push their values even under a checksum.
        bool pushes = !checksum_.bits || item_.properties() & LetterProperty::NO_CHECKSUM;
        // A checksum is exempt from this limit, because it needs all its values to make its one
        // result.
        if (pushes && item_.has(PackFlag::ONLY_ONE)) count = std::min<STRLEN>(count, 1);
        if (pushes) reserve_temporaries(count);
    }
    unpack_item(count);
    if (checksum_.bits) push_item(checksum_.result(item_));
    checksum_ = {};
}

void Unpacker::unpack_item(STRLEN count) {
    switch (item_.letter()) {
        case '(': return unpack_group(count);
        case '/': Vesk_croak("'/' must follow a numeric type in unpack");
        case 'a':
        case 'A':
        case 'Z': return unpack_text(count);
        case 'b':
        case 'B': return unpack_digits(count, 1);
        case 'h':
        case 'H': return unpack_digits(count, 4);
        case 'c': return unpack_numbers<I8>(count);
        case 'C':
        case 'W': return unpack_characters(count);
        case 'U': return unpack_code_points(count);
        case 's': return unpack_numbers<I16>(count);
        case 'S': return unpack_numbers<U16>(count);
        case 'n':
        // For these letters '!' means signed: the bytes FF FE under 'n' give 65534, and under 'n!'
        // they give -2.
        case 'v': return item_.is_native() ? unpack_numbers<I16>(count) : unpack_numbers<U16>(count);
        case 'i':
        case 'l':
        case 'j': return unpack_numbers<I32>(count);
        case 'I':
        case 'L':
        case 'J': return unpack_numbers<U32>(count);
        case 'N':
        case 'V': return item_.is_native() ? unpack_numbers<I32>(count) : unpack_numbers<U32>(count);
        case 'f': return unpack_numbers<float>(count);
        case 'd':
        case 'F': return unpack_numbers<double>(count);
        case 'p':
        case 'P': return unpack_pointers(count);
        case 'u': return unpack_uuencoded();
        case 'w': return unpack_ber(count);
        case 'x': return skip_forward(count);
        case 'X': return skip_back(count);
        case '@': return move_in_level(count);
        case '.': return push_position();
        default: Vesk_croak("Invalid type '%c' in unpack", item_.letter());
    }
}

void Unpacker::unpack_group(STRLEN count) {
    if (item_.has(PackFlag::ONLY_ONE)) count = std::min<STRLEN>(count, 1);
    while (count-- > 0) {
        // Each repetition gets a fresh cursor and Unpacker but goes on from the current position.
        // A 'C0' or 'U0' inside changes the inner in_characters_, so this level keeps its own
        // mode.
        pack_cursor group = item_.group(in_characters_);
        position_ = S_unpack_template(group, position_, start_, end_);
        item_.return_from(group);
        // Ends a starred group once the data is used up. A group that consumes nothing ends too,
        // because its count is the string's length.
        if (item_.has_star() && position_ == end_) break;
    }
}

void Unpacker::yield_integer(I64 value) {
    if (!checksum_.bits) return push_item(value < 0 ? mortal_integer(value) : mortal_unsigned(value));
    // Both sums are kept, and result() picks one by width and letter. Negative values wrap here
    // without harming the low bits: -1 under '%8c' gives 255.
    checksum_.integer += static_cast<UV>(value);
    checksum_.floating += value;
}

void Unpacker::yield_number(NV value) {
    if (!checksum_.bits) return push_item(mortal_number(value));
    checksum_.floating += value;
}

U8 Unpacker::S_utf8_char_to_byte() {
    std::optional<UV> code = decode_character(position_, end_);
    if (!code) Vesk_croak("Malformed UTF-8 string in '%c' format in unpack", item_.letter());
    if (*code > UINT8_MAX) Vesk_ck_warner(WARN_UNPACK, "Character in '%c' format wrapped in unpack", item_.letter());
    // Keeps the low eight bits: character 321 becomes 65.
    return static_cast<U8>(*code);
}

UV Unpacker::next_character() {
    std::optional<UV> code = decode_character(position_, end_);
    if (!code) refuse_malformed();
    return *code;
}

// False when the string ends first.
template <class Value>
bool Unpacker::read(Value& value) {
    std::array<char, sizeof(Value)> bytes;
    if (in_characters_) {
        if (!S_utf8_run_to_bytes(position_, end_, bytes, item_)) return false;
    } else {
        // Leaves the position alone when too little is left, so a partial number stays unread for
        // the next item.
        if (bytes_left() < bytes.size()) return false;
        memcpy(bytes.data(), position_, bytes.size());
        position_ += bytes.size();
    }
    // Reversing gives the little-endian order that bit_cast expects on this machine: the bytes 01
    // 02 under 'n' become 02 01 and read as 258.
    if (item_.is_big_endian()) std::ranges::reverse(bytes);
    value = std::bit_cast<Value>(bytes);
    return true;
}

template <class Value>
void Unpacker::unpack_numbers(STRLEN count) {
    // Running out of data is no error: the loop ends with fewer values than the count asked for.
    for (Value value; count > 0 && read(value); count--) {
        if constexpr (std::is_integral_v<Value>) {
            yield_integer(value);
        } else {
            yield_number(value);
        }
    }
}

static bool is_written_zero(const pack_cursor& item) { return item.count_kind == CountKind::number && item.count == 0; }

void Unpacker::unpack_characters(STRLEN count) {
    // 'C0' reads nothing and goes back to character mode, or stays with bytes when the string is
    // not UTF-8. A zero that came from the data through '/' must not switch modes, hence
    // count_is_written_.
    if (item_.letter() == 'C' && count_is_written_ && is_written_zero(item_))
        in_characters_ = item_.has(PackFlag::IS_UTF8);
    for (; count > 0 && position_ < end_; count--)
        yield_integer(in_characters_ ? next_character() : static_cast<U8>(*position_++));
}

// In character mode the characters are the bytes of the encoding.
UV Unpacker::next_code_point() {
    if (!in_characters_) return next_character();
    char encoded[UTF8_MAX_BYTES];
    // The first byte tells how long the encoding is, so it is read alone and the rest follows. The
    // characters C3 and A9 give a length of 2 and the code point 233.
    if (!S_utf8_run_to_bytes(position_, end_, {encoded, 1}, item_)) refuse_malformed();
    STRLEN length = utf8_skip(encoded);
    if (!S_utf8_run_to_bytes(position_, end_, {encoded + 1, length - 1}, item_)) refuse_malformed();
    const char* first = encoded;
    std::optional<UV> code = decode_character(first, encoded + length);
    if (!code) refuse_malformed();
    return *code;
}

void Unpacker::unpack_code_points(STRLEN count) {
    // 'U0' turns to byte mode, in which the string's own encoding is what gets decoded.
    // Vesk_unpackstring has already upgraded the string if it found "U0" outside the template's
    // comments.
    if (count_is_written_ && is_written_zero(item_)) {
        if (!item_.has(PackFlag::IS_UTF8)) Vesk_croak("U0 mode on a byte string");
        in_characters_ = false;
    }
    for (; count > 0 && position_ < end_; count--) yield_integer(next_code_point());
}

// The data is trusted to hold addresses: that is what these letters are for.
void Unpacker::unpack_pointers(STRLEN count) {
    const char* address;
    if (item_.letter() == 'p') {
        for (; count > 0 && read(address); count--) push_item(mortal(Vesk_newSVpv(address, 0)));
        return;
    }
    // For 'P' the count is the length of the block at a single address, not a number of items, so
    // a star would give no meaningful length.
    if (item_.has_star()) Vesk_croak("'P' must have an explicit size in unpack");
    if (read(address)) push_item(mortal(Vesk_newSVpvn(address, count)));
}

// What outgrows four groups comes back as a string of decimal digits.
SV* Unpacker::next_ber() {
    auto next_group = [this] {
        if (position_ >= end_) Vesk_croak("Unterminated compressed integer in unpack");
        return next_byte();
    };
    UV value = 0;
    // Four groups make 28 bits, which fit in a UV without overflow. The bytes 81 00 end in the
    // second round with 1 << 7 | 0, which is 128.
    for (STRLEN groups = 0; groups < sizeof value; groups++) {
        U8 group = next_group();
        value = value << BER_BITS | (group & ~BER_MORE);
        if (!(group & BER_MORE)) return mortal_unsigned(value);
    }
    SV* digits = mortal(Vesk_newSVpvf("%lu", value));
    // The fourth group was marked, so at least one more must follow; the starting value merely
    // lets the loop begin.
    for (U8 group = BER_MORE; group & BER_MORE;) {
        group = next_group();
        S_decimal_mul128(digits, group & ~BER_MORE);
    }
    // Removes the zeros that S_decimal_mul128 put in front, but keeps the last digit, so that a
    // value of zero comes out as "0".
    Vesk_sv_chop(digits, digits->pv() + std::min(digits->pv_view().find_first_not_of('0'), digits->cur() - 1));
    return digits;
}

void Unpacker::unpack_ber(STRLEN count) {
    for (; count > 0 && position_ < end_; count--) push_item(next_ber());
}

std::string_view Unpacker::without_padding(std::string_view text) const {
    // Single bytes are tested unless the data came as UTF-8 and is being read as characters; then
    // whole characters are, so that wider Unicode spaces count as padding too.
    if (!in_characters_ || !item_.has(PackFlag::WAS_UTF8)) {
        while (!text.empty() && (text.back() == '\0' || is_space(text.back()))) text.remove_suffix(1);
        return text;
    }
    while (!text.empty()) {
        const char* last = back_characters(text.end(), text.begin(), 1);
        // The last character claims more bytes than the field holds.
        if (last + utf8_skip(last) > text.end()) refuse_malformed();
        if (*last != '\0' && !Vesk_is_utf8_space(as_bytes(last))) break;
        text = {text.begin(), last};
    }
    return text;
}

void Unpacker::unpack_text(STRLEN count) {
    count = std::min(count, bytes_left());
    // A checksum over text adds up the character values and builds no string.
    if (checksum_.bits) return unpack_characters(count);

    const char* field_end = in_characters_ ? skip_characters(position_, end_, count) : position_ + count;
    if (field_end > end_) refuse_malformed();
    // A null field_end means that fewer characters are left than were asked for, so the field
    // takes all the rest.
    std::string_view text(position_, field_end ? field_end : end_);
    // The position moves past the whole field before 'A' or 'Z' shortens the text, so stripped
    // padding is consumed as well.
    position_ = text.end();
    if (item_.letter() == 'A') text = without_padding(text);
    if (STRLEN nul = item_.letter() == 'Z' ? text.find('\0') : text.npos; nul != text.npos) {
        text = text.substr(0, nul);
        // A starred 'Z' ends just after its NUL, while a counted one uses up its field. On
        // "ab\0cd" both give "ab", but 'Z*' advances by 3 and 'Z5' by 5.
        if (item_.has_star()) position_ = text.end() + 1;
    }

    SV* value = mortal_string(text, in_characters_);
    // Here the string was upgraded for the template's sake alone. Its characters all came from
    // single bytes, so the value can go back to bytes.
    if (in_characters_ && !item_.has(PackFlag::WAS_UTF8)) Vesk_sv_utf8_downgrade(value, false);
    push_item(value);
}

// Bit and hexadecimal strings. An upper-case letter reads each byte from its high end.
void Unpacker::unpack_digits(STRLEN count, int bits_each) {
    int per_byte = CHAR_BIT / bits_each;
    // Computed in 64 bits, because eight digits for each byte can exceed a 32-bit length.
    U64 available = U64{bytes_left()} * per_byte;
    // A star's count is in bytes, not digits, so it is replaced by the digits available.
    U64 wanted = item_.has_star() ? available : std::min<U64>(count, available);
    if (wanted > IV_MAX && !checksum_.bits) Vesk_croak_memory_wrap();

    SV* digits = mortal_string("");
    char* out = digits->reserve(checksum_.bits ? 1 : wanted + 1);
    // A byte is consumed whole even when few of its digits are wanted: 'b3' reads three bits and
    // the next item starts at the following byte.
    while (wanted > 0 && position_ < end_) {
        U8 byte = next_byte();
        for (int i = 0; i < per_byte && wanted > 0; i++, wanted--) {
            // Lower case starts from the low end: the byte 5 is 10100000 under 'b8' and 00000101
            // under 'B8'.
            int place = is_upper(item_.letter()) ? per_byte - 1 - i : i;
            U32 digit = byte >> place * bits_each & ((1 << bits_each) - 1);
            if (!checksum_.bits) *out++ = VK_hexdigit[digit];
            // A checksum on 'b' or 'B' counts the bits that are set: '%32b*' over the bytes 5 and
            // 1 gives 3.
            if (bits_each == 1) checksum_.integer += digit;
        }
    }
    // In character mode there can be fewer bytes than were reserved for, so the length comes from
    // what was written.
    digits->set_length(out - digits->pv());
    if (!checksum_.bits) push_item(digits);
}

// The alphabet is ASCII, so this serves both modes. Any other character is left unread.
std::optional<U8> Unpacker::S_uudecode_char_utf8() {
    if (position_ >= end_ || *position_ < ' ' || *position_ > '`') return std::nullopt;
    return VK_uudmap[static_cast<U8>(*position_++)] & UU_MASK;
}

void Unpacker::unpack_uuencoded() {
    SV* decoded = mortal_string("");
    while (position_ < end_ && (in_characters_ || *position_ != ' ')) {
        std::optional<U8> line_length = S_uudecode_char_utf8();
        if (!line_length) break;
        // Counts down the bytes that the line's first character promised. A length of 4 takes two
        // groups, the second of which adds one byte.
        for (int left = *line_length; left > 0 && position_ < end_; left -= UU_GROUP_BYTES) {
            U32 group = 0;
            // A missing or foreign character counts as zero bits and moves nothing, so a damaged
            // line still ends. In the line "#86)C", '#' means 3 bytes and the values 24, 22, 9 and
            // 35 join into "abc".
            for (int i = 0; i < UU_GROUP_CHARACTERS; i++) group = group << UU_BITS | S_uudecode_char_utf8().value_or(0);
            char bytes[] = {static_cast<char>(group >> 2 * CHAR_BIT), static_cast<char>(group >> CHAR_BIT),
                            static_cast<char>(group)};
            decoded->append({bytes, static_cast<size_t>(std::min(left, UU_GROUP_BYTES))});
        }
        // A line may end in a check character.
        if (position_ < end_ && *position_ == '\n') {
            position_++;
        } else if (STRLEN check = in_characters_ && position_ < end_ ? utf8_skip(position_) : 1;
                   check < bytes_left() && position_[check] == '\n') {
            position_ += check + 1;
        }
    }
    if (!checksum_.bits) push_item(decoded);
}

void Unpacker::skip_forward(STRLEN count) {
    // With '!' the count is an alignment, measured from the start of the string: 'x!8' at offset 5
    // moves 3, and at offset 8 moves 0. An alignment of zero moves nothing and avoids dividing by
    // zero.
    if (item_.is_native()) count = count ? (count - offset_in_units() % count) % count : 0;
    // A character takes at least one byte, so a count above the bytes left cannot fit in either
    // mode.
    const char* target = count > bytes_left() ? nullptr
                         : in_characters_     ? skip_characters(position_, end_, count)
                                              : position_ + count;
    if (!target || target > end_) Vesk_croak("'x' outside of string in unpack");
    position_ = target;
}

void Unpacker::skip_back(STRLEN count) {
    // Goes back to the previous multiple: 'X!8' at offset 13 moves back 5, to 8.
    if (item_.is_native()) count = count ? offset_in_units() % count : 0;
    bool is_inside = count <= static_cast<STRLEN>(position_ - start_);
    const char* target = !is_inside       ? nullptr
                         : in_characters_ ? back_characters(position_, start_, count)
                                          : position_ - count;
    if (!target) Vesk_croak("'X' outside of string in unpack");
    position_ = target;
}

void Unpacker::move_in_level(STRLEN count) {
    // Counts from where this level began, so '@' in a group is relative to that run of the group
    // and may move either way.
    const char* origin = start_ + item_.start_offset;
    bool is_inside = count <= static_cast<STRLEN>(end_ - origin);
    const char* target = !is_inside            ? nullptr
                         : counts_characters() ? skip_characters(origin, end_, count)
                                               : origin + count;
    if (!target) Vesk_croak("'@' outside of string in unpack");
    if (target > end_) Vesk_croak("'@' outside of string with malformed UTF-8 in unpack");
    position_ = target;
}

void Unpacker::push_position() {
    // The origin is found as a byte offset, and the distance to it is then given in characters or
    // bytes according to the mode.
    const char* origin = start_ + item_.origin(position_ - start_);
    push_item(mortal_integer(counts_characters() ? Vesk_utf8_distance(as_bytes(position_), as_bytes(origin))
                                                 : position_ - origin));
}

// Removes any number of comments in a row, each with its newline; one without a newline takes the
// rest of the pattern. Spaces are not skipped.
static std::string_view without_leading_comments(std::string_view pattern) {
    while (pattern.starts_with('#')) pattern.remove_prefix(std::min(pattern.find('\n'), pattern.size() - 1) + 1);
    return pattern;
}

static char S_first_template_char(std::string_view pattern) {
    pattern = without_leading_comments(pattern);
    return pattern.empty() ? '\0' : pattern.front();
}

static bool S_template_needs_utf8(std::string_view pattern) {
    if (S_first_template_char(pattern) == 'U') return true;
    // Strips comments again at every step, so a "U0" written inside one does not count.
    for (; !(pattern = without_leading_comments(pattern)).empty(); pattern.remove_prefix(1)) {
        if (pattern.starts_with("U0")) return true;
    }
    return false;
}

I32 Vesk_unpackstring(const char* pattern, const char* pattern_end, const char* string, const char* string_end,
                      U32 flags) {
    std::string_view letters(pattern, pattern_end);
    if (flags & PackFlag::IS_UTF8) {
        // Remembers that the caller's data was UTF-8 already, which later decides how padding is
        // stripped and whether text goes back to bytes.
        flags |= PackFlag::WAS_UTF8;
    } else if (S_template_needs_utf8(letters)) {
        STRLEN length = string_end - string;
        SV* upgraded = Vesk_sv_newmortal();
        char* characters = as_chars(Vesk_bytes_to_utf8(as_bytes(string), &length));
        // The new buffer goes to a mortal value, which keeps it alive while the string is read and
        // frees it afterwards.
        Vesk_sv_usepvn_flags(upgraded, characters, length, CONV_HAS_TRAILING_NUL);
        string = upgraded->pv();
        string_end = upgraded->pv_end();
        flags |= PackFlag::IS_UTF8;
    }
    // A template that begins with 'U' starts in byte mode, so that 'U' decodes the string's
    // encoding directly.
    if (flags & PackFlag::IS_UTF8 && S_first_template_char(letters) != 'U') flags |= PackFlag::CHARACTER_MODE;

    I32 height = stack_height();
    pack_cursor cursor{.pattern = pattern, .pattern_end = pattern_end, .flags = flags};
    S_unpack_template(cursor, string, string, string_end);
    // The values stay on the stack, and the caller finds them by this count.
    return stack_height() - height;
}

// Whether a warning handler may run, and change the data, while it is being read. Most templates give no cause.
static bool may_call_warning_handler(std::string_view pattern, const SV* data) {
    if (!VK_warnhook) return false;
    auto is_repeated_modifier = [](char first, char second) { return strchr("!<>", first) && strchr("!<>", second); };
    // These are the possible causes of a warning: characters too wide for a byte, a comma, the
    // decoding that 'U' brings, and modifiers in a row.
    return has_characters(data) || pattern.find_first_of(",U") != pattern.npos ||
           std::ranges::adjacent_find(pattern, is_repeated_modifier) != pattern.end();
}

OP* Vesk_pp_unpack() {
    Stack stack;
    SV* data = stack.pop();
    std::string_view pattern = stable_text(stack.pop());
    std::string_view string = data->text();
    // Reads from a private copy, since a handler that changes the data could move or free the
    // buffer under the cursor.
    if (may_call_warning_handler(pattern, data)) string = mortal_string(string)->pv_view();
    bool wants_one = VK_op->gimme() == GIMME_SCALAR;
    U32 flags = (wants_one ? PackFlag::ONLY_ONE : 0) | (has_characters(data) ? PackFlag::IS_UTF8 : 0);

    stack.store();
    I32 count = Vesk_unpackstring(pattern.begin(), pattern.end(), string.begin(), string.end(), flags);
    if (!wants_one) return VK_op->next;
    // The mark lies just below the first value. With no values the slot above it holds nothing
    // from this call, so undef is passed instead.
    I32 mark = stack_height() - count;
    return Stack().finish_list(mark, count ? VK_stack_base[mark + 1] : &VK_sv_undef);
}

// The one formatter, behind sprintf and every message. Its arguments are either a native argument list or scalars.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "values/sv/internal.h"

// Expands a printf pattern and appends the result to a scalar. The variadic entry points all lead
// to Vesk_sv_vcatpvfn(), which tries a short way for one plain number and otherwise runs a
// Formatter. That copies literal text, reads one directive at a time into directive_, and lets
// convert() pick a writer; the writers describe their output as an Item, and put() alone does the
// padding and the change to UTF-8. Arguments come from a native list when there is one and from an
// array of scalars otherwise. Floating digits are made here when integer arithmetic gives them
// exactly, and by the C library in the shared VK_efloatbuf when not.
char* VK_efloatbuf;
STRLEN VK_efloatsize;

static const char* running_op_or(const char* otherwise) { return VK_op ? Vesk_op_description(VK_op) : otherwise; }

[[noreturn]] static void refuse_count() {
    Vesk_croak("Integer overflow in format string for %s", running_op_or("sv_vcatpvfn"));
}

static SV* S_format_missing_argument() {
    Vesk_ck_warner(WARN_UNINITIALIZED, "Missing argument in %s", running_op_or("sv_vcatpvfn()"));
    // Formatting goes on with this value in the argument's place.
    return &VK_sv_no;
}

// "%.0f" without the C library, for what fits an integer. Halves go to the even side.
static std::optional<std::string_view> S_format_float_as_integer(NV number, DecimalBuffer& buffer) {
    // Written as a negation so that NaN is turned away too.
    if (!(std::fabs(number) < UV_MAX)) return std::nullopt;
    // Truncating after adding a half rounds to the nearest. If nothing was cut off, the number lay
    // exactly halfway, and clearing the low bit picks the even side: 2.5 gives 3.0, then 3, then
    // 2, while 3.5 gives 4 and keeps it.
    NV raised = std::fabs(number) + 0.5;
    UV rounded = static_cast<UV>(raised);
    if (rounded == raised) rounded &= ~1u;
    std::string_view digits = integer_to_decimal(buffer, rounded, true);
    if (!(number < 0)) return digits;
    // The digits stand at the end of the buffer, so the sign goes into the slot just before them.
    // -0.3 comes out as "-0".
    buffer[sizeof buffer - digits.size() - 1] = '-';
    return std::string_view(digits.data() - 1, digits.size() + 1);
}

// Room for "%.9f" of any number under 2^32.
using FixedPointBuffer = char[24];

// "%.Nf" of a magnitude under 2^32, with at most nine places, without the C library. The magnitude is exactly
// mantissa / 2^shift, so mantissa * 10^N / 2^shift, rounded to the nearest with halves to the even side, is what the
// library would write, as long as the product fits 64 bits. Nothing when it does not, or when the decimal point is
// not a full stop. The whole part is the mantissa's high bits, and only the fraction's bits are scaled, so that no
// division of 64 bits is needed: the two parts of the scaled product are the whole part times the scale, and the
// scaled fraction.
static std::optional<std::string_view> S_format_fixed_point(NV magnitude, STRLEN places, bool alternate,
                                                            FixedPointBuffer& buffer) {
    static constexpr U32 SCALES[] = {1,       10,        100,        1'000,       10'000,
                                     100'000, 1'000'000, 10'000'000, 100'000'000, 1'000'000'000};
    constexpr int MANTISSA_BITS = 52, EXPONENT_BIAS = 1075, WORD_BITS = 64;
    // The test of the magnitude also rejects NaN.
    if (places >= std::size(SCALES) || !(magnitude < UV_MAX_PLUS_1) || VK_numeric_radix_sv) return std::nullopt;

    U64 bits = std::bit_cast<U64>(magnitude);
    // The magnitude must not be negative, since a sign bit would end up in the exponent.
    int exponent = static_cast<int>(bits >> MANTISSA_BITS);
    U64 mantissa = bits & ((U64{1} << MANTISSA_BITS) - 1);
    // Normal numbers have a leading one that is not stored. With an exponent field of zero there
    // is none, and the scale is that of exponent 1. For 2.5 the field is 1024 and the shift 51, so
    // the mantissa's high bits give 2 and the rest stands for a half.
    if (exponent) mantissa |= U64{1} << MANTISSA_BITS;
    U32 scale = SCALES[places];
    int shift = EXPONENT_BIAS - std::max(exponent, 1);  // at least 21 below 2^32
    // The largest mantissa whose product with each scale fits 64 bits.
    constexpr auto MOST_SCALED = [] {
        std::array<U64, std::size(SCALES)> most{};
        for (size_t index = 0; index < most.size(); index++) most[index] = ~U64{0} / SCALES[index];
        return most;
    }();
    // A normal mantissa is at least 2^52, about 4.5e15. The limit is about 1.8e16 for three places
    // but 1.8e15 for four, so from four places on zero is the one value that gets through. A shift
    // of 64 or more would be undefined for a 64-bit word; zero has such a shift too, but skips the
    // block that uses it.
    if (mantissa > MOST_SCALED[places] || (mantissa && shift >= WORD_BITS)) return std::nullopt;

    U64 whole = 0;
    U32 fraction = 0;
    if (mantissa) {
        U64 fraction_mask = (U64{1} << shift) - 1;
        whole = mantissa >> shift;
        U64 scaled = (mantissa & fraction_mask) * scale;
        fraction = static_cast<U32>(scaled >> shift);
        U64 rest = scaled & fraction_mask, half = U64{1} << (shift - 1);
        // The parity of the whole scaled number, whole * scale + fraction. The whole part matters
        // only when the scale is 1, the others being even.
        bool is_odd = (fraction ^ (whole & scale)) & 1;
        // With two places 0.125 scales to 12.5 and stays at 12, while 0.375 scales to 37.5 and
        // goes up to 38. A fraction that reaches the scale carries over: 0.999 scales to 99.9,
        // becomes 100, and is written as 1.00.
        if ((rest > half || (rest == half && is_odd)) && ++fraction == scale) {
            fraction = 0;
            whole++;
        }
    }
    // Rounding up can carry the largest whole part beyond what a UV holds.
    if (whole > UV_MAX) return std::nullopt;

    char* end = std::end(buffer);
    char* start = end;
    // Written backwards for exactly as many places as asked, so that leading zeros are kept: a
    // fraction of 5 with two places gives "05".
    for (U32 left = places; left; left--, fraction /= 10) *--start = static_cast<char>('0' + fraction % 10);
    if (places || alternate) *--start = '.';
    DecimalBuffer digits;
    std::string_view integer = integer_to_decimal(digits, static_cast<UV>(whole), true);
    start -= integer.size();
    std::ranges::copy(integer, start);
    return std::string_view(start, end - start);
}

namespace {

enum class Size { usual, byte, half, named, quad };  // named: 'z' or 't'

// What stands between the '%' and its letter. It is reset for each directive, and the writers may
// adjust it as they go.
struct Directive {
    bool alternate = false;
    bool left = false;
    bool zero_fill = false;
    char plus = '\0';
    STRLEN width = 0;
    // Having none differs from zero: it means the whole text for a string and six places for a
    // float.
    std::optional<STRLEN> precision;
    Size size = Size::usual;
    STRLEN index = 0;  // of the argument, from 1; 0 for the next
    bool is_vector = false;
    SV* joiner = nullptr;
};

// What one conversion gives, before it is padded.
struct Item {
    // The views own nothing, so what they point to has to last until put() returns.
    std::string_view text;
    bool is_utf8 = false;
    std::string_view prefix = "";
    // Zeros that an integer's precision asks for; they go between the prefix and the text.
    STRLEN zeros = 0;
};

// The state of one pass over one pattern. Exactly one source of arguments is used: native_ if it
// is not null, and values_ with the counter next_ otherwise. is_utf8_ starts as the target's
// encoding and turns true with the first item in UTF-8, while pattern_is_utf8_ stays as it was.
class Formatter {
public:
    Formatter(SV* target, std::string_view pattern, va_list* native, std::span<SV*> values)
        : target_(target),
          origin_(target->cur()),
          cursor_(pattern.begin()),
          end_(pattern.end()),
          pattern_is_utf8_(has_characters(target)),
          is_utf8_(pattern_is_utf8_),
          native_(native),
          values_(values) {}

    void run();

private:
    // The end of the pattern reads as a NUL, which no call of take() asks for, so the cursor
    // cannot run past the end.
    char peek() const { return cursor_ < end_ ? *cursor_ : '\0'; }
    bool take(char c) { return peek() == c && ++cursor_; }
    STRLEN read_digits();
    // A leading zero is left unread, because it is the flag for zero padding and not part of a
    // count.
    STRLEN S_format_read_count() { return peek() == '0' ? 0 : read_digits(); }

    SV* argument(STRLEN index);
    SV* value() { return native_ ? va_arg(*native_, SV*) : argument(directive_.index) ?: S_format_missing_argument(); }
    IV star_argument(STRLEN index);

    bool put_native_extension();
    bool read_directive();
    void read_flags();
    bool read_vector_and_width();
    bool read_precision();
    void read_size();
    bool convert();
    void put_invalid(const char* start);

    void put_literal(std::string_view text);
    void put(Item item);
    void put_text(std::string_view text, bool is_utf8);
    void put_character();
    void put_string();
    bool put_integers(char letter);
    void put_integer(UV magnitude, char sign, char letter);
    bool put_vector(char letter);
    bool put_float(char letter);
    std::string_view library_float_digits(NV magnitude, STRLEN precision, char letter) const;
    bool store_length();

    SV* target_;
    STRLEN origin_;
    const char* cursor_;
    const char* end_;
    bool pattern_is_utf8_;
    bool is_utf8_;
    va_list* native_;
    std::span<SV*> values_;
    STRLEN next_ = 0;
    Directive directive_;
};

}  // namespace

void Formatter::run() {
    while (cursor_ < end_) {
        const char* start = std::find(cursor_, end_, '%');
        if (start > cursor_) put_literal({cursor_, start});
        if (start == end_) break;
        cursor_ = start + 1;
        directive_ = {};
        // An invalid directive is copied out as text and gives back the scalar arguments it had
        // taken, so the next directive starts from the same one.
        STRLEN first_argument = next_;
        if ((native_ && put_native_extension()) || (read_directive() && convert())) continue;
        put_invalid(start);
        next_ = first_argument;
    }
}

STRLEN Formatter::read_digits() {
    U64 count = 0;
    while (is_digit(peek())) {
        count = count * 10 + (*cursor_++ - '0');
        // Checked after each digit, so the count is within IV_MAX whenever it is multiplied again.
        if (count > IV_MAX) refuse_count();
    }
    return static_cast<STRLEN>(count);
}

// Null when there is none.
SV* Formatter::argument(STRLEN index) {
    // An explicit index does not move next_. When the arguments have run out, the index stays 0
    // and the result is null.
    if (index == 0 && next_ < values_.size()) index = ++next_;
    return index > 0 && index <= values_.size() ? or_undef(values_[index - 1]) : nullptr;
}

IV Formatter::star_argument(STRLEN index) {
    SV* given = native_ ? nullptr : argument(index);
    IV number = native_ ? va_arg(*native_, int) : given ? given->integer() : 0;
    // The least integer has no positive counterpart, and the width is made positive by its caller.
    if (number == IV_MIN) refuse_count();
    return number;
}

// "%-p" takes a scalar, and "%2p" a key record; "%3p" cuts it.
bool Formatter::put_native_extension() {
    constexpr STRLEN KEY = 2, SHORT_KEY = 3, SHORT_KEY_LENGTH = 256;
    const char* start = cursor_;
    bool is_scalar = take('-');
    STRLEN count = S_format_read_count();
    if (peek() == 'p' && (is_scalar || count == KEY || count == SHORT_KEY)) {
        cursor_++;
        if (is_scalar) {
            // Here the number is a precision: "%-10p" writes at most ten characters of the scalar.
            if (count) directive_.precision = count;
            SV* sv = va_arg(*native_, SV*);
            std::string_view text = sv ? sv->text() : "";
            // The text may lie in the target's own buffer, which put() may move when it reserves
            // room.
            put_text(detached_from(target_, text), sv && has_characters(sv));
        } else {
            if (count == SHORT_KEY) directive_.precision = SHORT_KEY_LENGTH;
            hek* key = va_arg(*native_, hek*);
            put_text(key->text(), key->is_utf8());
        }
        return true;
    }
    if (peek() == 'p' && count)
        Vesk_ck_warner_d(WARN_INTERNAL, "internal %%<num>p might conflict with future printf extensions");
    // Nothing was matched, so the count is read again, as the width of an ordinary "%p" for
    // instance.
    cursor_ = start;
    return false;
}

// A letter that stands right after the '%' is the directive itself, which then has no flags, width, precision or size,
// unless it is a vector's or a size's own letter.
static bool is_bare_letter(char letter) {
    return is_alpha(letter) && std::string_view("vhlLztV").find(letter) == std::string_view::npos;
}

bool Formatter::read_directive() {
    if (is_bare_letter(peek())) return true;
    // A leading number is an argument's index if a '$' follows, and the width if not. "%2$05d"
    // thus takes the second argument, with flags after it, while "%5d" has its width already and
    // goes on to the precision. "%05d" gives a count of 0 here and leaves its zero to
    // read_flags().
    STRLEN count = S_format_read_count();
    if (count && !take('$')) {
        directive_.width = count;
    } else {
        directive_.index = count;
        read_flags();
        if (!read_vector_and_width()) return false;
    }
    if (!read_precision()) return false;
    read_size();
    return true;
}

void Formatter::read_flags() {
    for (;; cursor_++) {
        switch (peek()) {
            case '-': directive_.left = true; break;
            case '0': directive_.zero_fill = true; break;
            case '#': directive_.alternate = true; break;
            case '+': directive_.plus = '+'; break;
            // A plus wins over a space in whichever order they come.
            case ' ': directive_.plus = directive_.plus ? directive_.plus : ' '; break;
            default: return;
        }
    }
}

// A star before the 'v' stands for the joining string, and any other for the width.
bool Formatter::read_vector_and_width() {
    // A 'v' sends the loop round once more for the width, and a second 'v' makes the directive
    // invalid. In "%*vd" the star is the joiner; in "%*d" it is the width.
    while (true) {
        bool has_star = take('*');
        STRLEN index = has_star ? S_format_read_count() : 0;
        if (index && !take('$')) return false;
        if (take('v')) {
            if (std::exchange(directive_.is_vector, true)) return false;
            if (has_star)
                directive_.joiner = native_ ? va_arg(*native_, SV*) : argument(index) ?: S_format_missing_argument();
            continue;
        }
        // After a 'v' the flags have already been passed, so the zero of "%v02x" has to be picked
        // up here.
        if (!has_star) directive_.zero_fill |= take('0');
        IV width = has_star ? star_argument(index) : S_format_read_count();
        // A negative width from an argument means its absolute value, aligned to the left.
        directive_.left |= width < 0;
        directive_.width = std::abs(width);
        return true;
    }
}

bool Formatter::read_precision() {
    if (!take('.')) return true;
    if (!take('*')) {
        // A lone full stop counts as a precision of zero.
        directive_.precision = read_digits();
        return true;
    }
    if (S_format_read_count()) return false;
    // A negative precision from an argument is treated as if none had been given.
    if (IV precision = star_argument(0); precision >= 0) directive_.precision = precision;
    return true;
}

void Formatter::read_size() {
    if (take('h')) {
        directive_.size = take('h') ? Size::byte : Size::half;
    } else if (take('l')) {
        // A single 'l' changes nothing, and neither does 'V' below. "ll" and 'L' mark a quad,
        // which put_integers() refuses and put_float() accepts.
        directive_.size = take('l') ? Size::quad : Size::usual;
    } else if (take('L')) {
        directive_.size = Size::quad;
    } else if (take('z') || take('t')) {
        directive_.size = Size::named;
    } else {
        take('V');
    }
}

static bool is_integer_letter(char letter) {
    switch (letter) {
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
        case 'b':
        case 'B':
        case 'D':
        case 'U':
        case 'O': return true;
        default: return false;
    }
}

// False for a directive that means nothing.
bool Formatter::convert() {
    if (cursor_ == end_) return false;
    char letter = *cursor_++;
    if (is_integer_letter(letter)) return put_integers(letter);
    // Only the integer conversions handled above can take a vector.
    if (directive_.is_vector) return false;
    switch (letter) {
        case '%': put_text("%", false); return true;
        case 'c': put_character(); return true;
        case 's': put_string(); return true;
        case 'e':
        case 'E':
        case 'f':
        case 'g':
        case 'G': return put_float(letter);
        case 'F': return put_float('f');
        case 'n': return store_length();
        case 'p':
            // Writes the address of the scalar itself, in hexadecimal, and not its value.
            if (!directive_.alternate) put_integer(reinterpret_cast<uintptr_t>(value()), '\0', 'x');
            return !directive_.alternate;
        default: return false;
    }
}

static void warn_of_invalid_directive(std::string_view directive) {
    SV* message = mortal(Vesk_newSVpvf("Invalid conversion in %sprintf: ", VK_op->is(OP_PRTF) ? "" : "s"));
    // A single character is the '%' alone, so the pattern ended right after it.
    if (directive.size() == 1) {
        message->append("end of string");
    } else {
        message->append("\"");
        for (U8 byte : directive) Vesk_sv_catpvf(message, is_print(byte) ? "%c" : "\\%03lo", byte);
        message->append("\"");
    }
    Vesk_warner(WARN_PRINTF, "%-p", message);
}

void Formatter::put_invalid(const char* start) {
    // Only the script's own printf and sprintf warn; a message formatted for other purposes does
    // not. The check of VK_op also matters to the warning, which reads it without asking.
    bool is_scripts_own = !native_ && VK_op && (VK_op->is(OP_PRTF) || VK_op->is(OP_SPRINTF));
    put_literal({start, cursor_});
    if (is_scripts_own && Vesk_ckwarn(WARN_PRINTF)) warn_of_invalid_directive({start, cursor_});
}

// The target is a plain string from the start, and the pattern is not in its buffer.
void Formatter::put_literal(std::string_view text) {
    // A pattern in bytes can no longer be copied raw once an item has turned the target into
    // UTF-8.
    if (is_utf8_ && !pattern_is_utf8_) return Vesk_sv_catpvn_flags(target_, text.data(), text.size(), CONV_CAT_BYTES);
    STRLEN length = checked_add(target_->cur(), text.size());
    copy_bytes(target_->reserve(checked_add(length, 1)) + target_->cur(), text.data(), text.size());
    target_->set_length(length);
}

void Formatter::put(Item item) {
    STRLEN width = directive_.width;
    target_->force_string(CONV_NONE);
    // The first item in UTF-8 upgrades all that was written before it. From then on an item in
    // bytes is widened instead, unless it is ASCII, which is the same in both.
    if (item.is_utf8 && !std::exchange(is_utf8_, true)) {
        Vesk_sv_utf8_upgrade_flags_grow(target_, CONV_NONE, 0);
    } else if (is_utf8_ && !item.is_utf8 && !is_all_ascii(item.text)) {
        std::string_view widened = mortal_upgraded(item.text)->pv_view();
        // The padding below is reckoned in bytes, so the width grows along with the text. For a
        // width of 5 and the single byte E9, the text becomes two bytes and the width 6, which
        // leaves four spaces and one character.
        width += widened.size() - item.text.size();
        item.text = widened;
    }
    STRLEN size = checked_add(item.zeros + item.prefix.size(), item.text.size());
    // Taking the larger of the two first keeps the subtraction from wrapping when the text is
    // wider than the width.
    STRLEN gap = std::max(width, size) - size;
    // The position is worked out from what reserve() returns, since the buffer may have moved.
    char* out = target_->reserve(checked_add(checked_add(target_->cur(), size + gap), 1)) + target_->cur();

    // Mostly there is no padding at all, and each fill is skipped.
    bool pads_with_zeros = directive_.zero_fill && !directive_.left;
    // Spaces go before the prefix and zeros after it, so "%06d" of -42 gives "-00042". Alignment
    // to the left overrides padding with zeros.
    STRLEN spaces_before = directive_.left || pads_with_zeros ? 0 : gap;
    STRLEN zeros = item.zeros + (pads_with_zeros ? gap : 0);
    if (spaces_before) out = std::fill_n(out, spaces_before, ' ');
    copy_bytes(out, item.prefix.data(), item.prefix.size());
    out += item.prefix.size();
    if (zeros) out = std::fill_n(out, zeros, '0');
    copy_bytes(out, item.text.data(), item.text.size());
    out += item.text.size();
    if (directive_.left && gap) out = std::fill_n(out, gap, ' ');
    target_->set_length(out - target_->pv());
}

// The precision and the width count characters.
void Formatter::put_text(std::string_view text, bool is_utf8) {
    STRLEN most = directive_.precision.value_or(text.size());
    if (!is_utf8) return put({text.substr(0, most)});
    STRLEN bytes = text.size();
    // There are never more characters than bytes, so without a width, and with a precision no
    // smaller than the byte count, nothing has to be counted.
    if (directive_.width || most < bytes) {
        STRLEN characters = 0;
        for (bytes = 0; bytes < text.size() && characters < most; characters++) bytes += utf8_skip(text.data() + bytes);
        // The width is raised by the bytes that exceed the characters, for put() compares it with
        // bytes. The minimum guards against a last character that claims more bytes than the text
        // has.
        if (directive_.width) directive_.width += std::min(bytes, text.size()) - characters;
    }
    put({text.substr(0, bytes), true});
}

void Formatter::put_character() {
    UV code = native_ ? va_arg(*native_, int) : value()->integer();
    char encoded[UTF8_MAX_BYTES] = {static_cast<char>(code)};
    // A code from 128 to 255 stays a single byte while the target is in bytes. Under in_bytes() a
    // larger code keeps just its low byte.
    bool is_wide = (code > UINT8_MAX || (!is_ascii(code) && target_->is_utf8())) && !in_bytes();
    std::string_view text(encoded, is_wide ? utf8_put(encoded, code) : encoded + 1);
    put({directive_.precision == 0u ? "" : text, is_wide});
}

void Formatter::put_string() {
    if (!native_) {
        SV* sv = value();
        std::string_view text = sv->text();
        return put_text(detached_from(target_, text), has_characters(sv));
    }
    // With a precision, the text need not be terminated.
    const char* text = va_arg(*native_, const char*) ?: "(null)";
    // The precision bounds the search for the terminator too, so no byte beyond it is read.
    put_text(detached_from(target_, {text, directive_.precision ? strnlen(text, *directive_.precision) : strlen(text)}),
             false);
}

bool Formatter::put_integers(char letter) {
    if (letter == 'D' || letter == 'U' || letter == 'O') {
        letter = to_lower(letter);
        // These capitals discard the size that was read, and this comes before the test for a
        // quad.
        directive_.size = Size::usual;
    }
    if (directive_.size == Size::quad) return false;
    // As in C, a precision on an integer switches off padding with zeros.
    if (directive_.precision) directive_.zero_fill = false;
    if (letter == 'i') letter = 'd';
    if (directive_.is_vector) return put_vector(letter);

    // The argument is read at full width, since C promotes the narrower types in a variable
    // argument list. It is cut to its size afterwards: 300 with "%hhd" becomes 44.
    UV bits = native_ ? va_arg(*native_, UV) : letter == 'd' ? value()->integer() : value()->unsigned_integer();
    Size size = directive_.size;
    if (letter != 'd') {
        put_integer(size == Size::byte   ? static_cast<U8>(bits)
                    : size == Size::half ? static_cast<U16>(bits)
                                         : bits,
                    '\0', letter);
        return true;
    }
    IV integer = size == Size::byte   ? static_cast<I8>(bits)
                 : size == Size::half ? static_cast<I16>(bits)
                                      : static_cast<IV>(bits);
    // Negating as an unsigned value also works for the least integer, whose magnitude an IV cannot
    // hold.
    put_integer(integer < 0 ? 0u - static_cast<UV>(integer) : integer, integer < 0 ? '-' : directive_.plus, letter);
    return true;
}

void Formatter::put_integer(UV magnitude, char sign, char letter) {
    constexpr int UPPER_CASE_DIGITS = 16;
    // The number of bits per digit; 0 means decimal.
    int shift = to_lower(letter) == 'x' ? 4 : letter == 'o' ? 3 : to_lower(letter) == 'b' ? 1 : 0;
    DecimalBuffer decimal;
    // Binary needs one digit per bit, and the extra place is for the leading zero of "%#o".
    char digits[sizeof(UV) * CHAR_BIT + 1];
    char* start = std::end(digits);
    Item item;
    if (shift) {
        const char* alphabet = VK_hexdigit + (letter == 'X' ? UPPER_CASE_DIGITS : 0);
        for (UV rest = magnitude; rest; rest >>= shift) *--start = alphabet[rest & ((1 << shift) - 1)];
        // The loop writes nothing for zero, so its one digit is added here, and "%#o" gets its
        // leading zero in the same way.
        if (!magnitude || (letter == 'o' && directive_.alternate)) *--start = '0';
    }
    item.text = shift ? std::string_view(start, std::end(digits)) : integer_to_decimal(decimal, magnitude, true);

    char base_prefix[] = {'0', letter};
    if (sign) item.prefix = {&sign, 1};
    // This may replace a sign without loss, because the callers pass one only for 'd'. Zero gets
    // no base prefix.
    if (shift && letter != 'o' && directive_.alternate && magnitude) item.prefix = {base_prefix, sizeof base_prefix};
    // An absent precision compares as less than any number, so this is skipped. "%#.4x" of 255 has
    // two digits, gets two zeros, and becomes "0x00ff".
    if (directive_.precision > item.text.size()) item.zeros = *directive_.precision - item.text.size();
    // Zero with a precision of zero has no digits at all, though the width still applies.
    if (directive_.precision == 0u && !magnitude && !(letter == 'o' && directive_.alternate)) item.text = "";
    put(item);
}

// The characters that a value stands for as a vector; null for a version that has none.
static SV* vector_of(SV* sv) {
    SV* vector = Vesk_sv_newmortal();
    Vesk_sv_copypv(vector, sv);
    // Anything but a version object is taken as its plain string.
    if (!sv->is_object_reference() || !is_version_object(sv)) return vector;
    if (sv->rv()->type() == SvType::PVHV && sv->rv()->as<HV>()->exists("alpha")) {
        Vesk_warner(WARN_INTERNAL, "vector argument not supported with alpha versions");
        return nullptr;
    }
    SV* components = mortal_string("");
    Vesk_scan_vstring(vector->pv(), vector->pv_end(), components);
    return components;
}

// Writes the code of each character with the joiner between them: "%vd" of "1.2.3" gives
// "49.46.50.46.51". Width and precision apply to each number by itself, and an empty string writes
// nothing.
bool Formatter::put_vector(char letter) {
    SV* joiner = mortal_string(".");
    if (directive_.joiner) Vesk_sv_copypv(joiner, directive_.joiner);
    SV* vector = vector_of(native_ ? va_arg(*native_, SV*) : argument(directive_.index) ?: &VK_sv_no);
    if (!vector) return false;

    const U8* start = as_bytes(vector->pv());
    const U8* end = start + vector->cur();
    for (const U8* element = start; element < end;) {
        char sign = element == start && letter == 'd' ? directive_.plus : '\0';
        put_integer(has_characters(vector) ? utf8_next(element, end, DECODE_ALLOW_EMPTY) : *element++, sign, letter);
        if (element >= end) break;
        // The joiner is written under an empty directive, so that it is not padded, and then the
        // real one is put back for the next number.
        Directive padding = std::exchange(directive_, {});
        put({joiner->pv_view(), has_characters(joiner)});
        directive_ = padding;
    }
    return true;
}

// The buffer grows but does not shrink, and it is shared: the next number written by the library
// overwrites it.
static char* float_buffer(STRLEN size) {
    if (VK_efloatsize < size) {
        VK_efloatbuf = reallocate(VK_efloatbuf, size);
        VK_efloatsize = size;
    }
    return VK_efloatbuf;
}

// The C library writes the digits, unless they are plainly fixed-point ones, and the padding is ours.
bool Formatter::put_float(char letter) {
    constexpr STRLEN USUAL_PRECISION = 6;
    if (directive_.size != Size::usual && directive_.size != Size::quad) return false;
    // Only a native list can hold a long double. For a scalar the size makes no difference.
    bool is_long = native_ && directive_.size == Size::quad;
    NV number = !native_  ? value()->number()
                : is_long ? static_cast<NV>(va_arg(*native_, long double))
                          : va_arg(*native_, double);

    DecimalBuffer small;
    // The quickest way writes bare digits, so it is open only when no width and no flag was given.
    bool is_bare =
        !directive_.width && !directive_.left && !directive_.plus && !directive_.alternate && !directive_.zero_fill;
    if (is_bare && letter == 'f' && directive_.precision == 0u) {
        if (auto digits = S_format_float_as_integer(number, small)) return put({*digits}), true;
    }

    STRLEN precision = directive_.precision.value_or(USUAL_PRECISION);
    FixedPointBuffer fixed;
    std::optional<std::string_view> digits;
    if (letter == 'f') digits = S_format_fixed_point(std::fabs(number), precision, directive_.alternate, fixed);
    if (!digits) digits = library_float_digits(std::fabs(number), precision, letter);

    // The digits were made from the absolute value. Looking at the sign bit lets a negative zero
    // keep its minus, while NaN gets none.
    char sign = std::signbit(number) && !std::isnan(number) ? '-' : directive_.plus;
    // Infinity and NaN are padded with spaces, never with zeros.
    directive_.zero_fill &= std::isfinite(number);
    put({.text = *digits, .prefix = {&sign, sign ? 1u : 0u}});
    return true;
}

std::string_view Formatter::library_float_digits(NV magnitude, STRLEN precision, char letter) const {
    // The largest double has 309 digits before the point, so this leaves room for the point or an
    // exponent and for the terminator.
    constexpr STRLEN LONGEST_WHOLE_PART = 320;
    STRLEN room = checked_add(precision, LONGEST_WHOLE_PART);
    if (room > IV_MAX) Vesk_croak_memory_wrap();
    // The '-' merely fills the place of the '#': it acts on padding, and no width is passed.
    char format[] = {'%', directive_.alternate ? '#' : '-', '.', '*', letter, '\0'};
    int length = snprintf(float_buffer(room), room, format, precision, magnitude);
    if (length < 0 || static_cast<STRLEN>(length) >= room) Vesk_croak("panic: snprintf buffer overflow");
    return {VK_efloatbuf, static_cast<size_t>(length)};
}

bool Formatter::store_length() {
    STRLEN length = target_->cur() - origin_;
    if (!native_) {
        const U8* start = as_bytes(target_->pv());
        Vesk_sv_setuv_mg(value(), is_utf8_ ? Vesk_utf8_length(start, start + target_->cur()) : length);
        return true;
    }
    if (directive_.size == Size::quad) return false;
    // The machine is little-endian, so the narrower types take the first bytes.
    memcpy(va_arg(*native_, void*), &length,
           directive_.size == Size::byte   ? 1
           : directive_.size == Size::half ? 2
                                           : sizeof length);
    return true;
}

namespace {

// A format of one directive and nothing else that the short way below writes: "%d" or "%.Nf" with N from 1 to 9, with
// a width under 100 and a zero to pad with, or not, as in "%06d" or "%8.2f".
struct PlainDirective {
    bool zero_fill = false;
    U32 width = 0;
    U32 places = 0;
    bool is_integer = true;
};

}  // namespace

static std::optional<PlainDirective> plain_directive(std::string_view format) {
    PlainDirective directive;
    const char* at = format.data();
    const char* end = at + format.size();
    if (end - at < 2 || *at++ != '%') return std::nullopt;
    // There is at least one character after the '%', so it can be read without a further test.
    directive.zero_fill = *at == '0' && ++at;
    if (at < end && *at >= '1' && *at <= '9') directive.width = *at++ - '0';
    // At most two digits are taken. In "%100d" the width would be 10 with "0d" left over, which
    // matches neither ending, so the formatter gets it.
    if (directive.width && at < end && is_digit(*at)) directive.width = directive.width * 10 + (*at++ - '0');
    if (end - at == 1 && *at == 'd') return directive;
    directive.is_integer = false;
    // Exactly a full stop, one character and an 'f' must remain. A character that is no digit
    // gives a number outside 1 to 9, a negative difference wrapping to a large one, and is refused
    // below.
    directive.places = end - at == 3 && at[0] == '.' && at[2] == 'f' ? at[1] - '0' : 0;
    if (directive.places < 1 || directive.places > 9) return std::nullopt;
    return directive;
}

// A plain_directive() of a plain signed integer or of a number, appended as the formatter would write it when that
// needs no library; false, with nothing written, for anything else. The argument's number is read and cached as the
// formatter reads it.
static bool appended_single_number(SV* sv, std::string_view format, SV* argument) {
    std::optional<PlainDirective> directive = plain_directive(format);
    U32 forms = argument->FLAGS & (SvFlag::CONTENT | SvFlag::MAGICAL);
    // Magic, references and taint checking are left to the formatter.
    if (!directive || forms & (SvFlag::MAGICAL | SvFlag::ROK) || VK_tainting) return false;
    DecimalBuffer decimal;
    FixedPointBuffer fixed;
    std::optional<std::string_view> digits;
    bool negative;
    if (directive->is_integer) {
        // An integer too large for an IV is marked as unsigned and does not go this way.
        if ((forms & (SvFlag::IOK | SvFlag::IsUV)) != SvFlag::IOK) return false;
        IV integer = argument->iv();
        negative = integer < 0;
        digits = integer_to_decimal(decimal, negative ? 0u - static_cast<UV>(integer) : integer, true);
    } else {
        if (!(forms & (SvFlag::NOK | SvFlag::IOK))) return false;
        NV number = argument->number();
        negative = std::signbit(number);
        digits = S_format_fixed_point(std::fabs(number), directive->places, false, fixed);
        // Nothing has been written yet, so the formatter can start afresh.
        if (!digits) return false;
    }
    STRLEN size = digits->size() + negative;
    STRLEN gap = std::max<STRLEN>(directive->width, size) - size;
    STRLEN end = checked_add(sv->cur(), size + gap);
    char* out = sv->reserve(checked_add(end, 1)) + sv->cur();
    // The same order as in the formatter, with spaces before the sign and zeros after it: "%8.2f"
    // of 3.14159 gives four spaces and "3.14".
    if (!directive->zero_fill) out = std::fill_n(out, gap, ' ');
    if (negative) *out++ = '-';
    if (directive->zero_fill) out = std::fill_n(out, gap, '0');
    copy_bytes(out, digits->data(), digits->size());
    sv->set_length(end);
    return true;
}

// All the entry points end up here. The format is given with its length and needs no terminator;
// values and count are used only when there is no native list.
void Vesk_sv_vcatpvfn(SV* sv, const char* format, STRLEN length, va_list* arguments, SV** values, I32 count, bool*) {
    sv->force_string();
    sv->mark_only_string();
    if (!arguments && count == 1 && values[0] && appended_single_number(sv, {format, length}, values[0])) [[likely]]
        return sv->taint_if_needed();
    // The format may lie in the scalar that is being appended to, so it is detached before the
    // buffer can move.
    Formatter(sv, detached_from(sv, {format, length}), arguments, {values, static_cast<size_t>(count)}).run();
    sv->taint_if_needed();
}

void Vesk_sv_vsetpvfn(SV* sv, const char* format, STRLEN length, va_list* arguments, SV** values, I32 count,
                      bool* maybe_tainted) {
    // Setting is clearing followed by appending.
    sv->set_text("");
    Vesk_sv_vcatpvfn(sv, format, length, arguments, values, count, maybe_tainted);
}

void Vesk_sv_vcatpvf(SV* sv, const char* format, va_list* arguments) {
    // The format has to end in a NUL here, since its length is measured.
    Vesk_sv_vcatpvfn(sv, format, strlen(format), arguments, nullptr, 0, nullptr);
}
void Vesk_sv_vsetpvf(SV* sv, const char* format, va_list* arguments) {
    Vesk_sv_vsetpvfn(sv, format, strlen(format), arguments, nullptr, 0, nullptr);
}

void Vesk_sv_vcatpvf_mg(SV* sv, const char* format, va_list* arguments) {
    Vesk_sv_vcatpvf(sv, format, arguments);
    // Set-magic runs once, after the whole text is in place.
    sv->set_magic();
}

void Vesk_sv_vsetpvf_mg(SV* sv, const char* format, va_list* arguments) {
    Vesk_sv_vsetpvf(sv, format, arguments);
    sv->set_magic();
}

void Vesk_sv_catpvf(SV* sv, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // The list is passed by address, so the formatter advances this very list and not a copy.
    Vesk_sv_vcatpvf(sv, format, &arguments);
    va_end(arguments);
}

void Vesk_sv_setpvf(SV* sv, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    Vesk_sv_vsetpvf(sv, format, &arguments);
    va_end(arguments);
}

void Vesk_sv_catpvf_mg(SV* sv, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    Vesk_sv_vcatpvf_mg(sv, format, &arguments);
    va_end(arguments);
}

void Vesk_sv_setpvf_mg(SV* sv, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    Vesk_sv_vsetpvf_mg(sv, format, &arguments);
    va_end(arguments);
}

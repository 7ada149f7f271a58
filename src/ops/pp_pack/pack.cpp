// pack: from a list of values to a string, which grows at its end and turns UTF-8 when a wide character needs it.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "ops/pp_pack/template.h"

static constexpr STRLEN UU_DEFAULT_LINE = 45, UU_LONGEST_LINE = 63;

[[noreturn]] static void refuse_malformed() { Vesk_croak("Malformed UTF-8 string in pack"); }

// Gives the end of the output, with room for that many more bytes.
static char* S_grow_output(SV* output, U64 needed) {
    U64 length = output->cur() + needed;
    if (!fits_string_length(length)) Vesk_croak("Out of memory in pack");
    if (length + 1 > output->len()) Vesk_sv_grow(output, std::clamp<U64>(U64{2} * output->len(), length + 1, UV_MAX));
    return output->pv_end();
}

static char* S_bytes_to_utf8_chars(std::string_view bytes, char* out) {
    for (U8 byte : bytes) out = utf8_put(out, byte);
    return out;
}

// The levels' starts move with the bytes before them.
static void S_upgrade_with_marks(SV* output, pack_cursor& cursor) {
    cursor.flags |= PackFlag::IS_UTF8;
    if (output->is_utf8()) return;
    for (pack_cursor* level = &cursor; level; level = level->previous) {
        std::string_view before = output->pv_view().substr(0, level->start_offset);
        level->start_offset += before.size() - std::ranges::count_if(before, utf8_is_invariant);
    }
    Vesk_sv_utf8_upgrade_flags_grow(output, CONV_NO_ENCODING, 0);
}

static char* S_uuencode_line(char* out, std::string_view bytes) {
    *out++ = VK_uuemap[bytes.size()];
    for (STRLEN start = 0; start < bytes.size(); start += UU_GROUP_BYTES) {
        U32 group = 0;
        for (STRLEN i = start; i < start + UU_GROUP_BYTES; i++)
            group = group << CHAR_BIT | (i < bytes.size() ? static_cast<U8>(bytes[i]) : 0);
        for (int place = UU_GROUP_CHARACTERS; place-- > 0;) *out++ = VK_uuemap[group >> place * UU_BITS & UU_MASK];
    }
    *out++ = '\n';
    return out;
}

// The digits of a decimal number's whole part, in a mortal; null when the text is no such number.
static SV* S_decimal_string_sv(std::string_view text) {
    SV* digits = mortal_string("");
    bool in_fraction = false;
    for (const char& c : text) {
        if (is_digit(c)) {
            if (!in_fraction) digits->append({&c, 1});
        } else if (c == '.') {
            in_fraction = true;
        } else if (c != ' ' && (c != '+' || digits->cur() > 0)) {
            return nullptr;
        }
    }
    return digits;
}

static U8 S_decimal_div128(SV* digits, bool* done) {
    U32 remainder = 0;
    *done = true;
    for (char& digit : std::span(digits->pv(), digits->cur())) {
        remainder = remainder * 10 + (digit - '0');
        digit = static_cast<char>('0' + (remainder >> BER_BITS));
        remainder %= BER_MORE;
        *done &= digit == '0';
    }
    return static_cast<U8>(remainder);
}

// The BER bytes of a value, the last first.
static void append_ber_groups(SV* groups, SV* value) {
    auto add = [groups](U8 group) {
        char byte = static_cast<char>(groups->cur() ? group | BER_MORE : group);
        groups->append({&byte, 1});
    };
    value = fetched_once(value);
    NV number = value->number();
    if (number < 0) Vesk_croak("Cannot compress negative numbers in pack");
    if (number >= UV_MAX_PLUS_1 && (value->has(SvFlag::pPOK) || !value->has(SvFlag::pNOK))) {
        SV* digits = S_decimal_string_sv(value->text());
        if (!digits) Vesk_croak("Can only compress unsigned integers in pack");
        for (bool done = false; !done;) add(S_decimal_div128(digits, &done));
        return;
    }
    if (!std::isfinite(number)) Vesk_croak("Cannot compress integer in pack");
    do {
        add(static_cast<U8>(std::fmod(number, BER_MORE)));
        number = std::floor(number / BER_MORE);
    } while (number > 0);
}

static const char* address_of_text(SV* value) {
    value->get_magic();
    if (!value->is_defined()) return nullptr;
    if (value->has(SvFlag::TEMP) || (value->is_pad_temporary() && !value->is_readonly())) {
        Vesk_ck_warner(WARN_PACK, "Attempt to pack pointer to temporary value");
    }
    return value->has(SvFlag::PRIVATE_FORMS) ? value->c_str(CONV_NONE) : value->force_string(CONV_NONE);
}

namespace {

// A value's string, counted in characters when it is UTF-8.
struct Source {
    std::string_view text;
    bool is_wide;

    explicit Source(SV* value) : text(value->text()), is_wide(has_characters(value)) {}
    STRLEN length() const { return is_wide ? count_characters(text.begin(), text.end()) : text.size(); }

    UV take_unit() {
        const char* position = text.begin();
        std::optional<UV> unit = is_wide ? decode_character(position, text.end()) : static_cast<U8>(*position++);
        if (!unit) refuse_malformed();
        text = {position, text.end()};
        return *unit;
    }
};

// One level of the template.
class Packer {
public:
    Packer(SV* output, pack_cursor& cursor, std::span<SV*> values)
        : output_(output), item_(cursor), values_(values), in_characters_(cursor.has(PackFlag::CHARACTER_MODE)) {}

    // Gives the values that are left.
    std::span<SV*> run();

private:
    SV* next_value();
    STRLEN count_of_item() const;
    I32 length_for(const pack_cursor& next);
    void pack_item(STRLEN count);
    void pack_group(STRLEN count);

    void put_raw(std::string_view bytes);
    void put_bytes(std::string_view bytes);
    void put_byte(UV byte);
    void put_character(UV code);
    void pad(STRLEN count, char filler);
    bool enter_character_mode();

    template <class Value>
    void put_fixed(Value value);
    template <class Value>
    void pack_numbers(STRLEN count);
    void pack_bytes(STRLEN count);
    void pack_characters(STRLEN count);
    void pack_code_points(STRLEN count);
    void pack_pointers(STRLEN count);
    void pack_ber(STRLEN count);

    std::string_view as_bytes_of(const Source& source, STRLEN units);
    void pack_text(STRLEN count);
    void pack_digits(STRLEN count, int bits_each);
    void pack_uuencoded(STRLEN line_length);

    STRLEN length_in_units() const {
        return in_characters_ ? count_characters(output_->pv(), output_->pv_end()) : output_->cur();
    }
    void move(STRLEN origin, I64 distance, bool in_characters);

    SV* output_;
    pack_cursor& item_;
    std::span<SV*> values_;
    bool in_characters_;
    SV* pending_length_ = nullptr;  // what the item before a '/' packs
};

}  // namespace

static std::span<SV*> S_pack_template(SV* output, pack_cursor& cursor, std::span<SV*> values) {
    return Packer(output, cursor, values).run();
}

std::span<SV*> Packer::run() {
    bool has_item = S_next_template_item(item_);
    if (has_item && item_.level == 0 && item_.letter() == 'U') {
        S_upgrade_with_marks(output_, item_);
        in_characters_ = false;
    }
    item_.start_offset = output_->cur();
    for (std::optional<I32> given_count; has_item; has_item = S_next_template_item(item_)) {
        if (given_count) {
            item_.count = *given_count;
            item_.count_kind = CountKind::number;
            given_count.reset();
        }
        if (item_.has(PackFlag::SLASH_FOLLOWS)) {
            pack_cursor next = item_;
            next.flags |= PackFlag::COMMA_WARNED;
            if (!S_next_template_item(next)) Vesk_croak("Code missing after '/' in pack");
            given_count = length_for(next);
            pending_length_ = mortal_integer(*given_count);
        }
        pack_item(count_of_item());
        pending_length_ = nullptr;
    }
    return values_;
}

// A missing value is the false one.
SV* Packer::next_value() {
    if (pending_length_) return std::exchange(pending_length_, nullptr);
    if (values_.empty()) return &VK_sv_no;
    SV* value = or_undef(values_.front());
    values_ = values_.subspan(1);
    return value;
}

STRLEN Packer::count_of_item() const {
    if (!item_.has_star()) return item_.count;
    return item_.is_one_of("@Xxu") ? 0 : values_.size();
}

I32 Packer::length_for(const pack_cursor& next) {
    bool has_count = next.count_kind == CountKind::number;
    if (!next.is_one_of("aAZ")) return has_count ? std::min<I32>(next.count, values_.size()) : values_.size();
    if (has_count) return next.count;
    I32 terminator = next.letter() == 'Z';
    if (values_.empty()) return terminator;
    SV*& value = values_.front() = or_undef(values_.front());
    if (!value->has(SvFlag::PUBLIC_FORMS)) value = mortal_text_of(value, CONV_GET_MAGIC);
    return Source(value).length() + terminator;
}

void Packer::pack_item(STRLEN count) {
    if (!(item_.properties() & LetterProperty::SIZE_VARIES))
        S_grow_output(output_, U64{count} * item_.item_size() << in_characters_);
    STRLEN multiple = std::max<STRLEN>(count, 1);
    switch (item_.letter()) {
        case '%': Vesk_croak("'%%' may not be used in pack");
        case '(': return pack_group(count);
        case 'a':
        case 'A':
        case 'Z': return pack_text(count);
        case 'b':
        case 'B': return pack_digits(count, 1);
        case 'h':
        case 'H': return pack_digits(count, 4);
        case 'c':
        case 'C': return pack_bytes(count);
        case 'W': return pack_characters(count);
        case 'U': return pack_code_points(count);
        case 's':
        case 'S':
        case 'n':
        case 'v': return pack_numbers<U16>(count);
        case 'i':
        case 'I':
        case 'l':
        case 'L':
        case 'j':
        case 'J':
        case 'N':
        case 'V': return pack_numbers<U32>(count);
        case 'f': return pack_numbers<float>(count);
        case 'd':
        case 'F': return pack_numbers<double>(count);
        case 'p': return pack_pointers(count);
        case 'P': return pack_pointers(1);
        case 'u': return pack_uuencoded(count);
        case 'w': return pack_ber(count);
        case 'x': return pad(item_.is_native() ? (multiple - length_in_units() % multiple) % multiple : count, '\0');
        case 'X':
            return move(output_->cur(), -I64{item_.is_native() ? length_in_units() % multiple : count}, in_characters_);
        case '@': return move(item_.start_offset, count, in_characters_ && !item_.is_native());
        case '.':
            return move(item_.origin(output_->cur()), next_value()->integer(), in_characters_ && !item_.is_native());
        default: Vesk_croak("Invalid type '%c' in pack", item_.letter());
    }
}

void Packer::pack_group(STRLEN count) {
    while (count-- > 0) {
        bool was_utf8 = item_.has(PackFlag::IS_UTF8);
        pack_cursor group = item_.group(in_characters_);
        values_ = S_pack_template(output_, group, values_);
        item_.return_from(group);
        if (!was_utf8 && item_.has(PackFlag::IS_UTF8)) in_characters_ = true;
        if (item_.has_star() && values_.empty()) break;
        check_signals();
    }
}

void Packer::put_raw(std::string_view bytes) {
    std::ranges::copy(bytes, S_grow_output(output_, bytes.size()));
    output_->set_length(output_->cur() + bytes.size());
}

void Packer::put_bytes(std::string_view bytes) {
    if (!in_characters_) return put_raw(bytes);
    char* end = S_bytes_to_utf8_chars(bytes, S_grow_output(output_, U64{2} * bytes.size()));
    output_->set_length(end - output_->pv());
}

void Packer::put_byte(UV byte) {
    char low = static_cast<char>(byte);
    put_bytes({&low, 1});
}

void Packer::put_character(UV code) {
    char* end = utf8_put(S_grow_output(output_, UTF8_MAX_BYTES), code);
    output_->set_length(end - output_->pv());
}

void Packer::pad(STRLEN count, char filler) {
    memset(S_grow_output(output_, count), filler, count);
    output_->set_length(output_->cur() + count);
}

// False after U0, where the output is UTF-8 but is being written by bytes.
bool Packer::enter_character_mode() {
    if (!in_characters_ && !item_.has(PackFlag::IS_UTF8)) {
        S_upgrade_with_marks(output_, item_);
        in_characters_ = true;
    }
    return in_characters_;
}

template <class Value>
void Packer::put_fixed(Value value) {
    auto bytes = std::bit_cast<std::array<char, sizeof value>>(value);
    if (item_.is_big_endian()) std::ranges::reverse(bytes);
    put_bytes({bytes.data(), bytes.size()});
}

// Signed and unsigned letters write the same bits.
template <class Value>
void Packer::pack_numbers(STRLEN count) {
    while (count-- > 0) {
        SV* value = next_value();
        if constexpr (std::is_integral_v<Value>) {
            put_fixed(static_cast<Value>(value->unsigned_integer()));
        } else {
            put_fixed(static_cast<Value>(value->number()));
        }
    }
}

void Packer::pack_bytes(STRLEN count) {
    bool is_signed = item_.letter() == 'c';
    if (!is_signed && count == 0 && !item_.has_star()) in_characters_ = item_.has(PackFlag::IS_UTF8);
    while (count-- > 0) {
        IV value = next_value()->integer();
        if (is_signed && value != static_cast<I8>(value))
            Vesk_ck_warner(WARN_PACK, "Character in 'c' format wrapped in pack");
        if (!is_signed && value != static_cast<U8>(value))
            Vesk_ck_warner(WARN_PACK, "Character in 'C' format wrapped in pack");
        put_byte(value);
    }
}

void Packer::pack_characters(STRLEN count) {
    while (count-- > 0) {
        UV code = next_value()->unsigned_integer();
        bool is_wide = code > UINT8_MAX && !in_bytes();
        if (is_wide && enter_character_mode()) {
            put_character(code);
            continue;
        }
        if (is_wide) Vesk_ck_warner(WARN_PACK, "Character in 'W' format wrapped in pack");
        put_byte(code);
    }
}

void Packer::pack_code_points(STRLEN count) {
    if (count == 0 && !item_.has_star()) {
        S_upgrade_with_marks(output_, item_);
        in_characters_ = false;
    }
    while (count-- > 0) {
        char encoded[UTF8_MAX_BYTES];
        put_bytes({encoded, utf8_put(encoded, next_value()->unsigned_integer())});
    }
}

void Packer::pack_pointers(STRLEN count) {
    while (count-- > 0) put_fixed(address_of_text(next_value()));
}

void Packer::pack_ber(STRLEN count) {
    SV* groups = mortal_string("");
    while (count-- > 0) {
        groups->set_length(0);
        append_ber_groups(groups, next_value());
        std::reverse(groups->pv(), groups->pv_end());
        put_bytes(groups->pv_view());
    }
}

// The first units of a source, one byte each.
std::string_view Packer::as_bytes_of(const Source& source, STRLEN units) {
    if (!source.is_wide) return source.text.substr(0, units);
    std::string_view text = mortal_string(source.text)->pv_view();
    std::span<char> bytes(mortal(Vesk_newSV(units + 1))->pv(), units);
    const char* position = text.begin();
    if (!S_utf8_run_to_bytes(position, text.end(), bytes, item_)) refuse_malformed();
    return {bytes.data(), units};
}

void Packer::pack_text(STRLEN count) {
    SV* value = next_value();
    Source source(value);
    STRLEN length = source.length();
    STRLEN terminator = item_.letter() == 'Z';
    STRLEN field = item_.has_star() ? length + terminator : count;
    STRLEN taken = std::min(length, field - std::min(field, terminator));

    if (source.is_wide && enter_character_mode()) {
        const char* end = skip_characters(source.text.begin(), source.text.end(), taken);
        if (!end || end > source.text.end()) refuse_malformed();
        put_raw({source.text.begin(), end});
    } else {
        put_bytes(as_bytes_of(source, taken));
    }
    pad(field - taken, item_.letter() == 'A' ? ' ' : '\0');
    if (VK_tainting && is_tainted(value)) taint_value(output_);
}

// Bit and hexadecimal strings. An upper-case letter fills each byte from its high end.
void Packer::pack_digits(STRLEN count, int bits_each) {
    Source source(next_value());
    if (source.is_wide) source.text = mortal_string(source.text)->pv_view();  // decoding may warn
    STRLEN per_byte = CHAR_BIT / bits_each;
    STRLEN digits = item_.has_star() ? source.length() : count;
    STRLEN field = (digits + per_byte - 1) / per_byte;
    for (; field > 0 && !source.text.empty(); field--) {
        UV byte = 0;
        for (STRLEN i = 0; i < per_byte && digits > 0 && !source.text.empty(); i++, digits--) {
            UV unit = source.take_unit();
            UV digit = (bits_each > 1 && is_alpha(unit) ? xdigit_value(unit) : unit) & ((1 << bits_each) - 1);
            byte |= digit << (is_upper(item_.letter()) ? per_byte - 1 - i : i) * bits_each;
        }
        put_byte(byte);
    }
    pad(field, '\0');
}

void Packer::pack_uuencoded(STRLEN line_length) {
    line_length = line_length < UU_GROUP_BYTES ? UU_DEFAULT_LINE : line_length - line_length % UU_GROUP_BYTES;
    if (line_length > UU_LONGEST_LINE) {
        Vesk_ck_warner(WARN_PACK, "Field too wide in 'u' format in pack");
        line_length = UU_LONGEST_LINE;
    }
    Source source(next_value());
    std::string_view bytes = as_bytes_of(source, source.length());
    for (STRLEN start = 0; start < bytes.size(); start += line_length) {
        char* end = S_uuencode_line(S_grow_output(output_, 2 * UU_LONGEST_LINE), bytes.substr(start, line_length));
        output_->set_length(end - output_->pv());
    }
}

// Makes the output end at a distance from an offset, by cutting it or by adding NULs.
void Packer::move(STRLEN origin, I64 distance, bool in_characters) {
    const char* start = output_->pv();
    I64 offset = origin + distance;
    if (in_characters && distance < 0) {
        const char* target = back_characters(start + origin, start, -distance);
        offset = target ? target - start : -1;
    } else if (in_characters) {
        const char* target = skip_characters(start + origin, output_->pv_end(), distance);
        if (target > output_->pv_end()) refuse_malformed();
        offset =
            target ? target - start : output_->cur() + distance - count_characters(start + origin, output_->pv_end());
    }
    if (offset < 0) Vesk_croak("'%c' outside of string in pack", item_.letter());
    if (offset >= output_->cur()) return pad(offset - output_->cur(), '\0');

    output_->set_length(offset);
    for (pack_cursor* level = &item_; level; level = level->previous)
        level->start_offset = std::min(level->start_offset, output_->cur());
}

void Vesk_packlist(SV* output, const char* pattern, const char* pattern_end, SV** items, SV** items_end) {
    pack_cursor cursor{.pattern = pattern, .pattern_end = pattern_end, .flags = PackFlag::PACKING};
    output->force_string();
    output->mark_only_string();
    if (has_characters(output)) cursor.flags |= PackFlag::IS_UTF8 | PackFlag::CHARACTER_MODE;
    S_pack_template(output, cursor, {items, items_end});
}

OP* Vesk_pp_pack() {
    Stack stack;
    I32 mark = pop_mark();
    std::span<SV*> operands = stack.above(mark);
    std::string_view pattern = stable_text(or_undef(operands[0]));
    SV* result = VK_op->target();
    result->set_text("", false);
    Vesk_packlist(result, pattern.begin(), pattern.end(), operands.data() + 1, stack.sp + 1);
    return stack.finish_list(mark, with_set_magic(result));
}

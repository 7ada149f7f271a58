// Numeric literals and version strings.
#include "compiler/toke/lexer.h"

static void warn_misplaced_underscore() { Vesk_ck_warner(WARN_SYNTAX, "Misplaced _ in number"); }

// Passes each digit of a run to `take`. An underscore may stand only between two digits.
template <class IsDigit, class Take>
static const char* scan_digits(const char* s, IsDigit is_wanted, Take take) {
    const char* start = s;
    for (; *s == '_' || is_wanted(*s); s++) {
        if (*s != '_') {
            take(*s);
        } else if (s == start || s[-1] == '_') {
            warn_misplaced_underscore();
        }
    }
    if (s > start && s[-1] == '_') warn_misplaced_underscore();
    return s;
}

// ---- Binary, octal and hexadecimal

namespace {

struct Radix {
    int bits;  // of a digit
    const char* name;
    const char* title;
    const char* largest_portable;
};

constexpr Radix BINARY{1, "binary", "Binary", "0b11111111111111111111111111111111"};
constexpr Radix OCTAL{3, "octal", "Octal", "037777777777"};
constexpr Radix HEXADECIMAL{4, "hexadecimal", "Hexadecimal", "0xffffffff"};

// Counts in a word until that overflows, then in floating point.
struct RadixNumber {
    const Radix& radix;
    UV integer = 0;
    NV wide = 0;
    bool overflowed = false;

    void add_digit(char c) {
        U32 digit = xdigit_value(c);
        if (digit >> radix.bits)
            Vesk_yyerror(Vesk_form(&radix == &BINARY ? "Illegal binary digit '%c'" : "Illegal octal digit '%c'", c));

        // A handler for such constants gets their text, so there the value may simply wrap.
        if (!overflowed && integer > UV_MAX >> radix.bits && !(VK_hints & Hint::NEW_BINARY)) {
            overflowed = true;
            wide = integer;
            Vesk_ck_warner_d(WARN_OVERFLOW, "Integer overflow in %s number", radix.name);
        }
        integer = (integer << radix.bits) + digit;
        if (overflowed) wide = wide * (1 << radix.bits) + digit;
    }

    SV* value() const {
        if (!overflowed) return Vesk_newSVuv(integer);
        if (wide > UV_MAX)
            Vesk_ck_warner(WARN_PORTABLE, "%s number > %s non-portable", radix.title, radix.largest_portable);
        return Vesk_newSVnv(wide);
    }
};

}  // namespace

static SV* scan_radix_number(const char*& s) {
    const char* start = s;
    const Radix& radix = to_lower(s[1]) == 'x' ? HEXADECIMAL : to_lower(s[1]) == 'b' ? BINARY : OCTAL;
    RadixNumber number{radix};
    auto is_wanted = [&](char c) { return &radix == &HEXADECIMAL ? is_xdigit(c) : is_digit(c); };
    s = scan_digits(s + (&radix == &OCTAL ? 1 : 2), is_wanted, [&](char c) { number.add_digit(c); });

    std::string_view text = text_between(start, s);
    SV* value = number.value();
    if (text == "0" && VK_hints & Hint::NEW_INTEGER) return S_constant_hook(text, "integer", value, nullptr, {});
    return VK_hints & Hint::NEW_BINARY ? S_constant_hook(text, "binary", value, nullptr, {}) : value;
}

// ---- Decimal

namespace {

// The literal without its underscores.
struct DecimalText {
    static constexpr STRLEN MAX_LENGTH = 250;

    char text[NAME_BUFFER_SIZE];
    STRLEN length = 0;
    bool is_floating = false;

    void put(char c) { text[length++] = c; }

    const char* copy_digits(const char* s) {
        return scan_digits(s, is_digit, [&](char c) {
            if (length >= MAX_LENGTH) Vesk_croak("Number too long");
            put(c);
        });
    }

    const char* copy_exponent(const char* s) {
        is_floating = true;
        put(*s);
        for (s++; *s == '_'; s++) warn_misplaced_underscore();
        if (*s == '+' || *s == '-') put(*s++);
        return copy_digits(s);
    }

    SV* value() {
        text[length] = '\0';
        UV integer = 0;
        if (!is_floating && Vesk_grok_number(text, length, &integer) == NUM_IN_UV) {
            return integer <= IV_MAX ? Vesk_newSViv(integer) : Vesk_newSVuv(integer);
        }
        is_floating = true;
        return Vesk_newSVnv(Vesk_my_atof(text));
    }
};

}  // namespace

static SV* scan_version_string(const char*& s) {
    const parser_state* p = VK_parser;
    bool in_buffer = p && s >= p->line_buffer->pv() && s < p->buffer_end;
    I32 floor = VK_savestack_ix;
    SV* version = release_at_scope_end(Vesk_newSV(0));
    s = Vesk_scan_vstring(s, in_buffer ? p->buffer_end : s + strlen(s), version);
    retain(version);
    unwind_saves(floor);
    return version;
}

static SV* scan_decimal_number(const char*& start) {
    DecimalText number;
    const char* s = number.copy_digits(start);
    if (s[0] == '.' && s[1] != '.') {
        number.is_floating = true;
        number.put('.');
        s = number.copy_digits(s + 1);
        if (s[0] == '.' && is_digit(s[1])) return scan_version_string(start);
    }
    if (to_lower(*s) == 'e' && (!s[1] || is_digit(s[1]) || is_one_of(s[1], "+-_"))) s = number.copy_exponent(s);
    start = s;

    SV* value = number.value();
    if (!(VK_hints & (number.is_floating ? Hint::NEW_FLOAT : Hint::NEW_INTEGER))) return value;
    return S_constant_hook({number.text, number.length}, number.is_floating ? "float" : "integer", value, nullptr, {});
}

char* Vesk_scan_num(const char* s, token_value* value) {
    SV* number;
    if (*s == '0' && !is_one_of(s[1], ".eE")) {
        number = scan_radix_number(s);
    } else if (is_digit(*s) || *s == '.') {
        number = scan_decimal_number(s);
    } else if (*s == 'v') {
        number = scan_version_string(s);
    } else {
        Vesk_croak("panic: scan_num, *s=%d", *s);
    }
    value->op = number ? new_constant_op(number) : nullptr;
    return const_cast<char*>(s);
}

// ---- Version strings

static const char* skip_version_part(const char* s, const char* end) {
    while (s < end && (is_digit(*s) || *s == '_')) s++;
    return s;
}

static void append_version_part(SV* version, std::string_view digits) {
    UV code = 0;
    bool overflowed = false;
    for (char c : digits) {
        if (c == '_') continue;
        overflowed |= __builtin_mul_overflow(code, 10u, &code);
        overflowed |= __builtin_add_overflow(code, static_cast<UV>(c - '0'), &code);
    }
    if (overflowed) Vesk_ck_warner_d(WARN_OVERFLOW, "Integer overflow in decimal number");

    char character[UTF8_MAX_BYTES];
    version->append(text_between(character, utf8_put(character, code)));
    if (!is_ascii(code)) version->set_utf8(true);
}

static bool fat_comma_follows(const char* s, const char* end) {
    while (s < end && is_space(*s)) s++;
    return text_between(s, end).starts_with("=>");
}

char* Vesk_scan_vstring(const char* start, const char* end, SV* result) {
    const char* part = start + (start < end && *start == 'v');
    const char* s = skip_version_part(part, end);
    if (fat_comma_follows(s, end)) {
        result->set_text(text_between(start, s));
        return const_cast<char*>(s);
    }
    if (s < end && is_alpha(*s)) return const_cast<char*>(start);

    result->set_text("");
    append_version_part(result, text_between(part, s));
    while (s + 1 < end && s[0] == '.' && is_digit(s[1])) {
        part = s + 1;
        s = skip_version_part(part, end);
        append_version_part(result, text_between(part, s));
    }
    Vesk_sv_magic(result, nullptr, MAGIC_VSTRING, start, s - start);
    result->set_flags(SvFlag::RMG);
    return const_cast<char*>(s);
}

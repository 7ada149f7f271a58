// Scalars as numbers and as truth values: setting them, and working out and caching the missing forms.

#include <cctype>
#include <optional>

#include "values/sv/internal.h"

void croak_about_type(const char* format, const SV* sv) {
    SV* message = mortal(Vesk_newSVpvf(format, Vesk_sv_reftype(sv, false)));
    if (VK_op) Vesk_sv_catpvf(message, " in %s", Vesk_op_description(VK_op));
    Vesk_croak("%-p", message);
}

static void add_integer_slot(SV* sv) { sv->upgrade(sv->type() < SvType::NV ? SvType::IV : SvType::PVIV); }
static void add_number_slot(SV* sv) { sv->upgrade(sv->type() < SvType::PV ? SvType::NV : SvType::PVNV); }

static void prepare_for_number(SV* sv, const char* refusal) {
    sv->make_writable(CONV_DROP_STRING);
    if (sv->is_glob() || !has_scalar_layout(sv->type())) croak_about_type(refusal, sv);
    sv->clear_content();
}

static void store_integer(SV* sv, IV integer, U32 flags) {
    prepare_for_number(sv, "Can't coerce %s to integer");
    add_integer_slot(sv);
    sv->set_flags(flags);
    sv->iv() = integer;
    sv->taint_if_needed();
}

void Vesk_sv_setiv(SV* sv, IV integer) { store_integer(sv, integer, SvFlag::INTEGER); }

void Vesk_sv_setuv(SV* sv, UV integer) {
    store_integer(sv, static_cast<IV>(integer), integer > IV_MAX ? SvFlag::INTEGER | SvFlag::IsUV : SvFlag::INTEGER);
}

void Vesk_sv_setnv(SV* sv, NV number) {
    prepare_for_number(sv, "Can't coerce %s to number");
    add_number_slot(sv);
    sv->set_flags(SvFlag::NUMBER);
    sv->nv() = number;
    sv->taint_if_needed();
}

void Vesk_sv_setiv_mg(SV* sv, IV integer) {
    sv->set_integer(integer);
    sv->set_magic();
}

void Vesk_sv_setuv_mg(SV* sv, UV integer) {
    sv->set_unsigned(integer);
    sv->set_magic();
}

void Vesk_sv_setnv_mg(SV* sv, NV number) {
    sv->set_number(number);
    sv->set_magic();
}

static void display_byte(SV* display, U8 byte) {
    constexpr std::string_view escaped("\n\r\f\\\0", 5);
    constexpr std::string_view letters = "nrf\\0";
    if (!is_ascii(byte) && !isprint(byte)) {
        display->append("M-");
        byte &= 0x7F;
    }
    if (size_t escape = escaped.find(static_cast<char>(byte)); escape != escaped.npos) {
        Vesk_sv_catpvf(display, "\\%c", letters[escape]);
    } else if (isprint(byte)) {
        Vesk_sv_catpvf(display, "%c", byte);
    } else {
        Vesk_sv_catpvf(display, "^%c", to_control(static_cast<char>(byte)));
    }
}

static const char* display_for_warning(SV* sv) {
    constexpr STRLEN MOST_FOR_CHARACTERS = 10, MOST_FOR_BYTES = 56;
    SV* display = mortal_string("");
    if (has_characters(sv)) return Vesk_sv_uni_display(display, sv, MOST_FOR_CHARACTERS, DISPLAY_PRINTABLE);
    for (char byte : sv->pv_view()) {
        if (display->cur() >= MOST_FOR_BYTES) {
            display->append("...");
            break;
        }
        display_byte(display, byte);
    }
    return display->pv();
}

// The handler of the warning may do anything to the value, but it does not get to free it.
[[gnu::cold]] static void S_warn_not_numeric(SV* sv) {
    if (!Vesk_ckwarn(WARN_NUMERIC)) return;
    const char* display = display_for_warning(keep_alive(sv));
    if (VK_op) {
        Vesk_warner(WARN_NUMERIC, "Argument \"%s\" isn't numeric in %s", display, Vesk_op_description(VK_op));
    } else {
        Vesk_warner(WARN_NUMERIC, "Argument \"%s\" isn't numeric", display);
    }
}

void warn_of_undefined_operand(const SV* sv) {
    bool expected = !sv->is_readonly() && (sv->is_pad_temporary() || VK_localizing);
    if (!expected && Vesk_ckwarn(WARN_UNINITIALIZED)) Vesk_report_uninit(sv);
}

static void S_glob_numeric_value(const SV* glob) { S_warn_not_numeric(glob_text(glob)); }

// For a value with no number, string or referent.
[[gnu::cold]] static IV missing_number(SV* sv) {
    sv->is_glob() ? S_glob_numeric_value(sv) : warn_of_undefined_operand(sv);
    return 0;
}

namespace {

struct ParsedText {
    U32 kind;
    NV number;
};

}  // namespace

// Reads the digits from `at` on, at most `most` of them, into `value`; false when there are none or more.
[[gnu::always_inline]] static inline bool read_few_digits(const char*& at, const char* end, U32 most, U32& value) {
    const char* start = at;
    for (; at < end && is_digit(*at); at++) value = value * 10 + static_cast<U32>(*at - '0');
    return at > start && static_cast<U32>(at - start) <= most;
}

// Most numbers in text are short plain decimals, as the fields of a file mostly are: an optional minus, up to nine
// digits, and up to eight more after a point. Such a number is an integer below 2^32 plus another divided by an exact
// power of ten, each step exact or rounded once, so this one pass gives the very double that the general reading
// does, and the same kind. Anything else, spaces, exponents and the locale's point included, is left to that reading.
[[gnu::always_inline]] static inline std::optional<ParsedText> short_decimal(std::string_view text) {
    static constexpr NV POWERS_OF_TEN[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
    const char* at = text.data();
    const char* end = at + text.size();
    bool negative = at < end && *at == '-';
    at += negative;
    U32 whole = 0;
    if (!read_few_digits(at, end, 9, whole)) return {};
    U32 sign = negative ? U32{NUM_NEGATIVE} : 0;
    if (at == end) return ParsedText{NUM_IN_UV | sign, negative ? -NV(whole) : NV(whole)};
    if (*at++ != '.') return {};
    const char* fraction_start = at;
    U32 fraction = 0;
    if (!read_few_digits(at, end, 8, fraction) || at != end) return {};
    NV magnitude = NV(whole) + NV(fraction) / POWERS_OF_TEN[at - fraction_start];
    return ParsedText{NUM_IN_UV | NUM_NOT_INT | sign, negative ? -magnitude : magnitude};
}

[[gnu::cold]] [[gnu::noinline]] static ParsedText parse_text_generally(const SV* sv) {
    UV magnitude;
    U32 kind = Vesk_grok_number(sv->pv(), sv->cur(), &magnitude);
    if (!is_plain_integer(kind)) return {kind, Vesk_my_atof(sv->pv())};
    return {kind, kind & NUM_NEGATIVE ? -NV(magnitude) : NV(magnitude)};
}

[[gnu::always_inline]] static inline ParsedText parse_text(const SV* sv) {
    if (std::optional<ParsedText> decimal = short_decimal(sv->pv_view())) [[likely]]
        return *decimal;
    return parse_text_generally(sv);
}

static NV uncached_number_of_text(SV* sv) {
    ParsedText text = parse_text(sv);
    if (!text.kind) S_warn_not_numeric(sv);
    return text.number;
}

// Magic must be asked every time, and a search table has other uses for the flags.
static bool can_cache(const SV* sv) { return !sv->has(SvFlag::GMG | SvFlag::VALID) && has_scalar_layout(sv->type()); }

// Text that is no number gets only the private flag: enough not to warn again, not enough to pass for a number.
static NV cache_number_of_text(SV* sv, ParsedText text) {
    NV number = text.number;
    if (!text.kind) {
        S_warn_not_numeric(sv);
        if (!sv->has(SvFlag::pPOK) || sv->has(SvFlag::pNOK) || !can_cache(sv)) return number;
        text = parse_text(sv);
    }
    sv->upgrade(SvType::PVNV);
    sv->nv() = text.number;
    sv->set_flags(text.kind ? SvFlag::NUMBER : SvFlag::pNOK);
    return number;
}

static IV cache_integer(SV* sv, NV number, bool is_the_value) {
    sv->upgrade(SvType::PVIV);
    sv->cache_integer(number, is_the_value);
    return sv->iv();
}

// For a value that can cache, and has a number or a string but no integer yet.
static IV S_sv_integer_convert(SV* sv) {
    if (!sv->has(SvFlag::pNOK)) {
        ParsedText text = parse_text(sv);
        if (is_plain_integer(text.kind) && text.number >= IV_MIN) return cache_integer(sv, text.number, true);
        NV number = cache_number_of_text(sv, text);
        if (!sv->has(SvFlag::pNOK) || sv->nv() != number || !can_cache(sv)) return cast_iv(number);
    }
    return cache_integer(sv, sv->nv(), sv->has(SvFlag::NOK));
}

SV* overloaded_conversion(SV* reference, Overload conversion) {
    check_stack_room();
    SV* result = call_unary_overload(reference, conversion);
    if (!reference->is_reference()) return result ? result : reference;  // the method has assigned to its argument
    if (!result || (result->is_reference() && result->rv() == reference->rv())) return nullptr;
    if (is_tainted(result)) VK_tainted = true;
    return result;
}

static UV address_of(const SV* referent) { return reinterpret_cast<UV>(referent); }

// What a reference's class makes of it as a number; null if that is left to its address.
static SV* numeric_stand_in(SV* reference, U32 flags) {
    if (!reference->is_overloaded()) return nullptr;
    return flags & CONV_SKIP_OVERLOAD ? &VK_sv_no : overloaded_conversion(reference, Overload::number);
}

IV Vesk_sv_2iv_flags(SV* sv, U32 flags) {
    if (!sv) return 0;
    if (flags & CONV_GET_MAGIC) sv->get_magic();
    if (sv->has(SvFlag::pIOK)) return sv->iv();
    if (sv->is_reference()) {
        SV* stand_in = numeric_stand_in(sv, flags);
        return stand_in ? stand_in->integer() : static_cast<IV>(address_of(sv->rv()));
    }
    if (!sv->has(SvFlag::pNOK | SvFlag::pPOK)) {
        if (sv->type() == SvType::Null && !sv->is_readonly()) sv->upgrade(SvType::IV);
        return missing_number(sv);
    }
    if (can_cache(sv)) return S_sv_integer_convert(sv);
    return cast_iv(sv->has(SvFlag::pNOK) ? sv->nv() : uncached_number_of_text(sv));
}

// The signed and the unsigned reading of a value are always the same 32 bits.
UV Vesk_sv_2uv_flags(SV* sv, U32 flags) { return static_cast<UV>(Vesk_sv_2iv_flags(sv, flags)); }

static NV cache_number_of_integer(SV* sv) {
    sv->upgrade(SvType::PVNV);
    sv->set_flags(sv->has(SvFlag::IOK) ? SvFlag::NUMBER : SvFlag::pNOK);
    return sv->nv() = integer_as_number(sv);
}

NV Vesk_sv_2nv_flags(SV* sv, U32 flags) {
    if (!sv) return 0;
    if (flags & CONV_GET_MAGIC) sv->get_magic();
    if (sv->has(SvFlag::pNOK)) return sv->nv();
    if (sv->has(SvFlag::pIOK)) return can_cache(sv) ? cache_number_of_integer(sv) : integer_as_number(sv);
    if (sv->has(SvFlag::pPOK)) {
        return can_cache(sv) ? cache_number_of_text(sv, parse_text(sv)) : uncached_number_of_text(sv);
    }
    if (sv->is_reference()) {
        SV* stand_in = numeric_stand_in(sv, flags);
        return stand_in ? stand_in->number() : address_of(sv->rv());
    }
    if (!sv->is_readonly()) add_number_slot(sv);
    return missing_number(sv);
}

SV* Vesk_sv_2num(SV* sv) {
    while (sv->is_reference()) {
        SV* stand_in = numeric_stand_in(sv, CONV_NONE);
        if (!stand_in) return mortal_unsigned(address_of(sv->rv()));
        sv = stand_in;
    }
    return sv;
}

bool Vesk_sv_2bool_flags(SV* sv, U32 flags) {
    if (flags & CONV_GET_MAGIC) sv->get_magic();
    while (sv->is_overloaded()) {
        SV* stand_in = overloaded_conversion(sv, Overload::boolean);
        if (!stand_in) return true;
        sv = stand_in;
        sv->get_magic();
    }
    if (sv->is_reference()) return true;
    if (sv->has(SvFlag::pPOK)) return string_is_true(sv->pv_view());
    if (sv->has(SvFlag::pNOK)) return sv->nv() != 0.0;
    if (sv->has(SvFlag::pIOK)) return sv->iv() != 0;
    return sv->is_glob();
}

bool Vesk_sv_true(SV* sv) { return sv && sv->truth(); }

I32 Vesk_looks_like_number(SV* sv) {
    if (sv->has(SvFlag::STRING)) return Vesk_grok_number(sv->pv(), sv->cur(), nullptr);
    return sv->FLAGS & (SvFlag::INTEGER | SvFlag::NUMBER);
}

// The mathematical functions, random numbers, and reading numbers in other bases.
#include <cmath>
#include <cstdlib>

#include "ops/operands.h"

// Set by explicit and automatic seeding alike, so that next_random() does not replace a seed that
// srand gave.
bool VK_srand_called;

OP* Vesk_pp_atan2() {
    return binary_op(Overload::atan2, 0, [](SV* result, SV* left, SV* right) {
        NV x = right->number(CONV_NONE);
        result->set_number(std::atan2(left->number(CONV_NONE), x));
    });
}

[[noreturn]] static void refuse_argument(const char* function, NV argument) {
    Vesk_set_numeric_standard();
    Vesk_die("Can't take %s of %g", function, argument);
}

template <class Function>
static OP* apply_function(Overload method, Function function) {
    return unary_op(method, 0, [=](SV* result, SV* sv) { result->set_number(function(sv->number(CONV_NONE))); });
}

static NV checked_log(NV x) {
    // Zero is refused here but not by checked_sqrt(). A NaN fails both comparisons and so goes on
    // to the library function.
    if (x <= 0) refuse_argument("log", x);
    return std::log(x);
}

static NV checked_sqrt(NV x) {
    if (x < 0) refuse_argument("sqrt", x);
    return std::sqrt(x);
}

OP* Vesk_pp_sin() {
    switch (VK_op->type) {
        case OP_COS: return apply_function(Overload::cos, ::cos);
        case OP_EXP: return apply_function(Overload::exp, ::exp);
        case OP_LOG: return apply_function(Overload::log, checked_log);
        case OP_SQRT: return apply_function(Overload::sqrt, checked_sqrt);
        default: return apply_function(Overload::sin, ::sin);
    }
}

static void seed_random(UV seed) {
    srand48(static_cast<long>(seed));
    VK_srand_called = true;
}

NV next_random() {
    if (!VK_srand_called) seed_random(Vesk_seed());
    return drand48();
}

OP* Vesk_pp_rand() {
    Stack stack;
    SV* operand = pop_optional(stack);
    NV limit = operand ? operand->number() : 1;
    // drand48() gives 0 up to but not including 1, so a limit of 10 gives 0 to below 10, and a
    // limit of 0 counts as 1.
    return stack.finish_push(target_number(next_random() * (limit == 0 ? 1 : limit)));
}

OP* Vesk_pp_srand() {
    Stack stack;
    SV* operand = pop_optional(stack);
    UV seed = operand ? operand->unsigned_integer() : Vesk_seed();
    seed_random(seed);
    // A seed of 0 is returned as a string that is true in a condition and still counts as 0 in
    // arithmetic.
    return stack.finish_push(seed ? target_unsigned(seed) : target_text("0 but true"));
}

static void set_truncated(SV* result, NV number) {
    // The range is tested before the cast, which is undefined for a number that does not fit. NaN
    // fails the test and ends up in set_number().
    if (number >= IV_MIN && number < IV_MAX_PLUS_1) [[likely]]
        return result->set_integer(static_cast<IV>(number));
    NV whole = std::trunc(number);
    // Some numbers fit only once truncated, or only as unsigned: -2147483648.5 becomes IV_MIN, and
    // 3000000000.5 becomes 3000000000, stored as unsigned.
    return whole >= IV_MIN && whole < UV_MAX_PLUS_1 ? set_wide_integer(result, static_cast<I64>(whole))
                                                    : result->set_number(whole);
}

OP* Vesk_pp_int() {
    return unary_op(Overload::integer, AMAGIC_NUMERIC, [](SV* result, SV* sv) {
        if (!sv->has(SvFlag::NOK) && is_exact_integer(sv)) return set_wide_integer(result, wide_integer(sv));
        set_truncated(result, sv->number(CONV_NONE));
    });
}

OP* Vesk_pp_abs() {
    return unary_op(Overload::abs, AMAGIC_NUMERIC, [](SV* result, SV* sv) {
        // The wide type has room for the opposite of IV_MIN: -2147483648 gives 2147483648, which
        // is then stored as unsigned.
        if (is_exact_integer(sv)) return set_wide_integer(result, std::abs(wide_integer(sv)));
        NV number = sv->number(CONV_NONE);
        return sv->is_defined() ? result->set_number(std::fabs(number)) : result->set_integer(0);
    });
}

using DigitScanner = UV (*)(const char*, STRLEN*, U32*, NV*);

// Steps over what comes before oct's digits, which says their base.
static DigitScanner scanner_for_prefix(std::string_view& text) {
    while (!text.empty() && is_space(text[0])) text.remove_prefix(1);
    // Only one zero goes, and a base letter stays in the text: "0x1F" and "x1F" both reach the hex
    // scanner as "x1F", while "0755" reaches the octal one as "755".
    if (text.starts_with('0')) text.remove_prefix(1);
    char letter = text.empty() ? '\0' : to_lower(text[0]);
    if (letter == 'x') return Vesk_grok_hex;
    return letter == 'b' ? Vesk_grok_bin : Vesk_grok_oct;
}

OP* Vesk_pp_oct() {
    Stack stack;
    std::string_view text = narrow_text(stack.top());
    DigitScanner scan = VK_op->is(OP_HEX) ? Vesk_grok_hex : scanner_for_prefix(text);

    STRLEN length = text.size();
    U32 flags = SCAN_ALLOW_UNDERSCORES;
    NV overflowed;
    // overflowed starts uninitialised and is read only when the scan has set
    // SCAN_GREATER_THAN_UV_MAX in flags.
    UV value = scan(text.data(), &length, &flags, &overflowed);
    return stack.finish(flags & SCAN_GREATER_THAN_UV_MAX ? target_number(overflowed) : target_unsigned(value));
}

// Arithmetic. Results stay integers for as long as they fit 32 bits, signed or unsigned, and then turn floating.
// Under `use integer` the compiler picks the i_ ops, which wrap around instead.
#include <emmintrin.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "engine/pp_ctl/named_call.h"
#include "ops/operands.h"

// A floating value that already has the integer slot, as an arithmetic op's target soon does, is converted here.
void convert_to_integer(SV* sv) {
    constexpr U32 EXAMINED = SvFlag::TYPE | SvFlag::NOK | SvFlag::GMG | SvFlag::VALID;
    if ((sv->FLAGS & EXAMINED) != (static_cast<U32>(SvType::PVNV) | SvFlag::NOK)) {
        Vesk_sv_2iv_flags(sv, CONV_NONE);
        return;
    }
    sv->cache_integer(sv->nv(), true);
}

static bool are_signed_integers(const SV* left, const SV* right) {
    return ((left->FLAGS & right->FLAGS) & SvFlag::IOK) && !((left->FLAGS | right->FLAGS) & SvFlag::IsUV);
}

// Whether a result is floating whatever its operands were. The conversion of 32 bits answers the least integer for
// every number that it cannot convert, NaN too; any other answer tells at once whether the number has a fraction, and
// only that one needs the size looked at.
static bool is_no_integer(NV number) {
    IV truncated = _mm_cvttsd_si32(_mm_set_sd(number));
    if (truncated != std::numeric_limits<IV>::min()) [[likely]]
        return number != truncated;
    NV size = std::fabs(number);
    return size < IV_MAX_PLUS_1 ? number != truncated : size >= UV_MAX_PLUS_1;
}

// A whole number below 2^32 in size as an integer. Only the conversions of 32 bits have an instruction of their own;
// those of 64 go through the x87 unit and switch its rounding twice, so they are kept for the rare large values.
static I64 whole_integer(NV whole) {
    return std::fabs(whole) < IV_MAX_PLUS_1 ? I64{static_cast<IV>(whole)} : static_cast<I64>(whole);
}

// The integer slot as a number, by the conversion of 32 bits.
static NV integer_as_number(const SV* sv) { return sv->has(SvFlag::IsUV) ? NV(sv->uv()) : NV(sv->iv()); }

// A floating or signed number as it stands: what the operators take in line.
static bool is_plain_number(const SV* sv) { return sv->has(SvFlag::NOK) || sv->is_signed_integer(); }
static NV plain_number(const SV* sv) { return sv->has(SvFlag::NOK) ? sv->nv() : sv->iv(); }

// Any number as it stands, unsigned too, which a double holds exactly as well.
static bool is_any_number(const SV* sv) { return sv->has(SvFlag::NOK | SvFlag::IOK); }
static NV any_number(const SV* sv) { return sv->has(SvFlag::NOK) ? sv->nv() : integer_as_number(sv); }

namespace {

struct Addition : std::plus<NV> {
    static constexpr Overload method = Overload::add;
    static constexpr bool undefined_is_zero = true;
    static bool overflows(IV left, IV right, IV* result) { return __builtin_add_overflow(left, right, result); }
};

struct Subtraction : std::minus<NV> {
    static constexpr Overload method = Overload::subtract;
    static constexpr bool undefined_is_zero = true;
    static bool overflows(IV left, IV right, IV* result) { return __builtin_sub_overflow(left, right, result); }
};

struct Multiplication : std::multiplies<NV> {
    static constexpr Overload method = Overload::multiply;
    static constexpr bool undefined_is_zero = false;
    static bool overflows(IV left, IV right, IV* result) { return __builtin_mul_overflow(left, right, result); }
};

}  // namespace

// Whether a result's flags, as far as `examined` reaches, are one of the `states`, while nothing is tainting.
template <U32 examined, U32... states>
static bool has_state(const SV* sv) {
    U32 state = sv->FLAGS & examined;
    return !VK_tainted && ((state == states) || ...);
}

inline constexpr U32 PLAIN_STORE_STATE = SvFlag::TYPE | SvFlag::NEEDS_CARE | SvFlag::OOK | SvFlag::SMG;

// Whether a result takes a number by a plain store: there is no magic to run, no care to take and no taint to pass on.
template <SvType... types>
static bool takes_plain_store(const SV* sv) {
    return has_state<PLAIN_STORE_STATE, static_cast<U32>(types)...>(sv);
}

// Whether a result that takes a plain store holds a number of the given forms and nothing else already, in a body of
// one of the given types, as an operator's target mostly does from its last run: its flags then stay as they are.
template <U32 forms, SvType... types>
static bool holds_only(const SV* sv) {
    return has_state<PLAIN_STORE_STATE | SvFlag::CONTENT, (static_cast<U32>(types) | forms)...>(sv);
}

static bool holds_only_a_number(const SV* sv) { return holds_only<SvFlag::NUMBER, SvType::NV, SvType::PVNV>(sv); }

// Stores an integer result by a plain store, if the result takes one.
[[gnu::always_inline]] static inline bool stored_integer(SV* result, IV integer, U32 signedness = 0) {
    if (!signedness && holds_only<SvFlag::INTEGER, SvType::IV, SvType::PVNV>(result)) [[likely]] {
        result->iv() = integer;
        return true;
    }
    if (!takes_plain_store<SvType::IV, SvType::PVIV, SvType::PVNV>(result)) [[unlikely]]
        return false;
    result->mark_only(SvFlag::INTEGER | signedness);
    result->iv() = integer;
    return true;
}

[[gnu::always_inline]] static inline bool stored_number(SV* result, NV number) {
    if (holds_only_a_number(result)) [[likely]] {
        result->nv() = number;
        return true;
    }
    if (!takes_plain_store<SvType::NV, SvType::PVNV>(result)) [[unlikely]]
        return false;
    result->mark_only(SvFlag::NUMBER);
    result->nv() = number;
    return true;
}

// A whole result below 2^32 in size, of integer operands: signed, unsigned or floating, the first that holds it.
[[gnu::always_inline]] static inline bool stored_whole(SV* result, NV whole) {
    if (std::fabs(whole) < IV_MAX_PLUS_1 || whole == -IV_MAX_PLUS_1)
        return stored_integer(result, static_cast<IV>(whole));
    if (whole < 0) return stored_number(result, whole);
    // Less 2^32 it takes the conversion of 32 bits, whose bits are then those of the unsigned value.
    return stored_integer(result, static_cast<IV>(whole - UV_MAX_PLUS_1), SvFlag::IsUV);
}

// The integer test of an operand, in line for an integer and for a floating one with the integer slot, such as a
// quotient in an operator's target: a whole number below 2^32 in size then gets its integer form as the conversion
// would give it, signed or, above the signed range, unsigned.
[[gnu::always_inline]] static inline bool passes_integer_test(SV* sv) {
    if (sv->has(SvFlag::IOK)) return true;
    constexpr U32 EXAMINED = SvFlag::TYPE | SvFlag::PUBLIC_FORMS | SvFlag::PRIVATE_FORMS | SvFlag::GMG | SvFlag::VALID;
    if ((sv->FLAGS & EXAMINED) == (static_cast<U32>(SvType::PVNV) | SvFlag::NUMBER)) {
        NV number = sv->nv();
        IV truncated = _mm_cvttsd_si32(_mm_set_sd(number));
        if (number == truncated) {
            sv->iv() = truncated;
            sv->clear_flags(SvFlag::IsUV);
            sv->set_flags(SvFlag::INTEGER);
            return true;
        }
        // Less 2^32, a number above the signed range, which that conversion cannot take, takes it, and its bits are
        // then those of the unsigned value; what is left of a larger one is not negative.
        NV below = number - UV_MAX_PLUS_1;
        IV wrapped = truncated == std::numeric_limits<IV>::min() ? _mm_cvttsd_si32(_mm_set_sd(below)) : 0;
        if (wrapped < 0 && below == wrapped) {
            sv->iv() = wrapped;
            sv->set_flags(SvFlag::IsUV | SvFlag::INTEGER);
            return true;
        }
    }
    return is_exact_integer(sv);
}

// Whether both operands of a whole result pass the integer test, the right one first.
[[gnu::always_inline]] static inline bool pass_integer_tests(SV* left, SV* right) {
    return passes_integer_test(right) && passes_integer_test(left);
}

// The whole result of plain numbers, such as the sum of a whole quotient and an integer, is an integer when both
// operands pass the integer test, which gives a floating operand its integer form as any conversion does. Out of line,
// so that the common cases stay small, but no longer the general way round.
[[gnu::noinline]] static bool stored_whole_of_numbers(SV* result, SV* left, SV* right, NV whole) {
    return pass_integer_tests(left, right) ? stored_whole(result, whole) : stored_number(result, whole);
}

// An integer result beyond the signed range. Below 2^32 it is exact, and fits unsigned when it is positive; the rest
// is the floating result that the operands give as numbers, rounded or not.
template <class Operation>
[[gnu::cold]] static bool stored_beyond_signed(SV* result, const SV* left, const SV* right) {
    NV whole = Operation()(NV(left->iv()), NV(right->iv()));
    if (whole < 0 || whole >= UV_MAX_PLUS_1) return stored_number(result, whole);
    // Less 2^32 it takes the conversion of 32 bits, whose bits are then those of the unsigned value.
    return stored_integer(result, static_cast<IV>(whole - UV_MAX_PLUS_1), SvFlag::IsUV);
}

// Numbers with an unsigned one among them, as stored_quickly takes plain ones.
template <class Operation>
[[gnu::cold]] static bool stored_any_numbers(SV* result, SV* left, SV* right) {
    if (!is_any_number(left) || !is_any_number(right)) return false;
    NV number = Operation()(any_number(left), any_number(right));
    return is_no_integer(number) ? stored_number(result, number) : stored_whole_of_numbers(result, left, right, number);
}

// Stores the result of the common cases: integers, and numbers as they stand, of which only those with a whole result,
// an unsigned operand or an integer result beyond the signed range make a call. Everything else starts again in
// general_arithmetic. Where integers are the operands of a multiplication that may well leave 32 bits, as the product
// of two products does, a result beyond them is stored in line too.
template <class Operation, bool stores_beyond_integers = false>
[[gnu::always_inline]] static inline bool stored_quickly(SV* result, SV* left, SV* right) {
    if (are_signed_integers(left, right)) [[likely]] {
        IV integer;
        if (!Operation::overflows(left->iv(), right->iv(), &integer)) return stored_integer(result, integer);
        if constexpr (stores_beyond_integers) {
            NV number = Operation()(left->iv(), right->iv());
            if (std::fabs(number) >= UV_MAX_PLUS_1) return stored_number(result, number);
        }
        return stored_beyond_signed<Operation>(result, left, right);
    }
    if (!is_plain_number(left) || !is_plain_number(right)) [[unlikely]]
        return stored_any_numbers<Operation>(result, left, right);
    NV number = Operation()(plain_number(left), plain_number(right));
    if (!is_no_integer(number)) [[unlikely]]
        return stored_whole_of_numbers(result, left, right, number);
    return stored_number(result, number);
}

// A double holds every result that fits 32 bits exactly, so integers need no arithmetic of their own here.
template <class Operation>
[[gnu::noinline]] static OP* general_arithmetic() {
    return binary_op(Operation::method, AMAGIC_NUMERIC, [](SV* result, SV* left, SV* right) {
        bool left_is_zero = Operation::undefined_is_zero && counts_as_zero(left);
        if (is_exact_integer(right) && (left_is_zero || is_exact_integer(left))) {
            NV exact = Operation()(left_is_zero ? 0 : integer_as_number(left), integer_as_number(right));
            return is_no_integer(exact) ? result->set_number(exact) : set_wide_integer(result, whole_integer(exact));
        }
        NV second = right->number(CONV_NONE);  // the right operand warns first
        result->set_number(Operation()(left_is_zero ? -0.0 : left->number(CONV_NONE), second));
    });
}

template <class Operation, bool stores_beyond_integers = false>
[[gnu::always_inline]] static inline OP* arithmetic() {
    Stack stack;
    SV* right = stack.pop();
    SV* left = stack.top();
    SV* result = binary_result();
    return stored_quickly<Operation, stores_beyond_integers>(result, left, right) ? stack.finish(result)
                                                                                  : general_arithmetic<Operation>();
}

OP* Vesk_pp_add() { return arithmetic<Addition>(); }
OP* Vesk_pp_subtract() { return arithmetic<Subtraction>(); }
// Both operands of a multiplication on the stack are results of other operators, mostly.
OP* Vesk_pp_multiply() { return arithmetic<Multiplication, true>(); }

static NV operand_number(SV* sv) { return is_plain_number(sv) ? plain_number(sv) : sv->number(CONV_NONE); }

[[gnu::noinline]] static OP* general_division() {
    return binary_op(Overload::divide, AMAGIC_NUMERIC, [](SV* result, SV* left, SV* right) {
        NV divisor = operand_number(right);
        NV dividend = operand_number(left);
        if (divisor == 0) Vesk_die("Illegal division by zero");
        result->set_number(dividend / divisor);
    });
}

// Two numbers as they stand, a divisor that is not 0 and a result that takes a plain store call nothing. A quotient is
// floating whatever its operands are, so an unsigned one is as good as any.
[[gnu::always_inline]] static inline bool stored_quotient(SV* result, SV* left, SV* right) {
    if (!is_any_number(left) || !is_any_number(right)) return false;
    NV divisor = any_number(right);
    return divisor != 0 && stored_number(result, any_number(left) / divisor);
}

OP* Vesk_pp_divide() {
    Stack stack;
    SV* right = stack.pop();
    SV* left = stack.top();
    SV* result = binary_result();
    return stored_quotient(result, left, right) ? stack.finish(result) : general_division();
}

static NV modulo_operand(SV* sv) { return is_exact_integer(sv) ? integer_as_number(sv) : sv->number(CONV_NONE); }
static bool fits_unsigned(NV size) { return size < UV_MAX_PLUS_1; }

// The remainder takes the sign of the right operand. Operands that fit an integer lose their fractions.
static void set_remainder(SV* result, SV* left, SV* right) {
    NV modulus = modulo_operand(right);
    NV dividend = modulo_operand(left);
    NV divisor_size = std::fabs(modulus);
    NV dividend_size = std::fabs(dividend);
    bool in_integers = fits_unsigned(divisor_size) && fits_unsigned(dividend_size);
    if (in_integers) {
        divisor_size = std::trunc(divisor_size);
        dividend_size = std::trunc(dividend_size);
    } else if (fits_unsigned(divisor_size)) {
        divisor_size = std::floor(divisor_size + 0.5);
        dividend_size = std::floor(dividend_size + 0.5);
    }
    if (divisor_size == 0) Vesk_die("Illegal modulus zero");

    NV remainder = std::fmod(dividend_size, divisor_size);
    if ((dividend < 0) != (modulus < 0) && remainder != 0) remainder = divisor_size - remainder;
    if (modulus < 0) remainder = -remainder;
    return in_integers ? set_wide_integer(result, whole_integer(remainder)) : result->set_number(remainder);
}

static IV positive_remainder(IV dividend, IV modulus) {
    IV remainder = dividend % modulus;
    return remainder < 0 ? remainder + modulus : remainder;
}

[[gnu::noinline]] static OP* general_modulo() {
    return binary_op(Overload::modulo, AMAGIC_NUMERIC, [](SV* result, SV* left, SV* right) {
        if (!are_signed_integers(left, right) || right->iv() <= 0) [[unlikely]]
            return set_remainder(result, left, right);
        result->set_integer(positive_remainder(left->iv(), right->iv()));
    });
}

// Two plain integers and a positive modulus, with a result that takes a plain store, call nothing.
OP* Vesk_pp_modulo() {
    Stack stack;
    SV* right = stack.pop();
    SV* left = stack.top();
    SV* result = binary_result();
    if (!are_signed_integers(left, right) || right->iv() <= 0 ||
        !stored_integer(result, positive_remainder(left->iv(), right->iv()))) [[unlikely]]
        return general_modulo();
    return stack.finish(result);
}

template <class Number>
static Number power_by_squaring(Number base, UV exponent) {
    Number power = exponent & 1 ? base : 1;
    while (exponent >>= 1) {
        base *= base;
        if (exponent & 1) power *= base;
    }
    return power;
}

static bool set_exact_power(SV* result, I64 base, UV exponent) {
    UV size = static_cast<UV>(base < 0 ? -base : base);
    if (size == 0 || std::has_single_bit(size)) {
        result->set_number(power_by_squaring<NV>(base, exponent));
        return true;
    }
    if (U64{exponent} * std::bit_width(size) > std::numeric_limits<UV>::digits) return false;
    set_wide_integer(result, power_by_squaring(base, exponent));
    return true;
}

OP* Vesk_pp_pow() {
    return binary_op(Overload::pow, AMAGIC_NUMERIC, [](SV* result, SV* left, SV* right) {
        bool in_integers = is_exact_integer(right) && is_exact_integer(left) && wide_integer(right) >= 0;
        if (in_integers && set_exact_power(result, wide_integer(left), right->uv())) return;
        NV exponent = right->number(CONV_NONE);
        result->set_number(std::pow(left->number(CONV_NONE), exponent));
    });
}

template <class Compute>
[[gnu::always_inline]] static inline OP* integer_op(Overload method, bool undefined_is_zero, Compute compute) {
    return binary_op(method, 0, [=](SV* result, SV* left, SV* right) {
        IV second = right->integer(CONV_NONE);
        IV first = undefined_is_zero && counts_as_zero(left) ? 0 : left->integer(CONV_NONE);
        result->set_integer(compute(first, second));
    });
}

template <class Operation>
[[gnu::always_inline]] static inline OP* wrapping_arithmetic() {
    return integer_op(Operation::method, Operation::undefined_is_zero, [](IV left, IV right) {
        IV wrapped;
        Operation::overflows(left, right, &wrapped);
        return wrapped;
    });
}

static IV wrapping_negation(IV integer) { return static_cast<IV>(0u - static_cast<UV>(integer)); }

OP* Vesk_pp_i_add() { return wrapping_arithmetic<Addition>(); }
OP* Vesk_pp_i_subtract() { return wrapping_arithmetic<Subtraction>(); }
OP* Vesk_pp_i_multiply() { return wrapping_arithmetic<Multiplication>(); }

OP* Vesk_pp_i_divide() {
    return integer_op(Overload::divide, false, [](IV left, IV right) {
        if (right == 0) Vesk_die("Illegal division by zero");
        return right == -1 ? wrapping_negation(left) : left / right;
    });
}

OP* Vesk_pp_i_modulo() {
    return integer_op(Overload::modulo, false, [](IV left, IV right) {
        if (right == 0) Vesk_die("Illegal modulus zero");
        return right == -1 ? 0 : left % right;
    });
}

OP* Vesk_pp_i_negate() {
    return unary_op(Overload::negate, 0,
                    [](SV* result, SV* sv) { result->set_integer(wrapping_negation(sv->integer(CONV_NONE))); });
}

// Joins a sign to a text that may be the result's own.
static void set_signed_text(SV* result, char sign, std::string_view rest, bool utf8) {
    result->set_text(rest, utf8);
    Vesk_sv_insert_flags(result, 0, 0, &sign, 1, CONV_NONE);
}

// A word gets a minus sign, and a signed text the opposite sign.
static void negate_text(SV* result, SV* sv) {
    std::string_view text = sv->text(CONV_NONE);
    char first = text.empty() ? '\0' : text[0];
    bool utf8 = sv->is_utf8();
    if (is_idfirst(first)) return set_signed_text(result, '-', text, utf8);
    if (first == '+' || first == '-') return set_signed_text(result, first == '-' ? '+' : '-', text.substr(1), utf8);
    if (is_exact_integer(sv)) return set_wide_integer(result, -wide_integer(sv));
    if (has_characters(sv) && !sv->has(SvFlag::NOK)) return set_signed_text(result, '-', sv->text(CONV_NONE), utf8);
    result->set_number(-sv->number(CONV_NONE));
}

OP* Vesk_pp_negate() {
    return unary_op(Overload::negate, AMAGIC_NUMERIC, [](SV* result, SV* sv) {
        bool is_numeric_text = sv->has(SvFlag::pPOK) && !sv->has(SvFlag::IOK | SvFlag::NOK) &&
                               Vesk_grok_number(sv->pv(), sv->cur(), nullptr);
        if (is_numeric_text) is_exact_integer(sv);
        if (sv->has(SvFlag::IOK) || (sv->has(SvFlag::pIOK) && !sv->has(SvFlag::pNOK))) {
            set_wide_integer(result, -wide_integer(sv));
        } else if (is_numeric_text || is_numeric(sv) || !sv->has(SvFlag::pPOK)) {
            result->set_number(-sv->number(CONV_NONE));
        } else {
            negate_text(result, sv);
        }
    });
}

// Steps a plain signed integer in place, if it is one and has room. The flags are written from what was read of them:
// the store of the integer might otherwise be taken to have changed them.
static bool step_in_place(SV* sv, IV step) {
    constexpr U32 examined = SvFlag::PUBLIC_FORMS | SvFlag::IsUV | SvFlag::READONLY;
    U32 flags = sv->FLAGS;
    IV stepped;
    if ((flags & examined) != SvFlag::IOK || __builtin_add_overflow(sv->iv(), step, &stepped)) return false;
    sv->iv() = stepped;
    sv->FLAGS = flags & ~(SvFlag::pNOK | SvFlag::pPOK);
    return true;
}

static void require_steppable(const SV* sv) {
    if (sv->type() > SvType::PVLV || (sv->is_glob() && !sv->has(SvFlag::FAKE))) Vesk_croak_no_modify();
}

OP* Vesk_pp_preinc() {
    SV* sv = *VK_stack_sp;
    bool up = VK_op->type < OP_PREDEC;
    if (!step_in_place(sv, up ? 1 : -1)) [[unlikely]] {
        require_steppable(sv);
        up ? Vesk_sv_inc(sv) : Vesk_sv_dec(sv);
    }
    sv->set_magic();
    return VK_op->next;
}

OP* Vesk_pp_postinc() {
    Stack stack;
    SV* sv = stack.top();
    bool up = VK_op->type < OP_POSTDEC;
    require_steppable(sv);
    sv->get_magic();

    // A reference left in the target would outlive the statement; and in `$x = $x++` the target is the variable.
    SV* target = VK_op->target();
    SV* old = sv->is_reference() || sv == target ? Vesk_sv_newmortal() : target;
    old->assign(sv, CONV_NO_STEAL);
    if (!step_in_place(sv, up ? 1 : -1)) up ? Vesk_sv_inc_nomg(sv) : Vesk_sv_dec_nomg(sv);
    sv->set_magic();
    if (up && !old->is_defined()) old->set_integer(0);
    if (old == target || !VK_op->has_private(OpPrivate::TARGET_MY)) return stack.finish(with_set_magic(old));
    Vesk_sv_setsv_mg(target, old);
    return stack.finish(target);
}

I32 Vesk_do_ncmp(SV* left, SV* right) {
    bool in_integers = is_exact_integer(right) && is_exact_integer(left);
    NV second = in_integers ? integer_as_number(right) : right->number(CONV_NONE);
    NV first = in_integers ? integer_as_number(left) : left->number(CONV_NONE);
    return std::isunordered(first, second) ? UNORDERED : (first > second) - (first < second);
}

template <class Test>
[[gnu::noinline]] static OP* general_comparison(Overload method) {
    if (overload_took_binary(method, AMAGIC_NUMERIC | AMAGIC_SET)) return VK_op->next;
    Stack stack;
    SV* right = stack.pop();
    I32 order = Vesk_do_ncmp(stack.top(), right);
    return stack.finish(boolean_sv(Test()(order == UNORDERED ? NAN : order, 0)));
}

// The answer of a comparison of two plain numbers, if they are.
template <class Test>
[[gnu::always_inline]] static inline std::optional<bool> quick_answer(const SV* left, const SV* right) {
    if (are_signed_integers(left, right)) [[likely]]
        return Test()(left->iv(), right->iv());
    if (!is_plain_number(left) || !is_plain_number(right)) return std::nullopt;
    return Test()(plain_number(left), plain_number(right));
}

template <class Test>
[[gnu::always_inline]] static inline OP* comparison(Overload method) {
    Stack stack;
    SV* right = stack.pop();
    std::optional<bool> answer = quick_answer<Test>(stack.top(), right);
    return answer ? finish_test(stack, *answer) : general_comparison<Test>(method);
}

OP* Vesk_pp_lt() { return comparison<std::less<>>(Overload::lt); }
OP* Vesk_pp_gt() { return comparison<std::greater<>>(Overload::gt); }
OP* Vesk_pp_le() { return comparison<std::less_equal<>>(Overload::le); }
OP* Vesk_pp_ge() { return comparison<std::greater_equal<>>(Overload::ge); }
OP* Vesk_pp_eq() { return comparison<std::equal_to<>>(Overload::eq); }
OP* Vesk_pp_ne() { return comparison<std::not_equal_to<>>(Overload::ne); }

static IV integer_order(IV left, IV right) { return (left > right) - (left < right); }

// The order of two plain numbers when they are ordered: no NaN, which has none.
static std::optional<IV> plain_order(const SV* left, const SV* right) {
    if (!is_plain_number(left) || !is_plain_number(right)) return std::nullopt;
    NV first = plain_number(left);
    NV second = plain_number(right);
    if (std::isunordered(first, second)) return std::nullopt;
    return (first > second) - (first < second);
}

[[gnu::noinline]] static OP* general_numeric_order() {
    Stack operands;
    SV* second = operands.pop();
    if (std::optional<IV> order = plain_order(operands.top(), second)) return operands.finish(target_integer(*order));

    if (overload_took_binary(Overload::ncmp, AMAGIC_NUMERIC)) return VK_op->next;
    Stack stack;
    SV* right = stack.pop();
    I32 order = Vesk_do_ncmp(stack.top(), right);
    return stack.finish(order == UNORDERED ? &VK_sv_undef : target_integer(order));
}

OP* Vesk_pp_ncmp() {
    Stack stack;
    SV* right = stack.pop();
    SV* left = stack.top();
    if (!are_signed_integers(left, right)) [[unlikely]]
        return general_numeric_order();
    return stack.finish(target_integer(integer_order(left->iv(), right->iv())));
}

template <class Test>
static OP* integer_comparison(Overload method) {
    if (overload_took_binary(method, AMAGIC_SET)) return VK_op->next;
    Stack stack;
    IV right = stack.pop()->integer(CONV_NONE);
    return stack.finish(boolean_sv(Test()(stack.top()->integer(CONV_NONE), right)));
}

OP* Vesk_pp_i_lt() { return integer_comparison<std::less<>>(Overload::lt); }
OP* Vesk_pp_i_gt() { return integer_comparison<std::greater<>>(Overload::gt); }
OP* Vesk_pp_i_le() { return integer_comparison<std::less_equal<>>(Overload::le); }
OP* Vesk_pp_i_ge() { return integer_comparison<std::greater_equal<>>(Overload::ge); }
OP* Vesk_pp_i_eq() { return integer_comparison<std::equal_to<>>(Overload::eq); }
OP* Vesk_pp_i_ne() { return integer_comparison<std::not_equal_to<>>(Overload::ne); }
OP* Vesk_pp_i_ncmp() { return integer_op(Overload::ncmp, false, integer_order); }

SV* numeric_equality(SV* left, SV* right, bool in_integers) {
    push_item(left);
    push_item(right);
    if (in_integers) {
        integer_comparison<std::equal_to<>>(Overload::eq);
    } else {
        general_comparison<std::equal_to<>>(Overload::eq);
    }
    return pop_value();
}

OP* Vesk_pp_not() {
    if (overload_took_unary(Overload::logical_not, AMAGIC_SET)) return VK_op->next;
    Stack stack;
    return stack.finish(boolean_sv(!stack.top()->truth(CONV_NONE)));
}

// ---- Operators whose two operands are simple

// Such an operator runs from its first operand, which saves two turns of the run loop and the trip through the
// stack. The chain of ops stays as it was: a trace that wants every op, an operand that has changed since, and every
// case off the common path go one op at a time again.

// A lexical array or hash counts for an element's operator only.
static bool is_simple_operand_of_operator(const OP* op) {
    if (op->ppaddr == Vesk_pp_const) return op->as<SVOP>()->sv;
    if (op->ppaddr == Vesk_pp_padav || op->ppaddr == Vesk_pp_padhv)
        return op->has(OpFlag::REF) && !op->has_private(OpPrivate::INTRO);
    return op->ppaddr == Vesk_pp_padsv && !op->has_private(OpPrivate::INTRO | OpPrivate::DEREF);
}

// A hash's key may also be a package scalar, such as `$_`: its value is read when the element is taken. The numeric
// operators leave it out, so that they need not ask which kind of operand they have.
static bool is_simple_key(const OP* op) {
    if (op->ppaddr != Vesk_pp_gvsv) return is_simple_operand_of_operator(op);
    return !op->has_private(OpPrivate::INTRO | OpPrivate::DEREF);
}

OP* push_first_operand() {
    if (VK_op->is(OP_CONST)) return Vesk_pp_const();
    if (VK_op->is(OP_PADHV)) return Vesk_pp_padhv();
    return VK_op->is(OP_PADAV) ? Vesk_pp_padav() : Vesk_pp_padsv();
}

OP* run_operator(OP* op, SV* left, SV* right) {
    Stack stack;
    stack.reserve(2);
    stack.push_reserved(left);
    stack.push_reserved(right);
    stack.store();
    VK_op = op;
    return op->ppaddr();
}

// The operator and its two operands; no operator when it may not run from its first operand now.
struct SimpleOperands {
    OP* op;
    SV* left;
    SV* right;
};

template <OpFunction standard, OperandKind first, OperandKind second>
[[gnu::always_inline]] static inline SimpleOperands simple_operands() {
    OP* op = operator_of_operands<standard, second>();
    if (!op) [[unlikely]]
        return {};
    return {op, operand_of_kind<first>(VK_op), operand_of_kind<second>(VK_op->next)};
}

// An arithmetic operator, as a fused function names the one that it runs, and the one that its result goes to at once:
// an operator whose first operand lies on the stack by then, as the sum in `$x * $x + $y * $y` does for the second
// product. Told when the function is chosen. `new_lexical` is no operator: the result goes into the lexical of the
// `my $x = ...;` that follows. Nor is `end_turn`: nothing takes the result, and the end of a loop's turn follows.
enum class Arithmetic { none, add, subtract, multiply, divide, new_lexical, end_turn };

template <Arithmetic kind>
struct ArithmeticOp;

template <>
struct ArithmeticOp<Arithmetic::add> {
    using Operation = Addition;
    static constexpr OpFunction standard = Vesk_pp_add;
    static constexpr auto stored = stored_quickly<Addition>;
    static constexpr auto general = general_arithmetic<Addition>;
};

template <>
struct ArithmeticOp<Arithmetic::subtract> {
    using Operation = Subtraction;
    static constexpr OpFunction standard = Vesk_pp_subtract;
    static constexpr auto stored = stored_quickly<Subtraction>;
    static constexpr auto general = general_arithmetic<Subtraction>;
};

template <>
struct ArithmeticOp<Arithmetic::multiply> {
    using Operation = Multiplication;
    static constexpr OpFunction standard = Vesk_pp_multiply;
    static constexpr auto stored = stored_quickly<Multiplication, true>;  // as the multiplication on the stack does
    static constexpr auto general = general_arithmetic<Multiplication>;
};

template <>
struct ArithmeticOp<Arithmetic::divide> {
    static constexpr OpFunction standard = Vesk_pp_divide;
    static constexpr auto stored = stored_quotient;
    static constexpr auto general = general_division;
};

// Where an operator writes, given its first operand: that operand in the `op=` form, else the operator's own target,
// as mostly.
[[gnu::always_inline]] static inline SV* result_of(const OP* op, SV* left) {
    if (!op->is_assignment()) [[likely]]
        return op->target();
    return left;
}

// `return A + B` or `A + B` as a sub's last statement, whose operands other ops have worked out: the operator on the
// stack leaves the sub in the same turn, handing its target to the leave without a push. A plain number goes straight
// into the caller's own scalar for the result where the leave would copy it there, and the target is left alone. Where
// the leave is no longer as compiled, or another run loop is to be shown it, the operator runs as it stands; so does
// its general path.
template <Arithmetic kind, Leave leave>
static OP* arithmetic_leaves_sub() {
    OP* next = VK_op->next;
    if (next->ppaddr != leave_function(leave) || !ops_may_run_at_once()) [[unlikely]]
        return ArithmeticOp<kind>::standard();
    Stack stack;
    SV* right = stack.pop();
    SV* left = stack.pop();
    bool is_assignment = VK_op->is_assignment();
    SV* callers = is_assignment ? nullptr : callers_target_for_number<leave>();
    if (callers && ArithmeticOp<kind>::stored(callers, left, right)) [[likely]] {
        stack.store();
        VK_op = next;
        return leave_sub_with_number_in<leave>(callers);
    }
    SV* result = result_of(VK_op, left);
    if (!ArithmeticOp<kind>::stored(result, left, right)) [[unlikely]]
        return ArithmeticOp<kind>::general();
    stack.store();
    VK_op = next;
    return leave_sub_with_result<leave>(result);
}

// The result of `op`, an arithmetic operator whose first operand lies on top of the stack, with `right` for its second,
// by the common path; null when it takes another, or when the op is not itself any more. An operator that another
// hands its result to at once is told that the run loop is the standard one: the other has just seen it, and has only
// stored a number since.
template <Arithmetic kind, bool in_standard_loop = false>
[[gnu::always_inline]] static inline SV* quick_result_on_stack(const OP* op, SV* right) {
    if (op->ppaddr != ArithmeticOp<kind>::standard || (!in_standard_loop && !ops_may_run_at_once())) [[unlikely]]
        return nullptr;
    SV* left = *VK_stack_sp;
    SV* result = result_of(op, left);
    return ArithmeticOp<kind>::stored(result, left, right) ? result : nullptr;
}

// The same op the way it would run itself, `right` pushed: the general path, or the op as it is now.
template <Arithmetic kind>
[[gnu::cold]] static OP* run_on_stack(OP* op, SV* right) {
    push_item(right);
    if (op->ppaddr != ArithmeticOp<kind>::standard || !ops_may_run_at_once()) return op;
    VK_op = op;
    return ArithmeticOp<kind>::general();
}

template <Arithmetic kind, bool in_standard_loop = false>
[[gnu::always_inline]] static inline OP* operator_on_stack(OP* op, SV* right) {
    SV* result = quick_result_on_stack<kind, in_standard_loop>(op, right);
    if (!result) [[unlikely]]
        return run_on_stack<kind>(op, right);
    *VK_stack_sp = result;
    return op->next;
}

// The integer forms that an operator of numbers gives its operands where their result is whole: a conversion's side
// effect, which a result that is not stored must have all the same.
[[gnu::cold]] static void give_integer_forms(SV* left, SV* right) { pass_integer_tests(left, right); }

// The value of an operator of two numbers as they stand, whichever form it would be stored in: a double holds each
// exactly as the operator's result reads as a number. The operands get the integer forms that the operator gives them.
template <class Operation>
[[gnu::always_inline]] static inline std::optional<NV> value_of_numbers(SV* left, SV* right) {
    if (!is_any_number(left) || !is_any_number(right)) [[unlikely]]
        return std::nullopt;
    NV value = Operation()(any_number(left), any_number(right));
    if (!(left->FLAGS & right->FLAGS & SvFlag::IOK) && !is_no_integer(value)) give_integer_forms(left, right);
    return value;
}

// `EXPRESSION / (A op B)`: the division takes the value of the operator before it at once, with the dividend in `slot`
// on the stack, where both take the common path. The operator's result then goes nowhere else, and its target, which
// is its own as the function was chosen, is never written. The division when it is done, so that the caller goes on to
// the op after it; null when they take another path, which starts again.
template <class Operation>
[[gnu::always_inline]] static inline const OP* quotient_of_value(const OP* op, SV* left, SV* right, SV** slot) {
    const OP* division = op->next;
    if (division->ppaddr != Vesk_pp_divide) [[unlikely]]
        return nullptr;
    std::optional<NV> divisor = value_of_numbers<Operation>(left, right);
    SV* dividend = *slot;
    SV* result = result_of(division, dividend);
    if (!divisor || *divisor == 0 || !is_any_number(dividend) ||
        !stored_number(result, any_number(dividend) / *divisor)) [[unlikely]]
        return nullptr;
    *slot = result;
    VK_stack_sp = slot;
    return division;
}

// `my $x = EXPRESSION op SIMPLE;`: the new lexical with the result in it, where the ops are as compiled and it takes
// a plain store; null otherwise.
template <Arithmetic kind>
[[gnu::always_inline]] static inline SV* new_lexical_with_result(const OP* op, SV* right) {
    if (op->ppaddr != ArithmeticOp<kind>::standard || !ops_may_run_at_once()) [[unlikely]]
        return nullptr;
    SV* lexical = new_lexical_after(op);
    return lexical && ArithmeticOp<kind>::stored(lexical, *VK_stack_sp, right) ? lexical : nullptr;
}

// Where a fused operator's result goes: pushed for the next op, or at once to the operator that follows.
template <Arithmetic then>
[[gnu::always_inline]] static inline OP* result_to_next(OP* op, SV* result) {
    if constexpr (then == Arithmetic::none) {
        push_item(result);
        return op->next;
    } else if constexpr (then == Arithmetic::end_turn) {
        return end_turn_at_once(op, result);
    } else {
        return operator_on_stack<then, true>(op->next, result);
    }
}

template <class Operation, OpFunction standard, OperandKind first, OperandKind second, Arithmetic then>
static OP* arithmetic_of_simple_operands() {
    auto [op, left, right] = simple_operands<standard, first, second>();
    if (!op) [[unlikely]]
        return push_first_operand();
    // A result that the new lexical of `my $x = A op B` does not take goes the way of one that is pushed.
    if constexpr (then == Arithmetic::new_lexical) {
        SV* lexical = new_lexical_after(op);
        if (!lexical || !stored_quickly<Operation>(lexical, left, right)) [[unlikely]]
            return arithmetic_of_simple_operands<Operation, standard, first, second, Arithmetic::none>();
        Stack stack;
        stack.push_reserved(lexical);
        stack.store();
        return introduce_assigned_lexical(op, lexical);
    } else {
        if constexpr (then == Arithmetic::divide) {
            if (const OP* division = quotient_of_value<Operation>(op, left, right, VK_stack_sp)) return division->next;
        }
        SV* result = result_of(op, left);
        if (!stored_quickly<Operation>(result, left, right)) [[unlikely]]
            return run_operator(op, left, right);
        return result_to_next<then>(op, result);
    }
}

// `f($n - 1)`: the mark of a named call whose first argument is an operator of simple operands works the argument out
// by the operator's common path, as the first operand would, pushes any others and makes the call at once, with no mark
// made. Where the ops are no longer as compiled, the stack has no room, or the operator takes another path, the mark
// runs as it stands.
template <class Operation, OpFunction standard, OperandKind first, OperandKind second>
static OP* call_with_computed_argument() {
    constexpr OpFunction operand_function =
        arithmetic_of_simple_operands<Operation, standard, first, second, Arithmetic::none>;
    OP* operand = VK_op->next;
    OP* op = operand->ppaddr == operand_function ? operator_of_operands<standard, second>(operand) : nullptr;
    if (!op || VK_stack_sp >= VK_stack_max) [[unlikely]]
        return Vesk_pp_pushmark();
    SV* left = operand_of_kind<first>(operand);
    SV* result = result_of(op, left);
    if (!stored_quickly<Operation>(result, left, operand_of_kind<second>(operand->next))) [[unlikely]]
        return Vesk_pp_pushmark();
    I32 mark = stack_height();
    *++VK_stack_sp = result;
    return call_after_computed_arguments(op->next, mark);
}

// `EXPRESSION + 1` or `EXPRESSION * $x`: the second operand, when it is simple, runs the operator too, on the first
// operand that lies on the stack. The fast path or else the general one, as the operator itself would take them. A
// result that goes on at once leaves the first operand's place to the operand below it, the next operator's first.
template <Arithmetic self, OperandKind kind, Arithmetic then>
static OP* arithmetic_of_simple_second_operand() {
    OP* op = VK_op->next;
    SV* operand = operand_of_kind<kind>(VK_op);
    if constexpr (then == Arithmetic::none) {
        return operator_on_stack<self>(op, operand);
    } else if constexpr (then == Arithmetic::new_lexical) {
        SV* lexical = new_lexical_with_result<self>(op, operand);
        if (!lexical) [[unlikely]]
            return arithmetic_of_simple_second_operand<self, kind, Arithmetic::none>();
        *VK_stack_sp = lexical;
        return introduce_assigned_lexical(op, lexical);
    } else {
        if constexpr (then == Arithmetic::divide && self != Arithmetic::divide) {
            using Operation = typename ArithmeticOp<self>::Operation;
            bool may_run = op->ppaddr == ArithmeticOp<self>::standard && ops_may_run_at_once();
            const OP* division =
                may_run ? quotient_of_value<Operation>(op, *VK_stack_sp, operand, VK_stack_sp - 1) : nullptr;
            if (division) return division->next;
        }
        SV* result = quick_result_on_stack<self>(op, operand);
        if (!result) [[unlikely]]
            return run_on_stack<self>(op, operand);
        --VK_stack_sp;
        return operator_on_stack<then, true>(op->next, result);
    }
}

// `EXPRESSION < 4`: the second operand, when it is simple, answers the test too, as the operator itself would.
// `compiled`: how the op after the test branched on its answer when the function was chosen.
template <class Test, OpFunction standard, Overload method, OperandKind kind, Branching compiled>
static OP* comparison_of_simple_second_operand() {
    OP* op = VK_op->next;
    if (op->ppaddr != standard || !ops_may_run_at_once()) [[unlikely]]
        return push_first_operand();
    SV* right = operand_of_kind<kind>(VK_op);
    Stack stack;
    std::optional<bool> answer = quick_answer<Test>(stack.top(), right);
    if (!answer) [[unlikely]] {
        push_item(right);
        VK_op = op;
        return general_comparison<Test>(method);
    }
    return finish_test<compiled>(stack, op, *answer);
}

// `compiled`: how the op after the test branched on its answer when the function was chosen.
template <class Test, OpFunction standard, OperandKind first, OperandKind second, Branching compiled>
static OP* comparison_of_simple_operands() {
    auto [op, left, right] = simple_operands<standard, first, second>();
    if (!op) [[unlikely]]
        return push_first_operand();
    std::optional<bool> answer = quick_answer<Test>(left, right);
    if (!answer) [[unlikely]]
        return run_operator(op, left, right);
    return answer_test<compiled>(op, *answer);
}

template <class Operation, OpFunction standard, Arithmetic then>
struct SimpleArithmetic {
    template <OperandKind first, OperandKind second>
    static constexpr OpFunction function = arithmetic_of_simple_operands<Operation, standard, first, second, then>;
};

template <class Test, OpFunction standard, Branching compiled>
struct SimpleComparison {
    template <OperandKind first, OperandKind second>
    static constexpr OpFunction function = comparison_of_simple_operands<Test, standard, first, second, compiled>;
};

// The function made for the kinds of the two operands, as in `$x < 1`, `1 < $x` or `$x < $y`, so that a loop's
// condition does not ask each turn. Two constants, which folding leaves only where it would have failed, go op by op.
template <class Functions>
static OpFunction function_for_kinds(const OP* op) {
    const OP* first = op->as<UNOP>()->first;
    const OP* second = first ? first->sibling : nullptr;
    if (!second) return nullptr;
    bool is_constant_first = first->is(OP_CONST);
    bool is_constant_second = second->is(OP_CONST);
    if (is_constant_first && is_constant_second) return nullptr;
    if (is_constant_first) return Functions::template function<OperandKind::constant, OperandKind::lexical>;
    if (is_constant_second) return Functions::template function<OperandKind::lexical, OperandKind::constant>;
    return Functions::template function<OperandKind::lexical, OperandKind::lexical>;
}

// Gives `choose` the operator that a result goes to at once, as a constant.
template <class Choose>
static OpFunction with_next_arithmetic(Arithmetic then, Choose choose) {
    using enum Arithmetic;
    switch (then) {
        case add: return choose(std::integral_constant<Arithmetic, add>());
        case subtract: return choose(std::integral_constant<Arithmetic, subtract>());
        case multiply: return choose(std::integral_constant<Arithmetic, multiply>());
        case divide: return choose(std::integral_constant<Arithmetic, divide>());
        case new_lexical: return choose(std::integral_constant<Arithmetic, new_lexical>());
        case end_turn: return choose(std::integral_constant<Arithmetic, end_turn>());
        default: return choose(std::integral_constant<Arithmetic, none>());
    }
}

// Gives `choose` how the op after the test `op` branches on its answer as it stands now, as a constant.
template <class Choose>
static OpFunction with_compiled_branching(const OP* op, Choose choose) {
    using enum Branching;
    switch (op->next ? branching_of(op->next) : none) {
        case on_true: return choose(std::integral_constant<Branching, on_true>());
        case on_false: return choose(std::integral_constant<Branching, on_false>());
        case either: return choose(std::integral_constant<Branching, either>());
        default: return choose(std::integral_constant<Branching, none>());
    }
}

static Arithmetic arithmetic_of(const OP* op) {
    switch (op->type) {
        case OP_ADD: return Arithmetic::add;
        case OP_SUBTRACT: return Arithmetic::subtract;
        case OP_MULTIPLY: return Arithmetic::multiply;
        case OP_DIVIDE: return Arithmetic::divide;
        default: return Arithmetic::none;
    }
}

template <Arithmetic kind>
static OpFunction leaving_function(Leave leave) {
    return leave == Leave::at_end ? arithmetic_leaves_sub<kind, Leave::at_end>
                                  : arithmetic_leaves_sub<kind, Leave::by_return>;
}

// An operand that is simple, or an operator of its own, may run the operator at once, as the operator it was compiled
// as; the others leave their values on the stack.
static bool is_worked_out_alone(const OP* operand) {
    return !operand->is(OP_CONST) && !operand->is(OP_PADSV) && !operand->is(OP_GVSV) &&
           arithmetic_of(operand) == Arithmetic::none;
}

OpFunction arithmetic_leaves_sub_function(const OP* op) {
    const OP* first = op->has(OpFlag::KIDS) ? op->as<UNOP>()->first : nullptr;
    const OP* second = first ? first->sibling : nullptr;
    if (!second || second->sibling || op->ppaddr != VK_ppaddr[op->type] || op->has_private(OpPrivate::TARGET_MY))
        return nullptr;
    std::optional<Leave> leave =
        is_worked_out_alone(first) && is_worked_out_alone(second) ? leave_after(op) : std::nullopt;
    if (!leave) return nullptr;
    switch (arithmetic_of(op)) {
        case Arithmetic::add: return leaving_function<Arithmetic::add>(*leave);
        case Arithmetic::subtract: return leaving_function<Arithmetic::subtract>(*leave);
        case Arithmetic::multiply: return leaving_function<Arithmetic::multiply>(*leave);
        case Arithmetic::divide: return leaving_function<Arithmetic::divide>(*leave);
        default: return nullptr;
    }
}

template <class Operation, OpFunction standard>
struct ComputedArgumentCall {
    template <OperandKind first, OperandKind second>
    static constexpr OpFunction function = call_with_computed_argument<Operation, standard, first, second>;
};

OpFunction computed_argument_call_function(const OP* argument) {
    switch (argument->type) {
        case OP_ADD: return function_for_kinds<ComputedArgumentCall<Addition, Vesk_pp_add>>(argument);
        case OP_SUBTRACT: return function_for_kinds<ComputedArgumentCall<Subtraction, Vesk_pp_subtract>>(argument);
        case OP_MULTIPLY: return function_for_kinds<ComputedArgumentCall<Multiplication, Vesk_pp_multiply>>(argument);
        default: return nullptr;
    }
}

static OpFunction arithmetic_for_simple_operands(const OP* op, Arithmetic then) {
    return with_next_arithmetic(then, [op](auto next) -> OpFunction {
        switch (op->type) {
            case OP_ADD: return function_for_kinds<SimpleArithmetic<Addition, Vesk_pp_add, next()>>(op);
            case OP_SUBTRACT: return function_for_kinds<SimpleArithmetic<Subtraction, Vesk_pp_subtract, next()>>(op);
            case OP_MULTIPLY: return function_for_kinds<SimpleArithmetic<Multiplication, Vesk_pp_multiply, next()>>(op);
            default: return nullptr;
        }
    });
}

// Whether an operator's result is a variable of its own, or its first operand, rather than its target.
static bool keeps_result(const OP* op) { return op->is_assignment() || op->has_private(OpPrivate::TARGET_MY); }

// Where the result of an operator goes when no other operator takes it at once: into the lexical of `my $x = A op B;`,
// to nobody before the end of a loop's turn, or onto the stack. An operator whose target is a variable of its own, as
// in `my $y = ($x = A op B)`, or whose result is its first operand, keeps it.
static Arithmetic destination_of(const OP* op) {
    const OP* lexical = keeps_result(op) ? nullptr : op->next;
    bool is_declared = lexical && new_lexical_assignment_function(lexical) && lexical->next->first_kid() == op;
    if (is_declared) return Arithmetic::new_lexical;
    return ends_tested_turn(op->next) ? Arithmetic::end_turn : Arithmetic::none;
}

template <class Test, OpFunction standard>
static OpFunction comparison_for_kinds(const OP* op) {
    return with_compiled_branching(
        op, [op](auto compiled) { return function_for_kinds<SimpleComparison<Test, standard, compiled()>>(op); });
}

static OpFunction function_for_simple_operands(const OP* op) {
    switch (op->type) {
        case OP_ADD:
        case OP_SUBTRACT:
        case OP_MULTIPLY: return arithmetic_for_simple_operands(op, destination_of(op));
        case OP_LT: return comparison_for_kinds<std::less<>, Vesk_pp_lt>(op);
        case OP_GT: return comparison_for_kinds<std::greater<>, Vesk_pp_gt>(op);
        case OP_LE: return comparison_for_kinds<std::less_equal<>, Vesk_pp_le>(op);
        case OP_GE: return comparison_for_kinds<std::greater_equal<>, Vesk_pp_ge>(op);
        case OP_EQ: return comparison_for_kinds<std::equal_to<>, Vesk_pp_eq>(op);
        case OP_NE: return comparison_for_kinds<std::not_equal_to<>, Vesk_pp_ne>(op);
        case OP_AELEM: return op->as<UNOP>()->first->is(OP_PADAV) ? array_element_function(op) : nullptr;
        case OP_HELEM: return op->as<UNOP>()->first->is(OP_PADHV) ? hash_element_function(op) : nullptr;
        default: return nullptr;
    }
}

// The op that runs for a key: a package scalar lies below the null op of a dereference that was taken away.
static const OP* running_key(const OP* key) {
    if (!key->is(OP_NULL) || !key->has(OpFlag::KIDS)) return key;
    const OP* kid = key->as<UNOP>()->first;
    return kid && !kid->sibling && kid->is(OP_GVSV) ? kid : key;
}

template <Arithmetic self, Arithmetic then>
static OpFunction second_operand_function_of(bool is_constant) {
    // The end of a turn finds the result pushed, as any other op would: one function serves both.
    constexpr Arithmetic next = then == Arithmetic::end_turn ? Arithmetic::none : then;
    if (is_constant) return arithmetic_of_simple_second_operand<self, OperandKind::constant, next>;
    return arithmetic_of_simple_second_operand<self, OperandKind::lexical, next>;
}

template <Arithmetic then>
static OpFunction second_operand_function(const OP* op, const OP* second) {
    bool is_constant = second->is(OP_CONST);
    switch (arithmetic_of(op)) {
        case Arithmetic::add: return second_operand_function_of<Arithmetic::add, then>(is_constant);
        case Arithmetic::subtract: return second_operand_function_of<Arithmetic::subtract, then>(is_constant);
        case Arithmetic::multiply: return second_operand_function_of<Arithmetic::multiply, then>(is_constant);
        case Arithmetic::divide: return second_operand_function_of<Arithmetic::divide, then>(is_constant);
        default: return nullptr;
    }
}

static OpFunction arithmetic_for_simple_second_operand(const OP* op, const OP* second, Arithmetic then) {
    return with_next_arithmetic(then, [=](auto next) { return second_operand_function<next()>(op, second); });
}

template <class Test, OpFunction standard, Overload method, Branching compiled>
static OpFunction second_operand_comparison_of(const OP* second) {
    if (second->is(OP_CONST))
        return comparison_of_simple_second_operand<Test, standard, method, OperandKind::constant, compiled>;
    return comparison_of_simple_second_operand<Test, standard, method, OperandKind::lexical, compiled>;
}

template <class Test, OpFunction standard, Overload method>
static OpFunction second_operand_comparison(const OP* op, const OP* second) {
    return with_compiled_branching(op, [second](auto compiled) {
        return second_operand_comparison_of<Test, standard, method, compiled()>(second);
    });
}

static OpFunction function_for_simple_second_operand(const OP* op, const OP* second) {
    switch (op->type) {
        case OP_LT: return second_operand_comparison<std::less<>, Vesk_pp_lt, Overload::lt>(op, second);
        case OP_GT: return second_operand_comparison<std::greater<>, Vesk_pp_gt, Overload::gt>(op, second);
        case OP_LE: return second_operand_comparison<std::less_equal<>, Vesk_pp_le, Overload::le>(op, second);
        case OP_GE: return second_operand_comparison<std::greater_equal<>, Vesk_pp_ge, Overload::ge>(op, second);
        case OP_EQ: return second_operand_comparison<std::equal_to<>, Vesk_pp_eq, Overload::eq>(op, second);
        case OP_NE: return second_operand_comparison<std::not_equal_to<>, Vesk_pp_ne, Overload::ne>(op, second);
        case OP_ADD:
        case OP_SUBTRACT:
        case OP_MULTIPLY:
        case OP_DIVIDE: return arithmetic_for_simple_second_operand(op, second, destination_of(op));
        default: return nullptr;
    }
}

// Only a constant or a scalar lexical counts.
OpFunction simple_second_operand_function(const OP* op) {
    const OP* first = op->has(OpFlag::KIDS) ? op->as<UNOP>()->first : nullptr;
    const OP* second = first ? first->sibling : nullptr;
    if (!second || second->sibling || second->next != op) return nullptr;
    bool is_scalar = second->is(OP_CONST) || second->is(OP_PADSV);
    if (!is_scalar || !is_simple_operand_of_operator(second) || op->ppaddr != VK_ppaddr[op->type]) return nullptr;
    return function_for_simple_second_operand(op, second);
}

OpFunction simple_operands_function(const OP* op) {
    OpFunction function = op->has(OpFlag::KIDS) ? function_for_simple_operands(op) : nullptr;
    const OP* first = function ? op->as<UNOP>()->first : nullptr;
    const OP* second_kid = first ? first->sibling : nullptr;
    if (!second_kid || second_kid->sibling) return nullptr;
    bool is_hash_element = op->is(OP_HELEM);
    const OP* second = is_hash_element ? running_key(second_kid) : second_kid;
    if (first->next != second || second->next != op) return nullptr;
    bool are_simple = is_simple_operand_of_operator(first) &&
                      (is_hash_element ? is_simple_key(second) : is_simple_operand_of_operator(second));
    return are_simple && op->ppaddr == VK_ppaddr[op->type] ? function : nullptr;
}

// The inner operator counts when its operand still runs the function chosen for it, which tells that both of its
// operands are simple, or its second.
OpFunction next_arithmetic_function(const OP* op, OP*& runner) {
    Arithmetic then = arithmetic_of(op);
    if (then == Arithmetic::none || !op->has(OpFlag::KIDS) || op->ppaddr != VK_ppaddr[op->type]) return nullptr;
    const OP* first = op->as<UNOP>()->first;
    OP* inner = first ? first->sibling : nullptr;
    if (!inner || inner->sibling || inner->next != op || !inner->has(OpFlag::KIDS)) return nullptr;
    // A division takes its divisor without its being stored, which one that a variable keeps must be.
    if (arithmetic_of(inner) == Arithmetic::none || (then == Arithmetic::divide && keeps_result(inner))) return nullptr;
    OP* inner_first = inner->as<UNOP>()->first;
    OP* inner_second = inner_first->sibling;
    if (inner->type != OP_DIVIDE && inner_first->ppaddr == arithmetic_for_simple_operands(inner, Arithmetic::none)) {
        runner = inner_first;
        return arithmetic_for_simple_operands(inner, then);
    }
    if (inner_second &&
        inner_second->ppaddr == arithmetic_for_simple_second_operand(inner, inner_second, Arithmetic::none)) {
        runner = inner_second;
        return arithmetic_for_simple_second_operand(inner, inner_second, then);
    }
    return nullptr;
}

// `1.0 / EXPRESSION`: a constant first operand whose second is worked out by ops of its own is pushed, and the first of
// those runs at once, so that the constant takes no turn of the run loop. The second operand may not start with
// another such constant, so that no chain of them grows on the machine stack. A stack that must grow first leaves the
// constant to the op itself, which keeps this one free of saved registers.
static OP* constant_before_operand() {
    Stack stack;
    if (stack.sp >= VK_stack_max) [[unlikely]]
        return Vesk_pp_const();
    stack.push_reserved(VK_op->as<SVOP>()->sv);
    stack.store();
    return run_at_once(VK_op->next);
}

OpFunction constant_first_operand_function(const OP* op) {
    if (arithmetic_of(op) == Arithmetic::none || !op->has(OpFlag::KIDS) || op->ppaddr != VK_ppaddr[op->type])
        return nullptr;
    const OP* first = op->as<UNOP>()->first;
    const OP* second = first ? first->sibling : nullptr;
    if (!second || second->sibling || !first->is(OP_CONST) || first->ppaddr != Vesk_pp_const) return nullptr;
    const OP* next = first->next;
    bool is_computed = next && next != op && next != second && !next->is(OP_CONST);
    return is_computed && first->as<SVOP>()->sv ? constant_before_operand : nullptr;
}

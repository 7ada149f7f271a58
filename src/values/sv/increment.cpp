// The ++ and -- operators on a scalar.

#include <algorithm>

#include "values/sv/internal.h"

// Leaves a plain, writable value, unless overloading has done the whole job.
static bool prepare_to_step(SV* sv, Overload step) {
    // Shared keys carry READONLY as well, yet their scalar may be changed, so they pass.
    if (sv->is_readonly() && !sv->is_shared_key() && !is_compiling_statement()) Vesk_croak_no_modify();
    if (sv->is_overloaded() && call_unary_overload(sv, step)) return false;
    // A reference that is not overloaded counts as its address: a referent at 4096 steps up to
    // 4097.
    if (sv->is_reference()) Vesk_sv_setiv(sv, reinterpret_cast<IV>(sv->rv()));
    sv->make_writable();
    return true;
}

static void step_integer(SV* sv, int step) {
    // Adding in 64 bits keeps the step from wrapping. 2147483647 + 1 gives 2147483648 flagged
    // IsUV, and 4294967295 + 1 fits neither form and becomes a floating-point number.
    I64 result = (sv->has(SvFlag::IsUV) ? I64{sv->uv()} : I64{sv->iv()}) + step;
    if (result < IV_MIN || result > UV_MAX) return sv->set_number(static_cast<NV>(result));
    bool is_unsigned = result > IV_MAX || (sv->has(SvFlag::IsUV) && result >= 0);
    sv->clear_content();
    sv->set_flags(is_unsigned ? SvFlag::INTEGER | SvFlag::IsUV : SvFlag::INTEGER);
    sv->uv() = static_cast<UV>(result);
}

static void step_number(SV* sv, int step) {
    NV number = sv->nv();
    // Multiplying by the step warns only when moving away from zero, so decrementing a huge
    // positive number stays silent.
    if (number * step >= NV_EXACT_INTEGERS) {
        Vesk_ck_warner(
            WARN_PRECISION,
            step > 0 ? "Lost precision when incrementing %f by 1" : "Lost precision when decrementing %f by 1", number);
    }
    sv->set_number(number + step);
}

static void step_numeric_text(SV* sv, int step) {
    U32 kind = Vesk_grok_number(sv->pv(), sv->cur(), nullptr);
    // Text such as "3x" has kind 0 and skips this, so the line below reads its leading 3 and
    // stores 4.
    if (kind && !(kind & NUM_INFINITY)) Vesk_sv_2iv_flags(sv, CONV_NONE);
    sv->has(SvFlag::IOK) ? step_integer(sv, step) : sv->set_number(Vesk_my_atof(sv->pv()) + step);
}

static void step_numerically(SV* sv, int step) {
    if (is_integer_valued(sv)) return step_integer(sv, step);
    if (sv->has(SvFlag::pNOK)) return step_number(sv, step);
    if (sv->has(SvFlag::pPOK) && sv->cur()) return step_numeric_text(sv, step);
    // An undefined value or an empty string counts as zero and becomes 1 or -1.
    sv->set_integer(step);
}

// Either part may be missing: "az", "a9" and "99" qualify, "9a" and the empty string do not.
static bool is_letters_then_digits(std::string_view text) {
    auto digits = std::ranges::find_if_not(text, is_alpha);
    return !text.empty() && std::all_of(digits, text.end(), is_digit);
}

// Each character counts within its own range and carries to the left: "Az" gives "Ba", and "zz" gives "aaa".
static void increment_text(SV* sv) {
    for (char* at = sv->pv_end(); at-- > sv->pv();) {
        if (*at != '9' && *at != 'z' && *at != 'Z') {
            ++*at;
            return;
        }
        *at = *at == '9' ? '0' : *at == 'z' ? 'a' : 'A';
    }
    // Every character has wrapped, so the text grows by one, and the 2 covers that character and
    // the terminator. The shift leaves the first character doubled: "99" has become "00", then
    // "000", and the leading digit is set to give "100".
    char* text = sv->reserve(checked_add(sv->cur(), 2));
    memmove(text + 1, text, ++sv->cur());
    if (is_digit(text[0])) text[0] = '1';
}

void Vesk_sv_inc_nomg(SV* sv) {
    if (!sv || !prepare_to_step(sv, Overload::increment)) return;
    U32 forms = sv->FLAGS & SvFlag::PRIVATE_FORMS;
    // Text that also has a numeric form, even a private one, is stepped as a number.
    if (forms == SvFlag::pPOK && is_letters_then_digits(sv->pv_view())) return increment_text(sv);
    if ((forms & SvFlag::pNOK) && !(forms & SvFlag::pIOK)) Vesk_sv_2iv_flags(sv, CONV_NONE);
    step_numerically(sv, 1);
}

// Text has no special rule here: "ab" reads as 0 and becomes -1.
void Vesk_sv_dec_nomg(SV* sv) {
    if (sv && prepare_to_step(sv, Overload::decrement)) step_numerically(sv, -1);
}

void Vesk_sv_inc(SV* sv) {
    if (sv) sv->get_magic();
    Vesk_sv_inc_nomg(sv);
}

void Vesk_sv_dec(SV* sv) {
    if (sv) sv->get_magic();
    Vesk_sv_dec_nomg(sv);
}

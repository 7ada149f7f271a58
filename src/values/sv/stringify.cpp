// Scalars as strings.

#include <cerrno>
#include <charconv>

#include "values/sv/internal.h"

// Produces text for any scalar and, on request, makes that text the scalar's own string. text_of
// is the centre: it returns an existing string, writes a number's digits into the value and keeps
// them, or borrows text from an overload result, a pattern, a glob's name or a temporary block.
// Borrowed text sets the UTF-8 flag on the value asked about, so callers must fetch the text
// before reading the encoding. The force functions go further and copy borrowed text into the
// value's own buffer.
SV* glob_text(const SV* gv) {
    SV* text = Vesk_sv_newmortal();
    Vesk_gv_efullname4(text, gv->as<GV>(), "*", true);
    return text;
}

// Lets a value that has no string of its own pass for another, encoding included.
static std::string_view text_borrowed_from(SV* owner, SV* sv, U32 flags) {
    // The conversion may itself settle the owner's encoding, so the flag is read only after it.
    std::string_view text = owner->text(flags);
    sv->set_utf8(owner->is_utf8());
    return text;
}

// "Class=HASH(0x1234)", in a block that lasts as long as the current scope.
static std::string_view describe_referent(SV* reference) {
    const SV* referent = reference->rv();
    const hek* name = referent->is_blessed() ? referent->blessing()->name() : nullptr;
    std::string_view package = name ? name->text() : referent->is_blessed() ? "__ANON__" : "";
    // Two hex digits for each byte of an address are enough, and no NUL is needed here.
    char digits[2 * sizeof(UV)];
    char* digits_end = std::to_chars(digits, std::end(digits), reinterpret_cast<UV>(referent), 16).ptr;
    const std::string_view pieces[] = {
        package, referent->is_blessed() ? "=" : "", Vesk_sv_reftype(referent, false), "(0x", {digits, digits_end}, ")"};

    // Measured first, then copied into one block: "Foo=ARRAY(0x1f)" is 3 + 1 + 5 + 3 + 2 + 1 = 15
    // bytes, and 16 with the NUL.
    STRLEN length = 0;
    for (std::string_view piece : pieces) length += piece.size();
    char* text = free_at_scope_end(allocate<char>(length + 1));
    char* out = text;
    for (std::string_view piece : pieces) out += piece.copy(out, piece.size());
    *out = '\0';
    // The other pieces are ASCII, so the class name alone decides the encoding.
    reference->set_utf8(name && name->is_utf8());
    return {text, length};
}

static std::string_view reference_text(SV* sv, U32 flags) {
    if (!sv->rv()) return "NULLREF";
    if (sv->is_overloaded()) {
        // An empty view with a null pointer, which tells the caller apart from a real empty
        // string.
        if (flags & CONV_SKIP_OVERLOAD) return {};
        if (SV* result = overloaded_conversion(sv, Overload::string)) {
            if (result != sv) result->get_magic();
            return text_borrowed_from(result, sv, flags & ~CONV_GET_MAGIC);
        }
    }
    // A pattern reads as its own text, unless the running code has turned overloading off for
    // strings; then it is described by address like other referents.
    if (sv->is_reference_to(SvType::REGEXP) &&
        (!VK_curcop->has_hint(Hint::NO_OVERLOADING) || Vesk_amagic_is_enabled(Overload::string))) {
        REGEXP* pattern = sv->rv()->as<REGEXP>();
        VK_reginterp_cnt += pattern->fields().SEEN_EVALS;
        sv->set_utf8(pattern->is_utf8());
        return pattern->pv_view();
    }
    return describe_referent(sv);
}

// The digits go straight into a buffer sized for them.
static void write_integer(SV* sv) {
    sv->upgrade(SvType::PVIV);
    // Splitting off the sign also handles the lowest integer, whose positive counterpart does not
    // fit an IV.
    auto [magnitude, negative] = signed_magnitude(sv->iv(), sv->has(SvFlag::IsUV));
    STRLEN length = decimal_length(magnitude) + negative;
    char* text = sv->reserve(length + 1);
    // Digits are written backwards from the end: -42 has length 3, so 42 fills places 1 and 2 and
    // the sign takes place 0.
    write_decimal_before(text + length, magnitude);
    if (negative) text[0] = '-';
    sv->set_length(length);
}

static void write_number(SV* sv) {
    // The preset "0" serves negative zero too, which compares equal to 0.0 and so never shows a
    // sign.
    char digits[NV_DIGITS + 20] = "0";
    if (sv->nv() != 0.0) {
        // Formatting may change errno, and reading a value as a string must not disturb it for the
        // program.
        int error = errno;
        gcvt_os2(sv->nv(), NV_DIGITS, digits);
        errno = error;
    }
    sv->upgrade(SvType::PVNV);
    copy_into_buffer(sv, digits);
}

static std::string_view text_of(SV* sv, U32 flags) {
    if (flags & CONV_GET_MAGIC) sv->get_magic();
    if (sv->has(SvFlag::pPOK)) return sv->pv_view();
    if (sv->has(SvFlag::pIOK | SvFlag::pNOK)) {
        is_integer_valued(sv) ? write_integer(sv) : write_number(sv);
        // A value with get-magic gets only the private flag, as its string holds good just for
        // this fetch.
        sv->set_flags(sv->has(SvFlag::GMG) ? SvFlag::pPOK : SvFlag::STRING);
        return sv->pv_view();
    }
    if (sv->is_reference()) return reference_text(sv, flags);
    if (sv->is_glob()) return text_borrowed_from(glob_text(sv), sv, CONV_NONE);

    // Callers that treat undef themselves get a null view and no warning.
    if (flags & CONV_UNDEF_NULL) return {};
    if (!sv->is_readonly()) sv->upgrade(SvType::PV);
    warn_of_undefined_operand(sv);
    return "";
}

// The pointer loses its const, but the text may be a literal or belong to another value. It may be
// written to only after one of the force functions.
static char* give_text(std::string_view text, STRLEN* length) {
    if (length) *length = text.size();
    return const_cast<char*>(text.data());
}

char* Vesk_sv_2pv_flags(SV* sv, STRLEN* length, U32 flags) { return give_text(sv ? text_of(sv, flags) : "", length); }

void Vesk_sv_copypv(SV* target, SV* source) {
    std::string_view text = source->text(CONV_GET_MAGIC | CONV_CONST_RETURN);
    target->set_text(text, source->is_utf8());
}

// Whether changing the value's encoding in place would change what it is.
static bool must_recode_a_copy(const SV* sv) {
    return (sv->has(SvFlag::NEEDS_CARE) && !sv->is_shared_key()) || sv->is_glob();
}

static SV* mortal_string_copy(SV* sv, U32 flags) {
    std::string_view text = sv->text(flags);
    return mortal_string(text, sv->is_utf8());
}

// Unless a copy is made, the caller's own value is recoded in place. Get-magic runs once at the
// top, and the later reads are told to leave it out.
char* Vesk_sv_2pvbyte(SV* sv, STRLEN* length) {
    sv->get_magic();
    if (must_recode_a_copy(sv)) sv = mortal_string_copy(sv, CONV_NONE);
    downgrade_fetched(sv, false);
    return give_text(sv->text(CONV_NONE), length);
}

char* Vesk_sv_2pvutf8(SV* sv, STRLEN* length) {
    sv->get_magic();
    if (must_recode_a_copy(sv)) sv = mortal_string_copy(sv, CONV_NONE);
    Vesk_sv_utf8_upgrade_flags_grow(sv, CONV_NONE, 0);
    if (sv->has(SvFlag::GMG)) sv->clear_flags(SvFlag::POK);
    return give_text(sv->text(CONV_NONE), length);
}

static void check_coercible(const SV* sv, U32 flags) {
    // CONV_MUTABLE_RETURN lets a read-only value through this test, but not a glob or an
    // unsuitable type.
    if (sv->is_readonly() && !(flags & CONV_MUTABLE_RETURN)) croak_about_type("Can't coerce readonly %s to string", sv);
    if (sv->is_glob() || (sv->type() > SvType::PVLV && sv->type() != SvType::PVFM)) {
        croak_about_type("Can't coerce %s to string", sv);
    }
}

char* Vesk_sv_pvn_force_flags(SV* sv, STRLEN* length, U32 flags) {
    if (flags & CONV_GET_MAGIC) sv->get_magic();
    // A reference is left as it is for now, since its text still has to be made from the referent.
    if (!sv->is_reference()) sv->make_writable();
    if (sv->has(SvFlag::POK)) return give_text(sv->pv_view(), length);

    check_coercible(sv, flags);
    // Magic has already run, and the other two flags could give back a null view where a real
    // string is needed.
    std::string_view text = text_of(sv, flags & ~(CONV_GET_MAGIC | CONV_UNDEF_NULL | CONV_SKIP_OVERLOAD));
    // Numbers have written their digits into the value's own buffer and skip this. Text from a
    // reference, a glob or undef lies elsewhere and must be copied in.
    if (!sv->has(SvFlag::pPOK) || text.data() != sv->pv()) {
        // A warning's handler or an overloaded conversion may have made the value anything at all.
        bool utf8 = sv->is_utf8();
        // The encoding was saved just above, as the steps from here on reset the value's flags.
        if (sv->is_reference()) Vesk_sv_unref_flags(sv, CONV_NONE);
        if (sv->has(SvFlag::FAKE)) Vesk_sv_force_normal_flags(sv, CONV_DROP_STRING);
        sv->upgrade(SvType::PV);
        copy_into_buffer(sv, text);
        sv->mark_only(utf8_flag(utf8));
    }
    sv->set_flags(SvFlag::STRING);
    sv->taint_if_needed();
    return give_text(sv->pv_view(), length);
}

char* Vesk_sv_pvbyten_force(SV* sv, STRLEN* length) {
    sv->force_string();
    downgrade_fetched(sv, false);
    // The view is taken afresh, because recoding may have changed the length or moved the buffer.
    return give_text(sv->pv_view(), length);
}

char* Vesk_sv_pvutf8n_force(SV* sv, STRLEN* length) {
    sv->force_string();
    Vesk_sv_utf8_upgrade_flags_grow(sv, CONV_NONE, 0);
    return give_text(sv->pv_view(), length);
}

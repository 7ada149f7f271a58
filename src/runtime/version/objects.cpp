// Version objects: making them from text and from other values, their string forms, and comparing them.
#include <algorithm>

#include "runtime/internal.h"

// Turns text, numbers, v-string literals and existing version objects into blessed hashes whose
// "version" entry refers to an array of integer components, and formats and compares those arrays.
// Text is read by Vesk_scan_version, which fills a NewVersion; Vesk_upg_version and
// Vesk_new_version first bring other values into text that it can read. The formatting and
// comparing code goes through Version, which verifies the hash first. "qv" and "alpha" count by
// being present in the hash, whatever their value. The two bootcheck functions at the end build on
// the rest and croak when Vesk_vcmp finds a difference.
static constexpr I32 DOTTED_COMPONENTS = 3;  // a dotted version has at least as many

bool is_version_object(SV* sv) { return Vesk_sv_isobject(sv) && Vesk_sv_derived_from(sv, "version"); }

// Safe on a restricted hash.
static SV* field(HV* hv, std::string_view key) { return hv->exists(key) ? hv->fetch(key) : nullptr; }

// Takes the hash itself or a reference to it, which lets Vesk_vstringify pass its HV straight on.
// The blessing is not looked at: what counts is a hash whose "version" entry refers to an array.
HV* Vesk_vverify(SV* version) {
    if (version->is_reference()) version = version->rv();
    if (version->type() != SvType::PVHV) return nullptr;
    SV* components = field(version->as<HV>(), "version");
    return components && components->is_reference_to(SvType::PVAV) ? version->as<HV>() : nullptr;
}

HV* verified_version(SV* version) {
    HV* hv = Vesk_vverify(version);
    if (!hv) Vesk_croak("Invalid version object");
    return hv;
}

namespace {

// A checked object, kept alive since its fields may be magical.
struct Version {
    HV* hv;
    AV* components;

    // Members are initialized in order, so the hash is verified before the unchecked fetch and
    // cast that find its components.
    explicit Version(SV* sv)
        : hv(keep_alive(verified_version(sv))), components(keep_alive(hv->fetch("version")->rv()->as<AV>())) {}

    I32 count() const { return components->size(); }
    bool is_alpha() const { return hv->exists("alpha"); }
    // An index past the end and a hole in the array both read as 0, so callers may run on past the
    // shorter of two lists. The index must not be negative.
    IV operator[](I32 index) const {
        SV* component = index < count() ? components->fetch(index) : nullptr;
        return component ? component->integer() : 0;
    }
    UV magnitude(I32 index) const {
        IV value = (*this)[index];
        // Subtracting from an unsigned zero also works for the lowest IV, where plain negation
        // would overflow.
        return value < 0 ? 0u - value : value;
    }
};

// A new object without components, which `rv` is made to refer to.
struct NewVersion {
    HV* hv;
    AV* components = new_array();

    explicit NewVersion(SV* rv) : hv(Vesk_newSVrv(rv, "version")->as<HV>()) {
        hv->upgrade(SvType::PVHV);
        // The hash takes over the array's one reference, so components is a borrowed pointer, good
        // for as long as the hash lives.
        hv->store("version", Vesk_newRV_noinc(components));
    }

    void add(IV component) const { Vesk_av_push(components, Vesk_newSViv(component)); }
    void mark(std::string_view key, bool on) const {
        // A flag that is off must leave no entry at all, because readers ask with exists and a
        // stored 0 would read as on.
        if (on) hv->store(key, Vesk_newSViv(1));
    }
};

}  // namespace

static const char* skip_digits(const char* text) {
    while (is_digit(*text)) text++;
    return text;
}

// Underscores are passed over without being counted. With groups of three digits, "12_34" stops
// before the 4.
static const char* skip_fraction_group(const char* text) {
    for (int digits = 0; digits < COMPONENT_DIGITS && (is_digit(*text) || *text == '_'); text++) digits += *text != '_';
    return text;
}

// Nothing when it does not fit. A group of a fraction is filled up with zeroes: ".5" is 500.
static std::optional<IV> component_value(std::string_view text, bool is_fraction) {
    I64 value = 0;
    int digits = 0;
    for (char c : text) {
        if (c == '_') continue;
        value = 10 * value + (c - '0');
        digits++;
        // Checked after each digit, so the value is at most IV_MAX before the next multiplication
        // and the I64 cannot overflow.
        if (value > IV_MAX) return std::nullopt;
    }
    // Leading zeroes count as digits: "05" becomes 50, while "5" becomes 500.
    for (; is_fraction && digits < COMPONENT_DIGITS; digits++) value *= 10;
    return value;
}

// Returns the end of the components, or null after one that overflowed.
static const char* read_components(const NewVersion& version, const char* text, bool qv, int points) {
    const char* end = skip_digits(text);
    // A word such as "undef" adds no component and is returned unread; the caller supplies the
    // zero.
    if (is_alpha(*end)) return text;
    // The first component is a whole number; later ones are fraction groups in a decimal version.
    // "1.2345" gives 1, 234 and 500.
    for (bool is_fraction = false;; is_fraction = !qv && points == 1) {
        std::optional<IV> value = component_value({text, end}, is_fraction);
        version.add(value.value_or(IV_MAX));
        if (!value) {
            Vesk_ck_warner(WARN_OVERFLOW,
                           is_fraction ? "Integer overflow in version %d" : "Integer overflow in version", IV_MAX);
            return nullptr;
        }
        // An underscore or comma separates only before a digit, so a trailing one is left for the
        // caller to report. A digit without a separator carries on a fraction whose group was
        // full.
        bool separator = *end == '.' || ((*end == '_' || *end == ',') && is_digit(end[1]));
        if (!separator && !is_digit(*end)) return end;
        text = end + separator;
        end = qv ? skip_digits(text) : skip_fraction_group(text);
    }
}

static SV* original_text(std::string_view text, bool lacks_v) {
    SV* original = new_string(lacks_v ? "v" : "");
    original->append(text.empty() ? "0" : text);
    return original;
}

const char* Vesk_scan_version(const char* text, SV* rv, bool qv) {
    constexpr std::string_view UNDEF = "undef";
    while (is_space(*text)) text++;
    const char* error = nullptr;
    int points = 0;
    bool alpha = false;
    // The prescan gets the address of qv and may change it, so the marks below have to wait for
    // this call.
    const char* checked_end = Vesk_prescan_version(text, false, &error, &qv, &points, nullptr, &alpha);
    // Croaking before NewVersion is made leaves rv as it was.
    if (error && text != UNDEF) Vesk_croak("%s", error);

    NewVersion version(rv);
    version.mark("qv", qv);
    version.mark("alpha", alpha);
    // From here on a null end means overflow. A dotted version is then filled up to three
    // components, "v1.2" to 1, 2, 0, and a decimal one to at least one.
    const char* end = read_components(version, text + (*text == 'v'), qv, points);
    while (version.components->size() < (qv ? DOTTED_COMPONENTS : 1)) version.add(0);

    version.mark("vinf", !end);
    // "1.2" read as a dotted version is kept as "v1.2", since without the v it would look like a
    // decimal.
    version.hv->store("original",
                      end ? original_text({text, end}, qv && points == 1 && *text != 'v') : new_string("v.Inf"));
    if (!end) return checked_end;
    // The reader stopped in front of "undef", so it is stepped over here and Vesk_upg_version does
    // not warn about it.
    return end == UNDEF ? end + UNDEF.size() : end;
}

static SV* text_of_number(NV number) {
    constexpr NV TOO_LONG_FOR_BUFFER = 1e51;
    bool was_local = !VK_numeric_standard;
    // The text must have a dot as its decimal point whatever the locale. The locale is put back
    // before the croak below, which would otherwise leave it switched.
    Vesk_set_numeric_standard();
    char buffer[64];
    // 1e51 has 52 digits, so with the point and nine decimals it takes 62 characters and still
    // fits. Larger numbers are formatted straight into a scalar.
    int length = number > TOO_LONG_FOR_BUFFER ? -1 : snprintf(buffer, sizeof buffer, "%.9f", number);
    SV* text = length < 0 ? mortal(Vesk_newSVpvf("%.9f", number)) : mortal_string(buffer);
    if (was_local) Vesk_set_numeric_local();
    if (length >= static_cast<int>(sizeof buffer)) Vesk_croak("panic: snprintf buffer overflow");

    STRLEN kept = text->pv_view().find_last_not_of('0') + 1;
    // Drops the point too when no decimals are left: "1.500000000" becomes "1.5" and "2.000000000"
    // becomes "2".
    text->set_length(kept - (kept && text->pv()[kept - 1] == '.'));
    return text;
}

static const MAGIC* vstring_literal(const SV* sv) { return find_magic(sv, MAGIC_VSTRING); }

SV* Vesk_upg_version(SV* sv, bool qv) {
    // A text such as "1.0" is kept as written even when it has been used as a number.
    constexpr STRLEN SHORTEST_DECIMAL = 3;
    // A separate copy, because Vesk_scan_version turns sv itself into the version object while the
    // text is still being read.
    SV* text;
    if (sv->has(SvFlag::NOK) && !(sv->has(SvFlag::POK) && sv->cur() == SHORTEST_DECIMAL)) {
        text = text_of_number(sv->nv());
    } else if (const MAGIC* literal = vstring_literal(sv)) {
        text = mortal_string(element_key(literal));
        qv = true;
    } else {
        text = mortal_string(sv->text());
    }

    const char* rest = Vesk_scan_version(text->pv(), sv, qv);
    if (*rest) Vesk_ck_warner(WARN_MISC, "Version string '%s' contains invalid data; ignoring: '%s'", text->pv(), rest);
    return sv;
}

static void copy_version(SV* rv, const Version& from) {
    NewVersion copy(rv);
    copy.mark("qv", from.hv->exists("qv"));
    copy.mark("alpha", from.is_alpha());
    if (SV* width = field(from.hv, "width")) copy.hv->store("width", Vesk_newSViv(width->integer()));
    if (SV* original = field(from.hv, "original")) copy.hv->store("original", Vesk_newSVsv(original));
    // Components are copied as integers into a new array, so the two objects share nothing that a
    // later change could reach.
    for (I32 i = 0; i < from.count(); i++) copy.add(from[i]);
}

SV* Vesk_new_version(SV* from) {
    // The scope owns the result until nothing can die any more.
    enter_scope();
    SV* rv = release_at_scope_end(Vesk_newSV(0));
    if (is_version_object(from)) {
        copy_version(rv, Version(from));
    } else {
        if (const MAGIC* literal = vstring_literal(from)) {
            // A literal written as 1.2.3 gets a leading v and so reads as a dotted version.
            rv->set_text(is_digit(*literal->MG_PTR) ? "v" : "");
            rv->append(element_key(literal));
        } else {
            rv->assign(from, CONV_NO_STEAL);
        }
        Vesk_upg_version(rv, false);
    }
    // Balances the release at the end of the scope, leaving the caller one reference.
    retain(rv);
    leave_scope();
    return rv;
}

static void append_middle_component(SV* text, UV value, int width) {
    if (width >= COMPONENT_DIGITS) return Vesk_sv_catpvf(text, "%0*d", width, value);
    // Below full width the value is split by an underscore: 345 gives "34_5" at width 2 and "3_45"
    // at width 1.
    UV divisor = width == 2 ? 10 : 100;
    Vesk_sv_catpvf(text, "%0*d_%d", width, value / divisor, value % divisor);
}

// Components 1, 2, 3 give "1.002003", or "1.002_003" for an alpha version; a single 1 gives
// "1.000".
SV* Vesk_vnumify(SV* sv) {
    Version version(sv);
    I32 last = version.count() - 1;
    if (last < 0) return new_string("0");
    SV* width_field = field(version.hv, "width");
    int width = width_field ? width_field->integer() : COMPONENT_DIGITS;

    SV* text = mortal(Vesk_newSVpvf("%d.", version.magnitude(0)));
    for (I32 i = 1; i < last; i++) append_middle_component(text, version.magnitude(i), width);
    if (last == 0) {
        text->append("000");
    } else {
        if (version.is_alpha() && width == COMPONENT_DIGITS) text->append("_");
        Vesk_sv_catpvf(text, "%0*d", width, version[last]);
    }
    return new_string(text->pv_view());
}

SV* Vesk_vnormal(SV* sv) {
    Version version(sv);
    I32 count = version.count();
    if (!count) return new_string("");
    SV* text = mortal(Vesk_newSVpvf("v%ld", version[0]));
    for (I32 i = 1; i < std::max(count, DOTTED_COMPONENTS); i++) {
        // The underscore goes before the last real component, not before the padding: an alpha
        // version of 1 and 2 gives "v1_2.0".
        Vesk_sv_catpvf(text, i == count - 1 && version.is_alpha() ? "_%ld" : ".%ld", version[i]);
    }
    return new_string(text->pv_view());
}

SV* Vesk_vstringify(SV* version) {
    HV* hv = verified_version(version);
    if (SV* original = field(hv, "original"))
        return original->has(SvFlag::POK) ? Vesk_newSVsv(original) : retain(&VK_sv_undef);
    return hv->exists("qv") ? Vesk_vnormal(hv) : Vesk_vnumify(hv);
}

int Vesk_vcmp(SV* left_sv, SV* right_sv) {
    Version left(left_sv), right(right_sv);
    for (I32 i = 0; i < std::max(left.count(), right.count()); i++) {
        IV mine = left[i], theirs = right[i];
        if (mine != theirs) return mine < theirs ? -1 : 1;
    }
    // Components missing on one side counted as 0, so 1.2 equals 1.2.0. With equal counts an alpha
    // version sorts before the same version without the mark; with different counts the mark is
    // ignored.
    return left.count() == right.count() ? right.is_alpha() - left.is_alpha() : 0;
}

static SV* version_of_text(const char* text, STRLEN length) {
    return Vesk_upg_version(mortal_string({text, length}), false);
}
static SV* shown(SV* version) { return mortal(Vesk_vstringify(version)); }

static SV* module_variable(SV* module, const char* name) {
    SV* full_name = mortal(Vesk_newSVpvf("%-p::%s", module, name));
    SV* variable = Vesk_get_sv(full_name->pv(), utf8_flag(full_name->is_utf8()));
    return variable && variable->is_defined() ? variable : nullptr;
}

void Vesk_xs_version_bootcheck(U32 items, U32 ax, const char* version, STRLEN length) {
    SV* module = VK_stack_base[ax];
    SV* wanted = items >= 2 ? VK_stack_base[ax + 1] : nullptr;
    // Stays null when the wanted version came as an argument, which selects the wording of the
    // message below.
    const char* variable = nullptr;
    if (!wanted) wanted = module_variable(module, variable = "XS_VERSION");
    if (!wanted) wanted = module_variable(module, variable = "VERSION");
    if (!wanted) return;

    // Builds a new object rather than upgrading in place, so the module's variable keeps its
    // value.
    if (!is_version_object(wanted)) wanted = mortal(Vesk_new_version(wanted));
    SV* built = version_of_text(version, length);
    if (Vesk_vcmp(wanted, built) == 0) return;

    SV* message = mortal(Vesk_newSVpvf("%-p object version %-p does not match ", module, shown(built)));
    if (variable) {
        Vesk_sv_catpvf(message, "$%-p::%s %-p", module, variable, shown(wanted));
    } else {
        Vesk_sv_catpvf(message, "bootstrap parameter %-p", shown(wanted));
    }
    Vesk_croak_sv(message);
}

void Vesk_xs_apiversion_bootcheck(SV* module, const char* version, STRLEN length) {
    SV* built_for = version_of_text(version, length);
    SV* running = mortal(Vesk_new_version(VK_apiversion));
    if (Vesk_vcmp(built_for, running) == 0) return;
    Vesk_croak("Vesk API version %-p of %-p does not match %-p", shown(built_for), module, shown(running));
}

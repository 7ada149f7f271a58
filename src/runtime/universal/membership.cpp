// Whether a value belongs to a class, and whether it does a role.
#include "runtime/internal.h"

// Tells whether a value's class is, or inherits from, a named one, and whether the value does a
// role. The derived-from functions fetch the value's magic and end in is_derived_from, which finds
// the class's stash and looks for the name in its set of ancestors. The role test first compares
// names and calls the value's own isa method only when they differ.
static bool S_class_isa_lookup(HV* stash, std::string_view name, U32 flags) {
    auto is_ancestor = [stash](std::string_view candidate, bool utf8) {
        if (!mro_of(stash)->ISA) Vesk_mro_get_linear_isa(stash);
        HV* ancestors = mro_of(stash)->ISA;
        return ancestors && ancestors->exists(candidate, utf8);
    };
    if (is_ancestor(name, flags & LOOKUP_UTF8)) return true;

    // The name may be another one of an ancestor's.
    HV* named = find_stash(name, flags & LOOKUP_UTF8);
    const hek* known_as = named ? class_name(named) : nullptr;
    return known_as && is_ancestor(known_as->text(), known_as->is_utf8());
}

HV* class_of(SV* sv) {
    // A reference to something unblessed has no class and gives null. Anything else is read as the
    // name of a class.
    if (sv->is_reference()) return sv->rv()->is_blessed() ? sv->rv()->blessing() : nullptr;
    std::string_view name = sv->text(CONV_NONE);
    return find_stash(name, utf8_flag(sv->is_utf8()));
}

bool is_derived_from(SV* sv, std::string_view name, U32 flags) {
    // The name of the referent's type is accepted as well as its class, and needs no stash.
    if (sv->is_reference() && name == Vesk_sv_reftype(sv->rv(), false)) return true;
    HV* stash = class_of(sv);
    return stash && class_name(stash) && S_class_isa_lookup(stash, name, flags);
}

bool Vesk_sv_derived_from_pvn(SV* sv, const char* name, STRLEN length, U32 flags) {
    sv->get_magic();
    return is_derived_from(sv, {name, length}, flags);
}

bool Vesk_sv_derived_from_pv(SV* sv, const char* name, U32 flags) {
    return Vesk_sv_derived_from_pvn(sv, name, strlen(name), flags);
}

bool Vesk_sv_derived_from(SV* sv, const char* name) { return Vesk_sv_derived_from_pv(sv, name, 0); }

bool Vesk_sv_derived_from_sv(SV* sv, SV* name, U32 flags) {
    // The value's magic may run code, so it comes before the view of the name is taken.
    sv->get_magic();
    std::string_view text = name->text();
    return is_derived_from(sv, text, flags | utf8_flag(name->is_utf8()));
}

bool has_content(SV* sv) {
    sv->get_magic();
    // A reference counts whatever it points to; a string must not be empty.
    return sv->is_reference() || (sv->has(SvFlag::pPOK) && sv->cur());
}

static bool ask_isa_method(SV* sv, SV* role) {
    SV* method = mortal_string("isa");
    method->set_flags(SvFlag::SCREAM);  // so that a failed call is reported as one of DOES
    Stack stack;
    stack.mark();
    stack.push(sv);
    stack.push(role);
    stack.store();
    Vesk_call_sv(method, CALL_SCALAR | CALL_METHOD);
    return (*VK_stack_sp--)->truth();
}

static bool does_role(SV* sv, SV* role) {
    if (!has_content(sv)) return false;
    // An object is compared by the name of its class, anything else by its own text.
    SV* name = sv->is_object_reference() ? Vesk_sv_ref(nullptr, sv->rv(), true) : sv;
    return Vesk_sv_eq_flags(name, role, CONV_GET_MAGIC) || ask_isa_method(sv, role);
}

bool Vesk_sv_does_sv(SV* sv, SV* role, U32) {
    // The answer leaves as a plain bool, so the temporaries made on the way can be freed here.
    enter_scope_with_temporaries();
    bool does = does_role(sv, role);
    leave_scope_with_temporaries();
    return does;
}

bool Vesk_sv_does_pvn(SV* sv, const char* role, STRLEN length, U32 flags) {
    return Vesk_sv_does_sv(sv, mortal_string({role, length}, flags & SvFlag::UTF8), flags);
}

bool Vesk_sv_does_pv(SV* sv, const char* role, U32 flags) { return Vesk_sv_does_pvn(sv, role, strlen(role), flags); }
bool Vesk_sv_does(SV* sv, const char* role) { return Vesk_sv_does_pv(sv, role, 0); }

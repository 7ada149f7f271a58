// The native methods of the class "version".
#include "runtime/internal.h"

// Implements the methods that scripts call on version objects. Each one wraps its arguments in a
// NativeCall, which is given the permitted argument count, and answers through that call. Methods
// on an existing object pass it through invocant, which croaks on anything else. Plain arguments
// are copied by value_of before they are turned into versions, and new objects are moved into the
// caller's class by blessed_like.
static SV* invocant(const NativeCall& call) {
    if (!is_version_object(call[0])) Vesk_croak("lobj is not of type version");
    return call[0];
}

static NativeCall method_call(const CV* cv) { return {cv, 1, NativeCall::ANY_NUMBER, "lobj, ..."}; }

static SV* zero_version() { return mortal(Vesk_new_version(mortal_string("0"))); }

// Moves a new object into the class of the invocant, which may be a subclass.
static SV* blessed_like(SV* version, SV* class_) {
    // The invocant may be an object as well as a class name; an object supplies the name of its
    // own class.
    SV* name = Vesk_sv_isobject(class_) ? Vesk_sv_ref(nullptr, class_->rv(), true) : class_;
    std::string_view text = name->text(CONV_NONE);
    return text == "version" ? version
                             : Vesk_sv_bless(version, find_stash(text, LOOKUP_ADD | utf8_flag(name->is_utf8())));
}

// A plain copy, so that the argument's magic runs once.
static SV* value_of(SV* argument) {
    SV* copy = Vesk_sv_newmortal();
    // Without stealing, the argument keeps its string buffer even if it is a temporary.
    copy->assign(argument, CONV_GET_MAGIC | CONV_NO_STEAL);
    return copy;
}

void XS_version_new(CV* cv) {
    NativeCall call(cv, 1, 3, "class, version");
    SV* value = call.count() > 1 ? value_of(call[1]) : &VK_sv_undef;
    // An undefined or absent version becomes "0", and this wins over a third argument. With three
    // arguments and a defined second, the third supplies the number: "1.2.3" becomes "v1.2.3".
    if (!value->is_defined()) {
        value = mortal_string("0");
    } else if (call.count() == 3) {
        value = mortal(Vesk_newSVpvf("v%s", call[2]->c_str()));
    }
    call.give(blessed_like(mortal(Vesk_new_version(value)), call[0]));
}

void XS_version_qv(CV* cv) {
    NativeCall call(cv, 1, NativeCall::ANY_NUMBER, "class, version");
    // Two arguments are class and value. If there is one, or the second is undefined, the first is
    // itself the value and the result is not moved into a class.
    SV* value = call.count() == 2 ? value_of(call[1]) : &VK_sv_undef;
    bool has_class = value->is_defined();
    if (!has_class) value = value_of(call[0]);
    // A value with v-string magic makes a new object; others go to the upgrade as the copy, not as
    // the caller's own argument.
    SV* version = find_magic(value, MAGIC_VSTRING) ? mortal(Vesk_new_version(value)) : Vesk_upg_version(value, true);
    call.give(has_class ? blessed_like(version, call[0]) : version);
}

// The form function returns a new value that this call owns, so it is made mortal before it is
// given back.
static void give_form(const CV* cv, SV* (*form)(SV*)) {
    NativeCall call = method_call(cv);
    call.give(mortal(form(invocant(call))));
}

void XS_version_stringify(CV* cv) { give_form(cv, Vesk_vstringify); }
void XS_version_numify(CV* cv) { give_form(cv, Vesk_vnumify); }
void XS_version_normal(CV* cv) { give_form(cv, Vesk_vnormal); }

void XS_version_vcmp(CV* cv) {
    NativeCall call = method_call(cv);
    SV* self = invocant(call);
    SV* other = value_of(or_undef(call.optional(1)));
    // A plain operand is converted first, and a missing or undefined one compares as version 0.
    if (!is_version_object(other)) other = other->is_defined() ? mortal(Vesk_new_version(other)) : zero_version();
    // The third argument says that the operands were exchanged. It must be true and also non-zero
    // as an integer, so a text like "abc" does not swap.
    bool swapped = call.count() > 2 && call[2]->truth() && call[2]->integer() != 0;
    call.give(mortal_integer(swapped ? Vesk_vcmp(other, self) : Vesk_vcmp(self, other)));
}

void XS_version_boolean(CV* cv) {
    NativeCall call = method_call(cv);
    SV* self = invocant(call);
    // A version equal to 0 gives 0, which is false; any difference gives a non-zero result.
    call.give(mortal_integer(Vesk_vcmp(self, zero_version())));
}

void XS_version_noop(CV* cv) {
    // The object is checked first, so a wrong invocant gets the type error instead of the one
    // below.
    invocant(method_call(cv));
    Vesk_croak("operation not supported with version object");
}

static void give_mark(const CV* cv, std::string_view key) {
    NativeCall call(cv, 1, 1, "lobj");
    // Only the presence of the key counts, not its value.
    call.give_boolean(verified_version(invocant(call))->exists(key));
}

void XS_version_is_alpha(CV* cv) { give_mark(cv, "alpha"); }
void XS_version_is_qv(CV* cv) { give_mark(cv, "qv"); }

// Overloading. A class overloads an operator with a method named after it, such as "(+"; the scalar of the glob "()"
// says whether missing operators may be derived from others. Each class caches its methods in a table, and its objects
// carry the OVERLOAD flag. An op asks first:
//
//     if (overload_took_binary(Overload::add, AMAGIC_NUMERIC)) return VK_op->next;
//
// After a refusal the operands' get-magic has run, so the op reads them without it. They may have been replaced.
#pragma once

#include "vesk/runtime/stack.h"

enum class Overload : U32 {
#define OVERLOAD(name, method) name,
#include "vesk/runtime/overloads.def"
#undef OVERLOAD
};
inline constexpr U32 OVERLOAD_COUNT = static_cast<U32>(Overload::destroy) + 1;

inline constexpr std::string_view overload_method_names[] = {
#define OVERLOAD(name, method) method,
#include "vesk/runtime/overloads.def"
#undef OVERLOAD
};

constexpr std::string_view method_name(Overload method) { return overload_method_names[static_cast<U32>(method)]; }
constexpr Overload assignment_form(Overload method) { return static_cast<Overload>(static_cast<U32>(method) + 1); }
constexpr bool has_assignment_form(Overload method) {
    if (method >= Overload::add && method <= Overload::bit_xor) return !method_name(method).ends_with('=');
    return method == Overload::repeat || method == Overload::concat;
}

enum : U32 {
    // Vesk_amagic_call
    AMAGIC_NO_RIGHT = 0x1,  // do not consult the right operand
    AMAGIC_NO_LEFT = 0x2,
    AMAGIC_ASSIGN = 0x4,  // the `op=` form; to Vesk_try_amagic_bin, that a STACKED op is one
    AMAGIC_UNARY = 0x8,
    // the op entries
    AMAGIC_NUMERIC = 0x10,  // when nothing is overloaded, replace references by their numbers
    AMAGIC_SET = 0x20,      // the op has no target: the method's result goes on the stack as it is
};

VESK_API U32 VK_amagic_generation;  // raised by every change of a %OVERLOAD

// Brings the class's table up to date. 1: it overloads operators; 0: not; -1: while destructing, a method is missing.
VESK_API int Vesk_Gv_AMupdate(HV* stash, bool destructing);
VESK_API CV* Vesk_gv_handler(HV* stash, Overload method);
// The class's DESTROY as Vesk_gv_handler finds it. Lasting: the class has none, and will have none while its
// generation stays.
CV* destroy_handler(HV* stash, bool& lasting);
VESK_API bool Vesk_amagic_is_enabled(Overload method);

// Null means that the built-in operation applies. The result is not the caller's to release, but for Overload::copy.
VESK_API SV* Vesk_amagic_call(SV* left, SV* right, Overload method, U32 flags);
VESK_API SV* Vesk_amagic_deref_call(SV* reference, Overload method);
// These work on the items at VK_stack_sp, and leave the result there.
VESK_API bool Vesk_try_amagic_un(Overload method, U32 flags);
VESK_API bool Vesk_try_amagic_bin(Overload method, U32 flags);

inline SV* call_unary_overload(SV* operand, Overload method) {
    return Vesk_amagic_call(operand, &VK_sv_undef, method, AMAGIC_NO_RIGHT | AMAGIC_UNARY);
}

inline SV* overloaded_dereference(SV* reference, Overload method) {
    return reference->is_overloaded() ? Vesk_amagic_deref_call(reference, method) : reference;
}

inline bool overload_took_unary(Overload method, U32 flags = 0) {
    if (!VK_stack_sp[0]->has(SvFlag::ROK | SvFlag::GMG)) [[likely]]
        return false;
    return Vesk_try_amagic_un(method, flags);
}

// AMAGIC_ASSIGN goes without saying for an operator that has an assignment form.
[[gnu::always_inline]] inline bool overload_took_binary(Overload method, U32 flags = 0) {
    if (!((VK_stack_sp[-1]->FLAGS | VK_stack_sp[0]->FLAGS) & (SvFlag::ROK | SvFlag::GMG))) [[likely]]
        return false;
    return Vesk_try_amagic_bin(method, has_assignment_form(method) ? flags | AMAGIC_ASSIGN : flags);
}

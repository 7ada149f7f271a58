// Defining subs and formats, in the language or natively, and checking the calls to them.
// A definition finishes the sub that Vesk_start_subparse began (VK_compcv), takes over one reference to it, and unwinds
// the save stack to the floor which that call returned. Special blocks are run or queued as soon as they are defined.
#pragma once

#include <span>

#include "vesk/compiler/cv.h"

VESK_API I32 VK_subline;            // where the sub being compiled began
VESK_API U32 VK_breakable_sub_gen;  // counts the subs that were given a body

inline constexpr U32 ATTRSUB_NAME_IS_GLOB = 0x1;  // the name argument is a GV*, cast

// Any of the ops may be null: no name makes an anonymous sub, no body a declaration. The result is null for a
// declaration that stays in short form, and for a BEGIN block, which has run and is gone.
VESK_API CV* Vesk_newATTRSUB_flags(I32 floor, OP* name, OP* prototype, OP* attributes, OP* body, U32 flags);
VESK_API CV* Vesk_newATTRSUB(I32 floor, OP* name, OP* prototype, OP* attributes, OP* body);
VESK_API [[noreturn]] void Vesk_newMYSUB(I32 floor, OP* name, OP* prototype, OP* attributes, OP* body);
VESK_API OP* Vesk_newANONATTRSUB(I32 floor, OP* prototype, OP* attributes, OP* body);
VESK_API OP* Vesk_newANONSUB(I32 floor, OP* prototype, OP* body);
VESK_API void Vesk_newFORM(I32 floor, OP* name, OP* body);
// The attributes are words divided by white space.
VESK_API void Vesk_apply_attrs_string(const char* package, CV* cv, const char* attributes, STRLEN length);

inline constexpr U32 XS_DYNAMIC_FILENAME = 0x1;  // copy the file name; other flags go to the glob's lookup

VESK_API CV* Vesk_newXS(const char* name, XSUB function, const char* file);
VESK_API CV* Vesk_newXS_flags(const char* name, XSUB function, const char* file, const char* prototype, U32 flags);
VESK_API CV* Vesk_newXS_len_flags(const char* name, STRLEN length, XSUB function, const char* file,
                                  const char* prototype, SV** constant, U32 flags);

struct NativeSub {
    const char* name;  // with its package
    XSUB function;
    const char* prototype = nullptr;
};

// The same as a Vesk_newXS_flags for each, but the stash of a run of names in one package is looked up only once.
void define_native_subs(std::span<const NativeSub> subs, const char* file);

// Takes over the reference to the value; a null value makes a sub that returns the empty list.
VESK_API CV* Vesk_newCONSTSUB(HV* stash, const char* name, SV* value);
VESK_API CV* Vesk_newCONSTSUB_flags(HV* stash, const char* name, STRLEN length, U32 flags, SV* value);
VESK_API SV* Vesk_cv_const_sv(const CV* cv);
// The one value that the code from `start` always yields, or null. For a new closure it may be a new copy.
VESK_API SV* Vesk_op_const_sv(const OP* start, CV* cv);
SV* closure_constant(CV* closure);  // the same for a new closure, and always counted

// Warns when the sub's prototype differs from the given one; null is none. The flag is SvFlag::UTF8.
VESK_API void Vesk_cv_ckproto_len_flags(const CV* cv, const GV* gv, const char* prototype, STRLEN length, U32 flags);
// `constant` is null, or points at the new sub's constant value (which is null when it has none).
VESK_API void Vesk_report_redefined_cv(const SV* name, const CV* old_cv, SV* const* constant);

// A call checker is given each compiled call of its sub, and returns the op that takes the call's place.
using CallChecker = OP* (*)(OP* call, GV* name, SV* data);

VESK_API void Vesk_cv_get_call_checker(CV* cv, CallChecker* checker, SV** data);
VESK_API void Vesk_cv_set_call_checker(CV* cv, CallChecker checker, SV* data);
VESK_API OP* Vesk_ck_entersub_args_list(OP* call);
VESK_API OP* Vesk_ck_entersub_args_proto(OP* call, GV* name, SV* prototype);
VESK_API OP* Vesk_ck_entersub_args_proto_or_list(OP* call, GV* name, SV* prototype);  // the default checker
VESK_API OP* Vesk_ck_entersub_args_core(OP* call, GV* name, SV* op_type);

enum : U32 {
    RV2CV_MARK_EARLY = 0x1,        // remember a call to a sub that is not yet declared
    RV2CV_RETURN_NAME_GLOB = 0x2,  // the result is the GV* that names the sub
};

// The sub that an rv2cv op is known to denote at compile time, or null.
VESK_API CV* Vesk_rv2cv_op_cv(OP* op, U32 flags);

// The prototype of a built-in, by its negative keyword number, in `result` or a new mortal; null when it has none.
VESK_API SV* Vesk_core_prototype(SV* result, const char* name, I32 keyword, I32* op_type);
// The body of a CORE:: sub. Takes over the value, which the coreargs op holds.
VESK_API OP* Vesk_coresub_op(SV* coreargs, I32 keyword, I32 op_type);

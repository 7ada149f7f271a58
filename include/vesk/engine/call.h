// Calling the language from native code. The caller pushes a mark and the arguments (for a method, the invocant first);
// the results replace them, the call returns their number, and the caller pops them. Any call may move the argument
// stack. Without CALL_EVAL a die passes through the caller, and an exit always does.
#pragma once

#include "vesk/base.h"

enum : U32 {
    CALL_VOID = 1,
    CALL_SCALAR = 2,  // also what no context at all means
    CALL_LIST = 3,
    CALL_WANT = 3,           // mask of the three above
    CALL_DISCARD = 0x04,     // run in a scope of its own; leave neither results nor temporaries
    CALL_EVAL = 0x08,        // catch a die and leave it in $@
    CALL_NOARGS = 0x10,      // the sub shares the caller's @_
    CALL_KEEPERR = 0x20,     // leave $@ alone; a caught die becomes a warning
    CALL_NODEBUG = 0x40,     // do not go through DB::sub
    CALL_METHOD = 0x80,      // the value is the name of a method
    CALL_FAKE_EVAL = 0x100,  // Vesk_create_eval_scope only: the running op stands in for the eval's root
};

// Package variables by name. With flags 0 nothing is created, and what is missing is null.
VESK_API SV* Vesk_get_sv(const char* name, I32 flags);
VESK_API AV* Vesk_get_av(const char* name, I32 flags);
VESK_API HV* Vesk_get_hv(const char* name, I32 flags);
VESK_API CV* Vesk_get_cv(const char* name, I32 flags);
VESK_API CV* Vesk_get_cvn_flags(const char* name, STRLEN length, I32 flags);

// `code` is a sub, a reference to one, or a name.
VESK_API I32 Vesk_call_sv(SV* code, I32 flags);
VESK_API I32 Vesk_call_pv(const char* name, I32 flags);
VESK_API I32 Vesk_call_method(const char* name, I32 flags);
// Pushes the mark and the null-terminated arguments itself.
VESK_API I32 Vesk_call_argv(const char* name, I32 flags, char** argv);

// These need no mark, and always catch a die.
VESK_API I32 Vesk_eval_sv(SV* source, I32 flags);
VESK_API SV* Vesk_eval_pv(const char* source, I32 croak_on_error);
VESK_API void Vesk_require_pv(const char* file);

// Bits of VK_in_eval. An eval frame keeps the old value.
namespace InEval {
inline constexpr U8 ACTIVE = 0x1;
inline constexpr U8 WARN_ONLY = 0x2;  // compile errors are only warned of
inline constexpr U8 KEEPERR = 0x4;    // errors are warned of and $@ is left alone
inline constexpr U8 REQUIRE = 0x8;
}  // namespace InEval
VESK_API U8 VK_in_eval;
VESK_API OP* VK_eval_root;
VESK_API OP* VK_eval_start;
VESK_API U32 VK_evalseq;

// The scalar $@, created when it is missing.
VESK_API SV* Vesk_errsv();
// Makes $@ a plain empty string, whatever it was.
VESK_API void Vesk_clear_errsv();

// Unwinds to the innermost eval and resumes after it. With no eval, prints the exception and exits.
VESK_API [[noreturn]] void Vesk_die_unwind(SV* thrown);
// Queues a compile error and lets the compilation go on.
VESK_API void Vesk_qerror(SV* message);

// An eval block's frame around native code, which must catch the jump itself. A die has already popped the frame.
VESK_API CONTEXT* Vesk_create_eval_scope(U32 flags);
VESK_API void Vesk_delete_eval_scope();

// Compiles the code block of a pattern and returns its first op. The caller owns the tree in *root and the pad in *pad.
VESK_API OP* Vesk_sv_compile_2op_is_broken(SV* source, OP** root, const char* name_prefix, AV** pad);
VESK_API OP* Vesk_sv_compile_2op(SV* source, OP** root, const char* name_prefix, AV** pad);

// The running sub, format or eval string; the main program when there is none. With `seq`, the debugger's subs are
// passed over, and it receives the sequence number of the statement that is running in the result.
VESK_API CV* Vesk_find_runcv(U32* seq);

VESK_API void Vesk_sub_crush_depth(CV* cv);

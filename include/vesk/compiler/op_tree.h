// Building and freeing op trees. A constructor takes over the ops and values that it is given, runs the type's check
// routine and may fold the result, so the op that comes back may be another one than it built. A `flags` argument holds
// the op's flags in its low byte and its first private bits in the next (private_flags).
//
// Once the parser has counted an error the trees are only kept in a shape that can be freed: no pass works on them.
#pragma once

#include "vesk/compiler/op.h"
#include "vesk/compiler/op_private.h"
#include "vesk/runtime/gv.h"

VESK_API I32 VK_modcount;    // how many values the lvalue just marked can take
VESK_API U32 VK_generation;  // counts the list assignments that were searched for common variables
VESK_API I32 VK_glob_index;  // numbers the glob operators

// ---- Records

// To Vesk_newOP and Vesk_newUNOP: the type of evalbytes, which becomes an entereval of bytes.
inline constexpr I32 OP_EVALBYTES = -OP_ENTEREVAL;

VESK_API OP* Vesk_newOP(I32 type, I32 flags);
VESK_API OP* Vesk_newUNOP(I32 type, I32 flags, OP* first);
VESK_API OP* Vesk_newBINOP(I32 type, I32 flags, OP* first, OP* last);
VESK_API OP* Vesk_newLISTOP(I32 type, I32 flags, OP* first, OP* last);
VESK_API OP* Vesk_newPMOP(I32 type, I32 flags);
VESK_API OP* Vesk_newSVOP(I32 type, I32 flags, SV* sv);
VESK_API OP* Vesk_newGVOP(I32 type, I32 flags, GV* gv);    // adds its own reference
VESK_API OP* Vesk_newPVOP(I32 type, I32 flags, char* pv);  // a block of the host's allocator; SvFlag::UTF8 in flags
VESK_API OP* Vesk_newNULLLIST();

inline OP* new_constant_op(SV* value) { return Vesk_newSVOP(OP_CONST, 0, value); }
inline OP* new_bareword_op(SV* name) {
    OP* op = new_constant_op(name);
    op->private_bits |= OpPrivate::BARE;
    return op;
}

// Each gives a list op of the type, made from its two arguments or by extending one of them. Either may be null.
VESK_API OP* Vesk_op_append_elem(I32 type, OP* first, OP* last);
VESK_API OP* Vesk_op_prepend_elem(I32 type, OP* first, OP* last);
VESK_API OP* Vesk_op_append_list(I32 type, OP* first, OP* last);
// Turns a list into an operator over its elements. A negative type adds OpFlag::SPECIAL.
VESK_API OP* Vesk_convert(I32 type, I32 flags, OP* list);

// Frees a tree. The pad that it was compiled for must be the current one, or VK_curpad null.
VESK_API void Vesk_op_free(OP* op);
VESK_API void Vesk_op_clear(OP* op);  // releases what this one op owns
VESK_API void Vesk_op_null(OP* op);   // the op stays in the tree, with its kids, and does nothing
VESK_API void Vesk_op_refcnt_lock();
VESK_API void Vesk_op_refcnt_unlock();

// ---- Passes over a tree

// The first decision on an op's context holds. Each returns its argument.
VESK_API OP* Vesk_scalar(OP* op);
VESK_API OP* Vesk_list(OP* op);
VESK_API OP* Vesk_scalarvoid(OP* root);
VESK_API OP* Vesk_op_contextualize(OP* op, I32 context);

// Threads a subtree in the order of execution and returns its first op, which also stays in the root's `next`.
VESK_API OP* Vesk_op_linklist(OP* op);
VESK_API void Vesk_finalize_optree(OP* root);

inline constexpr U32 LVALUE_NO_ERROR = 0x1;  // give null for what cannot be modified, and report nothing

// Marks an op as modified by one of the given type; OP_NULL stands for `local`.
VESK_API OP* Vesk_op_lvalue_flags(OP* op, I32 type, U32 flags);
// Marks an op as dereferenced by one of the given type, so that it autovivifies.
VESK_API OP* Vesk_doref(OP* op, I32 type, bool set_ref);

inline OP* as_lvalue(OP* op, I32 type) { return Vesk_op_lvalue_flags(op, type, 0); }
inline OP* as_dereferenced(OP* op, I32 type) { return Vesk_doref(op, type, true); }

// ---- Expressions

VESK_API OP* Vesk_newSVREF(OP* op);
VESK_API OP* Vesk_newAVREF(OP* op);
VESK_API OP* Vesk_newHVREF(OP* op);
VESK_API OP* Vesk_newCVREF(I32 flags, OP* op);
VESK_API OP* Vesk_newGVREF(I32 type, OP* op);
// What was read as a scalar variable turns out to name the array or hash of an element.
VESK_API OP* Vesk_oopsAV(OP* op);
VESK_API OP* Vesk_oopsHV(OP* op);
VESK_API OP* Vesk_newANONLIST(OP* elements);
VESK_API OP* Vesk_newANONHASH(OP* elements);
VESK_API OP* Vesk_newSLICEOP(I32 flags, OP* subscript, OP* list);
VESK_API OP* Vesk_jmaybe(OP* subscript);  // a list as a hash key is joined with $;
VESK_API OP* Vesk_sawparens(OP* op);
VESK_API OP* Vesk_invert(OP* op);
VESK_API OP* Vesk_dofile(OP* term, I32 force_builtin);
// The glob of a sub that replaces the built-in of this name, in the current package or for all; or null.
GV* find_override(std::string_view name);

// The type is 0 for a plain assignment, else the operator of a compound one.
VESK_API OP* Vesk_newASSIGNOP(I32 flags, OP* left, I32 type, OP* right);
VESK_API OP* Vesk_newLOGOP(I32 type, I32 flags, OP* first, OP* other);
VESK_API OP* Vesk_newCONDOP(I32 flags, OP* condition, OP* if_true, OP* if_false);
VESK_API OP* Vesk_newRANGE(I32 flags, OP* left, OP* right);

// The type is OP_NOT for !~.
VESK_API OP* Vesk_bind_match(I32 type, OP* left, OP* right);
// Gives a pattern op its pattern and, as the last element of the expression, its replacement.
VESK_API OP* Vesk_pmruntime(OP* op, OP* expression, bool is_pattern);
// Enters a match-once op in its package, where reset finds it.
void register_match_once(PMOP* op, HV* stash);

// ---- Declarations

VESK_API PadOffset Vesk_allocmy(const char* name, STRLEN length, U32 flags);
VESK_API OP* Vesk_my_attrs(OP* variables, OP* attributes);
VESK_API OP* Vesk_localize(OP* variables, I32 is_lexical);
VESK_API void Vesk_package(OP* name);
VESK_API void Vesk_package_version(OP* version);
VESK_API void Vesk_utilize(I32 is_use, I32 floor, OP* version, OP* name, OP* arguments);

enum : U32 {
    LOAD_MODULE_DENY = 0x1,  // as by "no"
    LOAD_MODULE_NO_IMPORT = 0x2,
    LOAD_MODULE_IMPORT_OPS = 0x4,  // the import list is one op
};

// As by "use". Takes over the name, the version (which may be null) and the import list, which ends with a null SV*.
VESK_API void Vesk_load_module(U32 flags, SV* name, SV* version, ...);
VESK_API void Vesk_vload_module(U32 flags, SV* name, SV* version, va_list* arguments);

// ---- Statements and blocks

// Takes over the label, a block of Vesk_malloc; SvFlag::UTF8 in the flags describes it.
VESK_API OP* Vesk_newSTATEOP(I32 flags, char* label, OP* statement);
VESK_API I32 Vesk_block_start(I32 full);  // returns the floor for Vesk_block_end
VESK_API OP* Vesk_block_end(I32 floor, OP* statements);
VESK_API OP* Vesk_op_scope(OP* block);
// The block of an else, which always has a frame of its own.
OP* else_block(OP* block);
VESK_API void Vesk_newPROG(OP* statements);
// Hands the file just compiled to DB::postponed, when the debugger asks for that and defines it.
void tell_debugger_of_file();

VESK_API OP* Vesk_newLOOPOP(I32 flags, I32 debuggable, OP* condition, OP* block);
VESK_API OP* Vesk_newWHILEOP(I32 flags, I32 debuggable, LOOP* loop, OP* condition, OP* block, OP* continue_block,
                             I32 has_my);
VESK_API OP* Vesk_newFOROP(I32 flags, OP* variable, OP* list, OP* block, OP* continue_block);
VESK_API OP* Vesk_newLOOPEX(I32 type, OP* label);
VESK_API OP* Vesk_newGIVENOP(OP* subject, OP* block, PadOffset topic);
VESK_API OP* Vesk_newWHENOP(OP* condition, OP* block);  // no condition: default

// The name of a statement's file, as a value and as text; null when it has none.
inline SV* cop_file_sv(const COP* cop) { return cop->file_gv ? cop->file_gv->sv() : nullptr; }
inline char* cop_file(const COP* cop) {
    SV* name = cop_file_sv(cop);
    return name && name->has(SvFlag::pPOK) ? name->pv() : nullptr;
}

// Statements and match-once ops point at their package without counting it. A stash that has such links carries this
// flag, and whoever frees it calls clear_stash_links first, while it still has its magic.
inline constexpr U32 STASH_HAS_LINKS = 0x10000;
void clear_stash_links(HV* stash);

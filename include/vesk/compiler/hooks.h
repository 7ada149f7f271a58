// Where an extension joins the compiler: the optimiser, block boundaries, check routines, and ops of its own.
// A hook that replaces a pointer keeps the old value and calls it.
#pragma once

#include "vesk/compiler/opcodes.h"

using OpVisitor = void (*)(OP* op);

VESK_API OpVisitor VK_peepp;       // optimises a whole chain of ops; Vesk_peep
VESK_API OpVisitor VK_rpeepp;      // is also called for each branch; Vesk_rpeep
VESK_API OpVisitor VK_opfreehook;  // sees each op before it and its kids are freed; null
VESK_API void Vesk_peep(OP* start);
VESK_API void Vesk_rpeep(OP* start);

// Puts a check routine in front of a type's present one, which it stores; does nothing unless *old_checker is null.
VESK_API void Vesk_wrap_op_checker(U32 type, CheckFunction checker, CheckFunction* old_checker);

struct blockhook {
    enum : U32 { START = 0x1, PRE_END = 0x2, POST_END = 0x4, EVAL = 0x8 };

    U32 flags;  // which of the entries are present
    void (*start)(int full);
    void (*pre_end)(OP** block);  // may replace the block
    void (*post_end)(OP** block);
    void (*eval)(OP* op);
};

VESK_API AV* VK_blockhooks;  // the records' addresses as integers, or null; the newest is called first
VESK_API void Vesk_blockhook_register(blockhook* hook);
void call_eval_block_hooks(OP* eval_op);

// Describes the custom ops that have one run function.
struct XOP {
    enum : U32 { NAME = 0x1, DESC = 0x2, CLASS = 0x4, PEEP = 0x8 };

    U32 flags;  // which of the fields are present
    const char* name;
    const char* desc;
    OpClass op_class;
    void (*peep)(OP* op, OP* previous);
};

// The registries are keyed by the run function's address. The last two are the older way to describe an op.
VESK_API HV* VK_custom_ops;
VESK_API HV* VK_custom_op_names;
VESK_API HV* VK_custom_op_descs;

VESK_API void Vesk_custom_op_register(OpFunction function, const XOP* description);
VESK_API const XOP* Vesk_custom_op_xop(const OP* op);  // never null

// An op's short name, or the one that a custom op registered.
const char* op_name(const OP* op);

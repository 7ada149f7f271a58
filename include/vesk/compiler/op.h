// A program is a tree of ops, threaded a second time in the order of execution. `first`, `last` and `sibling` make the
// tree, which owns its ops; `next` and `other` make the thread. Each op carries the function that runs it.
// An op's record is chosen by the constructor that built it, and may outlive a change of its type.
#pragma once

#include "vesk/compiler/opcodes.h"
#include "vesk/values/sv.h"

// The context in which an op, a frame or a call is evaluated.
enum Gimme : U8 { GIMME_UNKNOWN = 0, GIMME_VOID = 1, GIMME_SCALAR = 2, GIMME_LIST = 3 };

namespace OpFlag {
inline constexpr U8 WANT = 0x03;  // a Gimme
inline constexpr U8 VOID = GIMME_VOID;
inline constexpr U8 SCALAR = GIMME_SCALAR;
inline constexpr U8 LIST = GIMME_LIST;
inline constexpr U8 KIDS = 0x04;
inline constexpr U8 PARENS = 0x08;   // was written in parentheses
inline constexpr U8 REF = 0x10;      // the container is wanted, not its content
inline constexpr U8 MOD = 0x20;      // will be modified
inline constexpr U8 STACKED = 0x40;  // an extra operand is on the stack; on a binary operator, the `op=` form
inline constexpr U8 SPECIAL = 0x80;  // each type's own
}  // namespace OpFlag

// The lexical hints, $^H.
namespace Hint {
inline constexpr U32 INTEGER = 0x1;
inline constexpr U32 STRICT_REFS = 0x2;
inline constexpr U32 LOCALE = 0x4;
inline constexpr U32 BYTES = 0x8;
inline constexpr U32 LOCALE_PARTIAL = 0x10;  // the locale, but not for characters
inline constexpr U32 EXPLICIT_STRICT_REFS = 0x20;
inline constexpr U32 EXPLICIT_STRICT_SUBS = 0x40;
inline constexpr U32 EXPLICIT_STRICT_VARS = 0x80;
inline constexpr U32 BLOCK_SCOPE = 0x100;  // the block being compiled needs a scope of its own
inline constexpr U32 STRICT_SUBS = 0x200;
inline constexpr U32 STRICT_VARS = 0x400;
inline constexpr U32 UNICODE_STRINGS = 0x800;
inline constexpr U32 NEW_INTEGER = 0x1000;  // these five: constants of the kind are overloaded
inline constexpr U32 NEW_FLOAT = 0x2000;
inline constexpr U32 NEW_BINARY = 0x4000;
inline constexpr U32 NEW_STRING = 0x8000;
inline constexpr U32 NEW_RE = 0x10000;
inline constexpr U32 LOCALIZE_HINTS_HASH = 0x20000;
inline constexpr U32 LEXICAL_IO_IN = 0x40000;
inline constexpr U32 LEXICAL_IO_OUT = 0x80000;
inline constexpr U32 RE_TAINT = 0x100000;
inline constexpr U32 RE_EVAL = 0x200000;
inline constexpr U32 FILETEST_ACCESS = 0x400000;
inline constexpr U32 UTF8_SOURCE = 0x800000;
inline constexpr U32 NO_OVERLOADING = 0x1000000;
inline constexpr U32 RE_FLAGS = 0x2000000;
inline constexpr int FEATURE_BUNDLE_SHIFT = 26;
inline constexpr U32 FEATURE_BUNDLE = 7u << FEATURE_BUNDLE_SHIFT;
}  // namespace Hint

// What a pattern op adds to the pattern's own flags (regex/flags.h), which fill the low byte.
namespace PmFlag {
inline constexpr U32 PATTERN = 0xFF;
inline constexpr U32 RETAINT = 0x4000;
inline constexpr U32 ONCE = 0x8000;
inline constexpr U32 MAYBE_CONST = 0x10000;   // the replacement has variables, but may still be constant
inline constexpr U32 USED = 0x20000;          // a match-once pattern has matched
inline constexpr U32 CONST = 0x40000;         // the replacement is constant
inline constexpr U32 KEEP = 0x80000;          // /o
inline constexpr U32 GLOBAL = 0x100000;       // /g
inline constexpr U32 CONTINUE = 0x200000;     // /c
inline constexpr U32 EVAL = 0x400000;         // /e
inline constexpr U32 NONDESTRUCT = 0x800000;  // /r
}  // namespace PmFlag

using PadOffset = U32;

// The execution registers.
VESK_API OP* VK_op;       // the op that is running
VESK_API COP* VK_curcop;  // the statement in force; &VK_compiling during compilation
VESK_API PMOP* VK_curpm;  // the pattern op whose captures are in force
VESK_API SV** VK_curpad;  // the running sub's lexicals and targets

// The context of the innermost sub, format or eval.
VESK_API Gimme Vesk_block_gimme();

// Walks an op and its later siblings. The loop's body must not unlink the op that it is given.
struct OpChain {
    OP* op;

    OpChain begin() const { return *this; }
    OpChain end() const { return {nullptr}; }
    OP* operator*() const { return op; }
    void operator++();
    bool operator==(const OpChain&) const = default;
};

struct OP {
    OP* next;
    OP* sibling;
    OpFunction ppaddr;
    PadOffset targ;  // the target's pad slot; a null op's former type; a counted root's count
    OpType type : 9;
    U16 peeped : 1;
    U16 latefree : 1;  // somebody still points at the record: freeing only sets latefreed
    U16 latefreed : 1;
    U16 attached : 1;
    U16 result_read_at_once : 1;  // entersub: the caller reads the value of the result at once, and keeps no hold on it
    U8 flags;
    U8 private_bits;  // compiler/op_private.h

    template <class Record>
    Record* as() {
        return static_cast<Record*>(this);
    }
    template <class Record>
    const Record* as() const {
        return static_cast<const Record*>(this);
    }

    bool is(OpType kind) const { return type == kind; }
    bool was(OpType kind) const { return type == OP_NULL && targ == kind; }
    void retype(OpType kind) {
        type = kind;
        ppaddr = VK_ppaddr[kind];
    }

    bool has(U8 any) const { return flags & any; }
    bool has_private(U8 any) const { return private_bits & any; }
    bool is_assignment() const { return has(OpFlag::STACKED); }

    Gimme want() const { return static_cast<Gimme>(flags & OpFlag::WANT); }
    void set_want(Gimme context) { flags = (flags & ~OpFlag::WANT) | context; }
    Gimme gimme() const { return want() != GIMME_UNKNOWN ? want() : Vesk_block_gimme(); }  // at run time

    SV* target() const { return VK_curpad[targ]; }

    OP* first_kid() const;  // null without KIDS
    OpChain kids() const { return {first_kid()}; }
};
static_assert(sizeof(OP) == 20);

struct UNOP : OP {
    OP* first;
};

struct LOGOP : UNOP {
    OP* other;  // where the branch leads
};

struct BINOP : UNOP {
    OP* last;
};

struct LISTOP : BINOP {};

struct PMOP : LISTOP {
    REGEXP* regex;
    U32 pmflags;
    union {
        OP* repl_root;     // the replacement of s///
        GV* split_target;  // on pushre: the array that split fills, counted
    };
    union {
        OP* repl_start;
        HV* once_stash;  // with ONCE: where reset finds the op; may be null
    };

    bool has_pmflag(U32 any) const { return pmflags & any; }
};

struct LOOP : LISTOP {
    OP* redo_op;
    OP* next_op;
    OP* last_op;
};

struct SVOP : OP {
    SV* sv;  // counted

    GV* gv() const { return reinterpret_cast<GV*>(sv); }
};

// A class that a method call of a constant name has seen, and the sub that the name meant there. Neither link is
// counted: they are only compared, and the sub is taken only while the class's generation vouches for it. A found sub
// is never null while a class is remembered.
struct SeenMethod {
    HV* seen_class;
    U32 seen_generation;
    CV* found;
    U32 checked_at;  // the generation of all classes when the class's own was last seen to stand
};

// The call site keeps the last few classes that it saw, as a call on a list of objects of several classes meets them
// in turn. The newest is first.
inline constexpr int SITE_CLASSES = 4;
struct NAMED_METHOD_OP : SVOP {
    SeenMethod seen[SITE_CLASSES];
};

struct PVOP : OP {
    char* pv;  // owned: a label or a transliteration table
};

// A statement boundary, with all that was lexically in force there.
struct COP : OP {
    U32 line;
    HV* stash;    // a weak link: null once the package has been freed
    GV* file_gv;  // counted; its scalar holds the file's name
    U32 hints;
    U32 seq;
    warnings_bitfield* warnings;
    refcounted_he* hints_hash;

    bool has_hint(U32 any) const { return hints & any; }
};

static_assert(sizeof(UNOP) == 24 && sizeof(LOGOP) == 28 && sizeof(LISTOP) == 28 && sizeof(PMOP) == 44);
static_assert(sizeof(LOOP) == 40 && sizeof(SVOP) == 24 && sizeof(PVOP) == 24 && sizeof(COP) == 48);
static_assert(sizeof(SeenMethod) == 16 && sizeof(NAMED_METHOD_OP) == 88);

// Stands for the statement being compiled; its hints, warnings and hints chain are the compile-time state.
VESK_API COP VK_compiling;
inline constexpr U32& VK_hints = VK_compiling.hints;

inline OP* OP::first_kid() const { return has(OpFlag::KIDS) ? as<UNOP>()->first : nullptr; }
inline void OpChain::operator++() { op = op->sibling; }

// How messages speak of an op: its type's description, or what a custom op registered.
VESK_API const char* Vesk_op_description(const OP* op);

inline bool in_bytes() { return VK_curcop->has_hint(Hint::BYTES); }

// Whether a string is to be taken as UTF-8 characters in the running statement.
inline bool has_characters(const SV* sv) { return sv->is_utf8() && !in_bytes(); }

inline bool is_statement(const OP* op) { return op->is(OP_NEXTSTATE) || op->is(OP_DBSTATE); }

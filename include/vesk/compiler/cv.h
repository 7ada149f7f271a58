// A sub is a value that owns an op tree and its pads, or points at a native function. Its string is its prototype.
// A format is the same record with type PVFM. Closures share their prototype sub's tree, whose root is counted.
#pragma once

#include <optional>

#include "vesk/values/sv.h"

namespace CvFlag {
inline constexpr U16 METHOD = 0x1;
inline constexpr U16 LVALUE = 0x2;
inline constexpr U16 CONST = 0x4;
inline constexpr U16 ISXSUB = 0x8;
inline constexpr U16 WEAKOUTSIDE = 0x10;  // OUTSIDE is not counted
inline constexpr U16 CLONE = 0x20;        // captures lexicals, so each use needs a clone
inline constexpr U16 CLONED = 0x40;
inline constexpr U16 ANON = 0x80;
inline constexpr U16 UNIQUE = 0x100;  // runs once: an eval, a file or a special block
inline constexpr U16 NODEBUG = 0x200;
inline constexpr U16 CVGV_RC = 0x400;    // GV is counted
inline constexpr U16 DYNFILE = 0x1000;   // FILE is owned
inline constexpr U16 AUTOLOAD = 0x2000;  // the string is the autoloaded name, and the prototype lies behind it
inline constexpr U16 BUILTIN_ATTRIBUTES = METHOD | LVALUE;
}  // namespace CvFlag

struct CV : SV {
    struct Body {
        HV* STASH;
        ::MAGIC* MAGIC;
        STRLEN CUR;
        STRLEN LEN;
        HV* COMP_STASH;  // the package it was compiled in; a weak link
        union {
            OP* START;
            union {
                void* pointer;
                SV* sv;
                I32 integer;
            } XSUBANY;  // a native sub's own word
        };
        union {
            OP* ROOT;
            ::XSUB XSUB;
        };
        ::GV* GV;
        char* FILE;
        AV* PADLIST;  // the lexicals' names, then one pad for each depth of recursion
        CV* OUTSIDE;
        U32 OUTSIDE_SEQ;
        U16 FLAGS;
        union {
            I32 DEPTH;
            I32 LINES;  // of a format
        };
    };

    Body& fields() const { return *static_cast<Body*>(body); }
    OP*& start() const { return fields().START; }
    OP*& root() const { return fields().ROOT; }
    GV* gv() const { return fields().GV; }
    AV*& padlist() const { return fields().PADLIST; }
    CV*& outside() const { return fields().OUTSIDE; }
    I32& depth() const { return fields().DEPTH; }
    U16& sub_flags() const { return fields().FLAGS; }
    bool has_sub_flag(U16 any) const { return sub_flags() & any; }

    bool has_body() const { return root() != nullptr; }  // a tree or a native function
    bool is_native() const { return has_sub_flag(CvFlag::ISXSUB); }
    bool is_eval() const { return has_sub_flag(CvFlag::UNIQUE) && !has(SvFlag::FAKE); }

    std::optional<std::string_view> prototype() const {
        if (!has(SvFlag::POK)) return std::nullopt;
        if (!has_sub_flag(CvFlag::AUTOLOAD)) return pv_view();
        return std::string_view{pv_end() + 1, len() - cur() - 2};
    }
};
static_assert(sizeof(CV) == 16 && sizeof(CV::Body) == 56);

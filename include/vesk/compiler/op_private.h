// What the private byte of an op means. The same bit means different things for different op types, so a bit may be
// tested only once the type is known. The compiler sets these bits and the run functions read them.
#pragma once

#include "vesk/base.h"

namespace OpPrivate {

// Most ops: the low bits count the operands that were written.
inline constexpr U8 ARG_COUNT = 0x0f;
inline constexpr U8 ONE_KID = 0x01;  // as the unary and binary constructors leave the count
inline constexpr U8 TWO_KIDS = 0x02;

// Types with OpArgFlags::LEXICAL_TARGET: targ is a lexical variable, and the result is assigned to it.
// match, subst, trans, transr: targ is the lexical topic, which is the subject.
inline constexpr U8 TARGET_MY = 0x10;

// leavesub, leavesublv, leaveeval, leavewrite, leave, scope: the op is a root and targ counts its owners.
inline constexpr U8 REFCOUNTED = 0x40;
// leave: an else block's, which has a frame for its value and its statement, and nothing that a scope would undo
inline constexpr U8 FRAME_ONLY = 0x01;

// Variables, elements, slices and dereferences.
inline constexpr U8 INTRO = 0x80;        // introduced by my or local; also delete local, and a foreach's own variable
inline constexpr U8 PAD_STATE = 0x10;    // padsv, padav, padhv: declared with state
inline constexpr U8 OUR_INTRO = 0x10;    // rv2sv, rv2av, rv2hv, gvsv, enteriter: declared with our
inline constexpr U8 LVAL_DEFER = 0x10;   // aelem, helem: a sub argument, created only when it is assigned to
inline constexpr U8 MAYBE_LVSUB = 0x08;  // may be the result of an lvalue sub
inline constexpr U8 STRICT_REFS = 0x02;  // rv2gv, rv2sv, rv2av, rv2hv, rv2cv, entersub: no symbolic references

// padsv, rv2sv, aelem, helem, entersub: an undefined value becomes a reference of this kind. rv2gv: any kind makes a
// glob, which takes its name from the string in the op's target.
inline constexpr U8 DEREF = 0x60;
inline constexpr U8 DEREF_AV = 0x20;
inline constexpr U8 DEREF_HV = 0x40;
inline constexpr U8 DEREF_SV = 0x60;

// rv2gv
inline constexpr U8 DONT_INIT_GV = 0x04;  // about to be assigned a sub: a stash entry need not become a glob
inline constexpr U8 ALLOW_FAKE = 0x10;    // a copy of a glob may be returned as it is

// rv2cv and entersub
inline constexpr U8 MAY_RETURN_CONSTANT = 0x01;  // rv2cv without NOPAREN: a constant's stash entry will do for its sub
inline constexpr U8 INARGS = 0x01;               // entersub: an lvalue only as the argument of another call
inline constexpr U8 HASTARG = 0x04;              // entersub: a native sub may use the op's target
inline constexpr U8 AMPER = 0x08;                // called with an ampersand: no prototype applies
inline constexpr U8 DB = 0x10;                   // entersub: call through the debugger
inline constexpr U8 NOPAREN = 0x80;              // rv2cv: called without parentheses
inline constexpr U8 LVALUE_CALL = INTRO | INARGS;  // entersub: the bits that tell how the result is used

// gv
inline constexpr U8 EARLY_CV = 0x20;  // names a sub that was not yet declared when it was called

// const
inline constexpr U8 NOVER = 0x02;         // the version of "no VERSION"
inline constexpr U8 SHORTCIRCUIT = 0x04;  // all that is left of a folded logical op
inline constexpr U8 STRICT = 0x08;        // a bareword under strict subs: an error unless somebody claims it
inline constexpr U8 ENTERED = 0x10;       // the lexer has made the symbol
inline constexpr U8 BARE = 0x40;          // a bareword
inline constexpr U8 WARNING = 0x80;

// sassign and aassign
inline constexpr U8 BACKWARDS = 0x40;  // sassign: the target lies under the value
inline constexpr U8 CV_TO_GV = 0x80;   // sassign: a reference to a named sub is assigned to a glob
inline constexpr U8 COMMON = 0x40;     // aassign: the two sides may share variables

// Shifts, bitwise ops and complement
inline constexpr U8 USE_INTEGER = 0x01;  // signed results

// repeat, list, delete, exists, reverse
inline constexpr U8 DOLIST = 0x40;  // repeat: the left operand is a list
inline constexpr U8 GUESSED = 0x40;
inline constexpr U8 SLICE = 0x40;
inline constexpr U8 EXISTS_SUB = 0x40;

// substr
inline constexpr U8 SUBSTR_ARG_COUNT = 0x07;
inline constexpr U8 REPLACEMENT_FIRST = 0x10;  // made from an assignment: the replacement lies under the string

// sort
inline constexpr U8 NUMERIC = 0x01;
inline constexpr U8 INTEGER = 0x02;
inline constexpr U8 REVERSE = 0x04;  // reverse the sorted list
inline constexpr U8 INPLACE = 0x08;  // also reverse: the operand is an array, which takes the result
inline constexpr U8 DESCEND = 0x10;
inline constexpr U8 QSORT = 0x20;
inline constexpr U8 STABLE = 0x40;

// grepstart, mapstart, grepwhile, mapwhile
inline constexpr U8 LEXICAL_TOPIC = 0x02;  // the topic is the lexical in targ
inline constexpr U8 SHARED_FRAME = 0x04;   // the block's statements share one frame for all the turns

// unstack: the loop tests its condition on every turn, by an op that leaves the branch it takes to the run loop
inline constexpr U8 TESTED_TURN = 0x40;

// enteriter and iter
inline constexpr U8 ITER_REVERSED = 0x04;
inline constexpr U8 ITER_TOPIC = 0x08;  // the loop variable is the topic

// flip and flop
inline constexpr U8 LINENUM = 0x40;  // the operand is a constant, compared with the input line number

// last, next, redo, goto, dump
inline constexpr U8 PV_IS_UTF8 = 0x80;  // the label is UTF-8

// match and qr
inline constexpr U8 RUNTIME = 0x40;

// pushre: split fills the lexical array in targ, and with SPLIT_DECLARES brings it into scope as `my` would.
inline constexpr U8 SPLIT_LEXICAL = 0x20;
inline constexpr U8 SPLIT_DECLARES = 0x80;

// trans and transr
inline constexpr U8 FROM_UTF = 0x01;   // with either of these two the op is an SVOP that holds a reference to a swash;
inline constexpr U8 TO_UTF = 0x02;     // without, a PVOP that holds a TransTable
inline constexpr U8 IDENTICAL = 0x04;  // nothing changes: only count
inline constexpr U8 SQUASH = 0x08;
inline constexpr U8 COMPLEMENT = 0x20;
inline constexpr U8 GROWS = 0x40;  // the result may be longer than the subject
inline constexpr U8 DELETE = 0x80;

// entereval
inline constexpr U8 EVAL_HAS_HINTS_HASH = 0x02;  // a copy of the hints hash lies above the source
inline constexpr U8 EVAL_UNICODE = 0x04;         // the source is characters, whatever "use utf8" says
inline constexpr U8 EVAL_BYTES = 0x08;
inline constexpr U8 EVAL_CALLER_HINTS = 0x10;  // take the hints from the running statement, not from targ

// caller, wantarray, runcv
inline constexpr U8 OFF_BY_ONE = 0x80;  // inside a CORE:: sub: look one call further out

// coreargs
inline constexpr U8 MAKES_HANDLE_1 = 0x01;  // the first argument may be made into a handle
inline constexpr U8 MAKES_HANDLE_2 = 0x02;
inline constexpr U8 SCALAR_MODIFIER = 0x40;  // a reference argument must refer to a scalar
inline constexpr U8 PUSHES_MARK = 0x80;

// open and backtick: the lexical default layers
inline constexpr U8 IN_RAW = 0x10;
inline constexpr U8 IN_CRLF = 0x20;
inline constexpr U8 OUT_RAW = 0x40;
inline constexpr U8 OUT_CRLF = 0x80;

// File tests
inline constexpr U8 FT_ACCESS = 0x02;     // ask the system, not the mode bits
inline constexpr U8 FT_STACKED = 0x04;    // the operand is another test, whose stat is reused
inline constexpr U8 FT_STACKING = 0x08;   // another test follows: leave the operand for it
inline constexpr U8 FT_AFTER_TTY = 0x10;  // only -t came before, so there is no stat to reuse

// die and exit
inline constexpr U8 HUSH_VMSISH = 0x40;
inline constexpr U8 EXIT_VMSISH = 0x80;

}  // namespace OpPrivate

// The op constructors take the first private bits in the second byte of their flags argument.
constexpr I32 private_flags(U8 bits) { return bits << 8; }
constexpr U8 private_bits_in(I32 flags) { return static_cast<U8>(flags >> 8); }

// The table of a transliteration whose lists are both bytes: one block, which the op's pv points at.
struct TransTable {
    static constexpr I16 UNMATCHED = -1;  // not in the search list: kept, and not counted
    static constexpr I16 DELETED = -2;
    static constexpr UV SIZE = 256;

    I16 map[SIZE];    // the replacement of each byte, or one of the two marks
    U32 extra_count;  // under COMPLEMENT without DELETE: how many replacement bytes follow the record

    U8* extra() { return reinterpret_cast<U8*>(this + 1); }
    const U8* extra() const { return reinterpret_cast<const U8*>(this + 1); }

    // What a complemented search list makes of a character beyond the map. The last extra byte serves all the rest.
    UV replace_wide(UV character) const {
        if (extra_count == 0) return character;
        UV index = character - SIZE;
        return extra()[index < extra_count ? index : extra_count - 1];
    }
};

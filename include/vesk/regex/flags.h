// The flag words of patterns. One word travels from the pattern op through the compiler into the compiled pattern:
// its low byte (PatternFlag, with the character set in its top three bits) means the same in all three.
#pragma once

#include "vesk/base.h"

namespace PatternFlag {
inline constexpr U32 MULTILINE = 0x1;   // /m
inline constexpr U32 SINGLELINE = 0x2;  // /s
inline constexpr U32 FOLD = 0x4;        // /i
inline constexpr U32 EXTENDED = 0x8;    // /x
inline constexpr U32 KEEPCOPY = 0x10;   // /p
inline constexpr U32 CHARSET = 0xE0;    // see Charset
inline constexpr U32 CHARSET_SHIFT = 5;
inline constexpr U32 STANDARD = MULTILINE | SINGLELINE | FOLD | EXTENDED;
inline constexpr U32 COMPILE_TIME = 0xFF;  // all that the compiler is told about a pattern op
inline constexpr U32 SPLIT = 0x1000000;    // the pattern belongs to a split

inline constexpr char LETTERS[] = "msixp";  // letter n stands for bit n
}  // namespace PatternFlag

// The rules by which \w, \s, \d, \b, the POSIX classes and case folding treat characters outside ASCII.
enum class Charset : U8 {
    depends,       // /d: Unicode's for a UTF-8 subject, else ASCII's
    locale,        // /l
    unicode,       // /u
    ascii,         // /a
    ascii_strict,  // /aa: folding does not cross the edge of ASCII either
};

constexpr Charset charset_of(U32 flags) {
    return static_cast<Charset>((flags & PatternFlag::CHARSET) >> PatternFlag::CHARSET_SHIFT);
}

constexpr U32 with_charset(U32 flags, Charset charset) {
    return (flags & ~PatternFlag::CHARSET) | static_cast<U32>(charset) << PatternFlag::CHARSET_SHIFT;
}

// The modifier that names a character set; nothing for the default.
constexpr const char* charset_letters(Charset charset) {
    constexpr const char* letters[] = {"", "l", "u", "a", "aa"};
    return charset <= Charset::ascii_strict ? letters[static_cast<U8>(charset)] : "?";
}

// A compiled pattern's EXTFLAGS.
namespace RegexFlag {
using PatternFlag::EXTENDED;
using PatternFlag::FOLD;
using PatternFlag::KEEPCOPY;
using PatternFlag::MULTILINE;
using PatternFlag::SINGLELINE;
using PatternFlag::SPLIT;
inline constexpr U32 ANCH_BOL = 0x200;
inline constexpr U32 ANCH_MBOL = 0x400;
inline constexpr U32 ANCH_SBOL = 0x800;
inline constexpr U32 ANCH_GPOS = 0x1000;
inline constexpr U32 GPOS_SEEN = 0x2000;
inline constexpr U32 GPOS_FLOAT = 0x4000;  // \G occurs at a variable offset
inline constexpr U32 LOOKBEHIND_SEEN = 0x8000;
inline constexpr U32 EVAL_SEEN = 0x10000;
inline constexpr U32 CANY_SEEN = 0x20000;
inline constexpr U32 NOSCAN = 0x40000;       // the check substring is anchored
inline constexpr U32 CHECK_ALL = 0x80000;    // to find the check substring is to match the pattern
inline constexpr U32 MATCH_UTF8 = 0x100000;  // the subject of the last match was UTF-8
inline constexpr U32 USE_INTUIT_NOML = 0x200000;
inline constexpr U32 USE_INTUIT_ML = 0x400000;
inline constexpr U32 INTUIT_TAIL = 0x800000;    // the check substring may also stand at the subject's end
inline constexpr U32 COPY_DONE = 0x2000000;     // SUBBEG is a Vesk_malloc block of the pattern's own
inline constexpr U32 TAINTED_SEEN = 0x4000000;  // the last match used tainted data
inline constexpr U32 TAINTED = 0x8000000;
inline constexpr U32 START_ONLY = 0x10000000;  // the pattern is ^
inline constexpr U32 SKIPWHITE = 0x20000000;   // split on a single blank
inline constexpr U32 WHITE = 0x40000000;       // the pattern is \s+
inline constexpr U32 NULL_PATTERN = 0x80000000;

inline constexpr U32 ANCH_START = ANCH_BOL | ANCH_MBOL | ANCH_SBOL;
inline constexpr U32 ANCH = ANCH_START | ANCH_GPOS;
inline constexpr U32 USE_INTUIT = USE_INTUIT_NOML | USE_INTUIT_ML;
}  // namespace RegexFlag

// The flags of an engine's exec operation.
enum : U32 {
    EXEC_COPY_SUBJECT = 0x1,  // on success keep a copy of the subject for the match variables
    EXEC_CHECKED = 0x2,       // intuit_start has already accepted this start
    EXEC_SCREAM = 0x4,        // the subject may carry study tables
    EXEC_IGNORE_POS = 0x8,    // \G is at the start position, not at the subject's pos
    EXEC_NOT_FIRST = 0x10,    // a further match in the same subject: SUBBEG is already right
};

// What is asked of an engine's named_buff and named_buff_iter operations.
namespace NamedBuff {
inline constexpr U32 FETCH = 0x1;
inline constexpr U32 STORE = 0x2;
inline constexpr U32 DELETE = 0x4;
inline constexpr U32 CLEAR = 0x8;
inline constexpr U32 EXISTS = 0x10;
inline constexpr U32 SCALAR = 0x20;
inline constexpr U32 FIRSTKEY = 0x40;
inline constexpr U32 NEXTKEY = 0x80;
inline constexpr U32 ONE = 0x100;  // the view of %+
inline constexpr U32 ALL = 0x200;  // the view of %-
inline constexpr U32 REGNAME = 0x400;
inline constexpr U32 REGNAMES = 0x800;
inline constexpr U32 REGNAMES_COUNT = 0x1000;
}  // namespace NamedBuff

// The numbered buffers that are not groups.
namespace Capture {
inline constexpr I32 PREMATCH = -2;
inline constexpr I32 POSTMATCH = -1;
inline constexpr I32 WHOLE = 0;
}  // namespace Capture

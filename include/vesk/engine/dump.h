// Looking inside the interpreter: escaped strings for messages, one-line summaries and full dumps of values and op
// trees, and the tracing run loop. A dump without a handle argument goes to standard error. Dumping changes no value
// and runs no magic.
#pragma once

#include "vesk/base.h"

// Flags of Vesk_pv_escape and Vesk_pv_pretty.
enum : U32 {
    ESCAPE_QUOTE = 0x0001,           // escape the double quote; the pretty form is wrapped in double quotes
    ESCAPE_ELLIPSIS = 0x0002,        // pretty form: end with "..." when the text was cut
    ESCAPE_ANGLE_BRACKETS = 0x0004,  // pretty form: wrap in < and >, unless quoting
    ESCAPE_FIRST_CHAR = 0x0008,      // one character only, a wide one as bare hexadecimal digits
    ESCAPE_UTF8 = 0x0100,            // the text is UTF-8
    ESCAPE_DETECT_UTF8 = 0x0200,     // the text is UTF-8 if it is valid as such
    ESCAPE_NON_ASCII = 0x0400,       // every character above 127 in hexadecimal
    ESCAPE_ALL = 0x1000,             // every character in hexadecimal
    ESCAPE_NO_BACKSLASH = 0x2000,    // copy what needs no hexadecimal form
    ESCAPE_APPEND = 0x4000,          // do not clear the output first
    ESCAPE_PERCENT = 0x8000,         // escape with % in place of the backslash
};

// Each writes into `out` and returns its text. `max` limits the escaped text, 0 meaning no limit; `used`, unless null,
// receives the number of input bytes that fitted.
VESK_API char* Vesk_pv_escape(SV* out, const char* text, STRLEN count, STRLEN max, STRLEN* used, U32 flags);
VESK_API char* Vesk_pv_pretty(SV* out, const char* text, STRLEN count, STRLEN max, const char* start_colour,
                              const char* end_colour, U32 flags);
// Quoted, and followed by \0 when the buffer of `len` bytes holds a terminator after the `cur` bytes of text.
VESK_API char* Vesk_pv_display(SV* out, const char* text, STRLEN cur, STRLEN len, STRLEN limit);

// A one-line summary, in a temporary.
VESK_API char* Vesk_sv_peek(SV* sv);

VESK_API U16 VK_dumpindent;  // spaces for each level
VESK_API void Vesk_dump_indent(I32 level, VeskIO* file, const char* format, ...);
VESK_API void Vesk_dump_vindent(I32 level, VeskIO* file, const char* format, va_list* args);

// What a value refers to is dumped while nest is below maxnest. Strings are cut at pvlim, unless that is 0.
VESK_API void Vesk_do_sv_dump(I32 level, VeskIO* file, SV* sv, I32 nest, I32 maxnest, bool dumpops, STRLEN pvlim);
VESK_API void Vesk_do_magic_dump(I32 level, VeskIO* file, const MAGIC* mg, I32 nest, I32 maxnest, bool dumpops,
                                 STRLEN pvlim);
VESK_API void Vesk_do_hv_dump(I32 level, VeskIO* file, const char* label, HV* stash);
VESK_API void Vesk_do_gv_dump(I32 level, VeskIO* file, const char* label, GV* gv);
VESK_API void Vesk_do_gvgv_dump(I32 level, VeskIO* file, const char* label, GV* gv);
VESK_API void Vesk_sv_dump(SV* sv);
VESK_API void Vesk_magic_dump(const MAGIC* mg);
VESK_API void Vesk_gv_dump(GV* gv);

// An op is known by a number that it gets when a dump first meets it.
VESK_API HV* VK_op_sequence;
VESK_API U32 VK_op_seq;
VESK_API void Vesk_do_op_dump(I32 level, VeskIO* file, OP* op);
VESK_API void Vesk_do_pmop_dump(I32 level, VeskIO* file, PMOP* op);
VESK_API void Vesk_op_dump(OP* op);
VESK_API void Vesk_pmop_dump(PMOP* op);

// With only_vesk, native and undefined subs are left out.
VESK_API void Vesk_dump_all();
VESK_API void Vesk_dump_all_vesk(bool only_vesk);
VESK_API void Vesk_dump_packsubs(HV* stash);
VESK_API void Vesk_dump_packsubs_vesk(HV* stash, bool only_vesk);
VESK_API void Vesk_dump_sub(GV* gv);
VESK_API void Vesk_dump_sub_vesk(GV* gv, bool only_vesk);
VESK_API void Vesk_dump_form(GV* gv);
VESK_API void Vesk_dump_eval();

// Bits of VK_debug ($^D).
enum : U32 {
    debug_stack = 0x2,
    debug_trace = 0x8,
    debug_profile = 0x40,
    debug_refcounts = 0x40000,
    debug_include_db = 0x80000,  // trace and count the debugger's own statements too
    debug_all_stacks = 0x100000,
    debug_db_recursion = 0x40000000,  // DB::DB may be entered while it is running
};
VESK_API U32 VK_debug;

VESK_API char** VK_watchaddr;
VESK_API char* VK_watchok;
VESK_API U32* VK_profiledata;  // executions of each op type

// The run loop that obeys VK_debug. Store VK_runops_dbg in VK_runops to use it.
VESK_API int Vesk_runops_debug();
VESK_API I32 Vesk_debop(OP* op);
VESK_API void Vesk_watch(char** word);
VESK_API void Vesk_debprofdump();
VESK_API I32 Vesk_debstack();

// Silent: only a debugging build would print through these.
VESK_API void Vesk_deb(const char* format, ...);
VESK_API void Vesk_vdeb(const char* format, va_list* args);
VESK_API I32 Vesk_debstackptrs();
VESK_API void Vesk_deb_stack_all();

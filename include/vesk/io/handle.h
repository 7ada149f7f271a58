// A handle of the language is a glob whose IO slot holds an IO value: an input and an output stream, a directory
// stream, and the counts of lines and pages. The handle is open when it has an input stream, even one opened for
// writing. The output stream is null on a read-only handle and is the input stream on most others; sockets and devices
// have a second stream on the same descriptor.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include "vesk/runtime/magic.h"

// How a handle was opened. A handle that never was has the type 0.
namespace IoType {
inline constexpr char CLOSED = ' ';
inline constexpr char READ = '<';
inline constexpr char WRITE = '>';
inline constexpr char APPEND = 'a';
inline constexpr char READ_WRITE = '+';
inline constexpr char PIPE = '|';
inline constexpr char STANDARD = '-';  // borrows a standard stream, and must not close it
inline constexpr char SOCKET = 's';
}  // namespace IoType

namespace IoFlag {
inline constexpr U8 ARGV_LIST = 0x01;   // reads the argument files in turn
inline constexpr U8 ARGV_FIRST = 0x02;  // ... and has yet to open the first
inline constexpr U8 AUTOFLUSH = 0x04;
inline constexpr U8 PAGE_TOP = 0x08;  // the running write has produced a top of page
inline constexpr U8 UNTAINTED = 0x10;
inline constexpr U8 EMPTY_READ = 0x20;  // has returned a record, so an empty file yields no more
inline constexpr U8 FILTER_DIR = 0x40;  // serves as a source filter: the head holds a buffer and DIRP its state
}  // namespace IoFlag

struct IO : SV {
    struct Body {
        HV* STASH;
        ::MAGIC* MAGIC;
        STRLEN CUR;
        STRLEN LEN;
        IV LINES;  // $.
        VeskIO* OFP;
        DIR* DIRP;
        IV PAGE;        // $%
        IV PAGE_LEN;    // $=
        IV LINES_LEFT;  // $-
        // The names are owned (Vesk_mfree); the globs are not counted.
        char* TOP_NAME;  // $^
        GV* TOP_GV;
        char* FMT_NAME;  // $~
        GV* FMT_GV;
        char* BOTTOM_NAME;
        GV* BOTTOM_GV;
        char TYPE;
        U8 FLAGS;
    };
    static constexpr IV DEFAULT_PAGE_LEN = 60;

    Body& fields() const { return *static_cast<Body*>(body); }
    VeskIO*& ifp() { return value.input; }
    VeskIO* ifp() const { return value.input; }
    VeskIO*& ofp() const { return fields().OFP; }
    DIR*& dirp() const { return fields().DIRP; }
    IV& lines() const { return fields().LINES; }
    char& io_type() const { return fields().TYPE; }
    U8& io_flags() const { return fields().FLAGS; }
    bool has_io_flag(U8 any) const { return io_flags() & any; }
    void set_io_flags(U8 flags) const { io_flags() |= flags; }
    void clear_io_flags(U8 flags) const { io_flags() &= ~flags; }

    MAGIC* tie() const { return find_tie(this, MAGIC_TIEDSCALAR); }
};
static_assert(sizeof(IO) == 16 && sizeof(IO::Body) == 68);

// The well-known handles. Only the default output is counted.
VESK_API GV* VK_defoutgv;
VESK_API GV* VK_last_in_gv;  // the last one read from
VESK_API GV* VK_stdingv;
VESK_API GV* VK_stderrgv;
VESK_API GV* VK_argvgv;
VESK_API GV* VK_argvoutgv;

VESK_API SV* VK_rs;        // $/
VESK_API GV* VK_ofsgv;     // the glob of $,
VESK_API SV* VK_ors_sv;    // the output record separator, or null
VESK_API I32 VK_maxsysfd;  // $^F: higher descriptors are closed by exec

// The argument files, and editing them in place.
VESK_API char* VK_inplace;      // $^I: the backup's suffix or pattern; null when editing is off
VESK_API AV* VK_argvout_stack;  // the default outputs to go back to
VESK_API char* VK_oldname;      // the file being read
VESK_API int VK_lastfd;         // the descriptor of its replacement, or -1
VESK_API mode_t VK_filemode;    // ... and the mode that it is to have

// Formats. An accumulator is a PVFM value that holds text, and counts its lines in LINES.
VESK_API SV* VK_bodytarget;  // $^A
VESK_API SV* VK_toptarget;
VESK_API SV* VK_formtarget;       // the one of those two that is being filled
VESK_API SV* VK_formfeed;         // $^L; null until that is mentioned
VESK_API const char* VK_chopset;  // $:

// Where diagnostics go: the handle STDERR while it is open, else the standard stream.
VESK_API VeskIO* Vesk_error_stream();

// Opens a handle. `text` is the mode, with the name too when there are no values; for a sysopen it is just the name.
// A supplied stream is adopted by a mode that ends in '&'.
VESK_API bool Vesk_do_openn(GV* gv, const char* text, I32 length, bool as_sysopen, int open_flags, int permissions,
                            VeskIO* supplied, SV** values, I32 value_count);
// An explicit close reports a bad handle, sets $? for a pipe and resets the line and page counts.
VESK_API bool Vesk_do_close(GV* gv, bool is_explicit);
VESK_API bool Vesk_io_close(IO* io, bool is_explicit);
// Opens the next of the files that the glob's array names; null when there are no more.
VESK_API VeskIO* Vesk_nextargv(GV* gv);
// Whether a file edited in place was left incomplete since the last call.
bool take_incomplete_edit();

VESK_API bool Vesk_do_print(SV* sv, VeskIO* f);
VESK_API OP* Vesk_do_readline();  // the rest of an op that reads from VK_last_in_gv
VESK_API void Vesk_setdefout(GV* gv);

VESK_API bool Vesk_do_eof(GV* gv);
VESK_API I64 Vesk_do_tell(GV* gv);
VESK_API bool Vesk_do_seek(GV* gv, I64 position, int whence);
VESK_API I64 Vesk_do_sysseek(GV* gv, I64 position, int whence);

// host::OPEN_TEXT when the last of ":raw" and ":crlf" among the layers is ":crlf", else host::OPEN_BINARY.
VESK_API int Vesk_mode_from_discipline(const char* layers, STRLEN length);

// The flags of Vesk_tied_method, whose low two bits are a Gimme.
enum : U32 {
    TIED_GIMME = 0x3,
    TIED_KEEP_VALUES = 0x4,      // the values need not be made mortal
    TIED_VALUES_ON_STACK = 0x8,  // the values are the `count` items from sp[2] on; sp[1] is the handle's place
    TIED_SAY = 0x10,             // the output record separator is "\n" during the call
};

// Calls a method of the object that `tied` is tied to, with `count` values, and ends the running op: the results are
// pushed above sp, VK_stack_sp is stored, and the op's next is returned.
VESK_API OP* Vesk_tied_method(const char* method, SV** sp, SV* tied, const MAGIC* mg, U32 flags, U32 count, ...);

// Sets $? and its raw twin from a wait status, or from -1.
VESK_API void Vesk_set_child_status(I32 raw_status);

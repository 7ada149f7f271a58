// What the dumps share: indented output, lists of flag names, and values shown as text.
#pragma once

#include <span>

#include "vesk/vesk.h"

// An address for "%lx".
template <class Pointer>
unsigned long address(Pointer* pointer) {
    return reinterpret_cast<uintptr_t>(pointer);
}

inline VeskIO* debug_log() { return Vesk_VeskIO_stderr(); }

struct Printer {
    VeskIO* file;
    I32 level;

    // Starts a line.
    template <class... Arguments>
    void line(const char* format, Arguments... arguments) const {
        Vesk_dump_indent(level, file, format, arguments...);
    }
    // Goes on with it.
    template <class... Arguments>
    void more(const char* format, Arguments... arguments) const {
        VeskIO_printf(file, format, arguments...);
    }
    Printer deeper(I32 levels = 1) const { return {file, level + levels}; }
};

// A dump of values, with its limits.
struct ValueDump : Printer {
    I32 nest;
    I32 maxnest;
    bool dumpops;
    STRLEN pvlim;

    bool may_descend() const { return nest < maxnest; }
    void inner(SV* sv, I32 levels = 1) const {
        Vesk_do_sv_dump(level + levels, file, sv, nest + 1, maxnest, dumpops, pvlim);
    }
    void inner_if_allowed(SV* sv, I32 levels = 1) const {
        if (may_descend()) inner(sv, levels);
    }
};

void dump_array(const ValueDump& out, AV* av);
void dump_hash(const ValueDump& out, HV* hv);

struct FlagName {
    U32 bit;
    const char* name;  // with its separator
};

inline void S_append_flag_names(SV* text, U32 flags, std::span<const FlagName> names) {
    for (const FlagName& row : names) {
        if (flags & row.bit) text->append(row.name);
    }
}

inline void append_if(SV* text, bool condition, const char* name) {
    if (condition) text->append(name);
}

// A list whose names each begin with a separator, without the first one.
inline const char* without_leading_separator(const SV* list) { return list->pv() + (list->cur() > 0); }

inline const char* or_null_text(const char* text) { return text ? text : "(null)"; }

// These give text that lives in a temporary.
const char* displayed(std::string_view text, STRLEN buffer_size, STRLEN limit);
const char* displayed_characters(std::string_view utf8);
const char* with_full_stop(const char* format, NV number);  // whatever the locale says
const char* full_name_of(const GV* gv);

// The bytes that were chopped off the front of a string.
inline std::string_view chopped_bytes(const SV* sv) { return {sv->pv() - string_offset(sv), string_offset(sv)}; }

U32 S_op_sequence_number(const OP* op);

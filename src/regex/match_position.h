// What the pattern ops and the matcher agree on beyond the engine's table: a subject's pos, and two private flags.
#pragma once

#include "vesk/vesk.h"

enum : U32 {
    EXEC_PRIVATE_TEXT = 0x100,  // the text is a copy that no script can reach, and no longer the subject's own string
    EXEC_PRIVATE_UTF8 = 0x200,  // that copy is UTF-8
    EXEC_GPOS_CHECKED = 0x400,  // the node that must match at \G has been looked at there
};

inline constexpr I32 NO_POS = -1;

// The record's length is pos, in bytes.
inline MAGIC* find_pos_magic(const SV* subject) { return find_magic(subject, MAGIC_REGEX_GLOBAL); }

inline MAGIC* ensure_pos_magic(SV* subject) {
    if (MAGIC* pos = find_pos_magic(subject)) [[likely]]
        return pos;
    if (subject->is_shared_key()) subject->make_writable();
    MAGIC* pos = Vesk_sv_magicext(subject, nullptr, MAGIC_REGEX_GLOBAL, builtin_vtable(MagicVtable::mglob), nullptr, 0);
    pos->MG_LEN = NO_POS;
    return pos;
}

// What the pattern engine keeps between matches: the buffers that a match works in, which are reused and only grow.
// One match at a time may use them. Whatever may run script code in the middle of a match calls Vesk_save_re_context
// first, inside a scope, so that a nested match starts with buffers of its own.
#pragma once

#include "vesk/base.h"

struct regmatch_slab;
struct re_offs;

struct match_buffers {
    re_offs* offs;                   // the groups of the attempt under way
    const U8** paren_start_scratch;  // where each group was last opened
    U32 scratch_size;                // the entries of both
    U8* cache;                       // one bit for each loop and position that is known to fail
    U32 cache_size;
    regmatch_slab* slabs;  // the stack of backtracking states
};

VESK_API match_buffers VK_reg_state;

// Saves VK_curcop and VK_reg_state until the scope ends, and localises $1, $2 ... of the current match.
VESK_API void Vesk_save_re_context();

// Frees the buffers and clears the record.
void free_match_buffers(match_buffers& buffers);

// Undoes a SAVE_RE_STATE entry, whose payload is a match_buffers record.
inline void restore_re_state(const match_buffers& saved) {
    free_match_buffers(VK_reg_state);
    VK_reg_state = saved;
}

// Saves the captures of rx in *buffer, which is null at first; a COPY_DONE subject moves there too.
VESK_API void Vesk_rxres_save(void** buffer, REGEXP* rx);

// Drops all that a substitution's frame holds. The frame has already been popped.
void release_substitution_frame(CONTEXT* context);

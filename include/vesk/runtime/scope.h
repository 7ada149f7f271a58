// Dynamic scopes and temporaries. The save stack holds typed entries that say how to undo something (runtime/save.h
// pushes them), and a scope is a remembered height of that stack: leaving it, in order or by a die, undoes all above.
// The temporaries stack holds one reference to each mortal; those above the floor go at the next statement boundary.
//
//     enter_scope_with_temporaries();
//     ... call script code, use its results ...
//     leave_scope_with_temporaries();
#pragma once

#include "vesk/values/sv.h"

union SaveEntry {
    void* pointer;
    I32 integer;
    U32 word;
    void (*function)(void*);
};
static_assert(sizeof(SaveEntry) == 4);

VESK_API SaveEntry* VK_savestack;
VESK_API I32 VK_savestack_ix;  // the next free word
VESK_API I32 VK_savestack_max;

VESK_API I32* VK_scopestack;
VESK_API I32 VK_scopestack_ix;  // the number of open scopes
VESK_API I32 VK_scopestack_max;

VESK_API SV** VK_tmps_stack;
VESK_API I32 VK_tmps_ix;  // the top entry, or -1
VESK_API I32 VK_tmps_floor;
VESK_API I32 VK_tmps_max;

VESK_API [[gnu::cold]] void Vesk_push_scope();
VESK_API void Vesk_pop_scope();
VESK_API void Vesk_leave_scope(I32 height);
VESK_API [[gnu::cold]] void Vesk_savestack_grow();
VESK_API void Vesk_savestack_grow_cnt(I32 words);
VESK_API [[gnu::cold]] void Vesk_tmps_grow(I32 count);
VESK_API void Vesk_free_tmps();
void free_temporaries_to_floor();  // the work of Vesk_free_tmps, without a look at the stack's room
VESK_API void Vesk_save_int(int* variable);

// Undoes the save stack down to a height. This may run script code.
[[gnu::always_inline]] inline void unwind_saves(I32 height) {
    if (VK_savestack_ix > height) Vesk_leave_scope(height);
}

inline void enter_scope() {
    if (VK_scopestack_ix == VK_scopestack_max) [[unlikely]]
        return Vesk_push_scope();
    VK_scopestack[VK_scopestack_ix++] = VK_savestack_ix;
}

[[gnu::always_inline]] inline void leave_scope() { unwind_saves(VK_scopestack[--VK_scopestack_ix]); }

// Shields the present mortals until the current scope ends.
inline void raise_temporaries_floor() {
    Vesk_save_int(&VK_tmps_floor);
    VK_tmps_floor = VK_tmps_ix;
}

[[gnu::always_inline]] inline void free_temporaries() {
    if (VK_tmps_ix > VK_tmps_floor) Vesk_free_tmps();
}

// Freeing such a value runs no destructor and no magic, so it may go sooner than its statement ends, and move among
// the temporaries, without anybody seeing. A copy of a magical value is a PVMG with neither magic nor class.
inline bool is_plain_data(const SV* sv) {
    if (!sv || sv->has(SvFlag::ROK | SvFlag::MAGICAL | SvFlag::READONLY)) return false;
    return sv->type() <= SvType::PVNV || (sv->type() == SvType::PVMG && !sv->has_magic_chain() && !sv->is_blessed());
}

inline void reserve_temporaries(I32 count) {
    if (VK_tmps_max - VK_tmps_ix <= count) [[unlikely]]
        Vesk_tmps_grow(count);
}

// Gives a reference to the temporaries stack without marking the value TEMP, so that its buffer is not stolen.
[[gnu::always_inline]] inline void push_temporary(SV* sv) {
    reserve_temporaries(1);
    VK_tmps_stack[++VK_tmps_ix] = sv;
}

// Marks a value that is neither null nor immortal TEMP, and gives the caller's reference to the temporaries stack.
[[gnu::always_inline]] inline SV* make_temporary(SV* sv) {
    push_temporary(sv);
    sv->set_flags(SvFlag::TEMP);
    return sv;
}

// mortal() without the call, for the paths where it is taken for every result.
[[gnu::always_inline]] inline SV* mortal_in_line(SV* sv) { return !sv || sv->is_immortal() ? sv : make_temporary(sv); }

// A new number is never null nor immortal, so it goes to the temporaries without the call that asks.
inline SV* mortal_integer(IV integer) { return make_temporary(Vesk_newSViv(integer)); }
inline SV* mortal_unsigned(UV integer) { return make_temporary(Vesk_newSVuv(integer)); }
inline SV* mortal_number(NV number) { return make_temporary(Vesk_newSVnv(number)); }

// Keeps a value alive until the next statement boundary, whatever script code does to its other owners.
template <class Value>
Value* keep_alive(Value* sv) {
    push_temporary(retain(sv));
    return sv;
}

inline void enter_scope_with_temporaries() {
    enter_scope();
    raise_temporaries_floor();
}

inline void leave_scope_with_temporaries() {
    free_temporaries();
    leave_scope();
}

// Magic hooks the reading, writing, clearing and freeing of a value. A value of type PVMG or above has a chain of MAGIC
// records, newest first, each with a table of handlers; the head's GMG, SMG and RMG flags summarise the chain.
#pragma once

#include "vesk/runtime/magic_kinds.h"
#include "vesk/values/sv.h"

struct magic_vtable {
    int (*get)(SV* sv, MAGIC* mg);
    int (*set)(SV* sv, MAGIC* mg);
    U32 (*len)(SV* sv, MAGIC* mg);
    int (*clear)(SV* sv, MAGIC* mg);
    int (*free)(SV* sv, MAGIC* mg);
    int (*copy)(SV* sv, MAGIC* mg, SV* element, const char* key, I32 key_length);
    int (*dup)(MAGIC* mg, void* parameters);
    int (*local)(SV* fresh, MAGIC* mg);
};
static_assert(sizeof(magic_vtable) == 32);

namespace MgFlag {
inline constexpr U8 TAINTEDDIR = 0x01;  // on an environment element
inline constexpr U8 MINMATCH = 0x01;    // on a match position: the last match was empty
inline constexpr U8 REFCOUNTED = 0x02;  // the record holds a reference to MG_OBJ
inline constexpr U8 GSKIP = 0x04;       // the get handler has run, and is left out of GMG
inline constexpr U8 COPY = 0x08;        // the vtable's copy, dup and local handlers are to be used
inline constexpr U8 DUP = 0x10;
inline constexpr U8 LOCAL = 0x20;
}  // namespace MgFlag

struct MAGIC {
    MAGIC* next;
    const magic_vtable* MG_VIRTUAL;
    U16 MG_PRIVATE;
    char MG_TYPE;
    U8 MG_FLAGS;
    I32 MG_LEN;  // above 0: MG_PTR is an owned copy of this length; HEf_SVKEY: it is a counted SV; else the kind's own
    SV* MG_OBJ;
    char* MG_PTR;

    bool has(U8 flags) const { return MG_FLAGS & flags; }
    template <class Payload>
    Payload* payload() const {
        return reinterpret_cast<Payload*>(MG_PTR);
    }
};
static_assert(sizeof(MAGIC) == 24);

VESK_API void Vesk_sv_magic(SV* sv, SV* object, int type, const char* name, I32 name_length);
VESK_API MAGIC* Vesk_sv_magicext(SV* sv, SV* object, int type, const magic_vtable* vtable, const char* payload,
                                 I32 length);
VESK_API int Vesk_sv_unmagic(SV* sv, int type);
VESK_API int Vesk_sv_unmagicext(SV* sv, int type, const magic_vtable* vtable);

// The newest record of a kind, on a value of any type; null when there is none.
inline MAGIC* find_magic(const SV* sv, int type) {
    if (sv->type() < SvType::PVMG) return nullptr;
    MAGIC* mg = sv->magic();
    while (mg && mg->MG_TYPE != type) mg = mg->next;
    return mg;
}

// The tie of an array, a hash or (with its own kind) a handle; null when it is not tied.
inline MAGIC* find_tie(const SV* sv, MagicType kind = MAGIC_TIED) {
    return sv->has(SvFlag::RMG) ? find_magic(sv, kind) : nullptr;
}

// A tied container and the arrays of capture offsets have no storage: each element is made when it is asked for.
inline bool has_virtual_elements(const SV* container) {
    return find_tie(container) || find_tie(container, MAGIC_REGDATA);
}

// Keeps what a value with get-magic last held, but in private form only.
inline void hide_public_forms(SV* sv) {
    U32 forms = sv->FLAGS & SvFlag::PUBLIC_FORMS;
    if (!forms) return;
    // A form that was only private would come back as public, and the 1 that is cached beside 1.5 would be the value.
    sv->clear_flags(SvFlag::PUBLIC_FORMS | SvFlag::PRIVATE_FORMS);
    sv->set_flags(forms << SvFlag::PRIVATE_SHIFT);
}

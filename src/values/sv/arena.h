// Heads and bodies come from arenas and go back to free lists, so making a value costs a pop or two.
// A free head has the type Freed and links to the next through its body pointer; a free body links through its first
// word.
#pragma once

#include <cstring>

#include "values/malloc/heap.h"
#include "vesk/vesk.h"

struct BodyLayout {
    U8 size;    // of the fields that the type has
    U8 offset;  // of the first of them: the bias of the body pointer
    bool no_upgrade;
    U32 arena_bytes;  // 0: the body is a block of its own

    bool from_arena() const { return arena_bytes && !heap::SANITIZED; }
};

constexpr BodyLayout scalar_fields(size_t from, size_t to, U32 arena_bytes) {
    return {static_cast<U8>(to - from), static_cast<U8>(from), false, arena_bytes};
}

inline constexpr BodyLayout sv_body_table[SV_TYPE_COUNT] = {
    /* Null */ {0, 0, false, 0},
    /* BIND */ {0, 0, true, 0},
    /* IV */ {0, offsetof(scalar_body, IV), false, 0},
    /* NV */ scalar_fields(offsetof(scalar_body, NV), sizeof(scalar_body), 4080),
    /* PV */ scalar_fields(offsetof(scalar_body, CUR), offsetof(scalar_body, IV), 3944),
    /* PVIV */ scalar_fields(offsetof(scalar_body, CUR), offsetof(scalar_body, NV), 3912),
    /* PVNV */ scalar_fields(offsetof(scalar_body, CUR), sizeof(scalar_body), 3828),
    /* PVMG */ scalar_fields(0, sizeof(scalar_body), 4060),
    /* REGEXP */ {sizeof(REGEXP::Body), 0, false, 4048},
    /* PVGV */ {sizeof(scalar_body), 0, true, 4060},  // as PVMG, which a copy of a glob may turn back into
    /* PVLV */ {sizeof(PVLV_body), 0, true, 4048},
    /* PVAV */ {sizeof(AV::Body), 0, true, 4080},
    /* PVHV */ {sizeof(HV::Body), 0, true, 4080},
    /* PVCV */ {sizeof(CV::Body), 0, true, 4032},
    /* PVFM */ {sizeof(CV::Body), 0, true, 0},
    /* PVIO */ {sizeof(IO::Body), 0, true, 1632},
};
static_assert(sizeof(PVGV_body) <= sizeof(scalar_body));

constexpr const BodyLayout& layout_of(SvType type) { return sv_body_table[static_cast<U8>(type)]; }

inline void* displaced(const void* pointer, int bytes) {
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(pointer) + bytes);
}

inline void* take_from_arena(SvType list, const BodyLayout& layout) {
    if (!layout.from_arena()) return Vesk_malloc(layout.size);
    void*& root = VK_body_roots[static_cast<U8>(list)];
    void* block = root ? root : Vesk_more_bodies(list, layout.size, layout.arena_bytes);
    root = *static_cast<void**>(block);
    return block;
}

inline void return_to_arena(SvType list, const BodyLayout& layout, void* block) {
    if (!layout.from_arena()) return Vesk_mfree(block);
    void*& root = VK_body_roots[static_cast<U8>(list)];
    *static_cast<void**>(block) = root;
    root = block;
}

// A zero-filled body for a type from NV up, already biased.
[[gnu::always_inline]] inline void* S_sv_body_take(SvType type) {
    const BodyLayout& layout = layout_of(type);
    return displaced(memset(take_from_arena(type, layout), 0, layout.size), -layout.offset);
}

inline void free_body(SvType type, void* body) {
    const BodyLayout& layout = layout_of(type);
    if (layout.size) return_to_arena(type, layout, displaced(body, layout.offset));
}

// The body of a value of type IV is its own value word.
inline void* body_in_head(SV* sv) { return displaced(&sv->value, -layout_of(SvType::IV).offset); }

[[gnu::cold]] void S_sv_head_new_arena();

// Under the sanitizer a freed head rests for a while before it is used again, and its value word is poisoned.
void quarantine_head(SV* sv);
void unpoison_head(SV* sv);

[[gnu::always_inline]] inline SV* new_head(SvType type = SvType::Null, U32 flags = 0) {
    if (!VK_sv_root) [[unlikely]]
        S_sv_head_new_arena();
    SV* sv = VK_sv_root;
    VK_sv_root = static_cast<SV*>(sv->body);
    VK_sv_count++;
    if constexpr (heap::SANITIZED) unpoison_head(sv);
    *sv = {type == SvType::IV ? body_in_head(sv) : nullptr, 1, static_cast<U32>(type) | flags, {}};
    return sv;
}

[[gnu::always_inline]] inline SV* new_with_body(SvType type, U32 flags = 0) {
    void* body = S_sv_body_take(type);
    SV* sv = new_head(type, flags);
    sv->body = body;
    return sv;
}

// A reference that takes over a count that the referent already has.
[[gnu::always_inline]] inline SV* new_reference_to(SV* referent) {
    SV* sv = new_head(SvType::IV, SvFlag::ROK);
    sv->rv() = referent;
    referent->clear_flags(SvFlag::TEMP);
    return sv;
}

// The final sweep may still come across a head that it has marked, so such a head is never used again.
inline void free_head(SV* sv) {
    bool swept = sv->has(SvFlag::BREAK);
    sv->FLAGS = static_cast<U32>(SvType::Freed) | (sv->FLAGS & SvFlag::BREAK);
    VK_sv_count--;
    if (swept) [[unlikely]]
        return;
    if constexpr (heap::SANITIZED) return quarantine_head(sv);
    sv->body = VK_sv_root;
    VK_sv_root = sv;
}

// Calls `visit` for every live value whose flags under the mask are `wanted`, and counts them.
I32 S_sv_visit_all(void (*visit)(SV*), U32 wanted, U32 mask);

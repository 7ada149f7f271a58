// A glob is a name in a package. Its slots (scalar, array, hash, sub, handle, format) live in a counted glob part,
// which aliased globs share. A stash is a hash of globs; the hash slot of a key that ends in "::" is a nested stash.
// A stash may also hold a plain scalar, the short form of a declared or constant sub, so test is_glob() first.
#pragma once

#include <utility>

#include "vesk/values/av.h"
#include "vesk/values/hv.h"

namespace GvFlag {
inline constexpr U32 INTRO = 0x01;     // the next assignment to the glob is localised
inline constexpr U32 MULTI = 0x02;     // mentioned more than once
inline constexpr U32 ASSUMECV = 0x04;  // a sub was assigned to it
inline constexpr U32 IN_PAD = 0x08;
inline constexpr U32 IMPORTED_SV = 0x10;
inline constexpr U32 IMPORTED_AV = 0x20;
inline constexpr U32 IMPORTED_HV = 0x40;
inline constexpr U32 IMPORTED_CV = 0x80;
inline constexpr U32 IMPORTED = IMPORTED_SV | IMPORTED_AV | IMPORTED_HV | IMPORTED_CV;
}  // namespace GvFlag

// The flags argument of the glob, stash and method lookups.
enum : U32 {
    LOOKUP_EXISTING = 0,
    LOOKUP_ADD = 0x1,              // create what is missing
    LOOKUP_ADD_MULTI = 0x2,        // ... and mark it MULTI
    LOOKUP_ADD_WARN = 0x4,         // ... and warn that it had to be made
    LOOKUP_ADD_IN_EVAL = 0x8,      // ... for code in an eval
    LOOKUP_NO_INIT = 0x10,         // create the entry, but leave a value that is no glob as it is
    LOOKUP_NO_ADD_NO_INIT = 0x20,  // create nothing, and leave such a value as it is
    LOOKUP_NO_EXPAND = 0x40,       // leave a reference as it is
    LOOKUP_UNQUALIFIED = 0x80,     // the name has no package part
    LOOKUP_AUTOLOAD = 0x100,       // methods only
    LOOKUP_CROAK = 0x200,          // methods only
    LOOKUP_ADD_IF_MAGIC = 0x400,   // create only a glob that turns out to be magical
    LOOKUP_NO_GET_MAGIC = 0x800,   // the name's get-magic has run
    LOOKUP_UTF8 = SvFlag::UTF8,
};

struct GP {
    ::SV* SV;
    ::IO* IO;
    ::CV* CV;
    U32 CVGEN;  // 0: CV is the glob's own sub; else the generation in which a method lookup cached it
    U32 REFCNT;
    ::HV* HV;
    ::AV* AV;
    ::CV* FORM;
    ::GV* EGV;  // the glob that the part was made for; not counted
    U32 LINE;
    hek* FILE;
};
static_assert(sizeof(GP) == 44);

struct PVGV_body {
    HV* STASH;
    ::MAGIC* MAGIC;
    U32 FLAGS;
    STRLEN LEN;
    hek* NAME;
    HV* GvSTASH;  // the stash that holds the glob; a weak link
};
static_assert(sizeof(PVGV_body) == 24);

struct GV : SV {
    PVGV_body& fields() const { return *static_cast<PVGV_body*>(body); }
    GP*& gp() { return value.glob; }
    GP* gp() const { return value.glob; }
    hek*& name() const { return fields().NAME; }
    HV*& stash() const { return fields().GvSTASH; }
    U32& glob_flags() const { return fields().FLAGS; }
    bool has_glob_flag(U32 any) const { return glob_flags() & any; }

    // The slots, any of which may be null.
    SV*& sv() const { return gp()->SV; }
    AV*& av() const { return gp()->AV; }
    HV*& hv() const { return gp()->HV; }
    CV*& cv() const { return gp()->CV; }
    IO*& io() const { return gp()->IO; }
    CV*& form() const { return gp()->FORM; }
    CV* own_cv() const { return gp()->CVGEN ? nullptr : cv(); }  // not a cached method
    GV* effective() { return gp()->EGV ? gp()->EGV : this; }

    // The same, filled on first use.
    SV*& ensure_sv();
    AV*& ensure_av();
    HV*& ensure_hv();
    IO*& ensure_io();
};
static_assert(sizeof(GV) == 16);

VESK_API GV* Vesk_gv_add_by_type(GV* gv, SvType slot);

// The handle of something that may be null, or no glob at all.
inline IO* io_of(const SV* gv) { return gv && gv->is_glob() && gv->as<GV>()->gp() ? gv->as<GV>()->io() : nullptr; }

inline SV*& GV::ensure_sv() {
    if (!sv()) [[unlikely]]
        Vesk_gv_add_by_type(this, SvType::Null);
    return sv();
}

inline AV*& GV::ensure_av() {
    if (!av()) [[unlikely]]
        Vesk_gv_add_by_type(this, SvType::PVAV);
    return av();
}

inline HV*& GV::ensure_hv() {
    if (!hv()) [[unlikely]]
        Vesk_gv_add_by_type(this, SvType::PVHV);
    return hv();
}

inline IO*& GV::ensure_io() {
    if (!io_of(this)) [[unlikely]]
        Vesk_gv_add_by_type(this, SvType::PVIO);
    return io();
}

// Whether a stash's entry, which may be null, overrides a built-in.
inline bool holds_imported_sub(SV* entry) {
    if (!entry || !entry->is_glob()) return false;
    return entry->as<GV>()->own_cv() && entry->as<GV>()->has_glob_flag(GvFlag::IMPORTED_CV);
}

// Empties the sub slot if a method lookup filled it.
inline void drop_cached_method(GP* gp) {
    if (std::exchange(gp->CVGEN, 0)) replace_and_release(gp->CV, nullptr);
}

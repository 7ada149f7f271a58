// Finding things by name: globs and stashes in the symbol table, and methods along a class's ancestors.
// A name without a package belongs to the package being compiled, or at run time to that of the running statement;
// punctuation names and a few others always belong to main, and get their magic when they are first mentioned.
// A method that is found in an ancestor is cached in the class's own glob, stamped with a generation (runtime/mro.h).
#pragma once

#include <array>

#include "vesk/runtime/gv.h"

VESK_API HV* VK_stashcache;  // an invocant's spelling -> the address of its stash, not counted
VESK_API I32 VK_gensym;

// Whether lookup flags ask for what is missing to be created.
constexpr bool lookup_creates(U32 flags) {
    return flags & ~(LOOKUP_NO_ADD_NO_INIT | LOOKUP_NO_EXPAND | LOOKUP_UNQUALIFIED | LOOKUP_ADD_IF_MAGIC |
                     LOOKUP_NO_GET_MAGIC | LOOKUP_UTF8);
}

// `slot` is the slot that the caller wants. Under the NO_INIT and NO_EXPAND flags the result may be no glob.
VESK_API GV* Vesk_gv_fetchpvn_flags(const char* name, STRLEN length, U32 flags, SvType slot);
VESK_API GV* Vesk_gv_fetchpv(const char* name, U32 flags, SvType slot);
VESK_API GV* Vesk_gv_fetchsv(SV* name, U32 flags, SvType slot);
VESK_API HV* Vesk_gv_stashpvn(const char* name, U32 length, U32 flags);
VESK_API HV* Vesk_gv_stashpv(const char* name, U32 flags);
VESK_API HV* Vesk_gv_stashsv(SV* name, U32 flags);
// The glob "_<" and a file's name, whose scalar is that name.
VESK_API GV* Vesk_gv_fetchfile(const char* name);
VESK_API GV* Vesk_gv_fetchfile_flags(const char* name, STRLEN length, U32 flags);
VESK_API GV* Vesk_newGVgen_flags(const char* package, U32 flags);

inline GV* find_glob(std::string_view name, U32 flags, SvType slot) {
    return Vesk_gv_fetchpvn_flags(name.data(), name.size(), flags, slot);
}

// The last step of a lookup by the whole name, for a caller that has found the stash of the name's package itself.
GV* find_glob_in_stash(HV* stash, std::string_view whole_name, std::string_view symbol, U32 flags, SvType slot);

inline HV* find_stash(std::string_view name, U32 flags = LOOKUP_EXISTING) {
    return Vesk_gv_stashpvn(name.data(), name.size(), flags);
}

// The last few names that VK_stashcache answered, so that a class named again and again is found without hashing. A
// slot is good only while the cache holds its answer.
struct RecentStash {
    static constexpr size_t ROOM = 26;
    static constexpr size_t SLOTS = 8;

    HV* stash;
    U8 length;
    bool utf8;
    char text[ROOM];

    bool is(std::string_view name, bool name_is_utf8) const {
        return stash && length == name.size() && utf8 == name_is_utf8 && same_bytes(text, name.data(), name.size());
    }
};
static_assert(sizeof(RecentStash) == 32);

using RecentStashes = std::array<RecentStash, RecentStash::SLOTS>;
extern RecentStashes VK_recent_stashes;
// The classes that bless was last given by name. No method call consults them: a name there may be a handle's too.
extern RecentStashes VK_recent_blessings;

// Only a name of this length can be kept, and only in its own slot. The slot is chosen by the length and the first
// and last bytes, whose higher bits are folded in: classes of a family often share their ends and differ in a first
// letter, as S and C do, by bits that the slot number alone would not see.
inline bool can_be_kept(std::string_view name) { return !name.empty() && name.size() <= RecentStash::ROOM; }

template <class Slots>
inline auto& recent_slot(std::string_view name, Slots& slots) {
    constexpr unsigned FOLD = 4;
    size_t mix = name.size() + static_cast<U8>(name.front()) * 3 + static_cast<U8>(name.back()) * 5;
    return slots[(mix ^ (mix >> FOLD)) % RecentStash::SLOTS];
}

// The stash that `slots` keep for a name, or null.
inline HV* recent_stash(const RecentStashes& slots, std::string_view name, bool utf8) {
    if (!can_be_kept(name)) return nullptr;
    const RecentStash& slot = recent_slot(name, slots);
    return slot.is(name, utf8) ? slot.stash : nullptr;
}

// Notes the stash that a name gave, if the name is short enough to be kept.
void remember_stash(RecentStashes& slots, std::string_view name, bool utf8, HV* stash);

// The stash that VK_stashcache has for a scalar and its text, or null.
[[gnu::noinline]] HV* stash_in_cache(const SV* spelling, std::string_view name);

// The same, for a class named again and again first found among the recent names, in line.
inline HV* cached_stash(const SV* spelling, std::string_view name) {
    if (HV* stash = recent_stash(VK_recent_stashes, name, spelling->is_utf8())) return stash;
    return stash_in_cache(spelling, name);
}

// The stash that bless was last given for a name, or null.
inline HV* recently_blessed_stash(std::string_view name, bool utf8) {
    return recent_stash(VK_recent_blessings, name, utf8);
}

// To be called whenever a named stash is released, moved or undefined: the caches hold it under any spelling.
void forget_cached_stashes();

// Turn a scalar into a glob, in place. The short form of a declared or constant sub becomes the glob's sub.
VESK_API void Vesk_gv_init_pvn(SV* sv, HV* stash, const char* name, STRLEN length, U32 flags);
VESK_API void Vesk_gv_init_pv(SV* sv, HV* stash, const char* name, U32 flags);
VESK_API void Vesk_gv_init_sv(SV* sv, HV* stash, SV* name, U32 flags);
// With LOOKUP_ADD there is no old name to release.
VESK_API void Vesk_gv_name_set(GV* gv, const char* name, U32 length, U32 flags);
// Deletes a glob that nothing uses, or shrinks it back to the short form of its constant sub.
VESK_API void Vesk_gv_try_downgrade(GV* gv);

VESK_API GP* Vesk_newGP(GV* gv);
VESK_API GP* Vesk_gp_ref(GP* gp);
// Leaves the glob without a part, even when a destructor gave it a new one meanwhile.
VESK_API void Vesk_gp_free(GV* gv);

VESK_API SV* Vesk_gv_const_sv(SV* glob_or_short_form);
VESK_API void Vesk_cvgv_set(CV* cv, GV* gv);
VESK_API void Vesk_cvstash_set(CV* cv, HV* stash);

// Set `target` to prefix, package, "::" and name; the second for the glob that the part was made for.
VESK_API void Vesk_gv_fullname4(SV* target, const GV* gv, const char* prefix, bool keep_main);
VESK_API void Vesk_gv_efullname4(SV* target, const GV* gv, const char* prefix, bool keep_main);

// Warns of the names that were used only once, in a stash and those nested in it.
VESK_API void Vesk_gv_check(HV* stash);

// The search along the ancestors. From level 0 up the class gets a glob to cache the answer in; levels 0 and -1 go on
// to UNIVERSAL. The _autoload forms answer with the class's glob for the name when only an AUTOLOAD is found.
VESK_API GV* Vesk_gv_fetchmeth_pvn(HV* stash, const char* name, STRLEN length, I32 level, U32 flags);
VESK_API GV* Vesk_gv_fetchmeth_pv(HV* stash, const char* name, I32 level, U32 flags);
VESK_API GV* Vesk_gv_fetchmeth_sv(HV* stash, SV* name, I32 level, U32 flags);
VESK_API GV* Vesk_gv_fetchmeth_pvn_autoload(HV* stash, const char* name, STRLEN length, I32 level, U32 flags);
VESK_API GV* Vesk_gv_fetchmeth_pv_autoload(HV* stash, const char* name, I32 level, U32 flags);
VESK_API GV* Vesk_gv_fetchmeth_sv_autoload(HV* stash, SV* name, I32 level, U32 flags);

// What a method call does. `class_` is a stash, or the name of a class that has none. The name may be qualified, also
// with SUPER. A missing "import" or "unimport" gives &VK_sv_yes, so test is_glob().
VESK_API GV* Vesk_gv_fetchmethod_pvn_flags(SV* class_, const char* name, STRLEN length, U32 flags);
VESK_API GV* Vesk_gv_fetchmethod_pv_flags(SV* class_, const char* name, U32 flags);
VESK_API GV* Vesk_gv_fetchmethod_sv_flags(SV* class_, SV* name, U32 flags);
VESK_API GV* Vesk_gv_fetchmethod_autoload(HV* stash, const char* name, bool autoload);
// The sub that a qualified name, such as SUPER::m, names as a method from the running statement, when it is one with
// a body: what a method call by that name finds whatever the class, with no AUTOLOAD in its place. Null for any other
// name or answer.
CV* qualified_method(SV* name);

// Finds the AUTOLOAD sub's glob, and tells it the name in $AUTOLOAD.
enum : U32 { AUTOLOAD_IS_METHOD = 0x1 };
VESK_API GV* Vesk_gv_autoload_pvn(SV* class_, const char* name, STRLEN length, U32 flags);
VESK_API GV* Vesk_gv_autoload_pv(SV* class_, const char* name, U32 flags);
VESK_API GV* Vesk_gv_autoload_sv(SV* class_, SV* name, U32 flags);

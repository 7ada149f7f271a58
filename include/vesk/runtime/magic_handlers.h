// Running magic, and the built-in handlers. While a handler runs, its value's magic flags are off, so that the handler
// sees a plain value; an entry on the save stack puts them back if it dies.
#pragma once

#include "vesk/runtime/magic.h"

VESK_API magic_vtable VK_magic_vtables[MAGIC_VTABLE_COUNT];
VESK_API magic_vtable* Vesk_get_vtbl(int number);  // null when there is no such table

inline magic_vtable* builtin_vtable(MagicVtable which) { return &VK_magic_vtables[static_cast<U8>(which)]; }

// What MG_PTR of uvar magic points at.
struct uvar_funcs {
    I32 (*get)(IV index, SV* sv);
    I32 (*set)(IV index, SV* sv);
    IV index;
};

VESK_API void Vesk_mg_magical(SV* sv);  // recomputes GMG, SMG and RMG
VESK_API int Vesk_mg_clear(SV* sv);
VESK_API U32 Vesk_mg_length(SV* sv);
VESK_API I32 Vesk_mg_size(SV* sv);  // an array's last index
VESK_API MAGIC* Vesk_mg_find(const SV* sv, int type);
VESK_API MAGIC* Vesk_mg_findext(const SV* sv, int type, const magic_vtable* vtable);
// Gives an element its container's element magic; returns the number of records added.
VESK_API int Vesk_mg_copy(SV* container, SV* element, const char* key, I32 key_length);
VESK_API void Vesk_mg_localize(SV* old, SV* fresh, bool set_magic);
VESK_API int Vesk_mg_free(SV* sv);
VESK_API void Vesk_mg_free_type(SV* sv, int type);
// Runs a record's free handler and frees it, with all it owns. The caller unlinks it.
void S_mg_free_one(SV* sv, MAGIC* mg);

enum : U32 {
    TIE_DISCARD = 0x4,       // no result is wanted
    TIE_UNDEF_ARGS = 0x200,  // pass `count` undefined values
    TIE_FOR_STDERR = 0x400,  // the method prints a message, so its own messages must not come back to it
};
// Calls a method of the tie object, with `count` SV* arguments, on a stack of its own. The result is a mortal, or null.
VESK_API SV* Vesk_magic_methcall(SV* sv, const MAGIC* mg, const char* method, U32 flags, U32 count, ...);
VESK_API int Vesk_magic_nextpack(SV* hv, MAGIC* mg, SV* key);
VESK_API int Vesk_magic_existspack(SV* result, MAGIC* mg);
VESK_API SV* Vesk_magic_scalarpack(HV* hv, MAGIC* mg);

// The object behind a tie. A value that is tied to itself has none, and gets a mortal reference.
inline SV* tie_object(SV* sv, const MAGIC* mg) { return mg->MG_OBJ ? mg->MG_OBJ : mortal(Vesk_newRV(sv)); }

// Creates the element that a deferred element stands for, and makes it the target.
VESK_API void Vesk_vivify_defelem(SV* sv);

VESK_API int Vesk_magic_setamagic(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_getarylen(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_setarylen(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_freearylen_p(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_killbackrefs(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_setcollxfrm(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_setdbline(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_getdefelem(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_setdefelem(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_set_all_env(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_clear_all_env(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_setenv(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_clearenv(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_clearhints(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_sethint(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_clearhint(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_setisa(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_clearisa(SV* av, MAGIC* mg);
VESK_API int Vesk_magic_setmglob(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_getnkeys(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_setnkeys(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_freeovrld(SV* sv, MAGIC* mg);
VESK_API U32 Vesk_magic_sizepack(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_wipepack(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_getpack(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_setpack(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_clearpack(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_getpos(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_setpos(SV* sv, MAGIC* mg);
VESK_API U32 Vesk_magic_regdata_cnt(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_regdatum_get(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_regdatum_set(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_setregexp(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_getsig(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_setsig(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_clearsig(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_getsubstr(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_setsubstr(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_get(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_set(SV* sv, MAGIC* mg);
VESK_API U32 Vesk_magic_len(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_gettaint(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_settaint(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_setutf8(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_getuvar(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_setuvar(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_getvec(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_setvec(SV* sv, MAGIC* mg);
VESK_API int Vesk_magic_setvstring(SV* sv, MAGIC* mg);

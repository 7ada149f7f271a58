// The older, shorter forms of routines that have since gained a flags word or more arguments. They are here for
// extensions that were written against them; the interpreter itself calls the present forms.
#pragma once

#include "vesk/base.h"

// Reading. The 2 forms always convert; the others take a value that is already there. All but _nomg run get-magic.
VESK_API IV Vesk_sv_2iv(SV* sv);
VESK_API UV Vesk_sv_2uv(SV* sv);
VESK_API NV Vesk_sv_2nv(SV* sv);
VESK_API bool Vesk_sv_2bool(SV* sv);
VESK_API char* Vesk_sv_2pv(SV* sv, STRLEN* length);
VESK_API char* Vesk_sv_2pv_nolen(SV* sv);
VESK_API char* Vesk_sv_2pvbyte_nolen(SV* sv);
VESK_API char* Vesk_sv_2pvutf8_nolen(SV* sv);
VESK_API IV Vesk_sv_iv(SV* sv);
VESK_API UV Vesk_sv_uv(SV* sv);
VESK_API NV Vesk_sv_nv(SV* sv);
VESK_API char* Vesk_sv_pv(SV* sv);
VESK_API char* Vesk_sv_pvn(SV* sv, STRLEN* length);
VESK_API char* Vesk_sv_pvn_nomg(SV* sv, STRLEN* length);
VESK_API char* Vesk_sv_pvn_force(SV* sv, STRLEN* length);
VESK_API char* Vesk_sv_pvbyte(SV* sv);
VESK_API char* Vesk_sv_pvbyten(SV* sv, STRLEN* length);
VESK_API char* Vesk_sv_pvutf8(SV* sv);
VESK_API char* Vesk_sv_pvutf8n(SV* sv, STRLEN* length);
VESK_API I32 Vesk_sv_eq(SV* left, SV* right);
VESK_API char* Vesk_sv_collxfrm(SV* sv, STRLEN* length);

// Changing. The _mg forms run set-magic afterwards.
VESK_API void Vesk_sv_setsv(SV* target, SV* source);
VESK_API void Vesk_sv_catpvn(SV* sv, const char* bytes, STRLEN length);
VESK_API void Vesk_sv_catpvn_mg(SV* sv, const char* bytes, STRLEN length);
VESK_API void Vesk_sv_catsv(SV* target, SV* source);
VESK_API void Vesk_sv_catsv_mg(SV* target, SV* source);
VESK_API void Vesk_sv_usepvn(SV* sv, char* buffer, STRLEN length);
VESK_API void Vesk_sv_usepvn_mg(SV* sv, char* buffer, STRLEN length);
VESK_API void Vesk_sv_insert(SV* big, STRLEN offset, STRLEN length, const char* little, STRLEN little_length);
VESK_API void Vesk_sv_force_normal(SV* sv);
VESK_API void Vesk_sv_unref(SV* sv);
VESK_API STRLEN Vesk_sv_utf8_upgrade(SV* sv);
VESK_API void Vesk_sv_nolocking(SV* sv);
VESK_API void Vesk_sv_nounlocking(SV* sv);

// Containers. A negative key length says that the key is UTF-8; a hash of 0 is computed.
VESK_API AV* Vesk_newAV();
VESK_API HV* Vesk_newHV();
VESK_API IO* Vesk_newIO();
VESK_API HE* Vesk_hv_store_ent(HV* hv, SV* key, SV* value, U32 hash);
VESK_API bool Vesk_hv_exists_ent(HV* hv, SV* key, U32 hash);
VESK_API HE* Vesk_hv_fetch_ent(HV* hv, SV* key, I32 lvalue, U32 hash);
VESK_API SV* Vesk_hv_delete_ent(HV* hv, SV* key, I32 flags, U32 hash);
VESK_API SV** Vesk_hv_store_flags(HV* hv, const char* key, I32 length, SV* value, U32 hash, int key_flags);
VESK_API SV** Vesk_hv_store(HV* hv, const char* key, I32 length, SV* value, U32 hash);
VESK_API bool Vesk_hv_exists(HV* hv, const char* key, I32 length);
VESK_API SV** Vesk_hv_fetch(HV* hv, const char* key, I32 length, I32 lvalue);
VESK_API SV* Vesk_hv_delete(HV* hv, const char* key, I32 length, I32 flags);
VESK_API HE* Vesk_hv_iternext(HV* hv);
VESK_API void Vesk_hv_magic(HV* hv, GV* gv, int type);

// Globs, subs and ops.
VESK_API void Vesk_gv_fullname(SV* target, const GV* gv);
VESK_API void Vesk_gv_efullname(SV* target, const GV* gv);
VESK_API void Vesk_gv_fullname3(SV* target, const GV* gv, const char* prefix);
VESK_API void Vesk_gv_efullname3(SV* target, const GV* gv, const char* prefix);
VESK_API GV* Vesk_gv_fetchmethod(HV* stash, const char* name);
VESK_API GV* Vesk_gv_SVadd(GV* gv);
VESK_API GV* Vesk_gv_AVadd(GV* gv);
VESK_API GV* Vesk_gv_HVadd(GV* gv);
VESK_API GV* Vesk_gv_IOadd(GV* gv);
VESK_API OP* Vesk_ref(OP* op, I32 type);
VESK_API CV* Vesk_newSUB(I32 floor, OP* name, OP* prototype, OP* body);
VESK_API const char* Vesk_custom_op_name(const OP* op);
VESK_API const char* Vesk_custom_op_desc(const OP* op);

// The save stack.
VESK_API void Vesk_save_long(long* variable);
VESK_API void Vesk_save_iv(IV* variable);
VESK_API void Vesk_save_nogv(GV* gv);
VESK_API void Vesk_save_list(SV** values, I32 last_index);  // from index 1 on
VESK_API void Vesk_save_freesv(SV* sv);
VESK_API void Vesk_save_mortalizesv(SV* sv);
VESK_API void Vesk_save_freeop(OP* op);
VESK_API void Vesk_save_freepv(char* block);
VESK_API void Vesk_save_op();

// Input and output.
VESK_API bool Vesk_do_open(GV* gv, const char* text, I32 length, int as_sysopen, int open_flags, int permissions,
                           VeskIO* supplied);
VESK_API bool Vesk_do_open9(GV* gv, const char* text, I32 length, int as_sysopen, int open_flags, int permissions,
                            VeskIO* supplied, SV* value, I32 unused_count);
VESK_API int Vesk_do_binmode(VeskIO* f, int type, int open_flags);
VESK_API I32 Vesk_my_stat();
VESK_API I32 Vesk_my_lstat();
VESK_API int Vesk_fprintf_nocontext(VeskIO* f, const char* format, ...);
VESK_API int Vesk_printf_nocontext(const char* format, ...);

// Packing and text.
VESK_API I32 Vesk_unpack_str(const char* pattern, const char* pattern_end, const char* string, const char* unused_start,
                             const char* string_end, char** unused_rest, I32 unused_count, U32 flags);
VESK_API void Vesk_pack_cat(SV* output, const char* pattern, const char* pattern_end, SV** items, SV** items_end,
                            SV*** unused_next, U32 unused_flags);
VESK_API U8* Vesk_uvuni_to_utf8(U8* destination, UV code);
VESK_API bool Vesk_is_utf8_string_loc(const U8* text, STRLEN length, const U8** stop);
VESK_API UV Vesk_to_utf8_fold(const U8* text, U8* buffer, STRLEN* length);
VESK_API UV Vesk_to_utf8_lower(const U8* text, U8* buffer, STRLEN* length);
VESK_API UV Vesk_to_utf8_title(const U8* text, U8* buffer, STRLEN* length);
VESK_API UV Vesk_to_utf8_upper(const U8* text, U8* buffer, STRLEN* length);
VESK_API int Vesk_init_i18nl14n(int print_warnings);
VESK_API NV Vesk_huge();

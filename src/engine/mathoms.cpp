// The older forms of routines, each a call of its successor.
#include <limits>

#include "vesk/vesk.h"

// ---- Reading

IV Vesk_sv_2iv(SV* sv) { return Vesk_sv_2iv_flags(sv, CONV_GET_MAGIC); }
// The conversions named with 2 pass CONV_GET_MAGIC, so a magical scalar is asked for its current
// value before it is read. A caller that has already done that should call the _flags form itself,
// or the magic runs a second time.
UV Vesk_sv_2uv(SV* sv) { return Vesk_sv_2uv_flags(sv, CONV_GET_MAGIC); }
NV Vesk_sv_2nv(SV* sv) { return Vesk_sv_2nv_flags(sv, CONV_GET_MAGIC); }
bool Vesk_sv_2bool(SV* sv) { return Vesk_sv_2bool_flags(sv, CONV_GET_MAGIC); }
char* Vesk_sv_2pv(SV* sv, STRLEN* length) { return Vesk_sv_2pv_flags(sv, length, CONV_GET_MAGIC); }
// The null length means that the caller does not want the size. The call goes through Vesk_sv_2pv
// and so picks up the same magic flag.
char* Vesk_sv_2pv_nolen(SV* sv) { return Vesk_sv_2pv(sv, nullptr); }
char* Vesk_sv_2pvbyte_nolen(SV* sv) { return Vesk_sv_2pvbyte(sv, nullptr); }
char* Vesk_sv_2pvutf8_nolen(SV* sv) { return Vesk_sv_2pvutf8(sv, nullptr); }

// Gives a pointer into the text that the scalar shows, without a copy made here, and fills in the
// size only when length is not null. The const_cast only fits the old return type: the view itself
// was given out for reading.
static char* string_of(SV* sv, STRLEN* length, U32 flags) {
    std::string_view text = sv->text(flags);
    if (length) *length = text.size();
    return const_cast<char*>(text.data());
}

// The three numeric readers call the scalar's own methods, which are given no flag here, so the
// choice about magic is not made at this level.
IV Vesk_sv_iv(SV* sv) { return sv->integer(); }
UV Vesk_sv_uv(SV* sv) { return sv->unsigned_integer(); }
NV Vesk_sv_nv(SV* sv) { return sv->number(); }
char* Vesk_sv_pv(SV* sv) { return Vesk_sv_pvn(sv, nullptr); }
char* Vesk_sv_pvn(SV* sv, STRLEN* length) { return string_of(sv, length, CONV_GET_MAGIC); }
// The one difference from Vesk_sv_pvn is CONV_NONE, for a caller that has already run the get
// magic and must not run it twice.
char* Vesk_sv_pvn_nomg(SV* sv, STRLEN* length) { return string_of(sv, length, CONV_NONE); }
char* Vesk_sv_pvn_force(SV* sv, STRLEN* length) { return Vesk_sv_pvn_force_flags(sv, length, CONV_GET_MAGIC); }
char* Vesk_sv_pvbyte(SV* sv) { return Vesk_sv_pvbyten(sv, nullptr); }
char* Vesk_sv_pvutf8(SV* sv) { return Vesk_sv_pvutf8n(sv, nullptr); }

char* Vesk_sv_pvbyten(SV* sv, STRLEN* length) {
    // The conversion works on the scalar itself and comes first, because it may change the bytes
    // and their number. A pointer or length taken before it could describe the old text.
    Vesk_sv_utf8_downgrade(sv, false);
    return Vesk_sv_pvn(sv, length);
}

char* Vesk_sv_pvutf8n(SV* sv, STRLEN* length) {
    // Same order as in the byte form: convert in place, then read, so that the pointer and length
    // both belong to the upgraded text.
    Vesk_sv_utf8_upgrade(sv);
    return Vesk_sv_pvn(sv, length);
}

I32 Vesk_sv_eq(SV* left, SV* right) { return Vesk_sv_eq_flags(left, right, CONV_GET_MAGIC); }
char* Vesk_sv_collxfrm(SV* sv, STRLEN* length) { return Vesk_sv_collxfrm_flags(sv, length, CONV_GET_MAGIC); }

// ---- Changing

static constexpr U32 BOTH_MAGICS = CONV_GET_MAGIC | CONV_SET_MAGIC;

// Only the get flag is passed, so the source's magic is read, but set magic on the target is not
// asked for. The _mg forms below differ from their plain partners in asking for it.
void Vesk_sv_setsv(SV* target, SV* source) { Vesk_sv_setsv_flags(target, source, CONV_GET_MAGIC); }
void Vesk_sv_catpvn(SV* sv, const char* bytes, STRLEN length) {
    Vesk_sv_catpvn_flags(sv, bytes, length, CONV_GET_MAGIC);
}
void Vesk_sv_catpvn_mg(SV* sv, const char* bytes, STRLEN length) {
    Vesk_sv_catpvn_flags(sv, bytes, length, BOTH_MAGICS);
}
void Vesk_sv_catsv(SV* target, SV* source) { Vesk_sv_catsv_flags(target, source, CONV_GET_MAGIC); }
void Vesk_sv_catsv_mg(SV* target, SV* source) { Vesk_sv_catsv_flags(target, source, BOTH_MAGICS); }
// The old value is replaced and not added to, so there is nothing to read first and neither usepvn
// form passes CONV_GET_MAGIC.
void Vesk_sv_usepvn(SV* sv, char* buffer, STRLEN length) { Vesk_sv_usepvn_flags(sv, buffer, length, CONV_NONE); }
void Vesk_sv_usepvn_mg(SV* sv, char* buffer, STRLEN length) {
    Vesk_sv_usepvn_flags(sv, buffer, length, CONV_SET_MAGIC);
}

void Vesk_sv_insert(SV* big, STRLEN offset, STRLEN length, const char* little, STRLEN little_length) {
    Vesk_sv_insert_flags(big, offset, length, little, little_length, CONV_GET_MAGIC);
}

void Vesk_sv_force_normal(SV* sv) { Vesk_sv_force_normal_flags(sv, CONV_NONE); }
void Vesk_sv_unref(SV* sv) { Vesk_sv_unref_flags(sv, CONV_NONE); }
// The final 0 asks for no extra room beyond what the upgrade needs.
STRLEN Vesk_sv_utf8_upgrade(SV* sv) { return Vesk_sv_utf8_upgrade_flags_grow(sv, CONV_GET_MAGIC, 0); }
// The parameter is unnamed and the body empty, here and in the next function, so a call leaves the
// scalar as it was.
void Vesk_sv_nolocking(SV*) {}
void Vesk_sv_nounlocking(SV*) {}

// ---- Containers

AV* Vesk_newAV() { return new_array(); }
HV* Vesk_newHV() { return new_hash(); }
IO* Vesk_newIO() { return Vesk_newSV_type(SvType::PVIO)->as<IO>(); }

// The _ent forms give the key as a scalar and leave the character key null with length 0 and flags
// 0. Vesk_hv_common's result is cast according to the action: without HV_ACT_RETURN_SLOT it is
// taken as an HE*, with it as an SV**. Changing the action without the cast would misread the
// pointer.
HE* Vesk_hv_store_ent(HV* hv, SV* key, SV* value, U32 hash) {
    return static_cast<HE*>(Vesk_hv_common(hv, key, nullptr, 0, 0, HV_ACT_STORE, value, hash));
}

bool Vesk_hv_exists_ent(HV* hv, SV* key, U32 hash) {
    // No entry is handed out: the result is only turned into true or false.
    return Vesk_hv_common(hv, key, nullptr, 0, 0, HV_ACT_EXISTS, nullptr, hash);
}

HE* Vesk_hv_fetch_ent(HV* hv, SV* key, I32 lvalue, U32 hash) {
    // A nonzero lvalue replaces the plain fetch action and is not added to it. The value argument
    // is null because the caller has none to store.
    return static_cast<HE*>(
        Vesk_hv_common(hv, key, nullptr, 0, 0, lvalue ? HV_ACT_LVALUE : HV_ACT_FETCH, nullptr, hash));
}

SV* Vesk_hv_delete_ent(HV* hv, SV* key, I32 flags, U32 hash) {
    // The caller's flags share one word with the action bits, so a flag that overlaps an action
    // would change what is done.
    return static_cast<SV*>(Vesk_hv_common(hv, key, nullptr, 0, 0, flags | HV_ACT_DELETE, nullptr, hash));
}

// Here the key is characters and a length, so the scalar key is null. The key_flags go through as
// given, while the forms without that parameter leave the key's handling to
// Vesk_hv_common_key_len.
SV** Vesk_hv_store_flags(HV* hv, const char* key, I32 length, SV* value, U32 hash, int key_flags) {
    return static_cast<SV**>(
        Vesk_hv_common(hv, nullptr, key, length, key_flags, HV_ACT_STORE | HV_ACT_RETURN_SLOT, value, hash));
}

SV** Vesk_hv_store(HV* hv, const char* key, I32 length, SV* value, U32 hash) {
    return static_cast<SV**>(Vesk_hv_common_key_len(hv, key, length, HV_ACT_STORE | HV_ACT_RETURN_SLOT, value, hash));
}

bool Vesk_hv_exists(HV* hv, const char* key, I32 length) {
    return Vesk_hv_common_key_len(hv, key, length, HV_ACT_EXISTS, nullptr, 0);
}

SV** Vesk_hv_fetch(HV* hv, const char* key, I32 length, I32 lvalue) {
    // The slot is asked for in both cases, which is what makes the cast to SV** right. With lvalue
    // 0 the action is a fetch, with 1 it is HV_ACT_LVALUE.
    U32 action = HV_ACT_RETURN_SLOT | (lvalue ? HV_ACT_LVALUE : HV_ACT_FETCH);
    return static_cast<SV**>(Vesk_hv_common_key_len(hv, key, length, action, nullptr, 0));
}

SV* Vesk_hv_delete(HV* hv, const char* key, I32 length, I32 flags) {
    return static_cast<SV*>(Vesk_hv_common_key_len(hv, key, length, flags | HV_ACT_DELETE, nullptr, 0));
}

HE* Vesk_hv_iternext(HV* hv) { return Vesk_hv_iternext_flags(hv, 0); }
void Vesk_hv_magic(HV* hv, GV* gv, int type) { Vesk_sv_magic(hv, gv, type, nullptr, 0); }

// ---- Globs, subs and ops

void Vesk_gv_fullname(SV* target, const GV* gv) { Vesk_gv_fullname3(target, gv, target == gv ? "*" : ""); }
// A glob named into itself gets a "*" in front, and a name written to another scalar gets no
// prefix. The test compares the pointers, not the contents.
void Vesk_gv_efullname(SV* target, const GV* gv) { Vesk_gv_efullname3(target, gv, target == gv ? "*" : ""); }
void Vesk_gv_fullname3(SV* target, const GV* gv, const char* prefix) { Vesk_gv_fullname4(target, gv, prefix, true); }
void Vesk_gv_efullname3(SV* target, const GV* gv, const char* prefix) { Vesk_gv_efullname4(target, gv, prefix, true); }
GV* Vesk_gv_fetchmethod(HV* stash, const char* name) { return Vesk_gv_fetchmethod_autoload(stash, name, true); }
// The scalar slot is asked for with SvType::Null, where the other three name the type of the
// container they want.
GV* Vesk_gv_SVadd(GV* gv) { return Vesk_gv_add_by_type(gv, SvType::Null); }
GV* Vesk_gv_AVadd(GV* gv) { return Vesk_gv_add_by_type(gv, SvType::PVAV); }
GV* Vesk_gv_HVadd(GV* gv) { return Vesk_gv_add_by_type(gv, SvType::PVHV); }
GV* Vesk_gv_IOadd(GV* gv) { return Vesk_gv_add_by_type(gv, SvType::PVIO); }
OP* Vesk_ref(OP* op, I32 type) { return Vesk_doref(op, type, true); }

CV* Vesk_newSUB(I32 floor, OP* name, OP* prototype, OP* body) {
    return Vesk_newATTRSUB(floor, name, prototype, nullptr, body);
}

const char* Vesk_custom_op_name(const OP* op) {
    const XOP* custom = Vesk_custom_op_xop(op);
    // The flag decides whether the name field may be used. Without it the general name for
    // OP_CUSTOM is given, so the field is not read.
    return custom->flags & XOP::NAME ? custom->name : VK_op_name[OP_CUSTOM];
}

const char* Vesk_custom_op_desc(const OP* op) {
    const XOP* custom = Vesk_custom_op_xop(op);
    return custom->flags & XOP::DESC ? custom->desc : VK_op_desc[OP_CUSTOM];
}

// ---- The save stack

void Vesk_save_long(long* variable) { push_save_entry(SAVE_LONG, *variable, variable); }
// The value is read at the time of the call, so the save has to come before the variable is
// changed. The pointer is kept until the entry is undone, so the variable must live that long.
void Vesk_save_iv(IV* variable) { push_save_entry(SAVE_IV, *variable, variable); }
void Vesk_save_nogv(GV* gv) { push_save_entry(SAVE_NOGV, gv); }

// Saves values[1] up to and including values[last_index]; values[0] is never touched. With
// last_index 3 three items are saved, with 0 none.
void Vesk_save_list(SV** values, I32 last_index) {
    for (I32 index = 1; index <= last_index; index++) {
        SV* copy = Vesk_newSV(0);
        // The original stays in use after the save, so CONV_NO_STEAL keeps the copy from taking
        // over its contents.
        copy->assign(values[index], CONV_ASSIGN | CONV_NO_STEAL);
        push_save_entry(SAVE_ITEM, values[index], copy);
    }
}

// This and the next three only register work for the end of the scope, so the item stays usable
// until then.
void Vesk_save_freesv(SV* sv) { release_at_scope_end(sv); }
void Vesk_save_mortalizesv(SV* sv) { mortalize_at_scope_end(sv); }
void Vesk_save_freeop(OP* op) { free_op_at_scope_end(op); }
void Vesk_save_freepv(char* block) { free_at_scope_end(block); }
void Vesk_save_op() { save_current_op(); }

// ---- Input and output

bool Vesk_do_open(GV* gv, const char* text, I32 length, int as_sysopen, int open_flags, int permissions,
                  VeskIO* supplied) {
    return Vesk_do_openn(gv, text, length, as_sysopen, open_flags, permissions, supplied, nullptr, 0);
}

bool Vesk_do_open9(GV* gv, const char* text, I32 length, int as_sysopen, int open_flags, int permissions,
                   VeskIO* supplied, SV* value, I32) {
    // The count parameter is ignored and 1 is passed. The address is that of this function's own
    // parameter, so the one-item list is valid only during the call.
    return Vesk_do_openn(gv, text, length, as_sysopen, open_flags, permissions, supplied, &value, 1);
}

int Vesk_do_binmode(VeskIO* f, int type, int open_flags) {
    // The layer is chosen by one bit: with OPEN_BINARY set it is ":raw", otherwise ":crlf",
    // whatever the other bits say.
    return VeskIO_binmode(f, type, open_flags, open_flags & host::OPEN_BINARY ? ":raw" : ":crlf");
}

I32 Vesk_my_stat() { return Vesk_my_stat_flags(CONV_GET_MAGIC); }
I32 Vesk_my_lstat() { return Vesk_my_lstat_flags(CONV_GET_MAGIC); }

int Vesk_fprintf_nocontext(VeskIO* f, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int written = VeskIO_vprintf(f, format, args);
    // The result is kept in a variable because va_end has to run before the function returns.
    va_end(args);
    return written;
}

int Vesk_printf_nocontext(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int written = VeskIO_vprintf(Vesk_VeskIO_stdout(), format, args);
    va_end(args);
    return written;
}

// ---- Packing and text

I32 Vesk_unpack_str(const char* pattern, const char* pattern_end, const char* string, const char*,
                    const char* string_end, char**, I32, U32 flags) {
    // The two unnamed pointers and the unnamed count are dropped, so what a caller puts there has
    // no effect.
    return Vesk_unpackstring(pattern, pattern_end, string, string_end, flags);
}

void Vesk_pack_cat(SV* output, const char* pattern, const char* pattern_end, SV** items, SV** items_end, SV***, U32) {
    Vesk_packlist(output, pattern, pattern_end, items, items_end);
}

U8* Vesk_uvuni_to_utf8(U8* destination, UV code) { return Vesk_uvuni_to_utf8_flags(destination, code, 0); }

bool Vesk_is_utf8_string_loc(const U8* text, STRLEN length, const U8** stop) {
    // The null says that the number of characters is not wanted, only the place where the check
    // stopped.
    return Vesk_is_utf8_string_loclen(text, length, stop, nullptr);
}

UV Vesk_to_utf8_fold(const U8* text, U8* buffer, STRLEN* length) {
    // Folding asks for the full form by flag, while the lower, title and upper forms below pass
    // false in that place.
    return Vesk__to_utf8_fold_flags(text, buffer, length, FOLD_FLAGS_FULL, nullptr);
}

UV Vesk_to_utf8_lower(const U8* text, U8* buffer, STRLEN* length) {
    return Vesk__to_utf8_lower_flags(text, buffer, length, false, nullptr);
}

UV Vesk_to_utf8_title(const U8* text, U8* buffer, STRLEN* length) {
    return Vesk__to_utf8_title_flags(text, buffer, length, false, nullptr);
}

UV Vesk_to_utf8_upper(const U8* text, U8* buffer, STRLEN* length) {
    return Vesk__to_utf8_upper_flags(text, buffer, length, false, nullptr);
}

int Vesk_init_i18nl14n(int print_warnings) { return Vesk_init_i18nl10n(print_warnings); }
NV Vesk_huge() { return std::numeric_limits<NV>::infinity(); }

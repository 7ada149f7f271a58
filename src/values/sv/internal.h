// What the files on scalars share among themselves.
#pragma once

#include "values/malloc/heap.h"
#include "values/sv/arena.h"
#include "vesk/vesk.h"

inline bool is_compiling_statement() { return VK_curcop == &VK_compiling; }

// Whether the type keeps a scalar's integer and number slots, rather than fields of its own in their place.
constexpr bool has_scalar_layout(SvType type) { return type <= SvType::PVLV && type != SvType::REGEXP; }

// Whether the integer slot, not the number slot, has the value.
inline bool is_integer_valued(const SV* sv) {
    return sv->has(SvFlag::IOK) || (sv->FLAGS & (SvFlag::pIOK | SvFlag::pNOK)) == SvFlag::pIOK;
}

inline NV integer_as_number(const SV* sv) { return sv->has(SvFlag::IsUV) ? NV(sv->uv()) : NV(sv->iv()); }

// Whether the value word is a string pointer, null or not.
inline bool has_buffer_slot(const SV* sv) {
    SvType type = sv->type();
    return type >= SvType::PV && type != SvType::PVAV && type != SvType::PVHV && !sv->is_reference() && !sv->is_glob();
}

// Text that is about to be put into `target` may be part of the target's own. Such text is copied to a mortal.
std::string_view detached_from(const SV* target, std::string_view text);

// The usable size of a string buffer asked for with `size` bytes. Knowing it from the request spares a look at the
// block's chunk, which is seldom in the cache. A request too large for any bucket keeps its size for the allocator to
// refuse.
inline STRLEN buffer_size_for(STRLEN size) { return std::max<STRLEN>(heap::good_size(size), size); }

// Puts text into the buffer of a value of type PV or above, and leaves the flags alone. The two may overlap if it fits.
inline void copy_into_buffer(SV* sv, std::string_view text) {
    memmove(sv->reserve(text.size() + 1), text.data(), text.size());
    sv->set_length(text.size());
}

// Makes a value of type PV or above that has no buffer share a key, whose count it takes over.
inline void point_at_key(SV* sv, hek* key) {
    sv->pv() = key->bytes();
    sv->cur() = key->length;
    sv->len() = 0;
    sv->set_flags(SvFlag::READONLY | SvFlag::FAKE | SvFlag::STRING | utf8_flag(key->is_utf8()));
}

inline void copy_taint(SV* target, SV* source) {
    if (is_tainted(source)) target->taint_if_needed();
}

// Invalidates the cache of character offsets, if there is one.
inline void forget_utf8_positions(SV* sv) {
    if (MAGIC* cache = find_magic(sv, MAGIC_UTF8)) Vesk_magic_setutf8(sv, cache);
}

// Dies with the format and the value's type name, and " in " and the running op if there is one.
[[noreturn, gnu::cold]] void croak_about_type(const char* format, const SV* sv);

// A new mortal with a glob's text, as in "*main::x".
SV* glob_text(const SV* gv);

// An overloaded conversion's result; null when there is none, or when it is the same object again.
SV* overloaded_conversion(SV* reference, Overload conversion);

// Warns, if enabled, of an undefined value that is being read, unless that is only to be expected.
[[gnu::cold]] void warn_of_undefined_operand(const SV* sv);

// The glob side of assignment. The target of the second and third is a real glob.
void S_assign_glob_to_glob(SV* target, GV* source);
void S_assign_ref_to_glob(GV* target, SV* reference);
void assign_name_to_glob(GV* target, SV* name);

// Takes apart what makes a value a real glob, but for the SCREAM flag.
void dismantle_glob(GV* gv);

// The well-known handle variables that do not count their glob must let go of one that stops being a glob.
inline void forget_as_handle(const SV* sv) {
    if (sv == VK_last_in_gv) VK_last_in_gv = nullptr;
    if (sv == VK_statgv) VK_statgv = nullptr;
}

// Rises with every change to a class's methods, its inheritance or the overloading.
inline U32 class_generation(const mro_meta& meta) {
    return meta.PKG_GEN + method_generation(meta) + VK_amagic_generation + 1;
}

// A class without DESTROY is remembered as such until its generation moves on.
inline bool is_known_destroyless(const HV* stash) {
    const hv_aux* aux = stash->aux();
    const mro_meta* meta = aux ? aux->mro : nullptr;
    return meta && meta->DESTROYLESS_GEN && meta->DESTROYLESS_GEN == class_generation(*meta);
}

// A class that overloads no operator is remembered as such in the same way.
inline bool is_known_plain(const HV* stash) {
    const hv_aux* aux = stash->aux();
    const mro_meta* meta = aux ? aux->mro : nullptr;
    return meta && meta->PLAIN_GEN && meta->PLAIN_GEN == class_generation(*meta);
}

// Blesses what is most often blessed, a constructor's new hash or array: a container of no magic, in no class yet,
// into a class known to overload nothing. False, with nothing done, for anything else.
[[gnu::always_inline]] inline bool blessed_plainly(SV* reference, HV* stash) {
    constexpr U32 IN_THE_WAY = SvFlag::MAGICAL | SvFlag::READONLY | SvFlag::OBJECT;
    if (!reference->is_reference()) return false;
    SV* object = reference->rv();
    bool is_container = object->type() == SvType::PVHV || object->type() == SvType::PVAV;
    if (!is_container || (object->FLAGS & IN_THE_WAY) || (VK_amagic_generation && !is_known_plain(stash))) return false;
    object->set_flags(SvFlag::OBJECT);
    VK_sv_objcount++;
    replace_and_release(object->blessing(), retain(stash));
    return true;
}

// Every other blessing: reblessing, scalars to upgrade, magic to call, overloading to look up, and the errors.
[[gnu::cold]] void bless_generally(SV* reference, HV* stash);

inline SV* bless_in_line(SV* reference, HV* stash) {
    if (!blessed_plainly(reference, stash)) bless_generally(reference, stash);
    return reference;
}

inline void unbless(SV* sv) {
    sv->clear_flags(SvFlag::OBJECT | SvFlag::OVERLOAD);
    if (sv->type() != SvType::PVIO) VK_sv_objcount--;
    replace_and_release(sv->blessing(), nullptr);
}

// Runs DESTROY and unblesses. With `check`, answers false instead when DESTROY has kept the object.
bool S_sv_call_destroy(SV* sv, bool check);

// Most objects belong to a class whose freeing is known to call nothing, which they leave here.
[[gnu::always_inline]] inline bool call_destroy(SV* sv, bool check) {
    if (VK_destroyhook == Vesk_sv_destroyable && is_known_destroyless(sv->blessing())) [[likely]] {
        unbless(sv);
        return true;
    }
    return S_sv_call_destroy(sv, check);
}

// Sets what is not zero in a body that the value has just been given.
void start_body(SV* sv);

// The same for the commonest new bodies, in line.
inline void start_array_body(AV* av) {
    av->mark_only(AvFlag::REAL);
    av->fill() = av->max() = -1;
}

inline void start_hash_body(HV* hv) {
    constexpr U32 FIRST_BUCKET_MAX = 7;
    hv->mark_only(HvFlag::SHAREKEYS);
    hv->fields().MAX = FIRST_BUCKET_MAX;
}

[[gnu::always_inline]] inline HV* new_empty_hash() {
    HV* hv = new_with_body(SvType::PVHV)->as<HV>();
    start_hash_body(hv);
    return hv;
}

inline void check_string_length(STRLEN length) {
    if (length > IV_MAX) Vesk_croak("panic: sv_setpvn called with negative strlen %ld", length);
}

// Whether a scalar can point at the key's bytes: the key lies in VK_strtab, and in the form that it was given in.
inline bool is_sharable(const hek* key) {
    return !(key->flags() & (KeyFlag::DOWNGRADED | KeyFlag::REHASH | KeyFlag::UNSHARED));
}

// Vesk_sv_utf8_downgrade for a value whose get-magic has run.
bool downgrade_fetched(SV* sv, bool may_fail);

[[gnu::always_inline]] inline SV* new_integer(IV integer, U32 flags) {
    SV* sv = new_head(SvType::IV, flags);
    sv->value.integer = integer;
    return sv;
}

SV* new_copy_of_other(SV* old, U32 flags);

// new_copy() for the paths that copy a value for every result. An integer, the commonest of all, is copied with no
// more than a new head, and any other value out of line.
[[gnu::always_inline]] inline SV* new_copy_in_line(SV* old, U32 flags = CONV_ASSIGN_NO_MAGIC) {
    if (old && (old->FLAGS & (SvFlag::CONTENT | SvFlag::MAGICAL)) == SvFlag::INTEGER) [[likely]]
        return new_integer(old->iv(), SvFlag::INTEGER);
    return new_copy_of_other(old, flags);
}

// Turns `length` bytes of Latin-1 at the end of a string's buffer into UTF-8, and leaves room for `extra` more.
void widen_tail(SV* sv, STRLEN length, STRLEN extra);

// Tears down a live value, and leaves its head with type Null and the count that it had.
void clear_in_place(SV* sv);

// Whether the last reference to the value can go with no code run and nothing else freed: it holds no reference and
// has no magic, and it is no shared key or constant.
inline bool is_plain_to_free(const SV* sv) {
    return sv->type() < SvType::PVMG && !sv->has(SvFlag::ROK | SvFlag::READONLY);
}

// Frees a value that is_plain_to_free(), whose last reference the caller held.
void free_plain_value(SV* sv);

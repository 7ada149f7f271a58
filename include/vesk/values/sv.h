// Every value of the language is an SV: a 16-byte head, and a body whose layout follows the type.
//
// All scalar bodies share one field order. A type allocates only the fields that it has, and the head's body pointer is
// biased back by the fields that it lacks in front, so a field is found at the same place in every type that has it.
// The type of a live value only rises.
//
// A scalar may hold an integer, a number and a string at once. The private flags (pIOK, pNOK, pPOK) say which slots are
// valid; the public ones (IOK, NOK, POK) add that the value really is of that kind. A value with get-magic keeps the
// public ones clear, so that every read takes the slow path and asks the magic.
//
// Values are counted. Whoever creates one holds its first reference, and must release it, store it or make it mortal.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "vesk/base.h"
#include "vesk/values/memory.h"
#include "vesk/values/numeric.h"

enum class SvType : U8 {
    Null,
    BIND,
    IV,
    NV,
    PV,
    PVIV,
    PVNV,
    PVMG,
    REGEXP,
    PVGV,
    PVLV,
    PVAV,
    PVHV,
    PVCV,
    PVFM,
    PVIO,
    Freed = 0xFF
};
inline constexpr U32 SV_TYPE_COUNT = static_cast<U32>(SvType::PVIO) + 1;

// Arrays, hashes and pad names give some of these bits other meanings, named beside their records.
namespace SvFlag {
inline constexpr U32 TYPE = 0xFF;
inline constexpr U32 IOK = 0x100;
inline constexpr U32 NOK = 0x200;
inline constexpr U32 POK = 0x400;
inline constexpr U32 ROK = 0x800;  // the value word is a reference
inline constexpr U32 pIOK = 0x1000;
inline constexpr U32 pNOK = 0x2000;
inline constexpr U32 pPOK = 0x4000;
inline constexpr U32 SCREAM = 0x8000;        // on PVGV and PVLV without pPOK: a real glob
inline constexpr U32 PCS_IMPORTED = SCREAM;  // with ROK: a constant sub in compact form was exported
inline constexpr U32 PADTMP = 0x20000;
inline constexpr U32 PADMY = 0x40000;
inline constexpr U32 PADSTALE = PADTMP;  // with PADMY: the lexical is out of scope
inline constexpr U32 TEMP = 0x80000;     // mortal: on the temporaries stack
inline constexpr U32 OBJECT = 0x100000;
inline constexpr U32 GMG = 0x200000;     // has get-magic
inline constexpr U32 SMG = 0x400000;     // has set-magic
inline constexpr U32 RMG = 0x800000;     // has other magic
inline constexpr U32 FAKE = 0x1000000;   // with READONLY on a string: the buffer is a shared hash key
inline constexpr U32 OOK = 0x2000000;    // the buffer starts before the string
inline constexpr U32 BREAK = 0x4000000;  // swept by global destruction
inline constexpr U32 READONLY = 0x8000000;
inline constexpr U32 OVERLOAD = 0x10000000;  // on a blessed referent: its package overloads
inline constexpr U32 UTF8 = 0x20000000;
inline constexpr U32 VALID = 0x40000000;  // holds a compiled search table
inline constexpr U32 EVALED = VALID;      // on the text of a replacement: it is code
inline constexpr U32 IsUV = 0x80000000;   // the integer slot is unsigned
inline constexpr U32 TAIL = IsUV;         // on a search table: anchored at the end
inline constexpr U32 WEAKREF = IsUV;      // with ROK: the referent's count leaves this reference out

inline constexpr U32 INTEGER = IOK | pIOK;
inline constexpr U32 NUMBER = NOK | pNOK;
inline constexpr U32 STRING = POK | pPOK;
inline constexpr U32 PUBLIC_FORMS = IOK | NOK | POK;
inline constexpr U32 PRIVATE_FORMS = pIOK | pNOK | pPOK;
inline constexpr int PRIVATE_SHIFT = 4;                              // from a public flag to its private one
inline constexpr U32 OK = INTEGER | NUMBER | STRING | ROK | SCREAM;  // any of these: defined
inline constexpr U32 CONTENT = OK | UTF8 | IsUV;                     // all that describes what a scalar holds
inline constexpr U32 MAGICAL = GMG | SMG | RMG;
inline constexpr U32 NEEDS_CARE = READONLY | FAKE | ROK;  // cannot simply be overwritten
}  // namespace SvFlag

// The flags argument of the conversion, copy, set and append routines.
enum : U32 {
    CONV_NONE = 0,
    CONV_IMMEDIATE_UNREF = 0x1,     // a referent is released at once, not through a mortal
    CONV_GET_MAGIC = 0x2,           // run get-magic first
    CONV_DROP_STRING = 0x4,         // a shared string may be dropped rather than copied
    CONV_NO_ENCODING = 0x8,         // a UTF-8 upgrade ignores VK_encoding
    CONV_NO_STEAL = 0x10,           // never take over the source's buffer
    CONV_CONST_RETURN = 0x20,       // the caller will not change the string
    CONV_MUTABLE_RETURN = 0x40,     // the caller will change the string
    CONV_SET_MAGIC = 0x80,          // run set-magic afterwards
    CONV_HAS_TRAILING_NUL = 0x100,  // the adopted buffer already ends in a NUL
    CONV_SHARE_KEYS = 0x200,        // a shared hash key may be shared again
    CONV_COPY_ON_ASSIGN = 0x400,
    CONV_UNDEF_NULL = 0x800,      // the string of an undefined value is null
    CONV_FORCE_UTF8 = 0x1000,     // an upgrade need not look for a high byte first
    CONV_SKIP_OVERLOAD = 0x2000,  // references are not offered to overloaded conversions
    CONV_CAT_BYTES = 0x4000,      // the appended bytes are Latin-1
    CONV_CAT_UTF8 = 0x8000,       // the appended bytes are UTF-8

    CONV_ASSIGN_NO_MAGIC = CONV_SHARE_KEYS | CONV_COPY_ON_ASSIGN,
    CONV_ASSIGN = CONV_GET_MAGIC | CONV_ASSIGN_NO_MAGIC,  // an ordinary assignment
};

struct scalar_body {
    HV* STASH;       // from PVMG: the class of a blessed value, counted
    ::MAGIC* MAGIC;  // from PVMG
    STRLEN CUR;      // from PV: the string's length, without its closing NUL
    STRLEN LEN;      // from PV: the buffer's size; 0 when the buffer is somebody else's
    ::IV IV;         // IV, where it falls on the head's value word, and from PVIV
    ::NV NV;         // NV, and from PVNV
};
static_assert(sizeof(scalar_body) == 28);

// What a PVLV stands for.
enum class LvalueKind : char {
    none = 0,
    substr = 'x',
    vec = 'v',
    pos = '.',
    deferred_element = 'y',
    keys = 'k',
    tied_array_element = 't',
    tied_hash_element = 'T',
};

namespace LvalueFlag {
inline constexpr U8 OFFSET_FROM_END = 0x1;
inline constexpr U8 LENGTH_FROM_END = 0x2;
}  // namespace LvalueFlag

struct PVLV_body : scalar_body {
    STRLEN TARGOFF;
    STRLEN TARGLEN;
    SV* TARG;
    LvalueKind TYPE;
    U8 FLAGS;
};
static_assert(sizeof(PVLV_body) == 44);

struct SV {
    void* body;
    U32 REFCNT;
    U32 FLAGS;
    union {
        char* string;
        SV* referent;
        IV integer;
        SV** array;
        HE** buckets;
        GP* glob;
        VeskIO* input;
    } value;

    SvType type() const { return static_cast<SvType>(FLAGS); }
    void set_type(SvType type) { FLAGS = (FLAGS & ~SvFlag::TYPE) | static_cast<U32>(type); }
    bool has(U32 any) const { return FLAGS & any; }
    bool has_all(U32 all) const { return (FLAGS & all) == all; }
    void set_flags(U32 flags) { FLAGS |= flags; }
    void clear_flags(U32 flags) { FLAGS &= ~flags; }
    void set_flags_if(U32 flags, bool on) { FLAGS = on ? FLAGS | flags : FLAGS & ~flags; }

    template <class Record>
    Record* as() {
        return static_cast<Record*>(this);
    }
    template <class Record>
    const Record* as() const {
        return static_cast<const Record*>(this);
    }

    // The raw slots. The type must have the slot, and the flags say whether it is valid.
    scalar_body& scalar() const { return *static_cast<scalar_body*>(body); }
    PVLV_body& lvalue() const { return *static_cast<PVLV_body*>(body); }
    char*& pv() { return value.string; }
    char* pv() const { return value.string; }
    SV*& rv() { return value.referent; }
    SV* rv() const { return value.referent; }
    STRLEN& cur() const { return scalar().CUR; }
    STRLEN& len() const { return scalar().LEN; }
    IV& iv() const { return scalar().IV; }
    UV& uv() const { return reinterpret_cast<UV&>(scalar().IV); }
    NV& nv() const { return scalar().NV; }
    HV*& blessing() const { return scalar().STASH; }
    MAGIC*& magic() const { return scalar().MAGIC; }
    char* pv_end() const { return pv() + cur(); }
    std::string_view pv_view() const { return {pv(), cur()}; }

    // What the value is. None of these runs magic.
    bool is_defined() const { return has(SvFlag::OK); }
    bool is_reference() const { return has(SvFlag::ROK); }
    bool is_weak_reference() const { return has_all(SvFlag::ROK | SvFlag::WEAKREF); }
    bool is_reference_to(SvType kind) const { return is_reference() && rv()->type() == kind; }
    bool is_blessed() const { return has(SvFlag::OBJECT); }
    bool is_object_reference() const { return is_reference() && rv()->is_blessed(); }
    bool is_overloaded() const { return is_reference() && rv()->has(SvFlag::OVERLOAD); }
    bool is_utf8() const { return has(SvFlag::UTF8); }
    bool is_readonly() const { return has(SvFlag::READONLY); }
    bool is_magical() const { return has(SvFlag::MAGICAL); }
    bool has_magic_chain() const { return type() >= SvType::PVMG && magic(); }
    bool is_signed_integer() const { return (FLAGS & (SvFlag::IOK | SvFlag::IsUV)) == SvFlag::IOK; }
    bool is_pad_temporary() const { return (FLAGS & (SvFlag::PADTMP | SvFlag::PADMY)) == SvFlag::PADTMP; }
    bool is_stale_lexical() const { return has_all(SvFlag::PADSTALE | SvFlag::PADMY); }
    // The type is the low byte of the flags, and a PVLV follows a PVGV: one compare answers for the flags and both.
    bool is_glob() const {
        static_assert(static_cast<U32>(SvType::PVLV) == static_cast<U32>(SvType::PVGV) + 1);
        constexpr U32 TYPE_BYTE = 0xff;
        U32 kind = FLAGS & (SvFlag::SCREAM | SvFlag::pPOK | TYPE_BYTE);
        return kind - (SvFlag::SCREAM | static_cast<U32>(SvType::PVGV)) <= 1;
    }
    bool is_shared_key() const {
        return has_all(SvFlag::READONLY | SvFlag::FAKE) && type() <= SvType::PVLV && type() != SvType::REGEXP &&
               !is_glob();
    }
    bool is_immortal() const;

    // Reading. These convert as needed, so they may warn, run magic and overloads, and die.
    IV integer(U32 flags = CONV_GET_MAGIC);
    UV unsigned_integer(U32 flags = CONV_GET_MAGIC);
    NV number(U32 flags = CONV_GET_MAGIC);
    std::string_view text(U32 flags = CONV_GET_MAGIC);  // is_utf8() tells its encoding afterwards
    const char* c_str(U32 flags = CONV_GET_MAGIC) { return text(flags).data(); }
    bool truth(U32 flags = CONV_GET_MAGIC);
    void get_magic();

    // Writing. Set-magic is left to the caller.
    void set_integer(IV integer);
    void set_unsigned(UV integer);
    void set_number(NV number);
    void set_text(std::string_view bytes);  // keeps the UTF8 flag
    void set_text(std::string_view bytes, bool utf8);
    void set_undef();
    void assign(SV* source, U32 flags = CONV_ASSIGN);
    // Assigns, if that is no more than copying a number, or a strong reference into a scalar that holds none. The
    // flags in `dropping` go in the same store, as a lexical's staleness does when it comes into scope. A target with
    // any of the flags in `refusing` takes nothing, as a lexical that is a temporary: told in the same test.
    bool took_plain_number(const SV* source, U32 dropping = 0, U32 refusing = 0);
    bool took_plain_reference(const SV* source, U32 dropping = 0, U32 refusing = 0);
    bool took_new_reference(SV* referent);  // and for a new one, which takes over a count of the referent
    // Assigns, if that is no more than copying bytes into room it has; from a temporary only when asked to.
    bool took_plain_string(const SV* source, bool copies_temporary = false, U32 refusing = 0);
    bool took_plain_undef(const SV* source);  // the same for an undefined value of no more than a number's kind
    void append(std::string_view bytes);      // as they are, whatever the encoding
    void set_magic();
    // What took_plain_number() would mark the value with; 0 when assigning the source is more than copying a number.
    U32 plain_number_forms(const SV* source, U32 refusing = 0) const;

    // For those who fill the slots themselves.
    void upgrade(SvType at_least);
    void make_writable(U32 flags = CONV_NONE);       // dies when read-only; unshares, and drops a reference
    char* force_string(U32 flags = CONV_GET_MAGIC);  // makes the value a plain string that owns its buffer
    char* reserve(STRLEN size);                      // from type PV; the size counts the closing NUL
    // Whether a string of this length can be written over the buffer as it stands, with its closing NUL.
    bool has_plain_room(STRLEN length) const {
        return type() >= SvType::PV && type() <= SvType::PVMG && !has(SvFlag::NEEDS_CARE) && length < len();
    }
    void set_length(STRLEN length) {
        cur() = length;
        pv()[length] = '\0';
    }
    void set_utf8(bool on) { set_flags_if(SvFlag::UTF8, on); }
    // Fills the integer slot, which the type must have, from a number. The integer passes for the value itself (IOK)
    // only when the number is the value's and is whole and fits 32 bits; else it is only a private form (pIOK).
    void cache_integer(NV number, bool is_the_value);
    void mark_only(U32 forms) { FLAGS = (FLAGS & ~SvFlag::CONTENT) | forms; }
    void mark_only_string() { mark_only(SvFlag::STRING | (FLAGS & SvFlag::UTF8)); }
    void clear_content();  // undefines a value that needs no care
    void taint_if_needed();

private:
    template <SvType commonest, SvType... others>
    bool can_overwrite_as(U32 refusing = 0) const;
};
static_assert(sizeof(SV) == 16);

inline constexpr U32 IMMORTAL_REFCNT = 0x7FFFFFFF;

VESK_API SV VK_sv_undef;
VESK_API SV VK_sv_no;
VESK_API SV VK_sv_yes;
VESK_API SV VK_sv_placeholder;  // the value of a restricted hash's deleted key

VESK_API SV* VK_sv_root;  // the free heads
VESK_API SV* VK_sv_arenaroot;
VESK_API I32 VK_sv_count;
VESK_API I32 VK_sv_objcount;
VESK_API void* VK_body_roots[SV_TYPE_COUNT];  // the free bodies of each type; list 0 holds hash entries
VESK_API void* VK_body_arenas;

VESK_API bool VK_in_clean_objs;           // global destruction is destroying the remaining objects
VESK_API bool VK_in_clean_all;            // ... or sweeping all other values
VESK_API bool (*VK_destroyhook)(SV* sv);  // may the object's DESTROY run?

VESK_API SV* VK_encoding;     // ${^ENCODING}: how byte strings turn into characters; null for Latin-1
VESK_API I8 VK_utf8cache;     // the cache of character offsets: 0 off, 1 on, negative on and checked
VESK_API char* VK_efloatbuf;  // where the formatter writes floating-point numbers
VESK_API STRLEN VK_efloatsize;

VESK_API bool VK_tainting;  // taint checks are on
VESK_API bool VK_tainted;   // the current expression has read tainted data

// Making values.
VESK_API SV* Vesk_newSV(STRLEN length);
VESK_API SV* Vesk_newSV_type(SvType type);
VESK_API SV* Vesk_newSViv(IV integer);
VESK_API SV* Vesk_newSVuv(UV integer);
VESK_API SV* Vesk_newSVnv(NV number);
VESK_API SV* Vesk_newSVpv(const char* text, STRLEN length);  // length 0: up to the NUL
VESK_API SV* Vesk_newSVpvn(const char* bytes, STRLEN length);
VESK_API SV* Vesk_newSVpvn_flags(const char* bytes, STRLEN length, U32 flags);  // SvFlag::UTF8, SvFlag::TEMP
VESK_API SV* Vesk_newSVpvn_share(const char* bytes, I32 length, U32 hash);      // a negative length: UTF-8
VESK_API SV* Vesk_newSVpv_share(const char* text, U32 hash);
VESK_API SV* Vesk_newSVpvf(const char* format, ...);
VESK_API SV* Vesk_vnewSVpvf(const char* format, va_list* arguments);
VESK_API SV* Vesk_newSVhek(const hek* key);
VESK_API SV* Vesk_newSVsv(SV* old);
// A new scalar with a value that may be null. Get-magic runs first, so that a die leaks nothing.
SV* new_copy(SV* old, U32 flags = CONV_ASSIGN_NO_MAGIC);
// Fills the items with new mortal integers that count up from `first`. The temporaries stack has room for them all.
void fill_with_mortal_integers(std::span<SV*> items, IV first);
// Fills the items with new mortal byte strings of one byte each, the bytes in turn. The temporaries stack has room for
// them all.
void fill_with_mortal_bytes(std::span<SV*> items, const char* bytes);
VESK_API SV* Vesk_newRV(SV* referent);
VESK_API SV* Vesk_newRV_noinc(SV* referent);  // takes over the caller's reference
VESK_API SV* Vesk_sv_newmortal();
VESK_API SV* Vesk_sv_mortalcopy(SV* old);
VESK_API SV* Vesk_sv_2mortal(SV* sv);

// Bodies and buffers.
VESK_API void Vesk_sv_upgrade(SV* sv, SvType type);
VESK_API char* Vesk_sv_grow(SV* sv, STRLEN size);
VESK_API int Vesk_sv_backoff(SV* sv);
VESK_API void* Vesk_more_bodies(SvType type, size_t body_size, size_t arena_size);  // refills VK_body_roots[type]
// Frees the buffer of a value of type PV or above if it owns one, and leaves it without. Not for a shared key.
VESK_API void Vesk_sv_free_buffer(SV* sv);
VESK_API void Vesk_sv_force_normal_flags(SV* sv, U32 flags);
VESK_API void Vesk_sv_replace(SV* sv, SV* replacement);
VESK_API void Vesk_sv_reset(const char* letters, HV* stash);

// Counting and freeing.
VESK_API SV* Vesk_sv_newref(SV* sv);
VESK_API void Vesk_sv_free(SV* sv);
VESK_API void Vesk_sv_free2(SV* sv);  // the count has just reached 0
VESK_API void Vesk_sv_clear(SV* sv);
VESK_API void Vesk_sv_clean_objs();
VESK_API I32 Vesk_sv_clean_all();
VESK_API void Vesk_sv_free_arenas();
VESK_API void Vesk_sv_report_used();

// Reading.
VESK_API IV Vesk_sv_2iv_flags(SV* sv, U32 flags);
VESK_API UV Vesk_sv_2uv_flags(SV* sv, U32 flags);
VESK_API NV Vesk_sv_2nv_flags(SV* sv, U32 flags);
VESK_API SV* Vesk_sv_2num(SV* sv);
VESK_API bool Vesk_sv_2bool_flags(SV* sv, U32 flags);
VESK_API bool Vesk_sv_true(SV* sv);
VESK_API char* Vesk_sv_2pv_flags(SV* sv, STRLEN* length, U32 flags);
VESK_API char* Vesk_sv_2pvbyte(SV* sv, STRLEN* length);
VESK_API char* Vesk_sv_2pvutf8(SV* sv, STRLEN* length);
VESK_API IO* Vesk_sv_2io(SV* sv);
VESK_API CV* Vesk_sv_2cv(SV* sv, HV** stash, GV** glob, U32 lookup_flags);
VESK_API I32 Vesk_looks_like_number(SV* sv);

// Setting. The _mg forms run set-magic afterwards.
VESK_API void Vesk_sv_setsv_flags(SV* target, SV* source, U32 flags);
VESK_API void Vesk_sv_setsv_mg(SV* target, SV* source);
VESK_API void Vesk_sv_setiv(SV* sv, IV integer);
VESK_API void Vesk_sv_setiv_mg(SV* sv, IV integer);
VESK_API void Vesk_sv_setuv(SV* sv, UV integer);
VESK_API void Vesk_sv_setuv_mg(SV* sv, UV integer);
VESK_API void Vesk_sv_setnv(SV* sv, NV number);
VESK_API void Vesk_sv_setnv_mg(SV* sv, NV number);
VESK_API void Vesk_sv_setpv(SV* sv, const char* text);
VESK_API void Vesk_sv_setpv_mg(SV* sv, const char* text);
VESK_API void Vesk_sv_setpvn(SV* sv, const char* bytes, STRLEN length);
VESK_API void Vesk_sv_setpvn_mg(SV* sv, const char* bytes, STRLEN length);
VESK_API void Vesk_sv_setpviv(SV* sv, IV integer);
VESK_API void Vesk_sv_setpviv_mg(SV* sv, IV integer);
VESK_API void Vesk_sv_sethek(SV* sv, const hek* key);
VESK_API void Vesk_sv_usepvn_flags(SV* sv, char* buffer, STRLEN length, U32 flags);  // adopts a Vesk_malloc block
VESK_API void Vesk_sv_copypv(SV* target, SV* source);
VESK_API void Vesk_sv_inc(SV* sv);
VESK_API void Vesk_sv_inc_nomg(SV* sv);
VESK_API void Vesk_sv_dec(SV* sv);
VESK_API void Vesk_sv_dec_nomg(SV* sv);

// Changing strings.
VESK_API char* Vesk_sv_pvn_force_flags(SV* sv, STRLEN* length, U32 flags);
VESK_API char* Vesk_sv_pvbyten_force(SV* sv, STRLEN* length);
VESK_API char* Vesk_sv_pvutf8n_force(SV* sv, STRLEN* length);
VESK_API void Vesk_sv_catpvn_flags(SV* sv, const char* bytes, STRLEN length, U32 flags);
VESK_API void Vesk_sv_catsv_flags(SV* sv, SV* source, U32 flags);
VESK_API void Vesk_sv_catpv(SV* sv, const char* text);
VESK_API void Vesk_sv_catpv_flags(SV* sv, const char* text, U32 flags);
VESK_API void Vesk_sv_catpv_mg(SV* sv, const char* text);
VESK_API void Vesk_sv_chop(SV* sv, const char* new_start);
VESK_API void Vesk_sv_insert_flags(SV* big, STRLEN offset, STRLEN length, const char* little, STRLEN little_length,
                                   U32 flags);
VESK_API char* Vesk_sv_gets(SV* sv, VeskIO* handle, I32 append);

// Formatting. Besides printf's directives, "%-p" formats an SV* and "%2p" a hek*.
VESK_API void Vesk_sv_vcatpvfn(SV* sv, const char* format, STRLEN length, va_list* arguments, SV** values, I32 count,
                               bool* maybe_tainted);
VESK_API void Vesk_sv_vsetpvfn(SV* sv, const char* format, STRLEN length, va_list* arguments, SV** values, I32 count,
                               bool* maybe_tainted);
VESK_API void Vesk_sv_setpvf(SV* sv, const char* format, ...);
VESK_API void Vesk_sv_setpvf_mg(SV* sv, const char* format, ...);
VESK_API void Vesk_sv_catpvf(SV* sv, const char* format, ...);
VESK_API void Vesk_sv_catpvf_mg(SV* sv, const char* format, ...);
VESK_API void Vesk_sv_vsetpvf(SV* sv, const char* format, va_list* arguments);
VESK_API void Vesk_sv_vsetpvf_mg(SV* sv, const char* format, va_list* arguments);
VESK_API void Vesk_sv_vcatpvf(SV* sv, const char* format, va_list* arguments);
VESK_API void Vesk_sv_vcatpvf_mg(SV* sv, const char* format, va_list* arguments);

// Encodings, lengths and comparison.
VESK_API STRLEN Vesk_sv_utf8_upgrade_flags_grow(SV* sv, U32 flags, STRLEN extra);
VESK_API bool Vesk_sv_utf8_downgrade(SV* sv, bool may_fail);
VESK_API void Vesk_sv_utf8_encode(SV* sv);
VESK_API bool Vesk_sv_utf8_decode(SV* sv);
VESK_API char* Vesk_sv_recode_to_utf8(SV* sv, SV* encoding);
VESK_API bool Vesk_sv_cat_decode(SV* target, SV* encoding, SV* source, int* offset, const char* terminator,
                                 int terminator_length);

// Mortal copies in the other encoding. Bytes become UTF-8 through VK_encoding unless the flags hold CONV_NO_ENCODING;
// encoded_as_utf8 takes them as Latin-1 and gives ASCII back as it stands. UTF-8 becomes bytes only where every
// character fits one, and otherwise gives nothing.
SV* mortal_upgraded(std::string_view bytes, U32 flags = CONV_NONE);
std::string_view encoded_as_utf8(std::string_view bytes);
std::optional<std::string_view> decoded_to_bytes(std::string_view utf8);

VESK_API STRLEN Vesk_sv_len(SV* sv);
VESK_API STRLEN Vesk_sv_len_utf8(SV* sv);
VESK_API STRLEN Vesk_sv_pos_u2b_flags(SV* sv, STRLEN offset, STRLEN* length, U32 flags);
VESK_API void Vesk_sv_pos_u2b(SV* sv, I32* offset, I32* length);
VESK_API void Vesk_sv_pos_b2u(SV* sv, I32* offset);
VESK_API I32 Vesk_sv_eq_flags(SV* left, SV* right, U32 flags);
VESK_API I32 Vesk_sv_cmp(SV* left, SV* right);
VESK_API I32 Vesk_sv_cmp_flags(SV* left, SV* right, U32 flags);
VESK_API I32 Vesk_sv_cmp_locale(SV* left, SV* right);
VESK_API I32 Vesk_sv_cmp_locale_flags(SV* left, SV* right, U32 flags);

// Byte order. Strings that are compared mostly differ early, where a call of the library would cost more than the
// bytes it looks at; so the first few are compared as big-endian words here.
inline U32 word_in_order(const char* bytes) {
    U32 word;
    std::memcpy(&word, bytes, sizeof word);
    return __builtin_bswap32(word);
}

[[gnu::always_inline]] inline I32 byte_order(std::string_view first, std::string_view second) {
    constexpr size_t EARLY = 16;
    size_t shared = std::min(first.size(), second.size());
    size_t at = 0;
    for (; at + sizeof(U32) <= shared && at < EARLY; at += sizeof(U32)) {
        U32 left = word_in_order(first.data() + at), right = word_in_order(second.data() + at);
        if (left != right) return left < right ? -1 : 1;
    }
    if (at + sizeof(U32) <= shared) {
        if (int order = std::memcmp(first.data() + at, second.data() + at, shared - at))
            return (order > 0) - (order < 0);
    } else {
        for (; at < shared; at++) {
            U8 left = first[at], right = second[at];
            if (left != right) return left < right ? -1 : 1;
        }
    }
    return (first.size() > second.size()) - (first.size() < second.size());
}

// Whether the bytes of two values alone tell their order and their equality: both are strings, of one encoding.
inline bool are_strings_of_one_encoding(const SV* left, const SV* right) {
    return (left->FLAGS & right->FLAGS & SvFlag::POK) && left->is_utf8() == right->is_utf8();
}

VESK_API char* Vesk_sv_collxfrm_flags(SV* sv, STRLEN* length, U32 flags);

// References and objects.
VESK_API SV* Vesk_newSVrv(SV* reference, const char* class_name);
VESK_API SV* Vesk_sv_setref_iv(SV* reference, const char* class_name, IV integer);
VESK_API SV* Vesk_sv_setref_uv(SV* reference, const char* class_name, UV integer);
VESK_API SV* Vesk_sv_setref_nv(SV* reference, const char* class_name, NV number);
VESK_API SV* Vesk_sv_setref_pv(SV* reference, const char* class_name, void* pointer);
VESK_API SV* Vesk_sv_setref_pvn(SV* reference, const char* class_name, const char* bytes, STRLEN length);
// Makes a value that needs no care a reference, and takes over a count on the referent.
void become_reference(SV* sv, SV* referent);
VESK_API SV* Vesk_sv_bless(SV* reference, HV* stash);
VESK_API void Vesk_sv_unref_flags(SV* reference, U32 flags);
VESK_API const char* Vesk_sv_reftype(const SV* referent, bool class_name);
VESK_API SV* Vesk_sv_ref(SV* target, const SV* referent, bool class_name);
VESK_API bool Vesk_sv_isobject(SV* reference);
VESK_API bool Vesk_sv_isa(SV* reference, const char* class_name);
VESK_API SV* Vesk_sv_rvweaken(SV* reference);
VESK_API void Vesk_sv_add_backref(SV* target, SV* referrer);
VESK_API void Vesk_sv_del_backref(SV* target, SV* referrer);
VESK_API void Vesk_sv_kill_backrefs(SV* target, SV* holder);

// What the accessors need of magic; the rest is in runtime/magic.h.
VESK_API int Vesk_mg_get(SV* sv);
VESK_API int Vesk_mg_set(SV* sv);
VESK_API void Vesk_sv_taint(SV* sv);
VESK_API void Vesk_sv_untaint(SV* sv);
VESK_API bool Vesk_sv_tainted(SV* sv);

// Adds a reference. Null is allowed.
template <class Value>
Value* retain(Value* sv) {
    if (sv) ++sv->REFCNT;
    return sv;
}

// Drops a reference. Null is allowed. This may run a DESTROY method, so take the value out of its slot first.
inline void release(SV* sv) {
    if (!sv) return;
    if (sv->REFCNT > 1) [[likely]] {
        --sv->REFCNT;
    } else {
        Vesk_sv_free(sv);
    }
}

// Stores a counted reference in a slot, and only then drops the one that was there.
template <class Value, class New>
void replace_and_release(Value*& slot, New value) {
    Value* old = slot;
    slot = value;
    release(old);
}

// Hands the caller's reference to the temporaries stack, which drops it at the next statement boundary.
template <class Value>
Value* mortal(Value* sv) {
    return static_cast<Value*>(Vesk_sv_2mortal(sv));
}

inline SV* boolean_sv(bool truth) { return truth ? &VK_sv_yes : &VK_sv_no; }
inline SV* or_undef(SV* sv) { return sv ? sv : &VK_sv_undef; }
inline U32 utf8_flag(bool utf8) { return utf8 ? SvFlag::UTF8 : 0; }

inline SV* new_string(std::string_view bytes, bool utf8 = false) {
    return Vesk_newSVpvn_flags(bytes.data(), bytes.size(), utf8_flag(utf8));
}

inline SV* mortal_string(std::string_view bytes, bool utf8 = false) {
    return Vesk_newSVpvn_flags(bytes.data(), bytes.size(), utf8_flag(utf8) | SvFlag::TEMP);
}

// Vesk_newSVsv for the paths that copy at every turn: the common case in line, the rest by the call.
[[gnu::always_inline]] inline SV* copy_of(SV* old) {
    if (!old || old->type() == SvType::Freed) [[unlikely]]
        return Vesk_newSVsv(old);
    return new_copy(old, CONV_NO_STEAL);
}

inline bool string_is_true(std::string_view text) { return text.size() > 1 || (text.size() == 1 && text[0] != '0'); }

// How far the buffer starts before the string. The byte before an OOK string holds the distance, or is 0 and has the
// distance before it in turn.
inline STRLEN string_offset(const SV* sv) {
    if (!sv->has(SvFlag::OOK)) return 0;
    STRLEN offset = as_bytes(sv->pv())[-1];
    if (offset == 0) __builtin_memcpy(&offset, sv->pv() - 1 - sizeof offset, sizeof offset);
    return offset;
}

inline bool SV::is_immortal() const {
    return is_readonly() &&
           (this == &VK_sv_undef || this == &VK_sv_yes || this == &VK_sv_no || this == &VK_sv_placeholder);
}

inline IV SV::integer(U32 flags) { return has(SvFlag::IOK) ? iv() : Vesk_sv_2iv_flags(this, flags); }
inline UV SV::unsigned_integer(U32 flags) { return has(SvFlag::IOK) ? uv() : Vesk_sv_2uv_flags(this, flags); }
inline NV SV::number(U32 flags) { return has(SvFlag::NOK) ? nv() : Vesk_sv_2nv_flags(this, flags); }

inline std::string_view SV::text(U32 flags) {
    if (has(SvFlag::POK)) [[likely]]
        return pv_view();
    STRLEN length;
    const char* bytes = Vesk_sv_2pv_flags(this, &length, flags);
    return {bytes, length};
}

[[gnu::always_inline]] inline bool SV::truth(U32 flags) {
    if (has(SvFlag::POK)) return string_is_true(pv_view());
    if (has(SvFlag::IOK)) return iv() != 0;
    if (has(SvFlag::NOK)) return nv() != 0.0;
    return Vesk_sv_2bool_flags(this, flags);
}

inline void SV::get_magic() {
    if (has(SvFlag::GMG)) [[unlikely]]
        Vesk_mg_get(this);
}

inline void SV::set_magic() {
    if (has(SvFlag::SMG)) [[unlikely]]
        Vesk_mg_set(this);
}

// Whether the value is of one of these types, and storing a number in it is no more than that. The first type named is
// the one that such a value mostly has: among three, it is tested on its own first, where the compiler would test the
// range of the other two before it.
template <SvType commonest, SvType... others>
[[gnu::always_inline]] inline bool SV::can_overwrite_as(U32 refusing) const {
    U32 state = FLAGS & (SvFlag::TYPE | SvFlag::NEEDS_CARE | SvFlag::OOK | refusing);
    if constexpr (sizeof...(others) > 1) {
        if (state == static_cast<U32>(commonest)) [[likely]]
            return !VK_tainted;
    }
    return (state == static_cast<U32>(commonest) || ((state == static_cast<U32>(others)) || ...)) && !VK_tainted;
}

[[gnu::always_inline]] inline void SV::set_integer(IV integer) {
    if (!can_overwrite_as<SvType::IV, SvType::PVIV, SvType::PVNV>()) [[unlikely]]
        return Vesk_sv_setiv(this, integer);
    mark_only(SvFlag::INTEGER);
    iv() = integer;
}

inline void SV::set_unsigned(UV integer) {
    if (integer > IV_MAX) return Vesk_sv_setuv(this, integer);
    set_integer(static_cast<IV>(integer));
}

[[gnu::always_inline]] inline void SV::set_number(NV number) {
    if (!can_overwrite_as<SvType::NV, SvType::PVNV>()) [[unlikely]]
        return Vesk_sv_setnv(this, number);
    mark_only(SvFlag::NUMBER);
    nv() = number;
}

inline void SV::set_text(std::string_view bytes) {
    Vesk_sv_setpvn(this, bytes.data() ? bytes.data() : "", bytes.size());
}

inline void SV::set_text(std::string_view bytes, bool utf8) {
    set_text(bytes);
    set_utf8(utf8);
}

inline void SV::cache_integer(NV number, bool is_the_value) {
    iv() = cast_iv(number);
    set_flags_if(SvFlag::IsUV, !(number < IV_MAX + 0.5));
    NV integer = has(SvFlag::IsUV) ? NV(uv()) : NV(iv());
    set_flags(is_the_value && integer == number ? SvFlag::INTEGER : SvFlag::pIOK);
}

inline void SV::set_undef() { Vesk_sv_setsv_flags(this, &VK_sv_undef, CONV_NONE); }
[[gnu::always_inline]] inline U32 SV::plain_number_forms(const SV* source, U32 refusing) const {
    U32 content = source->FLAGS & (SvFlag::CONTENT | SvFlag::MAGICAL);
    if (content == SvFlag::INTEGER)
        return can_overwrite_as<SvType::IV, SvType::PVIV, SvType::PVNV>(refusing) ? content : 0;
    if (content == SvFlag::NUMBER) return can_overwrite_as<SvType::NV, SvType::PVNV>(refusing) ? content : 0;
    return 0;
}

// Flags to drop are read before the body changes, which the compiler cannot tell apart from the head, so that the
// flags are stored once. Without them the flags are read again after, which keeps a register free in longer loops.
[[gnu::always_inline]] inline bool SV::took_plain_number(const SV* source, U32 dropping, U32 refusing) {
    U32 forms = plain_number_forms(source, refusing);
    U32 kept = dropping ? FLAGS & ~(SvFlag::CONTENT | dropping) : 0;
    if (forms == SvFlag::INTEGER) {
        iv() = source->iv();
    } else if (forms == SvFlag::NUMBER) {
        nv() = source->nv();
    } else {
        return false;
    }
    if (dropping) {
        FLAGS = kept | forms;
    } else {
        mark_only(forms);
    }
    return true;
}

[[gnu::always_inline]] inline bool SV::took_new_reference(SV* referent) {
    if (!can_overwrite_as<SvType::IV>()) return false;
    rv() = referent;
    mark_only(SvFlag::ROK);
    return true;
}

[[gnu::always_inline]] inline bool SV::took_plain_reference(const SV* source, U32 dropping, U32 refusing) {
    if ((source->FLAGS & (SvFlag::CONTENT | SvFlag::MAGICAL)) != SvFlag::ROK || !can_overwrite_as<SvType::IV>(refusing))
        return false;
    U32 kept = dropping ? FLAGS & ~(SvFlag::CONTENT | dropping) : 0;
    rv() = retain(source->rv());
    if (dropping) {
        FLAGS = kept | SvFlag::ROK;
    } else {
        mark_only(SvFlag::ROK);
    }
    return true;
}

// The source holds a string alone, in a buffer of its own. A temporary's buffer is mostly better taken over, and a
// shared key shared again, the general way; a caller whose targets keep their room from turn to turn copies it.
[[gnu::always_inline]] inline bool SV::took_plain_string(const SV* source, bool copies_temporary, U32 refusing) {
    U32 content = source->FLAGS & (SvFlag::CONTENT | SvFlag::MAGICAL | (copies_temporary ? 0 : SvFlag::TEMP));
    if ((content & ~SvFlag::UTF8) != SvFlag::STRING || source->type() > SvType::PVMG || source == this) return false;
    std::string_view text = source->pv_view();
    if (!source->len() || !can_overwrite_as<SvType::PV, SvType::PVIV, SvType::PVNV>(refusing) || text.size() >= len()) {
        return false;
    }
    copy_bytes(pv(), text.data(), text.size());
    set_length(text.size());
    mark_only(content);
    return true;
}

// An undefined source that is no string, glob or object leaves the target undefined, of the type that it was.
[[gnu::always_inline]] inline bool SV::took_plain_undef(const SV* source) {
    if ((source->FLAGS & (SvFlag::CONTENT | SvFlag::MAGICAL)) || source->type() > SvType::NV) return false;
    if (has(SvFlag::NEEDS_CARE | SvFlag::MAGICAL) || type() > SvType::PVMG) return false;
    clear_content();
    return true;
}

inline void SV::assign(SV* source, U32 flags) { Vesk_sv_setsv_flags(this, source, flags); }
// A plain string with room for the bytes takes them in line.
inline void SV::append(std::string_view bytes) {
    if ((FLAGS & (SvFlag::POK | SvFlag::NEEDS_CARE)) == SvFlag::POK && len() && bytes.size() < len() - cur())
        [[likely]] {
        copy_bytes(pv_end(), bytes.data(), bytes.size());
        set_length(cur() + bytes.size());
        mark_only_string();
        return taint_if_needed();
    }
    Vesk_sv_catpvn_flags(this, bytes.data(), bytes.size(), CONV_NONE);
}

inline void SV::upgrade(SvType at_least) {
    if (type() < at_least) Vesk_sv_upgrade(this, at_least);
}

inline void SV::make_writable(U32 flags) {
    if (has(SvFlag::NEEDS_CARE)) Vesk_sv_force_normal_flags(this, flags);
}

inline char* SV::force_string(U32 flags) {
    if ((FLAGS & (SvFlag::POK | SvFlag::NEEDS_CARE)) == SvFlag::POK) [[likely]]
        return pv();
    return Vesk_sv_pvn_force_flags(this, nullptr, flags);
}

inline char* SV::reserve(STRLEN size) { return len() < size ? Vesk_sv_grow(this, size) : pv(); }

inline void SV::clear_content() {
    clear_flags(SvFlag::CONTENT);
    if (has(SvFlag::OOK)) Vesk_sv_backoff(this);
}

inline void SV::taint_if_needed() {
    if (VK_tainted && VK_tainting) [[unlikely]]
        Vesk_sv_taint(this);
}

// A walk over a long vector of scalars that lie scattered in memory would wait for each in turn. The scalar sixteen
// places ahead has its body and buffer asked for, and the one thirty-two ahead its head, so that they have come by the
// time the walk reaches them. Always inlined: a function that only prefetches counts as doing nothing to the compiler,
// which drops calls to it.
[[gnu::always_inline]] inline void fetch_scalars_ahead(SV* const* item, SV* const* end) {
    constexpr ptrdiff_t AHEAD = 16;
    if (end - item <= 2 * AHEAD) return;
    __builtin_prefetch(item[2 * AHEAD]);
    if (const SV* near = item[AHEAD]) {
        __builtin_prefetch(near->body);
        if (near->has(SvFlag::pPOK)) __builtin_prefetch(near->value.string);
    }
}

// A shorter vector, with the scalars that it holds, stays in the processor's caches.
inline constexpr size_t FETCHED_VECTOR = 1 << 14;

// The lexical hints (%^H) and the label of a compiled statement: a chain of keys and values from the newest to the
// oldest. A link never changes once it is made, so statements share their chains and a new value is a new link in
// front. Each link holds a count on the next. Links come from the host's allocator.
#pragma once

#include "vesk/base.h"

enum : U32 {
    RHE_KEY_UTF8 = 0x1,
    RHE_EXISTS = 0x2,  // fetch: answer &VK_sv_yes or null
};

struct refcounted_he {
    enum Kind : U8 {
        UNDEF = 0x00,
        DELETED = 0x10,
        SIGNED = 0x20,
        UNSIGNED = 0x30,
        STRING = 0x40,
        UTF8_STRING = 0x50,
    };
    static constexpr U8 KIND_MASK = 0x70;

    refcounted_he* next;
    hek* key;
    U32 value;  // the integer, or the length of the string
    U32 refcount;
    U8 flags;  // the kind, and RHE_KEY_UTF8

    Kind kind() const { return static_cast<Kind>(flags & KIND_MASK); }
    bool holds_string() const { return kind() == STRING || kind() == UTF8_STRING; }

    // A string and its NUL follow the flags.
    char* string() { return reinterpret_cast<char*>(this) + offsetof(refcounted_he, flags) + 1; }
    const char* string() const { return const_cast<refcounted_he*>(this)->string(); }
};

// A new link in front of parent, whose count it takes over. A null value records a deletion; a hash of 0 is computed.
VESK_API refcounted_he* Vesk_refcounted_he_new_pvn(refcounted_he* parent, const char* text, STRLEN length, U32 hash,
                                                   SV* value, U32 flags);
VESK_API refcounted_he* Vesk_refcounted_he_new_pv(refcounted_he* parent, const char* key, U32 hash, SV* value,
                                                  U32 flags);
VESK_API refcounted_he* Vesk_refcounted_he_new_sv(refcounted_he* parent, SV* key, U32 hash, SV* value, U32 flags);

// A mortal copy of the value, or &VK_sv_placeholder when the key is absent or deleted.
VESK_API SV* Vesk_refcounted_he_fetch_pvn(const refcounted_he* link, const char* text, STRLEN length, U32 hash,
                                          U32 flags);
VESK_API SV* Vesk_refcounted_he_fetch_pv(const refcounted_he* chain, const char* key, U32 hash, U32 flags);
VESK_API SV* Vesk_refcounted_he_fetch_sv(const refcounted_he* chain, SV* key, U32 hash, U32 flags);

// A new hash of the keys in effect.
VESK_API HV* Vesk_refcounted_he_chain_2hv(const refcounted_he* chain, U32 flags);

VESK_API refcounted_he* Vesk_refcounted_he_inc(refcounted_he* link);
VESK_API void Vesk_refcounted_he_free(refcounted_he* link);

// A label is the value of the key ":" in the statement's newest link. The only flag is SvFlag::UTF8.
VESK_API void Vesk_cop_store_label(COP* statement, const char* label, STRLEN length, U32 flags);
VESK_API const char* Vesk_cop_fetch_label(COP* statement, STRLEN* length, U32* flags);

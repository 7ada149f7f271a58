// A hash is a power-of-two vector of bucket chains; an entry sits in bucket `hash & MAX`. Keys are shared between all
// hashes through VK_strtab, so equal keys are usually the same record. A hash that is iterated, named or weakly
// referred to keeps an hv_aux record behind its buckets. A READONLY hash is restricted: it takes no new keys, and a
// deleted key stays, with VK_sv_placeholder as its value. Every access goes through Vesk_hv_common.
#pragma once

#include <optional>

#include "vesk/values/sv.h"

struct mro_meta;

namespace HvFlag {
inline constexpr U32 CLONEABLE = 0x8000;
inline constexpr U32 REHASH = 0x1000000;     // keys are hashed with VK_rehash_seed
inline constexpr U32 HAS_AUX = SvFlag::OOK;  // an hv_aux follows the buckets
inline constexpr U32 SHAREKEYS = 0x20000000;
inline constexpr U32 LAZYDEL = 0x40000000;    // the iterator's entry was deleted, and goes at the next step
inline constexpr U32 HASKFLAGS = 0x80000000;  // some key is, or was given as, UTF-8
}  // namespace HvFlag

// The low byte is stored with a key; the rest only travels with a call.
namespace KeyFlag {
inline constexpr U32 UTF8 = 0x01;
inline constexpr U32 DOWNGRADED = 0x02;  // given as UTF-8, stored as bytes
inline constexpr U32 REHASH = 0x04;
inline constexpr U32 UNSHARED = 0x08;
inline constexpr U32 STORED = 0xFF;
inline constexpr U32 KEY_FREE = 0x100;       // the call frees the key's buffer
inline constexpr U32 KEY_CANONICAL = 0x400;  // already in stored form
}  // namespace KeyFlag

inline constexpr I32 HEf_SVKEY = -2;  // as a length: the bytes are an SV*, which is the key

// A key record. The bytes, a NUL and the flags byte follow it in the same block.
struct hek {
    U32 hash;
    I32 length;

    char* bytes() const { return reinterpret_cast<char*>(const_cast<hek*>(this) + 1); }
    std::string_view text() const { return {bytes(), static_cast<size_t>(length)}; }
    U8& flags() const { return as_bytes(bytes())[length + 1]; }
    bool is_utf8() const { return flags() & KeyFlag::UTF8; }
    I32 signed_length() const { return is_utf8() ? -length : length; }
    bool is_scalar() const { return length == HEf_SVKEY; }
    SV*& scalar() const { return *reinterpret_cast<SV**>(bytes()); }
};
static_assert(sizeof(hek) == 8);

struct HE {
    HE* next;
    hek* key;
    union {
        SV* value;
        U32 refcount;  // in VK_strtab, where the key record directly follows its entry
    };
};
static_assert(sizeof(HE) == 12);

// The key record whose bytes a shared-key scalar points at.
inline hek* shared_key_of(const SV* sv) { return reinterpret_cast<hek*>(sv->pv()) - 1; }

// Adds a reference to a shared key; Vesk_unshare_hek drops it.
inline hek* retain_key(const hek* key) {
    hek* shared = const_cast<hek*>(key);
    ++(reinterpret_cast<HE*>(shared) - 1)->refcount;
    return shared;
}

// A shared key's block: room for the entry of the first table that takes the key, its entry in VK_strtab, its record.
void free_shared_key_block(HE* entry);

// A stash has one canonical name, and an effective name for each place where it hangs in the symbol table.
// NAMECOUNT 0: NAME is both. Above 0: NAMES lists the effective names, the canonical one first. Below 0: NAMES holds
// -NAMECOUNT names, of which the first is canonical only.
struct hv_aux {
    union {
        hek* NAME;
        hek** NAMES;
    };
    SV* BACKREFS;
    HE* EITER;  // the iterator's entry
    I32 RITER;  // the iterator's bucket, or -1
    I32 NAMECOUNT;
    mro_meta* mro;
};
static_assert(sizeof(hv_aux) == 24);

struct HV : SV {
    struct Body {
        HV* STASH;
        ::MAGIC* MAGIC;
        U32 KEYS;  // placeholders included
        U32 MAX;   // the number of buckets, less one
    };

    Body& fields() const { return *static_cast<Body*>(body); }
    HE**& buckets() { return value.buckets; }
    HE** buckets() const { return value.buckets; }
    hv_aux* aux() const {
        return has(HvFlag::HAS_AUX) ? reinterpret_cast<hv_aux*>(value.buckets + fields().MAX + 1) : nullptr;
    }
    U32 key_count();  // without placeholders

    // A stash's names; null when it has none.
    hek* name() const;
    hek* effective_name() const;

    // Access by text; a fetch gives null for an absent key. A store takes over the caller's reference to the value.
    SV* fetch(std::string_view key, bool utf8 = false);
    SV** fetch_slot(std::string_view key, bool utf8, bool create);
    SV** store(std::string_view key, SV* value, bool utf8 = false);
    bool exists(std::string_view key, bool utf8 = false);
    void erase(std::string_view key, bool utf8 = false);

    // Access by a key scalar.
    HE* fetch_entry(SV* key, bool create = false, U32 hash = 0);
    HE* store_entry(SV* key, SV* value, U32 hash = 0);
    // The same for a hash that its maker has let nobody see yet, which therefore has no magic and no restriction.
    HE* store_in_new(SV* key, SV* value);
    // The same, with no look for the record of a shared key first, for a table that no magic, restriction or walk
    // watches, such as a lexical as it is filled from a list.
    [[gnu::noinline]] HE* store_in_unwatched(SV* key, SV* value);
    HE* entry_by_address(const hek* key) const;  // finds only this very record, and knows no magic
    // A key of plain bytes in a table that keeps the common seed; knows no magic. An entry, or null when the key is
    // absent, or nothing when only the general way can tell: the table is rehashed, or the key is stored otherwise.
    // `spelling` is the flags that the stored key must have, as DOWNGRADED for the bytes of a key that was given as
    // UTF-8: another spelling is left to the general way, which respells the key when it stores.
    std::optional<HE*> entry_of_bytes(std::string_view key, U32 hash, U32 spelling = 0) const;
    // A key that may be stored, or deleted, is looked for in VK_strtab as well. Asking for its chain first lets both
    // searches wait on memory at once, which matters only in a table too large for the caches.
    void prefetch_shared_chain(U32 hash) const;
    bool exists(SV* key);
    void erase(SV* key);
};
static_assert(sizeof(HV) == 16 && sizeof(HV::Body) == 16);

enum : U32 {
    HV_ACT_FETCH = 0,
    HV_ACT_NO_UVAR = 0x01,
    HV_ACT_STORE = 0x04,
    HV_ACT_DISCARD = 0x04,  // with HV_ACT_DELETE: drop the value rather than return it
    HV_ACT_EXISTS = 0x08,
    HV_ACT_LVALUE = 0x10,       // create an absent entry
    HV_ACT_RETURN_SLOT = 0x20,  // give the address of the value, not the entry
    HV_ACT_DELETE = 0x40,
    HV_ACT_EMPTY_ENTRY = 0x80,  // with HV_ACT_LVALUE: the new entry's value is null
};
inline constexpr U32 HV_ALL_NAMES = 0x02;
inline constexpr I32 HV_ITER_WANT_PLACEHOLDERS = 0x01;

VESK_API HV* VK_strtab;
VESK_API U32 VK_hash_seed;
VESK_API U32 VK_rehash_seed;
VESK_API bool VK_rehash_seed_set;
VESK_API HE* VK_hv_fetch_ent_mh;  // spare entries, for the elements that tied hashes hand out

// The one-at-a-time hash of a key in its stored form.
inline U32 hash_of(std::string_view key, U32 seed = VK_hash_seed) {
    U32 hash = seed;
    for (U8 byte : key) {
        hash += byte;
        hash += hash << 10;
        hash ^= hash >> 6;
    }
    hash += hash << 3;
    hash ^= hash >> 11;
    return hash + (hash << 15);
}

// Whether a stash entry with this key holds a nested stash.
inline bool is_package_key(std::string_view key) { return key.ends_with("::") || key == ":"; }

// Where a key's length is signed, a negative one says that the key is UTF-8. A hash of 0 is computed when needed.
inline I32 signed_key_length(STRLEN length, bool utf8) {
    return utf8 ? -static_cast<I32>(length) : static_cast<I32>(length);
}

VESK_API void* Vesk_hv_common(HV* hv, SV* key_sv, const char* text, STRLEN length, U32 key_flags, U32 action, SV* value,
                              U32 hash);
VESK_API void* Vesk_hv_common_key_len(HV* hv, const char* text, I32 length, U32 action, SV* value, U32 hash);
VESK_API HV* Vesk_newHVhv(HV* source);
VESK_API HV* Vesk_hv_copy_hints_hv(HV* source);
VESK_API SV* Vesk_hv_scalar(HV* hv);
VESK_API STRLEN Vesk_hv_fill(const HV* hv);
VESK_API void Vesk_hv_ksplit(HV* hv, IV buckets);
VESK_API void Vesk_hv_clear(HV* hv);
// Empties a hash that has no magic, restriction or aux but a walk's place when that is no more than giving back values
// that run no code and hold nothing. Otherwise it leaves those that may in place, and answers false.
bool emptied_plain_hash(HV* hv);
VESK_API void Vesk_hv_undef_flags(HV* hv, U32 flags);
VESK_API void Vesk_hv_free_ent(HV* hv, HE* entry);
VESK_API void Vesk_hv_delayfree_ent(HV* hv, HE* entry);
VESK_API SV* Vesk_hfree_next_entry(HV* hv, STRLEN* bucket);
VESK_API void Vesk_free_tied_hv_pool();

VESK_API void Vesk_hv_clear_placeholders(HV* hv);
VESK_API I32* Vesk_hv_placeholders_p(HV* hv);
VESK_API I32 Vesk_hv_placeholders_get(const HV* hv);
VESK_API void Vesk_hv_placeholders_set(HV* hv, I32 count);

VESK_API hek* Vesk_share_hek(const char* text, I32 length, U32 hash);
VESK_API void Vesk_unshare_hek(hek* key);
VESK_API void Vesk_unsharepvn(const char* text, I32 length, U32 hash);

VESK_API I32 Vesk_hv_iterinit(HV* hv);
U32 count_keys(HV* hv);  // of a tied hash too, which has to be walked from its start
VESK_API HE* Vesk_hv_iternext_flags(HV* hv, I32 flags);
VESK_API char* Vesk_hv_iterkey(HE* entry, I32* length);
VESK_API SV* Vesk_hv_iterkeysv(HE* entry);
VESK_API SV* Vesk_hv_iterval(HV* hv, HE* entry);
VESK_API SV* Vesk_hv_iternextsv(HV* hv, char** key, I32* length);
VESK_API I32* Vesk_hv_riter_p(HV* hv);
VESK_API HE** Vesk_hv_eiter_p(HV* hv);
VESK_API void Vesk_hv_riter_set(HV* hv, I32 bucket);
VESK_API void Vesk_hv_eiter_set(HV* hv, HE* entry);

VESK_API void Vesk_hv_name_set(HV* hv, const char* name, U32 length, U32 flags);
VESK_API void Vesk_hv_ename_add(HV* hv, const char* name, U32 length, U32 flags);
VESK_API void Vesk_hv_ename_delete(HV* hv, const char* name, U32 length, U32 flags);
VESK_API hv_aux* Vesk_hv_aux(HV* hv);  // made if missing
VESK_API SV** Vesk_hv_backreferences_p(HV* hv);
VESK_API void Vesk_hv_kill_backrefs(HV* hv);

inline HV* new_hash() { return Vesk_newSV_type(SvType::PVHV)->as<HV>(); }

inline U32 HV::key_count() { return fields().KEYS - (magic() ? Vesk_hv_placeholders_get(this) : 0); }

inline hek* HV::name() const {
    hv_aux* names = aux();
    if (!names) return nullptr;
    return names->NAMECOUNT == 0 ? names->NAME : names->NAMES[0];
}

inline hek* HV::effective_name() const {
    hv_aux* names = aux();
    if (!names || names->NAMECOUNT == -1) return nullptr;
    return names->NAMECOUNT == 0 ? names->NAME : names->NAMES[names->NAMECOUNT < 0];
}

inline SV** HV::fetch_slot(std::string_view key, bool utf8, bool create) {
    U32 action = HV_ACT_RETURN_SLOT | (create ? HV_ACT_LVALUE : HV_ACT_FETCH);
    return static_cast<SV**>(
        Vesk_hv_common_key_len(this, key.data(), signed_key_length(key.size(), utf8), action, nullptr, 0));
}

inline SV* HV::fetch(std::string_view key, bool utf8) {
    SV** slot = fetch_slot(key, utf8, false);
    return slot ? *slot : nullptr;
}

inline SV** HV::store(std::string_view key, SV* value, bool utf8) {
    U32 action = HV_ACT_STORE | HV_ACT_RETURN_SLOT;
    return static_cast<SV**>(
        Vesk_hv_common_key_len(this, key.data(), signed_key_length(key.size(), utf8), action, value, 0));
}

inline bool HV::exists(std::string_view key, bool utf8) {
    return Vesk_hv_common_key_len(this, key.data(), signed_key_length(key.size(), utf8), HV_ACT_EXISTS, nullptr, 0);
}

inline void HV::erase(std::string_view key, bool utf8) {
    Vesk_hv_common_key_len(this, key.data(), signed_key_length(key.size(), utf8), HV_ACT_DELETE | HV_ACT_DISCARD,
                           nullptr, 0);
}

inline HE* HV::fetch_entry(SV* key, bool create, U32 hash) {
    return static_cast<HE*>(
        Vesk_hv_common(this, key, nullptr, 0, 0, create ? HV_ACT_LVALUE : HV_ACT_FETCH, nullptr, hash));
}

inline std::optional<HE*> HV::entry_of_bytes(std::string_view key, U32 hash, U32 spelling) const {
    if (!buckets() || has(HvFlag::REHASH)) return std::nullopt;
    for (HE* entry = buckets()[hash & fields().MAX]; entry; entry = entry->next) {
        const hek* stored = entry->key;
        if (stored->hash != hash || stored->length != static_cast<I32>(key.size()) ||
            !same_bytes(stored->bytes(), key.data(), key.size())) {
            continue;
        }
        if ((stored->flags() & ~KeyFlag::UNSHARED) != spelling) return std::nullopt;
        return entry;
    }
    return nullptr;
}

// A table of fewer buckets than this, with its entries, stays in the processor's caches.
inline constexpr size_t CACHED_TABLE_BUCKETS = 1 << 14;

// Always inline: a function that only prefetches counts as doing nothing to the compiler, which drops calls to it.
[[gnu::always_inline]] inline void HV::prefetch_shared_chain(U32 hash) const {
    if (fields().MAX >= CACHED_TABLE_BUCKETS && has(HvFlag::SHAREKEYS) && VK_strtab && VK_strtab->buckets())
        __builtin_prefetch(&VK_strtab->buckets()[hash & VK_strtab->fields().MAX]);
}

inline HE* HV::entry_by_address(const hek* key) const {
    HE* entry = buckets() ? buckets()[key->hash & fields().MAX] : nullptr;
    while (entry && entry->key != key) entry = entry->next;
    return entry;
}

inline HE* HV::store_entry(SV* key, SV* value, U32 hash) {
    return static_cast<HE*>(Vesk_hv_common(this, key, nullptr, 0, 0, HV_ACT_STORE, value, hash));
}

inline bool HV::exists(SV* key) { return Vesk_hv_common(this, key, nullptr, 0, 0, HV_ACT_EXISTS, nullptr, 0); }
inline void HV::erase(SV* key) { Vesk_hv_common(this, key, nullptr, 0, 0, HV_ACT_DELETE | HV_ACT_DISCARD, nullptr, 0); }

inline std::span<HE*> chains_of(const HV* hv) { return {hv->buckets(), hv->buckets() ? hv->fields().MAX + 1 : 0}; }

// The first entry that passes a test, walking the buckets and leaving the hash's iterator alone. Placeholders are
// passed over. The test must not change the hash.
template <class Test>
HE* find_entry(const HV* hv, Test test) {
    for (HE* chain : chains_of(hv)) {
        for (HE* entry = chain; entry; entry = entry->next) {
            if (entry->value != &VK_sv_placeholder && test(entry)) return entry;
        }
    }
    return nullptr;
}

template <class Visitor>
void for_each_entry(const HV* hv, Visitor visit) {
    find_entry(hv, [&](HE* entry) {
        visit(entry);
        return false;
    });
}

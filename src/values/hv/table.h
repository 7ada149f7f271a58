// What the files on hashes share: keys on their way in, entries, and the bucket vector.
#pragma once

#include <algorithm>

#include "values/sv/arena.h"

// A key as a caller gave it. stored_form() gives it as a table would hold it.
struct Key {
    std::string_view text;
    U32 flags = 0;
    U32 hash = 0;                 // 0: not known yet
    SV* scalar = nullptr;         // the value that it came from, if any
    const hek* record = nullptr;  // the shared key that the scalar points at, when the key is its text unchanged

    static Key of(SV* scalar, U32 hash);
    static Key of(const char* text, I32 signed_length, U32 hash);

    bool is_utf8() const { return flags & KeyFlag::UTF8; }
    SV* as_scalar() const { return scalar ? scalar : mortal_string(text, is_utf8()); }

    // UTF-8 that could be bytes becomes bytes, so that the two spellings meet.
    void to_stored_form() {
        if ((flags & (KeyFlag::UTF8 | KeyFlag::KEY_CANONICAL)) == KeyFlag::UTF8) [[unlikely]]
            downgrade();
        if (!hash) hash = hash_of(text);
    }

    bool matches(const hek* stored) const {
        return stored->hash == hash && stored->length == static_cast<I32>(text.size()) &&
               (stored->bytes() == text.data() || same_bytes(stored->bytes(), text.data(), text.size())) &&
               stored->is_utf8() == is_utf8();
    }

private:
    void downgrade();
};

inline Key Key::of(SV* scalar, U32 hash) {
    std::string_view text = scalar->text();
    U32 flags = scalar->is_utf8() ? KeyFlag::UTF8 : 0;
    if (!scalar->is_shared_key() || scalar->len()) return {text, flags, hash, scalar};
    const hek* record = shared_key_of(scalar);
    return {text, flags | KeyFlag::KEY_CANONICAL, record->hash, scalar, record};
}

inline Key Key::of(const char* text, I32 signed_length, U32 hash) {
    return {{text, static_cast<size_t>(signed_length < 0 ? -signed_length : signed_length)},
            signed_length < 0 ? KeyFlag::UTF8 : 0,
            hash};
}

// A key that comes from a shared key's scalar, unchanged, is that record: rehashed, it is not.
inline const hek* record_in_scalar(const Key& key) {
    const hek* record = key.record;
    bool is_same = record && record->hash == key.hash && record->flags() == (key.flags & KeyFlag::STORED);
    return is_same ? record : nullptr;
}

inline bool is_shared_record(const hek* key) { return !(key->flags() & KeyFlag::UNSHARED) && !key->is_scalar(); }

// The key's record in VK_strtab, with a count added; made if missing.
hek* S_shared_key_get(const Key& key);
// The same without a look at the key's scalar first.
hek* S_shared_key_find_or_add(const Key& key);
hek* S_hash_key_new_unshared(const Key& key);
// Drops a key record: the last count of a shared key, an unshared key, or a key that is a scalar.
[[gnu::cold]] void release_key_record(hek* key);

// A table's key is nearly always a shared key that other holders keep, such as the constant that named it.
inline void free_key(hek* key, bool is_shared) {
    if (is_shared) {
        U32& count = (reinterpret_cast<HE*>(key) - 1)->refcount;
        if (count > 1) [[likely]] {
            --count;
            return;
        }
    }
    release_key_record(key);
}
inline void free_key(hek* key) { free_key(key, is_shared_record(key)); }

// Entries share the arenas of bodies, on the list of the type that has none.
inline constexpr BodyLayout ENTRY_LAYOUT = {sizeof(HE), 0, false, 4080};
inline HE* S_hash_entry_alloc() { return static_cast<HE*>(take_from_arena(SvType::Null, ENTRY_LAYOUT)); }
inline void free_entry_record(HE* entry) { return_to_arena(SvType::Null, ENTRY_LAYOUT, entry); }

// An entry whose key is a scalar, as a tied hash hands them out.
HE* new_scalar_key_entry();

// A shared key's record comes with room for one entry beside it, which the first table to hold the key takes: a
// lookup then finds the entry and its key in one place. The room is free while its key field is null.
inline HE* room_beside(const hek* key) { return const_cast<HE*>(reinterpret_cast<const HE*>(key) - 2); }

inline HE* new_entry_for(hek* key) {
    if (is_shared_record(key)) {
        HE* room = room_beside(key);
        if (!room->key) return room;
    }
    return S_hash_entry_alloc();
}

inline bool is_in_room(const HE* entry, const hek* key) { return is_shared_record(key) && entry == room_beside(key); }

// Before an entry changes its key, it moves out of the room beside the old one, and the iterator follows it.
[[gnu::cold]] HE* move_out_of_room(HV* hv, HE* entry);
inline HE* own_entry(HV* hv, HE* entry) { return is_in_room(entry, entry->key) ? move_out_of_room(hv, entry) : entry; }

inline void free_entry_of(HE* entry, const hek* key, bool is_shared) {
    if (is_shared && entry == room_beside(key)) {
        entry->key = nullptr;
    } else {
        free_entry_record(entry);
    }
}

// The key's kind is read once, before the entry goes back to its pool.
inline SV* S_hash_entry_free_keep_value(HE* entry) {
    SV* value = entry->value;
    hek* key = entry->key;
    bool is_shared = is_shared_record(key);
    free_entry_of(entry, key, is_shared);
    free_key(key, is_shared);
    return value;
}

// Frees the entries of a small hash whose walk stands on none of them, whose values go with nothing to see; leaves
// the others in place.
void release_quiet_values(HV* hv);

// Frees an entry that has been unlinked, unless the iterator still stands on it.
void retire_entry(HV* hv, HE* entry);
void reset_iterator(HV* hv);

inline HE*& chain_for(const HV* hv, U32 hash) { return hv->buckets()[hash & hv->fields().MAX]; }

// A new or emptied hash has this many buckets: the vector of nearly every hash is zeroed in line.
inline constexpr U32 FIRST_BUCKET_COUNT = 8;

inline void ensure_buckets(HV* hv) {
    if (hv->buckets()) return;
    if (hv->fields().MAX + 1 != FIRST_BUCKET_COUNT) [[unlikely]] {
        hv->buckets() = allocate_zeroed<HE*>(hv->fields().MAX + 1);
        return;
    }
    auto** buckets = static_cast<HE**>(heap::allocate_small(FIRST_BUCKET_COUNT * sizeof(HE*)));
    if (buckets) [[likely]]  // null only while running out of memory is allowed
        std::fill_n(buckets, FIRST_BUCKET_COUNT, nullptr);
    hv->buckets() = buckets;
}

inline void link_entry(HV* hv, HE* entry) { entry->next = std::exchange(chain_for(hv, entry->key->hash), entry); }

// A walk over the chains in turn finds the entries in no order in memory, and would wait on it at each step. Three
// entries ahead are asked for in stages, each stage reading only what the one before brought in: the entry itself,
// then its key record and value, then what the caller will go on to touch, the value's body and buffer and the bucket
// of the shared-key table that the key leaves when it is freed. Only a few buckets are looked at ahead. The helpers
// that ask ahead are always inlined: a prefetch is no effect to the compiler, which drops a call to a function that
// does nothing else.
inline HE* entry_after(const HV* hv, I32& bucket, const HE* entry) {
    if (entry->next) return entry->next;
    I32 last = std::min<I32>(hv->fields().MAX, bucket + 8);
    while (bucket < last) {
        if (HE* head = hv->buckets()[++bucket]) return head;
    }
    return nullptr;
}

[[gnu::always_inline]] inline void fetch_contents(const HE* entry, bool with_value) {
    if (with_value && entry->value) {
        const SV* value = entry->value;
        __builtin_prefetch(value->body);
        if (value->has(SvFlag::pPOK)) __builtin_prefetch(value->value.string);
    }
    if (is_shared_record(entry->key)) __builtin_prefetch(&chain_for(VK_strtab, entry->key->hash));
}

// The few entries of a small table cost less to wait for than to look for ahead.
inline constexpr U32 FETCH_AHEAD_BUCKETS = 64;

[[gnu::always_inline]] inline void fetch_ahead(const HV* hv, I32 bucket, const HE* entry, bool with_value) {
    if (hv->fields().MAX < FETCH_AHEAD_BUCKETS - 1) return;
    with_value = with_value && hv != VK_strtab;  // whose entries hold counts
    const HE* next = entry_after(hv, bucket, entry);
    if (!next) return;
    fetch_contents(next, with_value);
    const HE* after = entry_after(hv, bucket, next);
    if (!after) return;
    __builtin_prefetch(after->key);
    if (with_value) __builtin_prefetch(after->value);
    if (const HE* third = entry_after(hv, bucket, after)) __builtin_prefetch(third);
}

// The same for a walk that takes each chain whole and does little with an entry, such as the doubling of the buckets.
// A chain or two ahead would come too late there: the wait is for the key record of a chain's head well ahead, and for
// the head of a chain twice as far, which has come by the time its key record is asked for. A smaller table is in the
// caches, and needs none of it.
inline bool is_beyond_caches(std::span<HE*> chains) { return chains.size() >= CACHED_TABLE_BUCKETS; }

[[gnu::always_inline]] inline void fetch_chains_ahead(std::span<HE*> chains, size_t chain) {
    constexpr size_t AHEAD = 16;
    if (chain + AHEAD < chains.size() && chains[chain + AHEAD] && chains[chain + AHEAD]->next)
        __builtin_prefetch(chains[chain + AHEAD]->next->key);
    if (chain + 2 * AHEAD < chains.size() && chains[chain + 2 * AHEAD]) {
        const HE* head = chains[chain + 2 * AHEAD];
        __builtin_prefetch(head->key);
        if (head->next) __builtin_prefetch(head->next);
    }
    if (chain + 4 * AHEAD < chains.size() && chains[chain + 4 * AHEAD]) __builtin_prefetch(chains[chain + 4 * AHEAD]);
}

// Unlinks the next entry of a hash that is being emptied, from `bucket` on; there must be one.
[[gnu::always_inline]] inline HE* unlink_next_entry(HV* hv, STRLEN& bucket) {
    while (!chain_for(hv, bucket)) ++bucket;  // entries that a destructor adds may lie behind it
    HE*& chain = chain_for(hv, bucket);
    HE* entry = chain;
    fetch_ahead(hv, static_cast<I32>(bucket), entry, true);
    chain = entry->next;
    hv->fields().KEYS--;
    return entry;
}

// Frees an unlinked entry, and gives its value to the caller, or null for a placeholder.
inline SV* value_of_freed_entry(HE* entry) {
    SV* value = S_hash_entry_free_keep_value(entry);
    return value == &VK_sv_placeholder ? nullptr : value;
}

// The same for a hash with an iterator or names, whose entries may hold nested stashes.
[[gnu::cold]] SV* next_value_beside_aux(HV* hv, STRLEN& bucket);

// Takes the next entry out of a hash that is being emptied, and gives its value, or null when there is none or it
// was a placeholder. The caller now owns the value.
[[gnu::always_inline]] inline SV* take_next_value(HV* hv, STRLEN& bucket) {
    if (hv->aux()) [[unlikely]]
        return next_value_beside_aux(hv, bucket);
    return hv->fields().KEYS ? value_of_freed_entry(unlink_next_entry(hv, bucket)) : nullptr;
}

void S_hash_double_buckets(HV* hv);
void S_hash_unlink_placeholders(HV* hv);

[[noreturn, gnu::cold]] void S_croak_restricted_key(const char* message, SV* key);
inline constexpr char READONLY_KEY_MESSAGE[] = "Attempt to delete readonly key '%-p' from a restricted hash";
inline bool is_locked_value(const SV* value) { return value && value->is_readonly() && !value->is_shared_key(); }

// The named stash that a stash's entry holds, or null.
inline HV* nested_stash(std::string_view key, const SV* value) {
    if (!value || !value->is_glob() || !is_package_key(key) || !value->as<GV>()->gp()) return nullptr;
    HV* stash = value->as<GV>()->hv();
    return stash && stash->effective_name() ? stash : nullptr;
}

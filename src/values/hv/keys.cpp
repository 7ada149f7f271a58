// Key records, and the table through which hashes share them.
#include "values/hv/table.h"

// Holds each shared key once in VK_strtab and counts its users. One block carries room for a
// hash's entry, the table's own entry and the key record, in that order, so each can be reached
// from the others by address. S_shared_key_get takes a reference, and release_key_record gives
// back a key of whichever sort it is. The last release unlinks the entry and frees the block.
HV* VK_strtab;
U32 VK_hash_seed;
U32 VK_rehash_seed;
bool VK_rehash_seed_set;

// Turns a UTF-8 key into bytes where that is possible: "é" goes from C3 A9 to the one byte E9, and
// a character above FF leaves the key as it was. The narrowed text belongs to a mortal, so the key
// must not outlive it.
void Key::downgrade() {
    const U8* bytes = as_bytes(text.data());
    if (skip_ascii(bytes, bytes + text.size()) < bytes + text.size()) {
        SV* narrowed = mortal_string(text, true);
        if (!Vesk_sv_utf8_downgrade(narrowed, true)) return;
        text = narrowed->pv_view();
        // The old hash was that of the UTF-8 bytes.
        hash = 0;
    }
    flags = (flags & ~KeyFlag::UTF8) | KeyFlag::DOWNGRADED;
}

// The bytes are followed by a NUL and the flags.
static size_t record_size(std::string_view text) { return checked_add(sizeof(hek) + 2, text.size()); }

// Room for a table's entry, the key's own entry in VK_strtab and its record.
static size_t shared_block_size(std::string_view text) { return checked_add(2 * sizeof(HE), record_size(text)); }

static hek* fill_record(void* block, const Key& key, U32 flags) {
    hek* record = static_cast<hek*>(block);
    *record = {key.hash, static_cast<I32>(key.text.size())};
    *std::copy(key.text.begin(), key.text.end(), record->bytes()) = '\0';
    record->flags() = static_cast<U8>(flags);
    return record;
}

hek* S_hash_key_new_unshared(const Key& key) {
    return fill_record(Vesk_malloc(record_size(key.text)), key, key.flags | KeyFlag::UNSHARED);
}

// The stored flags must agree as well as the text, so the same text can have several records that
// differ in their flags.
static HE* find_shared(const Key& key) {
    HE* entry = chain_for(VK_strtab, key.hash);
    while (entry && !(key.matches(entry->key) && entry->key->flags() == (key.flags & KeyFlag::STORED)))
        entry = entry->next;
    return entry;
}

hek* S_shared_key_get(const Key& key) {
    if (const hek* record = record_in_scalar(key)) return retain_key(record);
    return S_shared_key_find_or_add(key);
}

hek* S_shared_key_find_or_add(const Key& key) {
    if (HE* entry = find_shared(key)) return retain_key(entry->key);
    HE* room = static_cast<HE*>(Vesk_malloc(shared_block_size(key.text)));
    room->key = nullptr;
    HE* entry = room + 1;
    entry->key = fill_record(entry + 1, key, key.flags);
    entry->refcount = 1;
    link_entry(VK_strtab, entry);
    // A full table grows only when the new entry also has a neighbour in its bucket. With MAX 7,
    // the eighth key is the first that can cause it.
    if (++VK_strtab->fields().KEYS > VK_strtab->fields().MAX && entry->next) S_hash_double_buckets(VK_strtab);
    return entry->key;
}

hek* Vesk_share_hek(const char* text, I32 length, U32 hash) {
    Key key = Key::of(text, length, hash);
    key.to_stored_form();
    return S_shared_key_get(key);
}

static void warn_of_unknown_key(std::string_view text, bool utf8) {
    Vesk_ck_warner_d(WARN_INTERNAL, "Attempt to free nonexistent shared string '%s'%s", mortal_string(text)->pv(),
                     utf8 ? " (utf8)" : "");
}

static void S_shared_key_release(HE* entry) {
    if (--entry->refcount > 0) return;
    HE** link = &chain_for(VK_strtab, entry->key->hash);
    while (*link && *link != entry) link = &(*link)->next;
    if (!*link) return warn_of_unknown_key(entry->key->text(), entry->key->is_utf8());
    *link = entry->next;
    VK_strtab->fields().KEYS--;
    free_shared_key_block(entry);
}

void free_shared_key_block(HE* entry) {
    free_block_of_size(room_beside(entry->key), shared_block_size(entry->key->text()));
}

// The entry lies directly before its record, so this holds only for records made by
// S_shared_key_find_or_add.
void Vesk_unshare_hek(hek* key) { S_shared_key_release(reinterpret_cast<HE*>(key) - 1); }

void Vesk_unsharepvn(const char* text, I32 length, U32 hash) {
    Key key = Key::of(text, length, hash);
    key.to_stored_form();
    HE* entry = find_shared(key);
    entry ? S_shared_key_release(entry) : warn_of_unknown_key(key.text, key.is_utf8());
}

void release_key_record(hek* key) {
    if (key->is_scalar()) [[unlikely]] {
        // The scalar is read out first, because the record that points to it is freed before it is
        // released.
        SV* scalar = key->scalar();
        Vesk_mfree(key);
        return release(scalar);
    }
    key->flags() & KeyFlag::UNSHARED ? Vesk_mfree(key) : Vesk_unshare_hek(key);
}

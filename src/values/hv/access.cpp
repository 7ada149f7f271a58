// Fetching, storing and deleting by key.
#include "values/hv/table.h"

// Finds the link to a key's entry in its bucket chain, then reads, replaces, inserts or unlinks
// there. Vesk_hv_common is the general way in: a plain hash goes straight to access_table or
// S_hash_delete_key, a magical one through access_magical, where a hook may change the key and a
// tied hash is answered with a proxy entry. A key must pass prepare_key before find_link, since
// both the chain and the match depend on the form and hash it leaves. In a restricted hash a
// deleted key stays as a placeholder, which still counts in KEYS but reads as absent. This
// variable heads the list of spare entries for tied hashes.
HE* VK_hv_fetch_ent_mh;

static constexpr U32 CREATES = HV_ACT_LVALUE | HV_ACT_STORE;

void S_croak_restricted_key(const char* message, SV* key) { Vesk_croak(message, key); }

static void refuse_if_key_table(const HV* hv, const char* operation) {
    if (hv == VK_strtab) Vesk_croak("Cannot modify shared string table in hv_%s", operation);
}

[[gnu::always_inline]] static inline void prepare_key(const HV* hv, Key& key) {
    // Comes first because it can change the text, and the text it leaves is what gets hashed.
    key.to_stored_form();
    if (!hv->has(HvFlag::REHASH)) [[likely]]
        return;
    // A table marked REHASH is laid out under another seed, so a hash the caller worked out would
    // lead to the wrong chain.
    key.hash = hash_of(key.text, VK_rehash_seed);
    key.flags |= KeyFlag::REHASH;
}

// The link that points at the key's entry, or at nothing.
[[gnu::always_inline]] static inline HE** find_link(const HV* hv, const Key& key) {
    // Returning the link rather than the entry lets callers unlink or replace the entry without
    // walking the chain again.
    HE** link = &chain_for(hv, key.hash);
    while (*link && !key.matches((*link)->key)) link = &(*link)->next;
    return link;
}

static hek* new_key_record(HV* hv, const Key& key) {
    if (key.flags & KeyFlag::STORED & ~(KeyFlag::REHASH | KeyFlag::UNSHARED)) hv->set_flags(HvFlag::HASKFLAGS);
    if (!hv->has(HvFlag::SHAREKEYS)) [[unlikely]]
        return S_hash_key_new_unshared(key);
    // A record found in the key's scalar only needs another reference, which saves the search in
    // the shared table.
    if (const hek* record = record_in_scalar(key)) return retain_key(record);
    return S_shared_key_find_or_add(key);
}

// The commonest key is a constant's, whose record is at hand, in a table that shares its keys.
[[gnu::always_inline]] static inline hek* key_record_for(HV* hv, const Key& key) {
    if (!(key.flags & KeyFlag::STORED & ~(KeyFlag::REHASH | KeyFlag::UNSHARED)) && hv->has(HvFlag::SHAREKEYS)) {
        if (const hek* record = record_in_scalar(key)) [[likely]]
            return retain_key(record);
    }
    return new_key_record(hv, key);
}

// Doubling can give the table keys of its own, which moves the entries out of the rooms beside the shared keys.
[[gnu::cold]] static HE* find_after_rehash(HV* hv, const Key& key) {
    // The old hash belongs to the former seed, so it is passed as 0 without the REHASH flag and
    // worked out again by prepare_key.
    Key rehashed = {key.text, key.flags & ~KeyFlag::REHASH, 0, key.scalar};
    prepare_key(hv, rehashed);
    return *find_link(hv, rehashed);
}

[[gnu::always_inline]] static inline HE* insert(HV* hv, const Key& key, SV* value) {
    hek* record = key_record_for(hv, key);
    HE* entry = new_entry_for(record);
    entry->key = record;
    entry->value = value;
    link_entry(hv, entry);
    if (value == &VK_sv_placeholder) [[unlikely]]
        ++*Vesk_hv_placeholders_p(hv);
    if (++hv->fields().KEYS <= hv->fields().MAX) return entry;
    bool was_rehashed = hv->has(HvFlag::REHASH);
    S_hash_double_buckets(hv);
    // The entry just made may have moved only if this doubling turned REHASH on; it is then looked
    // up again. Otherwise the pointer is still good.
    return was_rehashed || !hv->has(HvFlag::REHASH) ? entry : find_after_rehash(hv, key);
}

[[gnu::cold]] static HE* replace_key(HV* hv, HE** link, const Key& key) {
    // own_entry may give back another entry, so the link has to be set to the result.
    HE* entry = *link = own_entry(hv, *link);
    // The new record is made before the old one is freed, so the old text can still be read
    // meanwhile.
    free_key(std::exchange(entry->key, new_key_record(hv, key)));
    return entry;
}

// The key keeps the spelling that was last used to store under it.
[[gnu::always_inline]] static inline HE* respell(HV* hv, HE** link, const Key& key) {
    // The exclusive or leaves the flags in which the two spellings differ. UNSHARED is masked out,
    // as it tells how the record is held, not how the key was written.
    if (((*link)->key->flags() ^ key.flags) & KeyFlag::STORED & ~KeyFlag::UNSHARED) [[unlikely]]
        return replace_key(hv, link, key);
    return *link;
}

static void replace_value(HV* hv, HE* entry, SV* value) {
    SV* old = std::exchange(entry->value, value);
    // A real value over a placeholder changes the count by 0 - 1, a placeholder over a real value
    // by 1 - 0, and one placeholder over another not at all.
    if (old == &VK_sv_placeholder || value == &VK_sv_placeholder) [[unlikely]] {
        *Vesk_hv_placeholders_p(hv) += (value == &VK_sv_placeholder) - (old == &VK_sv_placeholder);
    }
    // A destructor could delete the entry that the caller is about to get.
    if (old && old != &VK_sv_placeholder) old->REFCNT > 1 ? release(old) : push_temporary(old);
}

static HE* store_through_magic(HV* hv, Key key, SV* value);

[[gnu::always_inline]] static inline HE* access_table(HV* hv, const Key& given, U32 action, SV* value) {
    if (!hv->buckets()) [[unlikely]] {
        // Without buckets there are no keys, so a read need not allocate any.
        if (!(action & CREATES)) return nullptr;
        ensure_buckets(hv);
    }
    Key key = given;
    prepare_key(hv, key);
    if (action & CREATES) hv->prefetch_shared_chain(key.hash);
    HE** link = find_link(hv, key);
    HE* entry = *link;
    // Even a read of an unknown key croaks in a restricted hash; only an exists check just gets no
    // for an answer. The message shows the key as given, not its stored form.
    if (!entry && hv->is_readonly() && !(action & HV_ACT_EXISTS)) [[unlikely]] {
        S_croak_restricted_key("Attempt to access disallowed key '%-p' in a restricted hash", given.as_scalar());
    }
    // A placeholder is an allowed key without a value: reading it gives null without a croak, and
    // storing reuses the entry.
    bool is_present = entry && entry->value != &VK_sv_placeholder;
    if (!(action & CREATES)) return is_present ? entry : nullptr;

    refuse_if_key_table(hv, action & HV_ACT_LVALUE ? "fetch" : "store");
    if (entry) entry = respell(hv, link, key);
    if (action & HV_ACT_LVALUE) {
        if (is_present) return entry;
        value = action & HV_ACT_EMPTY_ENTRY ? nullptr : Vesk_newSV(0);
        // This comes back here with HV_ACT_STORE, so it goes round once at most. It passes the key
        // as given, since the second call prepares it again.
        if (hv->is_magical() && value) [[unlikely]]
            return store_through_magic(hv, given, value);
    }
    if (!entry) return insert(hv, key, value);
    replace_value(hv, entry, value);
    return entry;
}

// The record of a key scalar that is a shared key of plain bytes, as the constant that names a field is; else null.
static const hek* plain_shared_record(const SV* key) {
    constexpr U32 SHARED_BYTES = static_cast<U32>(SvType::PV) | SvFlag::POK | SvFlag::READONLY | SvFlag::FAKE;
    // One masked comparison checks the type, the flags that must be set and the absence of UTF8.
    if ((key->FLAGS & (SvFlag::TYPE | SHARED_BYTES | SvFlag::UTF8)) != SHARED_BYTES || key->len()) return nullptr;
    const hek* record = shared_key_of(key);
    return record->flags() == 0 ? record : nullptr;
}

// A table that shares its keys under the common seed holds a key of plain bytes as that very record, so an entry of
// another hash cannot be one for the same key. Null when there is one, or when the table would have to grow: the
// general way then decides.
static HE* insert_record(HV* hv, const hek* record, SV* value) {
    if ((hv->FLAGS & (HvFlag::SHAREKEYS | HvFlag::REHASH)) != HvFlag::SHAREKEYS) return nullptr;
    // KEYS is still below MAX, so the insertion cannot call for a doubling.
    if (hv->fields().KEYS >= hv->fields().MAX) return nullptr;
    HE*& chain = chain_for(hv, record->hash);
    for (const HE* entry = chain; entry; entry = entry->next) {
        // The hash alone is compared: an equal one means the same key or a collision, and both are
        // left to the general way.
        if (entry->key->hash == record->hash) return nullptr;
    }
    hek* key = retain_key(record);
    HE* entry = new_entry_for(key);
    entry->next = std::exchange(chain, entry);
    entry->key = key;
    entry->value = value;
    hv->fields().KEYS++;
    return entry;
}

// The value goes straight into the table. A key that turns out to exist is still handled, since
// insert_record then gives null and the general store replaces the value.
HE* HV::store_in_new(SV* key_sv, SV* value) {
    ensure_buckets(this);
    if (const hek* record = plain_shared_record(key_sv)) [[likely]] {
        if (HE* entry = insert_record(this, record, value)) [[likely]]
            return entry;
    }
    return store_in_unwatched(key_sv, value);
}

// Neither magic nor the restricted state is looked at here, so the caller must know that the hash
// has none to be respected.
HE* HV::store_in_unwatched(SV* key_sv, SV* value) {
    ensure_buckets(this);
    Key key = Key::of(key_sv, 0);
    prepare_key(this, key);
    prefetch_shared_chain(key.hash);
    HE** link = find_link(this, key);
    if (!*link) [[likely]]
        return insert(this, key, value);
    HE* entry = respell(this, link, key);
    replace_value(this, entry, value);
    return entry;
}

namespace {

struct MagicNeeds {
    bool copy = false;  // elements get magic of their own
    bool store = true;  // and are kept in the table as well
};

}  // namespace

static MagicNeeds S_hash_magic_needs(const HV* hv) {
    MagicNeeds needs;
    // One tied magic anywhere in the chain is enough to keep elements out of the table.
    for (MAGIC* mg = hv->magic(); mg; mg = mg->next) {
        needs.copy |= is_container_magic(mg->MG_TYPE);
        needs.store &= mg->MG_TYPE != MAGIC_TIED;
    }
    return needs;
}

// The key's magic has run, and the element keeps the copy.
static SV* private_copy(const Key& key) {
    if (!key.scalar) return new_string(key.text, key.is_utf8());
    SV* copy = Vesk_newSV(0);
    copy->assign(key.scalar, CONV_NO_STEAL);
    return copy;
}

static void give_element_magic(HV* hv, SV* element, const Key& key) {
    // A pointer and a length cannot say that the text is UTF-8, so such a key goes as a scalar,
    // with HEf_SVKEY in place of the length.
    if (key.scalar || key.is_utf8()) {
        Vesk_mg_copy(hv, element, reinterpret_cast<char*>(mortal(private_copy(key))), HEf_SVKEY);
    } else {
        Vesk_mg_copy(hv, element, key.text.data(), key.text.size());
    }
}

static HE* store_through_magic(HV* hv, Key key, SV* value) {
    MagicNeeds needs = S_hash_magic_needs(hv);
    if (needs.copy && value) {
        bool was_tainted = VK_tainted;
        // While the element gets its magic, the taint state is that of the key alone. The earlier
        // state is added back afterwards, so it is not lost.
        if (VK_tainting && key.scalar) VK_tainted = is_tainted(key.scalar);
        give_element_magic(hv, value, key);
        VK_tainted |= was_tainted;
    }
    // For a tied hash the table keeps nothing, so null here is no sign of failure.
    return needs.store ? access_table(hv, key, HV_ACT_STORE, value) : nullptr;
}

// The key record has room for a scalar pointer behind its header, and the length HEf_SVKEY marks
// that the key is that scalar instead of text.
HE* new_scalar_key_entry() {
    HE* entry = S_hash_entry_alloc();
    *entry = {.key = static_cast<hek*>(Vesk_calloc(1, sizeof(hek) + sizeof(SV*)))};
    entry->key->length = HEf_SVKEY;
    return entry;
}

// The element owns the entry, and puts it back in the pool when it goes.
static HE* tied_entry(HV* hv, const Key& key) {
    HE* entry =
        VK_hv_fetch_ent_mh ? std::exchange(VK_hv_fetch_ent_mh, VK_hv_fetch_ent_mh->next) : new_scalar_key_entry();
    entry->next = nullptr;
    entry->key->scalar() = private_copy(key);
    entry->value = mortal(Vesk_newSV_type(SvType::PVLV));
    // The next line puts an entry where a scalar pointer is expected, so TYPE has to be set along
    // with it.
    entry->value->lvalue().TYPE = LvalueKind::tied_hash_element;
    entry->value->lvalue().TARG = reinterpret_cast<SV*>(entry);
    Vesk_mg_copy(hv, entry->value, reinterpret_cast<char*>(entry->key->scalar()), HEf_SVKEY);
    return entry;
}

void Vesk_free_tied_hv_pool() {
    while (HE* entry = VK_hv_fetch_ent_mh) {
        // The successor is read before the entry's memory is given back.
        VK_hv_fetch_ent_mh = entry->next;
        Vesk_mfree(entry->key);
        free_entry_record(entry);
    }
}

static bool tied_key_exists(HV* hv, const Key& key) {
    SV* element = Vesk_sv_newmortal();
    give_element_magic(hv, element, key);
    SV* answer = Vesk_sv_newmortal();
    // Without tie magic the answer stays undefined, which counts as false.
    if (MAGIC* mg = find_magic(element, MAGIC_TIEDELEM)) Vesk_magic_existspack(answer, mg);
    return answer->truth();
}

static bool has_virtual_entries(const HV* hv) { return hv->has(SvFlag::RMG) && (find_tie(hv) || hv->has(SvFlag::GMG)); }

// Lets uvar magic see the key, and put another in its place.
static void offer_to_key_hook(HV* hv, Key& key, U32 action) {
    MAGIC* mg =
        hv->has_all(SvFlag::GMG | SvFlag::SMG) && !(action & HV_ACT_NO_UVAR) ? find_magic(hv, MAGIC_UVAR) : nullptr;
    if (!mg || mg->payload<uvar_funcs>()->set) return;
    // MG_OBJ serves as a mailbox: the key goes in, the hook may replace it, and the exchange below
    // takes the result and puts the former object back. The new key gets a hash of 0, as the old
    // one may no longer fit.
    SV* object = std::exchange(mg->MG_OBJ, key.as_scalar());
    mg->payload<uvar_funcs>()->index = action;
    Vesk_magic_getuvar(hv, mg);
    key = Key::of(std::exchange(mg->MG_OBJ, object), 0);
}

static SV* take_value(HV* hv, HE** link) {
    HE* entry = *link;
    SV* value = std::exchange(entry->value, &VK_sv_placeholder);
    // In a restricted hash the entry stays linked with the placeholder in it, so the key remains
    // allowed and KEYS does not change.
    if (hv->is_readonly()) {
        ++*Vesk_hv_placeholders_p(hv);
        return value;
    }
    *link = entry->next;
    if (--hv->fields().KEYS == 0) hv->clear_flags(HvFlag::HASKFLAGS);
    // The value was exchanged for the placeholder above, so retiring the entry does not touch what
    // the caller is about to get.
    retire_entry(hv, entry);
    return value;
}

// Deleting from a stash may take away a method, a package or an @ISA.
[[gnu::cold]] static SV* take_symbol(HV* stash, HE** link) {
    // The name points into the entry's key, which take_value may free, so whatever depends on it
    // is worked out before the symbol is taken.
    std::string_view name = (*link)->key->text();
    HV* nested = stash == VK_defstash && name == "main::" ? nullptr : nested_stash(name, (*link)->value);
    bool is_isa = name == "ISA";
    SV* symbol = take_value(stash, link);
    if (!symbol) return nullptr;
    if (symbol->is_glob() && symbol->as<GV>()->gp() && symbol->as<GV>()->own_cv()) Vesk_mro_method_changed_in(stash);
    if (is_isa) Vesk_mro_isa_changed_in(stash);
    if (nested) Vesk_mro_package_moved(nullptr, nested, keep_alive(symbol->as<GV>()), MRO_MOVED_UNCHECKED);
    return symbol;
}

static SV* S_hash_delete_key(HV* hv, const Key& given, U32 action) {
    if (MagicNeeds needs = hv->has(SvFlag::RMG) ? S_hash_magic_needs(hv) : MagicNeeds(); needs.copy) {
        // A tied hash gives a proxy; another hash with element magic gives its real entry, made if
        // it is missing, so that there is an element whose magic can be cleared.
        HE* entry = has_virtual_entries(hv) ? tied_entry(hv, given) : access_table(hv, given, HV_ACT_LVALUE, nullptr);
        SV* element = entry->value;
        if (element && element->is_magical()) Vesk_mg_clear(element);
        // A tied hash has nothing in its table, so the work ends here, and the proxy is returned
        // as a plain scalar.
        if (!needs.store) {
            Vesk_sv_unmagic(element, MAGIC_TIEDELEM);
            return element;
        }
    }
    if (!hv->buckets()) return nullptr;
    Key key = given;
    prepare_key(hv, key);
    hv->prefetch_shared_chain(key.hash);
    HE** link = find_link(hv, key);
    if (!*link && hv->is_readonly())
        S_croak_restricted_key("Attempt to delete disallowed key '%-p' from a restricted hash", given.as_scalar());
    if (!*link || (*link)->value == &VK_sv_placeholder) return nullptr;
    refuse_if_key_table(hv, "delete");
    if (hv->is_readonly() && is_locked_value((*link)->value))
        S_croak_restricted_key(READONLY_KEY_MESSAGE, given.as_scalar());

    // A hash with an effective name is a stash, where losing a symbol may also change method
    // lookup.
    SV* value = hv->effective_name() ? take_symbol(hv, link) : take_value(hv, link);
    if (!(action & HV_ACT_DISCARD)) return mortal(value);
    release(value);
    return nullptr;
}

static void* result_for(HE* entry, U32 action) {
    // The result is either an entry or the address of its value, so the caller must cast it
    // according to the action it passed.
    return entry && action & HV_ACT_RETURN_SLOT ? static_cast<void*>(&entry->value) : entry;
}

[[gnu::noinline]] static void* access_magical(HV* hv, Key key, U32 action, SV* value) {
    // Has to run before anything else uses the key, since it may put another in its place.
    offer_to_key_hook(hv, key, action);
    if (action & HV_ACT_DELETE) return S_hash_delete_key(hv, key, action);
    if (action & HV_ACT_STORE) return result_for(store_through_magic(hv, key, value), action);
    if (!has_virtual_entries(hv)) return result_for(access_table(hv, key, action, value), action);
    // The hash stands in for yes here: an exists result is to be tested for null, not used as an
    // entry.
    if (action & HV_ACT_EXISTS) return tied_key_exists(hv, key) ? hv : nullptr;
    return result_for(tied_entry(hv, key), action);
}

static Key key_of_text(const char* text, STRLEN length, U32 flags, U32 hash) {
    Key key{{text, length},
            flags & ~(KeyFlag::KEY_FREE | KeyFlag::REHASH | KeyFlag::UNSHARED),
            flags & KeyFlag::REHASH ? 0 : hash};
    if (flags & KeyFlag::KEY_FREE) [[unlikely]] {
        // The text belongs to this call, so it is copied into a mortal before being freed, and the
        // key stays readable until the temporaries go.
        key.text = mortal_string(key.text)->pv_view();
        Vesk_mfree(const_cast<char*>(text));
    }
    return key;
}

void* Vesk_hv_common(HV* hv, SV* key_sv, const char* text, STRLEN length, U32 key_flags, U32 action, SV* value,
                     U32 hash) {
    if (key_sv && key_flags & KeyFlag::KEY_FREE) [[unlikely]]
        Vesk_mfree(const_cast<char*>(text));
    // The key is made before the hash is checked, so text that is to be freed is freed even when
    // there is no hash.
    Key key = key_sv ? Key::of(key_sv, hash) : key_of_text(text, length, key_flags, hash);
    if (!hv || hv->type() == SvType::Freed) [[unlikely]]
        return nullptr;
    if (hv->is_magical()) [[unlikely]]
        return access_magical(hv, key, action, value);
    if (action & HV_ACT_DELETE) return S_hash_delete_key(hv, key, action);
    return result_for(access_table(hv, key, action, value), action);
}

void* Vesk_hv_common_key_len(HV* hv, const char* text, I32 length, U32 action, SV* value, U32 hash) {
    // Key::of turns the signed length into a size and flags, and these are what the general
    // function is given.
    Key key = Key::of(text, length, hash);
    return Vesk_hv_common(hv, nullptr, text, key.text.size(), key.flags, action, value, hash);
}

// The bucket vector, and what is done to a whole hash: copying, clearing and freeing.
#include "values/hv/table.h"

#include <algorithm>
#include <bit>

// Stores a hash as a vector of chained entries, with the aux, once there is one, behind the last
// bucket in the same block. Whatever resizes the vector must therefore carry the aux along, and
// pointers into either go stale. S_hash_double_buckets grows the vector, spreads the entries and,
// if too many still keep together, gives the hash private keys under another seed. Clearing a live
// hash holds a reference to it until the scope ends, because destructors run on the way.
static constexpr U32 FIRST_MAX = FIRST_BUCKET_COUNT - 1;
// Compared with the most entries that stayed in one old bucket or left it, so 15 of them lead to a
// rehash.
static constexpr U32 LONGEST_HONEST_CHAIN = 14;

static hv_aux* S_hash_aux_create(HV* hv) {
    // With MAX 7 and pointers of 8 bytes, the buckets take 64 bytes and the aux follows them.
    size_t size = (hv->fields().MAX + 1) * sizeof(HE*) + sizeof(hv_aux);
    hv->buckets() = static_cast<HE**>(hv->buckets() ? Vesk_realloc(hv->buckets(), size) : Vesk_calloc(1, size));
    hv->set_flags(HvFlag::HAS_AUX);
    *hv->aux() = {.RITER = -1};
    return hv->aux();
}

hv_aux* Vesk_hv_aux(HV* hv) { return hv->has(HvFlag::HAS_AUX) ? hv->aux() : S_hash_aux_create(hv); }

// A hash works at any size, so a vector that cannot be had is no error. The entries are not moved.
static bool grow_vector(HV* hv, U64 count) {
    U64 size = count * sizeof(HE*) + (hv->aux() ? sizeof(hv_aux) : 0);
    if (size > IV_MAX / 2) return false;
    size_t old_count = chains_of(hv).size();
    // Makes a failed allocation return null here instead of ending the program.
    bool was_ok = std::exchange(VK_nomemok, true);
    HE** vector = static_cast<HE**>(Vesk_realloc(hv->buckets(), size));
    VK_nomemok = was_ok;
    if (!vector) return false;

    // The aux must move to the new end before the fill below, which overwrites its old place.
    // Until the buckets and MAX are updated, hv->aux() would look in the old vector.
    if (hv->has(HvFlag::HAS_AUX)) memmove(vector + count, vector + old_count, sizeof(hv_aux));
    std::fill(vector + old_count, vector + count, nullptr);
    hv->buckets() = vector;
    hv->fields().MAX = count - 1;
    return true;
}

// Moves the entries of an old bucket that now belong in its new twin, and gives the most that stayed or left.
[[gnu::always_inline]] static inline U32 split_chain(HV* hv, HE*& chain) {
    U32 stayed = 0, moved = 0;
    for (HE** link = &chain; HE* entry = *link;) {
        // MAX is already the new one. When it grows from 7 to 15, hash 5 stays in bucket 5 and
        // hash 13 leaves it for bucket 13.
        if (&chain_for(hv, entry->key->hash) == &chain) {
            link = &entry->next;
            stayed++;
        } else {
            *link = entry->next;
            link_entry(hv, entry);
            moved++;
        }
    }
    return std::max(stayed, moved);
}

// Moves the entries of the old buckets to where they now belong, and gives the most that stayed in one or left it.
static U32 redistribute(HV* hv, size_t old_count) {
    U32 longest = 0;
    // Entries that move land behind these old buckets, so none is met twice.
    std::span<HE*> old_chains = chains_of(hv).first(old_count);
    if (!is_beyond_caches(old_chains)) {
        for (HE*& chain : old_chains) longest = std::max(longest, split_chain(hv, chain));
        return longest;
    }
    for (size_t chain = 0; chain < old_chains.size(); chain++) {
        fetch_chains_ahead(old_chains, chain);
        longest = std::max(longest, split_chain(hv, old_chains[chain]));
    }
    return longest;
}

// Moves an entry out of the room in its key's block, which a null key marks as free again. The
// chain that led to the old place is the caller's to correct, while the iterator is corrected
// here.
HE* move_out_of_room(HV* hv, HE* entry) {
    HE* own = S_hash_entry_alloc();
    *own = *entry;
    entry->key = nullptr;
    if (HE* iterator = hv->aux() ? hv->aux()->EITER : nullptr) {
        if (iterator == entry) hv->aux()->EITER = own;
        // A deleted entry under the iterator is in no chain, so its pointer would otherwise be
        // left behind.
        if (iterator->next == entry) iterator->next = own;
    }
    return own;
}

// Keys that collide this badly were chosen to. Under a seed that nobody knows, they cannot be shared any more.
[[gnu::cold]] static void rehash(HV* hv) {
    // All entries are first joined into one list, because linking them back during a walk over the
    // buckets could meet some of them again.
    HE* all = nullptr;
    HE** tail = &all;
    for (HE*& chain : chains_of(hv)) {
        for (*tail = std::exchange(chain, nullptr); *tail;) tail = &(*tail)->next;
    }
    hv->clear_flags(HvFlag::SHAREKEYS);
    hv->set_flags(HvFlag::REHASH);
    while (HE* entry = all) {
        all = entry->next;
        // The entry may lie in its key's own block, so it has to move out before that key is
        // released.
        entry = own_entry(hv, entry);
        Key key{entry->key->text(), entry->key->flags() | KeyFlag::REHASH, hash_of(entry->key->text(), VK_rehash_seed)};
        // The new record is copied from the old one's text before the old one is released.
        free_key(std::exchange(entry->key, S_hash_key_new_unshared(key)));
        link_entry(hv, entry);
    }
}

void S_hash_double_buckets(HV* hv) {
    // Removing placeholders shortens the chains. A restricted hash keeps them, since they stand
    // for its permitted keys.
    if (!hv->is_readonly()) Vesk_hv_clear_placeholders(hv);
    size_t old_count = chains_of(hv).size();
    if (!grow_vector(hv, U64{2} * old_count)) return;
    // VK_strtab is left out because hashes find and compare its records by their common hash and
    // address. A hash that is already rehashed is not rehashed again.
    if (redistribute(hv, old_count) > LONGEST_HONEST_CHAIN && !hv->has(HvFlag::REHASH) && hv != VK_strtab) rehash(hv);
}

void Vesk_hv_ksplit(HV* hv, IV buckets) {
    size_t old_count = chains_of(hv).size();
    // The vector never shrinks, and the count is rounded up to a power of two: from 8 buckets, a
    // request for 8 does nothing and one for 20 gives 32.
    if (buckets > static_cast<I64>(hv->fields().MAX) + 1 && grow_vector(hv, std::bit_ceil<U64>(buckets)))
        redistribute(hv, old_count);
}

STRLEN Vesk_hv_fill(const HV* hv) { return chains_of(hv).size() - std::ranges::count(chains_of(hv), nullptr); }

// An untied hash with 3 of its 8 buckets in use gives "3/8", and an empty one gives 0.
SV* Vesk_hv_scalar(HV* hv) {
    if (MAGIC* tie = find_tie(hv)) return Vesk_magic_scalarpack(hv, tie);
    return hv->fields().KEYS ? mortal(Vesk_newSVpvf("%ld/%ld", Vesk_hv_fill(hv), hv->fields().MAX + 1))
                             : mortal_integer(0);
}

// Immortal values are recognized by their address, so a copy would lose their meaning.
static SV* copy_of_value(SV* value) { return !value || value->is_immortal() ? value : Vesk_newSVsv(value); }

// Source and copy have the same MAX and the same key hashes, so each chain can be copied whole, in
// order, into one bucket. The copy must be empty beforehand.
static void copy_table(HV* copy, HV* source) {
    constexpr U32 KEY_TRAITS = HvFlag::SHAREKEYS | HvFlag::REHASH | HvFlag::HASKFLAGS;
    copy->FLAGS = (copy->FLAGS & ~KEY_TRAITS) | (source->FLAGS & KEY_TRAITS);
    copy->fields().MAX = source->fields().MAX;
    ensure_buckets(copy);
    for (HE* chain : chains_of(source)) {
        HE** tail = chain ? &chain_for(copy, chain->key->hash) : nullptr;
        for (HE* entry = chain; entry; entry = entry->next, copy->fields().KEYS++) {
            hek* key = entry->key;
            // A private key record is duplicated, while a shared one only gains a reference.
            HE twin{.key = key->flags() & KeyFlag::UNSHARED
                               ? S_hash_key_new_unshared({key->text(), key->flags(), key->hash})
                               : retain_key(key)};
            twin.value = copy_of_value(entry->value);
            *(*tail = S_hash_entry_alloc()) = twin;
            tail = &(*tail)->next;
        }
    }
    // KEYS counted the placeholder entries too, so their number has to come along.
    Vesk_hv_placeholders_set(copy, Vesk_hv_placeholders_get(source));
}

// Walks a hash with visit(key, value), and leaves its iterator where it was.
template <class Visit>
static void visit_aside(HV* hv, Visit visit) {
    hv_aux before = *Vesk_hv_aux(hv);
    U32 pending_deletion = hv->FLAGS & HvFlag::LAZYDEL;
    // With the flag and EITER both cleared, starting the inner walk cannot free a deleted or tied
    // entry on which the outer walk still stands.
    hv->clear_flags(HvFlag::LAZYDEL);
    hv->aux()->EITER = nullptr;
    Vesk_hv_iterinit(hv);
    while (HE* entry = Vesk_hv_iternext_flags(hv, 0)) visit(Vesk_hv_iterkeysv(entry), Vesk_hv_iterval(hv, entry));
    Vesk_hv_riter_set(hv, before.RITER);
    Vesk_hv_eiter_set(hv, before.EITER);
    // From here on the outer iterator again owns its deleted entry, and its next step frees it.
    hv->set_flags(pending_deletion);
}

HV* Vesk_newHVhv(HV* source) {
    HV* copy = new_hash();
    if (source && source->is_magical()) {
        // Values of a magical hash are read through its magic, so it is walked instead of having
        // its table copied.
        visit_aside(source, [copy](SV* key, SV* value) { copy->store_entry(key, copy_of_value(value)); });
    } else if (source && source->fields().KEYS) {
        copy_table(copy, source);
    }
    return copy;
}

HV* Vesk_hv_copy_hints_hv(HV* source) {
    HV* copy = new_hash();
    auto copy_hint = [copy](SV* key, SV* value) {
        SV* hint = Vesk_newSVsv(value);
        if (hint) Vesk_sv_magic(hint, nullptr, MAGIC_HINTSELEM, reinterpret_cast<char*>(key), HEf_SVKEY);
        copy->store_entry(key, hint);
    };
    if (source) visit_aside(source, copy_hint);
    // Attached after the filling, so that the stores above act on a hash that does not yet have
    // this magic.
    Vesk_sv_magic(copy, nullptr, MAGIC_HINTS, nullptr, 0);
    return copy;
}

void Vesk_hv_free_ent(HV*, HE* entry) {
    if (entry) release(S_hash_entry_free_keep_value(entry));
}

// Frees the entry at once, but its value and a scalar key live on as mortals, for a caller that
// still uses them.
void Vesk_hv_delayfree_ent(HV* hv, HE* entry) {
    if (!entry) return;
    mortal(retain(entry->value));
    if (entry->key->is_scalar()) mortal(retain(entry->key->scalar()));
    Vesk_hv_free_ent(hv, entry);
}

SV* next_value_beside_aux(HV* hv, STRLEN& bucket) {
    // The iterator must not stand on an entry that is about to be freed.
    reset_iterator(hv);
    if (!hv->fields().KEYS) return nullptr;
    HE* entry = unlink_next_entry(hv, bucket);
    // The nested package is reported while the entry still holds its name and glob.
    HV* nested =
        hv->effective_name() && !in_global_destruction() ? nested_stash(entry->key->text(), entry->value) : nullptr;
    if (nested) Vesk_mro_package_moved(nullptr, nested, entry->value->as<GV>(), 0);
    return value_of_freed_entry(entry);
}

SV* Vesk_hfree_next_entry(HV* hv, STRLEN* bucket) { return take_next_value(hv, *bucket); }

// A destructor may add entries meanwhile.
static void S_hash_free_all_entries(HV* hv) {
    STRLEN bucket = 0;
    do {
        release(Vesk_hfree_next_entry(hv, &bucket));
    } while (hv->fields().KEYS);
}

static void clear_restricted(HV* hv) {
    for (HE* chain : chains_of(hv)) {
        for (HE* entry = chain; entry; entry = entry->next) {
            if (entry->value == &VK_sv_placeholder) continue;
            // Values met before a locked one are already replaced when this croaks.
            if (is_locked_value(entry->value)) S_croak_restricted_key(READONLY_KEY_MESSAGE, Vesk_hv_iterkeysv(entry));
            // Release waits for the end of the scope, so that no destructor can change the chains
            // during this walk. The key stays and so does KEYS; only the placeholder count rises.
            release_at_scope_end(std::exchange(entry->value, &VK_sv_placeholder));
            ++*Vesk_hv_placeholders_p(hv);
        }
    }
}

// An empty table can go back to the common seed.
static void forget_key_traits(HV* hv) {
    if (hv->fields().KEYS) return;
    // Only rehashing took sharing away here, so a hash that had unshared keys for another reason
    // is left alone.
    if (hv->has(HvFlag::REHASH)) hv->set_flags(HvFlag::SHAREKEYS);
    hv->clear_flags(HvFlag::HASKFLAGS | HvFlag::REHASH);
}

// A hash that has been walked keeps the walk's place in its aux, which is all that a lexical's aux holds: it is reset
// as a clear resets it, and the hash is then emptied as one that was never walked.
bool emptied_plain_hash(HV* hv) {
    if (const hv_aux* aux = hv->aux()) {
        // Names, weak references and class data need more work than this, so the caller must take
        // the full way.
        if (aux->NAME || aux->BACKREFS || aux->mro) return false;
        reset_iterator(hv);
    }
    if (!hv->fields().KEYS) return true;
    release_quiet_values(hv);
    // False means that some entries remain, though others may already be gone.
    if (hv->fields().KEYS) return false;
    forget_key_traits(hv);
    return true;
}

void Vesk_hv_clear(HV* hv) {
    if (!hv || (!hv->fields().KEYS && !hv->is_magical() && !hv->aux())) return;
    enter_scope();
    // A destructor may drop the last other reference to the hash while it is being cleared.
    release_at_scope_end(retain(hv));
    if (hv->is_readonly() && hv->buckets()) {
        clear_restricted(hv);
    } else {
        S_hash_free_all_entries(hv);
        Vesk_hv_placeholders_set(hv, 0);
        if (hv->has(SvFlag::RMG)) Vesk_mg_clear(hv);
        forget_key_traits(hv);
    }
    if (hv->effective_name()) Vesk_mro_isa_changed_in(hv);
    if (hv->aux()) reset_iterator(hv);
    leave_scope();
}

static void free_class_data(mro_meta* meta) {
    if (!meta) return;
    raise_class_generation(VK_class_data_freed);
    // The one for all orders owns the current one, so the current one is released by itself only
    // when it stands alone.
    release(meta->MRO_LINEAR_ALL ? meta->MRO_LINEAR_ALL : meta->MRO_LINEAR_CURRENT);
    release(meta->MRO_NEXTMETHOD);
    release(meta->ISA);
    Vesk_mfree(meta);
}

static void undefine_aux(HV* hv, U32 flags) {
    // Done while the stash still has the names by which its subclasses are found.
    if (hv->effective_name() && !in_global_destruction()) Vesk_mro_isa_changed_in(hv);
    if (hv->aux()->NAME) forget_cached_stashes();
    if (flags & HV_ALL_NAMES ? hv->aux()->NAME : hv->name()) Vesk_hv_name_set(hv, nullptr, 0, flags);
    free_class_data(std::exchange(hv->aux()->mro, nullptr));
    // The aux is given up only when no name or weak reference remains. Vesk_hv_undef_flags may
    // then free the vector that contains it.
    if (!hv->aux()->NAME && !hv->aux()->BACKREFS) hv->clear_flags(HvFlag::HAS_AUX);
}

void Vesk_hv_undef_flags(HV* hv, U32 flags) {
    if (!hv) return;
    bool is_alive = hv->REFCNT > 0;
    // A dying hash without aux or entries has nothing but its vector to free.
    if (!is_alive && !hv->aux() && !hv->fields().KEYS) [[likely]] {
        Vesk_mfree(std::exchange(hv->buckets(), nullptr));
        hv->fields().MAX = FIRST_MAX;
        return;
    }
    if (hv->name() && !in_global_destruction()) {
        forget_cached_stashes();
        // Without HV_ALL_NAMES only the canonical name goes, so an effective name remains while
        // the entries are freed, and undefine_aux deals with it afterwards.
        Vesk_hv_name_set(hv, nullptr, 0, 0);
    }
    // A hash whose count is already 0 must not be retained, as the matching release would free it
    // a second time.
    if (is_alive) {
        enter_scope();
        release_at_scope_end(retain(hv));
    }
    S_hash_free_all_entries(hv);
    if (hv->aux()) undefine_aux(hv, flags);
    // The aux shares the vector's block, so the vector stays while the aux is in use.
    if (!hv->aux() && !hv->fields().KEYS) {
        Vesk_mfree(std::exchange(hv->buckets(), nullptr));
        hv->fields().MAX = FIRST_MAX;
    }
    if (!is_alive) return;
    forget_key_traits(hv);
    Vesk_hv_placeholders_set(hv, 0);
    if (hv->has(SvFlag::RMG)) Vesk_mg_clear(hv);
    leave_scope();
}

// Keeps the count in the length of a magic record, which is created when missing. Use
// Vesk_hv_placeholders_get to read without creating it.
I32* Vesk_hv_placeholders_p(HV* hv) {
    MAGIC* counter = find_magic(hv, MAGIC_RHASH);
    return &(counter ? counter : Vesk_sv_magicext(hv, nullptr, MAGIC_RHASH, nullptr, nullptr, 0))->MG_LEN;
}

I32 Vesk_hv_placeholders_get(const HV* hv) {
    MAGIC* counter = find_magic(hv, MAGIC_RHASH);
    return counter ? counter->MG_LEN : 0;
}

void Vesk_hv_placeholders_set(HV* hv, I32 count) {
    // Setting 0 on a hash that never had placeholders adds no magic to it.
    if (count != Vesk_hv_placeholders_get(hv)) *Vesk_hv_placeholders_p(hv) = count;
}

void S_hash_unlink_placeholders(HV* hv) {
    for (HE*& chain : chains_of(hv)) {
        for (HE** link = &chain; HE* entry = *link;) {
            if (entry->value != &VK_sv_placeholder) {
                link = &entry->next;
                continue;
            }
            *link = entry->next;
            if (--hv->fields().KEYS == 0) hv->clear_flags(HvFlag::HASKFLAGS);
            // The iterator may stand on this placeholder, so the entry is handed over, already
            // unlinked, to be freed now or later.
            retire_entry(hv, entry);
        }
    }
    Vesk_hv_placeholders_set(hv, 0);
}

void Vesk_hv_clear_placeholders(HV* hv) {
    if (Vesk_hv_placeholders_get(hv)) S_hash_unlink_placeholders(hv);
}

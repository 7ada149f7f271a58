// A hash's own iterator. It survives the deletion of the entry that it stands on, which is unlinked at once but freed
// only at the next step.
#include "values/hv/table.h"

// Keeps the place of a walk in the hash's aux: RITER is the bucket and EITER the entry last given
// out. Vesk_hv_iterinit sets both back, and each Vesk_hv_iternext_flags follows the chain and then
// the later buckets. Deleting the current entry only sets LAZYDEL, and move_iterator frees it when
// the walk leaves it. A tied hash has its magic asked for the next key instead.
static hv_aux* iterator_of(HV* hv) {
    if (!hv) Vesk_croak("Bad hash");
    return Vesk_hv_aux(hv);
}

void retire_entry(HV* hv, HE* entry) {
    HE* current = hv->aux() ? hv->aux()->EITER : nullptr;
    if (entry == current) return hv->set_flags(HvFlag::LAZYDEL);
    // An entry that was unlinked under the iterator is no longer updated through its chain. If A
    // was deleted there and then B is deleted from A, B, C, A must be made to point to C.
    if (current && hv->has(HvFlag::LAZYDEL) && current->next == entry) current->next = entry->next;
    S_hash_entry_free_keep_value(entry);
}

// May free the old entry, so a caller reads that entry's next pointer first. The hash must have an
// aux.
static void move_iterator(HV* hv, HE* entry) {
    HE* old = std::exchange(hv->aux()->EITER, entry);
    // Besides a deleted entry, the iterator owns the one that it makes for a tied hash.
    bool owns_old = old && (hv->has(HvFlag::LAZYDEL) || old->key->is_scalar());
    hv->clear_flags(HvFlag::LAZYDEL);
    if (owns_old) S_hash_entry_free_keep_value(old);
}

void reset_iterator(HV* hv) {
    hv->aux()->RITER = -1;
    move_iterator(hv, nullptr);
}

I32 Vesk_hv_iterinit(HV* hv) {
    iterator_of(hv);
    reset_iterator(hv);
    return hv->fields().KEYS;
}

static HE* next_tied_entry(HV* hv, MAGIC* tie) {
    HE* current = hv->aux()->EITER;
    SV* key = current ? Vesk_hv_iterkeysv(current) : Vesk_sv_newmortal();
    Vesk_magic_nextpack(hv, tie, key);

    HE* entry = key->is_defined() ? new_scalar_key_entry() : nullptr;
    if (entry) entry->key->scalar() = retain(key);
    // The tie's method can run code that undefines the hash and drops its aux, which move_iterator
    // needs.
    Vesk_hv_aux(hv);
    move_iterator(hv, entry);
    return entry;
}

HE* Vesk_hv_iternext_flags(HV* hv, I32 flags) {
    hv_aux* iterator = iterator_of(hv);
    if (MAGIC* tie = find_tie(hv)) [[unlikely]]
        return next_tied_entry(hv, tie);

    auto first_wanted = [flags](HE* entry) {
        while (entry && entry->value == &VK_sv_placeholder && !(flags & HV_ITER_WANT_PLACEHOLDERS)) entry = entry->next;
        return entry;
    };
    HE* entry = iterator->EITER ? first_wanted(iterator->EITER->next) : nullptr;
    // With no keys the limit is -1, so no bucket is read.
    I32 last_bucket = hv->fields().KEYS ? static_cast<I32>(hv->fields().MAX) : -1;
    while (!entry && iterator->RITER < last_bucket) entry = first_wanted(hv->buckets()[++iterator->RITER]);
    // The call after the end thus starts again at bucket 0.
    if (!entry) iterator->RITER = -1;
    move_iterator(hv, entry);
    if (entry) fetch_ahead(hv, iterator->RITER, entry, true);
    return entry;
}

char* Vesk_hv_iterkey(HE* entry, I32* length) {
    std::string_view text = entry->key->is_scalar() ? entry->key->scalar()->text() : entry->key->text();
    *length = text.size();
    return const_cast<char*>(text.data());
}

SV* Vesk_hv_iterkeysv(HE* entry) { return mortal(Vesk_newSVhek(entry->key)); }

SV* Vesk_hv_iterval(HV* hv, HE* entry) {
    if (!find_tie(hv)) [[likely]]
        return or_undef(entry->value);
    SV* element = Vesk_sv_newmortal();
    Vesk_mg_copy(hv, element, reinterpret_cast<char*>(Vesk_hv_iterkeysv(entry)), HEf_SVKEY);
    return element;
}

SV* Vesk_hv_iternextsv(HV* hv, char** key, I32* length) {
    HE* entry = Vesk_hv_iternext_flags(hv, 0);
    if (!entry) return nullptr;
    *key = Vesk_hv_iterkey(entry, length);
    return Vesk_hv_iterval(hv, entry);
}

I32* Vesk_hv_riter_p(HV* hv) { return &iterator_of(hv)->RITER; }
HE** Vesk_hv_eiter_p(HV* hv) { return &iterator_of(hv)->EITER; }

void Vesk_hv_riter_set(HV* hv, I32 bucket) {
    // Storing the default where there is no aux would only create one for nothing. A null hash
    // still goes on to croak.
    if (!hv || hv->aux() || bucket != -1) iterator_of(hv)->RITER = bucket;
}

void Vesk_hv_eiter_set(HV* hv, HE* entry) {
    // The former entry is not freed, which lets a saved position be put back.
    if (!hv || hv->aux() || entry) iterator_of(hv)->EITER = entry;
}

U32 count_keys(HV* hv) {
    if (!find_tie(hv)) return hv->key_count();
    U32 count = 0;
    // This restarts the hash's own iterator, so a walk in progress loses its place.
    Vesk_hv_iterinit(hv);
    while (Vesk_hv_iternext_flags(hv, 0)) count++;
    return count;
}

// The names of a stash, and the weak references to a hash.
#include "values/hv/table.h"

#include <algorithm>

// Gives a stash one canonical name, in the first place, and any number of effective ones.
// NAMECOUNT tells the form: 0 means the single NAME, a positive count a vector whose first name is
// effective too, and a negative count a vector whose first name is canonical only. That first
// place may be null. Each name held is a counted shared key, so replacing or dropping one must
// release it.
static std::span<hek*> names_of(hv_aux* aux) {
    if (aux->NAMECOUNT == 0) return {&aux->NAME, 1};
    return {aux->NAMES, static_cast<size_t>(std::abs(aux->NAMECOUNT))};
}

// Changes to the vector form, with so many names; the new places are the caller's to fill.
static hek** resize_names(hv_aux* aux, I32 count, bool first_is_effective) {
    // Read before NAMES is assigned, as the single name has to become the vector's first.
    hek* single = aux->NAME;
    aux->NAMES = reallocate(aux->NAMECOUNT ? aux->NAMES : nullptr, count);
    if (aux->NAMECOUNT == 0) aux->NAMES[0] = single;
    aux->NAMECOUNT = first_is_effective ? count : -count;
    return aux->NAMES;
}

static bool first_is_effective(const hv_aux* aux) { return aux->NAMECOUNT > 0 || (aux->NAMECOUNT == 0 && aux->NAME); }

static void drop_all_names(hv_aux* aux) {
    for (hek* name : names_of(aux)) {
        if (name) Vesk_unshare_hek(name);
    }
    if (aux->NAMECOUNT) Vesk_mfree(aux->NAMES);
    aux->NAME = nullptr;
    aux->NAMECOUNT = 0;
}

static Key name_key(const char* name, U32 length, U32 flags) {
    if (length > IV_MAX) Vesk_croak("panic: hv name too long (%lu)", length);
    Key key{{name ? name : "", length}, flags & SvFlag::UTF8 ? KeyFlag::UTF8 : 0};
    key.to_stored_form();
    return key;
}

static bool S_stash_name_equal(const hek* name, const Key& key) { return name && key.matches(name); }

void Vesk_hv_name_set(HV* hv, const char* name, U32 length, U32 flags) {
    Key key = name_key(name, length, flags);
    if (!name && !hv->aux()) return;
    // Taken before old names are released, so a name that is set again keeps its record.
    hek* new_name = name ? S_shared_key_get(key) : nullptr;
    hv_aux* aux = Vesk_hv_aux(hv);
    if (flags & HV_ALL_NAMES) drop_all_names(aux);

    // The old canonical name stays an effective one, and the first of them.
    if (first_is_effective(aux)) {
        // Setting B over the single name A gives [null, A] with a count of -2, and then [B, A].
        // Setting it over [A, X] gives [B, A, X] with -3.
        I32 count = names_of(aux).size();
        hek** names = resize_names(aux, count + 1, false);
        if (count > 1) names[count] = names[1];
        names[1] = std::exchange(names[0], nullptr);
    }
    if (hek* old = std::exchange(names_of(aux)[0], new_name)) Vesk_unshare_hek(old);
}

void Vesk_hv_ename_add(HV* hv, const char* name, U32 length, U32 flags) {
    Key key = name_key(name, length, flags);
    hv_aux* aux = Vesk_hv_aux(hv);
    std::span<hek*> names = names_of(aux);
    if (std::ranges::any_of(names.subspan(1), [&](hek* known) { return S_stash_name_equal(known, key); })) return;
    if (S_stash_name_equal(names[0], key)) {
        // The canonical name is already in place, and a positive count makes it effective as well.
        aux->NAMECOUNT = std::abs(aux->NAMECOUNT);
        return;
    }
    // After the resize the span may point to freed memory, and only its size is still used.
    resize_names(aux, names.size() + 1, first_is_effective(aux))[names.size()] = S_shared_key_get(key);
}

void Vesk_hv_ename_delete(HV* hv, const char* name, U32 length, U32 flags) {
    Key key = name_key(name, length, flags);
    hv_aux* aux = hv->aux();
    if (!aux || !aux->NAME) return;
    std::span<hek*> names = names_of(aux);
    for (hek*& known : names.subspan(1)) {
        if (!S_stash_name_equal(known, key)) continue;
        // The last name fills the gap, so the order of the effective names is not kept.
        Vesk_unshare_hek(std::exchange(known, names.back()));
        aux->NAMECOUNT += aux->NAMECOUNT > 0 ? -1 : 1;
        // The span still has its old size: 2 means that only the null first place is left.
        if (names.size() == 2 && !names[0]) drop_all_names(aux);
        return;
    }
    // The name stays as the canonical one, and the negative count ends its use as an effective
    // one.
    if (first_is_effective(aux) && S_stash_name_equal(names[0], key)) resize_names(aux, names.size(), false);
}

SV** Vesk_hv_backreferences_p(HV* hv) { return &Vesk_hv_aux(hv)->BACKREFS; }

void Vesk_hv_kill_backrefs(HV* hv) {
    SV* holder = hv->aux() ? std::exchange(hv->aux()->BACKREFS, nullptr) : nullptr;
    if (!holder) return;
    bool is_list = holder->type() == SvType::PVAV;
    Vesk_sv_kill_backrefs(hv, holder);
    // A list belongs to the hash, while a single referrer is held without a count and must not be
    // released.
    if (is_list) release(holder);
}

// What follows a change of a method, of an @ISA or of a package's place: caches go stale and VK_isarev is kept true.
#include "runtime/internal.h"

U32 VK_sub_generation = 1;
U32 VK_class_data_freed;
U32 VK_class_changes;
HV* VK_isarev;

// The set of the classes that inherit from a class; null when none does.
static HV* heirs_of(std::string_view name, bool utf8) {
    SV* heirs = VK_isarev ? VK_isarev->fetch(name, utf8) : nullptr;
    return heirs && heirs->type() == SvType::PVHV ? heirs->as<HV>() : nullptr;
}

static HV* heirs_of(const hek* name) { return heirs_of(name->text(), name->is_utf8()); }

// A mortal list, so that the hash may change while its keys are worked through.
static AV* keys_of(const HV* hv) {
    AV* keys = mortal(new_array());
    if (hv) for_each_entry(hv, [&](HE* entry) { Vesk_av_push(keys, Vesk_newSVhek(entry->key)); });
    return keys;
}

template <class Visitor>
static void for_each_stash_in(const HV* names, Visitor visit) {
    if (!names) return;
    for (SV* name : keys_of(names)->elements()) {
        if (HV* stash = Vesk_gv_stashsv(name, LOOKUP_EXISTING)) visit(stash);
    }
}

static bool concerns_every_class(const hek* name, HV* heirs) {
    return name->text() == "UNIVERSAL" || (heirs && heirs->exists("UNIVERSAL"));
}

static void forget_inherited_methods(HV* stash) {
    mro_meta* meta = mro_of(stash);
    raise_class_generation(meta->CACHE_GEN);
    if (meta->MRO_NEXTMETHOD) Vesk_hv_clear(meta->MRO_NEXTMETHOD);
}

static void forget_linearisations(HV* stash) {
    mro_meta* meta = mro_of(stash);
    SV* current = std::exchange(meta->MRO_LINEAR_CURRENT, nullptr);
    HV* all = std::exchange(meta->MRO_LINEAR_ALL, nullptr);
    release(all ? all : current);
    forget_inherited_methods(stash);
}

void Vesk_mro_method_changed_in(HV* stash) {
    const hek* name = class_name(stash);
    if (!name) Vesk_croak("Can't call mro_method_changed_in() on anonymous symbol table");
    raise_class_generation(mro_of(stash)->PKG_GEN);
    HV* heirs = heirs_of(name);
    if (concerns_every_class(name, heirs)) {
        VK_sub_generation++;
    } else {
        for_each_stash_in(heirs, forget_inherited_methods);
    }
}

// Strikes a class from the heirs of its old ancestors, but for those that it still has.
static void S_mro_isarev_clean(const HV* old_ancestors, std::string_view name, bool utf8, HV* kept) {
    for_each_entry(old_ancestors, [&](HE* entry) {
        const hek* ancestor = entry->key;
        if (kept && kept->exists(ancestor->text(), ancestor->is_utf8())) return;
        HV* heirs = heirs_of(ancestor);
        if (!heirs) return;
        heirs->erase(name, utf8);
        if (!heirs->key_count()) VK_isarev->erase(ancestor->text(), ancestor->is_utf8());
    });
}

static void enter_as_heir(SV* ancestor, const hek* name) {
    if (!VK_isarev) VK_isarev = new_hash();
    SV* heirs = VK_isarev->fetch_entry(ancestor, true)->value;
    heirs->upgrade(SvType::PVHV);
    heirs->as<HV>()->store(name->text(), retain(&VK_sv_yes), name->is_utf8());

    // An ancestor that does not exist yet may be made under its plain name.
    std::string_view spelled = ancestor->text(), plain = without_main(spelled);
    if (plain != spelled) enter_as_heir(mortal_string(plain, ancestor->is_utf8()), name);
}

// Drops all that a class knows of its ancestors. Returns their old set as a mortal, or null.
static HV* forget_ancestors(HV* stash) {
    forget_linearisations(stash);
    return mortal(std::exchange(mro_of(stash)->ISA, nullptr));
}

static void relink_to_ancestors(HV* stash, const HV* old_ancestors) {
    if (!class_name(stash)) return;
    AV* order = Vesk_mro_get_linear_isa(stash);
    const hek* name = class_name(stash);
    for (SV* ancestor : order->elements().subspan(1)) enter_as_heir(ancestor, name);
    if (old_ancestors) S_mro_isarev_clean(old_ancestors, name->text(), name->is_utf8(), mro_of(stash)->ISA);
}

void Vesk_mro_isa_changed_in(HV* stash) {
    const hek* name = class_name(stash);
    if (!name) Vesk_croak("Can't call mro_isa_changed_in() on anonymous symbol table");
    HV* heirs = heirs_of(name);
    if (concerns_every_class(name, heirs)) VK_sub_generation++;
    raise_class_generation(mro_of(stash)->PKG_GEN);
    HV* old_ancestors = forget_ancestors(stash);

    // Every heir must have forgotten before any is linearised again, or it might build on a stale parent.
    AV* pending = mortal(new_array());
    for_each_stash_in(heirs, [&](HV* heir) {
        if (heir == stash) return;
        Vesk_av_push(pending, retain(heir));
        Vesk_av_push(pending, retain(or_undef(forget_ancestors(heir))));
    });
    std::span<SV*> heirs_and_sets = pending->elements();
    for (size_t i = 0; i < heirs_and_sets.size(); i += 2) {
        SV* old_set = heirs_and_sets[i + 1];
        relink_to_ancestors(heirs_and_sets[i]->as<HV>(), old_set == &VK_sv_undef ? nullptr : old_set->as<HV>());
    }
    relink_to_ancestors(stash, old_ancestors);
    Vesk_av_clear(pending);
}

namespace {

// One move of a package with all that is nested in it. Its containers are mortal.
struct Move {
    AV* affected = mortal(new_array());  // the stashes that must be linearised again
    HV* is_affected = mortal(new_hash());
    HV* seen_as_old = mortal(new_hash());
    HV* seen_as_new = mortal(new_hash());

    static bool first_time(HV* seen, HV* stash) {
        if (seen->exists(raw_bytes(stash))) return false;
        seen->store(raw_bytes(stash), retain(&VK_sv_yes));
        return true;
    }

    void affect(HV* stash) {
        if (!first_time(is_affected, stash)) return;
        Vesk_av_push(affected, retain(stash));
        forget_linearisations(stash);
    }

    void affect_all(const HV* names) {
        for_each_stash_in(names, [this](HV* stash) { affect(stash); });
    }
};

}  // namespace

// The name of the package that a stash key stands for, inside the package `outer`.
static SV* nested_name(SV* outer, std::string_view key, bool utf8) {
    bool is_bare_colon = key == ":";
    SV* name = outer->pv_view() == "main" ? new_string("") : new_string(outer->pv_view(), outer->is_utf8());
    if (name->cur()) name->append(is_bare_colon ? ":" : "::");
    if (!is_bare_colon) Vesk_sv_catpvn_flags(name, key.data(), key.size() - 2, utf8 ? CONV_CAT_UTF8 : CONV_CAT_BYTES);
    return name;
}

static AV* nested_names(const AV* outer_names, std::string_view key, bool utf8) {
    AV* names = mortal(new_array());
    for (SV* outer : outer_names->elements()) Vesk_av_push(names, nested_name(outer, key, utf8));
    return names;
}

static AV* effective_names(const HV* stash) {
    AV* names = mortal(new_array());
    const hv_aux* aux = stash->aux();
    if (aux->NAMECOUNT == 0) Vesk_av_push(names, Vesk_newSVhek(aux->NAME));
    for (I32 i = aux->NAMECOUNT < 0; i < std::abs(aux->NAMECOUNT); i++)
        Vesk_av_push(names, Vesk_newSVhek(aux->NAMES[i]));
    return names;
}

static void take_names_from(Move& move, HV* stash, const AV* names) {
    move.affect(stash);
    if (const hek* known_as = stash->effective_name()) move.affect_all(heirs_of(known_as));
    for (SV* name : names->elements()) {
        const hek* before = stash->effective_name();
        if (!before) return;
        Vesk_hv_ename_delete(stash, name->pv(), name->cur(), utf8_flag(name->is_utf8()));
        if (stash->effective_name() == before) continue;

        // The hierarchy knew the class by that name.
        if (HV* ancestors = mro_of(stash)->ISA)
            S_mro_isarev_clean(ancestors, name->pv_view(), name->is_utf8(), nullptr);
        if (VK_isarev) VK_isarev->erase(name);
    }
}

static void give_names_to(HV* stash, const AV* names) {
    for (SV* name : names->elements()) Vesk_hv_ename_add(stash, name->pv(), name->cur(), utf8_flag(name->is_utf8()));
}

static HV* nested_stash(HV* stash, SV* key) {
    if (!stash || !stash->exists(key)) return nullptr;
    GV* gv = as_glob(stash->fetch_entry(key)->value);
    return gv && gv->hv() != stash ? gv->hv() : nullptr;
}

static AV* package_keys(const HV* first, HV* second) {
    HV* keys = mortal(new_hash());
    auto note = [&](HE* entry) {
        if (is_package_key(entry->key->text()))
            keys->store(entry->key->text(), retain(&VK_sv_yes), entry->key->is_utf8());
    };
    if (first) for_each_entry(first, note);
    if (second) for_each_entry(second, note);
    return keys_of(keys);
}

// At the place with these names, `stash` succeeds `old_stash`. Either may be null.
static void S_mro_collect_moved_stashes(Move& move, HV* stash, HV* old_stash, const AV* names) {
    check_stack_room();
    for (SV* name : names->elements()) move.affect_all(heirs_of(name->pv_view(), name->is_utf8()));

    if (old_stash && !Move::first_time(move.seen_as_old, old_stash)) old_stash = nullptr;
    if (old_stash) take_names_from(move, old_stash, names);
    if (stash) {
        bool was_unreachable = !stash->effective_name();
        give_names_to(stash, names);
        if (was_unreachable) move.affect(stash);
        if (!Move::first_time(move.seen_as_new, stash)) stash = nullptr;
    }

    for (SV* key : package_keys(old_stash, stash)->elements()) {
        HV* inner = nested_stash(stash, key);
        HV* old_inner = nested_stash(old_stash, key);
        if (!inner && !(old_inner && old_inner->effective_name())) continue;
        S_mro_collect_moved_stashes(move, inner, old_inner, nested_names(names, key->pv_view(), key->is_utf8()));
    }
}

void Vesk_mro_package_moved(HV* stash, HV* old_stash, const GV* gv, U32 flags) {
    forget_cached_stashes();
    HV* outer = gv->stash();
    const hek* key = gv->name();
    if (!outer || !outer->effective_name() || !is_package_key(key->text()) || (!stash && !old_stash)) return;
    if (!(flags & MRO_MOVED_UNCHECKED)) {
        if (!outer->exists(key->text(), key->is_utf8()) || outer->fetch(key->text(), key->is_utf8()) != gv) return;
    }

    enter_scope_with_temporaries();
    Move move;
    S_mro_collect_moved_stashes(move, stash, old_stash,
                                nested_names(effective_names(outer), key->text(), key->is_utf8()));

    // Linearising one class renews the sets of its ancestors, whose old sets are still needed to clean VK_isarev.
    AV* old_sets = mortal(new_array());
    for (SV* affected : move.affected->elements())
        Vesk_av_push(old_sets, retain(or_undef(mro_of(affected->as<HV>())->ISA)));
    for (I32 i = 0; i <= move.affected->fill(); i++) {
        HV* affected = move.affected->array()[i]->as<HV>();
        SV* old_set = old_sets->array()[i];
        replace_and_release(mro_of(affected)->ISA, old_set == &VK_sv_undef ? nullptr : retain(old_set->as<HV>()));
        if (affected->effective_name()) Vesk_mro_isa_changed_in(affected);
    }
    leave_scope_with_temporaries();
}

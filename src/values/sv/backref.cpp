// Weak references. A value knows all that points at it without a count: weak references, the globs of a stash, the subs
// of a stash or a glob. Its holder slot is empty, has the one referrer, or has an unordered array that borrows them.

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "values/sv/backref.h"
#include "values/sv/internal.h"

SV* Vesk_sv_rvweaken(SV* reference) {
    if (!reference->is_defined()) return reference;
    if (!reference->is_reference()) Vesk_croak("Can't weaken a nonreference");
    if (reference->is_weak_reference()) {
        Vesk_ck_warner(WARN_MISC, "Reference is already weak");
        return reference;
    }
    if (reference->is_readonly()) Vesk_croak_no_modify();
    Vesk_sv_add_backref(reference->rv(), reference);
    reference->set_flags(SvFlag::WEAKREF);
    release(reference->rv());
    return reference;
}

static SV** find_holder_slot(SV* target) {
    if (target->type() == SvType::PVHV) {
        hv_aux* aux = target->as<HV>()->aux();
        return aux ? &aux->BACKREFS : nullptr;
    }
    MAGIC* mg = find_magic(target, MAGIC_BACKREF);
    return mg ? &mg->MG_OBJ : nullptr;
}

static SV** make_holder_slot(SV* target) {
    if (target->type() == SvType::PVHV) {
        hv_aux* aux = target->as<HV>()->aux();  // a stash has one, and its subs come here
        return aux ? &aux->BACKREFS : Vesk_hv_backreferences_p(target->as<HV>());
    }
    if (!find_magic(target, MAGIC_BACKREF)) Vesk_sv_magic(target, nullptr, MAGIC_BACKREF, nullptr, 0);
    return find_holder_slot(target);
}

// ---- Where a referrer lies in a long list
//
// A long list also has, for each referrer, the slot that it was last put in, so that a stash with many subs lets
// them go in any order without a search each. A slot is only a guess, checked before it is used: a list that has been
// moved or killed leaves stale ones behind, which cost a search and nothing else.

namespace {

struct SlotGuess {
    const AV* list;  // null for a free entry
    const SV* referrer;
    SV** slot;
};

// Open addressing. An entry that goes closes its gap with a later one of its run, so that no run holds a dead entry
// and a search ends as soon as the live entries let it. The block comes from the C library, as it outlives any one
// interpreter.
struct SlotGuesses {
    SlotGuess* entries = nullptr;
    U32 mask = 0;
    U32 taken = 0;

    SlotGuess* find(const AV* list, const SV* referrer) const {
        if (!entries) return nullptr;
        SlotGuess& entry = place_of(list, referrer);
        return entry.list ? &entry : nullptr;
    }

    void put(const AV* list, const SV* referrer, SV** slot) {
        if (!entries && !grow()) return;
        SlotGuess* entry = &place_of(list, referrer);
        if (!entry->list) {
            if (taken + 1 > (mask + 1) / 4 * 3) {
                if (!grow()) return;
                entry = &place_of(list, referrer);
            }
            taken++;
        }
        *entry = {list, referrer, slot};
    }

    void erase(const AV* list, const SV* referrer) {
        SlotGuess* known = find(list, referrer);
        if (!known) return;
        U32 gap = known - entries;
        for (U32 index = (gap + 1) & mask; entries[index].list; index = (index + 1) & mask) {
            // An entry may move back into the gap when that lies between its own first choice and where it is.
            U32 first_choice = hash(entries[index].list, entries[index].referrer);
            if (((index - first_choice) & mask) < ((index - gap) & mask)) continue;
            entries[gap] = entries[index];
            gap = index;
        }
        entries[gap] = {};
        taken--;
    }

private:
    // The pair's entry, or the free one at which a search for it ends.
    SlotGuess& place_of(const AV* list, const SV* referrer) const {
        U32 index = hash(list, referrer);
        while (entries[index].list && (entries[index].list != list || entries[index].referrer != referrer)) {
            index = (index + 1) & mask;
        }
        return entries[index];
    }

    U32 hash(const AV* list, const SV* referrer) const {
        U32 mixed = (reinterpret_cast<uintptr_t>(list) >> 3) * 0x9E3779B1u ^ reinterpret_cast<uintptr_t>(referrer);
        mixed = (mixed ^ mixed >> 15) * 0x85EBCA6Bu;
        return (mixed ^ mixed >> 13) & mask;
    }

    // False when there is no memory for it: the lists are then searched, as short ones are.
    bool grow() {
        U32 size = 4 * GUESSED_LENGTH;
        while (size / 2 < taken + 1) size *= 2;
        auto* fresh = static_cast<SlotGuess*>(std::calloc(size, sizeof(SlotGuess)));
        if (!fresh) return false;
        SlotGuess* old = std::exchange(entries, fresh);
        U32 old_size = old ? mask + 1 : 0;
        mask = size - 1;
        taken = 0;
        for (U32 index = 0; index < old_size; index++) {
            if (old[index].list) put(old[index].list, old[index].referrer, old[index].slot);
        }
        std::free(old);
        return true;
    }
};

SlotGuesses slot_guesses;

}  // namespace

static void guess_all_slots(AV* list) {
    for (SV*& referrer : list->elements()) slot_guesses.put(list, referrer, &referrer);
}

static void forget_slots(AV* list) {
    if (!slot_guesses.entries) return;
    for (SV* referrer : list->elements()) slot_guesses.erase(list, referrer);
}

// The slot in the list that holds the referrer, or null.
static SV** slot_of(AV* list, const SV* referrer) {
    std::span<SV*> referrers = list->elements();
    if (SlotGuess* guess = slot_guesses.find(list, referrer)) {
        SV** slot = guess->slot;
        if (slot >= referrers.data() && slot < referrers.data() + referrers.size() && *slot == referrer) return slot;
    }
    auto found = std::find(referrers.rbegin(), referrers.rend(), referrer);
    return found == referrers.rend() ? nullptr : &*found;
}

static void add_to_list(AV* list, SV* referrer) {
    SV** before = list->array();
    if (list->fill() >= list->max()) Vesk_av_extend(list, list->fill() + 1);
    SV** slot = &list->array()[++list->fill()];
    *slot = referrer;
    I32 length = list->fill() + 1;
    if (length < GUESSED_LENGTH) return;
    if (length == GUESSED_LENGTH || list->array() != before) return guess_all_slots(list);
    slot_guesses.put(list, referrer, slot);
}

void Vesk_sv_add_backref(SV* target, SV* referrer) {
    if (target->is_immortal()) return;
    SV*& holder = *make_holder_slot(target);
    if (!holder && referrer->type() != SvType::PVAV) {
        holder = referrer;
        return;
    }
    if (!holder || holder->type() != SvType::PVAV) {
        AV* list = retain(new_array());  // the second count takes it through the final sweep
        list->clear_flags(AvFlag::REAL);
        if (holder) add_to_list(list, holder);
        holder = list;
        if (target->type() != SvType::PVHV) find_magic(target, MAGIC_BACKREF)->MG_FLAGS |= MgFlag::REFCOUNTED;
    }
    add_to_list(holder->as<AV>(), referrer);
}

// Referrers tend to go in the order in which they came, or in reverse; a long list knows where each one lies.
static void remove_from_list(AV* list, const SV* referrer) {
    std::span<SV*> referrers = list->elements();
    if (referrers.empty()) return;
    if (referrers.front() == referrer) {
        list->array()++;
        list->max()--;
    } else if (referrers.back() != referrer) {  // the last is the commonest: a closure that goes soon after it came
        SV** found = slot_of(list, referrer);
        if (!found) return;
        *found = referrers.back();
        if (list->fill() >= GUESSED_LENGTH) slot_guesses.put(list, *found, found);
    }
    slot_guesses.erase(list, referrer);
    list->fill()--;
}

void Vesk_sv_del_backref(SV* target, SV* referrer) {
    bool freed = target->type() == SvType::Freed;
    if (target->is_immortal() || (freed && in_global_destruction())) return;
    SV** slot = freed ? nullptr : find_holder_slot(target);
    if (!slot) Vesk_croak("panic: del_backref, svp=0");

    SV* holder = *slot;
    if (holder == referrer) {
        *slot = nullptr;
    } else if (!holder) {
        if (in_global_destruction() && !target->REFCNT) return;
        Vesk_croak("panic: del_backref, *svp=%p phase=%s refcnt=%lu", holder, VK_phase_names[VK_phase], target->REFCNT);
    } else if (holder->type() == SvType::PVAV) {
        remove_from_list(holder->as<AV>(), referrer);
    } else if (holder->type() != SvType::Freed || !in_global_destruction()) {
        Vesk_croak("panic: del_backref, *svp=%p, sv=%p", holder, referrer);
    }
}

static GV* anonymous_glob_beside(const GV* gv) {
    const HV* stash = gv->stash();
    const hek* package = stash && stash->name() ? stash->effective_name() : nullptr;
    SV* name = package ? Vesk_newSVhek(package) : new_string("__ANON__");
    name->append("::__ANON__");
    GV* anonymous = Vesk_gv_fetchsv(name, LOOKUP_ADD_MULTI, SvType::PVCV);
    release(name);
    return anonymous;
}

// A sub that outlives its glob becomes anonymous.
static void S_cv_make_anonymous(SV* dying, CV* cv) {
    cv->fields().GV = nullptr;
    if (!dying->is_glob() || !VK_defstash) return;
    const GP* part = dying->as<GV>()->gp();
    if (part && part->CV == cv && part->REFCNT < 2 && cv->REFCNT < 2) return;
    cv->fields().GV = retain(anonymous_glob_beside(dying->as<GV>()));
    cv->sub_flags() |= cv->gv() ? CvFlag::ANON | CvFlag::CVGV_RC : CvFlag::ANON;
}

// True when the referrer has set-magic that is still to hear of it.
static bool cut_referrer(SV* target, SV* referrer) {
    SvType type = referrer->type();
    if (referrer->is_weak_reference()) {
        referrer->rv() = nullptr;
        referrer->clear_content();
        return referrer->has(SvFlag::SMG) && referrer->REFCNT;
    }
    if (type == SvType::PVGV || type == SvType::PVLV) {
        referrer->as<GV>()->stash() = nullptr;
    } else if (type != SvType::PVCV && type != SvType::PVFM) {
        Vesk_croak("panic: magic_killbackrefs (flags=%lx)", referrer->FLAGS);
    } else if (target->type() == SvType::PVHV) {
        referrer->as<CV>()->fields().COMP_STASH = nullptr;
    } else {
        S_cv_make_anonymous(target, referrer->as<CV>());
    }
    return false;
}

// No script code runs until every link is cut: it could reach the dying value through one that is left.
static void cut_referrers(SV* target, std::span<SV*> referrers) {
    for (SV*& referrer : referrers) referrer = referrer && cut_referrer(target, referrer) ? retain(referrer) : nullptr;
    for (SV*& slot : referrers) {
        SV* referrer = std::exchange(slot, nullptr);
        if (referrer) referrer->set_magic();
        release(referrer);
    }
}

void Vesk_sv_kill_backrefs(SV* target, SV* holder) {
    if (!holder) return;
    if (holder->type() == SvType::Freed) {
        if (VK_in_clean_all) return;
        Vesk_croak("panic: magic_killbackrefs (freed backref AV/SV)");
    }
    if (holder->type() != SvType::PVAV) return cut_referrers(target, {&holder, 1});
    forget_slots(holder->as<AV>());
    cut_referrers(target, holder->as<AV>()->elements());
    holder->as<AV>()->fill() = -1;
    release(holder);
}

// Assignment to globs and of globs, and telling the method caches what that has changed.

#include <algorithm>
#include <utility>

#include "values/sv/internal.h"

// Carries out assignment to a glob from another glob, from a reference or from a name. A
// whole-glob assignment goes through share_part, after which both globs point at one counted part,
// so a later change to a slot through either is seen through both. A reference instead replaces
// the one slot that slot_for picks by the referent's type. Both ways then report a replaced sub,
// @ISA array or package hash, and do so after the new content is in place.
static bool in_named_stash(const GV* gv) { return gv->stash() && gv->stash()->effective_name(); }
static bool has_own_sub(const GV* gv) { return gv->gp() && gv->own_cv(); }
static bool is_isa_of_class(const GV* gv) { return gv->name()->text() == "ISA" && in_named_stash(gv); }
static bool is_stash_glob(const GV* gv) { return is_package_key(gv->name()->text()); }

// The report comes first because it needs the sub and the stash, and both are gone from the glob
// afterwards. Name and stash are set to null before they are let go, so the glob never points at
// something already released.
void dismantle_glob(GV* gv) {
    if (has_own_sub(gv) && in_named_stash(gv)) Vesk_mro_method_changed_in(gv->stash());
    Vesk_gp_free(gv);
    if (hek* name = std::exchange(gv->name(), nullptr)) Vesk_unshare_hek(name);
    HV* stash = std::exchange(gv->stash(), nullptr);
    if (stash && !gv->has(SvFlag::VALID)) Vesk_sv_del_backref(stash, gv);
}

// The slot flags are set only when the running statement belongs to another package than the glob.
// `*Other::x = \$y` run in main marks the scalar slot as imported, while the same line run in
// package Other sets MULTI alone.
static void mark_imported(GV* gv, U32 slots) {
    if (gv->stash() != VK_curcop->stash) gv->glob_flags() |= slots;
    gv->glob_flags() |= GvFlag::MULTI;
}

// One array may be the @ISA of several classes. Its magic then leads to a list of their globs.
static MAGIC* watch_isa(AV* isa, GV* gv) {
    MAGIC* watcher = find_magic(isa, MAGIC_ISA);
    if (!watcher) {
        // The first glob is stored as the magic's object directly, with no list around it.
        // Vesk_sv_magicext does not count it if the array already sits in that glob's own slot.
        Vesk_sv_magic(isa, gv, MAGIC_ISA, nullptr, 0);
        return find_magic(isa, MAGIC_ISA);
    }
    SV* known = watcher->MG_OBJ;
    if (known == gv) return watcher;
    // A second glob turns the single object into a list. If the magic held a count on the first
    // glob, that count moves to the list; otherwise the list takes one of its own. The magic then
    // owns the list, hence REFCOUNTED.
    if (!known || known->type() != SvType::PVAV) {
        AV* globs = new_array();
        if (known) Vesk_av_push(globs, watcher->has(MgFlag::REFCOUNTED) ? known : retain(known));
        watcher->MG_OBJ = globs;
        watcher->MG_FLAGS |= MgFlag::REFCOUNTED;
    }
    AV* globs = watcher->MG_OBJ->as<AV>();
    // Assigning the same array to the same glob again must not add a second entry.
    if (!std::ranges::count(globs->elements(), gv)) Vesk_av_push(globs, retain(gv));
    return watcher;
}

static void report_moved_package(GV* gv, HV* old_stash) {
    // A replaced hash matters only if it was still reachable under a package name. Where there was
    // no old hash, there is something to report only if the glob has one now.
    if (old_stash ? old_stash->effective_name() != nullptr : gv->hv() != nullptr) {
        Vesk_mro_package_moved(gv->hv(), old_stash, gv, 0);
    }
}

// Makes the target an alias of the source. The new part is counted before the old one goes: either may hold the other.
static void share_part(GV* target, GV* source, bool is_copy) {
    if (target->gp() == source->gp()) return;
    if (source->gp()) drop_cached_method(source->gp());
    // Both globs are asked before the swap, since the target's old sub can no longer be reached
    // through it afterwards.
    bool methods_change = has_own_sub(source) || has_own_sub(target);
    bool holds_stash = !is_copy && is_stash_glob(target);
    // Freeing the target's old part may drop the last count on its hash, which
    // report_moved_package still has to read.
    HV* old_stash = holds_stash && target->gp() && target->hv() ? keep_alive(target->hv()) : nullptr;

    GP* part = Vesk_gp_ref(source->gp());
    Vesk_gp_free(target);
    target->gp() = part;
    // With no part there are no slots, and the checks below read slots through it.
    if (!part) return;

    if (holds_stash) {
        report_moved_package(target, old_stash);
    } else if (!is_copy && is_isa_of_class(target) && target->av()) {
        watch_isa(target->av(), target);
        Vesk_mro_isa_changed_in(target->stash());
    } else if (methods_change && in_named_stash(target)) {
        Vesk_mro_method_changed_in(target->stash());
    }
}

// A scalar that holds a glob is a FAKE glob of the same name.
static void turn_scalar_into_glob(SV* sv, const GV* source) {
    sv->upgrade(SvType::PVGV);
    Vesk_sv_free_buffer(sv);
    // The old string buffer is already gone, and this drops the flags that described the former
    // value.
    sv->mark_only(SvFlag::SCREAM | SvFlag::FAKE);

    GV* gv = sv->as<GV>();
    gv->stash() = source->stash();
    // The stash is not counted but knows of the glob through this back-reference, which
    // dismantle_glob removes again.
    if (gv->stash()) Vesk_sv_add_backref(gv->stash(), gv);
    gv->name() = retain_key(source->name());
}

void S_assign_glob_to_glob(SV* target, GV* source) {
    // Must be asked before the conversion, after which the target is a glob in either case.
    bool is_copy = !target->is_glob();
    if (is_copy) turn_scalar_into_glob(target, source);
    GV* gv = target->as<GV>();
    // Assigning a glob to itself leaves its part and INTRO alone, but still marks it.
    if (gv != source) {
        gv->glob_flags() &= ~GvFlag::INTRO;
        share_part(gv, source, is_copy);
    }
    mark_imported(gv, GvFlag::IMPORTED);
}

void assign_name_to_glob(GV* target, SV* name) {
    GV* source = Vesk_gv_fetchsv(name, LOOKUP_ADD | LOOKUP_NO_GET_MAGIC, SvType::PVGV);
    // `*x = "y"` ends up here with the glob y, created if need be. The source is kept alive
    // because freeing the target's old part could release it.
    if (source) share_part(target, keep_alive(source), false);
}

static void report_redefinition(GV* gv, CV* old_sub, CV* new_sub) {
    // Replacing a constant sub is reported even when the redefinition warning is off.
    if (!old_sub->has_sub_flag(CvFlag::CONST) && !Vesk_ckwarn(WARN_REDEFINE)) return;
    const hek* package = gv->stash() ? gv->stash()->name() : nullptr;
    SV* name = package ? Vesk_newSVpvf("%2p::%2p", package, gv->name()) : Vesk_newSVpvf("__ANON__::%2p", gv->name());
    SV* constant = new_sub->has_sub_flag(CvFlag::CONST) ? Vesk_cv_const_sv(new_sub) : nullptr;
    Vesk_report_redefined_cv(mortal(name), old_sub, &constant);
}

static void check_replacement_of_sub(GV* gv, CV* new_sub, bool localising) {
    CV* old_sub = gv->own_cv();
    if (!old_sub || old_sub == new_sub) return;
    // Warnings can run a handler, which might drop either sub while it is still in use here.
    keep_alive(old_sub);
    keep_alive(new_sub);
    if (old_sub->has_body()) report_redefinition(gv, old_sub, new_sub);
    // A localised sub comes back at the end of the scope, so its prototype is not compared with
    // the new one's.
    if (localising) return;
    std::string_view prototype = new_sub->prototype().value_or(std::string_view());
    Vesk_cv_ckproto_len_flags(old_sub, gv, prototype.data(), prototype.size(), new_sub->FLAGS & SvFlag::UTF8);
}

namespace {

// The address of one slot, with its type erased so that one exchange serves every kind of content,
// and the flag that marks that slot as imported.
struct GlobSlot {
    SV** place;
    U32 imported_flag;

    template <class Value>
    GlobSlot(Value*& slot, U32 flag) : place(reinterpret_cast<SV**>(&slot)), imported_flag(flag) {}
};

}  // namespace

// The glob must already have a part, since the result points into it. Formats and handles have no
// imported flag of their own and give 0; every type not named goes to the scalar slot.
static GlobSlot slot_for(const GV* gv, SvType type) {
    switch (type) {
        case SvType::PVAV: return {gv->av(), GvFlag::IMPORTED_AV};
        case SvType::PVHV: return {gv->hv(), GvFlag::IMPORTED_HV};
        case SvType::PVCV: return {gv->cv(), GvFlag::IMPORTED_CV};
        case SvType::PVFM: return {gv->form(), 0};
        case SvType::PVIO: return {gv->io(), 0};
        default: return {gv->sv(), GvFlag::IMPORTED_SV};
    }
}

static void announce_new_content(GV* gv, SV* content, SV* old) {
    if (content->type() == SvType::PVCV) {
        gv->glob_flags() |= GvFlag::ASSUMECV;
        if (in_named_stash(gv)) Vesk_mro_method_changed_in(gv->stash());
    } else if (content->type() == SvType::PVHV && is_stash_glob(gv)) {
        report_moved_package(gv, static_cast<HV*>(old));
    } else if (content->type() == SvType::PVAV && is_isa_of_class(gv)) {
        Vesk_magic_clearisa(nullptr, watch_isa(content->as<AV>(), gv));
    }
}

// `local *name = \...` localises just the one slot. The glob was marked INTRO for it.
static bool take_intro(GV* gv) {
    // The mark is cleared as it is read, so it applies to one assignment only.
    if (!gv->has_glob_flag(GvFlag::INTRO)) return false;
    gv->glob_flags() &= ~GvFlag::INTRO;
    gv->gp()->LINE = VK_curcop->line;
    gv->gp()->EGV = gv;
    return true;
}

void S_assign_ref_to_glob(GV* target, SV* reference) {
    SV* referent = reference->rv();
    // `*x = \*y` does the same as `*x = *y`.
    if (referent->type() == SvType::PVGV && referent->is_glob()) {
        return S_assign_glob_to_glob(target, keep_alive(referent->as<GV>()));
    }
    if (!target->gp()) target->gp() = Vesk_newGP(target);  // a destructor is assigning while the old part goes
    bool localising = take_intro(target);
    if (referent->type() == SvType::PVCV) check_replacement_of_sub(target, referent->as<CV>(), localising);
    // Counted before the old content goes, which may be the same value or hold the last reference
    // to it. The slot takes over this count.
    retain(referent);
    if (referent->type() == SvType::PVCV) drop_cached_method(target->gp());

    GlobSlot slot = slot_for(target, referent->type());
    // Has to precede the exchange, as it records what the slot holds now.
    if (localising) Vesk_save_generic_svref(slot.place);
    SV* old = std::exchange(*slot.place, referent);
    mark_imported(target, slot.imported_flag);
    if (!localising && old != referent && referent->type() == SvType::PVAV) pin_isa_link(static_cast<AV*>(old));
    if (old != referent) announce_new_content(target, referent, old);
    // Released last, because the announcement may still read the replaced hash.
    if (!localising) release(old);
}

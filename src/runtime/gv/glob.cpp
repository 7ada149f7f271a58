// Globs and their parts: making, naming, sharing, freeing and shrinking them, and the links from subs back to them.
#include <algorithm>
#include <array>
#include <cstring>

#include "runtime/internal.h"
#include "values/sv/backref.h"

// Turns scalars into globs and manages the counted part, the GP, in which a glob keeps its scalar,
// array, hash, handle, sub and format. Several globs may share one part, so freeing a glob first
// lets go of the part and empties it only if no other glob has it. A stash entry may also be a
// short form, a bare reference or prototype standing for a sub; Vesk_gv_init_pvn() expands it, and
// Vesk_gv_try_downgrade() shrinks an idle glob back. Many links here, from glob to stash or from
// sub to glob, are uncounted and have to be undone by hand when an end goes away.
static constexpr int MAX_CLEARING_ROUNDS = 100;

static const char* slot_description(SvType slot) {
    switch (slot) {
        case SvType::PVAV: return "array";
        case SvType::PVHV: return "hash";
        case SvType::PVIO: return VK_op && between(VK_op->type, OP_READDIR, OP_CLOSEDIR) ? "dirhandle" : "filehandle";
        default: return "scalar";
    }
}

// Fills the slot only if it is empty, so repeated calls are harmless to what is there. An array
// made for an @ISA glob gets its magic at once, unless the glob is a FAKE one.
GV* Vesk_gv_add_by_type(GV* gv, SvType slot) {
    if (!as_glob(gv)) Vesk_croak("Bad symbol for %s", slot_description(slot));
    switch (slot) {
        case SvType::PVAV:
            if (gv->av()) break;
            gv->av() = new_array();
            if (is_isa_glob(gv) && !gv->has(SvFlag::FAKE)) S_gv_setup_isa_magic(gv);
            break;
        case SvType::PVHV:
            if (!gv->hv()) gv->hv() = new_hash();
            break;
        case SvType::PVIO:
            if (!gv->io()) gv->io() = Vesk_newSV_type(slot)->as<IO>();
            break;
        default:
            if (!gv->sv()) gv->sv() = Vesk_newSV_type(slot <= SvType::PVMG ? slot : SvType::Null);
    }
    return gv;
}

// Scalar types are all asked for as Null, so the new scalar starts without a body whatever type
// the caller named.
void S_gv_init_slot(GV* gv, SvType slot) {
    bool needs_no_slot = slot == SvType::Null || slot == SvType::PVGV || slot == SvType::PVCV || slot == SvType::PVFM;
    if (needs_no_slot) return;
    bool is_aggregate = slot == SvType::PVAV || slot == SvType::PVHV || slot == SvType::PVIO;
    Vesk_gv_add_by_type(gv, is_aggregate ? slot : SvType::Null);
}

void S_gv_setup_isa_magic(GV* gv) {
    gv->glob_flags() |= GvFlag::MULTI;
    Vesk_sv_magic(gv->ensure_av(), gv, MAGIC_ISA, nullptr, 0);
}

void Vesk_gv_name_set(GV* gv, const char* name, U32 length, U32 flags) {
    if (length > IV_MAX) Vesk_croak("panic: gv name too long (%lu)", length);
    // The new key is taken before the old one is given up, so renaming a glob to its present name
    // cannot free the key in between.
    hek* shared = Vesk_share_hek(name, signed_key_length(length, flags & LOOKUP_UTF8), hash_of({name, length}));
    hek* old = std::exchange(gv->name(), shared);
    if (old && !(flags & LOOKUP_ADD)) Vesk_unshare_hek(old);
}

GP* Vesk_newGP(GV* gv) {
    const char* file_name = VK_curcop ? cop_file(VK_curcop) : nullptr;
    std::string_view file = file_name ? cop_file_sv(VK_curcop)->pv_view() : "";
    GP* gp = allocate_zeroed<GP>();
    gp->EGV = gv;
    gp->FILE = Vesk_share_hek(file.data(), file.size(), hash_of(file));
    gp->LINE = VK_curcop ? VK_curcop->line : 0;
    gp->REFCNT = 1;
    return gp;
}

GP* Vesk_gp_ref(GP* gp) {
    if (!gp) return nullptr;
    gp->REFCNT++;
    // A cached method was looked up for one glob and must not turn up in another that now shares
    // the part.
    drop_cached_method(gp);
    return gp;
}

RecentStashes VK_recent_stashes;
RecentStashes VK_recent_blessings;

void remember_stash(RecentStashes& slots, std::string_view name, bool utf8, HV* stash) {
    if (!can_be_kept(name)) return;
    RecentStash& slot = recent_slot(name, slots);
    // The stash is not counted, so an entry must be forgotten before its stash is freed;
    // release_slots() sees to that for named ones. The length has to fit a U8, which can_be_kept()
    // must ensure.
    slot = {.stash = stash, .length = static_cast<U8>(name.size()), .utf8 = utf8};
    std::copy(name.begin(), name.end(), slot.text);
}

void forget_cached_stashes() {
    VK_recent_stashes = {};
    VK_recent_blessings = {};
    if (VK_stashcache && VK_stashcache->fields().KEYS) Vesk_hv_clear(VK_stashcache);
}

// Gives the magic that ties an @ISA array to its glob, but only while it points to a glob without
// counting it. Null and arrays without such a link give null.
static MAGIC* uncounted_isa_link(const AV* av) {
    // The final sweep frees values in any order, so a glob may outlive its array.
    MAGIC* mg = av && av->type() == SvType::PVAV ? find_magic(av, MAGIC_ISA) : nullptr;
    return mg && mg->MG_OBJ && !mg->has(MgFlag::REFCOUNTED) ? mg : nullptr;
}

// For an array that leaves its glob while others still refer to it: the link becomes a counted
// one, so the glob cannot vanish under it. With a count of 1 the array goes away with the slot and
// needs no pin.
void pin_isa_link(AV* leaving) {
    MAGIC* link = uncounted_isa_link(leaving);
    if (!link || leaving->REFCNT <= 1) return;
    retain(link->MG_OBJ);
    link->MG_FLAGS |= MgFlag::REFCOUNTED;
}

static bool has_filled_slot(const GP* gp) { return gp->SV || gp->AV || gp->HV || gp->IO || gp->CV || gp->FORM; }

static void release_slots(GP* gp) {
    // The slots are emptied before anything is released, so a destructor finds none of the dying
    // values there, and whatever it stores is kept for the next round to see.
    GP old = *gp;
    *gp = {.REFCNT = old.REFCNT, .EGV = old.EGV, .LINE = old.LINE, .FILE = old.FILE};
    release(old.SV);
    release(old.AV);
    if (old.HV && old.HV->type() == SvType::PVHV) {
        // Has to precede the release, since the caches hold bare pointers to stashes.
        if (old.HV->name()) forget_cached_stashes();
        release(old.HV);
    }
    release(old.IO);
    release(old.CV);
    release(old.FORM);
}

// Destructors run here. They may fill the slots again, share the part or give the glob another, so the part is kept
// by a count of our own, and emptied only for as long as no other glob has it.
static void let_go_of_part(GV* gv, int& rounds) {
    GP* gp = gv->gp();
    auto glob_has_part = [&] { return as_glob(gv) && gv->gp() == gp; };
    gp->REFCNT++;
    // One count is ours and one the glob's, if it still has the part. A part of its own goes from
    // 1 to 2, and 2 == 1 + 1 lets the loop run; one shared with a second glob goes to 3, and its
    // contents stay.
    while (gp->REFCNT == 1u + glob_has_part()) {
        MAGIC* link = uncounted_isa_link(gp->AV);
        // Looked up anew in each round, because a destructor may have put another array there.
        if (link && link->MG_OBJ == gv) link->MG_OBJ = nullptr;
        if (!has_filled_slot(gp)) break;
        // The caller's counter runs on across parts, so 100 clearings are allowed in all, however
        // often a destructor hands the glob a new part. Our own count is given back first, since
        // the panic does not return.
        if (rounds++ == MAX_CLEARING_ROUNDS) {
            gp->REFCNT--;
            Vesk_die("panic: gp_free failed to free glob pointer - something is repeatedly re-creating entries");
        }
        release_slots(gp);
    }

    if (glob_has_part()) {
        gv->gp() = nullptr;
        gp->REFCNT--;
    }
    if (--gp->REFCNT == 0) {
        if (gp->FILE) Vesk_unshare_hek(gp->FILE);
        return Vesk_mfree(gp);
    }
    // Other globs still hold the part. With EGV null, Vesk_gv_efullname4() falls back to the name
    // of the glob it is given.
    if (gp->EGV == gv) gp->EGV = nullptr;
    MAGIC* link = uncounted_isa_link(gp->AV);
    if (link && link->MG_OBJ == gv) link->MG_OBJ = gp->EGV;
}

void Vesk_gp_free(GV* gv) {
    // Goes on until the glob has no part, since a destructor may have given it a new one
    // meanwhile.
    for (int rounds = 0; as_glob(gv);) {
        if (gv->gp()->REFCNT == 0) {
            return Vesk_ck_warner_d(WARN_INTERNAL, "Attempt to free unreferenced glob pointers");
        }
        let_go_of_part(gv, rounds);
    }
}

// Takes the constant out of the short form of a constant sub; the caller gets a reference to it.
static SV* take_constant(SV* sv) {
    SV* constant = sv->rv();
    if (constant->type() >= SvType::PVAV) {
        Vesk_croak("Cannot convert a reference to %s to typeglob", Vesk_sv_reftype(constant, false));
    }
    // The constant needs its own count before the reference is undone, or it could be freed with
    // it.
    retain(constant);
    Vesk_sv_unref_flags(sv, CONV_IMMEDIATE_UNREF);
    return constant;
}

static GV* become_glob(SV* sv, HV* stash, std::string_view name, U32 flags) {
    // A string that is a shared key is not the scalar's own buffer, so it must be dropped before
    // the buffer is freed below.
    if (sv->is_shared_key()) Vesk_sv_force_normal_flags(sv, CONV_DROP_STRING);
    if (sv->type() == SvType::REGEXP) Vesk_sv_force_normal_flags(sv, CONV_NONE);
    if (sv->type() >= SvType::PV) {
        Vesk_sv_free_buffer(sv);
        sv->cur() = 0;
    }
    sv->upgrade(SvType::PVGV);
    sv->mark_only(SvFlag::SCREAM);

    GV* gv = sv->as<GV>();
    gv->glob_flags() = flags & LOOKUP_ADD_MULTI ? GvFlag::MULTI : 0;
    gv->gp() = Vesk_newGP(gv);
    gv->stash() = stash;
    // The glob does not count its stash, but registers with it instead.
    if (stash) Vesk_sv_add_backref(stash, gv);
    Vesk_gv_name_set(gv, name.data(), name.size(), LOOKUP_ADD | (flags & LOOKUP_UTF8));
    return gv;
}

static CV* make_constant_sub(GV* gv, SV* constant) {
    const hek* name = gv->name();
    CV* cv = Vesk_newCONSTSUB_flags(gv->stash(), name->bytes(), name->length, utf8_flag(name->is_utf8()), constant);
    // The new sub may have been installed in another glob, if this one is not in the stash under
    // its name. It then gets a count of its own here.
    if (!gv->cv()) gv->cv() = retain(cv);
    return gv->cv();
}

static CV* make_declared_sub(GV* gv) {
    Vesk_start_subparse(false, 0);
    return gv->cv() = VK_compcv;
}

static void give_sub(GV* gv, SV* constant, SV* prototype) {
    // The scope confines the change that make_declared_sub() makes to VK_compcv.
    enter_scope();
    CV* cv = constant ? make_constant_sub(gv, constant) : make_declared_sub(gv);
    leave_scope();

    if (gv->stash() && class_name(gv->stash())) Vesk_mro_method_changed_in(gv->stash());
    Vesk_cvgv_set(cv, gv);
    // The old file name is freed only if the sub owned it; DYNFILE tells.
    if (cv->has_sub_flag(CvFlag::DYNFILE)) Vesk_mfree(cv->fields().FILE);
    // A copy: the glob of an eval's file does not outlive the eval.
    cv->fields().FILE = Vesk_savepv(cop_file(VK_curcop));
    cv->sub_flags() |= CvFlag::DYNFILE;
    Vesk_cvstash_set(cv, VK_curstash);
    if (prototype) cv->set_text(prototype->pv_view(), prototype->is_utf8());
}

void Vesk_gv_init_pvn(SV* sv, HV* stash, const char* name, STRLEN length, U32 flags) {
    if (sv->type() == SvType::Null) [[likely]] {
        become_glob(sv, stash, {name, length}, flags);
        return;
    }
    // Flags, constant and prototype are read first, because become_glob() wipes them. A reference
    // gives a constant sub, a string a declared sub with that prototype, and any other value a
    // declared sub without one.
    bool exported = sv->has_all(SvFlag::ROK | SvFlag::PCS_IMPORTED);
    SV* constant = sv->is_reference() ? take_constant(sv) : nullptr;
    SV* prototype = sv->has(SvFlag::POK) ? mortal_string(sv->pv_view(), sv->is_utf8()) : nullptr;
    GV* gv = become_glob(sv, stash, {name, length}, flags | LOOKUP_ADD_MULTI);
    give_sub(gv, constant, prototype);
    if (exported) gv->glob_flags() |= GvFlag::IMPORTED_CV;
}

void Vesk_gv_init_pv(SV* sv, HV* stash, const char* name, U32 flags) {
    Vesk_gv_init_pvn(sv, stash, name, strlen(name), flags);
}

void Vesk_gv_init_sv(SV* sv, HV* stash, SV* name, U32 flags) {
    std::string_view text = name->text();
    Vesk_gv_init_pvn(sv, stash, text.data(), text.size(), flags | utf8_flag(name->is_utf8()));
}

SV* Vesk_gv_const_sv(SV* glob_or_short_form) {
    if (GV* gv = as_glob(glob_or_short_form)) return gv->own_cv() ? Vesk_cv_const_sv(gv->own_cv()) : nullptr;
    return glob_or_short_form->is_reference() ? glob_or_short_form->rv() : nullptr;
}

// A sub that sits in the glob's own sub or format slot links back without a count, since two
// counted links would keep both alive for ever; a back reference is registered instead. Any other
// sub counts its glob, marked by CVGV_RC. So a sub must be put in its slot before this call to get
// the uncounted kind.
void Vesk_cvgv_set(CV* cv, GV* gv) {
    GV* old = cv->gv();
    if (old == gv) return;
    bool was_counted = cv->has_sub_flag(CvFlag::CVGV_RC);
    cv->sub_flags() &= ~CvFlag::CVGV_RC;
    if (old && !was_counted) Vesk_sv_del_backref(old, cv);

    cv->fields().GV = gv;
    if (as_glob(gv) && (gv->cv() == cv || gv->form() == cv)) {
        Vesk_sv_add_backref(gv, cv);
    } else if (gv) {
        retain(gv);
        cv->sub_flags() |= CvFlag::CVGV_RC;
    }
    // Last, when the sub no longer points there, because this may free the old glob.
    if (was_counted) release(old);
}

void Vesk_cvstash_set(CV* cv, HV* stash) {
    HV*& link = cv->fields().COMP_STASH;
    if (link == stash) return;
    if (link) leave_package(link, cv);
    link = stash;
    if (stash) join_package(stash, cv);
}

static void append_name(SV* target, const hek* name) {
    if (name->flags() & KeyFlag::DOWNGRADED) Vesk_sv_utf8_upgrade_flags_grow(target, CONV_NO_ENCODING, 0);
    Vesk_sv_catpvn_flags(target, name->bytes(), name->length, name->is_utf8() ? CONV_CAT_UTF8 : CONV_CAT_BYTES);
}

// For x in main with the prefix "*", this gives "*main::x" if keep_main is set and "*x" if not. A
// glob without a named stash gives "*__ANON__::x".
void Vesk_gv_fullname4(SV* target, const GV* gv, const char* prefix, bool keep_main) {
    target->set_text(prefix ? prefix : "", false);
    const HV* stash = gv->stash();
    if (!stash || !stash->name()) {
        target->append("__ANON__::");
    } else if (keep_main || !is_named(stash, "main")) {
        append_name(target, stash->name());
        target->append("::");
    }
    if (gv->name()) append_name(target, gv->name());
}

void Vesk_gv_efullname4(SV* target, const GV* gv, const char* prefix, bool keep_main) {
    const GV* effective = gv->is_glob() && gv->gp() ? gv->gp()->EGV : nullptr;
    Vesk_gv_fullname4(target, effective ? effective : gv, prefix, keep_main);
}

static bool has_only_backref_magic(const GV* gv) {
    for (MAGIC* mg = gv->magic(); mg; mg = mg->next) {
        if (mg->MG_TYPE != MAGIC_BACKREF) return false;
    }
    return !gv->has(SvFlag::GMG | SvFlag::SMG);
}

// Whether the glob's stash entry is all that knows of it, and it holds nothing but perhaps a sub.
static bool is_idle_glob(GV* gv) {
    if (gv->REFCNT != 1 || gv->type() != SvType::PVGV || !as_glob(gv)) return false;
    if (gv->has(SvFlag::FAKE | SvFlag::OBJECT | SvFlag::READONLY) || gv->has_glob_flag(GvFlag::INTRO)) return false;
    const GP* gp = gv->gp();
    if (gp->REFCNT != 1 || gp->EGV != gv || gp->SV || gp->AV || gp->HV || gp->IO || gp->FORM) return false;
    if (!gv->stash() || !gv->stash()->REFCNT || !has_only_backref_magic(gv)) return false;
    if (gv->stash()->is_readonly()) return false;
    // The entry under this name must be this very glob, or the downgrade would erase or replace
    // something else.
    return gv->stash()->fetch(gv->name()->text(), gv->name()->is_utf8()) == gv;
}

static bool is_plain_constant_sub(const CV* cv, const GV* gv) {
    using namespace CvFlag;
    if (cv->REFCNT != 1 || cv->has(SvFlag::OBJECT | SvFlag::MAGICAL | SvFlag::READONLY)) return false;
    if (cv->fields().COMP_STASH != gv->stash() || cv->gv() != gv) return false;
    if (cv->has_sub_flag(METHOD | LVALUE | UNIQUE | NODEBUG | CLONE | CLONED | ANON)) return false;
    return cv->has_sub_flag(CONST) && cv->fields().XSUBANY.sv;
}

static void shrink_to_constant(GV* gv) {
    // Clearing the glob frees its sub, so the constant is retained first. The same address is then
    // reused with a count of 1, the stash entry's, which therefore stays valid.
    SV* constant = retain(gv->cv()->fields().XSUBANY.sv);
    gv->REFCNT = 0;
    Vesk_sv_clear(gv);

    SV* sv = gv;
    *sv = {.REFCNT = 1};
    sv->upgrade(SvType::IV);
    sv->rv() = constant;
    sv->set_flags(SvFlag::ROK);
}

// A glob without a sub is erased from its stash; one with a plain constant sub shrinks in place.
// The latter needs MULTI, since expanding the short form again sets that flag and would silence a
// used-once warning still due.
void Vesk_gv_try_downgrade(GV* gv) {
    if (in_global_destruction() || !is_idle_glob(gv)) return;
    if (!gv->cv()) {
        // Erasing the entry frees the glob and its hold on the name, which is still in use as the
        // key.
        hek* name = retain_key(gv->name());
        gv->stash()->erase(name->text(), name->is_utf8());
        Vesk_unshare_hek(name);
    } else if (gv->has_glob_flag(GvFlag::MULTI) && is_plain_constant_sub(gv->cv(), gv)) {
        shrink_to_constant(gv);
    }
}

HV* stash_in_cache(const SV* spelling, std::string_view name) {
    U32 hash = spelling->has(SvFlag::POK) && spelling->is_shared_key() ? shared_key_of(spelling)->hash : 0;
    I32 length = signed_key_length(name.size(), spelling->is_utf8());
    auto* entry =
        static_cast<HE*>(Vesk_hv_common_key_len(VK_stashcache, name.data(), length, HV_ACT_FETCH, nullptr, hash));
    // The cache stores the stash's address as an integer, so a hit adds no count and the entry
    // does not keep the stash alive.
    HV* stash = entry ? reinterpret_cast<HV*>(entry->value->iv()) : nullptr;
    if (stash) remember_stash(VK_recent_stashes, name, spelling->is_utf8(), stash);
    return stash;
}

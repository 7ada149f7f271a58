// The handlers that keep something else in step with a value: @ISA, %^H, breakpoints, taint, and cached views of it.
#include <cstdlib>

#include "runtime/internal.h"

static void report_isa_change(SV* glob) {
    HV* stash = glob->is_glob() ? glob->as<GV>()->stash() : nullptr;
    if (stash && stash->effective_name()) Vesk_mro_isa_changed_in(stash);
}

// The glob of an @ISA, or an array of the globs that share it; null once the glob is gone. An element leads to its
// array.
static SV* owners_of_isa(const MAGIC* mg) {
    const MAGIC* array_magic = mg->MG_OBJ && !mg->MG_OBJ->is_glob() ? find_magic(mg->MG_OBJ, MAGIC_ISA) : nullptr;
    return array_magic ? array_magic->MG_OBJ : mg->MG_OBJ;
}

int Vesk_magic_clearisa(SV* av, MAGIC* mg) {
    if (in_global_destruction()) return 0;
    if (av) Vesk_av_clear(av->as<AV>());
    SV* owners = owners_of_isa(mg);
    if (!owners) return 0;
    if (owners->type() != SvType::PVAV) {
        report_isa_change(owners);
        return 0;
    }
    AV* globs = keep_alive(owners->as<AV>());
    for (I32 i = 0; i <= globs->fill(); i++) report_isa_change(globs->array()[i]);
    return 0;
}

int Vesk_magic_setisa(SV*, MAGIC* mg) {
    bool is_put_off = VK_delaymagic & DelayMagic::ISA && mg->MG_TYPE == MAGIC_ISAELEM;
    return is_put_off ? 0 : Vesk_magic_clearisa(nullptr, mg);
}

int Vesk_magic_setamagic(SV*, MAGIC*) {
    VK_amagic_generation++;
    return 0;
}

// A null value records that the key was deleted.
static int record_hint(const MAGIC* mg, SV* value) {
    SV* key = mg->MG_LEN == HEf_SVKEY ? mg->payload<SV>() : mortal_string(element_key(mg));
    // The text comes first: an overloaded conversion may itself compile code.
    if (value && value->is_reference()) {
        SV* text = Vesk_sv_newmortal();
        Vesk_sv_copypv(text, value);
        value = text;
    }
    VK_hints |= Hint::LOCALIZE_HINTS_HASH;
    VK_compiling.hints_hash = Vesk_refcounted_he_new_sv(VK_compiling.hints_hash, key, 0, value, 0);
    return 0;
}

int Vesk_magic_sethint(SV* sv, MAGIC* mg) { return record_hint(mg, sv); }
int Vesk_magic_clearhint(SV*, MAGIC* mg) { return record_hint(mg, nullptr); }

int Vesk_magic_clearhints(SV*, MAGIC*) {
    Vesk_refcounted_he_free(std::exchange(VK_compiling.hints_hash, nullptr));
    return 0;
}

// The debugger's list of source lines holds the address of each line's statement.
int Vesk_magic_setdbline(SV* sv, MAGIC* mg) {
    bool breaks = sv->truth();
    I32 line = atoi(element_key(mg).data());
    SV* source = as_glob(VK_DBline) && VK_DBline->av() ? VK_DBline->av()->fetch(line) : nullptr;
    if (!source || !source->has(SvFlag::pIOK) || !source->iv()) return 0;
    OP* statement = reinterpret_cast<OP*>(source->iv());
    statement->flags = breaks ? statement->flags | OpFlag::SPECIAL : statement->flags & ~OpFlag::SPECIAL;
    return 0;
}

static constexpr I32 TAINT_MARK = 0x1;  // in MG_LEN

int Vesk_magic_gettaint(SV*, MAGIC* mg) {
    if (VK_localizing != LOCALIZING_SAVE && mg->MG_LEN & TAINT_MARK) VK_tainted = true;
    return 0;
}

int Vesk_magic_settaint(SV*, MAGIC* mg) {
    mg->MG_LEN = VK_tainted ? mg->MG_LEN | TAINT_MARK : mg->MG_LEN & ~TAINT_MARK;
    return 0;
}

// A value stays a v-string for as long as it is what its literal spells.
int Vesk_magic_setvstring(SV* sv, MAGIC* mg) {
    if (sv->has(SvFlag::pPOK)) {
        SV* spelled = Vesk_sv_newmortal();
        Vesk_scan_vstring(mg->MG_PTR, mg->MG_PTR + mg->MG_LEN, spelled);
        if (Vesk_sv_eq_flags(sv, spelled, CONV_NONE)) return 0;
    }
    return Vesk_sv_unmagic(sv, MAGIC_VSTRING);
}

int Vesk_magic_killbackrefs(SV* sv, MAGIC* mg) {
    Vesk_sv_kill_backrefs(sv, mg->MG_OBJ);
    return 0;
}

// The record's object is the matcher's copy of the old text.
int Vesk_magic_setmglob(SV*, MAGIC* mg) {
    mg->MG_LEN = -1;
    if (!mg->has(MgFlag::REFCOUNTED)) return 0;
    mg->MG_FLAGS &= ~MgFlag::REFCOUNTED;
    replace_and_release(mg->MG_OBJ, nullptr);
    return 0;
}

int Vesk_magic_getuvar(SV* sv, MAGIC* mg) {
    const auto* functions = mg->payload<uvar_funcs>();
    if (functions && functions->get) functions->get(functions->index, sv);
    return 0;
}

int Vesk_magic_setuvar(SV* sv, MAGIC* mg) {
    const auto* functions = mg->payload<uvar_funcs>();
    if (functions && functions->set) functions->set(functions->index, sv);
    return 0;
}

int Vesk_magic_setregexp(SV* sv, MAGIC* mg) {
    if (mg->MG_TYPE == MAGIC_BM) {
        sv->clear_flags(SvFlag::VALID);
        // The same bit may by now say that a number is unsigned, or a reference weak.
        if (!sv->has(SvFlag::pIOK | SvFlag::ROK)) sv->clear_flags(SvFlag::TAIL);
    } else if (mg->MG_TYPE == MAGIC_STUDY && !sv->is_glob()) {
        sv->clear_flags(SvFlag::SCREAM);
    }
    return Vesk_sv_unmagic(sv, mg->MG_TYPE);
}

static int drop_cached_view(MAGIC* mg) {
    Vesk_mfree(std::exchange(mg->MG_PTR, nullptr));
    mg->MG_LEN = -1;
    return 0;
}

int Vesk_magic_setcollxfrm(SV*, MAGIC* mg) { return drop_cached_view(mg); }
int Vesk_magic_setutf8(SV*, MAGIC* mg) { return drop_cached_view(mg); }

// Making, blessing and dropping references; naming referents; finding the handle or the sub that a value stands for.

#include <bit>
#include <utility>

#include "values/sv/internal.h"

// Turns scalars into references to new, optionally blessed values, and answers what a reference
// points at. The setref functions go through Vesk_newSVrv, which empties the reference, attaches a
// new referent and blesses it; they then store their value in that referent, so the blessing comes
// first. Vesk_sv_unref_flags is the way back, giving up the count that a strong reference holds.
// The type-name functions call one another for class names and built-in names. Vesk_sv_2io and
// Vesk_sv_2cv follow references, then accept the object itself, a glob, or a name to look up.
SV* Vesk_newSVrv(SV* reference, const char* class_name) {
    reference->make_writable(CONV_DROP_STRING);
    if (reference->type() >= SvType::PVMG) clear_in_place(reference);
    SV* referent = Vesk_newSV(0);
    become_reference(reference, referent);
    if (class_name) Vesk_sv_bless(reference, Vesk_gv_stashpv(class_name, LOOKUP_ADD));
    return referent;
}

SV* Vesk_sv_setref_pv(SV* reference, const char* class_name, void* pointer) {
    // A null pointer gives no object at all: the reference itself becomes undef, its set-magic
    // runs and the class name goes unused.
    if (pointer) return Vesk_sv_setref_iv(reference, class_name, reinterpret_cast<IV>(pointer));
    Vesk_sv_setsv_mg(reference, &VK_sv_undef);
    return reference;
}

SV* Vesk_sv_setref_iv(SV* reference, const char* class_name, IV integer) {
    Vesk_sv_setiv(Vesk_newSVrv(reference, class_name), integer);
    return reference;
}

SV* Vesk_sv_setref_uv(SV* reference, const char* class_name, UV integer) {
    Vesk_sv_setuv(Vesk_newSVrv(reference, class_name), integer);
    return reference;
}

SV* Vesk_sv_setref_nv(SV* reference, const char* class_name, NV number) {
    Vesk_sv_setnv(Vesk_newSVrv(reference, class_name), number);
    return reference;
}

SV* Vesk_sv_setref_pvn(SV* reference, const char* class_name, const char* bytes, STRLEN length) {
    Vesk_sv_setpvn(Vesk_newSVrv(reference, class_name), bytes, length);
    return reference;
}

// Whether the class's objects are to carry the OVERLOAD flag.
static bool overloads_operators(HV* stash) {
    if (!VK_amagic_generation || is_known_plain(stash)) [[likely]]
        return false;
    // A class without a name has generation 0, which keeps the result from being recorded below.
    U32 generation = stash->name() ? class_generation(*mro_of(stash)) : 0;
    // Building the table can itself move the generation on. If it was 7 before and is 7 after, "no
    // overloads" is recorded for 7; if it is now 8, the answer is returned but not recorded.
    bool overloads = Vesk_Gv_AMupdate(stash, false);
    // The table was built in this generation if it did not move on meanwhile.
    if (!overloads && generation && generation == class_generation(*mro_of(stash)))
        mro_of(stash)->PLAIN_GEN = generation;
    return overloads;
}

SV* Vesk_sv_bless(SV* reference, HV* stash) { return bless_in_line(reference, stash); }

void bless_generally(SV* reference, HV* stash) {
    if (!reference->is_reference()) Vesk_croak("Can't bless non-reference value");
    SV* object = reference->rv();
    if (object->is_shared_key()) object->make_writable();
    if (object->is_readonly()) Vesk_croak_no_modify();

    // The upgrade comes before the blessing is stored, so that the body has a place for the class.
    object->upgrade(SvType::PVMG);
    // Must run before OBJECT is set: blessing an object again then leaves the count alone. IO
    // values are not counted.
    if (!object->is_blessed() && object->type() != SvType::PVIO) VK_sv_objcount++;
    object->set_flags(SvFlag::OBJECT);
    // The new class gains its count before the old one loses its own, so blessing again into the
    // same class cannot free it.
    replace_and_release(object->blessing(), retain(stash));
    object->set_flags_if(SvFlag::OVERLOAD, overloads_operators(stash));

    if (object->has(SvFlag::SMG) && (find_magic(object, MAGIC_EXT) || find_magic(object, MAGIC_UVAR)))
        Vesk_mg_set(object);
}

// A referent's last count goes to a mortal, as the value that is about to be assigned may lie inside it.
void Vesk_sv_unref_flags(SV* reference, U32 flags) {
    bool weak = reference->is_weak_reference();
    // The referent keeps a list of its weak references, and this one must be off it before the
    // pointer is lost.
    if (weak) Vesk_sv_del_backref(reference->rv(), reference);
    // The slot is emptied and the flags are cleared before the count is given up, because the
    // release may run a destructor that looks at this very value.
    SV* referent = std::exchange(reference->rv(), nullptr);
    reference->clear_flags(SvFlag::ROK | SvFlag::WEAKREF);
    // A weak reference holds no count, so there is nothing to release.
    if (weak) return;
    // The count is handed over, not dropped: the temporary now owns it and the referent lives a
    // little longer. CONV_IMMEDIATE_UNREF asks for the release to happen here instead.
    if (referent->REFCNT == 1 && !(flags & CONV_IMMEDIATE_UNREF)) return push_temporary(referent);
    release(referent);
}

static const char* lvalue_type_name(const SV* sv) {
    if (sv->is_reference()) return "REF";
    LvalueKind kind = sv->lvalue().TYPE;
    return kind == LvalueKind::tied_array_element || kind == LvalueKind::tied_hash_element ? "SCALAR" : "LVALUE";
}

static const char* scalar_type_name(const SV* sv) {
    // Version-string magic is looked for first, so it wins over a reference.
    if (sv->is_magical() && find_magic(sv, MAGIC_VSTRING)) return "VSTRING";
    return sv->is_reference() ? "REF" : "SCALAR";
}

const char* Vesk_sv_reftype(const SV* referent, bool class_name) {
    // This name lives in a mortal, so the pointer lasts no longer than that. Vesk_sv_ref calls
    // back here with class_name false, which ends the recursion.
    if (class_name && referent->is_blessed()) return Vesk_sv_ref(nullptr, referent, true)->c_str();
    switch (referent->type()) {
        case SvType::BIND: return "BIND";
        case SvType::REGEXP: return "REGEXP";
        case SvType::PVGV: return referent->is_glob() ? "GLOB" : "SCALAR";
        case SvType::PVLV: return lvalue_type_name(referent);
        case SvType::PVAV: return "ARRAY";
        case SvType::PVHV: return "HASH";
        case SvType::PVCV: return "CODE";
        case SvType::PVFM: return "FORMAT";
        case SvType::PVIO: return "IO";
        // Relies on the order of SvType: what remains up to PVMG is an ordinary scalar.
        default: return referent->type() <= SvType::PVMG ? scalar_type_name(referent) : "UNKNOWN";
    }
}

SV* Vesk_sv_ref(SV* target, const SV* referent, bool class_name) {
    if (!target) target = Vesk_sv_newmortal();
    if (!class_name || !referent->is_blessed()) {
        target->set_text(Vesk_sv_reftype(referent, false), false);
    } else if (const hek* name = referent->blessing()->name()) {
        Vesk_sv_sethek(target, name);
    } else {
        target->set_text("__ANON__", false);
    }
    return target;
}

bool Vesk_sv_isobject(SV* reference) {
    if (!reference) return false;
    reference->get_magic();
    return reference->is_object_reference();
}

// Compares the class's own name exactly and does not look at parent classes. Null, unblessed
// values and nameless classes give false.
bool Vesk_sv_isa(SV* reference, const char* class_name) {
    const hek* name = Vesk_sv_isobject(reference) ? reference->rv()->blessing()->name() : nullptr;
    return name && strcmp(name->bytes(), class_name) == 0;
}

[[noreturn]] static void croak_bad_filehandle(SV* sv) {
    SV* shown = sv;
    // The message shows a copy taken without magic, so that formatting it does not run the value's
    // get-magic again.
    if (sv->has(SvFlag::GMG)) {
        shown = Vesk_sv_newmortal();
        shown->assign(sv, CONV_ASSIGN_NO_MAGIC);
    }
    Vesk_croak("Bad filehandle: %-p", shown);
}

// A cycle is found by coming back to a checkpoint, which moves on after 1, 2, 4, ... steps.
static SV* follow_references_to_handle(SV* sv) {
    const SV* checkpoint = sv;
    // For a and b that refer to each other, the checkpoint moves to b after step 1 and to a after
    // step 2, and step 4 arrives at a again and croaks. The growing gaps let the checkpoint get
    // past any lead-in and then outlast a cycle of whatever length.
    for (U32 steps = 1; sv->is_reference(); steps++) {
        sv = sv->rv();
        sv->get_magic();
        if (sv == checkpoint && sv->is_reference()) croak_bad_filehandle(sv);
        if (std::has_single_bit(steps)) checkpoint = sv;
    }
    return sv;
}

IO* Vesk_sv_2io(SV* sv) {
    sv = follow_references_to_handle(sv);
    if (sv->type() == SvType::PVIO) return sv->as<IO>();
    if (sv->is_glob()) {
        if (!io_of(sv)) Vesk_croak("Bad filehandle: %2p", sv->as<GV>()->name());
        return io_of(sv);
    }
    // What is left is taken as the name of a handle, which an undefined value cannot be.
    if (!sv->is_defined()) Vesk_croak(VK_no_usym, "filehandle");
    IO* io = io_of(Vesk_gv_fetchsv(sv, LOOKUP_NO_GET_MAGIC, SvType::PVIO));
    if (!io) croak_bad_filehandle(sv);
    return io;
}

static void declare_sub(GV* gv, SV* named_by) {
    enter_scope();
    SV* name = Vesk_newSV(0);
    Vesk_gv_efullname4(name, gv, nullptr, true);
    I32 floor = Vesk_start_subparse(false, 0);
    // With no body given, this only declares the sub. The name is the glob's full one, so the
    // current package does not matter.
    Vesk_newATTRSUB(floor, new_constant_op(name), nullptr, nullptr, nullptr);
    leave_scope();
    // The declaration may have failed to fill the glob, so the slot is read again and not assumed.
    if (!gv->own_cv()) Vesk_croak("Unable to create sub named \"%-p\"", named_by->is_defined() ? named_by : &VK_sv_no);
}

static SV* code_or_glob_behind(SV* reference) {
    SV* referent = overloaded_dereference(reference, Overload::to_code)->rv();
    if (referent->type() == SvType::PVCV) return referent;
    referent->get_magic();
    if (!referent->is_glob()) Vesk_croak("Not a subroutine reference");
    return referent;
}

// Null may still come with `*glob` set: the glob was found but has no sub. Both outputs are
// cleared first, so they can be read after any return.
CV* Vesk_sv_2cv(SV* sv, HV** stash, GV** glob, U32 lookup_flags) {
    *stash = nullptr;
    *glob = nullptr;
    if (!sv || sv->type() == SvType::PVAV || sv->type() == SvType::PVHV) return nullptr;
    if (sv->type() != SvType::PVCV) sv->get_magic();
    if (sv->is_reference()) sv = code_or_glob_behind(sv);
    if (sv->type() == SvType::PVCV) {
        *stash = sv->as<CV>()->fields().COMP_STASH;
        return sv->as<CV>();
    }

    // Get-magic has already run above, so the lookup is told not to run it again.
    GV* gv = sv->is_glob() ? sv->as<GV>() : Vesk_gv_fetchsv(sv, lookup_flags | LOOKUP_NO_GET_MAGIC, SvType::PVCV);
    *glob = gv;
    if (!gv || !gv->is_glob() || !gv->gp()) return nullptr;
    *stash = gv->effective()->stash();
    // Flags of 0 or LOOKUP_ADD_IF_MAGIC alone only ask whether the sub exists; other flags have a
    // missing one declared.
    if ((lookup_flags & ~LOOKUP_ADD_IF_MAGIC) && !gv->own_cv()) declare_sub(gv, sv);
    return gv->own_cv();
}

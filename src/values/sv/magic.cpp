// Attaching magic to values and removing it, and the taint mark.

#include "values/sv/internal.h"

// Keeps a value's magic as a linked chain of records, newest first. Vesk_sv_magic checks the type
// and the read-only flag and reuses a record of the same type, while Vesk_sv_magicext adds a new
// one without looking. Both removers go through S_sv_remove_magic, which recomputes the value's
// flags once the records are gone. Taint is a record too, but untainting only clears this bit and
// leaves the record in the chain.
constexpr I32 TAINTED_MARK = 0x1;  // in the MG_LEN of taint magic

// True for an array that sits in the slot of the very glob its magic points to, as with @ISA.
// Counting the glob there would close a loop.
static bool holds_in_slot(const SV* glob, const SV* sv) {
    const GP* part = glob->type() == SvType::PVGV && glob->is_glob() ? glob->as<GV>()->gp() : nullptr;
    return part &&
           (part->SV == sv || part->AV == sv || part->HV == sv || part->CV == sv || part->IO == sv || part->FORM == sv);
}

// An object that holds the value in turn is not counted, or neither could ever be freed.
static bool should_count(const SV* object, const SV* sv, int type) {
    return object && object != sv && type != MAGIC_ARYLEN && type != MAGIC_SYMTAB && !holds_in_slot(object, sv);
}

// The length decides who owns the payload. A positive one means bytes, which are copied; HEf_SVKEY
// means the pointer is really a value, which is counted; otherwise the bare pointer is kept and
// must outlive the record.
static char* hold_payload(const char* payload, I32 length) {
    if (payload && length > 0) return Vesk_savepvn(payload, length);
    char* held = const_cast<char*>(payload);
    if (length == HEf_SVKEY) retain(reinterpret_cast<SV*>(held));
    return held;
}

MAGIC* Vesk_sv_magicext(SV* sv, SV* object, int type, const magic_vtable* vtable, const char* payload, I32 length) {
    sv->upgrade(SvType::PVMG);
    char* held = hold_payload(payload, length);
    bool counted = should_count(object, sv, type);
    MAGIC* mg = allocate<MAGIC>();
    *mg = {sv->magic(), vtable, 0, static_cast<char>(type), counted ? MgFlag::REFCOUNTED : U8{0}, length, object, held};
    sv->magic() = mg;
    if (counted) retain(object);
    // Works out the magic flags from the chain, so the new record has to be linked first.
    Vesk_mg_magical(sv);
    // With the public flags hidden, readers cannot take the stored value without running the
    // get-magic.
    if (sv->has(SvFlag::GMG)) hide_public_forms(sv);

    // Here a handle is tied to a reference to its own glob. The handle would hold the reference,
    // the reference the glob, and the glob the handle, so the reference is made weak.
    bool tied_to_own_glob = type == MAGIC_TIEDSCALAR && object && object->is_reference() && io_of(object->rv()) == sv;
    if (tied_to_own_glob) Vesk_sv_rvweaken(object);
    return mg;
}

static const magic_vtable* vtable_for(int type) {
    bool in_table = static_cast<unsigned>(type) < std::size(VK_magic_data);
    // The cast makes a negative type fail the range test too.
    U8 number = in_table ? VK_magic_data[type] & MagicTrait::VTABLE_MASK : MagicTrait::VTABLE_MASK;
    if (number > MAGIC_VTABLE_COUNT) Vesk_croak("Don't know how to handle magic of type \\%o", type);
    // A number equal to the count stands for a known type that has no vtable.
    return number == MAGIC_VTABLE_COUNT ? nullptr : &VK_magic_vtables[number];
}

void Vesk_sv_magic(SV* sv, SV* object, int type, const char* name, I32 name_length) {
    const magic_vtable* vtable = vtable_for(type);
    if (sv->is_readonly() && !sv->is_shared_key() && !is_compiling_statement() &&
        !(VK_magic_data[type] & MagicTrait::ON_READONLY)) {
        Vesk_croak_no_modify();
    }
    // If a record of this type exists, the object and name passed in are ignored.
    MAGIC* known = sv->is_magical() || type == MAGIC_TAINT ? find_magic(sv, type) : nullptr;
    MAGIC* mg = known ? known : Vesk_sv_magicext(sv, object, type, vtable, name, name_length);
    if (type == MAGIC_TAINT) {
        mg->MG_LEN |= TAINTED_MARK;
        hide_public_forms(sv);
    } else if (!known && (type == MAGIC_DBFILE || type == MAGIC_EXT)) {
        sv->set_flags(SvFlag::RMG);
    }
}

static MAGIC* unlink_magic(SV* sv, int type, const magic_vtable* vtable, bool match_vtable) {
    // Walking the address of each link lets the head and a later record be unhooked in the same
    // way. The caller has to free the result.
    for (MAGIC** link = &sv->magic(); MAGIC* mg = *link; link = &mg->next) {
        if (mg->MG_TYPE != type || (match_vtable && mg->MG_VIRTUAL != vtable)) continue;
        *link = mg->next;
        return mg;
    }
    return nullptr;
}

// Freeing a record may run a destructor that changes the chain, so each search starts from the head.
static int S_sv_remove_magic(SV* sv, int type, const magic_vtable* vtable, bool match_vtable) {
    if (!sv->has_magic_chain()) return 0;
    while (MAGIC* mg = unlink_magic(sv, type, vtable, match_vtable)) S_mg_free_one(sv, mg);

    // Read before the flags are recomputed, which may clear GMG.
    bool was_hiding = sv->has(SvFlag::GMG);
    if (sv->is_magical()) Vesk_mg_magical(sv);
    // Once no magic is left, the hidden forms become public again: a value with only pPOK gets POK
    // back.
    if (!sv->magic() && was_hiding) sv->set_flags((sv->FLAGS & SvFlag::PRIVATE_FORMS) >> SvFlag::PRIVATE_SHIFT);
    return 0;
}

int Vesk_sv_unmagic(SV* sv, int type) { return S_sv_remove_magic(sv, type, nullptr, false); }

// Removes only the records with this vtable, leaving others of the same type attached.
int Vesk_sv_unmagicext(SV* sv, int type, const magic_vtable* vtable) {
    return S_sv_remove_magic(sv, type, vtable, true);
}

void Vesk_sv_taint(SV* sv) { Vesk_sv_magic(sv, nullptr, MAGIC_TAINT, nullptr, 0); }

void Vesk_sv_untaint(SV* sv) {
    if (MAGIC* mg = find_magic(sv, MAGIC_TAINT)) mg->MG_LEN &= ~TAINTED_MARK;
}

bool Vesk_sv_tainted(SV* sv) {
    const MAGIC* mg = find_magic(sv, MAGIC_TAINT);
    // The record alone proves nothing, as it stays after untainting.
    return mg && (mg->MG_LEN & TAINTED_MARK);
}

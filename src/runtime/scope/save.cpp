// Pushing save-stack entries: for `local`, for native variables, and for what must be done when a scope ends.
#include "runtime/internal.h"

U8 VK_localizing;

// Words are stored in argument order with the type word on top, so undoing pops the type first and
// then the words from last to first. A change of order here needs the same change in unwind.cpp.
void Vesk_save_pushptr(void* pointer, int type) { push_save_entry(type, pointer); }
void Vesk_save_pushptrptr(void* first, void* second, int type) { push_save_entry(type, first, second); }
void Vesk_save_pushi32ptr(I32 integer, void* pointer, int type) { push_save_entry(type, integer, pointer); }

static void S_save_push_ptr_i32_ptr(void* first, I32 integer, void* second, SaveType type) {
    push_save_entry(type, first, integer, second);
}

// Reserves a block inside the save stack and returns its byte offset from VK_savestack, not a
// pointer, because later growth may move the stack. With four-byte entries, a size of 10 and a pad
// of 2 take (10 + 2 + 3) / 4 = 3 words.
I32 Vesk_save_alloc(I32 size, I32 pad) {
    U32 words = (static_cast<U32>(size) + pad + sizeof(SaveEntry) - 1) / sizeof(SaveEntry);
    // A negative argument has already been converted to unsigned in the sum, so it is rejected
    // here before the count is used. The count must also fit in the value bits of the type word.
    if (size < 0 || pad < 0 || words > SaveWord::VALUE_MAX) {
        Vesk_croak("panic: save_alloc elems %lu out of range (%ld-%ld)", words, size, pad);
    }
    // The type word needs one place more than the block: for 3 words, 3 free entries are too few.
    if (static_cast<U32>(VK_savestack_max - VK_savestack_ix) <= words) Vesk_savestack_grow_cnt(words + 1);

    I32 offset = VK_savestack_ix * sizeof(SaveEntry) + pad;
    // The type word carries the block's length, which lets undo_entry step over the block without
    // looking inside.
    VK_savestack[VK_savestack_ix + words].word = words << SaveWord::VALUE_SHIFT | SAVE_ALLOC;
    VK_savestack_ix += words + 1;
    return offset;
}

// Puts a fresh scalar, with the old one's container magic, into a slot whose old scalar has been saved.
static SV* S_save_scalar_slot(SV** slot, U32 flags, bool mortal_replacement = false) {
    SV* old = *slot;
    // Copies the private form bits of a scalar with get-magic down to their public places before
    // it is set aside.
    if (old->has(SvFlag::GMG)) old->set_flags((old->FLAGS & SvFlag::PRIVATE_FORMS) >> SvFlag::PRIVATE_SHIFT);
    if (flags & SAVE_ELEM_KEEP_OLD) return old;

    // A container with virtual elements has no count of its own on the slot's scalar, so the
    // replacement is left to the temporaries. restore_element adds a count before it replaces that
    // scalar.
    SV* fresh = *slot = mortal_replacement ? Vesk_sv_newmortal() : Vesk_newSV(0);
    if (old->has_magic_chain()) Vesk_mg_localize(old, fresh, flags & SAVE_ELEM_SET_MAGIC);
    return fresh;
}

SV* Vesk_save_scalar(GV* gv) {
    if (gv->ensure_sv()->has(SvFlag::GMG)) {
        VK_localizing = LOCALIZING_SAVE;
        Vesk_mg_get(gv->sv());
        VK_localizing = LOCALIZING_NOT;
    }
    // Looked up again, because the get-magic above may have put another scalar in the glob.
    SV*& slot = gv->ensure_sv();
    // The old scalar now has two counts: the one its slot had, which is not dropped when the fresh
    // scalar goes in, and the entry's. restore_slot returns the first to the slot and releases the
    // second.
    push_save_entry(SAVE_SCALAR, retain(gv), retain(slot));
    return S_save_scalar_slot(&slot, SAVE_ELEM_SET_MAGIC);
}

SV* Vesk_save_svref(SV** slot) {
    (*slot)->get_magic();
    push_save_entry(SAVE_SVREF, slot, retain(*slot));
    return S_save_scalar_slot(slot, SAVE_ELEM_SET_MAGIC);
}

AV* Vesk_save_ary(GV* gv) {
    AV* old = gv->ensure_av();
    if (old->needs_reifying()) Vesk_av_reify(old);
    // The old array is not retained: the glob's count on it passes to the entry, since the glob
    // gets a fresh array next.
    push_save_entry(SAVE_ARRAY, retain(gv), old);
    AV* fresh = gv->av() = new_array();
    if (old->magic()) Vesk_mg_localize(old, fresh, true);
    return fresh;
}

HV* Vesk_save_hash(GV* gv) {
    HV* old = gv->ensure_hv();
    push_save_entry(SAVE_HASH, retain(gv), old);
    HV* fresh = gv->hv() = new_hash();
    // A hash with a name serves as a package, and cached lookups could still lead to it after the
    // glob has let it go.
    if (old->name()) forget_cached_stashes();
    if (old->magic()) Vesk_mg_localize(old, fresh, true);
    return fresh;
}

// The old part is not freed here, because the entry that Vesk_save_gp has just pushed takes over
// the glob's count on it.
static void give_empty_part(GV* gv) {
    GP* old = gv->gp();
    gv->gp() = Vesk_newGP(gv);
    if (old->IO && old->IO->has_io_flag(IoFlag::ARGV_LIST)) {
        gv->ensure_io()->set_io_flags(IoFlag::ARGV_LIST | IoFlag::ARGV_FIRST);
    }
    if (gv == VK_errgv) gv->ensure_sv();
    if (old->HV && old->HV->name()) forget_cached_stashes();

    HV* stash = gv->stash();
    // Without a stash that has an effective name, no class can be affected, so the method and
    // inheritance reports are skipped.
    if (!stash || !stash->effective_name()) return;
    if (old->CV && !old->CVGEN) Vesk_mro_method_changed_in(stash);
    if (old->AV && is_isa_glob(gv)) Vesk_mro_isa_changed_in(stash);
}

// With `empty`, the glob gets a new part and the entry keeps the old one. Otherwise both share one
// part with a raised count, and restore_glob_part recognises this by finding the same pointer in
// the glob.
void Vesk_save_gp(GV* gv, bool empty) {
    push_save_entry(SAVE_GP, retain(gv), gv->gp());
    if (empty) return give_empty_part(gv);
    Vesk_gp_ref(gv->gp());
    gv->glob_flags() |= GvFlag::INTRO;
}

void Vesk_save_aelem_flags(AV* av, I32 index, SV** slot, U32 flags) {
    SV* element = retain(*slot);
    if (element->has(SvFlag::GMG)) {
        // The handler may move the vector that the slot lies in.
        push_temporary(element);
        // The count taken at the top has gone to the temporaries, which keep the element alive
        // through the handler. The entry's count is taken afterwards, on whatever element the slot
        // then holds.
        Vesk_mg_get(element);
        if (!has_virtual_elements(av)) slot = Vesk_av_fetch(av, index, true);
        if (!slot) Vesk_croak(VK_no_aelem, index);
        element = retain(*slot);
    }
    // A borrowing array has no reference of its own to lend to the entry, and may come to need one.
    if (av->needs_reifying()) retain(element);
    // The index is stored rather than the slot's address, since the array may be reallocated
    // before the scope ends.
    S_save_push_ptr_i32_ptr(retain(av), index, element, SAVE_AELEM);
    S_save_scalar_slot(slot, flags, has_virtual_elements(av));
}

void Vesk_save_helem_flags(HV* hv, SV* key, SV** slot, U32 flags) {
    if ((*slot)->has(SvFlag::GMG)) {
        // The handler may delete the entry that the slot lies in.
        Vesk_mg_get(keep_alive(*slot));
        if (!has_virtual_elements(hv)) slot = &hv->fetch_entry(key, true)->value;
    }
    // The entry keeps its own copy of the key, so later changes to the caller's scalar do not
    // redirect the restore.
    SV* key_copy = Vesk_newSVsv(key);
    push_save_entry(SAVE_HELEM, retain(hv), key_copy, retain(*slot));
    S_save_scalar_slot(slot, flags, has_virtual_elements(hv));
}

// The scalar stays in place and a copy of its value is saved. The entry takes no count on the
// scalar, so it must live until the scope ends.
void Vesk_save_item(SV* sv) { push_save_entry(SAVE_ITEM, sv, Vesk_newSVsv(sv)); }

void Vesk_save_adelete(AV* av, I32 index) { push_save_entry(SAVE_ADELETE, index, retain(av)); }
// The entry takes over the key buffer, which delete_hash_element has freed. Vesk_save_hdelete
// therefore passes a copy of the key's text.
void Vesk_save_delete(HV* hv, char* key, I32 length) { S_save_push_ptr_i32_ptr(key, length, retain(hv), SAVE_DELETE); }

void Vesk_save_hdelete(HV* hv, SV* key) {
    std::string_view text = key->text();
    Vesk_save_delete(hv, Vesk_savepvn(text.data(), text.size()), signed_key_length(text.size(), key->is_utf8()));
}

// Packs a small value above the type byte, which saves a word. A value of 5 is stored as 5 <<
// BYTE_SHIFT | type, and undo_entry shifts it down again.
static void save_in_type_word(SaveType type, U16 value, void* variable) {
    push_save_entry(value << SaveWord::BYTE_SHIFT | type, variable);
}

void Vesk_save_bool(bool* variable) { save_in_type_word(SAVE_BOOL, *variable, variable); }
void Vesk_save_I8(I8* variable) { save_in_type_word(SAVE_I8, static_cast<U8>(*variable), variable); }
void Vesk_save_I16(I16* variable) { save_in_type_word(SAVE_I16, *variable, variable); }

// The SMALL type keeps the number in the type word itself; the other type gives it a word of its
// own, which restore_word writes back.
void Vesk_save_int(int* variable) { save_integer(variable, SAVE_INT_SMALL, SAVE_INT); }
void Vesk_save_I32(I32* variable) { save_integer(variable, SAVE_I32_SMALL, SAVE_I32); }

// These five save a bare pointer without a count, so what it points to must be kept alive by
// somebody else until the scope ends.
void Vesk_save_sptr(SV** variable) { push_save_entry(SAVE_SPTR, *variable, variable); }
void Vesk_save_aptr(AV** variable) { push_save_entry(SAVE_APTR, *variable, variable); }
void Vesk_save_hptr(HV** variable) { push_save_entry(SAVE_HPTR, *variable, variable); }
void Vesk_save_pptr(char** variable) { push_save_entry(SAVE_PPTR, *variable, variable); }
void Vesk_save_vptr(void* variable) { push_save_entry(SAVE_VPTR, *static_cast<void**>(variable), variable); }

// Undoing releases both the value then in the slot and this extra count. That balances when the
// slot is given its new value without dropping its count on the old one.
void Vesk_save_generic_svref(SV** slot) { push_save_entry(SAVE_GENERIC_SVREF, slot, retain(*slot)); }
void Vesk_save_generic_pvref(char** variable) { push_save_entry(SAVE_GENERIC_PVREF, *variable, variable); }
// The words lie in the opposite order to those of SAVE_GENERIC_PVREF, and the pops in undo_entry
// follow that.
void Vesk_save_shared_pvref(char** variable) { push_save_entry(SAVE_SHARED_PVREF, variable, *variable); }

void Vesk_save_set_svflags(SV* sv, U32 mask, U32 flags) { push_save_entry(SAVE_SET_SVFLAGS, sv, mask, flags); }

// The slot must lie in the current pad. Its offset fits in the type word, so the entry is a single
// word, and the same pad must be current again when it is undone.
void Vesk_save_clearsv(SV** pad_slot) {
    PadOffset offset = pad_slot - VK_curpad;
    if (offset > SaveWord::VALUE_MAX) {
        Vesk_croak("panic: pad offset %lu out of range (%p-%p)", offset, pad_slot, VK_curpad);
    }
    save_lexical(offset);
}

void Vesk_save_padsv_and_mortalize(PadOffset offset) {
    // The pad is recorded beside the offset, so the entry does not depend on which pad is current
    // later.
    push_save_entry(SAVE_PADSV_AND_MORTALIZE, retain(VK_curpad[offset]), VK_comppad, offset);
}

void Vesk_save_hints() {
    refcounted_he* chain = Vesk_refcounted_he_inc(VK_compiling.hints_hash);
    if (!(VK_hints & Hint::LOCALIZE_HINTS_HASH)) return push_save_entry(SAVE_HINTS, VK_hints, chain);

    HV* old = std::exchange(VK_hintgv->hv(), nullptr);
    // The hash goes below the hints because restore_hints must first read LOCALIZE_HINTS_HASH from
    // them to know whether there is a hash to pop.
    push_save_entry(SAVE_HINTS, old, VK_hints, chain);
    HV* copy = Vesk_hv_copy_hints_hv(old);
    replace_and_release(VK_hintgv->hv(), copy);
}

void save_compile_warnings() {
    push_save_entry(SAVE_COMPILE_WARNINGS, VK_compiling.warnings);
    // The compiler goes on with a copy, and the saved block stays as it was. Undoing frees the
    // copy.
    VK_compiling.warnings = copy_warnings(VK_compiling.warnings);
}

void Vesk_save_destructor(void (*function)(void*), void* argument) {
    push_save_entry(SAVE_DESTRUCTOR, function, argument);
}

void Vesk_save_destructor_x(void (*function)(void*), void* argument) { call_at_scope_end(function, argument); }

// Undoing the save stack. An entry is taken off whole before anything is done about it, because what is done may run
// script code, push entries of its own, move the stack or die.
#include <cstring>

#include "runtime/internal.h"

// The index drops before the word is read, so the entry is already off when its value is used.
// bit_cast demands a type of exactly the word's size, and it must be the type that was pushed.
template <class Word>
static Word pop_saved() {
    return std::bit_cast<Word>(VK_savestack[--VK_savestack_ix].word);
}

// Runs the set-magic of a value that is back in its place, and then drops what the entry held. The save stack owns
// those references meanwhile, in case a handler dies.
static void finish_restore(SV* restored, SV* held, SV* also_held) {
    if (!restored->has(SvFlag::SMG)) [[likely]] {
        release(held);
        return release(also_held);
    }
    // Pushed in reverse, because the save stack releases the last one first: `held` goes before
    // `also_held`, as on the quick path above. Both entries lie above the height being unwound to,
    // so the running loop reaches them.
    release_at_scope_end(also_held);
    release_at_scope_end(held);
    VK_localizing = LOCALIZING_RESTORE;
    Vesk_mg_set(restored);
    VK_localizing = LOCALIZING_NOT;
}

// `saved` comes with two counts. The slot takes one back, and finish_restore drops the other
// together with the owner's.
static void restore_slot(SV*& slot, SV* saved, SV* owner) {
    replace_and_release(slot, saved);
    finish_restore(saved, saved, owner);
}

static void restore_item() {
    SV* copy = pop_saved<SV*>();
    SV* sv = pop_saved<SV*>();
    // The value moves back into the same scalar, so pointers to it stay good. Nothing is passed on
    // to be released, since the entry held no counts.
    Vesk_sv_replace(sv, copy);
    finish_restore(sv, nullptr, nullptr);
}

// A scalar that held a copy of a glob may have been assigned something else since it was localised.
static void restore_scalar() {
    SV* saved = pop_saved<SV*>();
    GV* gv = pop_saved<GV*>();
    if (as_glob(gv)) [[likely]]
        return restore_slot(gv->sv(), saved, gv);
    // One release is for the count that the slot would have got back, the other for the entry's
    // own.
    release(saved);
    release(saved);
    release(gv);
}

// Serves arrays and hashes alike; the member pointer picks the slot in the glob's part.
template <class Container>
static void restore_container(Container* GP::*slot) {
    Container* saved = pop_saved<Container*>();
    GV* gv = pop_saved<GV*>();
    if (!as_glob(gv)) {
        // One release is enough here, unlike in restore_scalar, because the entry took over the
        // container's count instead of adding one.
        release(saved);
        return release(gv);
    }
    Container* temporary = std::exchange(gv->gp()->*slot, retain(saved));
    if constexpr (std::is_same_v<Container, AV>) {
        // Done before the temporary array is released, while it can still be examined.
        pin_isa_link(temporary);
    } else if (saved->name() || (temporary && temporary->name())) {
        forget_cached_stashes();
    }
    release(temporary);
    finish_restore(saved, saved, gv);
}

// Unlike restore_slot, this runs no set-magic. The slot inherits one count on the saved value, and
// the last release drops the entry's.
static void restore_counted_slot(SV*& slot, SV* saved) {
    SV* temporary = std::exchange(slot, saved);
    if (temporary && temporary != saved && temporary->type() == SvType::PVAV) pin_isa_link(temporary->as<AV>());
    release(temporary);
    release(saved);
}

static void restore_glob_scalar() {
    SV* saved = pop_saved<SV*>();
    GV* gv = pop_saved<GV*>();
    // The glob is not released, so whoever pushes this entry must keep the glob alive by other
    // means.
    restore_counted_slot(gv->sv(), saved);
}

// Tells the class machinery what it may have lost or regained with a glob's part.
static void report_restored_part(GV* gv, bool had_sub, HV* had_package) {
    HV* stash = gv->stash();
    if (!stash || !stash->effective_name()) return;
    // A sub that was lost and one that has come back both change which methods the package offers.
    if (had_sub || gv->own_cv()) Vesk_mro_method_changed_in(stash);
    if (is_isa_glob(gv)) Vesk_mro_isa_changed_in(stash);
    if (had_package && had_package != gv->hv()) Vesk_mro_package_moved(gv->hv(), had_package, gv, 0);
}

static void restore_glob_part() {
    GP* saved = pop_saved<GP*>();
    GV* gv = pop_saved<GV*>();
    if (!as_glob(gv)) {
        // Another glob has to stand in to let go of the part.
        GV* stand_in = mortal(Vesk_newSV(0))->as<GV>();
        Vesk_gv_init_pv(stand_in, nullptr, "", LOOKUP_ADD_MULTI);
        Vesk_gp_free(stand_in);
        // The part must not go on naming a glob that has become something else and may be about to
        // be freed.
        if (saved->EGV == gv) saved->EGV = nullptr;
        stand_in->gp() = saved;
        return release(gv);
    }

    // A sub that was assigned into a shared part has left it already; only the flag tells.
    bool had_sub = gv->own_cv() || gv->has_glob_flag(GvFlag::ASSUMECV);
    // Freeing the current part may drop the last count on its package hash, but
    // report_restored_part still needs it for comparison. Hence it is kept alive, if the glob's
    // name is that of a package.
    HV* had_package = gv->hv() && is_package_key(gv->name()->text()) ? keep_alive(gv->hv()) : nullptr;
    if (gv->gp() == saved) {
        // The glob has kept the shared part all along, so just the count that Vesk_save_gp added
        // is taken back. The glob's own count remains.
        saved->REFCNT--;
    } else {
        Vesk_gp_free(gv);
        gv->gp() = saved;
    }
    // Must follow the change of parts, because it compares what the glob holds now with what it
    // held before. The glob itself is released last for the same reason.
    report_restored_part(gv, had_sub, had_package);
    release(gv);
}

static void restore_element(SV* container, SV** slot, SV* saved) {
    bool transient = has_virtual_elements(container);
    // Without a real scalar in the slot there is nothing to put the saved one in place of, and the
    // entry's references are simply dropped.
    if (slot && *slot && *slot != &VK_sv_undef) [[likely]] {
        // A virtual element's slot owns no count on its scalar, while restore_slot releases one.
        // This supplies it.
        if (transient) retain(*slot);
        return restore_slot(*slot, saved, container);
    }
    if (!transient) release(saved);  // the reference that the slot would have got back
    release(saved);
    release(container);
}

static void restore_array_element() {
    SV* saved = pop_saved<SV*>();
    I32 index = pop_saved<I32>();
    AV* av = pop_saved<AV*>();
    SV** slot = Vesk_av_fetch(av, index, true);
    // Vesk_save_aelem_flags took an extra count for a borrowing array. If the array still borrows,
    // that count is surplus; if it has come to own its elements meanwhile, the count becomes the
    // array's own.
    if (slot && av->needs_reifying()) release(saved);
    restore_element(av, slot, saved);
}

static void restore_hash_element() {
    SV* saved = pop_saved<SV*>();
    SV* key = pop_saved<SV*>();
    HV* hv = pop_saved<HV*>();
    // The key is needed for the lookup below, which may run a handler that dies, so the save stack
    // owns it from here on.
    release_at_scope_end(key);
    HE* entry = hv->fetch_entry(key, true);
    restore_element(hv, entry ? &entry->value : nullptr, saved);
}

static void delete_hash_element() {
    HV* hv = pop_saved<HV*>();
    I32 length = pop_saved<I32>();
    char* key = pop_saved<char*>();
    // Key and hash are handed to the save stack before the deletion, which may run a destructor
    // that dies. Both would leak if they were released afterwards.
    free_at_scope_end(key);
    release_at_scope_end(hv);
    Vesk_hv_common_key_len(hv, key, length, HV_ACT_DELETE | HV_ACT_DISCARD, nullptr, 0);
}

static void delete_array_element() {
    AV* av = pop_saved<AV*>();
    I32 index = pop_saved<I32>();
    // The array gets the same protection, as its count passes to the save stack before the element
    // is deleted.
    Vesk_av_delete(release_at_scope_end(av), index, AV_DISCARD);
}

// The quick way to empty a lexical array or hash. True means that it is empty and marked stale;
// false means that it was unsuitable and is not marked.
bool forget_plain_aggregate(SV* sv) {
    constexpr U32 CARE = SvFlag::OBJECT | SvFlag::READONLY | SvFlag::MAGICAL;
    if (sv->has(CARE) || sv->magic()) return false;
    if (sv->type() == SvType::PVAV) {
        AV* av = sv->as<AV>();
        if (!av->owns_elements()) return false;
        // Besides having no elements, the array must start at the beginning of its allocation. One
        // whose start has moved, as by shifting, goes through emptied_plain_array even when it is
        // empty.
        bool is_empty = av->fill() < 0 && av->array() == av->fields().ALLOC;
        if (!is_empty && !emptied_plain_array(av)) return false;
    } else if (sv->type() == SvType::PVHV) {
        if (!emptied_plain_hash(sv->as<HV>())) return false;
    } else {
        return false;
    }
    sv->set_flags(SvFlag::PADSTALE);
    return true;
}

static constexpr U32 STALE_LEXICAL = SvFlag::PADMY | SvFlag::PADSTALE;

// Somebody else keeps the lexical, so the pad gets a new one.
static void renew_lexical(SV*& slot) {
    SvType type = slot->type();
    // A pad slot for an array or hash must keep its type, whereas any other lexical starts again
    // as a plain scalar.
    SV* fresh = type == SvType::PVAV || type == SvType::PVHV ? Vesk_newSV_type(type) : Vesk_newSV(0);
    fresh->set_flags(STALE_LEXICAL);
    replace_and_release(slot, fresh);
}

static void empty_lexical(SV* sv) {
    bool is_aggregate = sv->type() == SvType::PVAV || sv->type() == SvType::PVHV;
    // Lets the pad's own variable be emptied although the script made it read-only. A scalar that
    // is FAKE as well keeps the flag here and is left to make_writable.
    if (sv->has(SvFlag::PADMY) && (is_aggregate || !sv->has(SvFlag::FAKE))) sv->clear_flags(SvFlag::READONLY);
    if (!is_aggregate) sv->make_writable(CONV_IMMEDIATE_UNREF | CONV_DROP_STRING);
    // Backreferences and magic go before the contents, so that clearing the variable does not set
    // off its handlers.
    if (sv->type() == SvType::PVHV) Vesk_hv_kill_backrefs(sv->as<HV>());
    if (sv->is_magical()) {
        Vesk_sv_unmagic(sv, MAGIC_BACKREF);
        Vesk_mg_free(sv);
    }
    switch (sv->type()) {
        case SvType::PVAV: Vesk_av_clear(sv->as<AV>()); break;
        case SvType::PVHV: Vesk_hv_clear(sv->as<HV>()); break;
        case SvType::PVCV: Vesk_croak("panic: leave_scope pad code");
        default: sv->clear_content();
    }
    // Marked last, since clearing may run destructors that still use the variable.
    sv->set_flags(SvFlag::PADSTALE);
}

// A plain reference that holds the last count of what it refers to, as a closure in a loop mostly does: emptied as
// empty_lexical() would, with the referent, which may run a destructor, let go before the lexical is marked stale.
static bool emptied_reference(SV* sv) {
    constexpr U32 CARE =
        SvFlag::OBJECT | SvFlag::READONLY | SvFlag::FAKE | SvFlag::MAGICAL | SvFlag::OOK | SvFlag::WEAKREF;
    if (!sv->has(SvFlag::ROK) || sv->has(CARE) || sv->type() > SvType::PVMG) return false;
    // Pointer and flag are both cleared before the release, so a destructor that looks at this
    // lexical does not find a reference to the dying value.
    SV* referent = std::exchange(sv->rv(), nullptr);
    sv->clear_flags(SvFlag::ROK);
    release(referent);
    sv->mark_only(SvFlag::PADSTALE);
    return true;
}

// Chooses among three ways. forget_lexical deals with the common case; a lexical that is shared or
// blessed is replaced by a new one; the rest are emptied in place and keep their slot.
static inline void clear_lexical(SV*& slot) {
    SV* sv = slot;
    if (forget_lexical(sv)) [[likely]]
        return;
    if (sv->REFCNT > 1 || sv->is_blessed()) return renew_lexical(slot);
    if (!emptied_reference(sv)) empty_lexical(sv);
}

static void restore_hints() {
    auto* chain = pop_saved<refcounted_he*>();
    U32 hints = pop_saved<U32>();
    // The saved hints decide this, not the current ones, because they tell which form of entry
    // Vesk_save_hints pushed: two words or three below the type.
    bool hash_was_saved = hints & Hint::LOCALIZE_HINTS_HASH;
    HV* saved = hash_was_saved ? pop_saved<HV*>() : nullptr;

    // A destructor may make %^H again.
    if (VK_hints & Hint::LOCALIZE_HINTS_HASH) {
        while (VK_hintgv->hv()) replace_and_release(VK_hintgv->hv(), nullptr);
    }
    Vesk_refcounted_he_free(std::exchange(VK_compiling.hints_hash, chain));
    VK_hints = hints;
    if (hash_was_saved) replace_and_release(VK_hintgv->hv(), saved);
    // Leaves the glob with a hints hash that has its magic, even when none was saved or the loop
    // above removed it.
    if (VK_hintgv && !VK_hintgv->hv()) Vesk_sv_magic(VK_hintgv->ensure_hv(), nullptr, MAGIC_HINTS, nullptr, 0);
}

// Serves integers and pointers alike, since both fill one word. The entry must have been pushed
// with the value first and its address second.
static void restore_word() {
    U32* variable = pop_saved<U32*>();
    *variable = pop_saved<U32>();
}

static void restore_string(char** variable, char* saved, void (*free_block)(void*)) {
    // If the variable still holds the saved string, freeing it would destroy the value just
    // restored. Otherwise the old pointer is back in place before the newer block is freed.
    if (*variable != saved) free_block(std::exchange(*variable, saved));
}

// Takes the payload of the entry whose type word is off, and gives its first word.
static const SaveEntry* pop_payload(I32 words) {
    // The words now lie above the top of the stack, so the caller must read them before anything
    // is pushed over them.
    VK_savestack_ix -= words;
    return VK_savestack + VK_savestack_ix;
}

static void restore_argument_stack() {
    AV* in_use = pop_saved<AV*>();
    AV* outer = pop_saved<AV*>();
    switch_argument_stack(in_use, outer);
    // The stackinfo record must name the restored array too, or a later Vesk_pop_stackinfo or push
    // would work with the wrong one.
    VK_curstackinfo->stack = outer;
}

static void restore_match_buffers() {
    match_buffers saved;
    VK_savestack_ix -= sizeof saved / sizeof(SaveEntry);
    // Copied out first, because the room on the save stack is free again and new entries may
    // overwrite it.
    memcpy(&saved, VK_savestack + VK_savestack_ix, sizeof saved);
    restore_re_state(saved);
}

// `tainted` is the state that the unwinding will leave behind.
// NOLINTNEXTLINE(readability-function-size): one switch that only dispatches
[[gnu::always_inline]] static inline void undo_entry(U32 word, bool& tainted) {
    // The same type word is read in two ways: offsets, lengths and small integers lie above
    // VALUE_SHIFT, while the 8-bit and 16-bit values begin at BYTE_SHIFT. The type decides which
    // one applies.
    U32 value = word >> SaveWord::VALUE_SHIFT;
    U32 small_value = word >> SaveWord::BYTE_SHIFT;
    switch (word & SaveWord::TYPE_MASK) {
        case SAVE_CLEARSV: return clear_lexical(VK_curpad[value]);
        case SAVE_ITEM: return restore_item();
        case SAVE_SCALAR: return restore_scalar();
        case SAVE_ARRAY: return restore_container(&GP::AV);
        case SAVE_HASH: return restore_container(&GP::HV);
        case SAVE_GP: return restore_glob_part();
        case SAVE_GVSV: return restore_glob_scalar();
        case SAVE_AELEM: return restore_array_element();
        case SAVE_HELEM: return restore_hash_element();
        case SAVE_DELETE: return delete_hash_element();
        case SAVE_ADELETE: return delete_array_element();
        case SAVE_HINTS: return restore_hints();
        // The count must match the words pushed beside the type, here the scalar, the mask and the
        // flags.
        case SAVE_SET_SVFLAGS: return restore_saved_flags(pop_payload(3));
        case SAVE_PADSV_AND_MORTALIZE: return restore_saved_pad_scalar(pop_payload(3));
        case SAVE_SWITCH_STACK: return restore_argument_stack();
        case SAVE_RE_STATE: return restore_match_buffers();

        case SAVE_INT:
        case SAVE_LONG:
        case SAVE_I32:
        case SAVE_IV:
        case SAVE_SPTR:
        case SAVE_APTR:
        case SAVE_HPTR:
        case SAVE_PPTR:
        case SAVE_VPTR: return restore_word();
        case SAVE_I32_SMALL:
        case SAVE_INT_SMALL: *pop_saved<U32*>() = value; return;
        case SAVE_I16: *pop_saved<U16*>() = small_value; return;
        case SAVE_I8: *pop_saved<U8*>() = small_value; return;
        case SAVE_BOOL: {
            bool* variable = pop_saved<bool*>();
            *variable = small_value;
            // Vesk_leave_scope overwrites VK_tainted when it ends, so a restored value of that
            // variable must reach the local copy as well.
            if (variable == &VK_tainted) tainted = small_value;
            return;
        }
        case SAVE_SVREF: {
            // Popped in a statement of its own to fix the order: the value lies above the address,
            // and two pops in one argument list could run either way round.
            SV* saved = pop_saved<SV*>();
            return restore_slot(*pop_saved<SV**>(), saved, nullptr);
        }
        case SAVE_GENERIC_SVREF: {
            SV* saved = pop_saved<SV*>();
            return restore_counted_slot(*pop_saved<SV**>(), saved);
        }
        case SAVE_GENERIC_PVREF: {
            char** variable = pop_saved<char**>();
            return restore_string(variable, pop_saved<char*>(), Vesk_mfree);
        }
        case SAVE_SHARED_PVREF: {
            char* saved = pop_saved<char*>();
            return restore_string(pop_saved<char**>(), saved, Vesk_safesysfree);
        }
        case SAVE_DESTRUCTOR:
        case SAVE_DESTRUCTOR_X: {
            void* argument = pop_saved<void*>();
            // The entry is off the stack entirely before the call, so the function may push
            // entries or die without being run a second time.
            return pop_saved<void (*)(void*)>()(argument);
        }
        case SAVE_STACK_CXPOS: {
            // The frame's index was pushed last and is popped first; the word below it is the old
            // stack position.
            CONTEXT& frame = frame_at(pop_saved<I32>());
            frame.old_sp = pop_saved<I32>();
            return;
        }

        case SAVE_FREESV: return release(pop_saved<SV*>());
        case SAVE_MORTALIZESV: mortal(pop_saved<SV*>()); return;
        case SAVE_FREEOP: return Vesk_op_free(pop_saved<OP*>());
        case SAVE_FREEPV: return Vesk_mfree(pop_saved<void*>());
        case SAVE_FREE_HINTS_CHAIN: return Vesk_refcounted_he_free(pop_saved<refcounted_he*>());
        case SAVE_PARSER: return Vesk_parser_free(pop_saved<parser_state*>());
        case SAVE_NOGV: return Vesk_sv_clear(pop_saved<SV*>());
        case SAVE_OP: VK_op = pop_saved<OP*>(); return;
        case SAVE_COMPPAD: return set_current_pad(pop_saved<AV*>());
        case SAVE_CALL: {
            VK_savestack_ix -= 2;  // the call op and the frame, which only a leaving call reads
            SV* held = pop_saved<SV*>();
            // The floor and the pad are put back before `held` is released, because that release
            // may run a destructor, which then finds the caller's state.
            VK_tmps_floor = pop_saved<I32>();
            set_current_pad(pop_saved<AV*>());
            return release(held);
        }
        // Saved as a distance from the base, so it holds good even if the argument stack has
        // moved.
        case SAVE_STACK_POS: VK_stack_sp = VK_stack_base + pop_saved<I32>(); return;
        case SAVE_COMPILE_WARNINGS:
            return free_warnings(std::exchange(VK_compiling.warnings, pop_saved<warnings_bitfield*>()));
        case SAVE_SKIP:
        // The reserved words are passed over unread; their number comes from the type word, as
        // Vesk_save_alloc stored it.
        case SAVE_ALLOC: VK_savestack_ix -= value; return;
        default: Vesk_croak("panic: leave_scope inconsistency %u", word & SaveWord::TYPE_MASK);
    }
}

void Vesk_leave_scope(I32 height) {
    if (height < 0) Vesk_croak("panic: corrupt saved stack index %ld", height);
    // Takes off what it can without the full switch; the loop below handles whatever is left above
    // the height.
    undo_plain_entries(height);
    bool tainted = VK_tainted;
    // The index is read afresh on each round, so entries pushed by destructors and handlers during
    // the unwinding are undone too, before the function returns.
    while (VK_savestack_ix > height) {
        // Code run by one entry must not inherit taint from the code before it. The state to leave
        // behind travels in the local variable instead.
        VK_tainted = false;
        undo_entry(pop_saved<U32>(), tainted);
    }
    VK_tainted = tainted;
    // Comes last, when the saved values are back and the taint state is settled, so that a signal
    // handler does not see a half-restored scope.
    check_signals();
}

// Assignment, and turning the shared forms of a value back into a plain one.

#include <utility>

#include "runtime/internal.h"
#include "values/sv/arena.h"
#include "values/sv/internal.h"

// Copies one scalar's value into another, and strips a scalar of its shared-key, reference,
// glob-copy or pattern form so that it can be written. Vesk_sv_setsv_flags tries a plain number
// first, then a short path for two ordinary scalars, then a direct capture fetch, and leaves the
// rest to assign_with_care. Scalar targets end in assign_to_scalar, which chooses by what the
// source holds. Strings go by the cheapest way open: a shared key, a stolen buffer or a byte copy.
constexpr U32 NUMERIC_FORMS = SvFlag::INTEGER | SvFlag::NUMBER;

// The caller hands over a count on the referent: assign_to_scalar retains it first, and nothing
// here adds one. A type that may own a string buffer frees it before the referent is stored.
void become_reference(SV* sv, SV* referent) {
    if (sv->type() != SvType::IV) {
        sv->upgrade(sv->type() == SvType::NV ? SvType::PVNV : SvType::IV);
        if (sv->type() >= SvType::PV) Vesk_sv_free_buffer(sv);
    }
    sv->mark_only(SvFlag::ROK);
    sv->rv() = referent;
}

// The target must have the slots.
static void copy_numbers(SV* target, const SV* source, U32 flags) {
    // The private flags decide which slots are read: a source with pNOK alone leaves the target's
    // integer slot and IsUV untouched.
    if (flags & SvFlag::pIOK) {
        target->iv() = source->iv();
        target->set_flags(flags & SvFlag::IsUV);
    }
    if (flags & SvFlag::pNOK) target->nv() = source->nv();
    target->set_flags(flags & NUMERIC_FORMS);
}

static bool can_share_key(const SV* target, const SV* source, U32 flags) {
    constexpr U32 HINDRANCES =
        SvFlag::OBJECT | SvFlag::MAGICAL | SvFlag::FAKE | SvFlag::OOK | SvFlag::BREAK | SvFlag::READONLY;
    return (flags & CONV_SHARE_KEYS) && source->is_shared_key() && !source->len() && !target->has(HINDRANCES) &&
           target->type() <= SvType::PVMG;
}

static bool can_steal_buffer(const SV* source, U32 flags) {
    // Comparing the masked flags with TEMP asks in one test that TEMP is set and that OOK and
    // READONLY are clear. A count of 1 means that no other holder can notice the string vanish.
    return (source->FLAGS & (SvFlag::TEMP | SvFlag::OOK | SvFlag::READONLY)) == SvFlag::TEMP && source->REFCNT == 1 &&
           !(flags & CONV_NO_STEAL) && source->len() && source->type() <= SvType::PVMG;
}

static void steal_buffer(SV* target, SV* source) {
    Vesk_sv_free_buffer(target);
    // The source must be left without pointer, length or content flags, or both scalars would free
    // the same buffer.
    target->pv() = std::exchange(source->pv(), nullptr);
    target->cur() = std::exchange(source->cur(), 0);
    target->len() = std::exchange(source->len(), 0);
    target->clear_flags(SvFlag::TEMP);
    source->clear_flags(SvFlag::CONTENT | SvFlag::TEMP);
}

static void copy_string(SV* target, SV* source, U32 flags) {
    // Saved first because steal_buffer clears the source's content flags, while the UTF-8 mark and
    // the number forms are still needed below.
    U32 held = source->FLAGS;
    if (can_share_key(target, source, flags)) {
        Vesk_sv_free_buffer(target);
        point_at_key(target, retain_key(shared_key_of(source)));
    } else if (can_steal_buffer(source, flags)) {
        steal_buffer(target, source);
    } else {
        copy_into_buffer(target, source->pv_view());
    }
    target->mark_only(SvFlag::STRING | (held & SvFlag::UTF8));
    copy_numbers(target, source, held);

    if (const MAGIC* literal = source->is_magical() ? find_magic(source, MAGIC_VSTRING) : nullptr) {
        Vesk_sv_magic(target, nullptr, MAGIC_VSTRING, literal->MG_PTR, literal->MG_LEN);
        target->set_flags(SvFlag::RMG);
    }
}

static void copy_pattern(SV* target, REGEXP* source) {
    if (target->type() >= SvType::PV) Vesk_sv_free_buffer(target);
    target->clear_content();
    target->upgrade(SvType::REGEXP);
    Vesk_reg_temp_copy(target->as<REGEXP>(), source);
}

// The least type that has room for whatever the source may hold.
static SvType type_for_copy_of(const SV* source) {
    switch (source->type()) {
        case SvType::REGEXP:
        case SvType::PVFM: return SvType::PV;
        case SvType::PVGV:
        case SvType::PVLV: return SvType::PVNV;
        default: return source->type();
    }
}

// For a target that is an ordinary scalar and needs no care.
static void assign_to_scalar(SV* target, SV* source, U32 flags) {
    if (source->is_reference()) return become_reference(target, retain(source->rv()));
    if (source->type() == SvType::REGEXP && target->type() <= SvType::REGEXP) {
        return copy_pattern(target, source->as<REGEXP>());
    }
    // Strings are tested before numbers because copy_string brings the numbers along as well.
    if (source->has(SvFlag::pPOK)) {
        target->upgrade(type_for_copy_of(source));
        return copy_string(target, source, flags);
    }
    if (source->is_glob()) return S_assign_glob_to_glob(target, source->as<GV>());

    target->clear_content();
    if (!source->has(SvFlag::pIOK | SvFlag::pNOK)) return;
    SvType type = type_for_copy_of(source);
    // An integer bound for a PV target asks for PVIV: PV ranks above IV but has no integer slot
    // for copy_numbers to fill.
    if (type == SvType::IV && target->type() > SvType::IV) type = SvType::PVIV;
    if (type == SvType::NV && target->type() > SvType::NV) type = SvType::PVNV;
    target->upgrade(type);
    copy_numbers(target, source, source->FLAGS);
}

static void assign_to_glob(GV* target, SV* source) {
    // Globs and references are tested before the general defined case, which would otherwise take
    // them for names. An undefined source only warns and leaves the glob as it was.
    if (source->is_glob()) return S_assign_glob_to_glob(target, source->as<GV>());
    if (source->is_reference()) return S_assign_ref_to_glob(target, source);
    if (source->is_defined()) return assign_name_to_glob(target, source);
    Vesk_ck_warner(WARN_MISC, "Undefined value assigned to typeglob");
}

// A sub, a format or a handle has room for a string only; an array or a hash for nothing.
static void assign_to_special(SV* target, SV* source) {
    if (target->type() == SvType::PVAV || target->type() == SvType::PVHV) {
        if (source->is_defined()) croak_about_type("Cannot copy to %s", target);
    } else if (source->is_defined()) {
        std::string_view text = source->text(CONV_CONST_RETURN);
        target->set_text(text, source->is_utf8());
    } else {
        target->clear_content();
    }
}

static void check_operands(const SV* target, const SV* source) {
    SvType type = source->type();
    if (target->type() == SvType::Freed) {
        Vesk_croak("panic: attempt to copy value %-p to a freed scalar %p", source, target);
    }
    if (type == SvType::Freed) Vesk_croak("panic: attempt to copy freed scalar %p to %p", source, target);
    // Formats rank above PVLV but have text to copy, so they are let through, and type_for_copy_of
    // gives their copy the type PV.
    if (type == SvType::BIND || (type > SvType::PVLV && type != SvType::PVFM)) {
        croak_about_type("Bizarre copy of %s", source);
    }
}

static bool is_ordinary(const SV* sv) {
    return sv->type() <= SvType::PVMG && sv->type() != SvType::BIND && !sv->is_magical();
}

// Out of line, so that the careful assignment keeps its registers for the other kinds of value.
[[gnu::noinline]] static bool fetched_capture_into(SV* target, const SV* source) {
    return copied_capture_quickly(target, source);
}

// A capture variable is fetched straight into its copy: its own value would only be copied again, and it is fetched
// afresh whenever it is read.
static bool copied_capture(SV* target, const SV* source, U32 flags) {
    return (flags & CONV_GET_MAGIC) && source->type() == SvType::PVMG && source->has(SvFlag::GMG) &&
           is_ordinary(target) && fetched_capture_into(target, source);
}

[[gnu::noinline]] static void assign_with_care(SV* target, SV* source, U32 flags) {
    check_operands(target, source);
    if (target->is_readonly()) target->make_writable(CONV_DROP_STRING);
    if ((flags & CONV_GET_MAGIC) && source->has(SvFlag::GMG)) {
        if (!target->has(SvFlag::PADMY | SvFlag::PADTMP)) keep_alive(target);  // the fetch may empty its container
        Vesk_mg_get(source);
    }
    if (target->has(SvFlag::FAKE)) keep_alive(source);  // a copy of a glob or pattern may be all that holds it
    // Done for every target that gets here, since the first call covered only read-only ones and
    // the fetch in between may have run code.
    target->make_writable(CONV_DROP_STRING);
    // The old literal belongs to the value being overwritten; copy_string attaches a new one if
    // the source has it.
    if (target->is_magical() && find_magic(target, MAGIC_VSTRING)) Vesk_sv_unmagic(target, MAGIC_VSTRING);

    if (target->is_glob()) {
        assign_to_glob(target->as<GV>(), keep_alive(source));
    } else if (target->type() > SvType::PVLV) {
        assign_to_special(target, source);
    } else {
        assign_to_scalar(target, source, flags);
    }
    if (VK_tainted) copy_taint(target, source);
}

void Vesk_sv_setsv_flags(SV* target, SV* source, U32 flags) {
    // Copying a value onto itself must stop here, as the steps below clear or free the target's
    // content before they have read all of the source.
    if (target == source) return;
    source = or_undef(source);

    if (target->took_plain_number(source)) return;

    if (is_ordinary(target) && is_ordinary(source)) [[likely]] {
        // Still needed on the short path, because is_ordinary does not look at whether the target
        // is read-only or a reference.
        target->make_writable(CONV_DROP_STRING);
        assign_to_scalar(target, source, flags);
    } else if (!copied_capture(target, source, flags)) {
        assign_with_care(target, source, flags);
    }
}

void Vesk_sv_setsv_mg(SV* target, SV* source) {
    target->assign(source);
    target->set_magic();
}

static void unshare_key(SV* sv, U32 flags) {
    hek* key = sv->pv() && !sv->len() ? shared_key_of(sv) : nullptr;
    sv->clear_flags(SvFlag::READONLY | SvFlag::FAKE);
    if (!key) return;
    if (flags & CONV_DROP_STRING) {
        sv->clear_flags(SvFlag::STRING);
        sv->pv() = nullptr;
        sv->cur() = 0;
    } else {
        // The new buffer has room for a final null byte, so a 3-byte key asks for 4. The key is
        // released only afterwards, as its characters are the ones kept.
        Vesk_sv_grow(sv, sv->cur() + 1);
    }
    Vesk_unshare_hek(key);
}

static void turn_glob_into_scalar(GV* gv, U32 flags) {
    // The name is read while the glob is still whole. With FAKE cleared next, the closing assign
    // cannot lead back into this conversion.
    SV* name = flags & CONV_DROP_STRING ? &VK_sv_undef : glob_text(gv);
    gv->clear_flags(SvFlag::FAKE);
    forget_as_handle(gv);
    dismantle_glob(gv);
    gv->clear_content();
    gv->cur() = gv->len() = 0;
    if (gv->type() == SvType::PVGV) gv->set_type(SvType::PVMG);
    gv->assign(name, CONV_NONE);
}

// The pattern's body changes places with a string's, and is freed in the usual way under the other head.
static void turn_pattern_into_string(SV* sv) {
    SV* other = new_string(sv->pv() ? sv->pv_view() : "");
    if (other->has_magic_chain()) Vesk_mg_free(other);
    // Magic and blessing move onto the string first, so that the swap of bodies brings them back
    // to sv.
    if (sv->magic() || sv->blessing()) {
        other->upgrade(SvType::PVMG);
        other->blessing() = std::exchange(sv->blessing(), nullptr);
        other->magic() = std::exchange(sv->magic(), nullptr);
    }
    std::swap(sv->body, other->body);
    std::swap(sv->value, other->value);
    sv->set_type(other->type());
    sv->clear_flags(SvFlag::FAKE);
    other->FLAGS = static_cast<U32>(SvType::REGEXP) | SvFlag::FAKE;
    release(other);
}

void Vesk_sv_force_normal_flags(SV* sv, U32 flags) {
    if (sv->is_readonly()) {
        // A shared key is flagged read-only without being a constant, so it is unshared, not
        // refused. Other read-only values croak unless a statement is being compiled.
        if (sv->is_shared_key()) return unshare_key(sv, flags);
        if (!is_compiling_statement()) Vesk_croak_no_modify();
    }
    if (sv->is_reference()) return Vesk_sv_unref_flags(sv, flags);
    if (!sv->has(SvFlag::FAKE)) return;
    if (sv->is_glob()) return turn_glob_into_scalar(sv->as<GV>(), flags);
    if (sv->type() == SvType::REGEXP) turn_pattern_into_string(sv);
}

static void move_magic(SV* from, SV* to) {
    if (to->has_magic_chain()) Vesk_mg_free(to);
    to->upgrade(SvType::PVMG);
    to->magic() = std::exchange(from->magic(), nullptr);
    to->set_flags(from->FLAGS & SvFlag::MAGICAL);
    from->clear_flags(SvFlag::MAGICAL);
}

// The value on whose list of back-references this one is, if any.
static SV* weakly_held_by(const SV* sv) {
    if (sv->is_weak_reference()) return sv->rv();
    return sv->is_glob() ? sv->as<GV>()->stash() : nullptr;
}

void Vesk_sv_replace(SV* sv, SV* replacement) {
    sv->make_writable(CONV_DROP_STRING);
    // The replacement's head is freed at the end, so another holder would be left with a dangling
    // pointer.
    if (replacement->REFCNT != 1) {
        Vesk_croak("panic: reference miscount on nsv in sv_replace() (%lu != 1)", replacement->REFCNT);
    }
    // The magic of sv must survive, so it moves to the replacement before sv is cleared and
    // returns with the body.
    if (sv->is_magical()) move_magic(sv, replacement);
    clear_in_place(sv);

    *sv = {replacement->body, sv->REFCNT, replacement->FLAGS, replacement->value};
    // An IV's body pointer is worked out from its head's address; the copied one would still
    // belong to the replacement.
    if (sv->type() == SvType::IV) sv->body = body_in_head(sv);
    // Back-reference lists record a referrer by its address, so the replacement's entry gives way
    // to one for sv.
    if (SV* target = weakly_held_by(sv)) {
        Vesk_sv_del_backref(target, replacement);
        Vesk_sv_add_backref(target, sv);
    }
    // Only the head is freed, because its body and value now belong to sv.
    replacement->REFCNT = 0;
    free_head(replacement);
}

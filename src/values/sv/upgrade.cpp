// Raising a value's type, and growing its string buffer.

#include <algorithm>

#include "values/sv/arena.h"
#include "values/sv/internal.h"

// Raises a value to a richer type by giving it a new body, and looks after the string buffer that
// goes with it. Vesk_sv_upgrade settles the final type, takes a body, copies the old fields, frees
// the old body and sets the new type, in that order. Vesk_sv_grow makes the value a string and
// then enlarges its buffer. A string chopped at the front keeps an offset before its text, which
// must be undone or subtracted before the buffer is resized or freed.
void Vesk_croak_memory_wrap() { Vesk_croak("%s", VK_memory_wrap); }

// An upgrade never loses a number.
static SvType type_that_keeps_slots(const SV* sv, SvType wanted) {
    if (sv->type() == SvType::NV) return std::max(wanted, SvType::PVNV);
    if (sv->type() != SvType::IV) return wanted;
    // Neither NV nor PVIV holds both kinds of number, so an IV asked to become NV gets PVNV.
    if (wanted == SvType::NV) return SvType::PVNV;
    // A reference has no integer to keep. A plain integer asked to become PV gets PVIV instead.
    return sv->is_reference() ? wanted : std::max(wanted, SvType::PVIV);
}

[[noreturn, gnu::cold]] static void refuse_upgrade(const SV* sv, SvType type) {
    auto from = static_cast<U32>(sv->type());
    auto to = static_cast<U32>(type);
    if (from >= SV_TYPE_COUNT || layout_of(sv->type()).no_upgrade) {
        Vesk_croak("Can't upgrade %s (%lu) to %lu", Vesk_sv_reftype(sv, false), from, to);
    }
    if (to < from) Vesk_croak("sv_upgrade from type %d down to type %d", from, to);
    Vesk_croak("panic: sv_upgrade to unknown type %lu", to);
}

// The value must still have its old type and body here, since they decide which fields are read.
// An array or hash takes over just the blessing and the magic.
static void copy_shared_fields(const SV* sv, scalar_body& to, SvType type) {
    SvType old = sv->type();
    if (old == SvType::PVMG) {
        to.STASH = sv->blessing();
        to.MAGIC = sv->magic();
    }
    if (type == SvType::PVAV || type == SvType::PVHV) return;
    if (old >= SvType::PV) {
        to.CUR = sv->cur();
        to.LEN = sv->len();
    }
    if (!has_scalar_layout(type)) return;
    if (old >= SvType::PVIV || (old == SvType::IV && !sv->is_reference())) to.IV = sv->iv();
    if (old >= SvType::PVNV || old == SvType::NV) to.NV = sv->nv();
}

static void start_handle(IO* io) {
    io->fields().PAGE_LEN = IO::DEFAULT_PAGE_LEN;
    HV* stash = retain(find_glob("IO::File::", LOOKUP_ADD, SvType::PVHV)->ensure_hv());
    io->set_flags(SvFlag::OBJECT);
    replace_and_release(io->blessing(), stash);
    forget_cached_stashes();
}

void start_body(SV* sv) {
    switch (sv->type()) {
        case SvType::PVAV: start_array_body(sv->as<AV>()); break;
        case SvType::PVHV: start_hash_body(sv->as<HV>()); break;
        // FAKE makes a later upgrade past REGEXP go through Vesk_sv_force_normal_flags first.
        case SvType::REGEXP: sv->set_flags(SvFlag::FAKE); break;
        case SvType::PVIO: start_handle(sv->as<IO>()); break;
        default: break;
    }
}

// The commonest upgrade: a string read as a number gets the slot to cache it in. None of the general steps apply.
static bool is_plain_string_for_number(const SV* sv, SvType type) {
    return sv->type() == SvType::PV && (type == SvType::PVIV || type == SvType::PVNV) && !sv->has(SvFlag::FAKE);
}

static void give_string_number_slots(SV* sv, SvType type) {
    // Each type named on its own, so that the new body is cleared by stores of a known size.
    void* taken = type == SvType::PVIV ? S_sv_body_take(SvType::PVIV) : S_sv_body_take(SvType::PVNV);
    auto* body = static_cast<scalar_body*>(taken);
    body->CUR = sv->cur();
    body->LEN = sv->len();
    free_body(SvType::PV, sv->body);
    sv->body = body;
    sv->set_type(type);
}

void Vesk_sv_upgrade(SV* sv, SvType type) {
    if (type == sv->type()) return;
    if (is_plain_string_for_number(sv, type)) [[likely]]
        return give_string_number_slots(sv, type);
    if (sv->has(SvFlag::FAKE)) [[unlikely]] {
        bool outgrows_pattern = sv->type() == SvType::REGEXP && type > SvType::REGEXP;
        if (outgrows_pattern || (sv->is_shared_key() && type != SvType::PV)) Vesk_sv_force_normal_flags(sv, CONV_NONE);
    }
    SvType old = sv->type();
    // The raised type is the one checked below: a floating-point value asked to become IV goes to
    // PVNV and is not refused as a step down.
    type = type_that_keeps_slots(sv, type);
    if (type < old || type < SvType::IV || type > SvType::PVIO || layout_of(old).no_upgrade) refuse_upgrade(sv, type);

    if (type == SvType::IV) {
        sv->body = body_in_head(sv);
        sv->value.integer = 0;
        return sv->set_type(type);
    }
    // The referent or buffer is given up while the old body can still describe it.
    // copy_shared_fields carries neither into an array or hash.
    if (type == SvType::PVAV || type == SvType::PVHV) {
        if (sv->is_reference()) Vesk_sv_unref_flags(sv, CONV_NONE);
        if (old >= SvType::PV) Vesk_sv_free_buffer(sv);
    }
    void* body = S_sv_body_take(type);
    copy_shared_fields(sv, *static_cast<scalar_body*>(body), type);
    free_body(old, sv->body);
    sv->body = body;
    // A value below PV had no text, so its pointer starts as null. A reference is spared, or its
    // target would be lost.
    if (old < SvType::PV && !sv->is_reference()) sv->pv() = nullptr;
    sv->set_type(type);
    start_body(sv);
}

// Slides the text back over the chopped front, terminator included. With an offset of 2 and a LEN
// of 14, the text moves back two bytes and LEN becomes 16.
int Vesk_sv_backoff(SV* sv) {
    if (STRLEN offset = string_offset(sv)) {
        memmove(sv->pv() - offset, sv->pv(), sv->cur() + 1);
        sv->pv() -= offset;
        sv->len() += offset;
    }
    sv->clear_flags(SvFlag::OOK);
    return 0;
}

void Vesk_sv_free_buffer(SV* sv) {
    // A LEN of zero marks text that the value does not own, so it is not freed. The allocation
    // begins before the text by the offset, which has to be read before OOK is cleared.
    if (sv->len()) Vesk_mfree(sv->pv() - string_offset(sv));
    sv->clear_flags(SvFlag::OOK);
    sv->pv() = nullptr;
    sv->cur() = sv->len() = 0;
}

// Room to spare is only worth having while it cannot be the reason for a failure.
static STRLEN with_room_to_spare(STRLEN needed, U64 generous) {
    constexpr STRLEN LARGEST_BLOCK = 1u << 30;
    return generous > needed && generous <= LARGEST_BLOCK ? static_cast<STRLEN>(generous) : needed;
}

char* Vesk_sv_grow(SV* sv, STRLEN size) {
    if (sv->is_reference()) Vesk_sv_unref_flags(sv, CONV_NONE);
    if (sv->is_shared_key()) Vesk_sv_force_normal_flags(sv, CONV_NONE);
    sv->upgrade(SvType::PV);

    STRLEN length = sv->cur();
    if (sv->has(SvFlag::OOK)) {
        // A string that is chopped at one end and extended at the other should not be moved every time.
        Vesk_sv_backoff(sv);
        // With 100 bytes of text and 120 wanted, this asks for 120 + 10 * 20 = 320.
        if (size > sv->len()) size = with_room_to_spare(size, size + 10 * U64{size - length});
    }
    if (size <= sv->len()) return sv->pv();

    // For 100 bytes of text the suggestion is 100 + 25 + 10 = 135, so a run of small appends
    // seldom moves the buffer.
    size = buffer_size_for(with_room_to_spare(size, U64{length} + length / 4 + 10));
    if (sv->len() && sv->pv()) {
        sv->pv() = reallocate(sv->pv(), size);
    } else {
        // Text with a LEN of zero belongs elsewhere, so it is copied into a new buffer and not
        // reallocated.
        char* buffer = allocate<char>(size);
        STRLEN kept = sv->pv() ? std::min(length, size - 1) : 0;
        std::copy_n(sv->pv(), kept, buffer);
        buffer[kept] = '\0';
        sv->pv() = buffer;
    }
    sv->len() = size;
    return sv->pv();
}

// Setting, extending, cutting and splicing strings.

#include <algorithm>

#include "values/sv/internal.h"

// Replaces, extends and cuts the string held by a scalar. Writers first save source text that may
// lie in the target's own buffer, then make the target writable, copy, and finish by marking it as
// a string. Set-magic runs last, and only in the functions or with the flags that ask for it.
// Cutting from the front moves the start pointer and records the distance in the freed bytes,
// which Vesk_sv_chop and Vesk_sv_insert_flags share through advance_start.
std::string_view detached_from(const SV* target, std::string_view text) {
    if (!has_buffer_slot(target) || !target->pv()) return text;
    // Unsigned arithmetic lets one comparison test both ends. With a 16-byte buffer at 1000, text
    // at 1004 gives 4 and is copied, while text at 996 wraps to a huge number and is left alone.
    uintptr_t offset = reinterpret_cast<uintptr_t>(text.data()) - reinterpret_cast<uintptr_t>(target->pv());
    return offset <= std::max(target->cur(), target->len()) ? mortal_string(text)->pv_view() : text;
}

static void finish_string(SV* sv) {
    sv->mark_only_string();
    sv->taint_if_needed();
}

static void set_magic_if_asked(SV* sv, U32 flags) {
    if (flags & CONV_SET_MAGIC) sv->set_magic();
}

// Gets a value ready to have its string replaced.
static void prepare_for_string(SV* sv) {
    // The old string is about to be replaced, so it is dropped here and not copied.
    sv->make_writable(CONV_DROP_STRING);
    sv->upgrade(SvType::PV);
    if (!has_buffer_slot(sv)) croak_about_type("Can't coerce %s to string", sv);
    if (sv->type() == SvType::PVCV) sv->as<CV>()->sub_flags() &= ~CvFlag::AUTOLOAD;
}

static void undefine(SV* sv) {
    sv->make_writable(CONV_DROP_STRING);
    if (sv->type() < SvType::PV || has_buffer_slot(sv)) sv->clear_content();
}

void Vesk_sv_setpvn(SV* sv, const char* bytes, STRLEN length) {
    // Null bytes mean undef, whatever the length; an empty string needs a non-null pointer.
    if (!bytes) return undefine(sv);
    std::string_view text(bytes, length);
    if (!sv->has_plain_room(length)) {
        check_string_length(length);
        // Must come before the preparation, which may give up the buffer that the text lies in.
        text = detached_from(sv, text);
        prepare_for_string(sv);
    }
    copy_into_buffer(sv, text);
    finish_string(sv);
}

void Vesk_sv_setpv(SV* sv, const char* text) { Vesk_sv_setpvn(sv, text, text ? strlen(text) : 0); }

void Vesk_sv_setpvn_mg(SV* sv, const char* bytes, STRLEN length) {
    Vesk_sv_setpvn(sv, bytes, length);
    sv->set_magic();
}

void Vesk_sv_setpv_mg(SV* sv, const char* text) {
    Vesk_sv_setpv(sv, text);
    sv->set_magic();
}

void Vesk_sv_setpviv(SV* sv, IV integer) {
    DecimalBuffer digits;
    sv->set_text(integer_to_decimal(digits, integer, false));
}

void Vesk_sv_setpviv_mg(SV* sv, IV integer) {
    Vesk_sv_setpviv(sv, integer);
    sv->set_magic();
}

// A null key leaves the value as it was. Otherwise the value shares the key's bytes if it can and
// gets its own copy if not.
void Vesk_sv_sethek(SV* sv, const hek* key) {
    if (!key) return;
    if (key->is_scalar()) return sv->assign(key->scalar());
    if (key->flags() & KeyFlag::DOWNGRADED) {
        STRLEN length = key->length;
        // Such a key is held as single bytes though it stands for UTF-8, so é grows from one byte
        // to two and `length` is updated to match.
        char* text = as_chars(Vesk_bytes_to_utf8(as_bytes(key->bytes()), &length));
        Vesk_sv_usepvn_flags(sv, text, length, CONV_HAS_TRAILING_NUL);
        return sv->set_utf8(true);
    }
    if (!is_sharable(key) || sv->type() > SvType::PVMG) return sv->set_text(key->text(), key->is_utf8());

    hek* shared = retain_key(key);  // first, as the value may hold the key's only other count
    prepare_for_string(sv);
    Vesk_sv_free_buffer(sv);
    sv->clear_content();
    point_at_key(sv, shared);
}

// Takes ownership of `buffer`, which must come from this program's allocator and may be moved, so
// the caller must not use the old pointer afterwards. Null makes the value undef.
void Vesk_sv_usepvn_flags(SV* sv, char* buffer, STRLEN length, U32 flags) {
    prepare_for_string(sv);
    if (buffer) {
        // Text of 5 bytes needs 6 with its NUL. With the flag set, the caller vouches that this
        // byte is there.
        if (!(flags & CONV_HAS_TRAILING_NUL)) buffer = reallocate(buffer, checked_add(length, 1));
        Vesk_sv_free_buffer(sv);
        sv->pv() = buffer;
        sv->len() = Vesk_malloced_size(buffer);
        sv->set_length(length);
        finish_string(sv);
    } else {
        sv->clear_content();
    }
    set_magic_if_asked(sv, flags);
}

// The counterpart of string_offset.
static void record_offset(SV* sv, STRLEN offset) {
    // An offset of 7 fits the byte just before the start. For 300 that byte is 0 and the full
    // number lies in the bytes before it, which such an offset leaves room for. As 0 marks the
    // long form, an offset of 0 cannot be recorded.
    bool fits_a_byte = offset <= UINT8_MAX;
    sv->pv()[-1] = static_cast<char>(fits_a_byte ? offset : 0);
    if (!fits_a_byte) memcpy(sv->pv() - 1 - sizeof offset, &offset, sizeof offset);
    sv->set_flags(SvFlag::OOK);
}

static void advance_start(SV* sv, STRLEN delta) {
    // Read first, as it is found relative to the old start. Cuts add up: 4 bytes gone and 3 more
    // give 7. `delta` must not be 0.
    STRLEN old_offset = string_offset(sv);
    sv->pv() += delta;
    sv->cur() -= delta;
    sv->len() -= delta;
    record_offset(sv, old_offset + delta);
}

void Vesk_sv_chop(SV* sv, const char* new_start) {
    if (!new_start || !sv->has(SvFlag::pPOK) || new_start == sv->pv()) return;
    // A pointer before the start wraps to a huge distance and is refused below. The distance is
    // also what survives if making the value writable moves the buffer.
    STRLEN delta = new_start - sv->pv();
    if (delta > sv->cur()) {
        Vesk_croak("panic: sv_chop ptr=%p, start=%p, end=%p", new_start, sv->pv(), sv->pv_end());
    }
    sv->make_writable();
    // A length of 0 means the value does not own its bytes, and the offset may be written only
    // into its own buffer.
    if (!sv->len()) Vesk_sv_grow(sv, sv->cur() + 1);
    advance_start(sv, delta);
}

// Gets a value ready to be extended by `text`, and returns a view of that text which has survived the preparation.
static std::string_view prepare_to_append(SV* sv, std::string_view text, U32 flags) {
    // Overloading, magic or an encoding can run code that frees the text wherever it lies, so then
    // it is copied even from outside the target.
    bool runs_code = sv->is_overloaded() || (sv->has(SvFlag::GMG) && (flags & CONV_GET_MAGIC)) || VK_encoding;
    text = runs_code && !text.empty() ? mortal_string(text)->pv_view() : detached_from(sv, text);
    sv->force_string(flags);
    if ((flags & CONV_CAT_UTF8) && !sv->is_utf8()) Vesk_sv_utf8_upgrade_flags_grow(sv, CONV_NONE, text.size());
    sv->reserve(checked_add(sv->cur() + 1, text.size()));
    return text;
}

void Vesk_sv_catpvn_flags(SV* sv, const char* bytes, STRLEN length, U32 flags) {
    std::string_view text(bytes, length);
    U32 wanted = flags & CONV_CAT_UTF8 ? SvFlag::POK | SvFlag::UTF8 : SvFlag::POK;
    // The comparison is strict to leave room for the NUL: with 16 bytes and 10 in use, 5 more fit
    // and 6 do not.
    bool ready = (sv->FLAGS & (wanted | SvFlag::NEEDS_CARE)) == wanted && sv->len() && length < sv->len() - sv->cur();
    if (!ready) text = prepare_to_append(sv, text, flags);

    std::ranges::copy(text, sv->pv_end());
    sv->set_length(sv->cur() + length);
    // Plain bytes added to a UTF-8 string are recoded in place after the copy, as they may take
    // more room.
    if ((flags & CONV_CAT_BYTES) && sv->is_utf8()) widen_tail(sv, length, 0);
    finish_string(sv);
    set_magic_if_asked(sv, flags);
}

void Vesk_sv_catsv_flags(SV* sv, SV* source, U32 flags) {
    std::string_view text = source ? source->text(flags | CONV_CONST_RETURN) : std::string_view();
    if (text.data()) {
        U32 encoding = has_characters(source) ? CONV_CAT_UTF8 : CONV_CAT_BYTES;
        // Set-magic is held back from this call, so that it runs once, below, even when there was
        // nothing to append.
        Vesk_sv_catpvn_flags(sv, text.data(), text.size(), encoding | (flags & CONV_GET_MAGIC));
    }
    set_magic_if_asked(sv, flags);
}

void Vesk_sv_catpv_flags(SV* sv, const char* text, U32 flags) { Vesk_sv_catpvn_flags(sv, text, strlen(text), flags); }

void Vesk_sv_catpv(SV* sv, const char* text) {
    if (text) Vesk_sv_catpv_flags(sv, text, CONV_GET_MAGIC);
}

void Vesk_sv_catpv_mg(SV* sv, const char* text) {
    Vesk_sv_catpv(sv, text);
    sv->set_magic();
}

static void pad_with_zeros(SV* sv, STRLEN length) {
    sv->reserve(checked_add(length, 1));
    std::fill(sv->pv_end(), sv->pv() + length, '\0');
    sv->set_length(length);
}

// Changes the size of the piece from `start` to `end`. When it shrinks, the shorter of its two neighbours moves.
static void resize_piece(SV* sv, STRLEN start, STRLEN end, STRLEN size) {
    STRLEN tail = sv->cur() - end;
    // For "abcdefgh" with the piece 2 to 5 shrinking to 1, the head (2) is no longer than the tail
    // (3), so "ab" moves up by 2 and the start follows. The piece still begins at 2, with old
    // bytes for the caller to overwrite.
    if (size < end - start && start <= tail && sv->len()) {
        STRLEN delta = end - start - size;
        memmove(sv->pv() + delta, sv->pv(), start);
        advance_start(sv, delta);
    } else if (size != end - start) {
        char* text = sv->reserve(checked_add(start + tail + 1, size));
        memmove(text + start + size, text + end, tail);
        sv->set_length(start + size + tail);
    }
}

void Vesk_sv_insert_flags(SV* big, STRLEN offset, STRLEN length, const char* little, STRLEN little_length, U32 flags) {
    if (!big) Vesk_croak("Can't modify nonexistent substring");
    STRLEN end = checked_add(offset, length);
    std::string_view replacement = little_length ? detached_from(big, {little, little_length}) : "";
    big->force_string(flags);
    big->mark_only_string();
    // A piece reaching past the end is allowed: 2 bytes at offset 5 of "abc" first pad it with
    // zeros to 7.
    if (end > big->cur()) pad_with_zeros(big, end);
    big->taint_if_needed();
    if (end > big->cur()) Vesk_croak("panic: sv_insert, midend=%p, bigend=%p", big->pv() + end, big->pv_end());

    resize_piece(big, offset, end, replacement.size());
    std::ranges::copy(replacement, big->pv() + offset);
    big->set_magic();
}

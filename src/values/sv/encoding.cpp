// Moving a string between bytes and UTF-8, by Latin-1 or through an encoding object.

#include <algorithm>

#include "values/sv/internal.h"

// Converts the string in a scalar in place between one byte per character and UTF-8, and keeps the
// flag, the pos() magic and the cached character positions in step with the bytes. Upgrading goes
// through upgrade_string(), which widens Latin-1 itself or hands the bytes to the object in
// VK_encoding; downgrading goes through narrow(), which fails on a character that has no single
// byte. Encode and decode build on these two and then change only what the bytes are taken to
// mean. The helpers that return views give back the input when it is ASCII and otherwise point
// into a temporary, so such a view lasts no longer than that temporary.
SV* VK_encoding;

// Each byte counted here takes two bytes in UTF-8 instead of one, so for Latin-1 text the count is
// also the growth.
static STRLEN count_high_bytes(std::string_view text) {
    const U8* end = as_bytes(text.data()) + text.size();
    return std::count_if(skip_ascii(as_bytes(text.data()), end), end, [](U8 byte) { return !is_ascii(byte); });
}

// The pos() of a string, if it has one beyond the start.
static MAGIC* find_position(const SV* sv) {
    MAGIC* position = find_magic(sv, MAGIC_REGEX_GLOBAL);
    return position && position->MG_LEN > 0 ? position : nullptr;
}

static std::string_view before_position(const SV* sv, const MAGIC* position) {
    return sv->pv_view().substr(0, position->MG_LEN);
}

static STRLEN with_extra_room(SV* sv, STRLEN extra) {
    if (extra) sv->reserve(checked_add(sv->cur() + 1, extra));
    return sv->cur();
}

// Widens the last length bytes, which must lie within the string, from Latin-1 to UTF-8. The flag
// and pos() are left for the caller to set.
void widen_tail(SV* sv, STRLEN length, STRLEN extra) {
    STRLEN growth = count_high_bytes(sv->pv_view().substr(sv->cur() - length));
    with_extra_room(sv, checked_add(growth, extra));
    if (!growth) return;

    // Taken after the room is reserved, as that may move the buffer.
    const U8* from = as_bytes(sv->pv_end());
    sv->set_length(sv->cur() + growth);
    // Working backwards keeps unread bytes from being overwritten. The loop ends when the two
    // pointers meet, for what lies before needs no move: with 61 E9 62 the b goes to offset 3, E9
    // becomes C3 A9 at offsets 1 and 2, and the a stays.
    for (U8* to = as_bytes(sv->pv_end()); to > from;) {
        U8 byte = *--from;
        to -= utf8_size(byte);
        utf8_put(to, byte);
    }
}

static STRLEN upgrade_string(SV* sv, U32 flags, STRLEN extra) {
    if (sv->is_utf8()) return with_extra_room(sv, extra);
    if (sv->is_shared_key()) sv->make_writable();
    if (VK_encoding && !(flags & CONV_NO_ENCODING)) {
        Vesk_sv_recode_to_utf8(sv, VK_encoding);
        return with_extra_room(sv, extra);
    }

    // The shift has to be counted while the bytes are still Latin-1. A pos() of 1 behind a leading
    // E9 becomes 2.
    MAGIC* position = find_position(sv);
    STRLEN shift = position ? count_high_bytes(before_position(sv, position)) : 0;
    widen_tail(sv, sv->cur(), extra);
    if (position) position->MG_LEN += shift;
    forget_utf8_positions(sv);
    sv->set_utf8(true);
    return sv->cur();
}

STRLEN Vesk_sv_utf8_upgrade_flags_grow(SV* sv, U32 flags, STRLEN extra) {
    if (sv == &VK_sv_undef) return 0;
    if (sv->has(SvFlag::POK)) return upgrade_string(sv, flags, extra);
    // A read-only value cannot be forced into a string, so its text is asked for instead, and it
    // is forced after all only if that left no string form.
    if (sv->is_readonly() && sv->has(SvFlag::PRIVATE_FORMS)) sv->text(flags);
    if (!sv->is_readonly() || !sv->has(SvFlag::pPOK)) sv->force_string(flags & CONV_GET_MAGIC);
    STRLEN length = upgrade_string(sv, flags, extra);
    // No set-magic need follow to hide the string again, and the next read must still ask the magic.
    if (sv->has(SvFlag::GMG)) sv->clear_flags(SvFlag::POK);
    return length;
}

static bool needs_narrowing(const SV* sv) { return sv->has_all(SvFlag::pPOK | SvFlag::UTF8) && sv->cur(); }

static bool narrow(SV* sv) {
    MAGIC* position = find_position(sv);
    // A character that fits a byte but is not ASCII has two high bytes in UTF-8 and loses one of
    // them, hence the half. If the conversion fails, this shift is not applied.
    STRLEN shift = position ? count_high_bytes(before_position(sv, position)) / 2 : 0;
    STRLEN length = sv->cur();
    if (!Vesk_utf8_to_bytes(as_bytes(sv->reserve(length + 1)), &length)) return false;
    sv->cur() = length;
    if (position) position->MG_LEN -= shift;
    forget_utf8_positions(sv);
    return true;
}

bool downgrade_fetched(SV* sv, bool may_fail) {
    if (needs_narrowing(sv) && !narrow(sv)) {
        if (may_fail) return false;
        if (VK_op) Vesk_croak("Wide character in %s", Vesk_op_description(VK_op));
        Vesk_croak("Wide character");
    }
    // On a PVHV the flag is left as it is.
    if (sv->type() != SvType::PVHV) sv->set_utf8(false);
    return true;
}

bool Vesk_sv_utf8_downgrade(SV* sv, bool may_fail) {
    if (needs_narrowing(sv) && !sv->has(SvFlag::POK)) sv->get_magic();
    return downgrade_fetched(sv, may_fail);
}

void Vesk_sv_utf8_encode(SV* sv) {
    if (sv->is_readonly()) Vesk_sv_force_normal_flags(sv, CONV_NONE);
    Vesk_sv_utf8_upgrade_flags_grow(sv, CONV_GET_MAGIC, 0);
    // The bytes stay and only their meaning changes: a single E9 has become C3 A9, which now
    // counts as two characters.
    sv->set_utf8(false);
    forget_utf8_positions(sv);
}

bool Vesk_sv_utf8_decode(SV* sv) {
    if (!sv->has(SvFlag::pPOK)) return true;
    // The input must be bytes first, so a string with a wide character is refused. Pure ASCII
    // succeeds below without getting the flag.
    if (!Vesk_sv_utf8_downgrade(sv, true)) return false;
    if (!sv->has(SvFlag::pPOK) || !count_high_bytes(sv->pv_view())) return true;
    if (!Vesk_is_utf8_string(as_bytes(sv->pv()), sv->cur())) return false;

    if (sv->is_shared_key()) sv->make_writable();  // the key stands for the bytes, not for these characters
    sv->set_utf8(true);
    // The offset may now fall inside a character and is moved back to its start: with C3 A9 and a
    // pos() of 1, it becomes 0.
    if (MAGIC* position = find_position(sv)) {
        STRLEN offset = before_position(sv, position).size();
        while (offset > 0 && utf8_is_continuation(sv->pv()[offset])) offset--;
        position->MG_LEN = offset;
    }
    forget_utf8_positions(sv);
    return true;
}

SV* mortal_upgraded(std::string_view bytes, U32 flags) {
    SV* copy = mortal_string(bytes);
    Vesk_sv_utf8_upgrade_flags_grow(copy, flags, 0);
    return copy;
}

std::string_view encoded_as_utf8(std::string_view bytes) {
    return is_all_ascii(bytes) ? bytes : mortal_upgraded(bytes, CONV_NO_ENCODING)->pv_view();
}

// Nothing is returned when some character does not fit a byte.
std::optional<std::string_view> decoded_to_bytes(std::string_view utf8) {
    if (is_all_ascii(utf8)) return utf8;
    SV* copy = mortal_string(utf8, true);
    if (!Vesk_sv_utf8_downgrade(copy, true)) return std::nullopt;
    return copy->pv_view();
}

// To be called in a scope of its own, which the caller leaves once it is done with the result.
static SV* call_encoding(const char* method, std::initializer_list<SV*> arguments) {
    Vesk_save_re_context();
    Vesk_push_stackinfo(StackinfoType::magic);
    Stack stack;
    stack.mark();
    for (SV* argument : arguments) stack.push(argument);
    stack.store();
    Vesk_call_method(method, CALL_SCALAR);
    // The result is popped while the stack made for this call is still the current one.
    SV* result = *VK_stack_sp--;
    Vesk_pop_stackinfo();
    return result;
}

char* Vesk_sv_recode_to_utf8(SV* sv, SV* encoding) {
    if (!sv->has(SvFlag::POK) || sv->is_utf8() || in_bytes() || !encoding->is_reference()) {
        return sv->has(SvFlag::pPOK) ? sv->pv() : nullptr;
    }
    // The method gets a copy: it might otherwise take a temporary's buffer, or turn the value into something else.
    enter_scope_with_temporaries();
    // The decoded text belongs to a temporary of this scope, so it is copied into the scalar
    // before the scope is left.
    std::string_view decoded = call_encoding("decode", {encoding, mortal_string(sv->pv_view())})->text();
    if (sv->has(SvFlag::POK)) {
        if (sv->is_shared_key()) sv->make_writable();
        copy_into_buffer(sv, decoded);
    } else {
        sv->set_text(decoded);
    }
    leave_scope_with_temporaries();

    // An arbitrary encoding gives no way to map the old offset, so pos() is reset.
    if (MAGIC* position = find_magic(sv, MAGIC_REGEX_GLOBAL)) position->MG_LEN = -1;
    forget_utf8_positions(sv);
    sv->set_utf8(true);
    return sv->pv();
}

bool Vesk_sv_cat_decode(SV* target, SV* encoding, SV* source, int* offset, const char* terminator,
                        int terminator_length) {
    if (!source->has(SvFlag::POK) || !target->has(SvFlag::POK) || !encoding->is_reference() || !offset) {
        Vesk_croak("Invalid argument to sv_cat_decode");
    }
    enter_scope_with_temporaries();
    // The offset travels in a scalar that the method can change, and is read back before the scope
    // ends.
    SV* position = mortal_integer(*offset);
    SV* end_mark = Vesk_newSVpvn_flags(terminator, terminator_length, SvFlag::TEMP);
    bool found = call_encoding("cat_decode", {encoding, target, source, position, end_mark})->truth();
    *offset = position->integer();
    leave_scope_with_temporaries();
    return found;
}

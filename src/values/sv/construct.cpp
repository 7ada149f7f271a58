// The constructors, and mortals.

#include <algorithm>

#include "values/sv/arena.h"
#include "values/sv/internal.h"

static SV* tainted_if_needed(SV* sv) {
    sv->taint_if_needed();
    return sv;
}

// The buffer is allocated first, so that nothing is left behind when that dies.
[[gnu::always_inline]] static inline SV* new_with_buffer(STRLEN length, U32 flags) {
    constexpr STRLEN SMALLEST_BUFFER = 10;
    STRLEN size = buffer_size_for(std::max(checked_add(length, 1), SMALLEST_BUFFER));
    char* buffer = static_cast<char*>(heap::allocate_small(size));
    SV* sv = new_with_body(SvType::PV, flags);
    sv->pv() = buffer;
    sv->len() = size;
    *buffer = '\0';
    return sv;
}

static SV* new_sharing(hek* key) {
    SV* sv = new_with_body(SvType::PV);
    point_at_key(sv, key);
    return sv;
}

SV* Vesk_newSV(STRLEN length) { return length ? new_with_buffer(length, 0) : new_head(); }

// A new array, hash or sub, the commonest of the types asked for, needs none of an upgrade's care for an old value.
SV* Vesk_newSV_type(SvType type) {
    if (type == SvType::PVHV) [[likely]]
        return new_empty_hash();
    if (type == SvType::PVAV) [[likely]] {
        SV* sv = new_with_body(SvType::PVAV);
        start_array_body(sv->as<AV>());
        return sv;
    }
    if (type == SvType::PVCV) return new_with_body(SvType::PVCV);
    SV* sv = new_head();
    Vesk_sv_upgrade(sv, type);
    return sv;
}

SV* Vesk_newSViv(IV integer) { return tainted_if_needed(new_integer(integer, SvFlag::INTEGER)); }

// The items of a range, the commonest list of new values, made without a call for each.
void fill_with_mortal_integers(std::span<SV*> items, IV first) {
    for (size_t offset = 0; offset < items.size(); offset++) {
        SV* sv = tainted_if_needed(new_integer(first + static_cast<IV>(offset), SvFlag::INTEGER | SvFlag::TEMP));
        VK_tmps_stack[++VK_tmps_ix] = sv;
        items[offset] = sv;
    }
}

// The fields of a split by characters, as many as the string has bytes, made without a call for each.
void fill_with_mortal_bytes(std::span<SV*> items, const char* bytes) {
    for (size_t offset = 0; offset < items.size(); offset++) {
        SV* sv = tainted_if_needed(new_with_buffer(1, SvFlag::STRING | SvFlag::TEMP));
        sv->pv()[0] = bytes[offset];
        sv->set_length(1);
        VK_tmps_stack[++VK_tmps_ix] = sv;
        items[offset] = sv;
    }
}

SV* Vesk_newSVuv(UV integer) {
    U32 flags = integer > IV_MAX ? SvFlag::INTEGER | SvFlag::IsUV : SvFlag::INTEGER;
    return tainted_if_needed(new_integer(static_cast<IV>(integer), flags));
}

static SV* new_number(NV number) {
    SV* sv = new_with_body(SvType::NV, SvFlag::NUMBER);
    sv->nv() = number;
    return sv;
}

SV* Vesk_newSVnv(NV number) { return tainted_if_needed(new_number(number)); }

// A floating number alone, or with the integer that an operand of arithmetic soon has as well.
static bool is_plain_number(U32 content) {
    return content == SvFlag::NUMBER || (content & ~SvFlag::IsUV) == (SvFlag::NUMBER | SvFlag::INTEGER);
}

[[gnu::noinline]] static SV* new_copy_of_number(const SV* old, U32 content) {
    if (content == SvFlag::NUMBER) return new_number(old->nv());
    SV* sv = new_with_body(SvType::PVNV, content);
    sv->iv() = old->iv();
    sv->nv() = old->nv();
    return sv;
}

// The commonest constructor of all, for split's fields, lines read and copies: it is inline in both of its entries.
// The bytes in a buffer of their own, with the flags of a string; taint is the caller's to give.
[[gnu::always_inline]] static inline SV* new_holding(std::string_view bytes, U32 flags) {
    SV* sv = new_with_buffer(bytes.size(), flags);
    copy_bytes(sv->pv(), bytes.data(), bytes.size());
    sv->set_length(bytes.size());
    return sv;
}

[[gnu::always_inline]] static inline SV* new_string(const char* bytes, STRLEN length) {
    if (!bytes) return new_head();
    check_string_length(length);
    return tainted_if_needed(new_holding({bytes, length}, SvFlag::STRING));
}

SV* Vesk_newSVpvn(const char* bytes, STRLEN length) { return new_string(bytes, length); }

SV* Vesk_newSVpv(const char* text, STRLEN length) {
    return Vesk_newSVpvn(text, text && !length ? strlen(text) : length);
}

SV* Vesk_newSVpvn_flags(const char* bytes, STRLEN length, U32 flags) {
    SV* sv = new_string(bytes, length);
    sv->set_flags(flags);
    if (flags & SvFlag::TEMP) push_temporary(sv);
    return sv;
}

SV* Vesk_vnewSVpvf(const char* format, va_list* arguments) {
    SV* sv = new_head();
    Vesk_sv_vsetpvf(sv, format, arguments);
    return sv;
}

SV* Vesk_newSVpvf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    SV* sv = Vesk_vnewSVpvf(format, &arguments);
    va_end(arguments);
    return sv;
}

SV* Vesk_newSVhek(const hek* key) {
    if (!key) return new_head();
    if (key->is_scalar()) return Vesk_newSVsv(key->scalar());
    if (is_sharable(key)) return new_sharing(retain_key(key));
    SV* sv = new_head();
    Vesk_sv_sethek(sv, key);
    return sv;
}

SV* Vesk_newSVpvn_share(const char* bytes, I32 length, U32 hash) {
    bool utf8 = length < 0;
    STRLEN size = std::abs(length);
    char* stored = as_chars(Vesk_bytes_from_utf8(as_bytes(bytes), &size, &utf8));
    if (!hash || stored != bytes) hash = hash_of({stored, size});
    SV* sv = new_sharing(Vesk_share_hek(stored, signed_key_length(size, utf8), hash));
    if (stored != bytes) Vesk_mfree(stored);
    return sv;
}

SV* Vesk_newSVpv_share(const char* text, U32 hash) { return Vesk_newSVpvn_share(text, strlen(text), hash); }

// A string alone, in a scalar that is no shared key to share again and no temporary whose buffer might be taken over.
static bool is_plain_string(const SV* old, U32 content) {
    return (content & ~SvFlag::UTF8) == SvFlag::STRING && !old->has(SvFlag::FAKE | SvFlag::TEMP) &&
           old->type() <= SvType::PVMG;
}

// Its taint is that of the original, which has none: a tainted value is magical.
[[gnu::noinline]] static SV* new_copy_of_string(const SV* old, U32 content) {
    return new_holding(old->pv_view(), content);
}

// The commonest values are copied without the detour of an assignment to an empty head.
[[gnu::noinline]] SV* new_copy_of_other(SV* old, U32 flags) {
    if (!old) return new_head();
    U32 content = old->FLAGS & (SvFlag::CONTENT | SvFlag::MAGICAL);
    if (content == 0 && old->type() <= SvType::PVMG) return new_head();
    if (content == SvFlag::ROK) {
        SV* reference = new_head(SvType::IV, content);
        reference->rv() = retain(old->rv());
        return reference;
    }
    if (is_plain_string(old, content)) return new_copy_of_string(old, content);
    if (is_plain_number(content)) return new_copy_of_number(old, content);
    old->get_magic();
    SV* sv = content == SvFlag::STRING ? new_with_body(SvType::PV) : new_head();
    Vesk_sv_setsv_flags(sv, old, flags);
    return sv;
}

SV* new_copy(SV* old, U32 flags) { return new_copy_in_line(old, flags); }

SV* Vesk_newSVsv(SV* old) {
    if (!old) return nullptr;
    if (old->type() == SvType::Freed) {
        Vesk_ck_warner_d(WARN_INTERNAL, "semi-panic: attempt to dup freed string");
        return nullptr;
    }
    return new_copy(old, CONV_NO_STEAL);
}

SV* Vesk_newRV_noinc(SV* referent) { return new_reference_to(referent); }

SV* Vesk_newRV(SV* referent) { return Vesk_newRV_noinc(retain(referent)); }

SV* Vesk_sv_newmortal() { return make_temporary(new_head()); }
SV* Vesk_sv_mortalcopy(SV* old) { return make_temporary(new_copy(old)); }
SV* Vesk_sv_2mortal(SV* sv) { return mortal_in_line(sv); }

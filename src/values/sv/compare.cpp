// Comparing strings: by their characters, whatever their encodings, and by the locale.
#include <algorithm>
#include <cstring>

#include "values/sv/internal.h"

// Orders two scalars as strings, by their characters or by the locale's collation. Plain strings
// of one encoding are compared directly in order_of; the rest go through general_order, which
// reads both texts and reconciles their encodings. The locale path compares cached transforms and
// falls back on the plain order for ties. Reading an operand may run code, so what came from the
// left is copied first where the right has get-magic or is a suitable reference.
static I32 sign_of(int order) { return (order > 0) - (order < 0); }

namespace {

struct Text {
    std::string_view bytes;
    bool is_utf8 = false;

    // A null scalar reads as empty text. The bytes member is declared first, so text() has run
    // before the encoding flag is read.
    Text(SV* sv, U32 flags) : bytes(sv ? sv->text(flags) : ""), is_utf8(sv && sv->is_utf8()) {}
};

}  // namespace

static I32 order_of_mixed(std::string_view bytes, std::string_view utf8) {
    // Without an encoding the byte string counts as Latin-1: byte E9 against UTF-8 C3 A9 gives 0.
    if (!VK_encoding)
        return sign_of(Vesk_bytes_cmp_utf8(as_bytes(bytes.data()), bytes.size(), as_bytes(utf8.data()), utf8.size()));
    SV* recoded = mortal_string(bytes);
    Vesk_sv_recode_to_utf8(recoded, VK_encoding);
    return sign_of(recoded->pv_view().compare(utf8));
}

[[gnu::noinline]] static I32 general_order(SV* left, SV* right, U32 flags) {
    Text first(left, flags);
    // Reading the second may run code that changes the first, if it is not the very same value.
    if (right && (right->has(SvFlag::GMG) || right->is_overloaded()))
        first.bytes = mortal_string(first.bytes)->pv_view();
    Text second(right, flags);
    if (first.is_utf8 == second.is_utf8 || in_bytes()) return sign_of(first.bytes.compare(second.bytes));
    // The helper wants the byte string first, so a UTF-8 left operand is passed second and the
    // sign is turned round.
    return second.is_utf8 ? order_of_mixed(first.bytes, second.bytes) : -order_of_mixed(second.bytes, first.bytes);
}

[[gnu::always_inline]] static inline I32 order_of(SV* left, SV* right, U32 flags) {
    bool are_alike = left && right && are_strings_of_one_encoding(left, right);
    return are_alike ? byte_order(left->pv_view(), right->pv_view()) : general_order(left, right, flags);
}

I32 Vesk_sv_cmp_flags(SV* left, SV* right, U32 flags) { return order_of(left, right, flags); }

I32 Vesk_sv_cmp(SV* left, SV* right) { return order_of(left, right, CONV_GET_MAGIC); }
I32 Vesk_sv_eq_flags(SV* left, SV* right, U32 flags) { return Vesk_sv_cmp_flags(left, right, flags) == 0; }

// The transform is kept with the value, behind the number of the collation that made it.
char* Vesk_sv_collxfrm_flags(SV* sv, STRLEN* length, U32 flags) {
    MAGIC* cache = find_magic(sv, MAGIC_COLLXFRM);
    // Values with get-magic and references are not served from the cache, as their text can change
    // while the cached transform stays.
    bool is_fresh =
        cache && cache->MG_PTR && *cache->payload<U32>() == VK_collation_ix && !sv->has(SvFlag::GMG | SvFlag::ROK);
    if (!is_fresh) {
        std::string_view text = sv->text(flags);
        char* transform = Vesk_mem_collxfrm(text.data(), text.size(), length);
        // Looked up again because reading the text may have changed the magic chain.
        cache = find_magic(sv, MAGIC_COLLXFRM);
        if (!cache && transform) {
            // A read-only value gets no new magic; a temporary holds the transform instead.
            SV* holder = sv->is_readonly() ? Vesk_sv_newmortal() : sv;
            cache =
                Vesk_sv_magicext(holder, nullptr, MAGIC_COLLXFRM, builtin_vtable(MagicVtable::collxfrm), nullptr, 0);
        }
        if (cache) {
            Vesk_mfree(std::exchange(cache->MG_PTR, transform));
            cache->MG_LEN = transform ? static_cast<I32>(*length) : -1;
        }
    }
    bool has_transform = cache && cache->MG_PTR;
    *length = has_transform ? cache->MG_LEN : 0;
    return has_transform ? cache->MG_PTR + sizeof VK_collation_ix : nullptr;
}

static std::string_view transform_of(SV* sv, U32 flags) {
    STRLEN length = 0;
    const char* transform = sv ? Vesk_sv_collxfrm_flags(sv, &length, flags) : nullptr;
    return {transform, length};
}

// What the locale cannot tell apart is ordered by its bytes.
I32 Vesk_sv_cmp_locale_flags(SV* left, SV* right, U32 flags) {
    if (VK_collation_standard) return Vesk_sv_cmp_flags(left, right, flags);
    std::string_view first = transform_of(left, flags);
    if (right && right->has(SvFlag::GMG | SvFlag::ROK)) first = mortal_string(first.empty() ? "" : first)->pv_view();
    std::string_view second = transform_of(right, flags);
    if (first.empty() != second.empty()) return first.empty() ? -1 : 1;
    STRLEN shared = std::min(first.size(), second.size());
    // Only the shared length counts: transforms "ab" and "abc" tie over 2 bytes and go on to the
    // plain order, where CONV_NONE avoids a second fetch of the magic.
    int order = first.substr(0, shared).compare(second.substr(0, shared));
    return order ? sign_of(order) : Vesk_sv_cmp_flags(left, right, CONV_NONE);
}

I32 Vesk_sv_cmp_locale(SV* left, SV* right) { return Vesk_sv_cmp_locale_flags(left, right, CONV_GET_MAGIC); }

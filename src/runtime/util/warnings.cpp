// Warnings by category: whether they are on or fatal in the running statement, and the bit vectors that say so.
#include <algorithm>

#include "runtime/internal.h"

// Decides whether a warning is on or fatal for the running statement, and manages the bit vectors
// behind that decision. A statement's warnings pointer is either a special marker or a real block,
// so code here tests for the markers before it reads, copies or frees one. The Vesk_ck_ functions
// test the category and then pass the message to Vesk_vwarner, which either raises it or prints
// it. Vesk_warner skips that test, so its callers do it themselves.
U8 VK_dowarn;

static const warnings_bitfield* current_warnings() { return VK_curcop ? VK_curcop->warnings : WARNINGS_STANDARD; }

template <class Test>
static bool any_category(U32 categories, Test test) {
    // Up to four categories are packed one to a byte, lowest first: 0x0503 tests 3, then 5. The
    // test comes before the shift so that category 0 alone is tested too.
    do {
        if (test(static_cast<U8>(categories))) return true;
    } while (categories >>= 8);
    return false;
}

static bool S_warn_category_test(const warnings_bitfield* warnings, U32 categories) {
    if (is_special_warnings(warnings)) return warnings == WARNINGS_ALL_ON;
    return any_category(categories, [&](U8 category) { return warnings->is_on(category); });
}

bool Vesk_ckwarn(U32 categories) {
    const warnings_bitfield* warnings = current_warnings();
    // The standard marker leaves the decision to the global flag; in Vesk_ckwarn_d the same marker
    // means on, for warnings that are shown by default.
    return warnings == WARNINGS_STANDARD ? VK_dowarn & DoWarn::ON : S_warn_category_test(warnings, categories);
}

bool Vesk_ckwarn_d(U32 categories) {
    const warnings_bitfield* warnings = current_warnings();
    return warnings == WARNINGS_STANDARD || S_warn_category_test(warnings, categories);
}

static bool is_fatal(U32 categories) {
    if (VK_warnhook == &VK_sv_placeholder) return true;
    const warnings_bitfield* warnings = current_warnings();
    // The markers carry no fatal bits and must not be dereferenced.
    if (is_special_warnings(warnings)) return false;
    return warnings->is_fatal(WARN_ALL) ||
           any_category(categories, [&](U8 category) { return warnings->is_fatal(category); });
}

void Vesk_vwarner(U32 categories, const char* format, va_list* arguments) {
    if (is_fatal(categories)) raise_exception(Vesk_vmess(format, arguments));
    Vesk_vwarn(format, arguments);
}

void Vesk_warner(U32 categories, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    Vesk_vwarner(categories, format, &arguments);
    va_end(arguments);
}

void Vesk_ck_warner(U32 categories, const char* format, ...) {
    if (!Vesk_ckwarn(categories)) return;
    va_list arguments;
    va_start(arguments, format);
    Vesk_vwarner(categories, format, &arguments);
    va_end(arguments);
}

void Vesk_ck_warner_d(U32 categories, const char* format, ...) {
    if (!Vesk_ckwarn_d(categories)) return;
    va_list arguments;
    va_start(arguments, format);
    Vesk_vwarner(categories, format, &arguments);
    va_end(arguments);
}

// Resizes the old block in place of allocating a new one, unless it is a marker. The old pointer
// is invalid afterwards, and the bytes must not lie inside the old block, since they are copied
// after it may have moved.
warnings_bitfield* Vesk_new_warnings_bitfield(warnings_bitfield* old, const char* bytes, STRLEN length) {
    STRLEN room = std::max(length, WARNING_BYTES);
    void* block = Vesk_safesysrealloc(is_special_warnings(old) ? nullptr : old, checked_add(sizeof *old, room));
    auto* warnings = static_cast<warnings_bitfield*>(block);
    warnings->length = length;
    // Short input is padded with zeros up to WARNING_BYTES, though the stored length stays that of
    // the input.
    std::fill(std::copy_n(bytes, length, warnings->bytes()), warnings->bytes() + room, 0);
    return warnings;
}

warnings_bitfield* copy_warnings(warnings_bitfield* warnings) {
    return is_special_warnings(warnings) ? warnings
                                         : Vesk_new_warnings_bitfield(nullptr, warnings->bytes(), warnings->length);
}

void free_warnings(warnings_bitfield* warnings) {
    if (!is_special_warnings(warnings)) Vesk_safesysfree(warnings);
}

// Modules may have registered categories of their own, which the warnings module knows of.
void set_to_all_warning_bits(SV* sv) {
    static constexpr char ALL_ON[WARNING_BYTES + 1] = "UUUUUUUUUUUUU";
    HV* known = Vesk_get_hv("warnings::Bits", LOOKUP_EXISTING);
    // The registered entry is preferred; the built-in constant serves when the hash or its "all"
    // key does not exist.
    SV* all = known && known->exists("all") ? known->fetch("all") : nullptr;
    sv->set_text(all ? all->text() : ALL_ON, false);
}

// Warnings come in numbered categories, and each statement carries the set that was in force where it was compiled:
// one of three special values, or a bit vector with two bits (on, fatal) for each category. A test takes up to four
// categories packed into one word.
#pragma once

#include "vesk/base.h"

enum : U32 {
#define WARNING(name, number) WARN_##name = number,
#include "vesk/runtime/warnings.def"
#undef WARNING
};

constexpr U32 warn_categories(U32 first, U32 second, U32 third = 0, U32 fourth = 0) {
    return first | second << 8 | third << 16 | fourth << 24;
}

inline constexpr STRLEN WARNING_BYTES = 13;  // enough for every built-in category

// A block of the host's allocator: the length, then at least WARNING_BYTES bytes.
struct warnings_bitfield {
    U32 length;

    const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
    char* bytes() { return reinterpret_cast<char*>(this + 1); }
    bool is_on(U8 category) const { return bit(2 * category); }
    bool is_fatal(U8 category) const { return bit(2 * category + 1); }

private:
    bool bit(unsigned n) const { return (n / 8 < WARNING_BYTES || n / 8 < length) && (bytes()[n / 8] >> n % 8 & 1); }
};

inline constexpr warnings_bitfield* WARNINGS_STANDARD = nullptr;  // no lexical warnings: -w decides
inline warnings_bitfield* const WARNINGS_ALL_ON = reinterpret_cast<warnings_bitfield*>(4);
inline warnings_bitfield* const WARNINGS_ALL_OFF = reinterpret_cast<warnings_bitfield*>(8);

// True for the three values above, which point at nothing.
inline bool is_special_warnings(const warnings_bitfield* warnings) {
    return reinterpret_cast<uintptr_t>(warnings) <= reinterpret_cast<uintptr_t>(WARNINGS_ALL_OFF);
}

// The bits of VK_dowarn.
namespace DoWarn {
inline constexpr U8 ON = 0x01;       // -w, $^W
inline constexpr U8 ALL_ON = 0x02;   // -W
inline constexpr U8 ALL_OFF = 0x04;  // -X
inline constexpr U8 ONCE = 0x08;     // some scope asked for the "used only once" check
inline constexpr U8 FORCED = ALL_ON | ALL_OFF;
}  // namespace DoWarn

VESK_API U8 VK_dowarn;

// Is one of the categories on in the running statement? The _d form is for those that are on by default.
VESK_API bool Vesk_ckwarn(U32 categories);
VESK_API bool Vesk_ckwarn_d(U32 categories);

// Warn, or die when one of the categories is fatal. The ck_ forms test the categories first.
VESK_API void Vesk_warner(U32 categories, const char* format, ...);
VESK_API void Vesk_vwarner(U32 categories, const char* format, va_list* arguments);
VESK_API void Vesk_ck_warner(U32 categories, const char* format, ...);
VESK_API void Vesk_ck_warner_d(U32 categories, const char* format, ...);

// Reuses `old` unless it is special.
VESK_API warnings_bitfield* Vesk_new_warnings_bitfield(warnings_bitfield* old, const char* bytes, STRLEN length);
// These two take special values as well.
warnings_bitfield* copy_warnings(warnings_bitfield* warnings);
void free_warnings(warnings_bitfield* warnings);
// Sets sv to the bit string that scripts see for "every category on".
void set_to_all_warning_bits(SV* sv);

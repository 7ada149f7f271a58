// A magic record is of one kind, named by a letter. A container's kind is an upper-case letter, and its elements get
// the lower-case one. Each kind has a byte in VK_magic_data: the number of its vtable and two traits.
#pragma once

#include "vesk/base.h"

enum MagicType : char {
#define MAGIC_KIND(name, letter, dump_name, vtable, traits) MAGIC_##name = letter,
#include "vesk/runtime/magic_kinds.def"
#undef MAGIC_KIND
};

// The numbers of the built-in vtables.
enum class MagicVtable : U8 {
#define MAGIC_VTABLE(name, ...) name,
#include "vesk/runtime/magic_vtables.def"
#undef MAGIC_VTABLE
    none
};
inline constexpr unsigned MAGIC_VTABLE_COUNT = static_cast<unsigned>(MagicVtable::none);

// The parts of a byte of VK_magic_data.
namespace MagicTrait {
inline constexpr U8 VTABLE_MASK = 0x3f;
inline constexpr U8 PLAIN = 0;
inline constexpr U8 ON_READONLY = 0x40;  // may be attached to a read-only value
inline constexpr U8 OF_VALUE = 0x80;     // belongs to the value, not to the variable: `local` leaves it behind
inline constexpr U8 OF_ANY_VALUE = ON_READONLY | OF_VALUE;
}  // namespace MagicTrait

VESK_API const U8 VK_magic_data[256];
VESK_API const char* const VK_magic_vtable_names[MAGIC_VTABLE_COUNT];

struct MagicTypeName {
    char type;
    const char* name;
};
inline constexpr MagicTypeName magic_type_names[] = {
#define MAGIC_KIND(name, letter, dump_name, vtable, traits) {letter, dump_name},
#include "vesk/runtime/magic_kinds.def"
#undef MAGIC_KIND
};

inline bool is_value_magic(char type) { return VK_magic_data[static_cast<U8>(type)] & MagicTrait::OF_VALUE; }
inline constexpr bool is_container_magic(char type) { return type >= 'A' && type <= 'Z'; }
inline constexpr MagicType element_magic_of(char type) { return static_cast<MagicType>(type - 'A' + 'a'); }

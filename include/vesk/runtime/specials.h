// A special variable is an ordinary scalar whose magic copies its value to and from an interpreter variable, which is
// declared by the subsystem that uses it.
#pragma once

#include <sys/types.h>

#include "vesk/base.h"

// During a list assignment some magic is put off until the end, and noted in VK_delaymagic.
namespace DelayMagic {
inline constexpr U16 UID = 0x01;
inline constexpr U16 EUID = 0x02;
inline constexpr U16 ISA = 0x04;  // an @ISA changed
inline constexpr U16 GID = 0x10;
inline constexpr U16 EGID = 0x20;
inline constexpr U16 ACTIVE = 0x100;  // keeps the word from being 0
}  // namespace DelayMagic
VESK_API U16 VK_delaymagic;
VESK_API uid_t VK_delaymagic_uid;
VESK_API uid_t VK_delaymagic_euid;
VESK_API gid_t VK_delaymagic_gid;
VESK_API gid_t VK_delaymagic_egid;

// Sets sv to ${^OPEN} as it was for a statement.
VESK_API void Vesk_emulate_cop_io(const COP* statement, SV* sv);

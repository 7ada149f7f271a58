// Class membership, and the native subs that every interpreter has from the start.
#pragma once

#include "vesk/base.h"

// Is sv an object of the class or of a subclass, the name of such a class, or a reference of that type ("HASH")?
VESK_API bool Vesk_sv_derived_from(SV* sv, const char* name);
VESK_API bool Vesk_sv_derived_from_pv(SV* sv, const char* name, U32 flags);
VESK_API bool Vesk_sv_derived_from_pvn(SV* sv, const char* name, STRLEN length, U32 flags);
VESK_API bool Vesk_sv_derived_from_sv(SV* sv, SV* name, U32 flags);

// Does sv do the role? Asks its "isa" method.
VESK_API bool Vesk_sv_does(SV* sv, const char* role);
VESK_API bool Vesk_sv_does_pv(SV* sv, const char* role, U32 flags);
VESK_API bool Vesk_sv_does_pvn(SV* sv, const char* role, STRLEN length, U32 flags);
VESK_API bool Vesk_sv_does_sv(SV* sv, SV* role, U32 flags);

VESK_API void Vesk_boot_core_UNIVERSAL();

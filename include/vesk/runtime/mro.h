// Method resolution order. Each class caches its linearisation (itself and its ancestors, in search order) and the set
// of the same names; VK_isarev is the reverse index, from a class to all that inherit from it. Method caches are never
// walked to be cleared: an entry is good while it carries its class's present generation, and a change raises that.
#pragma once

#include "vesk/values/av.h"
#include "vesk/values/hv.h"

struct mro_algorithm {
    AV* (*resolve)(HV* stash, U32 level);
    const char* name;
    U16 length;
    U16 flags;  // the name's key flags
    U32 hash;   // of the name, or 0
};

struct mro_meta {
    HV* MRO_LINEAR_ALL;      // by algorithm; null while there is only the current one's
    SV* MRO_LINEAR_CURRENT;  // owned only while MRO_LINEAR_ALL is null
    HV* MRO_NEXTMETHOD;      // a cache that modules keep
    U32 CACHE_GEN;           // raised when what the class inherits changes
    U32 PKG_GEN;             // raised when its own methods or its @ISA change
    const mro_algorithm* MRO_WHICH;
    HV* ISA;              // the linearisation as a set, with "UNIVERSAL"
    U32 DESTROYLESS_GEN;  // one above the generation in which freeing an object of the class calls nothing; 0: unknown
    U32 PLAIN_GEN;        // one above the generation in which the class overloads no operator; 0: unknown
};

VESK_API U32 VK_sub_generation;  // raised when every class's methods may have changed
VESK_API HV* VK_isarev;
VESK_API HV* VK_registered_mros;

VESK_API [[gnu::cold]] mro_meta* Vesk_mro_meta_init(HV* stash);

// Each method call asks for it, often more than once.
[[gnu::always_inline]] inline mro_meta* mro_of(HV* stash) {
    hv_aux* aux = stash->aux();
    if (aux && aux->mro) [[likely]]
        return aux->mro;
    return Vesk_mro_meta_init(stash);
}

// The CVGEN of a good entry in the class's method cache.
inline U32 method_generation(const mro_meta& meta) { return VK_sub_generation + meta.CACHE_GEN; }
inline U32 method_generation(HV* stash) { return method_generation(*mro_of(stash)); }

VESK_API U32 VK_class_data_freed;  // raised whenever a stash lets go of its class data

// Rises with every change of what any name means as a method of the class. It moves on too when class data is freed,
// as a stash that is made later at the same address, or the same stash made a class anew, starts counting again.
inline U32 call_site_generation(const mro_meta& meta) {
    return meta.PKG_GEN + method_generation(meta) + VK_class_data_freed;
}

// Rises with each change that moves the call-site generation of some class, whichever it is. While it stands, every
// class's generation stands too, and what a call site found needs no second look.
extern U32 VK_class_changes;
inline U32 any_class_generation() { return VK_class_changes + VK_sub_generation; }
// Raises one of the counters that a call-site generation is made of, and with it the count of all changes.
inline void raise_class_generation(U32& counter) {
    counter++;
    VK_class_changes++;
}

// The name by which inheritance knows a stash; null for an anonymous one.
inline hek* class_name(const HV* stash) {
    hek* name = stash->effective_name();
    return name ? name : stash->name();
}

// Read-only, and good until the next change of the hierarchy.
VESK_API AV* Vesk_mro_get_linear_isa(HV* stash);

VESK_API void Vesk_mro_isa_changed_in(HV* stash);
VESK_API void Vesk_mro_method_changed_in(HV* stash);
// A stash now hangs at the glob's place, or no longer does, or both.
enum : U32 { MRO_MOVED_UNCHECKED = 0x1 };  // do not ask whether the glob is still in its own stash
VESK_API void Vesk_mro_package_moved(HV* stash, HV* old_stash, const GV* gv, U32 flags);

VESK_API void Vesk_mro_register(const mro_algorithm* algorithm);
VESK_API const mro_algorithm* Vesk_mro_get_from_name(SV* name);
VESK_API void Vesk_mro_set_mro(mro_meta* meta, SV* name);
VESK_API SV* Vesk_mro_get_private_data(mro_meta* meta, const mro_algorithm* algorithm);
VESK_API SV* Vesk_mro_set_private_data(mro_meta* meta, const mro_algorithm* algorithm, SV* data);

VESK_API void Vesk_boot_core_mro();

// An @ISA points at its glob without a count. Call this for an array that is leaving a glob's slot: should it be an
// @ISA that lives on, it takes a count from now on. Null is allowed.
void pin_isa_link(AV* leaving);

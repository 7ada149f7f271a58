// An array is a vector of scalars with a movable start: shift advances the start and moves nothing.
// A hole holds &VK_sv_undef, and so does every spare slot of a REAL array, which owns a reference to each element.
// The argument stack and @_ only borrow theirs. The vector moves as the array grows: across a call, keep an index.
#pragma once

#include <span>

#include "vesk/values/sv.h"

namespace AvFlag {
inline constexpr U32 REAL = 0x40000000;   // owns its elements
inline constexpr U32 REIFY = 0x80000000;  // borrows them, and must be made REAL before it changes
}  // namespace AvFlag

struct AV : SV {
    struct Body {
        HV* STASH;
        ::MAGIC* MAGIC;
        I32 FILL;    // the index of the last element
        I32 MAX;     // the index of the last slot
        SV** ALLOC;  // the start of the allocation, at or before element 0
    };

    // These see only the array's own storage; a tied array is reached through the routines below.
    Body& fields() const { return *static_cast<Body*>(body); }
    SV**& array() { return value.array; }
    SV** array() const { return value.array; }
    I32& fill() const { return fields().FILL; }
    I32& max() const { return fields().MAX; }
    std::span<SV*> elements() const { return {value.array, static_cast<size_t>(fill() + 1)}; }
    bool owns_elements() const { return has(AvFlag::REAL); }
    bool needs_reifying() const { return (FLAGS & (AvFlag::REAL | AvFlag::REIFY)) == AvFlag::REIFY; }
    // Puts a value after the last element, where the array owns its elements, has no magic and has a free slot; false
    // when it does not, and the general way must do it.
    bool append_in_place(SV* value) {
        if (fill() >= max() || !owns_elements() || has(SvFlag::MAGICAL | SvFlag::READONLY)) return false;
        array()[++fill()] = value;
        return true;
    }
    // Shift advances the start over the slots, and unshift moves it back.
    void move_start(I32 slots) {
        Body& room = fields();  // reached once: a store through one could be, for all the compiler knows, the other
        room.MAX -= slots;
        room.FILL -= slots;
        value.array += slots;
    }

    I32 last_index();
    I32 size() { return last_index() + 1; }
    SV* fetch(I32 index);  // null when there is no such element
};
static_assert(sizeof(AV) == 16 && sizeof(AV::Body) == 20);

inline constexpr I32 AV_DISCARD = 0x04;  // to Vesk_av_delete: drop the element rather than return it

// A value that is stored or pushed brings one reference with it; one that is popped or shifted takes one along.
VESK_API AV* Vesk_av_make(I32 count, SV** values);
VESK_API void Vesk_av_extend(AV* av, I32 index);
VESK_API SV** Vesk_av_fetch(AV* av, I32 index, bool create);
VESK_API SV** Vesk_av_store(AV* av, I32 index, SV* value);
VESK_API bool Vesk_av_exists(AV* av, I32 index);
VESK_API SV* Vesk_av_delete(AV* av, I32 index, I32 flags);
VESK_API void Vesk_av_push(AV* av, SV* value);
VESK_API SV* Vesk_av_pop(AV* av);
VESK_API void Vesk_av_unshift(AV* av, I32 count);
VESK_API SV* Vesk_av_shift(AV* av);
VESK_API I32 Vesk_av_len(AV* av);  // the highest index
VESK_API void Vesk_av_fill(AV* av, I32 last_index);
VESK_API void Vesk_av_clear(AV* av);
VESK_API void Vesk_av_undef(AV* av);
// Empties a real array with no magic when that is no more than giving back elements that run no code and hold nothing.
// Otherwise it stops below the first element that may, leaves it and those under it in place, and answers false.
bool emptied_plain_array(AV* av);
VESK_API void Vesk_av_reify(AV* av);
VESK_API void Vesk_av_create_and_push(AV** av, SV* value);
VESK_API SV** Vesk_av_create_and_unshift_one(AV** av, SV* value);
VESK_API SV** Vesk_av_arylen_p(AV* av);  // the home of the scalar behind $#array
VESK_API I32* Vesk_av_iter_p(AV* av);    // the home of each's index

inline AV* new_array() { return Vesk_newSV_type(SvType::PVAV)->as<AV>(); }

// Takes element 0 off an array that has one. An array that owns its elements is left a hole in its slot; a caller that
// has seen that the array borrows them, as @_ mostly does, says so and spares the test.
template <bool may_own = true>
inline SV* take_first_element(AV* av) {
    SV* element = av->array()[0];
    if (may_own && av->owns_elements()) av->array()[0] = &VK_sv_undef;
    av->move_start(1);
    return element;
}

// Vesk_av_shift without the call for an array that has elements and no magic, as @_ mostly has.
inline SV* shift_element(AV* av) {
    if (av->has(SvFlag::MAGICAL | SvFlag::READONLY) || av->fill() < 0) [[unlikely]]
        return Vesk_av_shift(av);
    return take_first_element(av);
}

inline I32 AV::last_index() { return has(SvFlag::RMG) ? Vesk_av_len(this) : fill(); }

inline SV* AV::fetch(I32 index) {
    SV** slot = Vesk_av_fetch(this, index, false);
    return slot ? *slot : nullptr;
}

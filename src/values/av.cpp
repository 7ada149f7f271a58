// Arrays: growth, elements and the two ends.
#include <algorithm>
#include <cstring>

#include "values/sv/internal.h"
#include "vesk/vesk.h"

// Keeps an array as a vector of element pointers, where ALLOC is the start of the allocation and
// array() the first element. The slots between them are front room, which Vesk_av_unshift uses up
// and Vesk_av_extend can reclaim. An array either owns references to its elements or merely
// borrows them; Vesk_av_reify turns a borrowing array into an owning one, and code that gives
// references back must know which it has. Tied arrays are served through method calls or element
// magic instead of the vector. Since releasing an element can run a destructor, slots and fill are
// brought up to date before a release that may run code.
static constexpr I32 LEAST_MAX = 3;
// Keeps the byte size of the largest vector, (HIGHEST_INDEX + 1) * sizeof(SV*), within an IV.
static constexpr I32 HIGHEST_INDEX = IV_MAX / sizeof(SV*) - 1;
static constexpr I32 LEAST_SPARE_SLOTS = 10;

static I32 front_room(const AV* av) { return av->array() - av->fields().ALLOC; }

static void make_holes(SV** first, SV** end) {
    // Callers may pass an end at or before the first slot when there is nothing to fill, which
    // std::fill would not accept.
    if (first < end) std::fill(first, end, &VK_sv_undef);
}

static void require_writable(const AV* av) {
    if (av->is_readonly()) Vesk_croak_no_modify();
}

static void own_elements(AV* av) {
    if (av->needs_reifying()) [[unlikely]]
        Vesk_av_reify(av);
}

// Moves the elements down to ALLOC. With a gap of 2, two elements and a max of 2, max becomes 4
// and slots 2 and 3, which still hold the old pointers, become holes.
static void close_front_room(AV* av) {
    I32 gap = front_room(av);
    SV** start = av->fields().ALLOC;
    if (gap == 0) return;
    memmove(start, av->array(), av->elements().size_bytes());
    av->array() = start;
    av->max() += gap;
    if (av->owns_elements()) make_holes(start + av->fill() + 1, start + av->fill() + 1 + gap);
}

// The array must have no front room.
static void resize_vector(AV* av, I32 new_max, bool fits_already) {
    SV** old = av->array();
    SV** vector = fits_already ? old : reallocate(old, new_max + 1);
    // A borrowing array gets no holes from the next line, so the first slot of a fresh vector is
    // set here.
    if (!old) vector[0] = &VK_sv_undef;
    if (av->owns_elements()) make_holes(vector + av->max() + 1, vector + new_max + 1);
    av->array() = av->fields().ALLOC = vector;
    av->max() = new_max;
    if (av != VK_curstack) return;
    // The cached stack pointers still refer to the old vector. The stack pointer goes first, since
    // its height has to be taken before VK_stack_base changes.
    VK_stack_sp = vector + stack_height();
    VK_stack_base = vector;
    VK_stack_max = vector + new_max;
}

void Vesk_av_extend(AV* av, I32 index) {
    if (MAGIC* tie = find_tie(av)) {
        // The method is told a count, not an index, hence the 1 added.
        Vesk_magic_methcall(av, tie, "EXTEND", TIE_DISCARD, 1, mortal_unsigned(static_cast<UV>(index) + 1));
        return;
    }
    if (index <= av->max()) return;
    if (index > HIGHEST_INDEX) Vesk_croak_memory_wrap();
    if (!av->fields().ALLOC) return resize_vector(av, std::max(index, LEAST_MAX), false);
    if (front_room(av)) {
        close_front_room(av);
        // Moving the elements down must pay for itself, or a long queue would be moved for every few pushes.
        bool is_tight = av->max() - index < std::max(LEAST_SPARE_SLOTS, index / 8);
        // For index 100 at least 12 slots must stay spare; with a max of 105 the vector grows to a
        // max of 205. An index that still does not fit gives a negative difference and so counts
        // as tight too.
        if (is_tight) resize_vector(av, std::min(index + av->max(), HIGHEST_INDEX), false);
        return;
    }
    // The allocator may have handed out more than was asked for, and that is used up before
    // anything is reallocated. Otherwise the vector grows by a fifth: index 100 with a max of 99
    // gives 119.
    I32 usable_max = Vesk_malloced_size(av->array()) / sizeof(SV*) - 1;
    bool fits_already = index <= usable_max;
    resize_vector(av, fits_already ? usable_max : std::min(index + av->max() / 5, HIGHEST_INDEX), fits_already);
}

static bool takes_negative_indexes(AV* av) {
    MAGIC* tie = find_tie(av);
    SV* object = tie ? tie_object(av, tie) : nullptr;
    // The variable is looked up in the package of the tied object; when it is true, negative
    // indexes go to the object unchanged.
    SV* entry = object && object->is_object_reference() ? object->rv()->blessing()->fetch("NEGATIVE_INDICES") : nullptr;
    return entry && entry->is_glob() && entry->as<GV>()->sv() && entry->as<GV>()->sv()->truth();
}

// Counts a negative index from the end; false when it lies before the start.
static bool resolve_index(AV* av, I32& index) {
    if (index >= 0 || takes_negative_indexes(av)) [[likely]]
        return true;
    // With three elements -1 becomes 2, and -4 becomes -1, which is refused.
    index += av->size();
    return index >= 0;
}

static SV** virtual_element(AV* av, I32 index) {
    SV* element = mortal(Vesk_newSV_type(SvType::PVLV));
    Vesk_mg_copy(av, element, nullptr, index);
    if (!find_tie(av)) element->clear_flags(SvFlag::TEMP);
    element->lvalue().TYPE = LvalueKind::tied_array_element;
    // The proxy is its own target, so the address of that field can serve as the element's slot.
    // It lasts as long as the mortal proxy does.
    element->lvalue().TARG = element;
    return &element->lvalue().TARG;
}

SV** Vesk_av_fetch(AV* av, I32 index, bool create) {
    if (!resolve_index(av, index)) return nullptr;
    if (has_virtual_elements(av)) [[unlikely]]
        return virtual_element(av, index);
    if (index >= 0 && index <= av->fill()) {
        SV** slot = av->array() + index;
        // What is borrowed may have been freed by its owner.
        if (av->has(AvFlag::REIFY) && (!*slot || (*slot)->type() == SvType::Freed)) *slot = &VK_sv_undef;
        // The shared undef marks a hole. Its slot is not handed out, as the caller could then
        // write to a scalar that is used everywhere; with create set, a fresh scalar is stored
        // instead.
        if (*slot != &VK_sv_undef) return slot;
    }
    if (!create) return nullptr;
    if (index > HIGHEST_INDEX) Vesk_croak_memory_wrap();
    if (index >= av->fill()) require_writable(av);
    return Vesk_av_store(av, index, Vesk_newSV(0));
}

static void announce_store(AV* av, I32 index, SV* value) {
    bool is_delayed = false;
    for (MAGIC* mg = av->magic(); mg; mg = mg->next) {
        if (!is_container_magic(mg->MG_TYPE)) continue;
        // The shared undef cannot take magic that belongs to one element of one array.
        if (value != &VK_sv_undef) Vesk_sv_magic(value, av, element_magic_of(mg->MG_TYPE), nullptr, index);
        is_delayed |= VK_delaymagic && mg->MG_TYPE == MAGIC_ISA;
    }
    // While VK_delaymagic is set, a change to @ISA is only noted there and the array's set magic
    // is left for later.
    if (!is_delayed) return av->set_magic();
    VK_delaymagic |= DelayMagic::ISA;
}

static void lengthen(AV* av, I32 last_index) {
    // An owning array keeps its spare slots as holes, so moving fill is enough. A borrowing one
    // may have stale pointers there, which must not come into view. On the current stack the stack
    // pointer moves up as well.
    if (!av->owns_elements()) {
        if (av == VK_curstack && last_index > stack_height()) VK_stack_sp = VK_stack_base + last_index;
        make_holes(av->array() + av->fill() + 1, av->array() + last_index + 1);
    }
    av->fill() = last_index;
}

SV** Vesk_av_store(AV* av, I32 index, SV* value) {
    value = or_undef(value);
    if (!resolve_index(av, index)) return nullptr;
    if (find_tie(av)) [[unlikely]] {
        if (value != &VK_sv_undef) Vesk_mg_copy(av, value, nullptr, index);
        // Nothing went into the vector. As with the null for an index before the start, the value
        // has not been taken over by the array.
        return nullptr;
    }
    if (index >= av->fill()) require_writable(av);
    // Has to come before the store: reifying retains each element it finds, so the new value would
    // get one reference too many.
    own_elements(av);
    if (index > av->max()) Vesk_av_extend(av, index);
    if (index > av->fill()) lengthen(av, index);

    SV* old = std::exchange(av->array()[index], value);
    // A destructor could move the vector, and the caller is about to get an address in it.
    if (av->owns_elements() && old && old != &VK_sv_undef) old->REFCNT > 1 ? release(old) : push_temporary(old);
    if (av->has(SvFlag::SMG)) [[unlikely]]
        announce_store(av, index, value);
    return av->array() + index;
}

AV* Vesk_av_make(I32 count, SV** values) {
    AV* av = new_array();
    if (count <= 0) return av;
    if (count > HIGHEST_INDEX) Vesk_croak_memory_wrap();
    resize_vector(av, count - 1, false);
    bool is_guarded = false;
    for (SV* value : std::span(values, count)) {
        value = or_undef(value);
        if (!value->has(SvFlag::GMG)) [[likely]] {
            // Fill goes up one element at a time, so an array given up halfway holds just the
            // copies made so far.
            av->array()[++av->fill()] = new_copy(value, CONV_NO_STEAL);
            continue;
        }
        if (!std::exchange(is_guarded, true)) push_temporary(av);  // the fetch may die
        value->get_magic();
        // The copy is in the array before it is assigned to, so it is freed along with the array
        // if the assignment dies.
        SV* copy = av->array()[++av->fill()] = Vesk_newSV(0);
        copy->assign(value, CONV_NO_STEAL);
    }
    // A guarded array is already due to lose one reference with the temporaries, so the caller
    // needs another.
    return is_guarded ? retain(av) : av;
}

// A destructor may look at the array, or change it, between any two elements.
static void drop_top_element(AV* av) {
    // The slot and fill are updated before the release, so a destructor finds an array that no
    // longer has the element.
    SV* element = std::exchange(av->array()[av->fill()--], &VK_sv_undef);
    if (element != &VK_sv_undef) release(element);
}

// Drops elements from the top for as long as none of them can run code or free anything else, so that the array
// needs no care between two of them; stops below the first that may.
static void drop_plain_top_elements(AV* av, I32 last_index) {
    SV** elements = av->array();
    I32 index = av->fill();
    for (; index > last_index; index--) {
        SV* element = elements[index];
        if (element && element != &VK_sv_undef) {
            if (element->REFCNT > 1) {
                // Someone else still holds the element, so lowering the count frees nothing.
                element->REFCNT--;
            } else if (element->REFCNT == 1 && is_plain_to_free(element)) {
                free_plain_value(element);
            } else {
                break;
            }
        }
        elements[index] = &VK_sv_undef;
    }
    // Fill can wait until here because nothing in the loop runs code that could look at the array.
    av->fill() = index;
}

static void drop_elements_above(AV* av, I32 last_index) {
    if (av->fill() <= last_index) return;
    if (!av->owns_elements()) {
        av->fill() = last_index;
        return;
    }
    // Fill is read again each time, as a destructor may have changed it. With ten plain elements
    // except an object at 4, the first pass drops 9 to 5, the object goes by itself, and the
    // second pass drops 3 to 0.
    while (av->fill() > last_index) {
        drop_plain_top_elements(av, last_index);
        if (av->fill() > last_index) drop_top_element(av);
    }
}

// Whether dropping the element may run code or free more than the element itself, and so reach the array. A plain
// string or number that nothing else holds is only given back.
static bool may_reach_back(const SV* element) {
    if (element->REFCNT > 1) return false;
    return element->type() > SvType::PVMG || element->has(SvFlag::ROK | SvFlag::MAGICAL | SvFlag::OBJECT);
}

// Drops the elements at the top for as long as none of them can reach the array, which then needs no holding. Holding
// costs as much as a few of these checks, so a long array is left to it.
static void drop_plain_elements(AV* av) {
    constexpr I32 SHORT_ARRAY_FILL = 7;
    if (av->fill() > SHORT_ARRAY_FILL || av->is_magical() || !av->owns_elements()) return;
    while (av->fill() >= 0) {
        const SV* top = av->array()[av->fill()];
        if (top && may_reach_back(top)) return;
        drop_top_element(av);
    }
}

// Runs an action that drops elements, with the array held: one of them may hold its last reference.
template <class Action>
static void holding(AV* av, Action action) {
    // An empty array without magic has nothing that could run code, so the scope is saved.
    if (av->fill() < 0 && !av->is_magical()) return action();
    enter_scope();
    release_at_scope_end(retain(av));
    action();
    leave_scope();
}

// The array must own its elements, since references are given back without asking. On false, the
// elements from the one that may run code downwards are still there.
bool emptied_plain_array(AV* av) {
    drop_plain_top_elements(av, -1);
    if (av->fill() >= 0) return false;
    // Max comes first: front_room is measured from array(), and resetting that beforehand would
    // make it 0 and lose those slots.
    av->max() += front_room(av);
    av->array() = av->fields().ALLOC;
    return true;
}

void Vesk_av_clear(AV* av) {
    require_writable(av);
    drop_plain_elements(av);
    holding(av, [av] {
        if (av->has(SvFlag::RMG)) {
            if (VK_delaymagic && av->magic()->MG_TYPE == MAGIC_ISA) {
                VK_delaymagic |= DelayMagic::ISA;
            } else {
                Vesk_mg_clear(av);
            }
        }
        drop_elements_above(av, -1);
        av->max() += front_room(av);
        av->array() = av->fields().ALLOC;
    });
}

void Vesk_av_undef(AV* av) {
    holding(av, [av] {
        if (find_tie(av)) Vesk_av_fill(av, -1);
        drop_elements_above(av, -1);
        // Frees from ALLOC, because array() may point past the start of the allocation.
        Vesk_mfree(av->fields().ALLOC);
        av->array() = av->fields().ALLOC = nullptr;
        av->max() = -1;
        // Runs after the vector is gone, so magic finds an empty array.
        if (av->has(SvFlag::RMG)) Vesk_mg_clear(av);
    });
}

void Vesk_av_fill(AV* av, I32 last_index) {
    last_index = std::max(last_index, -1);
    if (MAGIC* tie = find_tie(av)) {
        // For -1 the unsigned sum wraps round to 0, the size of an empty array.
        Vesk_magic_methcall(av, tie, "STORESIZE", TIE_DISCARD, 1, mortal_unsigned(static_cast<UV>(last_index) + 1));
    } else if (last_index > av->max()) {
        // Storing the shared undef at the last index makes Vesk_av_store grow the vector and move
        // fill.
        Vesk_av_store(av, last_index, &VK_sv_undef);
    } else {
        holding(av, [=] {
            last_index > av->fill() ? lengthen(av, last_index) : drop_elements_above(av, last_index);
            av->set_magic();
        });
    }
}

I32 Vesk_av_len(AV* av) { return has_virtual_elements(av) ? Vesk_mg_size(av) : av->fill(); }

void Vesk_av_push(AV* av, SV* value) {
    require_writable(av);
    if (MAGIC* tie = find_tie(av)) {
        Vesk_magic_methcall(av, tie, "PUSH", TIE_DISCARD, 1, value);
    } else {
        Vesk_av_store(av, av->fill() + 1, value);
    }
}

static SV* take_from_tie(AV* av, MAGIC* tie, const char* method) {
    return Vesk_newSVsv(Vesk_magic_methcall(av, tie, method, 0, 0));
}

SV* Vesk_av_pop(AV* av) {
    require_writable(av);
    if (MAGIC* tie = find_tie(av)) return take_from_tie(av, tie, "POP");
    if (av->fill() < 0) return &VK_sv_undef;
    // The slot gives up its element without a release, so an owning array's reference passes to
    // the caller. An empty array gives the shared undef instead.
    SV* element = std::exchange(av->array()[av->fill()--], &VK_sv_undef);
    av->set_magic();
    return element;
}

SV* Vesk_av_shift(AV* av) {
    require_writable(av);
    if (MAGIC* tie = find_tie(av)) return take_from_tie(av, tie, "SHIFT");
    if (av->fill() < 0) return &VK_sv_undef;
    SV* element = take_first_element(av);
    av->set_magic();
    return element;
}

void Vesk_av_unshift(AV* av, I32 count) {
    require_writable(av);
    if (MAGIC* tie = find_tie(av)) {
        Vesk_magic_methcall(av, tie, "UNSHIFT", TIE_DISCARD | TIE_UNDEF_ARGS, count);
        return;
    }
    if (count <= 0) return;
    // Written as a subtraction so that the check itself cannot overflow.
    if (count > HIGHEST_INDEX - av->fill()) Vesk_croak_memory_wrap();
    own_elements(av);
    if (count > front_room(av)) {
        // Room is left for as many again as there are, so that the next ones move nothing.
        I32 distance = count + std::max(av->fill(), 0);
        // Closing the front room first makes array() equal ALLOC, so the move below is counted
        // from the true start. Adding 2 in front of 4 elements without front room gives a distance
        // of 5: two slots are used at once and three stay free for later calls.
        close_front_room(av);
        Vesk_av_extend(av, av->fill() + distance);
        memmove(av->array() + distance, av->array(), av->elements().size_bytes());
        make_holes(av->array(), av->array() + distance);
        av->fill() += distance;
        av->move_start(distance);
    }
    av->move_start(-count);
    // The new slots are holes, which the caller fills, as Vesk_av_create_and_unshift_one does.
    make_holes(av->array(), av->array() + count);
}

static SV* delete_virtual_element(AV* av, I32 index) {
    SV* element = *virtual_element(av, index);
    Vesk_mg_clear(element);
    if (!find_magic(element, MAGIC_TIEDELEM)) return nullptr;
    // Without the element magic the proxy is an ordinary scalar, so reading the result does not go
    // back to the tied object.
    Vesk_sv_unmagic(element, MAGIC_TIEDELEM);
    return element;
}

SV* Vesk_av_delete(AV* av, I32 index, I32 flags) {
    require_writable(av);
    if (!resolve_index(av, index)) return nullptr;
    if (has_virtual_elements(av)) return delete_virtual_element(av, index);
    if (index > av->fill()) return nullptr;

    // Needed before the element is taken out: the release or mortal below gives up a reference
    // that a borrowing array does not have.
    own_elements(av);
    SV* element = std::exchange(av->array()[index], &VK_sv_undef);
    // Deleting the last element also drops the holes below it: with a value, a hole and a value,
    // deleting index 2 leaves one element.
    if (index == av->fill()) {
        while (av->fill() >= 0 && av->array()[av->fill()] == &VK_sv_undef) av->fill()--;
    }
    av->set_magic();
    if (!(flags & AV_DISCARD)) return av->owns_elements() ? mortal(element) : element;
    if (av->owns_elements() && element != &VK_sv_undef) release(element);
    return nullptr;
}

static bool tied_element_exists(AV* av, I32 index) {
    SV* element = Vesk_sv_newmortal();
    Vesk_mg_copy(av, element, nullptr, index);
    MAGIC* mg = find_magic(element, MAGIC_TIEDELEM);
    SV* answer = Vesk_sv_newmortal();
    if (mg) Vesk_magic_existspack(answer, mg);
    return answer->truth();
}

bool Vesk_av_exists(AV* av, I32 index) {
    bool counts_from_end = index < 0;
    if (!resolve_index(av, index)) return false;
    // A null slot and the shared undef are holes; a scalar of its own that happens to be undefined
    // does exist.
    if (!has_virtual_elements(av)) return index <= av->fill() && or_undef(av->array()[index]) != &VK_sv_undef;
    // A negative index that came out within the size counts as present without asking the magic.
    if (counts_from_end && index >= 0) return true;
    return find_tie(av) ? tied_element_exists(av, index) : index <= av->last_index();
}

void Vesk_av_reify(AV* av) {
    if (av->owns_elements()) return;
    // An owning array has holes in the slots outside its elements, while a borrowing one may have
    // anything there. The elements then get a reference each, and those already freed become holes
    // too.
    make_holes(av->fields().ALLOC, av->array());
    make_holes(av->array() + av->fill() + 1, av->array() + av->max() + 1);
    for (SV*& element : av->elements()) {
        bool is_hole = !element || element == &VK_sv_undef || element->type() == SvType::Freed;
        element = is_hole ? &VK_sv_undef : retain(element);
    }
    av->clear_flags(AvFlag::REIFY);
    av->set_flags(AvFlag::REAL);
}

void Vesk_av_create_and_push(AV** av, SV* value) {
    if (!*av) *av = new_array();
    Vesk_av_push(*av, value);
}

SV** Vesk_av_create_and_unshift_one(AV** av, SV* value) {
    if (!*av) *av = new_array();
    Vesk_av_unshift(*av, 1);
    return Vesk_av_store(*av, 0, value);
}

// One magic record serves both accessors below, MG_OBJ for one and MG_LEN for the other, so
// whichever is called first creates it.
static MAGIC* S_array_aux_magic(AV* av) {
    if (MAGIC* mg = find_magic(av, MAGIC_ARYLEN_P)) return mg;
    MAGIC* mg = Vesk_sv_magicext(av, nullptr, MAGIC_ARYLEN_P, builtin_vtable(MagicVtable::arylen_p), nullptr, 0);
    mg->MG_FLAGS |= MgFlag::REFCOUNTED;
    return mg;
}

SV** Vesk_av_arylen_p(AV* av) { return &S_array_aux_magic(av)->MG_OBJ; }
I32* Vesk_av_iter_p(AV* av) { return &S_array_aux_magic(av)->MG_LEN; }

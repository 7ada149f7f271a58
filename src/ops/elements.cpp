// Elements and slices of arrays and hashes: fetching, localising, deleting and asking for them.
#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "ops/operands.h"

static bool has_method(HV* stash, const char* name) { return Vesk_gv_fetchmethod_autoload(stash, name, true); }

bool can_preserve_absence(SV* container) {
    if (!container->has(SvFlag::RMG) || find_magic(container, MAGIC_ENV)) return true;
    MAGIC* tie = find_tie(container);
    // Magic that is no tie, such as that of $#array or @ISA, leaves the elements where they are.
    if (!tie) return true;
    SV* object = tie_object(container, tie);
    return object->is_object_reference() && has_method(object->rv()->blessing(), "EXISTS") &&
           has_method(object->rv()->blessing(), "DELETE");
}

namespace {

// An array's and a hash's element answer to the same words, so that each operator is written once.
struct ArrayElement {
    AV* container;
    I32 index;

    ArrayElement(SV* av, SV* subscript) : container(av->as<AV>()), index(index_of(or_undef(subscript))) {}

    // An unsigned number beyond the signed range lies beyond every array; it does not count from the end.
    static I32 index_of(SV* subscript) {
        I32 index = subscript->integer();
        return index < 0 && subscript->has_all(SvFlag::pIOK | SvFlag::IsUV) ? IV_MAX : index;
    }

    bool exists() const { return Vesk_av_exists(container, index); }
    SV** slot(bool create) const { return Vesk_av_fetch(container, index, create); }
    SV* remove(bool discard) const { return Vesk_av_delete(container, index, discard ? AV_DISCARD : 0); }
    void save(SV** slot, U32 flags) const { Vesk_save_aelem_flags(container, index, slot, flags); }
    void localize(SV** slot) const { save(slot, SAVE_ELEM_SET_MAGIC); }
    void delete_at_scope_end() const { Vesk_save_adelete(container, index); }
    bool can_be_deferred() const { return index > container->last_index(); }
    [[noreturn]] void refuse_creation() const { Vesk_die(VK_no_aelem, index); }

    SV* deferred() const {
        SV* stand_in = new_lvalue(LvalueKind::deferred_element, container);
        stand_in->lvalue().TARGOFF = index;
        stand_in->lvalue().TARGLEN = 1;
        return stand_in;
    }
};

// What stands for a magical key, such as `$1`, once its get-magic has run: a plain string is kept as its bytes alone,
// which costs far less than a copy of the magical scalar. Other values, and tainted ones, are copied as they are.
SV* key_after_fetch(SV* subscript) {
    if ((subscript->FLAGS & (SvFlag::pPOK | SvFlag::ROK)) == SvFlag::pPOK && !VK_tainted)
        return mortal_string(subscript->pv_view(), subscript->is_utf8());
    SV* copy = Vesk_sv_newmortal();
    Vesk_sv_setsv_flags(copy, subscript, CONV_ASSIGN_NO_MAGIC);
    return copy;
}

// A key is read once.
SV* key_fetched_once(SV* subscript) {
    if (!subscript->has(SvFlag::GMG)) [[likely]]
        return subscript;
    subscript->get_magic();
    return key_after_fetch(subscript);
}

struct HashElement {
    HV* container;
    SV* key;

    HashElement(SV* hv, SV* subscript) : container(hv->as<HV>()), key(key_fetched_once(or_undef(subscript))) {
        // `local` uses the key several times, up to the end of the scope: it must be the same text each time.
        if (!key->has(SvFlag::PUBLIC_FORMS) && is_localizing() && !find_tie(hv)) key = mortal_text_of(key, CONV_NONE);
    }

    bool exists() const { return container->exists(key); }
    SV** slot(bool create) const {
        U32 hash = key->is_shared_key() && !key->len() ? shared_key_of(key)->hash : 0;
        HE* entry = container->fetch_entry(key, create, hash);
        return entry ? &entry->value : nullptr;
    }
    SV* remove(bool discard) const {
        U32 action = discard ? HV_ACT_DELETE | HV_ACT_DISCARD : HV_ACT_DELETE;
        return static_cast<SV*>(Vesk_hv_common(container, key, nullptr, 0, 0, action, nullptr, 0));
    }
    void save(SV** slot, U32 flags) const { Vesk_save_helem_flags(container, key, slot, flags); }
    // SPECIAL says that an assignment follows, so the undefined value need not be stored first.
    void localize(SV** slot) const { save(slot, VK_op->has(OpFlag::SPECIAL) ? 0u : SAVE_ELEM_SET_MAGIC); }
    void delete_at_scope_end() const { Vesk_save_hdelete(container, key); }
    bool can_be_deferred() const { return true; }
    [[noreturn]] void refuse_creation() const { Vesk_die(VK_no_helem_sv, key); }

    SV* deferred() const {
        SV* stand_in = new_lvalue(LvalueKind::deferred_element, container, mortal(Vesk_newSVsv(key)));
        stand_in->lvalue().TARGLEN = 1;
        return stand_in;
    }
};

}  // namespace

static bool holds_value(SV** slot) { return slot && *slot && *slot != &VK_sv_undef; }

template <class Element>
static SV** created_slot(const Element& element) {
    SV** slot = element.slot(true);
    if (!holds_value(slot)) element.refuse_creation();
    return slot;
}

template <class Element>
static SV* localized_element(const Element& element, bool can_preserve) {
    bool existed = !can_preserve || element.exists();
    SV** slot = created_slot(element);
    SV* container = element.container;
    if (container->type() == SvType::PVHV && container->as<HV>()->name() && (*slot)->is_glob()) {
        Vesk_save_gp((*slot)->as<GV>(), !VK_op->has(OpFlag::SPECIAL));
    } else if (existed) {
        element.localize(slot);
    } else {
        element.delete_at_scope_end();
    }
    return *slot;
}

template <class Element>
static SV* element_to_modify(const Element& element) {
    if (is_localizing()) return localized_element(element, can_preserve_absence(element.container));
    bool defers = VK_op->has_private(OpPrivate::LVAL_DEFER) && element.can_be_deferred();
    SV** slot = defers ? element.slot(false) : created_slot(element);
    if (!holds_value(slot)) return element.deferred();
    return vivify_kind() ? Vesk_vivify_ref(*slot, vivify_kind()) : *slot;
}

// A tied container's element is fetched now, while the order of evaluation is still the program's.
static SV* element_to_read(const SV* container, SV** slot) {
    SV* sv = slot ? or_undef(*slot) : &VK_sv_undef;
    if (container->has(SvFlag::RMG)) sv->get_magic();
    return sv;
}

template <class Element>
static SV* element_for_op(const Element& element) {
    return is_lvalue_use() ? element_to_modify(element) : element_to_read(element.container, element.slot(false));
}

// The element at an index of an array's own storage, when it is there; else null.
static SV* element_in(std::span<SV*> elements, I32 index) {
    if (static_cast<U32>(index) >= elements.size()) return nullptr;
    SV* sv = elements[index];
    return sv == &VK_sv_undef ? nullptr : sv;
}

// The element of an array without magic, when it is there; else null.
static SV* stored_element(const AV* av, I32 index) {
    return av->has(SvFlag::RMG) ? nullptr : element_in(av->elements(), index);
}

// A loop that walks an array by a fixed step, as a sieve does, waits on memory for each element's slot and then for
// the scalar in it, once the step is longer than the processor's own prefetching follows. An element op notes the index
// that it last took, in a small table by the op's address, and asks for the slot eight steps on and for the scalar four
// steps on, whose slot was asked for four turns before. A wrong guess costs only the asking, as when two ops share an
// entry: an index that wraps round is still checked against the array's size. An array short enough to stay in the
// caches is not asked about at all.
namespace {
std::array<U32, 64> last_indexes;
}  // namespace

[[gnu::always_inline]] static inline void fetch_elements_ahead(const OP* op, const AV* av, U32 index) {
    constexpr size_t CACHED_SIZE = 16384;  // elements of an array that stays in the caches, and is left alone
    constexpr unsigned OP_ALIGNMENT_BITS = 4;
    std::span<SV*> elements = av->elements();
    if (elements.size() < CACHED_SIZE) return;
    U32& last = last_indexes[(reinterpret_cast<uintptr_t>(op) >> OP_ALIGNMENT_BITS) % last_indexes.size()];
    U32 step = index - std::exchange(last, index);
    constexpr U32 FOLLOWED_STEPS = 16;  // fewer elements than this on or back, the processor follows by itself
    if (step + (FOLLOWED_STEPS - 1) < 2 * FOLLOWED_STEPS - 1) return;
    if (U32 slot = index + 8 * step; slot < elements.size()) __builtin_prefetch(&elements[slot]);
    if (U32 scalar = index + 4 * step; scalar < elements.size()) __builtin_prefetch(elements[scalar], 1);
}

OP* Vesk_pp_aelemfast() {
    OP* op = VK_op;
    AV* av = op->is(OP_AELEMFAST_LEX) ? op->target()->as<AV>() : op->as<SVOP>()->gv()->ensure_av();
    if (SV* sv = stored_element(av, op->private_bits)) [[likely]]
        return Stack().finish_push(sv);

    bool modifies = op->has(OpFlag::MOD);
    SV** slot = Vesk_av_fetch(av, op->private_bits, modifies);
    SV* sv = modifies && slot ? *slot : element_to_read(av, slot);
    return Stack().finish_push(sv);
}

// Whether an element that exists is all that the op needs.
static bool takes_element_as_it_is(const SV* sv, const OP* op = VK_op) {
    if (!op->has_private(OpPrivate::INTRO | OpPrivate::DEREF)) [[likely]]
        return true;
    return !op->has_private(OpPrivate::INTRO) && (sv->FLAGS & (SvFlag::ROK | SvFlag::GMG)) == SvFlag::ROK;
}

[[gnu::noinline]] static SV* general_array_element(SV* av, SV* index) {
    if (index->is_reference() && !index->has(SvFlag::GMG) && !index->is_overloaded()) {
        Vesk_ck_warner(WARN_MISC, "Use of reference \"%-p\" as array index", index);
    }
    return element_for_op(ArrayElement(av, index));
}

OP* Vesk_pp_aelem() {
    Stack stack;
    SV* index = stack.pop();
    SV* av = stack.top();
    if (av->type() != SvType::PVAV) [[unlikely]]
        return stack.finish(&VK_sv_undef);
    SV* sv = index->has(SvFlag::IOK) ? stored_element(av->as<AV>(), index->iv()) : nullptr;
    if (sv) fetch_elements_ahead(VK_op, av->as<AV>(), index->iv());
    return stack.finish(sv && takes_element_as_it_is(sv) ? sv : general_array_element(av, index));
}

// The element that `element`, the op of `$array[$index]` of a lexical array whose op is `array`, takes at once: one
// that is there and needs nothing more; else null. The index is left in `index`.
template <OperandKind index_kind>
[[gnu::always_inline]] static inline SV* element_at_once(const OP* array, const OP* element, SV*& index) {
    AV* av = array->target()->as<AV>();
    index = operand_of_kind<index_kind>(array->next);
    SV* sv = index->has(SvFlag::IOK) ? stored_element(av, index->iv()) : nullptr;
    if (sv) fetch_elements_ahead(element, av, index->iv());
    return sv && takes_element_as_it_is(sv, element) ? sv : nullptr;
}

// `$array[$index]` of a lexical array, with a lexical or a constant index as it was compiled.
template <NextOp expected, OperandKind index_kind>
static OP* element_of_simple_operands() {
    OP* op = operator_of_operands<Vesk_pp_aelem, index_kind>();
    if (!op) [[unlikely]]
        return push_first_operand();
    SV* index = nullptr;
    SV* sv = element_at_once<index_kind>(VK_op, op, index);
    if (!sv) [[unlikely]]
        return run_operator(op, VK_op->target(), index);
    return push_for_next_op<expected>(op, sv);
}

// The ops of `$array[$index] = NUMBER` from the array's on, as compiled, once the constant is pushed: the element op
// runs unless its element `sv` is at hand, and the assignment is left to its own op.
template <OperandKind index_kind>
[[gnu::cold]] [[gnu::noinline]] static OP* assign_constant_to_element(SV* sv) {
    const OP* array = VK_op->next;
    OP* element = array->next->next;
    push_item(VK_op->as<SVOP>()->sv);
    if (!sv) return run_operator(element, array->target(), operand_of_kind<index_kind>(array->next));
    push_item(sv);
    return element->next;
}

// `$array[$index] = NUMBER`, as in a sieve, runs from the constant's op, which comes first: while the array's op is
// still the element of an assignment as compiled, and the element takes the number as a plain copy, the five ops take
// one turn of the run loop and the constant is never pushed.
template <OperandKind index_kind>
static OP* constant_into_element() {
    const OP* array = VK_op->next;
    OP* element = array->ppaddr == element_of_simple_operands<NextOp::assignment, index_kind>
                      ? operator_of_operands<Vesk_pp_aelem, index_kind>(array)
                      : nullptr;
    if (!element) [[unlikely]]
        return Vesk_pp_const();
    SV* value = VK_op->as<SVOP>()->sv;
    SV* index = nullptr;
    SV* sv = element_at_once<index_kind>(array, element, index);
    const OP* assignment = element->next;
    if (!sv || assignment->ppaddr != Vesk_pp_sassign || !took_plain_assignment(assignment, sv, value)) [[unlikely]]
        return assign_constant_to_element<index_kind>(sv);
    // The result of a statement of its own is taken by nobody, and only the statement's end would take it away.
    if (assignment->want() != GIMME_VOID) push_item(sv);
    return run_untraced_at_once(assignment->next);
}

OpFunction constant_into_element_function(const OP* assignment) {
    const OP* constant = assignment->is(OP_SASSIGN) ? assignment->first_kid() : nullptr;
    if (!constant || constant->ppaddr != Vesk_pp_const || !constant->is(OP_CONST)) return nullptr;
    U32 content = constant->as<SVOP>()->sv->FLAGS & (SvFlag::CONTENT | SvFlag::MAGICAL);
    const OP* array = constant->next;
    const OP* element = array && array->next ? array->next->next : nullptr;
    if ((content != SvFlag::INTEGER && content != SvFlag::NUMBER) || !element || element->next != assignment ||
        constant->sibling != element)
        return nullptr;
    if (array->ppaddr == element_of_simple_operands<NextOp::assignment, OperandKind::lexical>)
        return constant_into_element<OperandKind::lexical>;
    if (array->ppaddr == element_of_simple_operands<NextOp::assignment, OperandKind::constant>)
        return constant_into_element<OperandKind::constant>;
    return nullptr;
}

// The value of a shared key in a hash without magic, when the key is there and stands for a value.
[[gnu::always_inline]] static inline SV* value_of_shared_key(const HV* hv, const SV* key) {
    if (hv->has(SvFlag::MAGICAL | SvFlag::READONLY)) return nullptr;
    HE* entry = hv->entry_by_address(shared_key_of(key));
    return entry && entry->value && !entry->value->is_immortal() ? entry->value : nullptr;
}

// A constant key is a shared one, and so is nearly always found by its address.
[[gnu::always_inline]] static inline SV* element_of_shared_key(const HV* hv, const SV* key) {
    if (!key->has(SvFlag::POK) || !key->is_shared_key()) return nullptr;
    return value_of_shared_key(hv, key);
}

// Whether the element of a key of plain bytes can be looked up in place: the hash has no magic, and the op has none of
// the general uses, which are localising unless the caller says more. An op that defers creation, as for the arguments
// of a call, takes an element that is there as it stands, and leaves an absent one to the general way; so does an op
// that vivifies, unless its caller finds the element a reference already.
static bool takes_plain_lookup(const HV* hv, U8 general_uses = OpPrivate::INTRO) {
    return !hv->has(SvFlag::MAGICAL | SvFlag::READONLY) && !VK_op->has_private(general_uses);
}

// The element is the entry's value, or undef for a read of an absent key. Null sends the rest the general way, which
// also creates.
[[gnu::always_inline]] static inline SV* element_of_bytes(HV* hv, std::string_view bytes, U32 hash, U32 spelling = 0) {
    bool modifies = is_lvalue_use();
    if (modifies) hv->prefetch_shared_chain(hash);
    std::optional<HE*> found = hv->entry_of_bytes(bytes, hash, spelling);
    if (!found) return nullptr;
    HE* entry = *found;
    if (!entry) return modifies ? nullptr : &VK_sv_undef;
    return entry->value && !entry->value->is_immortal() ? entry->value : nullptr;
}

// The bytes that a key of characters below 256 is stored as, which are its own when it is all ASCII; nothing when a
// character is above, or the key does not fit the room.
static std::optional<std::string_view> narrowed_key(std::string_view text, std::span<char> room) {
    const U8* at = as_bytes(text.data());
    const U8* end = at + text.size();
    const U8* first_other = skip_ascii(at, end);
    if (first_other == end) return text;
    if (text.size() > room.size()) return std::nullopt;
    char* to = std::copy(at, first_other, room.data());
    for (at = first_other; at < end;) {
        if (utf8_is_invariant(*at)) {
            *to++ = static_cast<char>(*at++);
        } else if (*at <= 0xC3 && utf8_starts_pair(at, end)) {
            *to++ = static_cast<char>(utf8_take_pair(at));
        } else {
            return std::nullopt;
        }
    }
    return std::string_view(room.data(), to - room.data());
}

// A key of characters, as a word cut from text of characters is, is looked up by the bytes that it is stored as.
[[gnu::noinline]] static SV* element_of_characters(HV* hv, SV* key) {
    constexpr size_t SHORT_KEY = 64;
    char room[SHORT_KEY];
    std::optional<std::string_view> bytes = narrowed_key(key->pv_view(), room);
    if (!bytes || !takes_plain_lookup(hv)) return nullptr;
    return element_of_bytes(hv, *bytes, hash_of(*bytes), KeyFlag::DOWNGRADED);
}

[[gnu::always_inline]] static inline SV* element_of_plain_key(HV* hv, SV* key) {
    constexpr U32 KEY_TRAITS = SvFlag::POK | SvFlag::GMG | SvFlag::UTF8;
    U32 traits = key->FLAGS & KEY_TRAITS;
    if (traits == (SvFlag::POK | SvFlag::UTF8)) return element_of_characters(hv, key);
    if (traits != SvFlag::POK || !takes_plain_lookup(hv)) return nullptr;
    U32 hash = key->is_shared_key() && !key->len() ? shared_key_of(key)->hash : hash_of(key->pv_view());
    return element_of_bytes(hv, key->pv_view(), hash);
}

// A magical key, such as `$1`, is fetched once. A value of plain bytes is then looked up as a plain key would be,
// and anything else goes the general way with the value that was fetched.
[[gnu::noinline]] static SV* element_of_magical_key(SV* hv, SV* key) {
    key->get_magic();
    constexpr U32 KEY_TRAITS = SvFlag::pPOK | SvFlag::ROK | SvFlag::UTF8;
    if ((key->FLAGS & KEY_TRAITS) == SvFlag::pPOK &&
        takes_plain_lookup(hv->as<HV>(), OpPrivate::INTRO | OpPrivate::DEREF)) {
        std::string_view bytes = key->pv_view();
        if (SV* sv = element_of_bytes(hv->as<HV>(), bytes, hash_of(bytes))) return sv;
    }
    return element_for_op(HashElement(hv, key_after_fetch(key)));
}

// `$reference->[CONSTANT]` and `$reference->{CONSTANT}`, read, run from their dereference, and so does
// `$reference->[$index]` of a lexical or package scalar such as `$_`, which nothing else changes before the element
// takes it: when the reference is to a plain container that has the element, the three ops take one turn of the run
// loop. The chain stays as it was, and anything else takes it one op at a time.
static const SV* constant_index_of(const OP* op) {
    if (op->ppaddr != Vesk_pp_const) return nullptr;
    const SV* index = op->as<SVOP>()->sv;
    return index && (index->FLAGS & (SvFlag::IOK | SvFlag::IsUV | SvFlag::MAGICAL)) == SvFlag::IOK && index->iv() >= 0
               ? index
               : nullptr;
}

// A key that was made a shared one when the tree was finished is a string of type PV, which is neither a glob nor a
// pattern: the flags alone tell.
static const SV* constant_key_of(const OP* op) {
    constexpr U32 SHARED_KEY = static_cast<U32>(SvType::PV) | SvFlag::POK | SvFlag::READONLY | SvFlag::FAKE;
    if (op->ppaddr != Vesk_pp_const) return nullptr;
    const SV* key = op->as<SVOP>()->sv;
    return key && (key->FLAGS & (SvFlag::TYPE | SHARED_KEY)) == SHARED_KEY ? key : nullptr;
}

// The container that a reference plainly refers to, if it is of the type.
static SV* plain_referent(const SV* reference, SvType type) {
    if ((reference->FLAGS & (SvFlag::ROK | SvFlag::GMG)) != SvFlag::ROK) return nullptr;
    SV* container = reference->rv();
    return container->type() == type && !container->has(SvFlag::OVERLOAD) ? container : nullptr;
}

[[gnu::always_inline]] static inline SV* element_at_constant_index(SV* av, const OP* subscript) {
    const SV* index = constant_index_of(subscript);
    return index ? stored_element(av->as<AV>(), index->iv()) : nullptr;
}

// The index that a scalar's op pushes, when it is a plain integer as it stands: no magic waits to be run on it, and
// an absent package scalar or an undefined one goes the general way, which makes or warns.
static const SV* scalar_index_of(const OP* op) {
    const SV* index = nullptr;
    if (op->ppaddr == Vesk_pp_padsv) {
        index = op->target();
    } else if (op->ppaddr == Vesk_pp_gvsv) {
        index = op->as<SVOP>()->gv()->sv();
    }
    return index && (index->FLAGS & (SvFlag::IOK | SvFlag::MAGICAL)) == SvFlag::IOK ? index : nullptr;
}

// An index that is unsigned or negative is left to the general way, as the element op leaves it.
[[gnu::always_inline]] static inline SV* element_at_scalar_index(SV* av, const OP* subscript) {
    const SV* index = scalar_index_of(subscript);
    SV* sv = index ? stored_element(av->as<AV>(), index->iv()) : nullptr;
    if (sv) fetch_elements_ahead(subscript->next, av->as<AV>(), index->iv());
    return sv;
}

[[gnu::always_inline]] static inline SV* element_at_constant_key(SV* hv, const OP* subscript) {
    const SV* key = constant_key_of(subscript);
    return key ? value_of_shared_key(hv->as<HV>(), key) : nullptr;
}

// The element that the ops from `dereference` on take from a reference, when it is there and they are as they were.
template <SvType container_type, OpFunction element_function, SV* (*element_at)(SV*, const OP*)>
[[gnu::always_inline]] static inline SV* subscripted_element(const SV* reference, const OP* dereference) {
    OP* subscript = dereference->next;
    SV* container = plain_referent(reference, container_type);
    if (!container || subscript->next->ppaddr != element_function || !ops_may_run_at_once()) [[unlikely]]
        return nullptr;
    return element_at(container, subscript);
}

// The op after the element's, which the dereference runs from.
static OP* after_element(const OP* dereference) { return dereference->next->next->next; }

template <SvType container_type, OpFunction element_function, SV* (*element_at)(SV*, const OP*)>
static OP* element_by_dereference() {
    SV* sv = subscripted_element<container_type, element_function, element_at>(*VK_stack_sp, VK_op);
    if (!sv) [[unlikely]]
        return Vesk_pp_rv2av();
    *VK_stack_sp = sv;
    return after_element(VK_op);
}

// The element that a fused dereference at `op` takes from the reference, as it would in its own turn; null when the op
// is no such dereference, or leaves the element to the general way.
static SV* element_by_fused_dereference(const SV* reference, const OP* op) {
    if (op->ppaddr == element_by_dereference<SvType::PVHV, Vesk_pp_helem, element_at_constant_key>)
        return subscripted_element<SvType::PVHV, Vesk_pp_helem, element_at_constant_key>(reference, op);
    if (op->ppaddr == element_by_dereference<SvType::PVAV, Vesk_pp_aelem, element_at_constant_index>)
        return subscripted_element<SvType::PVAV, Vesk_pp_aelem, element_at_constant_index>(reference, op);
    return nullptr;
}

// `$_->[CONSTANT]` and `$a->{CONSTANT}`, of a package scalar, as in a `map` or a sort block, run from the scalar's op,
// which comes before the dereference: the four ops take one turn of the run loop.
template <SvType container_type, OpFunction element_function, SV* (*element_at)(SV*, const OP*)>
static OP* element_of_package_scalar() {
    constexpr OpFunction dereference_function = element_by_dereference<container_type, element_function, element_at>;
    const OP* dereference = VK_op->next;
    const SV* reference = VK_op->as<SVOP>()->gv()->sv();
    SV* sv = reference && dereference->ppaddr == dereference_function
                 ? subscripted_element<container_type, element_function, element_at>(reference, dereference)
                 : nullptr;
    if (!sv) [[unlikely]]
        return Vesk_pp_gvsv();
    push_item(sv);
    return after_element(dereference);
}

// `$object->{CONSTANT}` and `$lexical->[CONSTANT]` run from the lexical's op in the same way, read or to be modified,
// as in `$lexical->[CONSTANT] -= $d`: a modified element's dereference keeps its own function.
template <SvType container_type, OpFunction element_function, SV* (*element_at)(SV*, const OP*),
          OpFunction dereference_function = element_by_dereference<container_type, element_function, element_at>>
static OP* element_of_lexical() {
    const OP* dereference = VK_op->next;
    SV* sv = dereference->ppaddr == dereference_function
                 ? subscripted_element<container_type, element_function, element_at>(VK_op->target(), dereference)
                 : nullptr;
    if (!sv) [[unlikely]]
        return Vesk_pp_padsv();
    push_item(sv);
    return after_element(dereference);
}

// A hash element that a call's arguments defer, such as the invocant of `$self->{left}->size`, is one that is there
// taken as it stands, as a read takes it; an absent one is left to the general way, which defers it.
static bool is_read_or_deferred(const OP* element) {
    constexpr U8 SPECIAL_USES = OpPrivate::INTRO | OpPrivate::DEREF | OpPrivate::LVAL_DEFER | OpPrivate::MAYBE_LVSUB;
    if (element->is(OP_HELEM) && element->has_private(OpPrivate::LVAL_DEFER))
        return !element->has_private(SPECIAL_USES & ~OpPrivate::LVAL_DEFER);
    return !element->has(OpFlag::MOD) && !element->has_private(SPECIAL_USES);
}

// The op that runs for a subscript: a package scalar such as `$_` lies below the null op of a dereference that was
// taken away.
static const OP* running_subscript(const OP* subscript) {
    if (!subscript->is(OP_NULL) || !subscript->has(OpFlag::KIDS)) return subscript;
    const OP* kid = subscript->first_kid();
    return kid && !kid->sibling && kid->is(OP_GVSV) ? kid : subscript;
}

// The dereference of `$reference->[...]` or `$reference->{...}`, when its ops are in the plain shape: null otherwise.
// Its function is the caller's to check, and the subscript that runs is the op after it.
static const OP* plain_dereference(const OP* element) {
    bool is_array = element->is(OP_AELEM);
    if (!is_array && !element->is(OP_HELEM)) return nullptr;
    const OP* dereference = element->as<UNOP>()->first;
    const OP* subscript = dereference ? dereference->sibling : nullptr;
    if (!subscript || subscript->sibling) return nullptr;
    const OP* running = running_subscript(subscript);
    if (dereference->next != running || running->next != element) return nullptr;
    bool is_plain = dereference->is(is_array ? OP_RV2AV : OP_RV2HV) && dereference->has(OpFlag::REF) &&
                    !dereference->has_private(OpPrivate::INTRO);
    return is_plain ? dereference : nullptr;
}

// The dereference of an element read.
static const OP* dereference_of_read(const OP* element) {
    const OP* dereference = is_read_or_deferred(element) ? plain_dereference(element) : nullptr;
    return dereference && !dereference->has(OpFlag::MOD) ? dereference : nullptr;
}

// The dereference of an element to be modified, such as `$r->[3]` in `$r->[3] -= $d`, that takes the element as it
// is when it is there: neither localised nor vivified itself.
static const OP* dereference_of_modified(const OP* element) {
    bool is_plain = element->has(OpFlag::MOD) && !element->has_private(OpPrivate::INTRO | OpPrivate::DEREF);
    return is_plain ? plain_dereference(element) : nullptr;
}

// A lexical or package scalar that is read as it stands, as an index.
static bool is_plain_scalar_index(const OP* op) {
    constexpr U8 SPECIAL_USES = OpPrivate::INTRO | OpPrivate::DEREF | OpPrivate::PAD_STATE | OpPrivate::LVAL_DEFER;
    bool is_scalar =
        (op->is(OP_PADSV) && op->ppaddr == Vesk_pp_padsv) || (op->is(OP_GVSV) && op->ppaddr == Vesk_pp_gvsv);
    return is_scalar && !op->has_private(SPECIAL_USES) && !op->has(OpFlag::MOD | OpFlag::REF | OpFlag::KIDS);
}

OpFunction constant_element_function(const OP* element) {
    bool is_array = element->is(OP_AELEM);
    const OP* dereference = dereference_of_read(element);
    if (!dereference || dereference->ppaddr != Vesk_pp_rv2av) return nullptr;
    const OP* subscript = dereference->next;
    if (is_array && is_plain_scalar_index(subscript))
        return element_by_dereference<SvType::PVAV, Vesk_pp_aelem, element_at_scalar_index>;
    if (is_array)
        return constant_index_of(subscript)
                   ? element_by_dereference<SvType::PVAV, Vesk_pp_aelem, element_at_constant_index>
                   : nullptr;
    // The key becomes a shared one only after this, when the tree is finished.
    return subscript->ppaddr == Vesk_pp_const
               ? element_by_dereference<SvType::PVHV, Vesk_pp_helem, element_at_constant_key>
               : nullptr;
}

// The only kid of an op, looking through the null op that a taken-away dereference of a glob leaves.
static const OP* only_kid(const OP* op) {
    const OP* kid = op->first_kid();
    if (!kid || kid->sibling) return nullptr;
    return kid->is(OP_NULL) ? only_kid(kid) : kid;
}

// `$_[0]{name}` in an accessor, or `f($_[1])`: an element of a package array at a constant index that is made a
// reference or handed to a call, which the peephole pass leaves as four ops. While they are as compiled, the glob's op
// takes what the element's own op would take at once, an element that is there and needs nothing more, and the run
// loop goes on after the element, or after the field that a fused dereference takes from it at once, as in an
// accessor; anything else runs the ops one by one.
static OP* element_of_glob_array() {
    const OP* dereference = VK_op->next;
    const OP* subscript = dereference->next;
    const OP* element = subscript->next;
    const GV* gv = VK_op->as<SVOP>()->gv();
    bool is_as_compiled = dereference->ppaddr == Vesk_pp_rv2av && element->ppaddr == Vesk_pp_aelem &&
                          !gv->has(SvFlag::GMG) && gv->av() && ops_may_run_at_once();
    SV* sv = is_as_compiled ? element_at_constant_index(gv->av(), subscript) : nullptr;
    if (!sv || !takes_element_as_it_is(sv, element)) [[unlikely]]
        return Vesk_pp_gv();
    OP* next = element->next;
    if (SV* field = element_by_fused_dereference(sv, next)) {
        push_item(field);
        return after_element(next);
    }
    push_item(sv);
    return next;
}

OpFunction glob_array_element_function(const OP* glob) {
    const OP* dereference = glob->next;
    const OP* subscript = dereference ? dereference->next : nullptr;
    const OP* element = subscript ? subscript->next : nullptr;
    if (!glob->is(OP_GV) || glob->ppaddr != Vesk_pp_gv || !glob->as<SVOP>()->gv()->is_glob() || !element ||
        !element->is(OP_AELEM) || element->ppaddr != Vesk_pp_aelem || element->has_private(OpPrivate::INTRO))
        return nullptr;
    bool is_plain = plain_dereference(element) == dereference && dereference->ppaddr == Vesk_pp_rv2av &&
                    only_kid(dereference) == glob && constant_index_of(subscript);
    return is_plain ? element_of_glob_array : nullptr;
}

// The function of a lexical's op that takes `$lexical->[CONSTANT]`, `$lexical->[$index]` or `$lexical->{CONSTANT}`
// to be modified.
static OpFunction modified_element_function(const OP* element) {
    const OP* dereference = dereference_of_modified(element);
    if (!dereference || dereference->ppaddr != Vesk_pp_rv2av) return nullptr;
    const OP* subscript = dereference->next;
    if (element->is(OP_AELEM) && element->ppaddr == Vesk_pp_aelem && is_plain_scalar_index(subscript))
        return element_of_lexical<SvType::PVAV, Vesk_pp_aelem, element_at_scalar_index, Vesk_pp_rv2av>;
    if (element->is(OP_AELEM))
        return element->ppaddr == Vesk_pp_aelem && constant_index_of(subscript)
                   ? element_of_lexical<SvType::PVAV, Vesk_pp_aelem, element_at_constant_index, Vesk_pp_rv2av>
                   : nullptr;
    return element->ppaddr == Vesk_pp_helem && subscript->ppaddr == Vesk_pp_const
               ? element_of_lexical<SvType::PVHV, Vesk_pp_helem, element_at_constant_key, Vesk_pp_rv2av>
               : nullptr;
}

OpFunction scalar_element_function(const OP* scalar) {
    bool is_lexical = scalar->ppaddr == Vesk_pp_padsv && scalar->is(OP_PADSV);
    if ((!is_lexical && scalar->ppaddr != Vesk_pp_gvsv) || scalar->has_private(OpPrivate::INTRO)) return nullptr;
    const OP* dereference = scalar->next;
    const OP* element = dereference && dereference->next ? dereference->next->next : nullptr;
    if (!element || only_kid(dereference) != scalar || element->first_kid() != dereference) return nullptr;
    // An element that a call's arguments defer is taken as a read takes it; one to be modified has a way of its own.
    if (is_lexical && !is_read_or_deferred(element)) return modified_element_function(element);
    OpFunction dereference_function = constant_element_function(element);
    if (dereference_function == element_by_dereference<SvType::PVAV, Vesk_pp_aelem, element_at_constant_index>) {
        return is_lexical ? element_of_lexical<SvType::PVAV, Vesk_pp_aelem, element_at_constant_index>
                          : element_of_package_scalar<SvType::PVAV, Vesk_pp_aelem, element_at_constant_index>;
    }
    if (dereference_function == element_by_dereference<SvType::PVAV, Vesk_pp_aelem, element_at_scalar_index>) {
        return is_lexical ? element_of_lexical<SvType::PVAV, Vesk_pp_aelem, element_at_scalar_index>
                          : element_of_package_scalar<SvType::PVAV, Vesk_pp_aelem, element_at_scalar_index>;
    }
    if (dereference_function == element_by_dereference<SvType::PVHV, Vesk_pp_helem, element_at_constant_key>) {
        return is_lexical ? element_of_lexical<SvType::PVHV, Vesk_pp_helem, element_at_constant_key>
                          : element_of_package_scalar<SvType::PVHV, Vesk_pp_helem, element_at_constant_key>;
    }
    return nullptr;
}

// A subscript such as `$_` takes the form that it runs in, a package scalar's op, only after the scalar that holds the
// reference has been seen, so that scalar's function is chosen again when the element is.
OpFunction scalar_element_function_for(const OP* element, OP*& scalar) {
    const OP* dereference = element->is(OP_AELEM) ? plain_dereference(element) : nullptr;
    if (!dereference || !dereference->next->is(OP_GVSV)) return nullptr;
    scalar = const_cast<OP*>(only_kid(dereference));
    return scalar ? scalar_element_function(scalar) : nullptr;
}

const OP* constant_element_of_package_scalar(const OP* scalar) {
    if (!scalar->is(OP_GVSV) || scalar->has_private(OpPrivate::INTRO)) return nullptr;
    const OP* dereference = scalar->next;
    const OP* element = dereference && dereference->next ? dereference->next->next : nullptr;
    if (!element || element->first_kid() != dereference || only_kid(dereference) != scalar) return nullptr;
    if (dereference_of_read(element) != dereference || element->has_private(OpPrivate::LVAL_DEFER)) return nullptr;

    const OP* subscript = dereference->next;
    bool is_array = element->is(OP_AELEM);
    OpFunction scalar_function = is_array
                                     ? element_of_package_scalar<SvType::PVAV, Vesk_pp_aelem, element_at_constant_index>
                                     : element_of_package_scalar<SvType::PVHV, Vesk_pp_helem, element_at_constant_key>;
    OpFunction dereference_function =
        is_array ? element_by_dereference<SvType::PVAV, Vesk_pp_aelem, element_at_constant_index>
                 : element_by_dereference<SvType::PVHV, Vesk_pp_helem, element_at_constant_key>;
    bool is_as_compiled = (scalar->ppaddr == Vesk_pp_gvsv || scalar->ppaddr == scalar_function) &&
                          (dereference->ppaddr == Vesk_pp_rv2av || dereference->ppaddr == dereference_function) &&
                          element->ppaddr == (is_array ? Vesk_pp_aelem : Vesk_pp_helem);
    bool has_constant = is_array ? constant_index_of(subscript) != nullptr : constant_key_of(subscript) != nullptr;
    return is_as_compiled && has_constant ? element : nullptr;
}

[[gnu::noinline]] static SV* general_hash_element(SV* hv, SV* key) {
    if (key->has(SvFlag::GMG)) return element_of_magical_key(hv, key);
    return element_for_op(HashElement(hv, key));
}

// The element that the running op takes from a hash.
[[gnu::always_inline]] static inline SV* hash_element(SV* hv, SV* key) {
    SV* sv = element_of_shared_key(hv->as<HV>(), key);
    if (!sv) sv = element_of_plain_key(hv->as<HV>(), key);
    return sv && takes_element_as_it_is(sv) ? sv : general_hash_element(hv, key);
}

OP* Vesk_pp_helem() {
    Stack stack;
    SV* key = pop_value(stack);
    SV* hv = stack.top();
    if (hv->type() != SvType::PVHV) [[unlikely]]
        return stack.finish(&VK_sv_undef);
    return stack.finish(hash_element(hv, key));
}

// What a key pushes; null when a package scalar does not exist yet and its op has to make it.
static SV* key_value(const OP* op) { return op->is(OP_GVSV) ? op->as<SVOP>()->gv()->sv() : operand_value(op); }

// `$hash{$key}` of a lexical hash. The element op is the running one from here on, for its flags and its messages.
template <NextOp expected>
static OP* hash_element_of_simple_operands() {
    OP* op = operator_of_simple_operands<Vesk_pp_helem>();
    SV* key = op ? key_value(VK_op->next) : nullptr;
    if (!key) [[unlikely]]
        return push_first_operand();
    SV* hv = VK_op->target();
    VK_op = op;
    return push_for_next_op<expected>(op, hash_element(hv, key));
}

// What the op after an element's was compiled as. It is checked again when the element is taken.
static NextOp expected_next_op(const OP* element) {
    const OP* next = element->next;
    if (!next) return NextOp::other;
    if (next->is(OP_SASSIGN)) return NextOp::assignment;
    return next->is(OP_AND) || next->is(OP_OR) || next->is(OP_COND_EXPR) ? NextOp::branch : NextOp::other;
}

template <OperandKind index_kind>
static OpFunction array_element_function_for(const OP* element) {
    switch (expected_next_op(element)) {
        case NextOp::assignment: return element_of_simple_operands<NextOp::assignment, index_kind>;
        case NextOp::branch: return element_of_simple_operands<NextOp::branch, index_kind>;
        default: return element_of_simple_operands<NextOp::other, index_kind>;
    }
}

OpFunction array_element_function(const OP* element) {
    const OP* index = element->as<UNOP>()->first->sibling;
    return index && index->is(OP_CONST) ? array_element_function_for<OperandKind::constant>(element)
                                        : array_element_function_for<OperandKind::lexical>(element);
}

OpFunction hash_element_function(const OP* element) {
    switch (expected_next_op(element)) {
        case NextOp::assignment: return hash_element_of_simple_operands<NextOp::assignment>;
        case NextOp::branch: return hash_element_of_simple_operands<NextOp::branch>;
        default: return hash_element_of_simple_operands<NextOp::other>;
    }
}

template <class Element>
static void fetch_slice(SV* container, std::span<SV*> subscripts) {
    bool modifies = is_lvalue_use();
    bool localizes = modifies && is_localizing();
    bool can_preserve = localizes && can_preserve_absence(container);
    for (SV*& item : subscripts) {
        Element element(container, item);
        if (localizes) {
            item = localized_element(element, can_preserve);
        } else {
            SV** slot = modifies ? created_slot(element) : element.slot(false);
            item = slot ? or_undef(*slot) : &VK_sv_undef;
        }
    }
}

static OP* finish_slice(Stack stack, I32 mark) {
    return VK_op->gimme() == GIMME_LIST ? stack.finish() : finish_with_last(stack, mark);
}

static void extend_for_slice(AV* av, std::span<SV*> indexes) {
    I32 highest = -1;
    for (SV* index : indexes) {
        if (index && index->is_signed_integer()) highest = std::max(highest, index->iv());
    }
    if (highest > av->max()) Vesk_av_extend(av, highest);
}

// Most slices take elements that are there, of an array without magic that owns them, for reading or for assigning
// to. The first subscript that asks for more sends it and the rest the general way: taking the ones before it had no
// other effect. A borrowed element, as in @_, may have been freed by its owner, which the general way looks for.
static void fetch_array_slice(AV* av, std::span<SV*> subscripts) {
    if (is_localizing() || av->has(SvFlag::RMG) || !av->owns_elements()) [[unlikely]]
        return fetch_slice<ArrayElement>(av, subscripts);
    std::span<SV*> elements = av->elements();
    for (size_t i = 0; i < subscripts.size(); i++) {
        SV* subscript = subscripts[i];
        SV* sv = subscript && subscript->has(SvFlag::IOK) ? element_in(elements, subscript->iv()) : nullptr;
        if (!sv) [[unlikely]]
            return fetch_slice<ArrayElement>(av, subscripts.subspan(i));
        subscripts[i] = sv;
    }
}

OP* Vesk_pp_aslice() {
    Stack stack;
    SV* av = stack.pop();
    I32 mark = pop_mark();
    if (av->type() == SvType::PVAV) {
        if (is_localizing() && is_lvalue_use()) extend_for_slice(av->as<AV>(), stack.above(mark));
        fetch_array_slice(av->as<AV>(), stack.above(mark));
    }
    return finish_slice(stack, mark);
}

OP* Vesk_pp_hslice() {
    Stack stack;
    SV* hv = stack.pop();
    I32 mark = pop_mark();
    if (hv->type() == SvType::PVHV) fetch_slice<HashElement>(hv, stack.above(mark));
    return finish_slice(stack, mark);
}

// Deletes an element until the scope ends, and gives its value.
template <class Element>
static SV* S_delete_local(const Element& element) {
    bool existed = !can_preserve_absence(element.container) || element.exists();
    bool is_tied = find_tie(element.container);
    SV* sv = is_tied ? *created_slot(element) : retain(element.remove(false));
    if (!existed || !sv) {
        if (!is_tied) release(sv);
        element.delete_at_scope_end();
        return &VK_sv_undef;
    }
    element.save(&sv, SAVE_ELEM_KEEP_OLD);
    SV* value = Vesk_sv_mortalcopy(sv);
    if (is_tied) Vesk_mg_clear(sv);
    return value;
}

template <class Element>
static void delete_elements(SV* container, std::span<SV*> subscripts, bool discard) {
    for (SV*& item : subscripts) {
        Element element(container, item);
        item = is_localizing() ? S_delete_local(element) : or_undef(element.remove(discard));
    }
}

OP* Vesk_pp_delete() {
    Stack stack;
    bool is_slice = VK_op->has_private(OpPrivate::SLICE);
    if (!is_slice) std::swap(stack.top(), stack.peek(1));  // now it looks like a slice of one
    SV* container = stack.pop();
    I32 mark = is_slice ? pop_mark() : stack.height() - 1;
    bool discard = VK_op->gimme() == GIMME_VOID;

    if (container->type() == SvType::PVHV) {
        delete_elements<HashElement>(container, stack.above(mark), discard);
    } else if (container->type() != SvType::PVAV) {
        Vesk_die("Not a HASH reference");
    } else if (VK_op->has(OpFlag::SPECIAL)) {
        delete_elements<ArrayElement>(container, stack.above(mark), discard);
    } else if (!is_slice || is_localizing()) {
        Vesk_die("panic: avhv_delete no longer supported");
    }
    if (!discard) return finish_slice(stack, mark);
    stack.cut_to(mark);
    return stack.finish();
}

static bool sub_exists(SV* name) {
    HV* stash = nullptr;
    GV* gv = nullptr;
    return Vesk_sv_2cv(name, &stash, &gv, LOOKUP_EXISTING) || (gv && gv->is_glob() && gv->own_cv());
}

OP* Vesk_pp_exists() {
    Stack stack;
    if (VK_op->has_private(OpPrivate::EXISTS_SUB)) return stack.finish(boolean_sv(sub_exists(stack.top())));

    SV* subscript = stack.pop();
    SV* container = stack.top();
    if (container->type() == SvType::PVHV) return stack.finish(boolean_sv(HashElement(container, subscript).exists()));
    if (container->type() != SvType::PVAV) Vesk_die("Not a HASH reference");
    return stack.finish(boolean_sv(VK_op->has(OpFlag::SPECIAL) && ArrayElement(container, subscript).exists()));
}

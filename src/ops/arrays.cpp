// Reshaping arrays: push, pop, shift, unshift and splice.
#include <algorithm>
#include <cstring>

#include "ops/operands.h"
#include "values/sv/internal.h"

static AV* S_array_arg(SV* operand) {
    if (operand->type() == SvType::PVAV) [[likely]]
        return operand->as<AV>();
    operand->get_magic();
    if (!operand->is_reference_to(SvType::PVAV)) Vesk_die("Not an ARRAY reference");
    if (operand->rv()->is_blessed()) Vesk_die("Not an unblessed ARRAY reference");
    return operand->rv()->as<AV>();
}

// Hands the whole list to the tie object, which takes the array's place in it.
static void call_tied_with_list(AV* av, MAGIC* tie, const char* method, I32 mark) {
    VK_stack_base[mark + 1] = tie_object(keep_alive(av), tie);
    push_mark(mark);
    enter_scope();
    Vesk_call_method(method, CALL_SCALAR | CALL_DISCARD);
    leave_scope();
}

[[gnu::always_inline]] static inline void append_copies(AV* av, std::span<SV*> items) {
    if (av->is_readonly() && !items.empty()) Vesk_croak_no_modify();
    for (SV* item : items) {
        SV* copy = new_copy_in_line(item);
        if (!av->append_in_place(copy)) Vesk_av_store(av, av->fill() + 1, copy);
    }
}

// An array with set-magic, such as @ISA, hears of the new elements once, when all are in.
[[gnu::cold]] static void push_items_with_magic(AV* av, std::span<SV*> items) {
    enter_delayed_magic_scope();
    append_copies(av, items);
    if (VK_delaymagic & DelayMagic::ISA) av->set_magic();
    leave_scope();
}

[[gnu::always_inline]] static inline void push_items(AV* av, std::span<SV*> items) {
    if (av->has(SvFlag::SMG)) [[unlikely]]
        return push_items_with_magic(av, items);
    append_copies(av, items);
}

static void unshift_items(AV* av, std::span<SV*> items) {
    Vesk_av_unshift(av, items.size());
    for (I32 index = 0; SV * item : items) Vesk_av_store(av, index++, new_copy(item));
}

template <auto add>
[[gnu::always_inline]] static inline OP* add_items(const char* tie_method) {
    I32 mark = pop_mark();
    std::span<SV*> operands = Stack().above(mark);
    AV* av = S_array_arg(operands[0]);
    if (MAGIC* tie = find_tie(av)) [[unlikely]] {
        call_tied_with_list(av, tie, tie_method, mark);
    } else {
        add(av, operands.subspan(1));
    }
    Stack stack{VK_stack_base + mark};
    bool count_is_wanted = VK_op->want() != GIMME_VOID || VK_op->has_private(OpPrivate::TARGET_MY);
    return count_is_wanted ? stack.finish_push(target_integer(av->size())) : stack.finish();
}

OP* Vesk_pp_push() { return add_items<push_items>("PUSH"); }
OP* Vesk_pp_unshift() { return add_items<unshift_items>("UNSHIFT"); }

// What a shift or a pop gives for the element it took: an array that owns its elements hands it to the temporaries.
static SV* given_by(AV* av, SV* element) {
    element = or_undef(element);
    return av->owns_elements() ? mortal(element) : element;
}

[[gnu::cold]] static SV* shifted_the_long_way(AV* av) { return given_by(av, shift_element(av)); }

// @_ mostly borrows its elements, and then the shift gives one without more ado: its slot needs no hole.
[[gnu::always_inline]] static inline SV* shifted(AV* av) {
    if (av->has(SvFlag::MAGICAL | SvFlag::READONLY | AvFlag::REAL) || av->fill() < 0) [[unlikely]]
        return shifted_the_long_way(av);
    return or_undef(take_first_element<false>(av));
}

OP* Vesk_pp_shift() {
    Stack stack;
    AV* av = VK_op->has(OpFlag::SPECIAL) ? VK_defgv->ensure_av() : S_array_arg(stack.pop());
    return stack.finish_push(VK_op->is(OP_SHIFT) ? shifted(av) : given_by(av, Vesk_av_pop(av)));
}

// How `my $x = shift;` is used: for its value, where the caller's context decides; as a statement, which the compiler
// knew; or as a whole statement whose own op runs just before the shift, and has set the stack to the innermost
// frame's height, where the shift leaves it and the next statement would set it again.
enum class ShiftUse { value, statement, whole_statement };

// What `my $x = shift;` gives once the new lexical has its value: as a statement, nothing that anybody takes.
template <ShiftUse use>
[[gnu::always_inline]] static inline OP* finish_shift_into_lexical(SV* target, OP* assignment) {
    if (use == ShiftUse::value && assignment->want() != GIMME_VOID) [[unlikely]] {
        push_item(target);
        return assignment->next;
    }
    return run_next_untraced_statement(assignment->next, use == ShiftUse::whole_statement);
}

// The copy of `my $x = shift;` that is more than a plain number or reference: a plain string or undef in line, anything
// else by the assignment as it stands, on the argument and the new lexical.
template <ShiftUse use>
[[gnu::noinline]] static OP* assign_shifted(SV* element, SV* target, OP* assignment) {
    if (!target->has(SvFlag::TEMP) && (target->took_plain_string(element) || target->took_plain_undef(element)))
        return finish_shift_into_lexical<use>(target, assignment);
    Stack stack;
    stack.reserve(2);
    stack.push_reserved(element);
    stack.push_reserved(target);
    stack.store();
    VK_op = assignment;
    return Vesk_pp_sassign();
}

// `my $x = shift;` run by the shift: the first argument goes straight into the new lexical, and the assignment is
// then run as it stands.
template <ShiftUse use>
static OP* shift_into_new_lexical() {
    OP* lexical = VK_op->next;
    OP* assignment = lexical->next;
    if (lexical->ppaddr != Vesk_pp_padsv || assignment->ppaddr != Vesk_pp_sassign || !ops_may_run_at_once())
        [[unlikely]]
        return Vesk_pp_shift();
    SV* element = shifted(VK_defgv->ensure_av());
    SV* target = lexical->target();
    reserve_save_words(SHORT_LEXICAL_WORDS);
    push_short_lexical_entry(lexical->targ);
    if (!new_lexical_took_plain_value(target, element) && !renewed_lexical_took_plain_value(target, element))
        return assign_shifted<use>(element, target, assignment);
    return finish_shift_into_lexical<use>(target, assignment);
}

OpFunction shift_into_lexical_function(const OP* shift, const OP* previous) {
    constexpr U8 SPECIAL_USES = OpPrivate::DEREF | OpPrivate::PAD_STATE | OpPrivate::LVAL_DEFER;
    if (!shift->is(OP_SHIFT) || !shift->has(OpFlag::SPECIAL) || shift->has(OpFlag::KIDS)) return nullptr;
    const OP* lexical = shift->next;
    const OP* assignment = lexical ? lexical->next : nullptr;
    if (!assignment || !lexical->is(OP_PADSV) || !assignment->is(OP_SASSIGN)) return nullptr;
    if (!lexical->has_private(OpPrivate::INTRO) || lexical->has_private(SPECIAL_USES)) return nullptr;
    if (!has_short_lexical_entry(lexical->targ)) return nullptr;
    if (assignment->has_private(OpPrivate::BACKWARDS) || assignment->first_kid() != shift) return nullptr;
    if (shift->sibling != lexical || lexical->sibling || lexical->has(OpFlag::KIDS)) return nullptr;
    if (shift->ppaddr != Vesk_pp_shift) return nullptr;
    if (assignment->want() != GIMME_VOID) return shift_into_new_lexical<ShiftUse::value>;
    bool is_whole = previous && previous->next == shift && previous->ppaddr == Vesk_pp_nextstate;
    return is_whole ? shift_into_new_lexical<ShiftUse::whole_statement> : shift_into_new_lexical<ShiftUse::statement>;
}

namespace {

struct Gap {
    I32 offset;
    I32 length;
};

}  // namespace

// The arguments are read before the array is measured, because their magic may change it.
static Gap gap_to_splice(AV* av, std::span<SV*> arguments) {
    IV given_offset = arguments.empty() ? 0 : or_undef(arguments[0])->integer();
    I64 length = arguments.size() > 1 ? or_undef(arguments[1])->integer() : IV_MAX;
    if (given_offset > av->fill() + 1 && arguments.size() > 1)
        Vesk_ck_warner(WARN_MISC, "splice() offset past end of array");

    I32 size = av->fill() + 1;
    I32 offset = given_offset < 0 ? given_offset + size : std::min(given_offset, size);
    if (offset < 0) Vesk_die(VK_no_aelem, given_offset);
    if (length < 0) length += size - offset;
    return {offset, static_cast<I32>(std::clamp<I64>(length, 0, size - offset))};
}

static void move_elements(SV** to, SV** from, I32 count) {
    if (count > 0) memmove(to, from, count * sizeof(SV*));
}

// Changes the gap's size by moving the shorter of its two sides. Room at the end has been made already.
static void resize_gap(AV* av, Gap gap, I32 new_length) {
    I32 growth = new_length - gap.length;
    I32 after = av->fill() + 1 - (gap.offset + gap.length);
    SV** elements = av->array();
    if (growth == 0) return;
    if (gap.offset < after && growth <= elements - av->fields().ALLOC) {
        move_elements(elements - growth, elements, gap.offset);
        if (growth < 0) std::fill_n(elements, -growth, &VK_sv_undef);
        av->array() -= growth;
        av->max() += growth;
    } else {
        move_elements(elements + gap.offset + new_length, elements + gap.offset + gap.length, after);
        if (growth < 0) std::fill_n(elements + av->fill() + 1 + growth, -growth, &VK_sv_undef);
    }
    av->fill() += growth;
}

static void make_room_for_splice(AV* av, Gap gap, I32 growth) {
    I32 after = av->fill() + 1 - (gap.offset + gap.length);
    bool fits_in_front = gap.offset < after && growth <= av->array() - av->fields().ALLOC;
    if (!fits_in_front && av->fill() + growth > av->max()) Vesk_av_extend(av, av->fill() + growth);
}

OP* Vesk_pp_splice() {
    Stack stack;
    I32 mark = pop_mark();
    AV* av = S_array_arg(VK_stack_base[mark + 1]);
    std::span<SV*> arguments = stack.above(mark + 1);
    Gimme gimme = VK_op->gimme();
    if (MAGIC* tie = find_tie(av)) {
        return Vesk_tied_method("SPLICE", VK_stack_base + mark, av, tie, U32{gimme} | TIED_VALUES_ON_STACK,
                                arguments.size());
    }
    if (av->is_readonly()) Vesk_croak_no_modify();

    // The new items may be the array's own, so they are copied before anything moves.
    std::span<SV*> new_items = arguments.subspan(std::min<size_t>(arguments.size(), 2));
    for (SV*& item : new_items) push_temporary(item = Vesk_newSVsv(or_undef(item)));
    I32 new_count = new_items.size();
    Gap gap = gap_to_splice(av, arguments);
    if (new_count && av->needs_reifying()) Vesk_av_reify(av);
    make_room_for_splice(av, gap, new_count - gap.length);

    // What is removed waits above the operands, and is freed only when the array is whole again.
    I32 operands_top = stack.height();
    stack.reserve(gap.length);
    for (SV* element : av->elements().subspan(gap.offset, gap.length)) {
        stack.push_reserved(av->owns_elements() ? mortal(or_undef(element)) : or_undef(element));
    }
    resize_gap(av, gap, new_count);
    std::transform(VK_stack_base + operands_top + 1 - new_count, VK_stack_base + operands_top + 1,
                   av->array() + gap.offset, retain<SV>);

    move_elements(VK_stack_base + mark + 1, VK_stack_base + operands_top + 1, gap.length);
    stack.cut_to(mark + gap.length);
    stack.store();
    av->set_magic();
    return gimme == GIMME_LIST ? stack.finish() : finish_with_last(stack, mark);
}

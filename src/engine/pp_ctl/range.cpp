// The range operator: a list of integers or strings, or in scalar context the flip-flop.
#include <algorithm>
#include <optional>

#include "engine/pp_ctl/control.h"

static bool is_no_string(const SV* sv) {
    return sv->has(SvFlag::pIOK | SvFlag::pNOK) || (sv->is_defined() && !sv->has(SvFlag::pPOK));
}

// Two strings make a numeric range when both look like numbers, unless the first keeps a leading zero.
bool is_numeric_range(SV* left, SV* right) {
    if (is_no_string(left) || is_no_string(right)) return true;
    bool starts_numeric = left->is_defined() ? Vesk_looks_like_number(left) && *left->pv() != '0' : right->is_defined();
    return starts_numeric && (!right->is_defined() || Vesk_looks_like_number(right));
}

IntegerRange integer_range_of(SV* left, SV* right) {
    if (left->is_signed_integer() && right->is_signed_integer()) [[likely]]
        return {left->iv(), right->iv()};

    NV low = left->is_defined() ? left->number(CONV_NONE) : 0;
    NV high = right->is_defined() ? right->number(CONV_NONE) : 0;
    if (low > high && (low >= IV_MAX_PLUS_1 || low < IV_MIN)) return {1, 0};
    if (low < IV_MIN || high > IV_MAX) Vesk_die("Range iterator outside integer range");
    return {left->integer(CONV_NONE), right->integer(CONV_NONE)};
}

// Whether the range's items may be made as the map that takes them all needs them: no other loop than the standard
// one sees the ops, and no taint could reach an item made late.
static bool feeds_map_alone(const OP* flop, I64 count) {
    constexpr I64 LONG_RANGE = 1024;
    const OP* map = flop->next;
    if (count < LONG_RANGE || !map || !map->is(OP_MAPSTART) || map->ppaddr != Vesk_pp_grepstart) return false;
    return top_mark() == stack_height() && !VK_tainting && ops_may_run_at_once();
}

static void push_integers(const OP* flop, IntegerRange range) {
    constexpr I64 MOST_ITEMS = IV_MAX / sizeof(SV*);
    I64 count = I64{range.last} - range.first + 1;
    if (count <= 0) return;
    if (count > MOST_ITEMS - std::max(stack_height(), VK_tmps_ix)) Vesk_croak_memory_wrap();
    if (feeds_map_alone(flop, count)) {
        push_item(mortal_integer(range.first));
        return hand_range_to_map(flop->next, range.first + 1, static_cast<I32>(count - 1));
    }

    Stack stack;
    reserve_temporaries(count);
    stack.reserve(count);
    fill_with_mortal_integers({stack.sp + 1, static_cast<size_t>(count)}, range.first);
    stack.sp += count;
    stack.store();
}

static void push_strings(SV* left, SV* right) {
    std::string_view first = left->text(CONV_NONE);
    SV* current = mortal_string(first, left->is_utf8());
    std::string_view last = right->text(CONV_NONE);
    while (!current->has(SvFlag::pIOK | SvFlag::pNOK) && current->cur() <= last.size()) {
        push_item(current);
        if (current->pv_view() == last) break;
        current = mortal_string(current->pv_view(), current->is_utf8());
        Vesk_sv_inc(current);
    }
}

static bool wants_list(const OP* op) { return op->gimme() == GIMME_LIST; }

// A constant operand stands for a line number of the input.
static bool operand_holds(const OP* op, SV* operand) {
    if (!op->has_private(OpPrivate::LINENUM)) return is_true_item(operand);
    if (IO* input = io_of(VK_last_in_gv)) return operand->integer() == input->lines();
    GV* line_number = find_glob(".", LOOKUP_ADD | LOOKUP_UNQUALIFIED, SvType::PV);
    return line_number && line_number->sv() && operand->integer() == line_number->sv()->integer();
}

// The range op's target is the flip-flop's state, and the flip op's is its value.
OP* Vesk_pp_range() {
    LOGOP* range = VK_op->as<LOGOP>();
    return !wants_list(range) && range->target()->truth() ? range->other : range->next;
}

OP* Vesk_pp_flip() {
    UNOP* flip = VK_op->as<UNOP>();
    LOGOP* range = flip->first->as<LOGOP>();
    if (wants_list(flip)) return range->other;

    if (!operand_holds(flip, *VK_stack_sp)) {
        flip->target()->set_text("");
        return Stack().finish(flip->target());
    }
    range->target()->set_integer(1);
    if (flip->has(OpFlag::SPECIAL)) {  // three dots: the right side waits for the next time
        flip->target()->set_integer(1);
        return Stack().finish(flip->target());
    }
    flip->target()->set_integer(0);
    --VK_stack_sp;
    return range->other;
}

// Takes both ends off the stack and runs their get-magic. A string range is pushed at once; a numeric one is given.
static std::optional<IntegerRange> numeric_range_or_strings() {
    SV* right = pop_value();
    SV* left = pop_value();
    // Two integers without magic, the commonest ends, make a numeric range as they are.
    if (left->is_signed_integer() && right->is_signed_integer() && !((left->FLAGS | right->FLAGS) & SvFlag::GMG))
        [[likely]]
        return IntegerRange{left->iv(), right->iv()};
    left->get_magic();
    right->get_magic();
    if (is_numeric_range(left, right)) return integer_range_of(left, right);
    push_strings(left, right);
    return std::nullopt;
}

static void push_range_list(const OP* flop) {
    if (auto range = numeric_range_or_strings()) push_integers(flop, *range);
}

// The slice that a range is the only subscript of, with the lexical array's op before it, while they are as compiled.
static const OP* slice_after(const UNOP* flop) {
    const OP* array = flop->next;
    const OP* slice = array->next;
    bool is_as_compiled = array->ppaddr == Vesk_pp_padav && slice && slice->ppaddr == Vesk_pp_aslice;
    return is_as_compiled && ops_may_run_at_once() && wants_list(flop) ? slice : nullptr;
}

// Pushes the elements that a slice in list context takes for a range, when every one of them is there in an array
// without magic that owns them: what the slice itself takes without asking for more. False, with nothing pushed,
// for anything else, which the slice then takes the general way.
static bool pushed_stored_elements(const AV* av, IntegerRange range, const OP* slice) {
    if (slice->gimme() != GIMME_LIST || slice->has_private(OpPrivate::INTRO) || av->has(SvFlag::RMG) ||
        !av->owns_elements()) {
        return false;
    }
    if (range.last < range.first) return true;
    std::span<SV*> elements = av->elements();
    if (range.first < 0 || static_cast<size_t>(range.last) >= elements.size()) return false;
    std::span<SV*> taken = elements.subspan(range.first, range.last - range.first + 1);
    if (std::ranges::any_of(taken, [](const SV* sv) { return !sv || sv == &VK_sv_undef; })) return false;

    Stack stack;
    stack.reserve(static_cast<I32>(taken.size()));
    for (SV* sv : taken) stack.push_reserved(sv);
    stack.store();
    return true;
}

// `@lexical[FIRST .. LAST]`: the slice only reads each index of the range, so where it takes elements that are all
// there, the range is walked in place and no temporary is made for an index. The ops of the array and the slice are
// then done too. Anything else pushes the list, and they run as they would.
static OP* range_into_slice() {
    const UNOP* flop = VK_op->as<UNOP>();
    const OP* slice = slice_after(flop);
    if (!slice) [[unlikely]]
        return Vesk_pp_flop();
    auto range = numeric_range_or_strings();
    if (!range) return flop->next;
    if (!pushed_stored_elements(flop->next->target()->as<AV>(), *range, slice)) {
        push_integers(flop, *range);
        return flop->next;
    }
    pop_mark();
    return slice->next;
}

OpFunction range_slice_function(const OP* slice, OP*& flop) {
    const OP* mark = slice->is(OP_ASLICE) && slice->ppaddr == Vesk_pp_aslice ? slice->first_kid() : nullptr;
    const OP* subscript = mark && mark->is(OP_PUSHMARK) ? mark->sibling : nullptr;
    const OP* array = subscript ? subscript->sibling : nullptr;
    OP* range = subscript && subscript->is(OP_NULL) ? subscript->first_kid() : nullptr;
    if (!range || !array || array->sibling || !range->is(OP_FLOP) || range->ppaddr != Vesk_pp_flop) return nullptr;
    bool is_plain_array = array->is(OP_PADAV) && array->ppaddr == Vesk_pp_padav && array->has(OpFlag::REF) &&
                          !array->has_private(OpPrivate::INTRO);
    // The range's own null op may still stand between it and the array: the range's side is optimised after the slice.
    const OP* after_range = range->next && range->next->is(OP_NULL) ? range->next->next : range->next;
    if (!is_plain_array || after_range != array || array->next != slice) return nullptr;
    flop = range;
    return range_into_slice;
}

OP* Vesk_pp_flop() {
    UNOP* flop = VK_op->as<UNOP>();
    if (wants_list(flop)) {
        push_range_list(flop);
        return flop->next;
    }
    UNOP* flip = flop->first->as<UNOP>();
    SV* sequence_number = flip->target();
    Vesk_sv_inc(sequence_number);
    if (operand_holds(flop, *VK_stack_sp)) {
        flip->first->target()->set_integer(0);
        sequence_number->append("E0");
    }
    return Stack().finish(sequence_number);
}

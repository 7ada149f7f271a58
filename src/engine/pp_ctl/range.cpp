// The range operator: a list of integers or strings, or in scalar context the flip-flop.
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

static void push_integers(IntegerRange range) {
    constexpr I64 MOST_ITEMS = IV_MAX / sizeof(SV*);
    I64 count = I64{range.last} - range.first + 1;
    if (count <= 0) return;
    if (count > MOST_ITEMS - std::max(stack_height(), VK_tmps_ix)) Vesk_croak_memory_wrap();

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

static void push_range_list() {
    SV* right = pop_value();
    SV* left = pop_value();
    left->get_magic();
    right->get_magic();
    if (is_numeric_range(left, right)) {
        push_integers(integer_range_of(left, right));
    } else {
        push_strings(left, right);
    }
}

OP* Vesk_pp_flop() {
    UNOP* flop = VK_op->as<UNOP>();
    if (wants_list(flop)) {
        push_range_list();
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

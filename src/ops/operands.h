// What the data operators have in common: how they take their operands and where their results go.
#pragma once

#include "engine/pp_ctl/control.h"
#include "vesk/vesk.h"

// Where a binary operator writes: the left operand of the `op=` form, else its own target.
inline SV* binary_result() { return VK_op->is_assignment() ? VK_stack_sp[-1] : VK_op->target(); }

// The frame of an overloadable operator: compute(result, left, right) runs with the operands' get-magic done.
// The result's home is fixed first, because the overload attempt may put stand-ins in the operands' places.
template <class Compute>
[[gnu::always_inline]] inline OP* binary_op(Overload method, U32 flags, Compute compute) {
    SV* result = binary_result();
    if (overload_took_binary(method, flags)) return VK_op->next;

    Stack stack;
    SV* right = stack.pop();
    compute(result, stack.top(), right);
    return stack.finish(with_set_magic(result));
}

// What follows a test when that op does no more than branch on the answer: the plain `and` and `or` of most loop, `if`
// and `unless` conditions, or the `?:` of an `if` with an `else`. The test then takes the branch at once, rather than
// push an answer that the next op would only take off again. Another run loop is shown every op.
enum class Branching { none, on_true, on_false, either };

// How `next`, a test's next op, branches on the answer as it stands, whoever runs it.
[[gnu::always_inline]] inline Branching branching_of(const OP* next) {
    if (next->ppaddr == Vesk_pp_and && next->is(OP_AND)) return Branching::on_true;  // not `&&=`, which shares it
    if (next->ppaddr == Vesk_pp_cond_expr) return Branching::either;
    if (next->ppaddr == Vesk_pp_or && next->is(OP_OR)) return Branching::on_false;
    return Branching::none;
}

[[gnu::always_inline]] inline Branching branching_after(const OP* next) {
    if (!next || !ops_may_run_at_once()) [[unlikely]]
        return Branching::none;
    return branching_of(next);
}

// The op function that branches as `branching` does.
constexpr OpFunction branching_function(Branching branching) {
    switch (branching) {
        case Branching::on_true: return Vesk_pp_and;
        case Branching::on_false: return Vesk_pp_or;
        case Branching::either: return Vesk_pp_cond_expr;
        default: return nullptr;
    }
}

// Where the answer leads, as the next op would go. An `and` or `or` that does not branch leaves the answer as its own
// value: that is then put in `kept`. The caller has given the signals their turn, as the next op would first.
[[gnu::always_inline]] inline OP* branch_on_answer(const OP* next, Branching branching, bool truth, SV*& kept) {
    const LOGOP* choice = next->as<LOGOP>();
    switch (branching) {
        case Branching::on_true:
            if (truth) return choice->other;
            kept = &VK_sv_no;
            return choice->next;
        case Branching::on_false:
            if (!truth) return choice->other;
            kept = &VK_sv_yes;
            return choice->next;
        default: return truth ? choice->other : choice->next;
    }
}

// branching_after() for a test whose next op was the `and`, `or` or `?:` that it branches for, `compiled`, when its
// function was chosen, as in `return $z if $y >= $x` or `$n < 2 ? ...`: only whether that op still runs as it did is
// asked first. Its type was seen then, and a test's next op stays the one it was.
template <Branching compiled>
[[gnu::always_inline]] inline Branching branching_after_test(const OP* next) {
    if constexpr (compiled != Branching::none) {
        if (next->ppaddr == branching_function(compiled) && ops_may_run_at_once()) [[likely]]
            return compiled;
    }
    return branching_after(next);
}

// The value that an `and` or `or` leaves, pushed for `next`. Where that is the next statement, as after
// `return $z if $y >= $x;`, which would only take it off again, the statement begins at once instead. The signals,
// whose handlers may have changed the run loop, have had their turn since it was last asked.
[[gnu::always_inline]] inline OP* keep_answer(OP* next, SV* kept) {
    if (next && next->ppaddr == Vesk_pp_nextstate && ops_may_run_at_once()) [[likely]]
        return run_statement_in_line(next->as<COP>());
    push_item(kept);
    return next;
}

// Ends a test of `op` with its answer, which takes the place of the item on top of the stack.
template <Branching compiled = Branching::none>
[[gnu::always_inline]] inline OP* finish_test(Stack stack, const OP* op, bool truth) {
    OP* next = op->next;
    Branching branching = branching_after_test<compiled>(next);
    if (branching == Branching::none) [[unlikely]] {
        stack.top() = boolean_sv(truth);
        stack.store();
        return next;
    }
    check_signals();
    SV* kept = nullptr;
    OP* branch = branch_on_answer(next, branching, truth, kept);
    stack.drop();
    stack.store();
    return kept ? keep_answer(branch, kept) : branch;
}

[[gnu::always_inline]] inline OP* finish_test(Stack stack, bool truth) { return finish_test(stack, VK_op, truth); }

// Answers a test of `op` whose operands are already off the stack, as finish_test does.
template <Branching compiled = Branching::none>
[[gnu::always_inline]] inline OP* answer_test(const OP* op, bool truth) {
    OP* next = op->next;
    Branching branching = branching_after_test<compiled>(next);
    if (branching == Branching::none) [[unlikely]] {
        push_item(boolean_sv(truth));
        return next;
    }
    check_signals();
    SV* kept = nullptr;
    OP* branch = branch_on_answer(next, branching, truth, kept);
    return kept ? keep_answer(branch, kept) : branch;
}

// ---- Operators whose two operands are simple
//
// Such an operator runs from its first operand, which saves two turns of the run loop and the trip through the
// stack. The chain of ops stays as it was: a run loop that wants every op, an operand that has changed since, and every
// case off the common path go one op at a time again.

// A scalar assignment that is no more than copying a number, or a reference, into a plain scalar, done; it calls
// nothing. A reference assigned to a glob may make a sub of it, and goes the general way.
[[gnu::always_inline]] inline bool took_plain_assignment(const OP* assignment, SV* target, const SV* value) {
    if (assignment->has_private(OpPrivate::BACKWARDS) || target->has(SvFlag::TEMP)) return false;
    return target->took_plain_number(value) ||
           (!assignment->has_private(OpPrivate::CV_TO_GV) && target->took_plain_reference(value));
}

// A new scalar lexical, whose entry is on the save stack already, comes into scope with a plain number or a strong
// reference, as an ordinary assignment would give it: its flags lose their staleness in the store that marks the value.
// False when the lexical is a temporary or the value is more than that; the lexical is then in scope, holding what it
// held.
[[gnu::always_inline]] inline bool new_lexical_took_plain_value(SV* lexical, const SV* value) {
    constexpr U32 STALE = SvFlag::PADSTALE;
    // The commonest new lexical by far is an integer scalar whose last scope forgot the number it held: its flags are
    // known whole, so a plain integer settles it by one test of them and one store, with nothing of them to keep. Of
    // that type, the integer is the head's own value word.
    constexpr U32 FORGOTTEN_INTEGER = static_cast<U32>(SvType::IV) | SvFlag::PADMY | STALE;
    U32 content = value->FLAGS & (SvFlag::CONTENT | SvFlag::MAGICAL);
    if (content == SvFlag::INTEGER && lexical->FLAGS == FORGOTTEN_INTEGER && !VK_tainted) [[likely]] {
        lexical->value.integer = value->iv();
        lexical->FLAGS = (FORGOTTEN_INTEGER & ~STALE) | SvFlag::INTEGER;
        return true;
    }
    if (lexical->took_plain_number(value, STALE, SvFlag::TEMP) ||
        lexical->took_plain_reference(value, STALE, SvFlag::TEMP)) [[likely]]
        return true;
    lexical->clear_flags(SvFlag::PADSTALE);
    return false;
}

// A new scalar lexical of no type yet, as one that has never held a value or one renewed because a closure or a
// reference held it when its scope ended, which new_lexical_took_plain_value() left, only bringing it into scope. An
// integer or a reference is copied in all the same, and the lexical made of the type that the general assignment would
// give it. Out of line, for the assignments that would otherwise go the general way.
[[gnu::cold]] bool renewed_lexical_took_plain_value(SV* lexical, const SV* value);

// A new scalar lexical that new_lexical_took_plain_value() left, given a plain string that fits the buffer it kept from
// its last value, such as a class name passed to a constructor, copied in line.
[[gnu::always_inline]] inline bool new_lexical_took_plain_string(SV* lexical, const SV* value) {
    return lexical->took_plain_string(value, false, SvFlag::TEMP);
}

// The same for a plain string that fits the buffer that the scalar has, or an undefined value; out of line, for the
// less common values of an assignment that took_plain_assignment() leaves.
[[gnu::noinline]] bool took_plain_text_assignment(SV* target, const SV* value);

// Runs the op that comes next at once, as the run loop would, which saves a turn of it. Only an op whose own work is
// done may end this way, and never into a chain of such ops that leads back to it: where the compiler makes no tail
// call of it, as in the sanitizing build, each would take more of the machine stack. A run loop other than the standard
// one is shown every op: this form is for a caller that has just seen that ops_may_run_at_once().
[[gnu::always_inline]] inline OP* run_untraced_at_once(OP* next) {
    if (!next) [[unlikely]]
        return next;
    VK_op = next;
    return next->ppaddr();
}

[[gnu::always_inline]] inline OP* run_at_once(OP* next) {
    return ops_may_run_at_once() ? run_untraced_at_once(next) : next;
}

// The usual end of an op that makes a statement of its own: the next statement starts at once, its op's work done in
// line. A statement's first op runs no other at once, so that no chain of them can grow. The untraced form is for an
// op that has seen that ops_may_run_at_once(), and has run no code since that could change it.
[[gnu::always_inline]] inline OP* run_next_untraced_statement(OP* next, bool stack_at_frame = false) {
    if (!next || next->ppaddr != Vesk_pp_nextstate) return next;
    return run_statement_in_line(next->as<COP>(), stack_at_frame);
}

[[gnu::always_inline]] inline OP* run_next_statement(OP* next) {
    return ops_may_run_at_once() ? run_next_untraced_statement(next) : next;
}

// Whether `next` ends a turn of a loop that tests its condition on each, by an op that hands the branch it takes back
// to the run loop: an op before it may then end the turn at once, and no chain of ops run at once comes round to that
// op again.
inline bool ends_tested_turn(const OP* next) {
    return next && next->is(OP_UNSTACK) && next->has_private(OpPrivate::TESTED_TURN);
}

// The end of an op whose result nobody takes, chosen where ends_tested_turn(), as after the step of
// `for (...; $m <= $limit; $m += $n)`: the end of the turn runs at once while it is as compiled, and the result, which
// it would only take off the stack again, is never pushed. For a caller that has seen ops_may_run_at_once().
[[gnu::always_inline]] inline OP* end_turn_at_once(const OP* op, SV* result) {
    OP* next = op->next;
    if (next->ppaddr == Vesk_pp_unstack) [[likely]]
        return run_untraced_at_once(next);
    push_item(result);
    return next;
}

// Whether `my $x` can come into scope at once, by the one-word entry that clears it at scope end, with room for it on
// the stack.
[[gnu::always_inline]] inline bool can_introduce_at_once(PadOffset offset) {
    return has_short_lexical_entry(offset) && VK_savestack_max - VK_savestack_ix >= SHORT_LEXICAL_WORDS &&
           VK_stack_max - VK_stack_sp >= 1;
}

// What the new lexical of `my $x = EXPR` runs, once the peephole has seen the declaration as compiled.
OP* assign_to_new_lexical();

// The new lexical of `my $x = VALUE;` whose op follows `value_op`, when the value may be stored in it at once, in
// place of the target that it would be copied from: the ops are still as compiled, and the lexical can come into
// scope at once. A store that the lexical does not take plainly goes the ordinary way, by the ops one at a time.
[[gnu::always_inline]] inline SV* new_lexical_after(const OP* value_op) {
    const OP* lexical = value_op->next;
    if (lexical->ppaddr != assign_to_new_lexical || lexical->next->ppaddr != Vesk_pp_sassign) return nullptr;
    SV* sv = lexical->target();
    return can_introduce_at_once(lexical->targ) && !sv->has(SvFlag::TEMP) ? sv : nullptr;
}

// Brings the lexical that new_lexical_after() gave into scope once it holds its value, and starts the next statement.
// The caller leaves the lexical on top of the stack, where the assignment leaves its result.
[[gnu::always_inline]] inline OP* introduce_assigned_lexical(const OP* value_op, SV* sv) {
    const OP* lexical = value_op->next;
    save_short_lexical_reserved(lexical->targ, sv);
    return run_next_untraced_statement(lexical->next->next);
}

// What the op after an element's is, when a fused element op can do its work at once.
enum class NextOp { other, assignment, branch };

// A value's truth, as is_true_item() tells it. An integer with no string, as in a table of flags, is asked in line.
[[gnu::always_inline]] inline bool is_true_value(SV* sv) {
    if (sv && (sv->FLAGS & (SvFlag::IOK | SvFlag::POK)) == SvFlag::IOK) return sv->iv() != 0;
    return is_true_item(sv);
}

// The branch that a plain `and`, `or` or `?:` takes on a value, as in `next if $seen{$key}`; null when the next op is
// none of these. An `and` or `or` that goes on has the value itself as its result. Signals come first, as in the
// op itself: the value is looked at after them.
[[gnu::always_inline]] inline OP* branch_on_value(const OP* next, SV* value) {
    Branching branching = branching_after(next);
    if (branching == Branching::none) return nullptr;
    check_signals();
    SV* kept = nullptr;
    OP* branch = branch_on_answer(next, branching, is_true_value(value), kept);
    if (kept) {
        Stack stack;
        stack.push(value);
        stack.store();
    }
    return branch;
}

// Pushes the result of `op` for the op that follows, or does that op's work at once when it is still the simple one
// that it was compiled as: a scalar assignment to the result that only copies a number, as after the element in
// `$array[$i] = 1`, whose value lies on top of the stack; or a branch on the result. Each saves a turn of the run
// loop. Another run loop is shown every op.
template <NextOp expected>
[[gnu::always_inline]] inline OP* push_for_next_op(const OP* op, SV* result) {
    OP* next = op->next;
    if constexpr (expected == NextOp::assignment) {
        if (next->ppaddr == Vesk_pp_sassign && ops_may_run_at_once() &&
            took_plain_assignment(next, result, *VK_stack_sp)) {
            *VK_stack_sp = result;
            return run_untraced_at_once(next->next);
        }
    } else if constexpr (expected == NextOp::branch) {
        if (OP* branch = branch_on_value(next, result)) return branch;
    }
    Stack stack;
    stack.push(result);
    stack.store();
    return next;
}

// What a simple operand pushes. Its flags were checked when it was compiled.
[[gnu::always_inline]] inline SV* operand_value(const OP* op) {
    return op->is(OP_CONST) ? op->as<SVOP>()->sv : op->target();
}

// operand_value() of a lexical or a constant that is_unchanged_operand() has passed: its run function tells which.
[[gnu::always_inline]] inline SV* unchanged_operand_value(const OP* second) {
    return second->ppaddr == Vesk_pp_const ? second->as<SVOP>()->sv : second->target();
}

// Whether the second operand is still the op that it was compiled as. Only a hash's key may be a package scalar.
template <OpFunction standard>
[[gnu::always_inline]] inline bool is_unchanged_operand(const OP* second) {
    if (second->ppaddr == Vesk_pp_padsv || second->ppaddr == Vesk_pp_const) return true;
    return standard == Vesk_pp_helem && second->ppaddr == Vesk_pp_gvsv;
}

// The operator that the running first operand can still run, or null.
template <OpFunction standard>
[[gnu::always_inline]] inline OP* operator_of_simple_operands() {
    OP* second = VK_op->next;
    OP* op = second->next;
    return is_unchanged_operand<standard>(second) && op->ppaddr == standard && ops_may_run_at_once() ? op : nullptr;
}

// What an operand of an operator that runs from its first operand is. It is told when the function is chosen, so that
// the operator need not ask on every run.
enum class OperandKind { lexical, constant };

template <OperandKind kind>
[[gnu::always_inline]] inline SV* operand_of_kind(const OP* operand) {
    if constexpr (kind == OperandKind::constant) return operand->as<SVOP>()->sv;
    return operand->target();
}

// operator_of_simple_operands() of a second operand whose kind is known.
template <OpFunction standard, OperandKind second_kind>
[[gnu::always_inline]] inline OP* operator_of_operands(const OP* first = VK_op) {
    constexpr OpFunction second_function = second_kind == OperandKind::constant ? Vesk_pp_const : Vesk_pp_padsv;
    OP* second = first->next;
    OP* op = second->next;
    return second->ppaddr == second_function && op->ppaddr == standard && ops_may_run_at_once() ? op : nullptr;
}

// Runs the first operand as the op that it is.
[[gnu::noinline]] OP* push_first_operand();
// Pushes both operands and runs the operator as usual.
[[gnu::noinline]] OP* run_operator(OP* op, SV* left, SV* right);
// The element op of `$name->{CONSTANT}` or `$name->[CONSTANT]`, read, from the package scalar's op on, while the ops
// are as compiled, whether or not they run as one; null for anything else.
const OP* constant_element_of_package_scalar(const OP* scalar);
// The fused element ops of a lexical array and hash, for the op that follows the element's.
OpFunction array_element_function(const OP* element);
OpFunction hash_element_function(const OP* element);

template <class Compute>
[[gnu::always_inline]] inline OP* unary_op(Overload method, U32 flags, Compute compute) {
    if (overload_took_unary(method, flags)) return VK_op->next;

    Stack stack;
    SV* result = VK_op->target();
    compute(result, stack.top());
    return stack.finish(with_set_magic(result));
}

// Gives a value with a number or a string but no integer its integer form, as the conversion does without get-magic.
void convert_to_integer(SV* sv);

// Whether a value is an integer that fits 32 bits, converting it to find out. Runs no get-magic.
inline bool is_exact_integer(SV* sv) {
    if (!sv->has(SvFlag::INTEGER) && sv->has(SvFlag::NOK | SvFlag::POK)) convert_to_integer(sv);
    return sv->has(SvFlag::IOK);
}

// The integer slot with its signedness.
inline I64 wide_integer(const SV* sv) { return sv->has(SvFlag::IsUV) ? I64{sv->uv()} : I64{sv->iv()}; }

// Stores a whole number as signed, unsigned or floating: the first that holds it.
inline void set_wide_integer(SV* sv, I64 value) {
    if (value == static_cast<IV>(value)) return sv->set_integer(static_cast<IV>(value));
    if (value == static_cast<UV>(value)) return sv->set_unsigned(static_cast<UV>(value));
    sv->set_number(static_cast<NV>(value));
}

inline bool is_numeric(const SV* sv) { return sv->has(SvFlag::pIOK | SvFlag::pNOK); }
inline void forget_numeric_forms(SV* sv) { sv->clear_flags(SvFlag::INTEGER | SvFlag::NUMBER | SvFlag::IsUV); }

// `$x += 1` and its kin take an undefined variable as 0, without a warning.
inline bool counts_as_zero(const SV* left) { return !left->is_defined() && VK_op->is_assignment(); }

inline U32 vivify_kind() { return VK_op->private_bits & OpPrivate::DEREF; }
inline bool is_localizing() { return VK_op->has_private(OpPrivate::INTRO); }

// Whether the op's value is wanted as something to assign to.
inline bool is_lvalue_use() {
    return VK_op->has(OpFlag::MOD) || (VK_op->has_private(OpPrivate::MAYBE_LVSUB) && Vesk_is_lvalue_sub());
}

// A value that can be read more than once at the price of one fetch.
inline SV* fetched_once(SV* sv) { return sv->has(SvFlag::GMG) ? Vesk_sv_mortalcopy(sv) : sv; }

// A mortal with the string of a value, in its encoding.
inline SV* mortal_text_of(SV* sv, U32 flags) {
    std::string_view text = sv->text(flags);
    return mortal_string(text, has_characters(sv));
}

// The bytes of a value, kept where no script code that runs meanwhile can change them.
inline std::string_view stable_text(SV* sv) {
    return sv->is_readonly() && !sv->is_shared_key() ? sv->text() : mortal_string(sv->text())->pv_view();
}

// Makes a value an empty string of the given encoding, which mostly needs no more than the closing NUL in the buffer it
// has. Its taint is the caller's to give, with the rest of the string.
inline void set_empty_text(SV* sv, bool utf8) {
    if (!sv->has_plain_room(0) || sv->has(SvFlag::OOK)) [[unlikely]]
        return sv->set_text("", utf8);
    sv->set_length(0);
    sv->mark_only(SvFlag::STRING | utf8_flag(utf8));
}

inline void append_character(SV* sv, UV code) {
    char encoded[UTF8_MAX_BYTES];
    sv->append({encoded, utf8_put(encoded, code)});
}

// The bytes of a value whose characters must all be below 256.
inline std::string_view narrow_text(SV* sv) {
    std::string_view text = sv->text();
    if (!has_characters(sv)) return text;
    SV* copy = mortal_string(text, true);
    Vesk_sv_utf8_downgrade(copy, false);
    return copy->pv_view();
}

// Ends a list operator that was called for one value: the last item stands for them all.
inline OP* finish_with_last(Stack stack, I32 mark) {
    return stack.finish_list(mark, stack.height() > mark ? stack.top() : &VK_sv_undef);
}

// A mortal that stands for a part of the target, and reads and writes it through magic.
SV* new_lvalue(LvalueKind kind, SV* target, SV* magic_object = nullptr);

// Whether `local` can tell that an element did not exist, and delete it again.
bool can_preserve_absence(SV* container);

// Opens a scope in which changes of ids and of @ISA are only noted in VK_delaymagic.
inline void enter_delayed_magic_scope() {
    enter_scope();
    set_for_scope(VK_delaymagic, DelayMagic::ACTIVE);
}

// The value that a container takes for one that is assigned to it: a plain temporary that nothing else holds becomes
// the element itself, and anything else is copied. A taken temporary is one no more, as an element is none.
inline SV* taken_or_copied(SV* value) {
    constexpr U32 TRAITS = SvFlag::TEMP | SvFlag::MAGICAL | SvFlag::READONLY;
    bool is_taken = (value->FLAGS & TRAITS) == SvFlag::TEMP && value->REFCNT == 1 && value->type() <= SvType::PVMG &&
                    !value->is_blessed();
    if (!is_taken) return new_copy(value);
    value->clear_flags(SvFlag::TEMP);
    return retain(value);
}

// An undef in the list, as in `{ left => undef }`, is the commonest value that is copied, into a new empty scalar.
[[gnu::always_inline]] inline SV* element_from(SV* value) {
    if (value == &VK_sv_undef) return Vesk_newSV(0);
    return value && value->has(SvFlag::TEMP) ? taken_or_copied(value) : new_copy(value);
}

// The LALR(1) driver. Every frame of its stack remembers the height of the save stack and the sub being compiled, so
// that a syntax error or a die frees exactly the ops that no finished tree owns.
#include <algorithm>
#include <utility>

#include "compiler/grammar.h"
#include "compiler/op/loose_ops.h"
#include "vesk/vesk.h"

using namespace grammar;

constexpr I32 INITIAL_STACK_SIZE = 200;
constexpr I32 TOKENS_TO_RECOVER = 3;

void free_stray_op(OP* op) {
    AV* pad = VK_comppad;
    set_current_pad(nullptr);
    Vesk_op_free(op);
    set_current_pad(pad);
}

// The op may belong to a sub whose scope has already been left, so that sub's pad is made current for a moment.
static void free_op_of(CV* sub, OP* op) {
    op->latefree = false;
    if (sub == VK_compcv && (!sub || !sub->padlist() || pad_at(sub->padlist(), 1) == VK_comppad)) {
        return Vesk_op_free(op);
    }
    CV* outer_sub = std::exchange(VK_compcv, sub);
    AV* outer_pad = VK_comppad;
    set_current_pad(sub && sub->padlist() ? pad_at(sub->padlist(), 1) : nullptr);
    Vesk_op_free(op);
    set_current_pad(outer_pad);
    VK_compcv = outer_sub;
}

// Pops frames whose values have found an owner.
static void pop_frames(parser_state& p, I32 count) {
    while (count-- > 0) release((p.stack_top--)->compiling_sub);
}

// Pops a frame, undoing all that was done since it was pushed.
static void discard_frame(parser_state& p) {
    parse_frame frame = *p.stack_top--;
    unwind_saves(frame.save_index);
    if (symbol_holds_op[state_symbol[frame.state]] && frame.value.op) free_op_of(frame.compiling_sub, frame.value.op);
    release(frame.compiling_sub);
}

static void discard_lookahead(parser_state& p) {
    if (token_holds_op(std::exchange(p.lookahead, T_NONE))) free_stray_op(p.lookahead_value.op);
}

// An action that died has left its operands in pieces, which go with the other loose ops.
static void S_clear_parse_stack(void* record) {
    parser_state& p = *static_cast<parser_state*>(record);
    if (!p.stack_base) return;
    discard_lookahead(p);
    pop_frames(p, std::exchange(p.reduce_len, 0));
    while (p.stack_top > p.stack_base) discard_frame(p);
    Vesk_mfree(std::exchange(p.stack_base, nullptr));
}

[[gnu::cold]] static void grow_stack(parser_state& p) {
    I32 top = p.stack_top - p.stack_base;
    p.stack_size = checked_multiply(p.stack_size, 2);
    p.stack_base = reallocate(p.stack_base, p.stack_size);
    p.stack_top = p.stack_base + top;
}

static void push_frame(parser_state& p, int state, token_value value) {
    if (p.stack_top - p.stack_base + 2 >= p.stack_size) grow_stack(p);
    *++p.stack_top = {value, static_cast<I16>(state), VK_savestack_ix, retain(VK_compcv)};
}

// The packed entry for a key, or null when the default applies.
static const I16* packed_entry(int base, int key) {
    int index = base + key;
    return index >= 0 && index < packed_size && packed_check[index] == key ? &packed[index] : nullptr;
}

// Above 0 the state to shift to, below 0 the rule to reduce by, 0 a syntax error. Reads a token only if it must.
static int next_action(parser_state& p) {
    int state = p.stack_top->state;
    if (action_base[state] != no_action_base) {
        if (p.lookahead == T_NONE) p.lookahead = std::max<I32>(Vesk_yylex(), T_END_OF_INPUT);
        if (const I16* entry = packed_entry(action_base[state], symbol_of(p.lookahead))) {
            return *entry == error_entry ? 0 : *entry;
        }
    }
    return -default_rule[state];
}

static void shift(parser_state& p, int state) {
    if (p.lookahead != T_END_OF_INPUT) p.lookahead = T_NONE;
    push_frame(p, state, p.lookahead_value);
    if (p.error_status > 0) p.error_status--;
}

static void reduce(parser_state& p, int rule) {
    int length = rule_length[rule];
    token_value result = length ? p.stack_top[1 - length].value : token_value{};
    p.reduce_len = length;
    run_action(rule, p.stack_top, result);
    p.reduce_len = 0;
    pop_frames(p, length);

    int nonterminal = rule_symbol[rule] - terminal_count;
    const I16* entry = packed_entry(goto_base[nonterminal], p.stack_top->state);
    push_frame(p, entry ? *entry : default_goto[nonterminal], result);
}

// The state that shifting the error token leads to, or 0.
static int state_after_error(int state) {
    const I16* entry = action_base[state] == no_action_base ? nullptr : packed_entry(action_base[state], ERROR_SYMBOL);
    return entry && *entry > 0 ? *entry : 0;
}

// Drops back to the start of the statement. Returns false when the parse must be abandoned.
[[gnu::cold]] static bool recover(parser_state& p) {
    if (p.error_status == 0) Vesk_yyerror("syntax error");
    if (p.error_status == TOKENS_TO_RECOVER) {
        if (p.lookahead == T_END_OF_INPUT) return false;
        discard_lookahead(p);
    }
    p.error_status = TOKENS_TO_RECOVER;

    while (!state_after_error(p.stack_top->state)) {
        if (p.stack_top == p.stack_base) return false;
        discard_frame(p);
    }
    push_frame(p, state_after_error(p.stack_top->state), {});
    return true;
}

static bool run_automaton(parser_state& p) {
    for (;;) {
        int action = next_action(p);
        if (action == final_state) return true;
        if (action > 0) {
            shift(p, action);
        } else if (action < 0) {
            reduce(p, -action);
        } else if (!recover(p)) {
            return false;
        }
    }
}

// The tokenizer's ops are loose too, and it must let go of them before those are freed.
static void start_program(parser_state& p) {
    collect_loose_ops_in_scope();
    call_at_scope_end([](void* record) { drop_pending_tokens(*static_cast<parser_state*>(record)); }, &p);
}

// A keyword plug-in starts a parse in the middle of another, on the same record, and gets a stack of its own.
static void start_stack(parser_state& p, I32 start_token) {
    save_variable(p.lookahead_value.op);
    set_for_scope(p.lookahead, start_token);
    set_for_scope(p.error_status, 0);
    set_for_scope(p.stack_size, INITIAL_STACK_SIZE);
    set_for_scope(p.reduce_len, 0);
    set_for_scope(p.stack_base, allocate<parse_frame>(INITIAL_STACK_SIZE));
    set_for_scope(p.stack_top, p.stack_base);
    *p.stack_top = {};
    call_at_scope_end(S_clear_parse_stack, &p);
}

I32 Vesk_yyparse(I32 start_token) {
    parser_state& p = *VK_parser;
    check_stack_room();
    enter_scope();
    if (start_token == T_START_PROGRAM) start_program(p);
    start_stack(p, start_token);
    bool accepted = run_automaton(p);
    if (accepted && start_token == T_START_PROGRAM) spare_loose_ops();
    if (accepted) pop_frames(p, p.stack_top - p.stack_base);
    while (p.stack_top > p.stack_base) discard_frame(p);
    leave_scope();
    return accepted ? 0 : 1;
}

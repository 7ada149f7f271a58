// The grammar as the driver sees it: LALR(1) tables and actions, generated from vesky.y through grammar.m4.
//
// The actions of all states and the gotos of all nonterminals share one packed vector. An entry at base + key is the
// owner's only when packed_check holds that key; otherwise the default applies.
#pragma once

#include "vesk/compiler/parser.h"

namespace grammar {

inline constexpr int ERROR_SYMBOL = 1;
inline constexpr int UNDEFINED_SYMBOL = 2;

extern const int final_state;
extern const int no_action_base;  // the base of a state that reduces without reading a token
extern const int error_entry;
extern const int packed_size;
extern const int terminal_count;

extern const U8 token_symbol[];       // by token number
extern const bool symbol_holds_op[];  // by symbol
extern const U8 rule_symbol[];        // by rule: its left-hand side
extern const U8 rule_length[];
extern const U8 default_rule[];  // by state; 0 is a syntax error
extern const U8 state_symbol[];  // by state: the symbol that leads to it
extern const I16 action_base[];  // by state
extern const I16 goto_base[];    // by nonterminal
extern const I16 default_goto[];
extern const I16 packed[];  // above 0 a state, below 0 a rule
extern const I16 packed_check[];

// Runs a rule's action. top is the frame of the rule's last symbol; result arrives as the value of its first.
void run_action(int rule, parse_frame* top, token_value& result);

inline int symbol_of(I32 token) { return token <= T_EMPTY_STATEMENT ? token_symbol[token] : UNDEFINED_SYMBOL; }
inline bool token_holds_op(I32 token) { return token > 0 && symbol_holds_op[symbol_of(token)]; }

}  // namespace grammar

// Frees an op that never reached a tree, whichever pad is current. Its pad slots stay taken until their pad goes.
void free_stray_op(OP* op);
// Frees the ops and texts that the tokenizer has made but not handed over.
void drop_pending_tokens(parser_state& p);

# The skeleton that bison fills in for vesky.y. It holds no parser: only the tables and the actions that grammar.h
# declares. The driver is parse_driver.cpp.

m4_include(b4_skeletonsdir/[c.m4])

# In an action, $$ is the result and $N the value of a frame, counted back from the top one.
m4_define([b4_lhs_value], [b4_symbol_value([result], [$1], [$2])])
m4_define([b4_rhs_value], [b4_symbol_value([top@{b4_subtract([$2], [$1])@}.value], [$3], [$4])])

m4_define([vesk_holds_op], [m4_if(b4_symbol([$1], [type]), [op], [true], [false]), ])

m4_define([vesk_assert_token],
[b4_symbol_if([$1], [has_id], [m4_bmatch(b4_symbol([$1], [id]), [^T_],
[static_assert(b4_symbol([$1], [id]) == b4_symbol([$1], [code]));
])])])

b4_output_begin([b4_parser_file_name])
[// Generated from vesky.y. Do not edit.
#include "compiler/grammar.h"

]b4_percent_code_get[

]b4_symbol_foreach([vesk_assert_token])[
namespace grammar {

const int final_state = ]b4_final_state_number[;
const int no_action_base = ]b4_pact_ninf[;
const int error_entry = ]b4_table_ninf[;
const int packed_size = ]b4_last[ + 1;

const U8 token_symbol[] = {]b4_translate[};
const U8 rule_symbol[] = {]b4_r1[};
const U8 rule_length[] = {]b4_r2[};
const U8 default_rule[] = {]b4_defact[};
const U8 state_symbol[] = {]b4_stos[};
const I16 action_base[] = {]b4_pact[};
const I16 goto_base[] = {]b4_pgoto[};
const I16 default_goto[] = {]b4_defgoto[};
const I16 packed[] = {]b4_table[};
const I16 packed_check[] = {]b4_check[};
const bool symbol_holds_op[] = {]b4_symbol_foreach([vesk_holds_op])[};
const int terminal_count = ]b4_tokens_number[;

void run_action(int rule, parse_frame* top, token_value& result) {
    switch (rule) {
]b4_user_actions[
    default:
        break;
    }
}

}  // namespace grammar
]b4_output_end

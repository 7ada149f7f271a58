// The tokens that pass from the tokenizer to the grammar. A one-character token is its own character code; the rest
// are named here. The grammar declares the same numbers, and its generated source asserts that they agree.
#pragma once

#include "vesk/base.h"

enum : I32 {
    T_NONE = -2,  // no lookahead has been read
    T_END_OF_INPUT = 0,

    // A parse begins with one of these, which picks what is to be parsed.
    T_START_PROGRAM = 258,
    T_START_EXPR,
    T_START_BLOCK,
    T_START_BARESTMT,
    T_START_FULLSTMT,
    T_START_STMTSEQ,

    // Tokens that carry an op.
    T_BAREWORD,
    T_METHOD_INDIRECT,
    T_METHOD_CALL,
    T_TERM,
    T_PATTERN_OP,
    T_LEXICAL,
    T_QW_LIST,
    T_ZERO_ARG_TERM,
    T_SUB_NO_ARGS,
    T_SUB_UNARY,
    T_SUB_BLOCK_LIST,
    T_PLUGIN_EXPR,
    T_PLUGIN_STMT,
    T_LABEL,

    // Tokens that carry a line, an op type, flags or nothing.
    T_FORMAT,
    T_SUB,
    T_ANON_SUB,
    T_PACKAGE,
    T_USE,
    T_WHILE,
    T_UNTIL,
    T_IF,
    T_UNLESS,
    T_ELSE,
    T_ELSIF,
    T_CONTINUE,
    T_FOR,
    T_GIVEN,
    T_WHEN,
    T_DEFAULT,
    T_LOOP_EXIT,
    T_RANGE,
    T_ELLIPSIS,
    T_NOARG_OP,
    T_UNARY_PAREN,
    T_LIST_OP_PAREN,
    T_UNARY,
    T_LIST_OP,
    T_RELATIONAL,
    T_EQUALITY,
    T_MULTIPLICATIVE,
    T_ADDITIVE,
    T_ARRAY_LAST_INDEX,
    T_DO,
    T_ANON_HASH,
    T_BAREWORD_CALL,
    T_LOCAL,
    T_MY,
    T_MY_SUB,
    T_REQUIRE,
    T_ATTR_COLON,
    T_PREC_LOWEST,
    T_LOW_DEFINED_OR,
    T_LOW_OR,
    T_LOW_AND,
    T_LOW_NOT,
    T_ASSIGN,
    T_DEFINED_OR,
    T_OR,
    T_AND,
    T_BIT_OR,
    T_BIT_AND,
    T_SHIFT,
    T_BIND_MATCH,
    T_REF_GEN,
    T_PREC_UNARY_MINUS,
    T_POWER,
    T_POST_DEC,
    T_POST_INC,
    T_PRE_DEC,
    T_PRE_INC,
    T_ARROW,
    T_EMPTY_STATEMENT,
};
static_assert(T_LABEL == 277 && T_EMPTY_STATEMENT == 336);

// The value of a token or of a grammar symbol.
union token_value {
    OP* op;
    I32 number;
};

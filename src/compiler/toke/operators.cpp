// The operators that are written with punctuation. Several of the characters start a term instead, where one is
// expected.
#include "compiler/toke/lexer.h"

// The operator of `length` characters at s, unless it ends a plug-in's parse.
static I32 binary_token(Threshold threshold, I32 token, I32 value, char* s, STRLEN length) {
    if (ends_plugin_parse(threshold)) return plain_token(T_END_OF_INPUT, s);
    return operator_token(token, value, s + length);
}

static I32 comparison_token(I32 token, OpType type, char* s, STRLEN length) {
    return binary_token(THRESHOLD_COMPARISON, token, type, s, length);
}

// With "=" joined to it, an operator is an assignment. The three logical ones have op types of their own for that.
static I32 S_assign_op_token(I32 token, OpType type, char* s, STRLEN length) {
    if (token == T_AND) type = OP_ANDASSIGN;
    if (token == T_OR) type = OP_ORASSIGN;
    if (token == T_DEFINED_OR) type = OP_DORASSIGN;
    return binary_token(THRESHOLD_ASSIGN, T_ASSIGN, type, s, length + 1);
}

I32 assignable_token(I32 token, OpType type, char* s, STRLEN length, Threshold threshold) {
    if (s[length] == '=') return S_assign_op_token(token, type, s, length);
    return binary_token(threshold, token, type, s, length);
}

// After a named unary operator both a term and an operator may come, and "//" and "~~" are then operators.
static bool operator_possible() { return operator_expected() || VK_parser->expecting == EXPECT_TERM_OR_DEFINED_OR; }

static bool starts_pattern_operator(const char* s) {
    if (is_one_of(*s, "/?")) return true;
    return (is_one_of(*s, "msy") && !is_word(s[1])) || (starts_with(s, "tr") && !is_word(s[2]));
}

static I32 lex_bang(char* s) {
    if (s[1] == '~') return operator_token(T_BIND_MATCH, OP_NOT, s + 2);
    if (s[1] != '=') return operator_token('!', s + 1);
    if (s[2] == '~' && starts_pattern_operator(skip_space(s + 3))) Vesk_ck_warner(WARN_SYNTAX, "!=~ should be !~");
    return comparison_token(T_EQUALITY, OP_NE, s, 2);
}

static I32 lex_ampersand(char* s) {
    if (s[1] == '&') return assignable_token(T_AND, OP_AND, s, 2, THRESHOLD_LOGIC);
    if (!operator_expected()) return lex_code_name(s);
    if (s == VK_parser->line_start && starts_identifier(s + 1)) warn_missing_semicolon();
    return assignable_token(T_BIT_AND, OP_BIT_AND, s, 1, THRESHOLD_BITWISE);
}

static I32 lex_bar(char* s) {
    if (s[1] == '|') return assignable_token(T_OR, OP_OR, s, 2, THRESHOLD_LOGIC);
    return assignable_token(T_BIT_OR, OP_BIT_OR, s, 1, THRESHOLD_BITWISE);
}

static I32 lex_star(char* s) {
    if (!operator_expected()) return lex_glob_name(s);
    if (s[1] == '*') return assignable_token(T_POWER, OP_POW, s, 2);
    return assignable_token(T_MULTIPLICATIVE, OP_MULTIPLY, s, 1);
}

static I32 lex_plus_or_minus(char* s) {
    bool plus = *s == '+';
    if (s[1] == *s) {
        if (operator_expected()) return term_token(plus ? T_POST_INC : T_POST_DEC, s + 2);
        return operator_token(plus ? T_PRE_INC : T_PRE_DEC, s + 2);
    }
    if (operator_expected()) return assignable_token(T_ADDITIVE, plus ? OP_ADD : OP_SUBTRACT, s, 1);
    if (is_space(s[1]) || !is_space(*VK_parser->read_point)) S_warn_ambiguous_unary();
    return operator_token(*s, s + 1);
}

static I32 lex_arrow(char* s) {
    s = S_skip_space(s + 2);
    if (starts_identifier(s)) return plain_token(T_ARROW, S_force_word_token(s, T_METHOD_INDIRECT, WORD_WITH_PACKAGE));
    return *s == '$' ? operator_token(T_ARROW, s) : term_token(T_ARROW, s);
}

static OpType file_test_of(char letter) {
    constexpr std::pair<char, OpType> TESTS[] = {
        {'r', OP_FTEREAD},  {'w', OP_FTEWRITE}, {'x', OP_FTEEXEC},  {'o', OP_FTEOWNED}, {'R', OP_FTRREAD},
        {'W', OP_FTRWRITE}, {'X', OP_FTREXEC},  {'O', OP_FTROWNED}, {'e', OP_FTIS},     {'z', OP_FTZERO},
        {'s', OP_FTSIZE},   {'f', OP_FTFILE},   {'d', OP_FTDIR},    {'l', OP_FTLINK},   {'p', OP_FTPIPE},
        {'S', OP_FTSOCK},   {'u', OP_FTSUID},   {'g', OP_FTSGID},   {'k', OP_FTSVTX},   {'b', OP_FTBLK},
        {'c', OP_FTCHR},    {'t', OP_FTTTY},    {'T', OP_FTTEXT},   {'B', OP_FTBINARY}, {'M', OP_FTMTIME},
        {'A', OP_FTATIME},  {'C', OP_FTCTIME},
    };
    for (auto [name, type] : TESTS) {
        if (name == letter) return type;
    }
    return OP_NULL;
}

// A minus and a single letter.
static I32 lex_file_test(char* s) {
    parser_state& p = *VK_parser;
    char* end = skip_blanks(s + 2);
    if (starts_with(end, "=>")) return operator_token('-', S_force_word_token(s + 1, T_BAREWORD, 0));

    p.last_unary_pos = p.token_start;
    OpType test = file_test_of(s[1]);
    if (test == OP_NULL) {
        p.read_point = s;
        return lex_plus_or_minus(s);
    }
    if (is_one_of(s[1], "MAC")) find_glob("\024", LOOKUP_ADD | LOOKUP_UNQUALIFIED, SvType::PV);  // ages count from $^T
    p.lookahead_value.number = p.last_list_op_type = test;
    return token_then(EXPECT_TERM_OR_DEFINED_OR, T_UNARY, end);
}

static I32 lex_minus(char* s) {
    if (s[1] == '>') return lex_arrow(s);
    return is_alpha(s[1]) && !word_char_length(s + 2) ? lex_file_test(s) : lex_plus_or_minus(s);
}

static I32 lex_dot(char* s) {
    if (is_digit(s[1]) && !operator_expected()) return lex_number(s);
    if (s[1] != '.') return assignable_token(T_ADDITIVE, OP_CONCAT, s, 1);
    if (s[2] != '.') return binary_token(THRESHOLD_RANGE, T_RANGE, 0, s, 2);
    if (VK_parser->expecting == EXPECT_STATEMENT) return operator_token(T_ELLIPSIS, s + 3);
    return binary_token(THRESHOLD_RANGE, T_RANGE, OpFlag::SPECIAL, s, 3);
}

static I32 lex_pattern(char* s) {
    constexpr std::string_view STUDY = "study";
    if (follows_unary_op()) {
        const char* name = skip_space(VK_parser->last_unary_pos);
        if (!starts_with(name, STUDY) || word_char_length(name + STUDY.size())) S_warn_ambiguous_unary();
    }
    if (*s == '?') Vesk_ck_warner_d(WARN_DEPRECATED, "Use of ?PATTERN? without explicit operator is deprecated");
    return quoted_token(S_scan_match_op(s, OP_MATCH));
}

static I32 lex_slash(char* s) {
    if (s[1] == '/' && operator_possible()) return assignable_token(T_DEFINED_OR, OP_DOR, s, 2, THRESHOLD_LOGIC);
    return operator_expected() ? assignable_token(T_MULTIPLICATIVE, OP_DIVIDE, s, 1) : lex_pattern(s);
}

static I32 lex_question_mark(char* s) {
    if (!operator_expected()) return lex_pattern(s);
    if (ends_plugin_parse(THRESHOLD_CONDITIONAL)) return plain_token(T_END_OF_INPUT, s);
    VK_parser->all_bracket_depth++;
    return operator_token('?', s + 1);
}

static I32 lex_less_than(char* s) {
    if (!operator_expected()) {
        if (s[1] == '<') return quoted_token(S_scan_here_document(s));
        if (find_char(s, VK_parser->buffer_end, '>') == VK_parser->buffer_end) S_warn_ambiguous_unary();
        return quoted_token(S_scan_angle_op(s));
    }
    if (s[1] == '<') return assignable_token(T_SHIFT, OP_LEFT_SHIFT, s, 2);
    if (starts_with(s, "<=>")) return comparison_token(T_EQUALITY, OP_NCMP, s, 3);
    return s[1] == '=' ? comparison_token(T_RELATIONAL, OP_LE, s, 2) : comparison_token(T_RELATIONAL, OP_LT, s, 1);
}

static I32 lex_greater_than(char* s) {
    if (s[1] == '>') return assignable_token(T_SHIFT, OP_RIGHT_SHIFT, s, 2);
    return s[1] == '=' ? comparison_token(T_RELATIONAL, OP_GE, s, 2) : comparison_token(T_RELATIONAL, OP_GT, s, 1);
}

static I32 lex_equals(char* s) {
    parser_state& p = *VK_parser;
    if (s[1] == '=') return comparison_token(T_EQUALITY, OP_EQ, s, 2);
    if (s[1] == '>') return binary_token(THRESHOLD_COMMA, ',', 0, s, 2);
    if (s[1] == '~') return operator_token(T_BIND_MATCH, OP_MATCH, s + 2);
    if (is_one_of(s[1], "+-*/%.^&|<") && is_space(s[2])) Vesk_ck_warner(WARN_SYNTAX, "Reversed %c= operator", s[1]);

    // The "=" that ends a format's first line is the opening brace of its body.
    if (p.bracket_depth < p.format_bracket_depth && is_one_of(s[1 + strspn(s + 1, " \t\r")], "\n#")) {
        p.expecting = EXPECT_BLOCK;
        return lex_open_brace(s);
    }
    return binary_token(THRESHOLD_ASSIGN, T_ASSIGN, OP_NULL, s, 1);
}

static I32 lex_tilde(char* s) {
    if (s[1] == '~' && operator_possible()) return comparison_token(T_EQUALITY, OP_SMARTMATCH, s, 2);
    return operator_token('~', s + 1);
}

static I32 lex_backslash(char* s) {
    s++;
    if (VK_parser->quote_kind && is_digit(*s)) {
        Vesk_ck_warner(WARN_SYNTAX, "Can't use \\%c to mean $%c in expression", *s, *s);
    }
    if (operator_expected()) S_report_missing_operator("Backslash", s);
    return operator_token(T_REF_GEN, s);
}

static I32 lex_semicolon(char* s) {
    if (ends_plugin_parse(THRESHOLD_STATEMENT_END)) return plain_token(T_END_OF_INPUT, s);
    note_statement_line();
    return operator_token(';', s + 1);
}

I32 lex_operator(char* s) {
    switch (*s) {
        case ';': return lex_semicolon(s);
        case ',': return binary_token(THRESHOLD_COMMA, ',', 0, s, 1);
        case '=': return lex_equals(s);
        case '!': return lex_bang(s);
        case '~': return lex_tilde(s);
        case '\\': return lex_backslash(s);
        case '+': return lex_plus_or_minus(s);
        case '-': return lex_minus(s);
        case '*': return lex_star(s);
        case '/': return lex_slash(s);
        case '%': return operator_expected() ? assignable_token(T_MULTIPLICATIVE, OP_MODULO, s, 1) : lex_hash(s);
        case '.': return lex_dot(s);
        case '&': return lex_ampersand(s);
        case '|': return lex_bar(s);
        case '^': return assignable_token(T_BIT_OR, OP_BIT_XOR, s, 1, THRESHOLD_BITWISE);
        case '<': return lex_less_than(s);
        case '>': return lex_greater_than(s);
        case '?': return lex_question_mark(s);
        default: croak_unrecognized_character(s);
    }
}

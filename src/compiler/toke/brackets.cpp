// Brackets, and the colon with the attribute list that it may open.
#include <algorithm>

#include "compiler/toke/lexer.h"

// The parenthesis of a named operator belongs to the operator's token, so that what follows still counts as its first
// operand.
I32 lex_open_paren(char* s) {
    parser_state& p = *VK_parser;
    if (follows_list_op() || follows_unary_op()) {
        p.token_start = p.prev_token_start;
    } else {
        p.expecting = EXPECT_TERM;
    }
    p.all_bracket_depth++;
    return plain_token('(', S_skip_space(s + 1));
}

I32 lex_close_paren(char* s) {
    if (ends_plugin_parse(THRESHOLD_CLOSING)) return plain_token(T_END_OF_INPUT, s);
    VK_parser->all_bracket_depth--;
    s = S_skip_space(s + 1);
    return *s == '{' ? token_then(EXPECT_BLOCK, ')', s) : term_token(')', s);
}

static void open_bracket(U8 expectation_after) {
    push_bracket(expectation_after);
    VK_parser->all_bracket_depth++;
}

I32 lex_open_square(char* s) {
    open_bracket(EXPECT_OPERATOR);
    return operator_token('[', s + 1);
}

static bool closes_interpolated_subscript() {
    return VK_parser->lexer_state == LEXST_INTERP_CODE && VK_parser->bracket_depth == 0;
}

// s is just after a subscript in a string: another may follow.
static void choose_state_after_subscript(const char* s) {
    if (starts_with(s, "->")) {
        VK_parser->lexer_state = LEXST_AFTER_INTERP_VAR;
    } else if (!is_one_of(*s, "[{")) {
        VK_parser->lexer_state = LEXST_INTERP_END;
    }
}

I32 lex_close_square(char* s) {
    parser_state& p = *VK_parser;
    if (at_fake_eof_mark()) return plain_token(T_END_OF_INPUT, s);
    if (p.bracket_depth <= 0) {
        Vesk_yyerror("Unmatched right square bracket");
    } else {
        p.bracket_depth--;
    }
    p.all_bracket_depth--;
    if (closes_interpolated_subscript()) choose_state_after_subscript(s + 1);
    return term_token(']', s + 1);
}

// ---- Braces

// The grammar sees a ";" before every "}", so that a block's last statement needs none.
I32 lex_close_brace(char* s) {
    parser_state& p = *VK_parser;
    s++;
    if (p.bracket_depth <= 0) {
        Vesk_yyerror("Unmatched right curly bracket");
    } else {
        p.expecting = p.bracket_stack[--p.bracket_depth];
    }
    p.all_bracket_depth--;
    if (p.bracket_depth < p.format_bracket_depth && p.lexer_state != LEXST_INTERP_CODE) p.format_bracket_depth = 0;

    if (p.expecting & EXPECT_FAKE_BRACKET) {
        if (closes_interpolated_subscript()) p.lexer_state = LEXST_INTERP_END;
        return token_then(p.expecting & EXPECT_KIND_MASK, NEXT_TOKEN, s);
    }
    if (closes_interpolated_subscript()) choose_state_after_subscript(s);
    S_push_next_token('}');
    return plain_token(';', s);
}

// s is where reading goes on. A block that is set off by space starts its statements' lines afresh.
static I32 block_token(char* s, char after_brace) {
    VK_parser->lookahead_value.number = current_line();
    if (is_space(after_brace) || after_brace == '#') VK_parser->statement_line = NO_STATEMENT_LINE;
    return plain_token('{', s);
}

static I32 open_block(U8 expectation_after, char* s) {
    open_bracket(expectation_after);
    VK_parser->expecting = EXPECT_STATEMENT;
    return block_token(s, *s);
}

// A key that is one word, perhaps with a minus, is a string whatever else the word means.
static char* quote_simple_key(char* s) {
    s = skip_blanks(s);
    bool minus = *s == '-';
    char* word = minus ? skip_blanks(s + 1) : s;
    if (!starts_identifier(word)) return s;

    STRLEN length;
    if (*skip_blanks(S_scan_word_chars(word, VK_parser->token_buffer, false, length)) != '}') return s;
    s = S_force_word_token(word, T_BAREWORD, WORD_WITH_PACKAGE);
    if (minus) S_push_next_token('-');
    return s;
}

// The list goes on after a list operator's block or first argument.
static void open_operand_bracket() { open_bracket(follows_list_op() ? EXPECT_TERM : EXPECT_OPERATOR); }

static I32 open_hash_or_block(char* s) {
    parser_state& p = *VK_parser;
    char after_brace = *s;
    open_operand_bracket();
    s = S_skip_space(s);

    if (*s == '}' && p.expecting == EXPECT_REF && p.lexer_state == LEXST_INTERP_CODE) {
        p.read_point = s + 1;
        Vesk_yyerror("syntax error");
    } else if (guess_anonymous_hash(s)) {
        return operator_token(T_ANON_HASH, s);
    }

    if (p.expecting == EXPECT_REF) {
        p.expecting = EXPECT_TERM;
    } else {
        p.bracket_stack[p.bracket_depth - 1] = p.expecting = EXPECT_STATEMENT;
    }
    return block_token(s, after_brace);
}

I32 lex_open_brace(char* s) {
    switch (VK_parser->expecting) {
        case EXPECT_TERM:
            // In a format, braces hold arguments that run over several lines.
            if (VK_parser->format_bracket_depth) return token_then(EXPECT_TERM_BLOCK, T_DO, s);
            open_operand_bracket();
            return operator_token(T_ANON_HASH, s + 1);
        case EXPECT_OPERATOR: return open_block(EXPECT_STATEMENT, quote_simple_key(s + 1));
        case EXPECT_BLOCK:
        case EXPECT_ATTR_BLOCK: return open_block(EXPECT_STATEMENT, s + 1);
        case EXPECT_ATTR_TERM:
        case EXPECT_TERM_BLOCK: return open_block(EXPECT_OPERATOR, s + 1);
        default: return open_hash_or_block(s + 1);
    }
}

// ---- Attributes. While a list is being read it is the pending op, which the record frees if the reading dies.

static bool ends_attribute_list(std::string_view word) {
    switch (keyword_of(word)) {
        case KEY_or:
        case KEY_and:
        case KEY_for:
        case KEY_foreach:
        case KEY_unless:
        case KEY_if:
        case KEY_while:
        case KEY_until: return true;
        default: return false;
    }
}

// Some attributes take effect at once, as the sub's body depends on them, and some have no effect any more.
static bool apply_built_in_attribute(std::string_view word) {
    U16 declarator = VK_parser->declarator;
    if (word == "unique") {
        if (declarator != KEY_our) Vesk_croak("The 'unique' attribute may only be applied to 'our' variables");
        Vesk_ck_warner_d(WARN_DEPRECATED, "Use of :unique is deprecated");
    } else if (!declarator && (word == "lvalue" || word == "method")) {
        VK_compcv->sub_flags() |= word == "lvalue" ? CvFlag::LVALUE : CvFlag::METHOD;
    } else if (!declarator && word == "locked") {
        Vesk_ck_warner_d(WARN_DEPRECATED, "Use of :locked is deprecated");
    } else {
        return false;
    }
    return true;
}

// The word ends at s. Returns the end of the attribute, or null when its parameter has no end.
static char* add_attribute(std::string_view word, char* s) {
    parser_state& p = *VK_parser;
    if (*s == '(') {
        STRLEN offset = s - p.line_buffer->pv();
        s = S_scan_delimited(s, true, true);
        if (!s) {
            p.read_point = std::min(p.line_buffer->pv() + offset, p.buffer_end);
            return nullptr;
        }
    } else if (apply_built_in_attribute(word)) {
        return s;
    }

    SV* attribute = new_string(word, utf8_source());
    if (p.quote_text) Vesk_sv_catsv_flags(attribute, p.quote_text, CONV_NONE);
    release(std::exchange(p.quote_text, nullptr));
    p.pending_op = Vesk_op_append_elem(OP_LIST, p.pending_op, new_constant_op(attribute));
    return s;
}

static void reject_attribute_list(const char* message) {
    Vesk_op_free(std::exchange(VK_parser->pending_op, nullptr));
    Vesk_yyerror(message);
}

static I32 attribute_list_token(char* s) {
    if (OP* list = std::exchange(VK_parser->pending_op, nullptr)) push_op_token(T_TERM, list);
    return plain_token(T_ATTR_COLON, s);
}

// The colon of a conditional, which ends at `end`.
static I32 conditional_colon_token(char* start, char* end) {
    if (ends_plugin_parse(THRESHOLD_CLOSING)) return plain_token(T_END_OF_INPUT, start);
    VK_parser->all_bracket_depth--;
    return operator_token(':', end);
}

static I32 end_attribute_list(char* s) {
    parser_state& p = *VK_parser;
    bool on_variable = operator_expected();
    if (is_one_of(*s, on_variable ? ";}=)" : ";}{")) return attribute_list_token(s);

    // As in "$a ? my $b : $c".
    if (on_variable && !p.pending_op) {
        bool colon_behind = p.read_point > p.line_buffer->pv() && p.read_point[-1] == ':';
        return conditional_colon_token(p.read_point - colon_behind, p.read_point);
    }
    p.read_point = s;
    char quote = *s == '\'' ? '"' : '\'';
    reject_attribute_list(
        *s ? Vesk_form("Invalid separator character %c%c%c in attribute list", quote, static_cast<U8>(*s), quote)
           : "Unterminated attribute list");
    return operator_token(':', s);
}

static I32 lex_attribute_list(char* s) {
    parser_state& p = *VK_parser;
    s = S_skip_space(s);
    for (bool separated = true; separated && starts_identifier(s);) {
        STRLEN length;
        char* end = S_scan_word_chars(s, p.token_buffer, false, length);
        std::string_view word{p.token_buffer, length};
        if (ends_attribute_list(word)) return attribute_list_token(s);

        end = add_attribute(word, end);
        if (!end) {
            reject_attribute_list("Unterminated attribute parameter in attribute list");
            return T_END_OF_INPUT;
        }
        separated = is_space(*end) || *end == '#' || is_single_colon(end);
        s = S_skip_space(end);
        if (is_single_colon(s)) s = S_skip_space(s + 1);
    }
    return end_attribute_list(s);
}

I32 lex_colon(char* s) {
    parser_state& p = *VK_parser;
    if (s[1] == ':') {
        p.read_point = s;
        p.token_buffer[0] = '\0';
        Word nothing_yet{s, 0};
        return lex_bareword(nothing_yet);
    }

    if (p.expecting == EXPECT_ATTR_BLOCK) {
        p.expecting = EXPECT_BLOCK;
    } else if (p.expecting == EXPECT_ATTR_TERM) {
        p.expecting = EXPECT_TERM_BLOCK;
    } else if (operator_expected() && p.declarator && p.lexer_state == LEXST_NORMAL) {
        p.read_point = s + 1;
        if (s[1] == '=') Vesk_croak("Use of := for an empty attribute list is not allowed");
    } else {
        return conditional_colon_token(s, s + 1);
    }
    return lex_attribute_list(s + 1);
}

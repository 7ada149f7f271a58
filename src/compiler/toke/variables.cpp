// The sigils. A sigil is a token of its own; the name after it is looked up when the next token is asked for.
#include "compiler/toke/lexer.h"

// Reads the name after the sigil at s into token_buffer, behind the given sigil.
static char* scan_name(char sigil, char* s) {
    std::span<char> buffer = VK_parser->token_buffer;
    buffer[0] = sigil;
    return S_scan_variable_name(s, buffer.subspan(1), false);
}

static bool name_is_empty() { return !VK_parser->token_buffer[1]; }

// In $$name[0] the subscript belongs to the reference, not to the name.
static bool has_subscript(char* s) {
    return is_one_of(*s, "[{") && (VK_parser->expecting != EXPECT_REF || follows_list_op()) && S_guess_subscript(s);
}

// The present token as far as end, without the space before it.
static std::string_view token_text(char* end) {
    char* start = skip_space(VK_parser->read_point);
    return text_between(start < end ? start : end, end);
}

static void warn_if_multidimensional(char* bracket) {
    char* comma = skip_word(bracket + 1, " \t\n\r\f$");
    if (*comma != ',') return;
    char* close = find_char(comma, VK_parser->buffer_end, ']');
    std::string_view text = token_text(close + (*close == ']'));
    Vesk_warner(WARN_SYNTAX, "Multidimensional syntax %.*s not supported", static_cast<int>(text.size()), text.data());
}

// "$SIG{INT} = handler;" calls the sub.
static void warn_if_handler_is_called(char* brace) {
    char* s = strchr(brace, '}');
    if (!s || !(s = strchr(s, '='))) return;
    s = skip_space(s + 1);
    if (!starts_identifier(s)) return;
    char* end = skip_word(s, ":'");
    if (*skip_space(end) != ';' || !Vesk_get_cvn_flags(s, end - s, source_utf8_flag())) return;
    Vesk_warner(WARN_SYNTAX, "You need to quote \"%-p\"", mortal_source_text(text_between(s, end)));
}

static void warn_if_one_element_slice(char* bracket) {
    char* close = skip_word(bracket + 1, " \t$#+-'\"");
    if (!is_one_of(*close, "]}")) return;
    std::string_view slice = token_text(close + 1);
    Vesk_warner(WARN_SYNTAX, "Scalar value %-p better written as $%-p", mortal_source_text(slice),
                mortal_source_text(slice.substr(slice.starts_with('@'))));
}

// s is at the "#" of "$#".
static I32 lex_last_index(char* s) {
    s = scan_name('@', s);
    if (operator_expected()) S_report_missing_operator("Array length", s);
    if (name_is_empty()) return token_then(EXPECT_REF, T_ARRAY_LAST_INDEX, s);
    VK_parser->pending_ident = '#';
    return token_then(EXPECT_OPERATOR, T_ARRAY_LAST_INDEX, s);
}

static void take_element_sigil(char* subscript) {
    char* name = VK_parser->token_buffer;
    name[0] = *subscript == '[' ? '@' : '%';
    if (!Vesk_ckwarn(WARN_SYNTAX)) return;
    if (*subscript == '[') {
        warn_if_multidimensional(subscript);
    } else if (!strcmp(name, "%SIG")) {
        warn_if_handler_is_called(subscript);
    }
}

I32 lex_scalar(char* s) {
    parser_state& p = *VK_parser;
    note_statement_line();
    if (at_commaless_varlist()) return S_warn_commaless_varlist();
    if (s[1] == '#' && (starts_identifier(s + 2) || is_one_of(s[2], "{$:+-@"))) return lex_last_index(s + 1);

    s = scan_name('$', s);
    if (operator_expected()) S_report_missing_operator("Scalar", s);
    if (name_is_empty()) {
        if (s == p.buffer_end) Vesk_yyerror("Final $ should be \\$ or $name");
        return token_then(EXPECT_REF, '$', s);
    }

    bool space_follows = is_space(*s);
    if (p.lexer_state == LEXST_NORMAL || p.bracket_depth) s = S_skip_space(s);
    if (has_subscript(s)) take_element_sigil(s);

    bool may_be_handle =
        p.lexer_state == LEXST_NORMAL && space_follows && follows_list_op() && p.last_list_op_type != OP_GREPSTART;
    U8 next = may_be_handle && guess_term_after_handle(s) ? EXPECT_TERM : EXPECT_OPERATOR;
    p.pending_ident = '$';
    return token_then(next, '$', s);
}

I32 lex_array(char* s) {
    parser_state& p = *VK_parser;
    if (operator_expected()) S_report_missing_operator("Array", s);
    s = scan_name('@', s);
    if (name_is_empty()) return token_then(EXPECT_REF, '@', s);

    if (p.lexer_state == LEXST_NORMAL) s = S_skip_space(s);
    if (has_subscript(s)) {
        if (*s == '{') p.token_buffer[0] = '%';
        if (Vesk_ckwarn(WARN_SYNTAX)) warn_if_one_element_slice(s);
    }
    p.pending_ident = '@';
    return term_token('@', s);
}

I32 lex_hash(char* s) {
    s = scan_name('%', s);
    if (name_is_empty()) return token_then(EXPECT_REF, '%', s);
    VK_parser->pending_ident = '%';
    return term_token('%', s);
}

// Subs and globs are never lexical, so their names are queued at once. `flags` is the value of the sigil's token.
static I32 lex_symbol_name(char* s, I32 flags) {
    parser_state& p = *VK_parser;
    char sigil = *s;
    s = S_scan_variable_name(s, p.token_buffer, true);
    if (!p.token_buffer[0]) {
        p.lookahead_value.number = flags;
        return token_then(EXPECT_REF, sigil, s);
    }
    p.expecting = EXPECT_OPERATOR;
    S_force_ident_token(p.token_buffer, sigil);
    p.lookahead_value.number = flags;
    return term_token(sigil, s);
}

I32 lex_code_name(char* s) { return lex_symbol_name(s, private_flags(OpPrivate::AMPER)); }
I32 lex_glob_name(char* s) { return lex_symbol_name(s, 0); }

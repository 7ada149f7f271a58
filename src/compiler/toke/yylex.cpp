// The tokenizer's main loop: the state says where the next token comes from, and in ordinary code its first character.
#include "compiler/toke/lexer.h"

// Hands the grammar one token per call. Vesk_yylex asks lex_in_state, which serves queued tokens
// first, then the name waiting behind a sigil, and otherwise picks a reader by lexer_state.
// Ordinary code goes through lex_code to lex_at, which branches on the first character. RETRY
// makes lex_code look again from where s now stands, and NEXT_TOKEN makes Vesk_yylex choose afresh
// by state. What the parser expects, a term or an operator, decides how several of the characters
// are read.
constexpr char CONTROL_D = 0x04, CONTROL_Z = 0x1A;

I32 lex_number(char* s) {
    token_value number;
    s = Vesk_scan_num(s, &number);
    VK_parser->pending_op = number.op;  // the report may die
    if (operator_expected()) S_report_missing_operator("Number", s);
    return term_token(T_TERM, std::exchange(VK_parser->pending_op, nullptr), s);
}

// A "v" and digits are a version string when they have a second part, or stand where a term may and name no sub.
static bool starts_version_string(char* s) {
    if (!is_digit(s[1]) || operator_expected()) return false;
    char* end = s + 1 + strspn(s + 1, "0123456789_");
    // "v1.22" passes here, whatever subs exist: the digits end at "." and another digit follows.
    if (*end == '.' && is_digit(end[1])) return true;

    U8 expecting = VK_parser->expecting;
    bool at_term = expecting == EXPECT_TERM || expecting == EXPECT_REF || expecting == EXPECT_STATEMENT ||
                   expecting == EXPECT_TERM_OR_DEFINED_OR;
    // "v1abc" is a word. A plain "v9" is a version string only where a term may stand and no sub
    // v9 is defined.
    if (is_alpha(*end) || !at_term) return false;
    GV* glob = find_glob(text_between(s, end), source_utf8_flag(), SvType::PVCV);
    return !glob || !glob->cv();
}

static I32 lex_string(char* s) {
    if (at_commaless_varlist()) return S_warn_commaless_varlist();
    parser_state& p = *VK_parser;
    bool interpolates = *s == '"';
    s = S_scan_delimited(s);
    if (operator_expected()) S_report_missing_operator("String", s);
    if (!s) S_croak_missing_terminator();

    p.lookahead_value.number = OP_CONST;
    // 'a$b' runs over an empty view and stays OP_CONST, as does "abc". "a$b" stops at the "$" and
    // becomes OP_STRINGIFY, and so does text with a byte above ASCII.
    for (char c : interpolates ? p.quote_text->pv_view() : std::string_view{}) {
        if (!is_one_of(c, "$@\\") && is_ascii(c)) continue;
        p.lookahead_value.number = OP_STRINGIFY;
        break;
    }
    return quoted_token(s);
}

static I32 lex_backticks(char* s) {
    s = S_scan_delimited(s);
    if (operator_expected()) S_report_missing_operator("Backticks", s);
    if (!s) S_croak_missing_terminator();
    S_readpipe_override_op();
    return quoted_token(s);
}

static bool starts_doc_block(const char* s) {
    const parser_state& p = *VK_parser;
    if (p.expecting != EXPECT_STATEMENT || !is_alpha(s[1])) return false;
    // The "=" must be the first character of its line; the test for the buffer's start keeps s[-1]
    // inside the buffer.
    return s == p.line_start || (s > p.line_buffer->pv() && s[-1] == '\n');
}

static I32 lex_at(char*& s) {
    switch (*s) {
        case ' ':
        case '\t':
        case '\v':
        case '\f':
        case '\r': s++; return RETRY;
        case '\0': return lex_nul(s);
        case CONTROL_D:
        case CONTROL_Z: return lex_forced_end(s);
        case '\n':
        case '#': return lex_line_end(s);
        case '$': return lex_scalar(s);
        case '@': return lex_array(s);
        case '"':
        case '\'': return lex_string(s);
        case '`': return lex_backticks(s);
        case '(': return lex_open_paren(s);
        case ')': return lex_close_paren(s);
        case '[': return lex_open_square(s);
        case ']': return lex_close_square(s);
        case '{': return lex_open_brace(s);
        case '}': return at_fake_eof_mark() ? plain_token(T_END_OF_INPUT, s) : lex_close_brace(s);
        case ':': return lex_colon(s);
        case '=': return starts_doc_block(s) ? lex_doc_block(s) : lex_operator(s);
        case 'v': return starts_version_string(s) ? lex_number(s) : lex_word(s);
        case 'x':
            // In "$a x3" only the "x" is taken, leaving the 3 as the next token. As a word, "x3"
            // would be a name.
            return is_digit(s[1]) && operator_expected() ? assignable_token(T_MULTIPLICATIVE, OP_REPEAT, s, 1)
                                                         : lex_word(s);
        default:
            if (is_digit(*s)) return lex_number(s);
            return starts_identifier(s) ? lex_word(s) : lex_operator(s);
    }
}

// A token starts with the space before it.
static I32 lex_code() {
    parser_state& p = *VK_parser;
    char* s = p.read_point;
    // Set once, before the loop, so that a RETRY over space does not move the token's start. Tests
    // such as follows_list_op() rely on these positions.
    p.prev_token_start = std::exchange(p.token_start, s);
    I32 token;
    do {
        token = lex_at(s);
    } while (token == RETRY);
    return token;
}

// Each group of picture lines is a statement. The "." that ends the format closes its block.
static I32 lex_format_line() {
    parser_state& p = *VK_parser;
    // Set before the scan, so that a state chosen while scanning is not overwritten.
    p.lexer_state = LEXST_NORMAL;
    char* s = S_scan_format_lines(p.read_point);
    return p.format_bracket_depth || s == p.buffer_end ? operator_token(';', s) : lex_close_brace(s);
}

static I32 lex_after_interpolated_variable() {
    // In "$x[0]" inside a string, the bracket may be a subscript or plain text. If it is a
    // subscript, it is read as code; otherwise the variable ends here.
    if (!S_guess_subscript(VK_parser->read_point)) return lex_interpolation_end();
    VK_parser->lexer_state = LEXST_INTERP_CODE;
    return lex_code();
}

static I32 lex_in_state() {
    const parser_state& p = *VK_parser;
    // Queued tokens come before a pending name, which stays pending until the queue has been
    // served.
    if (p.lexer_state == LEXST_QUEUED) return pop_queued_token();
    if (p.pending_ident) return S_resolve_pending_ident();
    switch (p.lexer_state) {
        case LEXST_FORMAT_LINE: return lex_format_line();
        case LEXST_STRING_PART: return lex_string_part();
        case LEXST_AFTER_INTERP_VAR: return lex_after_interpolated_variable();
        case LEXST_INTERP_END: return lex_interpolation_end();
        case LEXST_INTERP_START: return lex_interpolation_start();
        case LEXST_SUBLEX_PUSH: return S_sublex_enter();
        case LEXST_CASE_MOD: return lex_case_modifier();
        default: return lex_code();
    }
}

I32 Vesk_yylex() {
    I32 token;
    do {
        token = lex_in_state();
    } while (token == NEXT_TOKEN);
    return token;
}

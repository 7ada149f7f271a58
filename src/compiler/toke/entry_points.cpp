// Starting a sub's compilation, and the calls with which a keyword plug-in parses a piece of the running source.
#include "compiler/toke/lexer.h"

// Each parse call checks its flags, then runs the grammar nested inside the parse already under
// way: a start token picks the construct and a threshold bounds how far it may read. The grammar
// leaves its tree in VK_eval_root, which S_parse_to_root clears beforehand and reads before its
// scope restores the outer value. Wrong flags croak, whereas a syntax error is queued and the call
// still returns. Labels bypass the grammar and are taken from the lexer directly.
KeywordPlugin VK_keyword_plugin = Vesk_keyword_plugin_standard;

int Vesk_keyword_plugin_standard(char*, STRLEN, OP**) { return KEYWORD_PLUGIN_DECLINE; }

// The savestack position is taken before anything is saved. Unwinding to the returned floor
// therefore brings back VK_subline, VK_subname and the enclosing VK_compcv.
I32 Vesk_start_subparse(bool is_format, U32 cv_flags) {
    I32 floor = VK_savestack_ix;
    CV* outside = VK_compcv;
    set_for_scope(VK_subline, current_line());
    Vesk_save_item(VK_subname);
    set_for_scope(VK_compcv, Vesk_newSV_type(is_format ? SvType::PVFM : SvType::PVCV)->as<CV>());

    VK_compcv->sub_flags() |= cv_flags;
    VK_compcv->padlist() = Vesk_pad_new(PAD_NEW_SAVE | PAD_NEW_SAVE_SUB);
    VK_compcv->outside() = retain(outside);
    VK_compcv->fields().OUTSIDE_SEQ = VK_cop_seqmax;
    return floor;
}

static void check_flags(U32 flags, U32 allowed, const char* entry) {
    if (flags & ~allowed) Vesk_croak("Parsing code internal error (%s)", entry);
}

static void queue_parse_error() { Vesk_qerror(Vesk_mess("Parse error")); }

// Its changes to the parser state last until the caller's scope ends, so it must run between
// enter_scope and leave_scope.
static void S_parse_with_start_token(I32 start_token, Threshold level) {
    parser_state& p = *VK_parser;
    save_variable(p.bracket_depth);
    push_bracket(EXPECT_FAKE_EOF_MARK);
    set_for_scope(p.all_bracket_depth, 0);
    set_for_scope(p.fake_eof_level, level);
    // The general message is queued only if the grammar reported nothing itself, which keeps one
    // mistake from giving two errors.
    if (Vesk_yyparse(start_token) && !p.error_count) queue_parse_error();
}

// The parse takes in every token that binds at least as tightly as `level`.
static OP* S_parse_to_root(I32 start_token, Threshold level) {
    enter_scope();
    set_for_scope(VK_eval_root, nullptr);
    S_parse_with_start_token(start_token, level);
    OP* root = VK_eval_root;
    leave_scope();
    return root;
}

// Without PARSE_OPTIONAL an absent expression is an error, but the caller still gets an OP_NULL op
// rather than null.
static OP* parse_expr(Threshold level, U32 flags) {
    check_flags(flags, PARSE_OPTIONAL, "parse_expr");
    OP* expression = S_parse_to_root(T_START_EXPR, level);
    if (expression || flags & PARSE_OPTIONAL) return expression;
    if (!VK_parser->error_count) queue_parse_error();
    return Vesk_newOP(OP_NULL, 0);
}

OP* Vesk_parse_arithexpr(U32 flags) { return parse_expr(THRESHOLD_ARITHMETIC, flags); }
OP* Vesk_parse_termexpr(U32 flags) { return parse_expr(THRESHOLD_ASSIGN, flags); }
OP* Vesk_parse_listexpr(U32 flags) { return parse_expr(THRESHOLD_COMMA, flags); }
OP* Vesk_parse_fullexpr(U32 flags) { return parse_expr(THRESHOLD_LOW_LOGIC, flags); }

OP* Vesk_parse_block(U32 flags) {
    check_flags(flags, 0, "parse_block");
    return S_parse_to_root(T_START_BLOCK, THRESHOLD_CLOSING);
}

OP* Vesk_parse_barestmt(U32 flags) {
    check_flags(flags, 0, "parse_barestmt");
    return S_parse_to_root(T_START_BARESTMT, THRESHOLD_CLOSING);
}

OP* Vesk_parse_fullstmt(U32 flags) {
    check_flags(flags, 0, "parse_fullstmt");
    return S_parse_to_root(T_START_FULLSTMT, THRESHOLD_CLOSING);
}

OP* Vesk_parse_stmtseq(U32 flags) {
    check_flags(flags, 0, "parse_stmtseq");
    OP* statements = S_parse_to_root(T_START_STMTSEQ, THRESHOLD_STATEMENT_END);
    I32 next = Vesk_lex_peek_unichar(0);
    // The next character is only peeked at, so a closing brace is left for the caller's grammar. A
    // sequence that stops at ')' is an error.
    if (next != -1 && next != '}') queue_parse_error();
    return statements;
}

static SV* queued_label(parser_state& p) {
    // With tokens queued, the text at read_point is not what comes next, so the label has to be
    // fetched as a token and handed back if it is something else.
    p.lookahead = Vesk_yylex();
    if (p.lookahead != T_LABEL) {
        Vesk_yyunlex();
        return nullptr;
    }
    p.lookahead = T_NONE;
    // The name is copied first because freeing the op may take its string along.
    SV* label = Vesk_newSVsv(p.lookahead_value.op->as<SVOP>()->sv);
    Vesk_op_free(p.lookahead_value.op);
    return label;
}

// Nothing but the space before it is consumed unless the word proves to be a label.
static SV* written_label(parser_state& p) {
    Vesk_lex_read_space(0);
    if (!starts_identifier(p.read_point)) return nullptr;
    STRLEN length;
    char* word_end = S_scan_word_chars(p.read_point, p.token_buffer, false, length);
    std::string_view word{p.token_buffer, length};
    if (S_is_quote_like_word(word) || !is_single_colon(peek_past_space(word_end))) return nullptr;

    p.prev_token_start = std::exchange(p.token_start, p.read_point);
    // Counted from read_point and not from word_end, since peeking past the space may have moved
    // the buffer. The + 1 steps over the colon.
    p.read_point = S_skip_space(p.read_point + length) + 1;
    return new_string(word, Vesk_lex_bufutf8());
}

SV* Vesk_parse_label(U32 flags) {
    check_flags(flags, PARSE_OPTIONAL, "parse_label");
    parser_state& p = *VK_parser;
    SV* label = p.lexer_state == LEXST_QUEUED ? queued_label(p) : written_label(p);
    if (label || flags & PARSE_OPTIONAL) return label;
    queue_parse_error();
    return new_string("x");
}

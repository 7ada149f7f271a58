// Interpolation. The text of a quoted construct becomes the buffer of a new level, and reaches the grammar as a
// parenthesised expression: "a$b\U@c" as ("a" . $b . uc(join($", @c))). The parts of a pattern form a list instead.
#include <bit>

#include "compiler/toke/lexer.h"

// Takes over the text and returns a plain string.
SV* S_collapse_backslashes(SV* text) {
    bool verbatim = quote_mark(text) == QUOTE_VERBATIM;
    if (text->type() != SvType::PV) replace_and_release(text, new_string(text->pv_view(), text->is_utf8()));

    bool hooked = VK_hints & Hint::NEW_STRING;
    SV* as_written = text;
    STRLEN first_pair = verbatim ? std::string_view::npos : text->pv_view().find("\\\\");
    if (first_pair != std::string_view::npos) {
        if (hooked) as_written = mortal_string(text->pv_view(), text->is_utf8());
        char* out = text->pv() + first_pair;
        for (const char* s = out; s < text->pv_end(); s += starts_with(s, "\\\\") ? 2 : 1) *out++ = *s;
        text->set_length(out - text->pv());
    }
    return hooked ? S_constant_hook({}, "q", text, as_written, "q") : text;
}

// ---- Entering and leaving a level

// A construct with nothing to interpolate is a term at once.
static I32 S_sublex_begin() {
    parser_state& p = *VK_parser;
    I32 type = p.lookahead_value.number;
    if (type == OP_NULL) {
        p.lookahead_value.op = std::exchange(p.pending_op, nullptr);
        return T_TERM;
    }
    if (type == OP_CONST || type == OP_READLINE) {
        p.lookahead_value.op = Vesk_newSVOP(type, 0, S_collapse_backslashes(std::exchange(p.quote_text, nullptr)));
        if (type == OP_READLINE) p.expecting = EXPECT_TERM_OR_DEFINED_OR;
        return T_TERM;
    }

    p.outer_lexer_state = std::exchange(p.lexer_state, LEXST_SUBLEX_PUSH);
    p.sub_op = p.pending_op;
    p.sub_quote_kind = type;
    p.expecting = EXPECT_TERM;
    if (!p.pending_op) return T_LIST_OP_PAREN;
    p.lookahead_value.op = std::exchange(p.pending_op, nullptr);
    return T_PATTERN_OP;
}

I32 quoted_token(char* s) {
    term_token(T_TERM, s);
    return S_sublex_begin();
}

// Moves each field between the record and the level, in the direction that `move` gives.
template <class Move>
static void for_each_saved_field(parser_state& p, sublex_level& level, Move move) {
    move(p.enclosing_level, level.enclosing);
    move(p.line_buffer, level.outer_buffer);
    move(p.read_point, level.outer_read_point);
    move(p.buffer_end, level.outer_buffer_end);
    move(p.token_start, level.token_start);
    move(p.prev_token_start, level.prev_token_start);
    move(p.line_start, level.line_start);
    move(p.last_unary_pos, level.last_unary_pos);
    move(p.last_list_op_pos, level.last_list_op_pos);
    move(level.statement->line, level.line);
    move(p.bracket_stack, level.bracket_stack);
    move(p.case_mod_stack, level.case_mod_stack);
    move(p.bracket_depth, level.bracket_depth);
    move(p.all_bracket_depth, level.all_bracket_depth);
    move(p.format_bracket_depth, level.format_bracket_depth);
    move(p.case_mod_depth, level.case_mod_depth);
    move(p.interp_count, level.interp_count);
    move(p.pattern_op, level.pattern_op);
    move(p.replacement, level.replacement);
    move(p.quote_kind, level.quote_kind);
    move(p.lexer_state, level.lexer_state);
    move(p.fake_eof_level, level.fake_eof_level);
    move(p.joining, level.joining);
}

// Runs at the end of the text, and when recovery from a syntax error or a die unwinds the save stack in the middle of
// it.
static void leave_level(void* record) {
    sublex_level* level = static_cast<sublex_level*>(record);
    parser_state& p = *level->parser;
    drop_pending_tokens(p);
    Vesk_mfree(p.bracket_stack);
    Vesk_mfree(p.case_mod_stack);
    for_each_saved_field(p, *level, [](auto& field, auto& saved) { field = saved; });
    p.expecting = EXPECT_OPERATOR;
    p.sub_quote_kind = OP_NULL;
    Vesk_mfree(level);
}

static void begin_text(parser_state& p, SV* text) {
    p.line_buffer = text;
    restart_reading_at(text->pv());
    p.bracket_depth = p.all_bracket_depth = p.format_bracket_depth = p.case_mod_depth = p.interp_count = 0;
    p.case_mod_stack[0] = '\0';
    p.fake_eof_level = 0;
    p.joining = false;
    p.lexer_state = LEXST_STRING_PART;
}

I32 S_sublex_enter() {
    parser_state& p = *VK_parser;
    p.lexer_state = p.outer_lexer_state;
    sublex_level* level = allocate<sublex_level>();
    level->parser = &p;
    level->statement = VK_curcop;
    level->save_floor = VK_savestack_ix;
    for_each_saved_field(p, *level, [](auto& field, auto& saved) { saved = field; });
    call_at_scope_end(leave_level, level);

    p.enclosing_level = level;
    p.bracket_stack = allocate<char>(BRACKET_STACK_SIZE);
    p.case_mod_stack = allocate<char>(CASE_MOD_STACK_SIZE);
    p.replacement = std::exchange(p.sub_replacement, nullptr);
    if (p.replacement) release_at_scope_end(p.replacement);
    begin_text(p, release_at_scope_end(std::exchange(p.quote_text, nullptr)));

    current_line() = p.quote_first_line;
    p.quote_kind = p.sub_quote_kind == OP_TRANSR ? U16{OP_TRANS} : p.sub_quote_kind;
    p.pattern_op = p.quote_kind == OP_MATCH || p.quote_kind == OP_QR || p.quote_kind == OP_SUBST ? p.sub_op : nullptr;
    return '(';
}

// Code, as in s///e, stays the pending replacement until its end has been checked.
static I32 begin_replacement(parser_state& p) {
    begin_text(p, p.replacement);
    p.pattern_op = nullptr;
    if (p.replacement->has(SvFlag::EVALED)) {
        p.lexer_state = LEXST_INTERP_CODE;
        p.expecting = EXPECT_TERM;
        p.interp_count = 1;
    } else {
        p.replacement = nullptr;
    }
    return ',';
}

static I32 S_sublex_finish() {
    parser_state& p = *VK_parser;
    if (p.interp_count++ == 0) {
        p.lookahead_value.op = new_constant_op(new_string("", p.line_buffer->is_utf8()));
        p.expecting = EXPECT_OPERATOR;
        return T_TERM;
    }
    if (p.case_mod_depth) {
        p.lexer_state = LEXST_CASE_MOD;
        return NEXT_TOKEN;
    }
    if (p.replacement) return begin_replacement(p);
    unwind_saves(p.enclosing_level->save_floor);
    return ')';
}

// ---- The parts of the text

// What joins a part to the one before it. It never takes a following "=", which is text.
static I32 joiner_token(bool between_pattern_parts) {
    parser_state& p = *VK_parser;
    return operator_token(between_pattern_parts && p.pattern_op ? I32{','} : T_ADDITIVE, OP_CONCAT, p.read_point);
}

static I32 begin_part() {
    parser_state& p = *VK_parser;
    return p.interp_count++ ? joiner_token(p.case_mod_depth == 0) : NEXT_TOKEN;
}

static SV* uninterpolated_text(parser_state& p) {
    SV* text = new_string(p.line_buffer->pv_view(), p.line_buffer->is_utf8());
    if (!p.pattern_op) return S_collapse_backslashes(text);
    return VK_hints & Hint::NEW_RE ? S_constant_hook({}, "qr", text, text, "q") : text;
}

I32 lex_string_part() {
    parser_state& p = *VK_parser;
    if (p.read_point == p.buffer_end) return S_sublex_finish();

    char* s = p.buffer_end;
    if (quote_mark(p.line_buffer) == '\'') {
        p.lookahead_value.op = new_constant_op(uninterpolated_text(p));
    } else {
        s = S_scan_constant_text(p.read_point);
        p.lexer_state = *s == '\\' ? LEXST_CASE_MOD : LEXST_INTERP_START;
        if (s == p.read_point) return NEXT_TOKEN;
    }
    p.read_point = s;
    push_op_token(T_TERM, p.lookahead_value.op);
    return begin_part();
}

// An array is joined with the list separator. The tokens are queued from the last to the first.
static void queue_join() {
    S_push_next_token(',');
    S_force_ident_token("\"", '$');
    S_push_next_token('$');
    S_push_next_token('(' | QUEUED_COUNT_OPEN);
    S_push_next_token(T_LIST_OP_PAREN, {.number = OP_JOIN});
}

I32 lex_interpolation_start() {
    parser_state& p = *VK_parser;
    if (p.read_point == p.buffer_end) return S_sublex_finish();
    p.expecting = EXPECT_TERM;
    p.lexer_state = LEXST_INTERP_CODE;
    p.joining = *p.read_point == '@';
    if (p.joining) queue_join();
    return begin_part();
}

static I32 close_parenthesis() {
    VK_parser->all_bracket_depth--;
    return ')';
}

I32 lex_interpolation_end() {
    parser_state& p = *VK_parser;
    p.lexer_state = LEXST_STRING_PART;
    if (std::exchange(p.joining, false)) return close_parenthesis();
    if (p.line_buffer == p.replacement) {
        if (p.read_point != p.buffer_end) Vesk_croak("Bad evalled substitution pattern");
        p.replacement = nullptr;
    }
    return lex_string_part();
}

// ---- Case modifiers

static char pop_case_modifier(parser_state& p) { return std::exchange(p.case_mod_stack[--p.case_mod_depth], '\0'); }

// Like the bracket stack, this one doubles at the powers of two.
static void push_case_modifier(parser_state& p, char letter) {
    STRLEN size = p.case_mod_depth + 2;
    if (size > CASE_MOD_STACK_SIZE / 2 && std::has_single_bit(size)) {
        p.case_mod_stack = reallocate(p.case_mod_stack, 2 * size);
    }
    p.case_mod_stack[p.case_mod_depth++] = letter;
    p.case_mod_stack[p.case_mod_depth] = '\0';
}

static OpType case_modifier_op(char letter) {
    switch (letter) {
        case 'l': return OP_LCFIRST;
        case 'u': return OP_UCFIRST;
        case 'L': return OP_LC;
        case 'U': return OP_UC;
        case 'Q': return OP_QUOTEMETA;
        case 'F': return OP_FC;
        default: Vesk_croak("panic: yylex, *s=%u", static_cast<U8>(letter));
    }
}

// At \E or the end of the text. \l and \u have no \E of their own, so they leave it for the modifier around them.
static I32 end_case_modifier(parser_state& p) {
    bool at_escape = p.read_point < p.buffer_end;
    bool was_open = p.case_mod_depth > 0;
    if (was_open && !(is_one_of(pop_case_modifier(p), "LUQF") && at_escape)) return close_parenthesis();

    if (!was_open && at_escape) Vesk_ck_warner(WARN_MISC, "Useless use of \\E");
    if (at_escape) p.read_point += 2;
    p.lexer_state = LEXST_STRING_PART;
    return was_open ? close_parenthesis() : NEXT_TOKEN;
}

I32 lex_case_modifier() {
    parser_state& p = *VK_parser;
    if (p.read_point == p.buffer_end || p.read_point[1] == 'E') return end_case_modifier(p);

    char* s = p.read_point + 1;
    if (starts_with(s + 1, "\\E")) {
        p.lexer_state = LEXST_STRING_PART;
        return plain_token(NEXT_TOKEN, s + 3);
    }
    if (starts_with(s, "L\\u") || starts_with(s, "U\\l")) std::swap(s[0], s[2]);

    // One case change ends another. The escape is read again when that one is closed.
    if (is_one_of(*s, "LUF") && strpbrk(p.case_mod_stack, "LUF")) {
        pop_case_modifier(p);
        return close_parenthesis();
    }

    push_case_modifier(p, *s);
    p.lexer_state = LEXST_STRING_PART;
    p.read_point = s + 1;
    S_push_next_token('(' | QUEUED_COUNT_OPEN);
    S_push_next_token(T_LIST_OP_PAREN, {.number = case_modifier_op(*s)});
    return std::exchange(p.interp_count, 0) ? joiner_token(p.case_mod_depth == 1) : NEXT_TOKEN;
}

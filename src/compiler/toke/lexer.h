// What the files of the tokenizer share.
//
// A handler gets the position of its token, moves the read point past it and returns the token's number. Positions are
// pointers into the buffer, which moves whenever more text is read: after S_skip_space, or any scanner that may cross a
// line, only the position that it returns is good.
//
// A line is counted when the line feed before it is passed. The exception is a line feed at the very end of a buffer
// that is filled line by line: that one is counted when the next line arrives.
#pragma once

#include <span>

#include "compiler/grammar.h"
#include "compiler/toke/text.h"

// Two results that never leave the tokenizer.
enum : I32 {
    NEXT_TOKEN = -10,  // the state has changed without giving a token: start again from the read point
    RETRY = -11,       // only space was passed: go on with the same token from the position given back
};

// A queued token is its number and these flags.
enum : I32 {
    QUEUED_TOKEN_MASK = 0xffff,
    QUEUED_BRACKET_SHIFT = 16,  // the byte to push on the bracket stack
    QUEUED_PUSH_BRACKET = 0x1000000,
    QUEUED_COUNT_OPEN = 0x2000000,
    QUEUED_COUNT_CLOSE = 0x4000000,
};

// How tightly a token binds, as far as a plug-in's parse cares: it ends at any token below its fake_eof_level.
enum Threshold : U8 {
    THRESHOLD_CLOSING,
    THRESHOLD_STATEMENT_END,
    THRESHOLD_LOW_LOGIC,
    THRESHOLD_COMMA,
    THRESHOLD_ASSIGN,
    THRESHOLD_CONDITIONAL,
    THRESHOLD_RANGE,
    THRESHOLD_LOGIC,
    THRESHOLD_BITWISE,
    THRESHOLD_COMPARISON,
    THRESHOLD_ARITHMETIC,
};

inline constexpr STRLEN BRACKET_STACK_SIZE = 120;
inline constexpr STRLEN CASE_MOD_STACK_SIZE = 12;

// The integer slot of a quoted text holds its closing delimiter, or this for text that keeps its backslashes.
inline constexpr IV QUOTE_VERBATIM = -1;
inline IV quote_mark(const SV* text) { return text->type() >= SvType::PVIV ? text->iv() : 0; }

// What entering a quoted construct has put aside, to be restored when its text ends or the save stack is unwound.
struct sublex_level {
    parser_state* parser;
    sublex_level* enclosing;
    COP* statement;  // whose line is saved
    I32 save_floor;

    SV* outer_buffer;
    char* outer_read_point;
    char* outer_buffer_end;
    char* token_start;
    char* prev_token_start;
    char* line_start;
    char* last_unary_pos;
    char* last_list_op_pos;
    U32 line;

    char* bracket_stack;
    char* case_mod_stack;
    I32 bracket_depth;
    I32 all_bracket_depth;
    I32 format_bracket_depth;
    I32 case_mod_depth;
    I32 interp_count;
    OP* pattern_op;
    SV* replacement;
    U16 quote_kind;
    LexerState lexer_state;
    U8 fake_eof_level;
    bool joining;
};

// ---- The state of the record

inline U32& current_line() { return VK_curcop->line; }

// Whether the buffer is filled a line at a time, as against holding all of a string.
inline bool reads_by_line() { return VK_parser->source || VK_parser->filtered; }
inline bool in_string_eval() { return VK_in_eval && !reads_by_line(); }

inline bool operator_expected() { return VK_parser->expecting == EXPECT_OPERATOR; }

// Whether the token before the present one was a named list operator, or a named unary operator.
inline bool follows_list_op() { return VK_parser->prev_token_start == VK_parser->last_list_op_pos; }
inline bool follows_unary_op() { return VK_parser->prev_token_start == VK_parser->last_unary_pos; }

// Whether a line's end returns to the picture lines of a format.
inline bool in_format_arguments() {
    return VK_parser->format_bracket_depth && VK_parser->bracket_depth <= VK_parser->format_bracket_depth;
}

// Makes the statement being built begin no later than on the current line.
inline void note_statement_line() {
    if (VK_parser->statement_line > current_line()) VK_parser->statement_line = current_line();
}

inline void forget_operator_positions() { VK_parser->last_unary_pos = VK_parser->last_list_op_pos = nullptr; }

inline bool ends_plugin_parse(Threshold threshold) {
    return VK_parser->fake_eof_level > threshold && VK_parser->all_bracket_depth == 0;
}

// The commas that follow belong to a list operator, whatever the plug-in asked for.
inline void admit_commas() {
    if (ends_plugin_parse(THRESHOLD_COMMA)) VK_parser->fake_eof_level = THRESHOLD_COMMA;
}

inline bool at_fake_eof_mark() {
    const parser_state& p = *VK_parser;
    return p.bracket_depth > 0 && p.bracket_stack[p.bracket_depth - 1] == EXPECT_FAKE_EOF_MARK;
}

// ---- The ways to return a token that ends at s

inline I32 plain_token(I32 token, char* s) {
    VK_parser->read_point = s;
    return token;
}

inline I32 token_then(U8 expectation, I32 token, char* s) {
    VK_parser->expecting = expectation;
    return plain_token(token, s);
}

inline I32 operator_token(I32 token, char* s) { return token_then(EXPECT_TERM, token, s); }

inline I32 operator_token(I32 token, I32 value, char* s) {
    VK_parser->lookahead_value.number = value;
    return operator_token(token, s);
}

inline I32 term_token(I32 token, char* s) {
    note_statement_line();
    return token_then(EXPECT_OPERATOR, token, s);
}

inline I32 term_token(I32 token, OP* value, char* s) {
    VK_parser->lookahead_value.op = value;
    return term_token(token, s);
}

// ---- buffer.cpp and filter.cpp

// The record's positions as offsets, which survive a move of the text.
struct BufferOffsets {
    BufferOffsets();
    void restore() const;

    STRLEN read_point, token_start, prev_token_start, line_start, last_unary_pos, last_list_op_pos;
};

// Starts over at s, in a buffer that has new text.
void restart_reading_at(char* s);
void clear_buffer();
void close_source(parser_state& p);
// The position of the next significant character. Lines that it passes are counted and consumed.
char* S_skip_space(char* s);
// The same as a mere look: the lines are left in the buffer, to be counted when they are consumed.
char* peek_past_space(char* s);

char* S_read_line_filtered(SV* buffer, STRLEN append);
char* S_detect_bom(char* s);

// ---- lines.cpp and first_line.cpp. These return a token, NEXT_TOKEN, or RETRY with s moved.

I32 lex_line_end(char*& s);
I32 lex_nul(char*& s);
I32 lex_forced_end(char*& s);
I32 lex_doc_block(char*& s);
void S_line_directive(const char* s);
// Keeps a line of source when the debugger asks for them.
void S_save_line_for_debugger(SV* line, const char* text, STRLEN length);
void build_preamble();
// Obeys a "#!" line. Returns false when its switches call for a new preamble, which replaces the line.
bool process_first_line(char*& s);

// ---- queue.cpp

// The queue is last in, first out. The state and expectation of the first push come back when it empties.
void S_push_next_token(I32 token, token_value value = {});
inline void push_op_token(I32 token, OP* op) { S_push_next_token(token, {.op = op}); }
I32 pop_queued_token();
void push_bracket(U8 expectation_after);

enum : U32 { WORD_UNLESS_KEYWORD = 0x1, WORD_WITH_PACKAGE = 0x2, WORD_LEADING_TICK = 0x4 };
char* S_force_word_token(char* start, I32 token, U32 flags);
void S_force_ident_token(const char* name, char sigil);
char* S_force_version_token(char* s, bool guessing);
char* S_force_strict_version_token(char* s);

SV* S_source_text_sv(std::string_view text);

// ---- names.cpp

inline constexpr STRLEN NAME_BUFFER_SIZE = sizeof(parser_state::token_buffer);

char* S_scan_word_chars(char* s, std::span<char> name, bool allow_package, STRLEN& length);
// The name after the sigil at s; it is empty when an expression follows the sigil instead.
char* S_scan_variable_name(char* s, std::span<char> name, bool check_unary);
// Only the plain name at s, with no effect on the tokenizer's state.
char* copy_variable_name(char* s, std::span<char> name);
I32 S_resolve_pending_ident();
SvType slot_of_sigil(char sigil);
// The lookup flags that create a variable which the source mentions.
inline U32 mention_flags() {
    return (VK_in_eval ? LOOKUP_ADD_MULTI | LOOKUP_ADD_IN_EVAL : LOOKUP_ADD) | source_utf8_flag();
}
// The full name, as a new string, of the global that an "our" variable stands for. `name` has its sigil.
SV* qualify_our_name(HV* stash, std::string_view name);

// ---- Quoted constructs. A scanner leaves the text in quote_text and the op type in lookahead_value.

// Returns null when the source ends first. A second text goes to sub_replacement.
char* S_scan_delimited(char* start, bool keep_escapes = false, bool keep_delimiters = false);
char* scan_delimited_or_croak(char* start);
char* S_scan_match_op(char* start, OpType type);
char* S_scan_substitution(char* start);
char* S_scan_transliteration(char* start);
char* S_scan_here_document(char* s);
char* S_scan_angle_op(char* start);
void S_readpipe_override_op();
SV* new_quote_text(IV mark);
void shrink_to_fit(SV* text);
// Turns a final CR LF, LF CR or CR into LF.
void normalise_line_end(SV* text);
// Flags or recodes text that was collected line by line.
void apply_source_encoding(SV* text);
char* S_scan_format_lines(char* s);

// Hands the construct just scanned, which ends at s, to the grammar.
I32 quoted_token(char* s);
I32 S_sublex_enter();
I32 lex_string_part();
I32 lex_interpolation_start();
I32 lex_interpolation_end();
I32 lex_case_modifier();
SV* S_collapse_backslashes(SV* text);
char* S_scan_constant_text(char* start);
// A null data pointer stands for no text, or no type.
SV* S_constant_hook(std::string_view text, const char* key, SV* value, SV* text_value, std::string_view type);

// ---- guess.cpp

bool S_guess_subscript(char* s);
// May move the buffer; s stays on its character. Returns a method token, with the read point set, or 0.
I32 S_guess_method_call(char*& s, GV* glob, CV* sub);
// s is at the first thing inside the braces.
bool guess_anonymous_hash(char* s);
bool guess_term_after_handle(char* s);

// ---- The handlers of ordinary code

I32 lex_operator(char* s);
// The operator of `length` characters at s, which may be joined with "=". Without one, it has the given threshold.
I32 assignable_token(I32 token, OpType type, char* s, STRLEN length, Threshold threshold = THRESHOLD_ARITHMETIC);
I32 lex_scalar(char* s);
I32 lex_array(char* s);
I32 lex_hash(char* s);
I32 lex_code_name(char* s);
I32 lex_glob_name(char* s);
I32 lex_open_paren(char* s);
I32 lex_close_paren(char* s);
I32 lex_open_square(char* s);
I32 lex_close_square(char* s);
I32 lex_open_brace(char* s);
I32 lex_close_brace(char* s);
I32 lex_colon(char* s);
I32 lex_number(char* s);

// A word that was read into token_buffer.
struct Word {
    char* end;  // in the source
    STRLEN length;
    I32 remembered_keyword = KEY_NONE;  // one that a sub overrides, or that was written with CORE::
    GV* glob = nullptr;
    bool is_global_override = false;

    std::string_view text() const { return {VK_parser->token_buffer, length}; }
};

// These two may return RETRY, with s moved: the word ended the source.
I32 lex_word(char*& s);
I32 lex_keyword(I32 keyword, Word& word);
I32 lex_bareword(Word& word);
I32 lex_sub(I32 keyword, char* s);
I32 lex_declarator(I32 keyword, char* s);
bool S_is_quote_like_word(std::string_view word);
void set_anonymous_sub_name();

// ---- diagnostics.cpp

void S_warn_via_yyerror(const char* message, U32 flags);
void S_warn_ambiguous_unary();
I32 S_warn_commaless_varlist();
void S_report_missing_operator(const char* what, char* s);
void warn_missing_semicolon();
[[noreturn]] void S_croak_missing_terminator(std::string_view terminator = {});
void S_check_comma_after(char* s, const char* keyword, const char* noun);
[[noreturn]] void croak_unrecognized_character(char* s);

// In a format's argument line a variable or a string may follow another without a comma.
inline bool at_commaless_varlist() {
    const parser_state& p = *VK_parser;
    return operator_expected() && p.format_bracket_depth && p.format_bracket_depth == p.bracket_depth;
}

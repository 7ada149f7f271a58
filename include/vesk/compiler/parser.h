// One compilation unit: the state of the tokenizer and of the grammar's driver, the buffer of source text with the
// calls that read and edit it, source filters, syntax errors, and the entry points for keyword plug-ins.
//
// Records nest. Each is made current by Vesk_lex_start and freed by the save stack when the scope of that call ends.
// The buffer always ends in a NUL at buffer_end, and its start <= line_start, prev_token_start, token_start <=
// read_point <= buffer_end. Any call that reads more text may move the buffer: it re-points the record's own
// positions, and everybody else keeps an offset.
#pragma once

#include "vesk/base.h"
#include "vesk/compiler/tokens.h"

// Where the tokenizer's next token comes from.
enum LexerState : U8 {
    LEXST_QUEUED,            // the token queue
    LEXST_FORMAT_LINE,       // a format's picture line
    LEXST_RESERVED,          // never set; reads as ordinary code
    LEXST_STRING_PART,       // a constant stretch of an interpolated string
    LEXST_AFTER_INTERP_VAR,  // a subscript may continue the interpolated variable
    LEXST_INTERP_END,        // the end of an interpolated expression
    LEXST_INTERP_START,      // the start of an interpolated variable
    LEXST_SUBLEX_PUSH,       // a quoted construct is about to be entered
    LEXST_CASE_MOD,          // a case modifier or \E
    LEXST_INTERP_CODE,       // code inside a string
    LEXST_NORMAL,            // ordinary code
    LEXST_NOT_PARSING,       // the unit is compiled and now runs
};

// What may come next. The bracket stack holds these too: what to expect once the bracket closes.
enum : U8 {
    EXPECT_OPERATOR,
    EXPECT_TERM,
    EXPECT_REF,  // a sigil had no name: a block or another variable follows
    EXPECT_STATEMENT,
    EXPECT_BLOCK,
    EXPECT_ATTR_BLOCK,  // attributes, then a block
    EXPECT_ATTR_TERM,   // attributes, then a block that is a term
    EXPECT_TERM_BLOCK,
    EXPECT_TERM_OR_DEFINED_OR,  // a term, but "//" is the operator

    EXPECT_KIND_MASK = 0x3f,
    EXPECT_FAKE_EOF_MARK = 0x40,  // a bracket entry: closing it ends a plug-in's parse
    EXPECT_FAKE_BRACKET = 0x80,   // a flag on a bracket entry: the grammar never saw this brace
};

// Flags of Vesk_lex_start.
enum : U32 {
    LEX_SHARE_FILTERS = 0x1,      // use the outer record's source filters
    LEX_CHARACTER_SOURCE = 0x2,   // the buffer's UTF-8 flag alone decides its encoding; no filters
    LEX_BYTE_EVAL = 0x4,          // a filter added now takes over the rest of the string
    LEX_USE_GIVEN_BUFFER = 0x8,   // read the given string itself, not a copy
    LEX_KEEP_STREAM_OPEN = 0x10,  // never close the stream
};

// Flags of the reading and editing calls.
enum : U32 {
    LEX_STUFF_IS_UTF8 = 0x1,
    LEX_KEEP_CONSUMED = 0x2,          // keep the text already read when reading more
    LEX_FORCE_EOF = 0x80000000,       // Vesk_lex_next_chunk: act as if the stream had ended
    LEX_NO_MORE_CHUNKS = 0x80000000,  // Vesk_lex_read_space: stop at the end of the buffer
};

enum : U32 { PARSE_OPTIONAL = 0x1 };  // the Vesk_parse_ calls: finding nothing is no error

// The statement_line of a statement that has none yet. Lines compare unsigned, so any line is below it.
inline constexpr U32 NO_STATEMENT_LINE = UINT32_MAX;

// One entry of the driver's stack.
struct parse_frame {
    token_value value;
    I16 state;
    I32 save_index;     // VK_savestack_ix when the frame was pushed
    CV* compiling_sub;  // VK_compcv at that time, counted
};

struct sublex_level;

struct parser_state {
    static constexpr I32 QUEUE_SIZE = 5;

    parser_state* outer;

    // The driver.
    token_value lookahead_value;
    I32 lookahead;
    I32 error_status;  // tokens to shift before a syntax error is reported again
    I32 stack_size;
    I32 reduce_len;  // frames that the running action owns
    parse_frame* stack_base;
    parse_frame* stack_top;

    // The tokenizer.
    I32 bracket_depth;  // open square and curly brackets
    I32 case_mod_depth;
    char* bracket_stack;
    char* case_mod_stack;
    LexerState deferred_state;  // taken when the token queue empties
    bool joining;               // an array is being interpolated
    U8 deferred_expect;
    U8 expecting;
    I32 format_bracket_depth;  // the bracket depth of a format's body, or 0
    OP* pattern_op;            // the op whose pattern is being read
    OP* pending_op;            // built by a quote scanner, not yet handed to the grammar
    SV* replacement;           // the second text of the s/// or tr/// being read, until it has been read
    U16 quote_kind;            // the op type of the construct being read
    U16 last_list_op_type;
    I32 interp_count;  // parts produced on this level
    SV* quote_text;
    U32 quote_first_line;
    U32 quote_last_line;
    char quote_open;
    char quote_close;
    char pending_ident;  // the sigil of the name in token_buffer that is still to be looked up
    bool preambled;
    I32 all_bracket_depth;  // also counts parentheses and the ? of a conditional
    LexerState outer_lexer_state;
    U16 sub_quote_kind;  // for the level about to be entered
    OP* sub_op;
    SV* sub_replacement;            // scanned, and waiting for its level
    sublex_level* enclosing_level;  // what the quoted construct being read has interrupted, or null

    // The buffer.
    SV* line_buffer;
    char* read_point;
    char* token_start;
    char* prev_token_start;
    char* buffer_end;
    char* line_start;
    char* last_unary_pos;    // or null
    char* last_list_op_pos;  // or null

    U32 statement_line;
    U16 declarator;  // KEY_my, KEY_our or KEY_state inside a declaration, else 0
    LexerState lexer_state;
    U8 error_count;
    HV* declared_class;
    VeskIO* source;      // null for a string, and after the end of input
    AV* source_filters;  // newest first
    token_value queued_values[QUEUE_SIZE];
    I32 queued_types[QUEUE_SIZE];
    I32 queued_count;
    COP* saved_curcop;
    char token_buffer[256];
    U8 fake_eof_level;  // operators that bind less tightly end a plug-in's parse; 0 for never
    U8 source_flags;
    bool in_doc_block : 1;
    bool filtered : 1;      // a string source is being fed through filters
    bool stream_begun : 1;  // the stream's first chunk has been read
};

VESK_API parser_state* VK_parser;
VESK_API struct sigaction VK_sigfpe_saved;  // put aside while a "#!" line starts another interpreter

// Whether the unit being compiled has had syntax errors. Compile-time passes then do nothing.
inline bool parser_has_errors() { return VK_parser && VK_parser->error_count; }

// ---- Starting and running a parse

// Makes a record for the text, or for the stream, current until the present scope ends.
VESK_API void Vesk_lex_start(SV* line, VeskIO* stream, U32 flags);
VESK_API void Vesk_parser_free(parser_state* parser);

// Parses what the start token names. Returns 0 when the input was accepted, 1 when the parse was abandoned.
VESK_API I32 Vesk_yyparse(I32 start_token);
VESK_API I32 Vesk_yylex();
// Gives the grammar's lookahead back to the tokenizer.
VESK_API void Vesk_yyunlex();
// Makes a new sub or format the one being compiled. Returns the save-stack floor for whoever finishes it.
VESK_API I32 Vesk_start_subparse(bool is_format, U32 cv_flags);

// Queue a syntax error, with the place and the nearby text; the tenth croaks. The one flag is the UTF-8 flag of
// scalars.
VESK_API int Vesk_yyerror(const char* message);
VESK_API int Vesk_yyerror_pv(const char* message, U32 flags);
VESK_API int Vesk_yyerror_pvn(const char* message, STRLEN length, U32 flags);

// ---- The buffer

VESK_API bool Vesk_lex_bufutf8();
VESK_API char* Vesk_lex_grow_linestr(STRLEN length);
// Insert text at the read point, converted to the buffer's encoding.
VESK_API void Vesk_lex_stuff_pvn(const char* text, STRLEN length, U32 flags);
VESK_API void Vesk_lex_stuff_pv(const char* text, U32 flags);
VESK_API void Vesk_lex_stuff_sv(SV* text, U32 flags);
// Removes the text from the read point up to end.
VESK_API void Vesk_lex_unstuff(char* end);
// Consumes the text up to end, counting its lines.
VESK_API void Vesk_lex_read_to(char* end);
// Forgets the consumed text before end.
VESK_API void Vesk_lex_discard_to(char* end);
VESK_API bool Vesk_lex_next_chunk(U32 flags);
// The next character, or -1 at the end of input.
VESK_API I32 Vesk_lex_peek_unichar(U32 flags);
VESK_API I32 Vesk_lex_read_unichar(U32 flags);
// Consumes white space and comments.
VESK_API void Vesk_lex_read_space(U32 flags);

// ---- Source filters

// Appends one line (max_length 0) or up to max_length bytes to the buffer. Returns below 0 for an error, 0 at the end.
using SourceFilter = I32 (*)(int index, SV* buffer, int max_length);

// Puts a filter in front of the others. Its data, which the filter array now owns, becomes an IO value and is returned.
VESK_API SV* Vesk_filter_add(SourceFilter filter, SV* data);
VESK_API void Vesk_filter_del(SourceFilter filter);
// Reads through the filters from index on; past the last one, from the stream.
VESK_API I32 Vesk_filter_read(int index, SV* buffer, int max_length);
// The data of the filter that was called with this index.
SV* filter_data(int index);

// ---- Literals

// Scans a number or v-string into a constant op. Returns the position after it.
VESK_API char* Vesk_scan_num(const char* start, token_value* value);
// Returns the position after the v-string, or start when there is none.
VESK_API char* Vesk_scan_vstring(const char* start, const char* end, SV* result);
// The number that a v-string stands for: v1.2.3 is 1.002003.
VESK_API NV Vesk_str_to_version(SV* sv);

// ---- Keyword plug-ins

enum : int { KEYWORD_PLUGIN_DECLINE, KEYWORD_PLUGIN_STMT, KEYWORD_PLUGIN_EXPR };
using KeywordPlugin = int (*)(char* word, STRLEN length, OP** result);

// Offered every word first, with the read point just after it.
VESK_API KeywordPlugin VK_keyword_plugin;
VESK_API int Vesk_keyword_plugin_standard(char* word, STRLEN length, OP** result);

// An expression that stops before a comparison, before a comma, before "and" or "or", or only at its very end.
VESK_API OP* Vesk_parse_arithexpr(U32 flags);
VESK_API OP* Vesk_parse_termexpr(U32 flags);
VESK_API OP* Vesk_parse_listexpr(U32 flags);
VESK_API OP* Vesk_parse_fullexpr(U32 flags);
VESK_API OP* Vesk_parse_block(U32 flags);
VESK_API OP* Vesk_parse_barestmt(U32 flags);
VESK_API OP* Vesk_parse_fullstmt(U32 flags);
VESK_API OP* Vesk_parse_stmtseq(U32 flags);
VESK_API SV* Vesk_parse_label(U32 flags);

// Queues a qw() list as the tokens "(", the list, ")".
VESK_API void Vesk_munge_qwlist_to_paren_list(OP* list);

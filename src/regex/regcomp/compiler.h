// The state of one compilation, and the parser that works on it: recursive descent, with a function for each construct.
//
// The parser runs over the text at least twice. A sizing pass only counts words and groups, and learns what the whole
// pattern needs (UTF-8, Unicode rules, long jumps); when that changes the meaning of what it has already counted, it is
// repeated. The emitting pass then writes the program. It may write less than was counted, but never more.
#pragma once

#include <optional>

#include "regex/program.h"

// What the parser has met anywhere in the pattern.
namespace Seen {
inline constexpr U32 LOOKBEHIND = 0x1;  // or something else that looks at the text before the match
inline constexpr U32 GPOS = 0x2;
inline constexpr U32 EVAL = 0x4;
inline constexpr U32 CANY = 0x8;
inline constexpr U32 RECURSION = 0x10;
inline constexpr U32 VERB = 0x20;
inline constexpr U32 CUTGROUP = 0x40;
inline constexpr U32 OPEN_COMMENT = 0x80;  // the text ends inside a /x comment
inline constexpr U32 BACK_REFERENCE = 0x100;
inline constexpr U32 LINE_START = 0x200;
inline constexpr U32 KEEPCOPY = 0x400;
}  // namespace Seen

// A parsed construct.
struct PatternPiece {
    enum : U32 {
        WIDTH = 0x1,     // it consumes text
        ONECHAR = 0x2,   // it is one node that matches one character
        DEFERRED = 0x4,  // its width depends on a call or on code
    };

    re_node* node = nullptr;  // its first; null when it emitted nothing, as a comment or a modifier does
    U32 traits = 0;
};

enum class GroupKind { whole_pattern, capture, plain, branch_reset, atomic, ahead, not_ahead, behind, not_behind };

struct PatternCompiler {
    enum class Pass { first_sizing, further_sizing, emitting };

    // These last for the whole compilation.
    const char* start;  // the text, which ends in a NUL of its own
    const char* end;
    bool utf8;
    I32 allowed_code_blocks;
    bool needs_utf8 = false;
    bool unicode_rules = false;
    bool long_jumps = false;
    U32 group_count = 0;  // known once the pattern is sized
    HV* names = nullptr;
    re_internal* program = nullptr;

    // These start afresh with each pass.
    Pass pass;
    const char* cursor;
    const char* reread_end;  // the text before this is being read for the second time in this pass
    U32 flags;               // PatternFlag, as they stand at the cursor
    U32 seen;
    U32 size;
    U32 long_jump_words;  // what long jumps would add to the size
    U32 next_group;
    U32 outermost_open_group;
    U32 lookbehind_depth;
    U32 code_blocks;
    U32 costly;
    re_node* emit_point;
    re_node* emit_bound;
    re_node dummy[re_node::literal_words(FLAGS_MAX)];  // every node of a sizing pass

    void parse(Pass which, U32 pattern_flags);

    // The text.
    bool emitting() const { return pass == Pass::emitting; }
    bool first_pass() const { return pass == Pass::first_sizing; }
    bool is_news() const { return cursor > reread_end; }
    bool at_end() const { return cursor >= end; }
    bool at(char c) const { return *cursor == c; }
    bool at(std::string_view text) const { return std::string_view(cursor, end - cursor).starts_with(text); }
    bool take(char c) { return at(c) && ++cursor; }
    bool take(std::string_view text) { return at(text) && (cursor += text.size()); }
    const char* find(char c) const { return static_cast<const char*>(memchr(cursor, c, end - cursor)); }
    UV take_char();
    U32 take_number();
    void skip_comment();
    void S_skip_x_space();
    void skip_ignorable();
    void S_next_token();
    bool at_quantifier() const;
    SV* reg_scan_name();
    SV* groups_named(SV* name);

    bool has(U32 flag) const { return flags & flag; }
    Charset charset() const { return charset_of(flags); }
    Charset default_charset() const { return utf8 || unicode_rules ? Charset::unicode : Charset::depends; }
    Node by_charset(Node plain) const;

    // Messages. All but fail_pattern mark the cursor's place.
    [[noreturn, gnu::cold]] void fail(const char* format, ...) const;
    [[noreturn, gnu::cold]] void fail_pattern(const char* message) const;
    [[noreturn, gnu::cold]] void fail_sequence(const char* opening);
    [[gnu::cold]] void warn(const char* format, ...) const;
    [[gnu::cold]] void warn_deprecated(const char* format, ...) const;

    // The program.
    re_node* reserve(Node type, U32 words);
    re_node* S_emit_node(Node type);
    re_node* S_emit_node_arg(Node type, U32 argument);
    re_node* emit_literal(Node type, const U8* bytes, STRLEN length);
    void S_insert_node(Node type, re_node* operand);
    void S_link_tail(re_node* chain, const re_node* target);
    U32 add_value_slot(SV* value);

    // Alternatives, sequences and quantifiers: parser.cpp.
    PatternPiece parse_group(GroupKind kind, const char* opening, U32 outer_flags);
    PatternPiece parse_group(GroupKind kind, const char* opening) { return parse_group(kind, opening, flags); }
    PatternPiece parse_alternatives(GroupKind kind, U32 group);
    re_node* emit_group_end(GroupKind kind, U32 group);
    void wrap_in_assertion(re_node* body, Node type, bool behind);
    PatternPiece parse_branch();
    PatternPiece parse_piece();
    void parse_braced_counts(U32& min, U32& max);
    void apply_quantifier_mode(const PatternPiece& atom);
    void emit_repeat(const PatternPiece& atom, U32 min, U32 max, bool is_braced);
    void emit_general_loop(re_node* body);

    // What follows an opening parenthesis: constructs.cpp.
    PatternPiece parse_parenthesis();
    PatternPiece parse_extension(const char* opening);
    PatternPiece parse_named_group(char terminator, const char* opening);
    PatternPiece parse_p_extension(const char* opening);
    PatternPiece parse_numbered_call();
    PatternPiece parse_named_call();
    PatternPiece emit_call(U32 group);
    PatternPiece parse_modifiers(const char* opening);
    PatternPiece parse_verb();
    re_node* parse_code_block();
    U32 compile_code_block(std::string_view code);
    PatternPiece parse_conditional(const char* opening);
    re_node* parse_condition();
    re_node* parse_logical_condition();
    re_node* parse_simple_condition();

    // Atoms, escapes and literals: atoms.cpp.
    PatternPiece parse_atom();
    PatternPiece finish_atom(Node type, U32 traits);
    PatternPiece parse_escape();
    PatternPiece parse_boundary(Node plain);
    PatternPiece parse_back_reference();
    PatternPiece parse_named_reference(const char* sequence, char terminator);
    PatternPiece S_parse_named_char();
    const char* open_named_char();
    UV take_named_code_point(const char* closing);
    PatternPiece parse_literal_run();
    bool at_atom_escape() const;
    UV parse_literal_escape();
    std::optional<UV> parse_char_escape();
    UV parse_hex_escape();
    UV S_parse_octal_brace();
    UV S_parse_control_escape();
    UV S_recode_escape(UV code);
    Node literal_type() const;
    U8* put_literal_char(U8* destination, UV code) const;

    // Bracketed classes and properties: char_class.cpp.
    PatternPiece parse_class();
    PatternPiece parse_property_atom();
};

// Whether text begins with {n}, {n,} or {n,m}.
bool is_brace_quantifier(const char* text);

// Rewrites the finished program for speed, and fills in what the pattern's body says about its matches.
void optimise_pattern(PatternCompiler& compiler, REGEXP_body& pattern);

// The tokens of the built-in words. Most follow a rule of keyword_rules.def; the others have a function each.
#include <fcntl.h>

#include <algorithm>
#include <array>

#include "compiler/toke/lexer.h"

// ---- The uniform rules

namespace {

// The value none has to stay first: the table is zero-filled, so a keyword without a rule line
// holds none, and token_by_rule turns that into a panic. The names must match the first argument
// of the lines in keyword_rules.def, which the macro pastes after Rule::.
enum class Rule : U8 {
    none,
    unary,
    unary_or_defined_or,
    list,
    list_with_target,
    no_argument,
    relational,
    equality,
    loop_exit
};

struct KeywordRule {
    Rule rule;
    OpType type;
};

// Built at compile time and indexed by the keyword's number. Each included line becomes one
// assignment, so if a keyword had two lines the later would win without a diagnostic.
constexpr auto RULES = [] {
    std::array<KeywordRule, KEYWORD_COUNT + 1> rules{};
#define RULE(rule, keyword, type) rules[KEY_##keyword] = {Rule::rule, OP_##type};
#include "compiler/toke/keyword_rules.def"
#undef RULE
    return rules;
}();

}  // namespace

// The read point is at s, and stays before the parenthesis.
static bool paren_follows(char* s) { return *S_skip_space(s) == '('; }

static I32 unary_token(I32 type, U8 expectation, char* s) {
    parser_state& p = *VK_parser;
    p.expecting = expectation;
    // The read point and last_unary_pos are set before the look for a parenthesis. That look may
    // pass a line and move the buffer, after which s itself must not be used.
    p.read_point = s;
    p.last_unary_pos = p.token_start;
    I32 token = paren_follows(s) ? T_UNARY_PAREN : T_UNARY;
    p.lookahead_value.number = type;
    return token;
}

// Also records the type in last_list_op_type. The eval words call unary_token directly and so
// leave that field as it was.
static I32 named_unary_token(OpType type, U8 expectation, char* s) {
    VK_parser->last_list_op_type = type;
    return unary_token(type, expectation, s);
}

// A negative type asks for the built-in, whatever overrides it.
static I32 S_list_op_token(I32 type, U8 expectation, char* s) {
    parser_state& p = *VK_parser;
    note_statement_line();
    p.expecting = expectation;
    p.read_point = s;
    // CORE::glob arrives as -OP_GLOB: the record keeps the plain OP_GLOB, while the token's value
    // below keeps the sign for the grammar.
    p.last_list_op_type = type < 0 ? -type : type;
    p.last_list_op_pos = p.token_start;
    // A queued token comes before whatever is at s. In "sort by_size (@list)" the name is already
    // queued, so the parenthesis does not directly follow the operator and the token is T_LIST_OP.
    bool parenthesised = !p.queued_count && paren_follows(s);
    if (!parenthesised) admit_commas();
    p.lookahead_value.number = type;
    return parenthesised ? T_LIST_OP_PAREN : T_LIST_OP;
}

static I32 no_argument_token(OpType type, char* s) {
    VK_parser->lookahead_value.number = type;
    return token_then(EXPECT_OPERATOR, T_NOARG_OP, s);
}

// A word that ends a plug-in's parse is left unread.
static I32 infix_token(Threshold threshold, I32 token, I32 value, char* s) {
    // With fake_eof_level at THRESHOLD_COMMA (3) and no bracket open, "or" at THRESHOLD_LOW_LOGIC
    // (2) ends the parse, since 3 > 2. A comparison at THRESHOLD_COMPARISON (9) is still given as
    // a token.
    return ends_plugin_parse(threshold) ? T_END_OF_INPUT : operator_token(token, value, s);
}

// A label or a module's name is a whole operand, so an operator follows it.
static char* queue_operand_word(char* s, U32 flags) {
    // Set before the word is queued, because the first push saves the expectation and it comes
    // back when the queue empties. The EXPECT_TERM that the caller sets afterwards lasts until
    // then.
    VK_parser->expecting = EXPECT_OPERATOR;
    return S_force_word_token(s, T_BAREWORD, WORD_UNLESS_KEYWORD | flags);
}

// The keyword indexes RULES directly, so it must lie between 0 and KEYWORD_COUNT. A negative
// number has to lose its sign first, as read_core_keyword does.
static I32 token_by_rule(I32 keyword, char* s) {
    auto [rule, type] = RULES[keyword];
    switch (rule) {
        case Rule::unary: return named_unary_token(type, EXPECT_TERM, s);
        case Rule::unary_or_defined_or: return named_unary_token(type, EXPECT_TERM_OR_DEFINED_OR, s);
        case Rule::list: return S_list_op_token(type, EXPECT_TERM, s);
        case Rule::list_with_target: return S_list_op_token(type, EXPECT_REF, s);
        case Rule::no_argument: return no_argument_token(type, s);
        case Rule::relational: return infix_token(THRESHOLD_COMPARISON, T_RELATIONAL, type, s);
        case Rule::equality: return infix_token(THRESHOLD_COMPARISON, T_EQUALITY, type, s);
        case Rule::loop_exit: return operator_token(T_LOOP_EXIT, type, queue_operand_word(s, 0));
        case Rule::none: break;
    }
    // Reached by a keyword that has neither a case of its own in lex_keyword nor a rule line. The
    // words sort and open need both, as their functions end here.
    Vesk_croak("panic: keyword %d has no token", static_cast<int>(keyword));
}

// ---- Special words

static I32 constant_term_token(SV* value, char* s) { return term_token(T_ZERO_ARG_TERM, new_constant_op(value), s); }

// Gives the handle the decoding that the source text had: none under bytes, then UTF-8, then the
// encoding object, which is asked for its name.
static void apply_source_layers(VeskIO* stream) {
    if (in_bytes()) return;
    if (utf8_source()) {
        VeskIO_apply_layers(stream, nullptr, ":utf8");
    } else if (VK_encoding) {
        // The name that the method returns may be a temporary, so the scope is closed after the
        // layer string has been formed and applied.
        enter_scope_with_temporaries();
        Stack stack;
        stack.mark();
        stack.push(VK_encoding);
        stack.store();
        Vesk_call_method("name", CALL_SCALAR);
        SV* name = *VK_stack_sp--;
        VeskIO_apply_layers(stream, nullptr, Vesk_form(":encoding(%-p)", name));
        leave_scope_with_temporaries();
    }
}

// The rest of the source stream becomes the package's DATA handle.
static void open_data_handle(HV* package) {
    constexpr int LAST_STANDARD_DESCRIPTOR = 2;
    SV* name = package->name() ? mortal(Vesk_newSVhek(package->name())) : mortal_string("main");
    Vesk_sv_catpv(name, "::DATA");
    GV* glob = Vesk_gv_fetchsv(name, LOOKUP_ADD, SvType::PVIO);
    glob->glob_flags() |= GvFlag::MULTI;

    IO* io = glob->ensure_io();
    // Ownership of the stream passes to the handle. With source null the parser no longer reads
    // from it, and the rest of the text is left for the program. The caller has checked that there
    // is a stream.
    VeskIO* stream = io->ifp() = std::exchange(VK_parser->source, nullptr);
    int descriptor = Vesk_VeskIO_fileno(stream);
    // Descriptors 0 to 2 stay open across an exec and higher ones are closed: a script read from
    // descriptor 3 gets FD_CLOEXEC, one read from standard input gets 0. A stream without a
    // descriptor gives a negative number and is passed over.
    if (descriptor >= 0) fcntl(descriptor, F_SETFD, descriptor > LAST_STANDARD_DESCRIPTOR ? FD_CLOEXEC : 0);
    io->set_io_flags(IoFlag::UNTAINTED);
    io->io_type() = stream == Vesk_VeskIO_stdin() ? IoType::STANDARD : IoType::READ;
    apply_source_layers(stream);
}

// __DATA__ opens the handle in the current package, even inside an eval that reads from a stream.
// __END__ opens it in the default stash, and not within an eval. A string has no source, so
// nothing is opened for it. Either way the source ends here.
static I32 lex_end_of_source(I32 keyword, Word& word) {
    bool is_data = keyword == KEY___DATA__;
    if (VK_parser->source && (is_data || !VK_in_eval))
        open_data_handle(is_data && VK_curstash ? VK_curstash : VK_defstash);
    return lex_forced_end(word.end);
}

// Reads the word after "CORE::" and returns its keyword, which no sub overrides and no feature gates.
static I32 read_core_keyword(Word& word) {
    // Skips the "::" and overwrites token_buffer and the length, so that word.text() is now the
    // word after the prefix.
    word.end = S_scan_word_chars(word.end + 2, VK_parser->token_buffer, false, word.length);
    I32 keyword = Vesk_keyword(VK_parser->token_buffer, word.length, true);
    if (!keyword) Vesk_croak("CORE::%-p is not a keyword", mortal_source_text(word.text()));
    // These three have handling in lex_keyword that depends on the prefix, which it learns from
    // remembered_keyword.
    if (keyword == KEY_require || keyword == KEY_do || keyword == KEY_glob) word.remembered_keyword = keyword;
    return keyword < 0 ? -keyword : keyword;
}

static I32 lex_x(Word& word) {
    char* start = VK_parser->read_point;
    // The operator is measured from the read point, where the word began, so a "CORE::" prefix
    // counts in its length. In "$a x= 3" the length is 1 and the "=" can be joined to it.
    if (operator_expected()) return assignable_token(T_MULTIPLICATIVE, OP_REPEAT, start, word.end - start);
    S_warn_ambiguous_unary();
    return lex_bareword(word);
}

// ---- Packages and modules

static I32 lex_package(char* s) {
    s = S_force_word_token(s, T_BAREWORD, WORD_WITH_PACKAGE);
    s = S_force_strict_version_token(S_skip_space(s));
    // Must come after the two calls above, since the first push onto the queue sets this field.
    // Once name and version are consumed, a block may follow.
    VK_parser->deferred_expect = EXPECT_BLOCK;
    return operator_token(T_PACKAGE, s);
}

// The comparison serves as an index of 0 or 1: "5.10" is tested at its first character, "v5" at
// its second, and "vars" fails because "a" is no digit.
static bool starts_version(const char* s) { return is_digit(s[*s == 'v']); }

// The grammar gets the version first and then the module. A version on its own stands in the module's place.
static I32 S_use_no_token(bool is_use, char* s) {
    parser_state& p = *VK_parser;
    if (p.expecting != EXPECT_STATEMENT)
        Vesk_yyerror(Vesk_form("\"%s\" not allowed in expression", is_use ? "use" : "no"));
    // Set before anything is queued, so that a term is expected again once module and version are
    // consumed: the import list.
    p.expecting = EXPECT_TERM;
    s = S_skip_space(s);

    bool has_module = !starts_version(s);
    if (!has_module) {
        s = S_skip_space(S_force_version_token(s, true));
        // "use 5.010;" has no module, so a null bareword fills its place for the grammar.
        if (is_one_of(*s, ";}")) push_op_token(T_BAREWORD, nullptr);
        // If the guess left a word beginning with "v" unread, that word is the module's name after
        // all.
        has_module = *s == 'v';
    }
    // The queue is last in, first out: the name is pushed first so that the version comes out
    // first.
    if (has_module) s = S_force_version_token(S_force_word_token(s, T_BAREWORD, WORD_WITH_PACKAGE), false);
    return operator_token(T_USE, is_use, s);
}

static I32 lex_require(bool is_core, char* s) {
    parser_state& p = *VK_parser;
    s = S_skip_space(s);
    // Noted before s moves. A leading digit is surely a version, while a leading "v" is a guess
    // that may turn out to be a name.
    bool is_number = is_digit(*s);
    if (starts_version(s)) s = S_force_version_token(s, !is_number);
    if (!p.queued_count) {
        // The buffer still holds the keyword itself, which would pass the identifier test below if
        // no word were read into it.
        p.token_buffer[0] = '\0';
        s = queue_operand_word(s, WORD_WITH_PACKAGE);
        if (starts_identifier(p.token_buffer)) {
            find_stash(p.token_buffer, LOOKUP_ADD | source_utf8_flag());
        } else if (*s == '<') {
            Vesk_yyerror("<> should be quotes");
        }
    }
    p.read_point = s;
    p.last_unary_pos = p.token_start;
    p.last_list_op_type = OP_REQUIRE;
    // The position returned is dropped. The buffer may have moved, so the next line takes the read
    // point from the record instead of s.
    S_skip_space(s);
    return operator_token(T_REQUIRE, is_core, p.read_point);
}

// ---- Control words

static I32 modifier_token(I32 token, char* s) { return infix_token(THRESHOLD_STATEMENT_END, token, current_line(), s); }

// After "for" and perhaps "my" or "our" and a class there must be a scalar. Nothing is consumed.
static void check_loop_variable(char* s) {
    // In "my Dog $spot" the first step passes "my", the second passes "Dog", and the final test
    // finds the "$".
    std::string_view word = text_between(s, skip_word(s));
    if ((word == "my" || word == "our") && is_space(s[word.size()])) s = peek_past_space(s + word.size());
    if (starts_identifier(s)) {
        char name[NAME_BUFFER_SIZE];
        s = peek_past_space(copy_variable_name(s, name));
    }
    if (*s != '$') Vesk_croak("Missing $ on loop variable");
}

static I32 lex_for(char* s) {
    parser_state& p = *VK_parser;
    if (ends_plugin_parse(THRESHOLD_STATEMENT_END)) return T_END_OF_INPUT;
    // Taken before the space is skipped, because skipping counts lines and the token should carry
    // the line of the word itself.
    U32 line = current_line();
    p.read_point = S_skip_space(s);
    // As a modifier, in "print for reverse @list", the word may be followed by a function name, so
    // the check is limited to the start of a statement.
    if (p.expecting == EXPECT_STATEMENT && starts_identifier(p.read_point)) check_loop_variable(p.read_point);
    return operator_token(T_FOR, line, p.read_point);
}

static I32 lex_continue(char* s) {
    s = S_skip_space(s);
    return *s == '{' ? token_then(EXPECT_BLOCK, T_CONTINUE, s) : no_argument_token(OP_CONTINUE, s);
}

// Before a parenthesis the word acts as a function of one argument. Otherwise it is the loosely
// binding operator, whose operand may contain commas.
static I32 lex_not(char* s) {
    s = S_skip_space(s);
    if (*s != '(') {
        admit_commas();
        return operator_token(T_LOW_NOT, s);
    }
    VK_parser->lookahead_value.number = OP_NOT;
    return token_then(EXPECT_OPERATOR, T_UNARY_PAREN, s);
}

static I32 lex_do(bool is_core, char* s) {
    // An opening brace makes this a block used as a term. Otherwise a word is queued as a name,
    // except that a single quote starts a string.
    s = S_skip_space(s);
    if (*s == '{') return token_then(EXPECT_TERM_BLOCK, T_DO, s);
    if (*s != '\'') s = S_force_word_token(s, T_BAREWORD, WORD_UNLESS_KEYWORD | WORD_WITH_PACKAGE);
    return operator_token(T_DO, is_core, s);
}

static I32 lex_eval(char* s) {
    s = S_skip_space(s);
    return *s == '{' ? unary_token(OP_ENTERTRY, EXPECT_TERM_BLOCK, s) : unary_token(OP_ENTEREVAL, EXPECT_TERM, s);
}

// ---- Quote-like words

static I32 lex_quote(OpType type, char* s) {
    parser_state& p = *VK_parser;
    s = scan_delimited_or_croak(s);
    p.lookahead_value.number = type;
    if (type == OP_BACKTICK) S_readpipe_override_op();
    if (type == OP_STRINGIFY) p.quote_text->iv() = 0;  // qq interpolates even between single quotes
    return quoted_token(s);
}

static void warn_of_stray_punctuation(std::string_view words) {
    size_t comma = words.find(','), hash = words.find('#');
    // Warns at most once for each character, in the order of the text. A missing one is npos, the
    // largest value, so it sorts last and ends the loop: with "#" at 4 and no comma, the pair is 4
    // and npos.
    for (size_t at : {std::min(comma, hash), std::max(comma, hash)}) {
        if (at == words.npos) return;
        Vesk_warner(WARN_QW, at == comma ? "Possible attempt to separate words with commas"
                                         : "Possible attempt to put comments in qw() list");
    }
}

static I32 lex_word_list(char* s) {
    parser_state& p = *VK_parser;
    s = scan_delimited_or_croak(s);
    if (Vesk_ckwarn(WARN_QW)) warn_of_stray_punctuation(p.quote_text->pv_view());

    char* end = p.quote_text->pv_end();
    // For " a  b " the loop starts at "a", stops at the space after it, skips to "b", and ends
    // when only space is left.
    for (char* word = skip_space(p.quote_text->pv()); word < end;) {
        char* word_end = std::find_if(word, end, is_space);
        SV* text = S_collapse_backslashes(new_string(text_between(word, word_end), has_characters(p.quote_text)));
        p.pending_op = Vesk_op_append_elem(OP_LIST, p.pending_op, new_constant_op(text));
        word = skip_space(word_end);
    }
    // Released after the loop, since the word positions point into this text.
    release(std::exchange(p.quote_text, nullptr));
    OP* list = std::exchange(p.pending_op, nullptr);
    // An empty qw() leaves no list, so a null list stands in for it.
    p.lookahead_value.op = Vesk_sawparens(list ? list : Vesk_newNULLLIST());
    return token_then(EXPECT_OPERATOR, T_QW_LIST, s);
}

// ---- List operators with work to do first

static I32 lex_sort(char* s) {
    // The message uses the keyword in token_buffer, so this check precedes the reading of the
    // sub's name, which overwrites that buffer.
    S_check_comma_after(s, VK_parser->token_buffer, "subroutine name");
    VK_parser->expecting = EXPECT_TERM;
    return token_by_rule(KEY_sort, S_force_word_token(s, T_BAREWORD, WORD_UNLESS_KEYWORD | WORD_WITH_PACKAGE));
}

// In "open FILE || die" the operator applies to the handle's name.
static I32 lex_open(char* s) {
    s = S_skip_space(s);
    if (starts_identifier(s)) {
        std::string_view handle = text_between(s, skip_word(s));
        char* next = skip_space(s + handle.size());
        // "open FILE || die" warns, while "open FILE, $name" does not, as a comma is not in the
        // set. A fat comma, a package separator or a keyword in the handle's place is left alone.
        if (is_one_of(*next, "|&*+-=!?:.") && !starts_with(next, "=>") && !starts_with(next, "::") &&
            !keyword_of(handle)) {
            SV* name = mortal_source_text(handle);
            Vesk_ck_warner_d(WARN_PRECEDENCE, "Precedence problem: open %-p should be open(%-p)", name, name);
        }
    }
    return token_by_rule(KEY_open, s);
}

static void list_dbm_classes() {
    constexpr std::string_view ISA = "AnyDBM_File::ISA", NDBM = "NDBM_File::", DB = "DB_File::", GDBM = "GDBM_File::",
                               SDBM = "SDBM_File::", ODBM = "ODBM_File::";
    // Each name is passed as a pointer and a length, and the null pointer ends the list.
    Vesk_populate_isa(ISA.data(), ISA.size(), NDBM.data(), NDBM.size(), DB.data(), DB.size(), GDBM.data(), GDBM.size(),
                      SDBM.data(), SDBM.size(), ODBM.data(), ODBM.size(), nullptr);
}

// What a few of the uniform keywords need before their rule.
static void prepare_for(I32 keyword, char* s) {
    // The variables are looked up for the effect of creating them, so the results are dropped.
    constexpr U32 CREATE = LOOKUP_ADD | LOOKUP_UNQUALIFIED;
    switch (keyword) {
        case KEY_print:
        case KEY_printf:
        case KEY_say: S_check_comma_after(s, VK_parser->token_buffer, "filehandle"); break;
        case KEY_dbmopen: list_dbm_classes(); break;
        case KEY_chdir: find_glob("ENV", CREATE, SvType::PVHV); break;  // for the home directory
        case KEY_write: find_glob("\f", CREATE, SvType::PV); break;     // $^L, which starts a page
    }
}

// NOLINTNEXTLINE(readability-function-size): one switch that only dispatches
I32 lex_keyword(I32 keyword, Word& word) {
    parser_state& p = *VK_parser;
    while (keyword == KEY_CORE && starts_with(word.end, "::")) keyword = read_core_keyword(word);
    // Taken after the loop, because a "CORE::" prefix moves the end of the word and may set
    // remembered_keyword.
    char* s = word.end;
    bool is_core = word.remembered_keyword;

    switch (keyword) {
        case KEY___FILE__: return constant_term_token(Vesk_newSVpv(cop_file(VK_curcop), 0), s);
        case KEY___LINE__: return constant_term_token(Vesk_newSVpvf("%ld", static_cast<long>(current_line())), s);
        case KEY___PACKAGE__:
            return constant_term_token(VK_curstash ? Vesk_newSVhek(VK_curstash->name()) : &VK_sv_undef, s);
        case KEY___SUB__: return term_token(T_ZERO_ARG_TERM, Vesk_newPVOP(OP_RUNCV, 0, nullptr), s);
        case KEY___DATA__:
        case KEY___END__: return lex_end_of_source(keyword, word);
        case KEY_CORE: return lex_bareword(word);
        case KEY_x: return lex_x(word);

        // These name special blocks at the start of a statement and are ordinary words elsewhere.
        // Unlike "sub", they pass the read point, so that lex_sub reads the word itself as the
        // name.
        case KEY_AUTOLOAD:
        case KEY_BEGIN:
        case KEY_UNITCHECK:
        case KEY_DESTROY:
        case KEY_END:
        case KEY_INIT:
        case KEY_CHECK: return p.expecting == EXPECT_STATEMENT ? lex_sub(keyword, p.read_point) : lex_bareword(word);
        case KEY_sub:
        case KEY_format: return lex_sub(keyword, s);
        case KEY_my:
        case KEY_our:
        case KEY_state: return lex_declarator(keyword, s);
        case KEY_local: return operator_token(T_LOCAL, false, s);
        case KEY_package: return lex_package(s);
        case KEY_use:
        case KEY_no: return S_use_no_token(keyword == KEY_use, s);
        case KEY_require: return lex_require(is_core, s);

        case KEY_if: return modifier_token(T_IF, s);
        case KEY_unless: return modifier_token(T_UNLESS, s);
        case KEY_while: return modifier_token(T_WHILE, s);
        case KEY_until: return modifier_token(T_UNTIL, s);
        case KEY_when: return modifier_token(T_WHEN, s);
        case KEY_for:
        case KEY_foreach: return lex_for(s);
        // Unlike the modifiers above, this and the next three give their token whatever level a
        // plug-in set.
        case KEY_given: return operator_token(T_GIVEN, current_line(), s);
        case KEY_elsif: return operator_token(T_ELSIF, current_line(), s);
        case KEY_else: return token_then(EXPECT_BLOCK, T_ELSE, s);
        case KEY_default: return token_then(EXPECT_BLOCK, T_DEFAULT, s);
        case KEY_continue: return lex_continue(s);
        // There is no look for a parenthesis, so in "return (1) + 2" the operator takes the whole
        // expression.
        case KEY_return: admit_commas(); return operator_token(T_LIST_OP, OP_RETURN, s);
        case KEY_and: return infix_token(THRESHOLD_LOW_LOGIC, T_LOW_AND, OP_AND, s);
        case KEY_or: return infix_token(THRESHOLD_LOW_LOGIC, T_LOW_OR, OP_OR, s);
        // Shares its token with "or", and the op type tells the two apart.
        case KEY_xor: return infix_token(THRESHOLD_LOW_LOGIC, T_LOW_OR, OP_XOR, s);
        case KEY_not: return lex_not(s);
        case KEY_do: return lex_do(is_core, s);
        case KEY_eval: return lex_eval(s);
        case KEY_evalbytes: return unary_token(OP_EVALBYTES, EXPECT_TERM, s);

        case KEY_q: return lex_quote(OP_CONST, s);
        case KEY_qq: return lex_quote(OP_STRINGIFY, s);
        case KEY_qx: return lex_quote(OP_BACKTICK, s);
        case KEY_qw: return lex_word_list(s);
        case KEY_m: return quoted_token(S_scan_match_op(s, OP_MATCH));
        case KEY_qr: return quoted_token(S_scan_match_op(s, OP_QR));
        case KEY_s: return quoted_token(S_scan_substitution(s));
        case KEY_tr:
        case KEY_y: return quoted_token(S_scan_transliteration(s));

        case KEY_sort: return lex_sort(s);
        case KEY_open: return lex_open(s);
        case KEY_glob: return S_list_op_token(is_core ? -OP_GLOB : OP_GLOB, EXPECT_TERM, s);
        default: prepare_for(keyword, s); return token_by_rule(keyword, s);
    }
}

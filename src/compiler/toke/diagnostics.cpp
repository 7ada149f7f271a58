// Syntax errors with their nearby text, and the warnings about code that is probably not what was meant.
#include <cctype>

#include "compiler/toke/lexer.h"

// Words syntax errors and warnings from the parser's current state. The Vesk_yyerror family and
// S_warn_via_yyerror all end in report, which adds the place, the nearby text and a hint about a
// runaway string, then queues an error or warns, and gives up at the error limit. The nearby text
// lies between a token start and read_point, so code that wants other text shown moves read_point
// first. The croaks and the later warnings make their own messages.
constexpr int MAX_SYNTAX_ERRORS = 10;
constexpr ptrdiff_t MAX_CONTEXT = 200;
constexpr I32 FIRST_NAMED_TOKEN = 256;

// ---- Syntax errors

// The last two tokens, or the last one; null when they are too long to show.
static char** context_start(parser_state& p) {
    auto is_near = [&](const char* start) {
        return start && p.read_point > start && p.read_point - start < MAX_CONTEXT;
    };
    if (is_near(p.prev_token_start) && p.prev_token_start != p.token_start && p.token_start != p.read_point) {
        return &p.prev_token_start;
    }
    return is_near(p.token_start) ? &p.token_start : nullptr;
}

static const char* describe_lookahead(const parser_state& p) {
    I32 token = p.lookahead;
    if (token >= FIRST_NAMED_TOKEN) return "next token ???";
    if (token == T_NONE) {
        LexerState state = p.lexer_state == LEXST_QUEUED ? p.deferred_state : p.lexer_state;
        return state == LEXST_NORMAL ? "at end of line" : p.pattern_op ? "within pattern" : "within string";
    }
    if (token < ' ') return Vesk_form("next char ^%c", to_control(token));
    return Vesk_form(isprint(token) ? "next char %c" : "next char \\%03o", token);
}

static void append_place(SV* message, parser_state& p) {
    Vesk_sv_catpvf(message, " at %s line %ld, ", cop_file(VK_curcop), static_cast<long>(current_line()));
    if (p.lookahead == T_END_OF_INPUT || (p.lookahead == ';' && !p.source)) return message->append("at EOF\n");

    // This is the address of the parser's own field, so skipping white space below moves the token
    // start itself.
    char** start = context_start(p);
    if (!start) return Vesk_sv_catpvf(message, "%s\n", describe_lookahead(p));
    while (*start < p.read_point && is_space(**start)) ++*start;
    Vesk_sv_catpvf(message, "near \"%-p\"\n", mortal_string(text_between(*start, p.read_point), Vesk_lex_bufutf8()));
}

static void append_runaway_hint(SV* message, parser_state& p) {
    if (p.quote_first_line >= p.quote_last_line || current_line() - p.quote_last_line > 1) return;
    Vesk_sv_catpvf(message, "  (Might be a runaway multi-line %c%c string starting on line %ld)\n",
                   static_cast<U8>(p.quote_open), static_cast<U8>(p.quote_close),
                   static_cast<long>(p.quote_first_line));
    p.quote_last_line = 0;
}

static void report(std::string_view text, U32 flags, bool as_warning) {
    parser_state& p = *VK_parser;
    SV* message = mortal_string(text, flags & SvFlag::UTF8);
    append_place(message, p);
    append_runaway_hint(message, p);
    if (as_warning) {
        Vesk_ck_warner_d(WARN_SYNTAX, "%-p", message);
    } else {
        Vesk_qerror(message);
    }

    if (p.error_count >= MAX_SYNTAX_ERRORS) {
        SV* errors = Vesk_errsv();
        // Inside an eval the messages so far are in the error variable, which this croak would
        // replace, so they are put in front.
        if (VK_in_eval && errors->has(SvFlag::pPOK) && errors->cur()) {
            Vesk_croak("%-p%s has too many errors.\n", errors, cop_file(VK_curcop));
        }
        Vesk_croak("%s has too many errors.\n", cop_file(VK_curcop));
    }
    // Ends a declaration that was under way, so that a my or its class does not outlast the fault.
    p.declarator = KEY_NONE;
    p.declared_class = nullptr;
}

int Vesk_yyerror_pvn(const char* message, STRLEN length, U32 flags) {
    report({message, length}, flags, VK_in_eval & InEval::WARN_ONLY);
    return 0;
}

int Vesk_yyerror_pv(const char* message, U32 flags) { return Vesk_yyerror_pvn(message, strlen(message), flags); }
int Vesk_yyerror(const char* message) { return Vesk_yyerror_pv(message, 0); }

// VK_in_eval is left alone: the warning may be fatal, or run a hook that compiles.
void S_warn_via_yyerror(const char* message, U32 flags) { report(message, flags, true); }

// ---- Fatal errors

void S_croak_missing_terminator(std::string_view terminator) {
    char close = VK_parser->quote_close;
    char shown[] = {'^', to_control(close)};
    // Only null data selects the parser's closing character. A control character is shown in caret
    // form, a newline as ^J.
    if (!terminator.data()) terminator = is_cntrl(close) ? std::string_view{shown, 2} : std::string_view{&close, 1};

    char quote = terminator.find('"') == terminator.npos ? '"' : '\'';
    Vesk_croak("Can't find string terminator %c%s%c anywhere before EOF", quote, mortal_string(terminator)->pv(),
               quote);
}

void croak_unrecognized_character(char* s) {
    constexpr STRLEN SHOWN = 10;
    bool utf8 = utf8_source();
    SV* character = mortal_string("");
    if (utf8) {
        Vesk_sv_uni_display(character, mortal_string({s, present_char_length(s)}, true), SHOWN, DISPLAY_PRINTABLE);
    } else {
        Vesk_sv_catpvf(character, "\\x%02X", static_cast<U8>(*s));
    }

    STRLEN column = 0;
    char* context = s;
    for (char* before = s; before > VK_parser->line_start;) {
        // The step back happens in the first operand, so that test must stay in front of utf8.
        // Each character counts once in column, while context stops ten characters back; a
        // character at the start of the line is reported as column 1.
        if (utf8_is_continuation(*--before) && utf8) continue;
        if (++column <= SHOWN) context = before;
    }
    Vesk_croak("Unrecognized character %s; marked by <-- HERE after %-p<-- HERE near column %d", character->pv(),
               mortal_string(text_between(context, s), utf8), static_cast<int>(column + 1));
}

// ---- Warnings

void S_warn_ambiguous_unary() {
    parser_state& p = *VK_parser;
    if (!follows_unary_op()) return;
    char* name = p.last_unary_pos = skip_space(p.last_unary_pos);
    char* end = skip_word(name, "-");
    // A parenthesis between the operator and read_point shows where its arguments begin, so there
    // is nothing to warn about.
    if (end < p.read_point && find_char(end, p.read_point, '(') < p.read_point) return;
    Vesk_ck_warner_d(WARN_AMBIGUOUS, "Warning: Use of \"%.*s\" without parentheses is ambiguous",
                     static_cast<int>(end - name), name);
}

I32 S_warn_commaless_varlist() {
    VK_parser->expecting = EXPECT_TERM;
    Vesk_ck_warner_d(WARN_DEPRECATED, "Use of comma-less variable list is deprecated");
    // The parser goes on as if the comma had been written.
    return ',';
}

void warn_missing_semicolon() {
    // The semicolon is missing from the line before, so the warning is given with that line
    // number.
    current_line()--;
    Vesk_ck_warner(WARN_SEMICOLON, "%s", VK_warn_nosemi);
    current_line()++;
}

// first_on_line is decided before the report, which moves the token starts over white space.
static void suggest_missing_piece(bool first_on_line, char* start, char* end) {
    char* previous = VK_parser->prev_token_start;
    if (first_on_line) {
        Vesk_warner(WARN_SYNTAX, "\t(Missing semicolon on previous line?)\n");
    } else if (previous && starts_identifier(previous)) {
        char* word_end = skip_word(previous, ":");
        // The hint is for a word with white space behind it, as in foo $x, where foo may be a sub
        // not yet declared.
        if (word_end >= end || !is_space(*word_end)) return;
        Vesk_warner(WARN_SYNTAX, "\t(Do you need to predeclare %-p?)\n",
                    mortal_source_text(text_between(previous, word_end)));
    } else {
        // start lies beyond end when the caller moved read_point back; the minimum then gives an
        // empty term.
        std::string_view term = text_between(std::min(start, end), end);
        Vesk_warner(WARN_SYNTAX, "\t(Missing operator before %-p?)\n", mortal_source_text(term));
    }
}

void S_report_missing_operator(const char* what, char* s) {
    parser_state& p = *VK_parser;
    char* start = p.read_point;
    bool first_on_line = p.line_start == p.token_start;
    if (s) p.read_point = s;
    S_warn_via_yyerror(Vesk_form("%s found where operator expected", what), source_utf8_flag());
    if (Vesk_ckwarn_d(WARN_SYNTAX)) suggest_missing_piece(first_on_line, start, p.read_point);
    p.read_point = start;
}

// "print (1) + 2" prints 1. What may sensibly follow the parenthesis is a statement's end, or and, or, if and their
// kin.
static void warn_if_taken_as_function(const char* s, const char* keyword) {
    // s is already inside the first parenthesis, so depth starts at 1 and reaches 0 just behind
    // its partner.
    for (int depth = 1; *s && depth; s++) depth += (*s == '(') - (*s == ')');
    if (!is_one_of(*skip_space(s), ";&/|})]oaiuwef!="))
        Vesk_warner(WARN_SYNTAX, "%s (...) interpreted as function", keyword);
}

void S_check_comma_after(char* s, const char* keyword, const char* noun) {
    if (starts_with(s, " (") && Vesk_ckwarn(WARN_SYNTAX)) warn_if_taken_as_function(s + 2, keyword);

    s = skip_space(s);
    if (*s == '(') s = skip_space(s + 1);
    if (!starts_identifier(s)) return;
    char* end = skip_word(s + present_char_length(s));
    std::string_view word = text_between(s, end);
    // A keyword before a comma is left alone, and so is a known sub below, as it may be a call in
    // a list. Other words, as in print STDERR, 1, reach the croak.
    if (*skip_space(end) != ',' || keyword_of(word)) return;

    GV* glob = find_glob(word, source_utf8_flag(), SvType::PVCV);
    if (!glob || !glob->own_cv()) Vesk_croak("No comma allowed after %s", noun);
}

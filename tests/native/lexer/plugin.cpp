// Keyword plug-ins, and the calls with which they parse a piece of the running source.
#include <fstream>
#include <map>

#include "interpreter.h"

namespace {

using Parse = OP* (*)(U32);

// The transparent comparison lets the plug-in look up a string_view without building a string. The
// last two entries ignore the flags they are given and pass PARSE_OPTIONAL, which parse_block
// rejects.
const std::map<std::string, Parse, std::less<>> EXPRESSIONS = {
    {"arith", Vesk_parse_arithexpr},
    {"term", Vesk_parse_termexpr},
    {"list", Vesk_parse_listexpr},
    {"full", Vesk_parse_fullexpr},
    {"optional", [](U32) { return Vesk_parse_fullexpr(PARSE_OPTIONAL); }},
    {"misused", [](U32) { return Vesk_parse_block(PARSE_OPTIONAL); }},
};

// Vesk_parse_stmtseq leaves the braces to its caller, so one character is read before it and one
// after. Neither is checked to be a brace.
OP* parse_braced_statements(U32) {
    Vesk_lex_read_space(0);
    Vesk_lex_read_unichar(0);
    OP* statements = Vesk_parse_stmtseq(0);
    Vesk_lex_read_unichar(0);
    return statements;
}

const std::map<std::string, Parse, std::less<>> STATEMENTS = {
    {"skip_block", Vesk_parse_block},
    {"skip_bare", Vesk_parse_barestmt},
    {"skip_full", Vesk_parse_fullstmt},
    {"skip_all", parse_braced_statements},
};

// An expression word puts what it parsed into an anonymous array, and a statement word throws it away.
int plugin(char* text, STRLEN length, OP** result) {
    // The length marks where the word ends, as the source simply runs on after it.
    std::string_view word{text, length};
    if (auto found = EXPRESSIONS.find(word); found != EXPRESSIONS.end()) {
        *result = Vesk_newANONLIST(found->second(0));
        return KEYWORD_PLUGIN_EXPR;
    }
    if (auto found = STATEMENTS.find(word); found != STATEMENTS.end()) {
        // The statement has to be parsed even though it is not wanted, because parsing is what
        // moves the read point past it. The tree then belongs to the plug-in, which frees it and
        // hands back an empty op.
        Vesk_op_free(found->second(0));
        *result = Vesk_newOP(OP_NULL, 0);
        return KEYWORD_PLUGIN_STMT;
    }
    if (word == "label" || word == "maybe_label") {
        SV* label = Vesk_parse_label(word == "label" ? 0u : PARSE_OPTIONAL);
        *result = new_constant_op(label ? label : new_string("none"));
        return KEYWORD_PLUGIN_EXPR;
    }
    if (word == "stuffed") {
        // The stuffed text joins the source with no boundary between them. "stuffed * 3" is
        // therefore parsed as 1 + 2 * 3, which is 7 and not 9.
        Vesk_lex_stuff_pv("1 +\n2", 0);
        *result = Vesk_parse_arithexpr(0);
        return KEYWORD_PLUGIN_EXPR;
    }
    // One past KEYWORD_PLUGIN_EXPR is a result the lexer does not know, which it must report.
    // Other words are left to the language.
    return word == "bad" ? KEYWORD_PLUGIN_EXPR + 1 : KEYWORD_PLUGIN_DECLINE;
}

class KeywordPlugins : public InterpreterTest {
protected:
    void SetUp() override { VK_keyword_plugin = plugin; }
    // The hook is a global, and rest_after replaces it as well, so it is put back here before the
    // interpreter is torn down.
    void TearDown() override { VK_keyword_plugin = Vesk_keyword_plugin_standard; }

    // Runs the source twice, as a string and from a file, since a file reaches the lexer line by
    // line and a plug-in may have to fetch more. Only the beginning is compared, because messages
    // go on with a place.
    static void expect_start(const std::string& source, const std::string& wanted) {
        std::ofstream("source") << source << "\n";
        for (const char* text : {source.c_str(), "my $value = do './source'; die $@ if $@; $value"}) {
            EXPECT_EQ(evaluate(text).substr(0, wanted.size()), wanted) << source;
        }
    }

    // What the word leaves unread of "$x OPERATOR $y".
    static std::string rest_after(Parse parse, const std::string& infix) {
        // The hook is a plain function pointer, so its lambda cannot capture. These statics carry
        // the parser in and the remaining text out.
        static Parse chosen;
        static std::string rest;
        chosen = parse;
        VK_keyword_plugin = [](char* text, STRLEN length, OP** result) -> int {
            if (std::string_view{text, length} != "probe") return KEYWORD_PLUGIN_DECLINE;
            *result = chosen(0);
            Vesk_lex_read_space(0);
            rest = VK_parser->read_point;
            // Cuts the unread text down to its final semicolon. Without this, an operator left
            // over by the parser would be a syntax error.
            Vesk_lex_unstuff(VK_parser->buffer_end - 1);
            return KEYWORD_PLUGIN_EXPR;
        };
        // The return keeps the probed expression from being run: it is there to be compiled.
        evaluate(("return; probe $x " + infix + " $y;").c_str());
        return rest;
    }
};

TEST_F(KeywordPlugins, EachKindOfExpressionStopsAtItsOwnOperators) {
    // Ordered so that a later parser takes the operators of the earlier ones and some more. The
    // lists below follow the same order, and the fifth holds what none of the four takes.
    const Parse widening[] = {Vesk_parse_arithexpr, Vesk_parse_termexpr, Vesk_parse_listexpr, Vesk_parse_fullexpr};
    const std::vector<std::string> first_taken_by[] = {
        {"+", "-", "*", "/", "%", "**", ".", "x", "<<", ">>", "=~", "!~", "+ ($a, $b) +", "+ [$a or $b] +"},
        {"==",  "!=", "<=>", "<",   ">",  "<=", ">=", "~~", "lt",  "gt",     "le",  "ge",  "eq", "ne",
         "cmp", "&",  "|",   "^",   "&&", "||", "//", "..", "...", "? $a :", "=",   "+=",  "-=", "*=",
         "/=",  ".=", "%=",  "**=", "x=", "&=", "|=", "^=", "<<=", ">>=",    "&&=", "||=", "//="},
        {",", "=>"},
        {"and", "or", "xor"},
        {"if", "unless", "while", "until", "for", "foreach", ";", ":", ")", "]", "}"},
    };
    for (size_t kind = 0; kind < std::size(widening); kind++) {
        for (size_t level = 0; level < std::size(first_taken_by); level++) {
            for (const std::string& infix : first_taken_by[level]) {
                // With "&&", at level 1, arithexpr stops and leaves "&& $y;", while termexpr and
                // the wider two go on to the ";".
                EXPECT_EQ(rest_after(widening[kind], infix), level <= kind ? ";" : infix + " $y;") << kind << infix;
            }
        }
    }
}

TEST_F(KeywordPlugins, ExpressionsJoinTheCodeAroundThem) {
    // The words give [3], [3, 4] and, with nothing left to parse, an empty array. Joined, that is
    // "3|3 4|".
    expect_start("join '|', map { qq(@$_) } term 1 + 2, (list 3, 4), optional", "3|3 4|");
    expect_start("my $v = term join '-', 1, 2 or die; $$v[0]", "1-2");
    expect_start("\"@{ full 0 or\n 5 }\"", "5");
    // Before "=>" the word is an ordinary hash key, and the plug-in must not take it.
    expect_start("my %h = (term => 1); join '', %h", "term1");
    expect_start("stuffed * 3", "7");
    expect_start("(label\n here :) . maybe_label . 1", "herenone1");
    // No colon follows the x, so it is not a label but the repetition operator, applied to "none".
    expect_start("maybe_label x 2", "nonenone");
}

TEST_F(KeywordPlugins, StatementsEndWhereTheyShould) {
    expect_start("my $v = 'a'; skip_block { $v .= 1; { $v .= 2 } } $v .= 'b'; $v . '.'", "ab.");
    expect_start("my $v = 'a'; skip_bare $v .= 1 if 1; skip_full L: $v .= 2; $v . '.'", "a.");
    // The if statement ends at its closing brace. The block on the next line is a statement of its
    // own and still runs.
    expect_start("my $v = 'a'; skip_bare if (1) { $v .= 1 }\n { $v .= 'b' } $v . '.'", "ab.");
    // The newline was consumed inside the plug-in's own parse, and __LINE__ must count it all the
    // same.
    expect_start("my $v = 'a'; skip_all { $v .= 1;\n $v .= 2; } $v . __LINE__", "a2");
}

TEST_F(KeywordPlugins, FaultsAreReported) {
    expect_start("term;", "died: Parse error");
    // "s:a:b:" reads as a substitution with colons for delimiters, so there is no label named s
    // here.
    expect_start("label s:a:b:", "died: Parse error");
    expect_start("skip_all { 1; ) }", "died: Parse error");
    expect_start("term 1 + * ;; 2 2", "died: syntax error");
    expect_start("misused", "died: Parsing code internal error (parse_block)");
    expect_start("bad", "died: Bad plugin affecting keyword 'bad'");
}

}  // namespace

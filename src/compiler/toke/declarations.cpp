// The heads of declarations: subs and formats with their names and prototypes, and my, our and state with their class.
#include <algorithm>

#include "compiler/toke/lexer.h"

// ---- Prototypes

namespace {

// Reads the head of a sub, format or variable declaration and hands the parser its tokens.
// lex_declarator looks at the word after the declarator and passes to lex_sub when it is sub; any
// other word names a class, which is looked up and kept in declared_class. lex_sub sets VK_subname
// before the prototype is scanned, because warnings about the prototype show that name. The
// prototype travels in quote_text until sub_token moves it into an op.
struct PrototypeFaults {
    char greedy = 0;  // an "@" or "%", which takes all the remaining arguments
    bool follows_greedy = false;
    bool has_underscore = false;
    bool has_illegal = false;

    explicit PrototypeFaults(std::string_view prototype) {
        bool in_group = false;
        char previous = 0;
        for (char c : prototype) {
            // Tested before this character can set greedy itself, so $@ raises nothing and @$ is a
            // fault.
            if (greedy) follows_greedy = true;
            // After an underscore only ;, @ and % may come: _;$ passes, _$ does not.
            if (!is_one_of(c, "$@%*;[]&\\_+") || (previous == '_' && !is_one_of(c, ";@%"))) has_illegal = true;
            if (c == '_') has_underscore = true;
            if (c == '[' || c == ']') in_group = c == '[';
            // \@ and \[$@] ask for a reference to one argument, so the @ in them does not take the
            // rest.
            if (is_one_of(c, "@%") && !in_group && previous != '\\') greedy = c;
            previous = c;
        }
    }
};

}  // namespace

static void check_prototype(SV* prototype) {
    constexpr STRLEN MAX_SHOWN = 60;
    PrototypeFaults faults(prototype->pv_view());
    if (faults.follows_greedy) {
        Vesk_warner(WARN_ILLEGALPROTO, "Prototype after '%c' for %-p : %s", faults.greedy, VK_subname, prototype->pv());
    }
    if (!faults.has_illegal) return;

    SV* buffer = mortal_string("");
    const char* shown =
        prototype->is_utf8()
            ? Vesk_sv_uni_display(buffer, prototype, prototype->cur(), DISPLAY_PRINTABLE)
            : Vesk_pv_pretty(buffer, prototype->pv(), prototype->cur(), MAX_SHOWN, nullptr, nullptr, ESCAPE_NON_ASCII);
    Vesk_warner(WARN_ILLEGALPROTO, "Illegal character %sin prototype for %-p : %s",
                faults.has_underscore ? "after '_' " : "", VK_subname, shown);
}

// Leaves the prototype in quote_text, without its white space.
static char* scan_prototype(char* s) {
    s = S_scan_delimited(s);
    if (!s) Vesk_croak("Prototype not terminated");
    SV* prototype = VK_parser->quote_text;
    // remove_if only shifts the kept characters forward, so the length must be cut to match: $ ; $
    // becomes $;$. Blanks have to go before the check, which would call them illegal.
    prototype->set_length(std::remove_if(prototype->pv(), prototype->pv_end(), is_space) - prototype->pv());
    if (Vesk_ckwarn(WARN_ILLEGALPROTO)) check_prototype(prototype);
    return S_skip_space(s);
}

// ---- Subs and formats

static void set_sub_name(std::string_view name) {
    VK_subname->set_text("", false);
    // foo in package main becomes main::foo; a name with a colon is kept as it is.
    if (name.find(':') == name.npos) {
        Vesk_sv_catsv_flags(VK_subname, VK_curstname, CONV_NONE);
        VK_subname->append("::");
    }
    Vesk_sv_catpvn_flags(VK_subname, name.data(), name.size(), utf8_source() ? CONV_CAT_UTF8 : CONV_CAT_BYTES);
}

static void queue_name(std::string_view name) { push_op_token(T_BAREWORD, new_bareword_op(S_source_text_sv(name))); }

static I32 format_token(std::string_view name, char* s) {
    if (*s == '=') VK_parser->format_bracket_depth = VK_parser->bracket_depth + 1;
    if (!name.empty()) queue_name(name);
    return operator_token(T_FORMAT, s);
}

static void check_body_follows(bool named, char next) {
    if (next == '{') return;
    if (!named) Vesk_croak("Illegal declaration of anonymous subroutine");
    if (!is_one_of(next, ";}")) Vesk_croak("Illegal declaration of subroutine %-p", VK_subname);
}

static I32 sub_token(I32 keyword, std::string_view name, char* s) {
    parser_state& p = *VK_parser;
    bool named = !name.empty(), has_prototype = *s == '(';
    if (has_prototype) s = scan_prototype(s);
    if (is_single_colon(s)) {
        p.expecting = named ? EXPECT_ATTR_BLOCK : EXPECT_ATTR_TERM;
    } else if (keyword == KEY_sub) {
        // Attributes put off the body, so this check is for a plain sub without them. A named one
        // may stop at ; or }, which makes it a forward declaration.
        check_body_follows(named, *s);
    }

    // The exchange leaves quote_text null, so the op alone holds the prototype.
    if (has_prototype) push_op_token(T_TERM, new_constant_op(std::exchange(p.quote_text, nullptr)));
    if (!named) {
        set_anonymous_sub_name();
        return plain_token(T_ANON_SUB, s);
    }
    queue_name(name);
    return plain_token(keyword == KEY_my ? T_MY_SUB : T_SUB, s);
}

// The name is kept as a copy: a prototype that runs over lines replaces the buffer.
I32 lex_sub(I32 keyword, char* s) {
    char buffer[NAME_BUFFER_SIZE];
    STRLEN length = 0;
    s = S_skip_space(s);
    if (starts_identifier(s) || *s == '\'' || starts_with(s, "::"))
        s = S_skip_space(S_scan_word_chars(s, buffer, true, length));

    std::string_view name{buffer, length};
    if (name.empty()) {
        if (keyword == KEY_my) Vesk_croak("Missing name in \"my sub\"");
        VK_parser->expecting = EXPECT_TERM_BLOCK;
        VK_subname->set_text("?");
    } else {
        VK_parser->expecting = EXPECT_BLOCK;
        set_sub_name(name);
    }
    return keyword == KEY_format ? format_token(name, s) : sub_token(keyword, name, s);
}

// ---- Variables

static HV* S_lookup_my_class(std::string_view name) {
    U32 utf8 = source_utf8_flag();
    if (name == "__PACKAGE__") return VK_curstash;
    if (name.size() > 2 && name.ends_with("::")) {
        if (GV* glob = find_glob(name, utf8, SvType::PVHV)) return glob->hv();
    }

    // A constant may stand for the class's name.
    GV* glob = find_glob(name, utf8, SvType::PVCV);
    // With a constant C whose value is Foo::Bar, my C $x declares a Foo::Bar. Otherwise the word
    // itself is looked up as a package.
    if (SV* constant = glob && glob->cv() ? Vesk_cv_const_sv(glob->cv()) : nullptr) {
        name = constant->text(CONV_GET_MAGIC | CONV_CONST_RETURN);
    }
    return find_stash(name, utf8);
}

I32 lex_declarator(I32 keyword, char* s) {
    parser_state& p = *VK_parser;
    s = S_skip_space(s);
    STRLEN length = 0;
    if (starts_identifier(s)) s = S_scan_word_chars(s, p.token_buffer, true, length);
    std::string_view word{p.token_buffer, length};
    if (word == "sub") return lex_sub(keyword, s);

    p.declarator = keyword;
    // An empty word means that no class was given, as before a variable or a list, so nothing is
    // looked up. Reporting the fault clears declarator and declared_class again, and read_point is
    // moved first so that the nearby text takes in the word.
    if (!word.empty() && !(p.declared_class = S_lookup_my_class(word))) {
        char message[1024];
        Vesk_my_snprintf(message, sizeof message, "No such class %.1000s", p.token_buffer);
        p.read_point = s;
        Vesk_yyerror_pv(message, source_utf8_flag());
    }
    return operator_token(T_MY, true, s);
}

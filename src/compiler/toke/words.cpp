// Words: telling labels, keywords and their overrides from bare words, and what a bare word turns out to be.
#include <algorithm>

#include "compiler/toke/lexer.h"

// Scans a word and sorts it through checks whose order matters: a name with "::", a word before
// "=>", the plug-in, a label, an overridden keyword, a keyword, and last a bare word. The
// characters lie in the parser's token_buffer, while the Word record carries their length, their
// end and any override from lex_word to lex_bareword. For a bare word, BareWord::token() looks up
// a sub and chooses between string, method, constant and call. The call op it builds waits in
// pending_op, and each way out must free it or hand it to the grammar.
bool S_is_quote_like_word(std::string_view word) {
    if (word.size() == 1) return is_one_of(word[0], "msyq");
    return word.size() == 2 && (word == "tr" || (word[0] == 'q' && is_one_of(word[1], "qwxr")));
}

void set_anonymous_sub_name() { VK_subname->set_text(VK_curstash ? "__ANON__" : "__ANON__::__ANON__"); }

// ---- Overrides

static GV* find_global_override(std::string_view name) {
    SV* entry = VK_globalstash ? VK_globalstash->fetch(name) : nullptr;
    return holds_imported_sub(entry) ? entry->as<GV>() : nullptr;
}

// For a keyword that a sub may override. Returns the keyword, or none when the word calls a sub.
static I32 resolve_weak_keyword(I32 keyword, Word& word) {
    GV* own = nullptr;
    // Where an operator is expected no sub is looked up, so "x" after a term stays the repetition
    // operator even if a sub x exists.
    if (!operator_expected() && !starts_with(word.end, "::")) {
        own = find_glob(word.text(), source_utf8_flag(), SvType::PVCV);
        // An imported sub wins over a global override. One that is merely defined does not
        // override, but `own` keeps it for the checks below.
        word.glob = holds_imported_sub(own) ? own : find_global_override(word.text());
    }
    if (word.glob) {
        // With this set, name_op() spells the name CORE::GLOBAL::word, so that the call reaches
        // the global sub and not one in the current package.
        word.is_global_override = word.glob != own || !holds_imported_sub(own);
        // Any value but 0 keeps token() from trying the word as a method name before a following
        // word or "$".
        word.remembered_keyword = -keyword;
        return KEY_NONE;
    }

    CV* hidden = own && own->is_glob() ? own->own_cv() : nullptr;
    // Unlike the other weak keywords, lock gives way to a sub that is defined but not imported.
    if (hidden && keyword == KEY_lock) {
        word.glob = own;
        return KEY_NONE;
    }
    if (keyword == KEY_dump) Vesk_ck_warner(WARN_MISC, "dump() better written as CORE::dump()");
    if (hidden && !hidden->has_sub_flag(CvFlag::METHOD) && keyword != KEY_x && keyword != KEY_CORE) {
        Vesk_ck_warner(WARN_AMBIGUOUS, "Ambiguous call resolved as CORE::%s(), qualify as such or use &",
                       own->effective()->name()->bytes());
    }
    return keyword;
}

// ---- The word procedure

// Returns the plug-in's token, or 0 when it declines.
static I32 offer_to_plugin(Word& word) {
    parser_state& p = *VK_parser;
    // Kept as an offset, since the plug-in may read more text and so move the buffer.
    STRLEN start = p.read_point - p.line_buffer->pv();
    OP* op = nullptr;
    p.read_point = word.end;
    int result = VK_keyword_plugin(p.token_buffer, word.length, &op);
    word.end = p.read_point;

    switch (result) {
        // Back to the start of the word, because lex_bareword looks at the character before
        // read_point.
        case KEYWORD_PLUGIN_DECLINE: return plain_token(0, std::min(p.line_buffer->pv() + start, word.end));
        case KEYWORD_PLUGIN_EXPR: return term_token(T_PLUGIN_EXPR, op, word.end);
        case KEYWORD_PLUGIN_STMT:
            p.lookahead_value.op = op;
            note_statement_line();
            return token_then(EXPECT_STATEMENT, T_PLUGIN_STMT, word.end);
        default: Vesk_croak("Bad plugin affecting keyword '%s'", p.token_buffer);
    }
}

// `colon` may stand behind space. Reading resumes one past it, so the name and its colon reach the
// grammar as one token.
static I32 label_token(const Word& word, char* colon) {
    VK_parser->lookahead_value.op = new_constant_op(new_string(word.text(), utf8_source()));
    note_statement_line();
    Vesk_lex_read_to(colon + 1);
    return T_LABEL;
}

I32 lex_word(char*& s) {
    parser_state& p = *VK_parser;
    Word word{};
    p.read_point = s;
    word.end = S_scan_word_chars(s, p.token_buffer, false, word.length);
    if (!word.length) croak_unrecognized_character(s);

    // Any delimiter may follow a quote-like word: a colon, and a "#", which is why no comment is skipped here.
    bool quote_like = S_is_quote_like_word(word.text());
    // "print::x" is a name although print is a keyword, whereas in "q:a:" the colon is a
    // delimiter. CORE goes on to the keyword lookup.
    if (!quote_like && starts_with(word.end, "::") && word.text() != "CORE") return lex_bareword(word);
    // Tested before the plug-in and the keywords, so that "print => 1" gives the string "print".
    if (starts_with(skip_space(word.end), "=>"))
        return term_token(T_BAREWORD, new_bareword_op(S_source_text_sv(word.text())), word.end);
    if (VK_keyword_plugin != Vesk_keyword_plugin_standard) {
        if (I32 token = offer_to_plugin(word)) return token;
    }

    // A negative number marks a keyword that a sub may override.
    I32 keyword = Vesk_keyword(p.token_buffer, word.length, false);
    char* next = skip_space(word.end);
    // Only at the start of a statement, so the colon of "a ? b : c" makes no label of b. As this
    // precedes the keyword dispatch, a label may have a keyword's name.
    if (!quote_like && p.expecting == EXPECT_STATEMENT && is_single_colon(next)) return label_token(word, next);
    if (keyword < 0) keyword = resolve_weak_keyword(-keyword, word);
    if (!keyword) return lex_bareword(word);

    // The caller's s must move behind the word: on RETRY, lex_code goes on from there.
    I32 token = lex_keyword(keyword, word);
    s = word.end;
    return token;
}

// ---- Bare words

// One argument, of whatever kind.
static bool is_unary_prototype(std::string_view prototype) {
    // "\@" passes by its size. "\[$@]" passes because its "]" has index 4, the last of 5
    // characters; "\[$@]$" fails, as a second argument follows.
    if (prototype.size() == 1) return is_one_of(prototype[0], "$_*+");
    if (!prototype.starts_with('\\')) return false;
    return prototype.size() == 2 || (prototype[1] == '[' && prototype.find(']') == prototype.size() - 1);
}

namespace {

// A word that is no keyword: a sub, a method, a class, a handle or a string. The op that would call it is the
// pending op meanwhile, which the record frees if a warning dies.
struct BareWord {
    parser_state& p;
    Word& word;
    // Where reading has got to. It runs ahead of word.end, and the token functions take it as the
    // place to resume.
    char* s;
    char preceding;  // the character before it, unless it begins the text
    bool is_qualified = false;
    bool is_strict = false;
    CV* sub = nullptr;

    SV* shown() const { return mortal_source_text(word.text()); }

    // Makes a new op each time: one goes into the call built by look_up_sub(), another becomes the
    // token's value. is_strict must therefore be set before the second is made.
    OP* name_op() const {
        OP* name = new_bareword_op(word.is_global_override ? Vesk_newSVpvf("CORE::GLOBAL::%s", p.token_buffer)
                                                           : S_source_text_sv(word.text()));
        if (is_strict) name->private_bits |= OpPrivate::STRICT;
        return name;
    }

    // The field is cleared as the op is taken out, so the record cannot free it a second time.
    void drop_call() const { Vesk_op_free(std::exchange(p.pending_op, nullptr)); }

    I32 with_name(I32 token) {
        drop_call();
        p.lookahead_value.op = name_op();
        return plain_token(token, s);
    }

    void read_qualified_name() {
        if (*s != '\'' && !starts_with(s, "::")) return;
        STRLEN more;
        // The rest is appended behind the first part: after "Foo" it is written from index 3, and
        // the length then covers the whole name.
        char* end = S_scan_word_chars(s, std::span(p.token_buffer).subspan(word.length), true, more);
        if (!more) Vesk_croak("Bad name after %-p%s", shown(), *s == '\'' ? "'" : "::");
        word.length += more;
        s = end;
        is_qualified = true;
    }

    void warn_if_operator_expected() {
        if (!operator_expected()) return;
        // A word that begins its line where an operator was due suggests that the line before
        // lacks its semicolon.
        if (p.read_point == p.line_start) return warn_missing_semicolon();
        S_report_missing_operator("Bareword", s);
    }

    I32 class_name_token() {
        if (Vesk_ckwarn(WARN_BAREWORD) && !find_glob(word.text(), source_utf8_flag(), SvType::PVHV)) {
            Vesk_warner(WARN_BAREWORD, "Bareword \"%-p\" refers to nonexistent package", shown());
        }
        // "Foo::" becomes "Foo": the length drops from 5 to 3 and a NUL goes to index 3. The
        // package lookup above needs the colons, so it comes first.
        p.token_buffer[word.length -= 2] = '\0';
        note_statement_line();
        word.is_global_override = false;
        return string_token();
    }

    void look_up_sub() {
        // A glob found as an override is kept. Otherwise the lookup must not create one, since the
        // word may turn out to be a mere string.
        if (!word.glob) word.glob = find_glob(word.text(), LOOKUP_NO_ADD_NO_INIT | source_utf8_flag(), SvType::PVCV);
        note_statement_line();
        p.pending_op = Vesk_newCVREF(0, name_op());
        sub = Vesk_rv2cv_op_cv(p.pending_op, 0);
    }

    // Returns 0 unless the word is a method and its object follows.
    I32 try_method_call() {
        if (*s != '$' && !starts_identifier(s)) return 0;
        I32 token = S_guess_method_call(s, word.glob, sub);
        if (!token) return 0;
        if (token == T_METHOD_INDIRECT) admit_commas();
        // The guess may have moved read_point, and with_name() resumes at s, so s has to follow.
        s = p.read_point;
        return with_name(token);
    }

    bool is_first_operand() const {
        if (p.prev_token_start >= p.read_point || !(follows_list_op() || follows_unary_op())) return false;
        return p.expecting == EXPECT_REF || op_type_operands(p.last_list_op_type).kind() == OpArgKind::FILEHANDLE;
    }

    // Where an operator may take a handle or a sub's name before its list. Returns 0 if the word is not that.
    I32 try_indirect_object() {
        // Noted before the space is skipped: "print foo(1)" may be a call, while in "print FOO
        // (1)" FOO can still be the handle.
        bool paren_follows = *s == '(';
        s = S_skip_space(s);
        if (I32 token = try_method_call()) return token;

        U16 op = p.last_list_op_type;
        // sort takes the name even of a defined sub, as its comparison. For map and grep a first
        // word is no handle.
        bool is_object = !paren_follows && (op == OP_SORT || (!sub && op != OP_MAPSTART && op != OP_GREPSTART));
        if (!is_object && !(word.text() == "_" && op_type_class(op) == OpClass::FILESTAT)) return 0;
        // A list operator still has its list to come; a unary one is complete with this operand.
        p.expecting = follows_list_op() ? EXPECT_TERM : EXPECT_OPERATOR;
        return unquoted_string_token();
    }

    I32 hash_key_token() {
        word.is_global_override = false;
        note_statement_line();
        return with_name(T_BAREWORD);
    }

    I32 constant_token(SV* value) {
        OP* constant = p.lookahead_value.op = name_op();
        // The name's op is reused for the value. The sub keeps its own reference, hence the
        // retain, and clearing the bits below makes it an ordinary constant.
        replace_and_release(constant->as<SVOP>()->sv, retain(value));
        constant->private_bits = 0;
        constant->flags |= OpFlag::SPECIAL;
        drop_call();
        return plain_token(T_BAREWORD, s);
    }

    // The grammar sees "&", the name and the parenthesis, with no flag that would switch the prototype off.
    I32 parenthesised_call_token() {
        note_statement_line();
        char* close = skip_blanks(s + 1);
        // "FOO()" on a constant sub becomes its value, and reading resumes behind the ")". With
        // anything between the parentheses it stays a call.
        if (SV* value = sub && *close == ')' ? Vesk_cv_const_sv(sub) : nullptr) {
            s = close + 1;
            return constant_token(value);
        }
        drop_call();
        push_op_token(T_BAREWORD, name_op());
        p.lookahead_value.number = 0;
        return plain_token('&', s);
    }

    void act_as_list_op(OpType type) {
        p.last_list_op_pos = p.token_start;
        p.last_list_op_type = type;
    }

    I32 method_of_expression_token() {
        act_as_list_op(OP_METHOD);
        admit_commas();
        p.expecting = EXPECT_BLOCK;
        return with_name(T_METHOD_INDIRECT);
    }

    // Returns 0 when the prototype does not change how the call is parsed.
    I32 try_prototype(std::string_view prototype) {
        if (prototype.empty()) return term_token(T_SUB_NO_ARGS, s);
        bool optional = prototype[0] == ';';
        while (prototype.starts_with(';')) prototype.remove_prefix(1);

        // ";$" loses its semicolon and is unary with `optional` set; "$$" is not unary and falls
        // through to 0.
        if (is_unary_prototype(prototype)) {
            if (optional) p.last_unary_pos = p.token_start;
            return operator_token(T_SUB_UNARY, s);
        }
        if (!prototype.starts_with('&') || *s != '{') return 0;
        set_anonymous_sub_name();
        admit_commas();
        return token_then(EXPECT_BLOCK, T_SUB_BLOCK_LIST, s);
    }

    I32 sub_call_token() {
        if (preceding == '-')
            Vesk_ck_warner_d(WARN_AMBIGUOUS, "Ambiguous use of -%-p resolved as -&%-p()", shown(), shown());
        if (SV* value = Vesk_cv_const_sv(sub)) return constant_token(value);

        // From here the token's value owns the call, so it must leave pending_op or it would be
        // freed twice.
        OP* call = std::exchange(p.pending_op, nullptr);
        call->private_bits |= OpPrivate::NOPAREN;
        p.lookahead_value.op = call;
        act_as_list_op(OP_ENTERSUB);
        // No prototype and an empty one differ: the first leads to a list call, the second to a
        // sub without arguments.
        if (std::optional<std::string_view> prototype = sub->prototype()) {
            if (I32 token = try_prototype(*prototype)) return token;
        }
        p.expecting = EXPECT_TERM;
        push_op_token(T_BAREWORD, call);
        admit_commas();
        return plain_token(T_BAREWORD_CALL, s);
    }

    I32 unquoted_string_token() {
        U16 op = p.last_list_op_type;
        bool after_output_op = op == OP_PRINT || op == OP_PRTF || op == OP_SAY || op == OP_SYSTEM || op == OP_EXEC;
        // try_indirect_object() comes here before token() has looked at strict, so it is applied
        // here for these ops.
        if (after_output_op && VK_hints & Hint::STRICT_SUBS) is_strict = true;
        if (preceding != '-' && !*skip_while(p.token_buffer, is_lower) && Vesk_ckwarn(WARN_RESERVED) &&
            !find_stash(word.text())) {
            Vesk_warner(WARN_RESERVED, VK_warn_reserved, p.token_buffer);
        }
        return string_token();
    }

    I32 string_token() {
        if (is_one_of(preceding, "*%&")) {
            Vesk_ck_warner_d(WARN_AMBIGUOUS, "Operator or semicolon missing before %c%-p", preceding, shown());
            Vesk_ck_warner_d(WARN_AMBIGUOUS, "Ambiguous use of %c resolved as operator %c", preceding, preceding);
        }
        return with_name(T_BAREWORD);
    }

    I32 token() {
        read_qualified_name();
        warn_if_operator_expected();
        if (word.length > 2 && word.text().ends_with("::")) return class_name_token();
        look_up_sub();
        if (I32 token = is_first_operand() ? try_indirect_object() : 0) return token;

        p.expecting = EXPECT_OPERATOR;
        s = S_skip_space(s);
        // lex_word took a word directly before "=>"; this catches an arrow that came into reach
        // only now. A qualified name is not quoted and may still be a call.
        if (starts_with(s, "=>") && !is_qualified) return hash_key_token();
        if (*s == '(') return parenthesised_call_token();
        if (!sub && is_one_of(*s, "${")) return method_of_expression_token();
        if (I32 token = word.remembered_keyword ? 0 : try_method_call()) return token;
        if (sub) return sub_call_token();
        if (!(VK_hints & Hint::STRICT_SUBS)) return unquoted_string_token();
        is_strict = true;
        return string_token();
    }
};

}  // namespace

I32 lex_bareword(Word& word) {
    parser_state& p = *VK_parser;
    // At the start of the buffer there is no character before the word to read.
    bool begins_text = p.read_point == p.prev_token_start || p.read_point == p.line_buffer->pv();
    return BareWord{p, word, word.end, begins_text ? '\0' : p.read_point[-1]}.token();
}

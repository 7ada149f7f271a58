// The places where the next characters do not settle how to read the text, and the tokenizer guesses.
// Programs depend on every one of these rules, however odd.
#include "compiler/toke/lexer.h"

// ---- A subscript, or part of the pattern?

namespace {

// Weighs the text in the square brackets of /$x[...]/. Above zero speaks for a character class.
struct BracketVote {
    static constexpr int NO_CHARACTER = 255, BACKSLASH = 254;

    char* s;
    int score = 2;
    int previous = NO_CHARACTER;
    int current = NO_CHARACTER;
    I8 count[256] = {};

    void weigh_start() {
        if (*s == '$') {
            score = -1;
        } else if (is_digit(s[0]) && s[1] == ']') {
            score = -98;
        } else if (is_digit(s[0]) && is_digit(s[1]) && s[2] == ']') {
            score = -8;
        }
    }

    void weigh_sigil() {
        score -= 10 * count[current];
        if (word_char_length(s + 1)) {
            char name[1024];
            copy_variable_name(s + 1, name);
            score -= name[1] && find_glob(name, source_utf8_flag(), SvType::PV) ? 100 : 10;
        } else if (*s == '$' && is_one_of(s[1], "[#!%*<>()-=")) {
            score -= is_one_of(s[2], "])} =") ? 10 : 1;
        }
    }

    void weigh_backslash() {
        current = BACKSLASH;
        if (!s[1] || is_one_of(s[1], "wds]")) {
            score += 100;
        } else if (count['\''] || count['"']) {
            score += 1;
        } else if (is_one_of(s[1], "rnftbxcav")) {
            score += 40;
        } else if (is_digit(s[1])) {
            score += 40;
            while (is_digit(s[1])) s++;
        }
    }

    void weigh_dash() {
        if (s[1] == '\\') score += 50;
        if (is_one_of(previous, "aA01! ")) score += 30;
        if (is_one_of(s[1], "zZ79~")) score += 30;
        if (previous == NO_CHARACTER && (is_digit(s[1]) || s[1] == '$')) score -= 5;
    }

    void weigh_other() {
        if (!is_word(previous) && !is_one_of(previous, "$@&") && is_alpha(s[0]) && is_alpha(s[1])) {
            char* word = std::exchange(s, skip_while(s, is_alpha));
            if (keyword_of(text_between(word, s))) score -= 150;
        }
        if (current == previous + 1) score += 5;
        score -= count[current];
    }

    bool is_subscript(const char* end) {
        weigh_start();
        for (; s < end; s++) {
            previous = std::exchange(current, static_cast<U8>(*s));
            switch (*s) {
                case '@':
                case '&':
                case '$': weigh_sigil(); break;
                case '\\': weigh_backslash(); break;
                case '-': weigh_dash(); break;
                default: weigh_other();
            }
            count[current]++;
        }
        return score < 0;
    }
};

}  // namespace

bool S_guess_subscript(char* s) {
    const parser_state& p = *VK_parser;
    if (p.bracket_depth) return true;
    if (starts_with(s, "->")) return is_one_of(s[2], "[{");
    if (!is_one_of(*s, "[{")) return false;
    if (!p.pattern_op) return true;
    if (*s == '{') return !is_counted_quantifier(s);

    if (is_one_of(*++s, "]^")) return false;
    char* end = find_char(s, p.buffer_end, ']');
    return end == p.buffer_end || BracketVote{s}.is_subscript(end);
}

// ---- A call of the word, or of a method with an indirect object?

static bool takes_handle(CV* sub) {
    std::string_view prototype = sub->prototype().value_or("");
    return prototype.starts_with('*') || prototype.starts_with(";*");
}

static I32 method_token(char next) { return next == '(' ? T_METHOD_CALL : T_METHOD_INDIRECT; }

// Looks at what comes after the space at `from`, and keeps s on its character if the buffer moves.
static char* look_ahead(char*& s, char* from) {
    STRLEN offset = s - VK_parser->line_buffer->pv();
    char* next = peek_past_space(from);
    s = VK_parser->line_buffer->pv() + offset;
    return next;
}

static I32 guess_method_of_variable(char*& s, char* name_end, bool names_sub) {
    parser_state& p = *VK_parser;
    if (names_sub || p.last_list_op_type == OP_PRINT || p.last_list_op_type == OP_SAY || is_upper(p.token_buffer[0]))
        return 0;
    char next = *look_ahead(s, name_end);
    return token_then(EXPECT_REF, method_token(next), s);
}

static bool may_be_class(std::string_view word, bool method_names_sub) {
    GV* glob = find_glob(word, source_utf8_flag(), SvType::PVCV);
    if (glob && glob->is_glob() && glob->own_cv()) return false;
    return !method_names_sub || io_of(glob) || find_stash(word, source_utf8_flag());
}

I32 S_guess_method_call(char*& s, GV* glob, CV* sub) {
    if (glob && (io_of(glob) || (sub && takes_handle(sub)))) return 0;
    bool names_sub = glob && sub;

    char buffer[NAME_BUFFER_SIZE];
    STRLEN length;
    char* end = S_scan_word_chars(s + (*s == '$'), buffer, true, length);
    if (*s == '$') return guess_method_of_variable(s, end, names_sub);

    std::string_view word{buffer, length};
    if (word.empty() || keyword_of(word)) return 0;
    if (word.size() > 2 && word.ends_with("::")) {
        word.remove_suffix(2);
    } else {
        STRLEN written_length = end - s;
        if (!may_be_class(word, names_sub) || starts_with(look_ahead(s, end), "=>")) return 0;
        end = S_skip_space(s + written_length);
    }
    VK_parser->expecting = EXPECT_TERM;
    push_op_token(T_BAREWORD, new_bareword_op(S_source_text_sv(word)));
    return plain_token(method_token(*end), end);
}

// ---- An anonymous hash, or a block?

// s is at the opening delimiter. Returns the position after the closing one, or the end of the buffer.
static char* skip_delimited(char* s) {
    char* end = VK_parser->buffer_end;
    if (s == end) return s;
    char open = *s++, close = closing_delimiter(open);
    for (int depth = 1; s < end && depth > 0; s++) {
        if (*s == '\\' && s + 1 < end && open != '\\') {
            s++;
        } else {
            depth += *s == close ? -1 : *s == open;
        }
    }
    return s;
}

bool guess_anonymous_hash(char* s) {
    if (*s == '}') return true;
    char* end = skip_word(s);
    std::string_view word = text_between(s, end);
    if (is_one_of(*s, "'\"`")) {
        end = skip_delimited(s);
    } else if (word == "q" || word == "qq" || word == "qx") {
        end = skip_space(end);
        if (starts_with(end, "=>")) return true;
        end = skip_delimited(end);
    }

    // A lower-case word before a comma is more likely a call than a key.
    end = skip_space(end);
    return starts_with(end, "=>") || (*end == ',' && (*s == 'q' || !is_lower(*s)));
}

// ---- After "print $x ": is $x the handle, so that a term follows?

static bool is_infix_word(I32 keyword) {
    for (I32 infix : {KEY_x, KEY_eq, KEY_ne, KEY_gt, KEY_lt, KEY_ge, KEY_le, KEY_cmp}) {
        if (keyword == infix) return true;
    }
    return false;
}

bool guess_term_after_handle(char* s) {
    auto binds_to_next = [](char next) { return !is_space(next) && next != '='; };
    if (is_one_of(*s, "$@\"'`q") || is_digit(*s)) return true;
    if (is_one_of(*s, "&*<%") && starts_identifier(s + 1)) return true;
    if (starts_identifier(s)) return !is_infix_word(keyword_of(text_between(s, skip_word(s, ":"))));
    if (*s == '.') return is_digit(s[1]);
    if (is_one_of(*s, "?-+")) return binds_to_next(s[1]);
    if (*s == '/') return binds_to_next(s[1]) && s[1] != '/';
    return starts_with(s, "<<") && binds_to_next(s[2]);
}

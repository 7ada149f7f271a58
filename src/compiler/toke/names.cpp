// Reading words and the names of variables, and finding what a variable's name stands for.
#include "compiler/toke/lexer.h"

// ---- Characters above ASCII

static bool is_whole_character(const char* s) { return utf8_is_start(*s) && present_char_length(s) == utf8_skip(s); }

bool wide_identifier_start(const char* s) {
    if (!is_whole_character(s)) return false;
    return utf8_is_latin1_start(*s) ? is_idfirst_l1(utf8_from_pair(s[0], s[1]))
                                    : Vesk__is_utf8__vesk_idstart(as_bytes(s));
}

STRLEN wide_word_char_length(const char* s) {
    if (!is_whole_character(s)) return 0;
    if (utf8_is_latin1_start(*s) ? !is_word_l1(utf8_from_pair(s[0], s[1])) : !Vesk_is_utf8_alnum(as_bytes(s))) return 0;
    const char* end = s + utf8_skip(s);
    while (utf8_is_above_latin1(*end) && is_whole_character(end) && Vesk_is_utf8_mark(as_bytes(end)))
        end += utf8_skip(end);
    return end - s;
}

// ---- Copying names

namespace {

// Fills a buffer, which it keeps NUL-terminated.
struct NameWriter {
    static constexpr STRLEN SPARE = 4;

    std::span<char> buffer;
    STRLEN length = 0;

    explicit NameWriter(std::span<char> buffer) : buffer(buffer) { buffer[0] = '\0'; }

    std::string_view text() const { return {buffer.data(), length}; }

    void put(std::string_view piece) {
        if (length + piece.size() + SPARE > buffer.size()) Vesk_croak("Identifier too long");
        length += piece.copy(buffer.data() + length, piece.size());
        buffer[length] = '\0';
    }

    char* take(char* s, char* end) {
        put(text_between(s, end));
        return end;
    }

    // Copies a package separator, in either spelling.
    bool take_separator(char*& s) {
        STRLEN size = starts_with(s, "::") ? 2 : *s == '\'' && starts_identifier(s + 1) ? 1 : 0;
        if (size) put("::");
        s += size;
        return size;
    }
};

}  // namespace

// Outside UTF-8 source a bare word may also hold Latin-1 letters.
static char* skip_bare_word(char* s) {
    s = skip_while(s, is_word);
    if (is_ascii(*s)) return s;
    return utf8_source() ? skip_word(s) : skip_while(s, is_word_l1);
}

char* S_scan_word_chars(char* s, std::span<char> name, bool allow_package, STRLEN& length) {
    NameWriter writer(name);
    do {
        s = writer.take(s, skip_bare_word(s));
    } while (allow_package && !starts_with(s, "::$") && writer.take_separator(s));
    length = writer.length;
    return s;
}

char* copy_variable_name(char* s, std::span<char> name) {
    NameWriter writer(name);
    if (is_digit(*s)) return writer.take(s, skip_while(s, is_digit));
    do {
        s = writer.take(s, skip_word(s));
    } while (writer.take_separator(s));
    return s;
}

// A name of one character: punctuation, or a caret and a letter, which stand for a control character.
static char* take_special_name(NameWriter& writer, char* s) {
    if (s == VK_parser->buffer_end) return s;
    if (*s == '^' && (is_upper(s[1]) || is_one_of(s[1], "[\\]^_?"))) {
        char control = to_control(s[1]);
        writer.put({&control, 1});
        return s + 2;
    }
    return writer.take(s, s + (utf8_source() ? present_char_length(s) : 1));
}

// As in ${name[0]}: the grammar sees $name[0], and never these braces.
static void open_subscript_in_braces(char sigil, const char* name, const char* subscript) {
    if (Vesk_ckwarn(WARN_AMBIGUOUS) && keyword_of(name)) {
        const char* brackets = *subscript == '[' ? "[...]" : "{...}";
        Vesk_warner(WARN_AMBIGUOUS, "Ambiguous use of %c{%s%s} resolved to %c%s%s", sigil, name, brackets, sigil, name,
                    brackets);
    }
    push_bracket(EXPECT_OPERATOR | EXPECT_FAKE_BRACKET);
    VK_parser->all_bracket_depth++;
}

static void close_braced_name(char sigil, std::string_view name) {
    parser_state& p = *VK_parser;
    if (p.lexer_state == LEXST_INTERP_CODE && !p.bracket_depth) {
        p.lexer_state = LEXST_INTERP_END;
        p.expecting = EXPECT_REF;
    } else if (p.lexer_state == LEXST_NORMAL && Vesk_ckwarn(WARN_AMBIGUOUS) &&
               (keyword_of(name) || Vesk_get_cvn_flags(name.data(), name.size(), source_utf8_flag()))) {
        SV* shown = mortal_source_text(name);
        if (sigil == '#') sigil = '@';
        Vesk_warner(WARN_AMBIGUOUS, "Ambiguous use of %c{%-p} resolved to %c%-p", sigil, shown, sigil, shown);
    }
}

static char* scan_braced_name(char sigil, char* brace, NameWriter& writer) {
    char* s = brace + 1;
    if (is_space(*s)) s = skip_blanks(s + 1);

    if (starts_identifier(s)) {
        s = skip_blanks(writer.take(s, skip_word(s, ":")));
        if (*s == '[' || (*s == '{' && writer.text() != "sub")) {
            open_subscript_in_braces(sigil, writer.buffer.data(), s);
        } else if (*s == '}') {
            close_braced_name(sigil, writer.text());
            s++;
        } else {
            return nullptr;
        }
    } else {
        bool has_caret = *s == '^';
        s = take_special_name(writer, s);
        if (has_caret && writer.text() != "^") s = writer.take(s, skip_while(s, is_word));
        if (*s != '}' || (!has_caret && is_space(writer.buffer[0]))) return nullptr;
        close_braced_name(sigil, writer.text());
        s++;
    }
    if (brace[1] == '\n') current_line()++;
    return s;
}

static bool starts_dereference(const char* s) {
    return *s == '$' && (word_char_length(s + 1) || is_one_of(s[1], "${") || starts_with(s + 1, "::"));
}

char* S_scan_variable_name(char* s, std::span<char> name, bool check_unary) {
    parser_state& p = *VK_parser;
    char sigil = *s++;
    if (is_space(*s)) s = S_skip_space(s);

    s = copy_variable_name(s, name);
    if (name[0]) {
        if (p.lexer_state != LEXST_NORMAL) p.lexer_state = LEXST_AFTER_INTERP_VAR;
        return s;
    }
    if (starts_dereference(s)) return s;

    NameWriter writer(name);
    if (*s == '{') {
        char* end = scan_braced_name(sigil, s, writer);
        if (!end) name[0] = '\0';
        return end ? end : s;
    }
    if (check_unary) S_warn_ambiguous_unary();
    s = take_special_name(writer, s);
    if (p.lexer_state == LEXST_INTERP_CODE && !p.bracket_depth && !S_guess_subscript(s))
        p.lexer_state = LEXST_INTERP_END;
    return s;
}

// ---- Resolving the pending name

SvType slot_of_sigil(char sigil) {
    return sigil == '$' ? SvType::PV : sigil == '@' ? SvType::PVAV : sigil == '%' ? SvType::PVHV : SvType::PVGV;
}

SV* qualify_our_name(HV* stash, std::string_view name) {
    SV* qualified = stash->name() ? Vesk_newSVhek(stash->name()) : new_string("__ANON__");
    Vesk_sv_catpv(qualified, "::");
    Vesk_sv_catpvn_flags(qualified, name.data() + 1, name.size() - 1, utf8_source() ? CONV_CAT_UTF8 : CONV_CAT_BYTES);
    return qualified;
}

static I32 lexical_token(PadOffset slot) {
    OP* op = Vesk_newOP(OP_PADANY, 0);
    op->targ = slot;
    VK_parser->lookahead_value.op = op;
    return T_LEXICAL;
}

static I32 global_token(SV* name) {
    OP* op = new_constant_op(name);
    op->private_bits = OpPrivate::ENTERED;
    VK_parser->lookahead_value.op = op;
    return T_BAREWORD;
}

// sort sets the globals $a and $b, so comparing lexicals of those names cannot be what was meant.
static void check_sort_variable(std::string_view name) {
    const parser_state& p = *VK_parser;
    if (p.last_list_op_type != OP_SORT || (name != "$a" && name != "$b")) return;
    char* start = VK_in_eval ? p.prev_token_start : p.line_start;
    std::string_view line = text_between(start, find_char(start, p.buffer_end, '\n'));
    if (line.find("<=>") != line.npos || line.find("cmp") != line.npos) {
        Vesk_croak("Can't use \"my %s\" in sort comparison", name.data());
    }
}

static I32 declared_variable_token(PadOffset slot, std::string_view name) {
    if (HV* stash = compiling_pad_name(slot)->our_stash()) {
        SV* qualified = qualify_our_name(stash, name);
        Vesk_gv_fetchsv(qualified, LOOKUP_ADD_MULTI | (VK_in_eval ? LOOKUP_ADD_IN_EVAL : 0u), slot_of_sigil(name[0]));
        return global_token(qualified);
    }
    check_sort_variable(name);
    return lexical_token(slot);
}

// As in "user@example.org".
static void warn_if_unknown_array(std::string_view name) {
    std::string_view bare = name.substr(1);
    if (bare == "-" || bare == "+") return;
    GV* glob = find_glob(bare, source_utf8_flag(), SvType::PVAV);
    if (glob && (name[0] == '@' ? glob->av() != nullptr : glob->hv() != nullptr)) return;
    Vesk_warner(WARN_AMBIGUOUS, "Possible unintended interpolation of %-p in string", mortal_source_text(name));
}

static void report_package_in_declaration(U16 declarator, const char* name) {
    const char* message = declarator == KEY_our ? Vesk_form("No package name allowed for variable %s in \"our\"", name)
                                                : Vesk_form(VK_no_myglob, declarator == KEY_my ? "my" : "state", name);
    Vesk_yyerror_pv(message, source_utf8_flag());
}

// The name in token_buffer starts with the sigil of the variable itself, which a subscript makes differ from the one
// that was written.
I32 S_resolve_pending_ident() {
    parser_state& p = *VK_parser;
    char written_sigil = std::exchange(p.pending_ident, '\0');
    std::string_view name = p.token_buffer;
    bool has_package = name.find(':') != name.npos;

    PadOffset slot = NOT_IN_PAD;
    if (U16 declarator = p.declarator) {
        if (has_package) report_package_in_declaration(declarator, name.data());
        slot = Vesk_allocmy(name.data(), name.size(), source_utf8_flag());
        if (declarator != KEY_our) return lexical_token(slot);
    } else if (!has_package) {
        slot = Vesk_pad_findmy_pvn(name.data(), name.size(), source_utf8_flag());
    }
    if (slot != NOT_IN_PAD && !has_package) return declared_variable_token(slot, name);

    bool interpolated_array = written_sigil == '@' && p.lexer_state != LEXST_NORMAL && !p.bracket_depth;
    if (interpolated_array && Vesk_ckwarn(WARN_AMBIGUOUS)) warn_if_unknown_array(name);
    find_glob(name.substr(1), mention_flags(), slot_of_sigil(name[0]));
    return global_token(new_string(name.substr(1), utf8_source()));
}

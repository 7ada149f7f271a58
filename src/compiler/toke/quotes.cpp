// Finding where quoted constructs end: delimited text, the pattern operators with their modifiers, and <...>.
// The text itself is decoded later, on a level of its own (sublex.cpp).
#include <algorithm>

#include "compiler/toke/lexer.h"

// Finds the end of quoted constructs and leaves their raw text and operator for the sublexer.
// DelimitedScanner copies text up to the closing delimiter, fetching further lines as needed, and
// stores it in quote_text, or in sub_replacement when quote_text is already taken; the two-part
// operators rely on that order. The operator scanners then read modifiers, park an op in
// pending_op and put an op type in lookahead_value.number, from which S_sublex_begin chooses what
// to do. S_scan_delimited returns null for an unterminated text, and its callers here croak.
SV* new_quote_text(IV mark) {
    constexpr STRLEN INITIAL_ROOM = 80;
    SV* text = Vesk_newSV_type(SvType::PVIV);
    text->reserve(INITIAL_ROOM);
    text->set_length(0);
    text->set_flags(SvFlag::STRING);
    // DelimitedScanner passes the closing delimiter's code and replacement_as_code passes 0; the
    // type is PVIV so that the string has room for it.
    text->iv() = mark;
    return text;
}

void shrink_to_fit(SV* text) {
    constexpr STRLEN TOLERATED_SLACK = 5;
    // A text of 10 bytes in a block of 80 shrinks to 11, with one byte for the final NUL. An
    // offset string (OOK) is left alone because its pv is not the start of its block.
    if (text->cur() + TOLERATED_SLACK >= text->len() || text->has(SvFlag::OOK)) return;
    text->len() = text->cur() + 1;
    text->pv() = reallocate(text->pv(), text->len());
}

void normalise_line_end(SV* text) {
    std::string_view line = text->pv_view();
    if (line.ends_with("\r\n") || line.ends_with("\n\r")) {
        // For "ab\r\n" the cut leaves "ab\r", whose last byte then becomes the newline. An empty
        // text returns below, before the byte in front of its end is touched.
        text->set_length(line.size() - 1);
    } else if (!line.ends_with('\r')) {
        return;
    }
    text->pv_end()[-1] = '\n';
}

void apply_source_encoding(SV* text) {
    if (in_bytes()) return;
    if (utf8_source() && is_valid_utf8(text->pv_view())) {
        text->set_utf8(true);
    } else if (VK_encoding) {
        Vesk_sv_recode_to_utf8(text, VK_encoding);
    }
}

// ---- Delimited text

namespace {

// Depth carries over from line to line, and text is only held while scan runs. The delimiters live
// in the parser state, so nests() answers for the latest scan, not for this object.
struct DelimitedScanner {
    parser_state& p;
    bool keep_escapes;
    bool keep_delimiters;
    bool utf8 = utf8_source();
    char closing_bytes[UTF8_MAX_BYTES] = {};
    STRLEN delimiter_length = 0;  // above 1 only for a UTF-8 character, which closes itself
    int depth = 1;
    SV* text = nullptr;

    std::string_view closing() const { return {closing_bytes, delimiter_length}; }
    bool nests() const { return p.quote_open != p.quote_close; }

    // Returns the closing delimiter's code.
    UV read_delimiter(const char* s) {
        delimiter_length = utf8 ? present_char_length(s) : 1;
        memcpy(closing_bytes, s, delimiter_length);
        p.quote_open = *s;
        // closing_bytes starts as a copy of the opener, and replacing its first byte turns "("
        // into ")"; a multibyte character keeps its bytes.
        p.quote_close = closing_bytes[0] = closing_delimiter(*s);
        if (is_ascii(*s) || !utf8) return static_cast<U8>(p.quote_close);
        return Vesk_utf8_to_uvchr_buf(as_bytes(s), as_bytes(p.buffer_end), nullptr);
    }

    bool closes_at(const char* s, const char* end) const {
        return *s == p.quote_close && text_between(s, end).starts_with(closing());
    }

    // Copies up to the closing delimiter and returns its position, or end.
    const char* copy(const char* s, const char* end, bool count_last_line) {
        const char* run = s;
        for (; s < end; s++) {
            if (*s == '\\' && s + 1 < end && p.quote_close != '\\') {
                s++;
                // Stepping over the character after a backslash keeps it from closing or nesting.
                // Only a delimiter loses its backslash: q(a\)b) appends "a", restarts the run at
                // ")" and yields "a)b", while the pair in q(a\nb) stays for later decoding.
                if (!keep_escapes && (closes_at(s, end) || (nests() && *s == p.quote_open))) {
                    text->append(text_between(run, s - 1));
                    run = s;
                }
            } else if (closes_at(s, end)) {
                if (--depth == 0) break;
            } else if (*s == p.quote_open && nests()) {
                depth++;
            }
            // When reading by line, scan_lines counts the newline that ends the buffer, so
            // counting it here as well would count it twice.
            if (*s == '\n' && (s + 1 < end || count_last_line)) current_line()++;
        }
        text->append(text_between(run, s));
        return s;
    }

    // These two return the position after the closing delimiter, or null when the buffer ends first.
    char* scan_buffer(char* s) {
        s += copy(s, p.buffer_end, !reads_by_line()) - s;
        return s < p.buffer_end ? s + delimiter_length : nullptr;
    }

    // In a source encoding a delimiter's byte may be part of another character, so the encoding looks for it.
    char* scan_encoded_buffer(char* s) {
        int offset = s - p.line_buffer->pv();
        for (int length = p.line_buffer->cur(); offset < length;) {
            int start = offset;
            SV* piece = mortal_string("");
            bool found =
                Vesk_sv_cat_decode(piece, VK_encoding, p.line_buffer, &offset, closing_bytes, delimiter_length);
            if (offset <= start || offset > length) break;
            if (found && !piece->pv_view().ends_with(closing())) piece->append(closing());
            // copy goes over the decoded piece for escapes and nesting, so a delimiter that was
            // found but is escaped leaves depth above 0 and the search goes on.
            copy(piece->pv(), piece->pv_end(), offset < length || !reads_by_line());
            if (depth == 0) return p.line_buffer->pv() + offset;
        }
        return nullptr;
    }

    char* scan_lines(char* s) {
        for (;;) {
            if (char* end = VK_encoding && !utf8 ? scan_encoded_buffer(s) : scan_buffer(s)) return end;
            normalise_line_end(text);
            current_line()++;
            p.read_point = p.buffer_end;
            if (!Vesk_lex_next_chunk(0)) return nullptr;
            s = p.read_point;
        }
    }

    void store_text(bool wide_delimiter) {
        if (keep_delimiters) text->append(closing());
        p.quote_last_line = current_line();
        text->set_utf8(VK_encoding || (utf8 && (wide_delimiter || !is_all_ascii(text->pv_view()))));
        shrink_to_fit(text);
        // The scope still holds one reference, which scan drops when it unwinds; retain adds the
        // one that the parser state keeps.
        replace_and_release(p.quote_text ? p.sub_replacement : p.quote_text, retain(text));
    }

    char* scan(char* s) {
        if (is_space(*s)) s = S_skip_space(s);
        note_statement_line();
        p.quote_first_line = current_line();
        // The delimiter is read before the end test, so quote_open is set even on failure;
        // S_scan_match_op picks its message by it.
        UV code = read_delimiter(s);
        if (s == p.buffer_end) return nullptr;

        I32 floor = VK_savestack_ix;
        text = release_at_scope_end(new_quote_text(code));
        if (keep_delimiters) text->append({s, delimiter_length});
        s = scan_lines(s + delimiter_length);
        if (s) {
            store_text(!is_ascii(p.quote_open));
        } else {
            // The scan may have run on over many lines; going back makes the error name the line
            // where the text began.
            current_line() = p.quote_first_line;
        }
        unwind_saves(floor);
        return s;
    }
};

}  // namespace

char* S_scan_delimited(char* start, bool keep_escapes, bool keep_delimiters) {
    return DelimitedScanner{*VK_parser, keep_escapes, keep_delimiters}.scan(start);
}

char* scan_delimited_or_croak(char* start) {
    char* end = S_scan_delimited(start);
    if (!end) S_croak_missing_terminator();
    return end;
}

// The two texts of s/// or tr///. Unless the first is in brackets, its closing delimiter opens the second.
static char* scan_two_texts(char* start, const char* no_pattern_end, const char* no_replacement_end) {
    parser_state& p = *VK_parser;
    DelimitedScanner first{p, false, false};
    char* s = first.scan(start);
    if (!s) Vesk_croak("%s", no_pattern_end);

    U32 first_line = p.quote_first_line;
    // In s/a/b/ the first scan stops after the second slash, and one step back lets that slash
    // open "b". In s{a}{b} the second text has its own delimiters. nests() has to be asked before
    // the second scan overwrites quote_open and quote_close.
    s = S_scan_delimited(first.nests() ? s : s - first.delimiter_length);
    if (!s) Vesk_croak("%s", no_replacement_end);
    // The second scan put its own line here, but S_sublex_enter starts counting at the first text.
    p.quote_first_line = first_line;
    return s;
}

// ---- Patterns

static void warn_of_adjoining_word() {
    Vesk_ck_warner_d(WARN_SYNTAX, "Having no space between pattern and following word is deprecated");
}

// Whether the letter at s begins "and", "unless", "lt" or "le" rather than being a modifier.
static bool begins_operator_word(const char* s, std::string_view valid) {
    bool is_le = starts_with(s, "le") && !is_word(s[2]);
    // Only s/// has "e" among its modifiers, so only there can "le" be read both ways.
    if (is_le && is_one_of('e', valid)) {
        Vesk_ck_warner_d(WARN_AMBIGUOUS,
                         "Ambiguous use of 's//le...' resolved as 's// le...'; Rewrite as 's//el' if you meant 'use "
                         "locale rules and evaluate rhs as an expression'.  In Vesk 5.18, it will be resolved the "
                         "other way");
        return true;
    }
    if (!is_le && !starts_with(s, "an") && !starts_with(s, "un") && !starts_with(s, "lt")) return false;
    warn_of_adjoining_word();
    return true;
}

// chosen keeps the first charset letter, or 0 before there is one. One "a" sets ascii, a second
// makes it ascii_strict even with other modifiers in between, and a third is an error. After an
// error the caller still steps over the letter.
static void choose_charset(char letter, U32& pmflags, char& chosen) {
    if (!chosen) {
        chosen = letter;
        constexpr std::string_view LETTERS = "dlua";  // in the order of Charset
        pmflags = with_charset(pmflags, static_cast<Charset>(LETTERS.find(letter)));
    } else if (letter != chosen) {
        Vesk_yyerror(Vesk_form("Regexp modifiers \"/%c\" and \"/%c\" are mutually exclusive", chosen, letter));
    } else if (letter != 'a') {
        Vesk_yyerror(Vesk_form("Regexp modifier \"/%c\" may not appear twice", letter));
    } else if (charset_of(pmflags) == Charset::ascii) {
        pmflags = with_charset(pmflags, Charset::ascii_strict);
    } else {
        Vesk_yyerror("Regexp modifier \"/a\" may appear a maximum of twice");
    }
}

static U32 modifier_flag(char letter) {
    switch (letter) {
        case 'm': return PatternFlag::MULTILINE;
        case 's': return PatternFlag::SINGLELINE;
        case 'i': return PatternFlag::FOLD;
        case 'x': return PatternFlag::EXTENDED;
        case 'p': return PatternFlag::KEEPCOPY;
        case 'o': return PmFlag::KEEP;
        case 'g': return PmFlag::GLOBAL;
        case 'c': return PmFlag::CONTINUE;
        case 'e': return PmFlag::EVAL;
        case 'r': return PmFlag::NONDESTRUCT;
        default: return 0;
    }
}

// Takes the modifier at s, if there is one.
static bool S_regex_modifier(std::string_view valid, U32& pmflags, char*& s, char& charset) {
    if (!is_one_of(*s, valid)) {
        if (is_word(*s)) warn_of_adjoining_word();
        return false;
    }
    if (U32 flag = modifier_flag(*s)) {
        pmflags |= flag;
    } else if (begins_operator_word(s, valid)) {
        return false;
    } else {
        choose_charset(*s, pmflags, charset);
    }
    s++;
    return true;
}

static PMOP* begin_pattern_op(OpType type) {
    // The op waits in pending_op from here on, where drop_pending_tokens frees it if the construct
    // is abandoned.
    VK_parser->pending_op = Vesk_newPMOP(type, 0);
    return VK_parser->pending_op->as<PMOP>();
}

static char* scan_modifiers(PMOP* op, std::string_view valid, char* s) {
    for (char charset = 0; S_regex_modifier(valid, op->pmflags, s, charset);) {
    }
    return s;
}

char* S_scan_match_op(char* start, OpType type) {
    parser_state& p = *VK_parser;
    char* s = S_scan_delimited(start);
    if (!s) {
        Vesk_croak(p.quote_open == '?' ? "Search pattern not terminated or ternary operator parsed as search pattern"
                                       : "Search pattern not terminated");
    }

    PMOP* op = begin_pattern_op(type);
    if (p.quote_open == '?') {
        op->pmflags |= PmFlag::ONCE;
        if (VK_curstash) register_match_once(op, VK_curstash);
    }
    s = scan_modifiers(op, type == OP_QR ? "msixopadlu" : "msixopadlugc", s);
    if (op->has_pmflag(PmFlag::CONTINUE) && !op->has_pmflag(PmFlag::GLOBAL)) {
        Vesk_ck_warner(WARN_REGEXP, "Use of /c modifier is meaningless without /g");
    }
    // The number is OP_MATCH for qr// too; its real type is in the op.
    p.lookahead_value.number = OP_MATCH;
    return s;
}

// The replacement of s///e is a do block, inside one string eval for each further "e".
static SV* replacement_as_code(SV* replacement, int evaluations) {
    SV* code = new_quote_text(0);
    for (int i = 1; i < evaluations; i++) code->append("eval ");
    code->append("do {");
    Vesk_sv_catsv_flags(code, replacement, CONV_NONE);
    // A "#" may start a comment that would swallow the brace, so the brace then goes on a new
    // line. Without one, s/x/f()/ee gives "eval do {f()}".
    code->append(memchr(replacement->pv(), '#', replacement->cur()) ? "\n}" : "}");
    code->set_flags(SvFlag::EVALED);
    return code;
}

char* S_scan_substitution(char* start) {
    parser_state& p = *VK_parser;
    char* modifiers =
        scan_two_texts(start, "Substitution pattern not terminated", "Substitution replacement not terminated");
    PMOP* op = begin_pattern_op(OP_SUBST);
    char* s = scan_modifiers(op, "msixopadlugcer", modifiers);
    if (op->has_pmflag(PmFlag::CONTINUE)) Vesk_ck_warner(WARN_REGEXP, "Use of /c modifier is meaningless in s///");

    if (op->has_pmflag(PmFlag::EVAL)) {
        p.quote_last_line = 0;
        // Counting stops at s, so an "e" in a following word does not add an eval.
        replace_and_release(p.sub_replacement, replacement_as_code(p.sub_replacement, std::count(modifiers, s, 'e')));
    }
    p.lookahead_value.number = OP_SUBST;
    return s;
}

char* S_scan_transliteration(char* start) {
    parser_state& p = *VK_parser;
    char* s =
        scan_two_texts(start, "Transliteration pattern not terminated", "Transliteration replacement not terminated");
    OpType type = OP_TRANS;
    U8 bits = 0;
    for (; is_one_of(*s, "cdsr"); s++) {
        if (*s == 'c') bits |= OpPrivate::COMPLEMENT;
        if (*s == 'd') bits |= OpPrivate::DELETE;
        if (*s == 's') bits |= OpPrivate::SQUASH;
        // This modifier selects another op instead of setting a bit; S_sublex_enter treats both
        // types as OP_TRANS.
        if (*s == 'r') type = OP_TRANSR;
    }
    if (has_characters(p.quote_text)) bits |= OpPrivate::FROM_UTF;
    if (has_characters(p.sub_replacement)) bits |= OpPrivate::TO_UTF;

    p.pending_op = Vesk_newPVOP(type, 0, nullptr);
    p.pending_op->private_bits = (p.pending_op->private_bits & OpPrivate::TARGET_MY) | bits;
    p.lookahead_value.number = type;
    return s;
}

// ---- Backticks and <...>, whose operators a sub may override

static OP* call_override(GV* override, OP* argument) {
    OP* code = Vesk_newCVREF(0, Vesk_newGVOP(OP_GV, 0, override));
    return Vesk_newUNOP(OP_ENTERSUB, OpFlag::STACKED, Vesk_op_append_elem(OP_LIST, argument, code));
}

// The command is in quote_text. An override gets it as it was written, without interpolation.
void S_readpipe_override_op() {
    parser_state& p = *VK_parser;
    GV* override = find_override("readpipe");
    if (override) {
        SV* command = S_collapse_backslashes(std::exchange(p.quote_text, nullptr));
        p.pending_op = call_override(override, new_constant_op(command));
    }
    // OP_NULL tells S_sublex_begin that pending_op is the complete term. With OP_BACKTICK it opens
    // a level to interpolate quote_text, which is still in place.
    p.lookahead_value.number = override ? OP_NULL : OP_BACKTICK;
}

// `name` has its "$".
static OP* handle_variable_op(std::string_view name) {
    PadOffset slot = Vesk_pad_findmy_pvn(name.data(), name.size(), source_utf8_flag());
    HV* our_stash = slot == NOT_IN_PAD ? nullptr : compiling_pad_name(slot)->our_stash();
    // A pad entry with a stash is an "our" name, which stands for a package variable, so it goes
    // on to the glob lookup under its qualified name.
    if (slot != NOT_IN_PAD && !our_stash) {
        OP* lexical = Vesk_newOP(OP_PADSV, 0);
        lexical->targ = slot;
        return lexical;
    }
    SV* global = our_stash ? mortal(qualify_our_name(our_stash, name)) : mortal_source_text(name.substr(1));
    GV* glob = Vesk_gv_fetchsv(global, LOOKUP_ADD_MULTI | (VK_in_eval ? LOOKUP_ADD_IN_EVAL : 0u), SvType::PV);
    return Vesk_newUNOP(OP_RV2SV, 0, Vesk_newGVOP(OP_GV, 0, glob));
}

static OP* readline_op(std::string_view name) {
    GV* override = find_override("readline");
    // The name must not be empty here; S_scan_angle_op passes "ARGV" for <>.
    bool in_variable = name[0] == '$';
    OP* handle = in_variable ? handle_variable_op(name)
                             : Vesk_newGVOP(OP_GV, 0, find_glob(name, LOOKUP_ADD | source_utf8_flag(), SvType::PVIO));
    if (override) return call_override(override, handle);
    OP* op = Vesk_newUNOP(OP_READLINE, 0, handle);
    if (in_variable) op->flags |= OpFlag::SPECIAL;
    return op;
}

char* S_scan_angle_op(char* start) {
    parser_state& p = *VK_parser;
    char* line_end = find_char(start, p.buffer_end, '\n');
    char* name = p.token_buffer;
    I32 length;
    char* s = Vesk_delimcpy(name, name + NAME_BUFFER_SIZE, start + 1, line_end, '>', &length);
    // length is that of the whole name even when it did not fit, which is how an overlong one
    // shows.
    if (length >= static_cast<I32>(NAME_BUFFER_SIZE)) Vesk_croak("Excessively long <> operator");
    if (s >= line_end) Vesk_croak("Unterminated <> operator");

    // A plain word, with or without a "$" before it, is a handle: <STDIN>, <$fh>, <Foo::IN>, and
    // also the empty <>. Anything else, such as <*.c>, <$h{x}> or a lone "$", is a glob and is
    // scanned again from the start as delimited text.
    if (skip_word(name + (name[0] == '$' && name[1]), "':") != name + length) {
        s = S_scan_delimited(start);
        if (!s) Vesk_croak("Glob not terminated");
        p.lookahead_value.number = OP_GLOB;
        return s;
    }
    p.pending_op = readline_op(length ? name : "ARGV");
    p.lookahead_value.number = OP_NULL;
    return s + 1;
}

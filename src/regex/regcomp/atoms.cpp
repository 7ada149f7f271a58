// The lowest level of the pattern grammar: anchors, escapes, back-references and runs of literal characters.
#include "regex/regcomp/compiler.h"

static constexpr U32 ONE_CHARACTER = PatternPiece::WIDTH | PatternPiece::ONECHAR;

// A run stops at this many bytes, which leaves its last character room to fold within what a node can hold.
static constexpr STRLEN LITERAL_RUN_BYTES = 127;
using LiteralBuffer = U8[LITERAL_RUN_BYTES + UTF8_MAX_CASE_BYTES];

// The cursor is on the atom's last character.
PatternPiece PatternCompiler::finish_atom(Node type, U32 traits) {
    re_node* node = S_emit_node(type);
    S_next_token();
    return {node, traits};
}

PatternPiece PatternCompiler::parse_atom() {
    bool multiline = has(PatternFlag::MULTILINE);
    bool single_line = has(PatternFlag::SINGLELINE);
    switch (*cursor) {
        case '^':
            if (multiline) seen |= Seen::LINE_START;
            return finish_atom(multiline ? Node::MBOL : single_line ? Node::SBOL : Node::BOL, 0);
        case '$': return finish_atom(multiline ? Node::MEOL : single_line ? Node::SEOL : Node::EOL, 0);
        case '.': costly++; return finish_atom(single_line ? Node::SANY : Node::REG_ANY, ONE_CHARACTER);
        case '[': return parse_class();
        case '(': return parse_parenthesis();
        case '\\':
            if (at_atom_escape()) return parse_escape();
            break;
    }
    if (at_quantifier()) {
        cursor++;
        fail("Quantifier follows nothing");
    }
    return parse_literal_run();
}

// At a backslash: is this an atom of its own, and not a character of a literal?
bool PatternCompiler::at_atom_escape() const {
    char letter = cursor[1];
    if (!is_digit(letter)) return letter && strchr("AzZGKbBCXwWsSdDhHvVRNpPgk", letter);
    if (letter == '0') return false;
    // A number of several digits is octal unless that many groups have been opened.
    return !is_digit(cursor[2]) || strtoul(cursor + 1, nullptr, 10) < next_group;
}

PatternPiece PatternCompiler::parse_escape() {
    switch (*++cursor) {
        case 'A': return finish_atom(Node::SBOL, 0);
        case 'z': return finish_atom(Node::EOS, 0);
        case 'Z': return finish_atom(Node::SEOL, 0);
        case 'G': seen |= Seen::GPOS; return finish_atom(Node::GPOS, 0);
        case 'K': seen |= Seen::LOOKBEHIND; return finish_atom(Node::KEEPS, 0);
        case 'b': return parse_boundary(Node::BOUND);
        case 'B': return parse_boundary(Node::NBOUND);
        case 'C': seen |= Seen::CANY; return finish_atom(Node::CANY, ONE_CHARACTER);
        case 'X': return finish_atom(Node::CLUMP, PatternPiece::WIDTH);
        case 'R': return finish_atom(Node::LNBREAK, PatternPiece::WIDTH);
        case 'w': return finish_atom(by_charset(Node::ALNUM), ONE_CHARACTER);
        case 'W': return finish_atom(by_charset(Node::NALNUM), ONE_CHARACTER);
        case 's': return finish_atom(by_charset(Node::SPACE), ONE_CHARACTER);
        case 'S': return finish_atom(by_charset(Node::NSPACE), ONE_CHARACTER);
        case 'd': return finish_atom(by_charset(Node::DIGIT), ONE_CHARACTER);
        case 'D': return finish_atom(by_charset(Node::NDIGIT), ONE_CHARACTER);
        case 'h': return finish_atom(Node::HORIZWS, ONE_CHARACTER);
        case 'H': return finish_atom(Node::NHORIZWS, ONE_CHARACTER);
        case 'v': return finish_atom(Node::VERTWS, ONE_CHARACTER);
        case 'V': return finish_atom(Node::NVERTWS, ONE_CHARACTER);
        case 'N': return S_parse_named_char();
        case 'p':
        case 'P': return parse_property_atom();
        case 'k': {
            const char* sequence = cursor++ - 1;
            if (take('<')) return parse_named_reference(sequence, '>');
            if (take('{')) return parse_named_reference(sequence, '}');
            if (take('\'')) return parse_named_reference(sequence, '\'');
            fail("Sequence %.2s... not terminated", sequence);
        }
        default: return parse_back_reference();
    }
}

PatternPiece PatternCompiler::parse_boundary(Node plain) {
    seen |= Seen::LOOKBEHIND;
    bool brace_follows = *++cursor == '{';
    if (brace_follows && emitting()) {
        warn_deprecated(plain == Node::BOUND ? "\"\\b{\" is deprecated; use \"\\b\\{\" instead"
                                             : "\"\\B{\" is deprecated; use \"\\B\\{\" instead");
    }
    skip_ignorable();
    return {S_emit_node(by_charset(plain))};
}

// The forms of a back-reference come in the order plain, then folding under d, l, u and aa.
static Node reference_type(Node plain, U32 flags) {
    if (!(flags & PatternFlag::FOLD)) return plain;
    switch (charset_of(flags)) {
        case Charset::depends: return plain + 1;
        case Charset::locale: return plain + 2;
        case Charset::ascii_strict: return plain + 4;
        default: return plain + 3;
    }
}

// At the g or the first digit.
PatternPiece PatternCompiler::parse_back_reference() {
    const char* sequence = cursor - 1;
    bool is_g = take('g');
    bool braced = is_g && take('{');
    bool relative = is_g && take('-');
    if (!is_digit(*cursor)) {
        if (!braced) fail("Unterminated \\g... pattern");
        cursor -= relative;
        return parse_named_reference(sequence, '}');
    }

    I32 group = take_number();
    if (group == 0) fail("Reference to invalid group 0");
    if (relative) group = next_group - group;
    if (group < 1) fail("Reference to nonexistent or unclosed group");
    if (braced && !take('}')) fail("Unterminated \\g{...} pattern");
    if (emitting() && static_cast<U32>(group) > group_count) fail("Reference to nonexistent group");

    seen |= Seen::BACK_REFERENCE;
    skip_ignorable();
    return {S_emit_node_arg(reference_type(Node::REF, flags), group), PatternPiece::WIDTH};
}

// At the name. `sequence` is what a message quotes.
PatternPiece PatternCompiler::parse_named_reference(const char* sequence, char terminator) {
    SV* name = reg_scan_name();
    if (name->cur() == 0 || !at(terminator)) fail("Sequence %.3s... not terminated", sequence);
    seen |= Seen::BACK_REFERENCE;
    U32 slot = add_value_slot(groups_named(name));
    PatternPiece reference = finish_atom(reference_type(Node::NREF, flags), PatternPiece::WIDTH);
    reference.node->arg() = slot;
    return reference;
}

// After the N of \N. Null when that is all there is; else the closing brace, with the cursor on the first hex digit or,
// for \N{}, on that brace.
const char* PatternCompiler::open_named_char() {
    const char* after_n = cursor;
    S_skip_x_space();
    bool is_named = at('{') && !is_brace_quantifier(cursor);
    bool after_space = std::exchange(cursor, after_n) != after_n;
    if (!is_named) return nullptr;
    if (after_space) fail("Missing braces on \\N{}");

    cursor++;
    const char* closing = find('}');
    if (closing == cursor) return closing;
    if (!closing || !take("U+")) {
        if (closing) cursor = closing + 1;
        fail("\\N{NAME} must be resolved by the lexer");
    }
    if (cursor == closing) fail("Invalid hexadecimal number in \\N{U+...}");
    needs_utf8 = true;
    return closing;
}

// One number of \N{U+hex.hex...}, and the dot after it.
UV PatternCompiler::take_named_code_point(const char* closing) {
    STRLEN length = closing - cursor;
    U32 scan_flags = SCAN_ALLOW_UNDERSCORES | SCAN_DISALLOW_PREFIX | SCAN_SILENT_ILLDIGIT;
    UV code = Vesk_grok_hex(cursor, &length, &scan_flags, nullptr);
    cursor += length;
    if (length == 0 || (cursor != closing && !take('.'))) {
        cursor++;
        fail("Invalid hexadecimal number in \\N{U+...}");
    }
    return code;
}

// A sequence of named characters is one atom, so a quantifier repeats all of it.
PatternPiece PatternCompiler::S_parse_named_char() {
    cursor++;
    const char* closing = open_named_char();
    if (!closing) {
        cursor--;
        costly++;
        return finish_atom(Node::REG_ANY, ONE_CHARACTER);
    }
    if (cursor == closing) return finish_atom(Node::NOTHING, 0);

    re_node* first = nullptr;
    while (cursor < closing) {
        LiteralBuffer bytes;
        U8* filled = bytes;
        while (cursor < closing && filled < bytes + LITERAL_RUN_BYTES) {
            filled = put_literal_char(filled, take_named_code_point(closing));
        }
        re_node* literal = emit_literal(literal_type(), bytes, filled - bytes);
        if (first) {
            S_link_tail(first, literal);
        } else {
            first = literal;
        }
    }
    S_next_token();
    return {first, PatternPiece::WIDTH};
}

Node PatternCompiler::literal_type() const {
    if (!has(PatternFlag::FOLD)) return Node::EXACT;
    switch (charset()) {
        case Charset::depends: return Node::EXACTF;
        case Charset::locale: return Node::EXACTFL;
        case Charset::ascii_strict: return Node::EXACTFA;
        default: return Node::EXACTFU;
    }
}

// A UTF-8 pattern stores its literals folded, as far as the character set lets them fold. A byte pattern stores them as
// written, but for a sharp s that is to match "ss".
U8* PatternCompiler::put_literal_char(U8* destination, UV code) const {
    if (!utf8) {
        if (code == SHARP_S && literal_type() == Node::EXACTFU) return std::copy_n("ss", 2, destination);
        *destination = static_cast<U8>(code);
        return destination + 1;
    }
    bool locale = charset() == Charset::locale;
    if (!has(PatternFlag::FOLD) || (locale && is_latin1(code))) return utf8_put(destination, code);
    if (is_ascii(code)) return utf8_put(destination, static_cast<UV>(to_lower(static_cast<char>(code))));

    FoldedChar fold(code);
    bool crosses = locale ? fold.has_latin1() : charset() == Charset::ascii_strict && fold.has_ascii();
    return crosses ? utf8_put(destination, code) : std::copy_n(fold.bytes, fold.length, destination);
}

PatternPiece PatternCompiler::parse_literal_run() {
    auto at_run_end = [this] {
        return at_end() || (at('\\') ? at_atom_escape() : *cursor && strchr(".[^$()|", *cursor));
    };

    LiteralBuffer bytes;
    U8* filled = bytes;
    U32 characters = 0;
    do {
        const char* character = cursor;
        UV code = at('\\') ? parse_literal_escape() : take_char();
        skip_ignorable();
        // A quantifier applies to one character, which is left for a run of its own.
        if (characters > 0 && at_quantifier()) {
            reread_end = std::exchange(cursor, character);
            break;
        }
        filled = put_literal_char(filled, code);
        characters++;
    } while (filled < bytes + LITERAL_RUN_BYTES && !at_quantifier() && !at_run_end());

    // Folding can make one character of the subject stand for two, and the other way round; but not for ASCII.
    bool is_one_char = characters == 1 && (!has(PatternFlag::FOLD) || (filled == bytes + 1 && is_ascii(*bytes)));
    return {emit_literal(literal_type(), bytes, filled - bytes), is_one_char ? ONE_CHARACTER : PatternPiece::WIDTH};
}

UV PatternCompiler::parse_literal_escape() {
    if (++cursor == end) fail_pattern("Trailing \\");
    if (std::optional<UV> code = parse_char_escape()) {
        if (!is_latin1(*code)) needs_utf8 = true;
        return *code;
    }
    const char* escaped = cursor;
    UV code = take_char();
    if (is_alpha(code) && emitting() && is_news()) {
        warn("Unrecognized escape \\%.*s passed through", at('{') ? 2 : 1, escaped);
    }
    return code;
}

// After the backslash: the escapes that mean one character, in a literal and in a class alike.
std::optional<UV> PatternCompiler::parse_char_escape() {
    if (is_octal(*cursor)) {
        UV code = 0;
        for (int digits = 0; digits < 3 && is_octal(*cursor); digits++) code = 8 * code + (*cursor++ - '0');
        return S_recode_escape(code);
    }
    switch (*cursor++) {
        case 'a': return '\a';
        case 'e': return '\033';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        case 'c': return S_parse_control_escape();
        case 'o': return S_recode_escape(S_parse_octal_brace());
        case 'x': return S_recode_escape(parse_hex_escape());
        default: cursor--; return {};
    }
}

UV PatternCompiler::parse_hex_escape() {
    UV code = 0;
    if (!take('{')) {
        for (int digits = 0; digits < 2 && is_xdigit(*cursor); digits++) code = 16 * code + xdigit_value(*cursor++);
        return code;
    }
    const char* closing = find('}');
    if (!closing) fail("Missing right brace on \\x{}");
    STRLEN length = closing - cursor;
    U32 scan_flags = SCAN_ALLOW_UNDERSCORES | SCAN_DISALLOW_PREFIX;
    if (!first_pass() || !is_news()) scan_flags |= SCAN_SILENT_ILLDIGIT;
    code = Vesk_grok_hex(cursor, &length, &scan_flags, nullptr);
    cursor = closing + 1;
    return code;
}

UV PatternCompiler::S_parse_octal_brace() {
    if (!take('{')) fail("Missing braces on \\o{}");
    const char* closing = find('}');
    if (!closing) fail("Missing right brace on \\o{");
    const char* digits = std::exchange(cursor, closing + 1);
    if (digits == closing) fail("Number with no digits");

    STRLEN length = closing - digits;
    U32 scan_flags = SCAN_ALLOW_UNDERSCORES | SCAN_DISALLOW_PREFIX | SCAN_SILENT_ILLDIGIT;
    UV code = Vesk_grok_oct(digits, &length, &scan_flags, nullptr);
    if (digits + length != closing && first_pass() && is_news()) {
        Vesk_ck_warner(WARN_DIGIT, "Non-octal character '%c'.  Resolved as \"\\o{%.*s}\"", digits[length], int(length),
                       digits);
    }
    return code;
}

UV PatternCompiler::S_parse_control_escape() {
    constexpr U32 OUTDATED = warn_categories(WARN_DEPRECATED, WARN_SYNTAX);
    if (at_end()) fail_pattern("Trailing \\");
    // A pattern that was upgraded has already been read as bytes, and warned of.
    if (utf8 && first_pass() && !is_ascii(*cursor)) Vesk_croak("Character following \"\\c\" must be ASCII");
    char written = static_cast<char>(take_char());
    char control = to_control(written);
    if (!first_pass() || !is_news()) return static_cast<U8>(control);

    if (!is_ascii(written)) {
        Vesk_ck_warner_d(OUTDATED, "Character following \"\\c\" must be ASCII");
    } else if (written == '{') {
        Vesk_ck_warner_d(OUTDATED, "\"\\c{\" is deprecated and is more clearly written as \";\"");
    } else if (!is_cntrl(control)) {
        char clearer[] = {'\\', control, '\0'};
        Vesk_ck_warner(WARN_SYNTAX, "\"\\c%c\" is more clearly written simply as \"%s\"", written,
                       clearer + is_word(control));
    }
    return static_cast<U8>(control);
}

// Under a source encoding, a byte given by number is a character of that encoding.
UV PatternCompiler::S_recode_escape(UV code) {
    if (!VK_encoding || !is_latin1(code)) return code;
    needs_utf8 = true;
    char byte = static_cast<char>(code);
    SV* text = mortal_string({&byte, 1});
    Vesk_sv_recode_to_utf8(text, VK_encoding);

    const U8* position = as_bytes(text->pv());
    const U8* text_end = as_bytes(text->pv_end());
    if (position < text_end) {
        code = text->is_utf8() ? utf8_next(position, text_end) : *position++;
        if (position == text_end) return code;
    }
    if (first_pass() && is_news()) warn("Invalid escape in the specified encoding");
    return UNICODE_REPLACEMENT;
}

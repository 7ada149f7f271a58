// The constant stretches of interpolated text: escapes, the ranges of a transliteration, and the parts of a pattern
// that interpolation must leave alone.
#include <algorithm>

#include "compiler/toke/lexer.h"

// Turns one stretch of quoted source into a constant op. S_scan_constant_text sets up a
// ConstantScanner whose cursor s walks the input while result collects the output; scan_list
// drives a transliteration and scan_text drives strings and patterns, and both pass single
// characters and escapes to take_one. Then finish settles the encoding and size, and the value may
// go through the constant hook before it becomes an op. The UTF8 flag of result governs how later
// characters are written, so bytes already there must be converted when it is switched on midway.
constexpr char RANGE_MARK = '\xFF';  // between the ends of a range in a UTF-8 list, where no such byte occurs

// s is at the "o" and is moved past what was consumed. Returns what is wrong, or null.
static const char* S_parse_brace_octal(char*& s, char* end, UV& value) {
    if (*++s != '{') return "Missing braces on \\o{}";
    char* digits = ++s;
    char* close = find_char(digits, end, '}');
    if (close == end) return "Missing right brace on \\o{";
    s = close + 1;
    if (close == digits) return "Number with no digits";

    STRLEN length = close - digits;
    U32 flags = SCAN_ALLOW_UNDERSCORES | SCAN_DISALLOW_PREFIX | SCAN_SILENT_ILLDIGIT;
    value = Vesk_grok_oct(digits, &length, &flags, nullptr);
    // length comes back as the count of digits understood. \o{18} stops at the 8, so the value is
    // 1 and the warning shows \o{1}; the silent flag leaves the message to this place.
    if (digits + length != close) {
        Vesk_ck_warner(WARN_DIGIT, "Non-octal character '%c'.  Resolved as \"\\o{%.*s}\"",
                       static_cast<U8>(digits[length]), static_cast<int>(length), digits);
    }
    return nullptr;
}

static char S_parse_control_escape(char c, bool utf8) {
    constexpr U32 DEPRECATED_SYNTAX = warn_categories(WARN_DEPRECATED, WARN_SYNTAX);
    constexpr const char* NOT_ASCII = "Character following \"\\c\" must be ASCII";
    char result = to_control(c);
    if (!is_ascii(c)) {
        if (utf8) Vesk_croak(NOT_ASCII);
        Vesk_ck_warner_d(DEPRECATED_SYNTAX, NOT_ASCII);
    } else if (c == '{') {
        Vesk_ck_warner_d(DEPRECATED_SYNTAX, "\"\\c{\" is deprecated and is more clearly written as \";\"");
    } else if (!is_cntrl(result)) {
        char clearer[] = {'\\', result, '\0'};
        Vesk_ck_warner(WARN_SYNTAX, "\"\\c%c\" is more clearly written simply as \"%s\"", c, clearer + is_word(result));
    }
    return result;
}

static void warn_of_odd_character_name(std::string_view name, bool utf8) {
    const char* end = name.data() + name.size();
    for (const char* s = name.data(); s < end;) {
        U32 allowed = s == name.data() ? CharClass::ALPHA_L1 : CharClass::CHARNAME;
        STRLEN length = utf8 ? present_char_length(s) : 1;
        // Above Latin-1 every character passes. s moves on before the report, so that the marker
        // stands behind the odd character, and the first one found ends the check.
        bool fine = length == 1 ? in_class(*s, allowed)
                                : !utf8_is_latin1_start(*s) || in_class(utf8_from_pair(s[0], s[1]), allowed);
        s += length;
        if (fine) continue;
        return Vesk_warner(WARN_DEPRECATED,
                           "Deprecated character in \\N{...}; marked by <-- HERE  in \\N{%.*s<-- HERE %.*s",
                           static_cast<int>(s - name.data()), name.data(), static_cast<int>(end - s), s);
    }
}

// s is at the brace of "(?{" or "(??{". The block ends after its matching brace, and a parenthesis right behind that.
static char* end_of_code_block(char* s, char* end) {
    // The first turn sees the opening brace and raises depth to 1, so the test has to come last.
    // For {a{b}c}) the depth goes 1, 2, 1, 0.
    int depth = 0;
    do {
        if (*s == '\\' && s + 1 < end) {
            s++;
        } else {
            depth += (*s == '{') - (*s == '}');
        }
    } while (++s < end && depth > 0);
    return s + (*s == ')');
}

namespace {

struct ConstantScanner {
    parser_state& p;
    char* const start;
    SV* const result;  // its UTF8 flag says how characters are written
    char* const end = p.buffer_end;
    char* s = start;
    const bool is_transliteration = p.quote_kind == OP_TRANS;
    bool source_utf8 = utf8_source();

    // A transliteration's op says which of its lists are UTF-8.
    U8 list_utf8_bit() const { return p.replacement ? OpPrivate::FROM_UTF : OpPrivate::TO_UTF; }

    // ---- Writing

    void put(std::string_view bytes) {
        STRLEN length = checked_add(result->cur(), bytes.size());
        // Growing at equality keeps at least one byte beyond the text, which finish insists on. A
        // length of 10 in a buffer of 10 reserves 16. The write position is taken afterwards, as
        // the buffer may move.
        if (length >= result->len()) result->reserve(checked_add(length, length / 2 + 1));
        bytes.copy(result->pv_end(), bytes.size());
        result->set_length(length);
    }

    void put_byte(char byte) { put({&byte, 1}); }

    void make_utf8() {
        if (!result->is_utf8()) Vesk_sv_utf8_upgrade_flags_grow(result, CONV_NONE, 0);
        result->set_utf8(true);
    }

    void put_character(UV code) {
        // Codes up to 0xFF stay single bytes until something needs UTF-8. After \xE9 the result
        // holds E9; a following \x{100} first converts that to C3 A9 and then adds its own bytes.
        if (code > 0xFF) make_utf8();
        if (!result->is_utf8()) return put_byte(static_cast<char>(code));
        char bytes[UTF8_MAX_BYTES];
        put(text_between(bytes, utf8_put(bytes, code)));
    }

    void copy_character() {
        if (is_ascii(*s) || !source_utf8) return put_character(static_cast<U8>(*s++));
        const U8* cursor = as_bytes(s);
        UV code = utf8_next(cursor, as_bytes(end), 0);
        // Malformed input must neither stall the loop nor carry s past the end, so the step is
        // held between 1 and what is left.
        s += std::clamp<ptrdiff_t>(cursor - as_bytes(s), 1, end - s);
        make_utf8();
        put_character(code);
    }

    void copy_until(char* stop) {
        while (s < stop) copy_character();
    }

    // What a comment holds does not make the pattern UTF-8.
    void copy_comment(char terminator) {
        // The terminator is not copied here; the next turn of scan_text takes it. In a byte result
        // the comment goes in raw, whatever the encoding of the source.
        char* stop = find_char(s, end, terminator);
        if (result->is_utf8()) return copy_until(stop);
        put(text_between(std::exchange(s, stop), stop));
    }

    // ---- Escapes. s is at the character after the backslash.

    UV read_number(UV (*grok)(const char*, STRLEN*, U32*, NV*), STRLEN most, U32 flags) {
        STRLEN length = std::min<STRLEN>(most, end - s);
        // grok writes back how much it used, and s stops there: \x4g gives 4 and leaves the g as
        // text.
        UV value = grok(s, &length, &flags, nullptr);
        s += length;
        return value;
    }

    void octal_in_braces() {
        UV code = 0;
        if (const char* error = S_parse_brace_octal(s, end, code)) {
            Vesk_yyerror(error);
        } else {
            put_character(code);
        }
    }

    void hexadecimal() {
        if (*++s != '{') return put_character(read_number(Vesk_grok_hex, 2, SCAN_DISALLOW_PREFIX));
        char* close = find_char(++s, end, '}');
        if (close == end) {
            Vesk_yyerror("Missing right brace on \\x{}");
            return;
        }
        put_character(read_number(Vesk_grok_hex, close - s, SCAN_ALLOW_UNDERSCORES | SCAN_DISALLOW_PREFIX));
        // Whatever stopped the number, the whole escape is consumed: \x{4g} yields character 4 and
        // the g is dropped.
        s = close + 1;
    }

    void control_character() {
        if (++s == end) {
            Vesk_yyerror("Missing control char name in \\c");
        } else {
            put_character(static_cast<U8>(S_parse_control_escape(*s++, result->is_utf8())));
        }
    }

    // s is at the "U+" of the escape.
    void code_point(std::string_view escape, char* close) {
        char* digits = s += 2;
        UV code = read_number(Vesk_grok_hex, close - s, SCAN_ALLOW_UNDERSCORES | SCAN_DISALLOW_PREFIX);
        // The first test catches an escape with no digits, the second one with a foreign
        // character, as in U+12G. named_character moves s behind the brace in both cases.
        if (s == digits || s != close) {
            Vesk_yyerror("Invalid hexadecimal number in \\N{U+...}");
            return;
        }
        make_utf8();
        if (p.pattern_op) return put(escape);
        put_character(code);
    }

    // The pattern compiler knows no names, so it gets the code points.
    void put_as_code_points(SV* characters) {
        if (!characters->cur()) return put("\\N{}");
        const U8* end_of_text = as_bytes(characters->pv_end());
        const char* format = "\\N{U+%X";
        for (const U8* cursor = as_bytes(characters->pv()); cursor < end_of_text; format = ".%X") {
            // A zero from the decoder means either a real NUL or a malformed character, so the
            // byte is looked at before the cursor moves on. Only the malformed one becomes the
            // replacement character. The text ab comes out as \N{U+61.62}.
            bool is_nul = !*cursor;
            UV code = utf8_next(cursor, end_of_text, DECODE_ALLOW_EMPTY);
            char part[31];
            Vesk_my_snprintf(part, sizeof part, format, code || is_nul ? code : UNICODE_REPLACEMENT);
            put(part);
        }
        put("}");
    }

    void character_by_name(std::string_view escape, std::string_view name) {
        // No source text is given, so the handler receives the name as its only argument; the
        // escape serves as the type shown in error messages. The reference that comes back is ours
        // to release.
        SV* answer = S_constant_hook({}, "charnames", new_string(name), nullptr, escape);
        push_temporary(answer);
        std::string_view text = answer->is_defined() ? answer->text() : "";
        SV* characters = mortal_string(text, answer->is_utf8());
        Vesk_sv_utf8_upgrade_flags_grow(characters, CONV_GET_MAGIC, 0);
        if (!is_valid_utf8(characters->pv_view())) Vesk_yyerror("Malformed UTF-8 returned by \\N");

        make_utf8();
        if (p.pattern_op) {
            put_as_code_points(characters);
        } else {
            put(characters->pv_view());
        }
        if (Vesk_ckwarn_d(WARN_DEPRECATED)) warn_of_odd_character_name(name, source_utf8);
    }

    void named_character() {
        char* backslash = s - 1;
        if (*++s != '{') {
            Vesk_yyerror("Missing braces on \\N{}");
            return;
        }
        char* close = find_char(++s, end, '}');
        if (close == end) {
            Vesk_yyerror(p.pattern_op ? "Missing right brace on \\N{} or unescaped left brace after \\N."
                                      : "Missing right brace on \\N{}");
            return;
        }
        std::string_view escape = text_between(backslash, close + 1);
        if (starts_with(s, "U+")) {
            code_point(escape, close);
        } else {
            character_by_name(escape, text_between(s, close));
        }
        s = close + 1;
    }

    void decode_escape() {
        constexpr std::string_view LETTERS = "abefnrt", MEANINGS = "\a\b\033\f\n\r\t";
        // Octal comes first and takes up to three digits: \1012 is A followed by 2. Each branch
        // moves s past what it used.
        if (is_octal(*s)) return put_character(read_number(Vesk_grok_oct, 3, 0));
        switch (*s) {
            case 'o': return octal_in_braces();
            case 'x': return hexadecimal();
            case 'N': return named_character();
            case 'c': return control_character();
        }
        if (size_t index = LETTERS.find(*s); index != LETTERS.npos) {
            s++;
            return put_byte(MEANINGS[index]);
        }
        if (is_alnum(*s)) Vesk_ck_warner(WARN_MISC, "Unrecognized escape \\%c passed through", *s);
        copy_character();
    }

    bool at_escape() const { return *s == '\\' && s + 1 < end; }

    // One character, or one escape. A pattern keeps its escapes for the pattern compiler, all but character names.
    void take_one() {
        if (!at_escape()) return copy_character();
        s++;
        // \N{3} carries a quantifier and not a name, so it is kept. The character after a kept
        // backslash is copied with it, which stops an escaped $ or ( from being taken for syntax
        // on the next turn.
        if (!p.pattern_op || (starts_with(s, "N{") && !is_counted_quantifier(s + 1))) return decode_escape();
        put_byte('\\');
        copy_character();
    }

    // ---- Transliteration

    // The two ends of the range have just been written.
    void complete_range() {
        if (result->cur() < 2) return;  // an end was a faulty escape
        if (result->is_utf8()) {
            // The mark goes in front of the last character, so a-z becomes a, the mark and z, and
            // a wide range stays short.
            STRLEN last = utf8_previous(as_bytes(result->pv_end()), as_bytes(result->pv())) - as_bytes(result->pv());
            return Vesk_sv_insert_flags(result, last, 0, &RANGE_MARK, 1, CONV_NONE);
        }
        U8 min = result->pv_end()[-2], max = result->pv_end()[-1];
        if (min > max) Vesk_croak("Invalid range \"%c-%c\" in transliteration operator", min, max);
        result->cur() -= 2;
        // The counter is an int because a U8 would wrap from 255 to 0 and never pass a max of 255.
        // The two ends were removed above, as this writes them again: a-d gives abcd.
        for (int code = min; code <= max; code++) put_byte(code);
    }

    void scan_list() {
        source_utf8 = p.sub_op->has_private(list_utf8_bit());
        result->set_utf8(p.sub_op->has_private(OpPrivate::FROM_UTF | OpPrivate::TO_UTF));
        for (bool range_done = false; s < end;) {
            // A hyphen at either end of the list is literal. The start of a range was written by
            // the turn before, so only the far end is taken now. a-c-e croaks, as c cannot end one
            // range and start the next.
            bool is_range = *s == '-' && s > start && s + 1 < end;
            if (is_range && range_done) Vesk_croak("Ambiguous range in transliteration operator");
            s += is_range;
            take_one();
            if (is_range) complete_range();
            range_done = is_range;
        }
    }

    // ---- Strings and patterns

    bool copy_pattern_only_syntax() {
        if (starts_with(s, "(?#")) {
            copy_comment(')');
        } else if (starts_with(s, "(?{") || starts_with(s, "(?\?{")) {
            copy_until(end_of_code_block(strchr(s, '{'), end));
        } else if (*s == '#' && p.pattern_op->as<PMOP>()->has_pmflag(PatternFlag::EXTENDED)) {
            copy_comment('\n');
        } else {
            return false;
        }
        return true;
    }

    // An @ interpolates only before something that can begin a name; @- and @+ do so outside
    // patterns only. In a pattern, $ before a parenthesis, a |, a blank or the end stays text, as
    // in a$|b.
    bool at_variable() const {
        if (*s == '@')
            return word_char_length(s + 1) || is_one_of(s[1], ":'{$") || (!p.pattern_op && is_one_of(s[1], "+-"));
        if (*s != '$') return false;
        if (!p.pattern_op) return true;
        if (s + 1 == end || is_one_of(s[1], "()| \r\n\t")) return false;  // the anchor
        if (s[1] == '\\') Vesk_ck_warner(WARN_AMBIGUOUS, "Possible unintended interpolation of $\\ in regex");
        return true;
    }

    // In a replacement, \1 is rewritten in the source to the variable that it means.
    bool at_group_reference() {
        // Just one digit from 1 to 9 counts. \10 and \0 are left to decode_escape as octal, so \10
        // is character 8.
        if (p.quote_kind != OP_SUBST || p.pattern_op || !is_digit(s[1]) || s[1] == '0' || is_digit(s[2])) return false;
        Vesk_ck_warner(WARN_SYNTAX, "\\%c better written as $%c", s[1], s[1]);
        *s = '$';
        return true;
    }

    void scan_text() {
        auto is_plain = [](char c) { return is_ascii(c) && !is_one_of(c, "\\$@(#"); };
        for (;;) {
            char* run = std::exchange(s, std::find_if_not(s, end, is_plain));
            put(text_between(run, s));
            if (s == end) return;
            if (p.pattern_op && copy_pattern_only_syntax()) continue;
            // s stays on the stopping character for the caller. Pattern comments and code blocks
            // are already passed, so a $ inside them does not stop the scan. at_group_reference
            // changes the source and must come behind at_escape.
            if (at_variable() || (at_escape() && (at_group_reference() || is_one_of(s[1], "lLuUEQF")))) return;
            take_one();
        }
    }

    void finish() {
        if (result->cur() >= result->len()) {
            Vesk_croak("panic: constant overflowed allocated space, %lu >= %lu",
                       static_cast<unsigned long>(result->cur()), static_cast<unsigned long>(result->len()));
        }
        if (VK_encoding && !result->is_utf8()) Vesk_sv_recode_to_utf8(result, VK_encoding);
        // Comes after the recoding, which can itself turn the list into UTF-8. scan_list reads
        // these bits when it starts on a list.
        if (is_transliteration && result->is_utf8()) p.sub_op->private_bits |= list_utf8_bit();
        shrink_to_fit(result);
    }
};

}  // namespace

static SV* offer_to_constant_hook(std::string_view source, SV* value) {
    const parser_state& p = *VK_parser;
    if (!(VK_hints & (p.pattern_op ? Hint::NEW_RE : Hint::NEW_STRING))) return value;
    const char* type = p.quote_kind == OP_TRANS ? "tr" : p.quote_kind == OP_SUBST && !p.pattern_op ? "s" : "qq";
    return S_constant_hook(source, p.pattern_op ? "qr" : "q", value, nullptr, type);
}

// Stops at a variable, a case modifier or the end. Unless the stretch is empty, lookahead_value is its op.
char* S_scan_constant_text(char* start) {
    parser_state& p = *VK_parser;
    // The savestack holds result, so it is released on a croak as well as by unwind_saves. The
    // op's value lives on through the reference added by retain.
    I32 floor = VK_savestack_ix;
    ConstantScanner scanner{p, start, release_at_scope_end(new_string(""))};
    if (scanner.is_transliteration) {
        scanner.scan_list();
    } else {
        scanner.scan_text();
    }
    if (scanner.s > start) {
        scanner.finish();
        p.lookahead_value.op =
            new_constant_op(offer_to_constant_hook(text_between(start, scanner.s), retain(scanner.result)));
    }
    unwind_saves(floor);
    return scanner.s;
}

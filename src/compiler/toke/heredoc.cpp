// Text that is taken line by line: here-documents, and the picture lines of formats.
#include <algorithm>

#include "compiler/toke/lexer.h"

// ---- Here-documents

// Turns CR LF, LF CR and CR into LF, from s to the end of the buffer.
static void normalise_rest_of_buffer(char* s) {
    parser_state& p = *VK_parser;
    char* carriage_return = find_char(s, p.buffer_end, '\r');
    if (carriage_return == p.buffer_end) return;

    char* out = s = std::max(s, carriage_return - 1);
    while (s < p.buffer_end) {
        bool is_pair = starts_with(s, "\r\n") || starts_with(s, "\n\r");
        *out++ = *s == '\r' ? '\n' : *s;
        s += is_pair ? 2 : 1;
    }
    p.line_buffer->set_length(out - p.line_buffer->pv());
    p.buffer_end = out;
}

// Lines that were taken from under the levels up to `last` stay counted when those levels end.
static void count_lines_for_enclosing_levels(U32 lines, const sublex_level* last = nullptr) {
    for (sublex_level* level = VK_parser->enclosing_level; level; level = level->enclosing) {
        level->line += lines;
        if (level == last) break;
    }
}

namespace {

struct HereDocument {
    parser_state& p;
    bool from_stream;  // its lines are still to be read, as against lying in a buffer
    char kind = '"';
    std::string_view framed_terminator;  // between two line feeds
    SV* body = nullptr;

    std::string_view terminator() const { return framed_terminator.substr(1, framed_terminator.size() - 2); }

    [[noreturn]] void croak_unterminated() const {
        current_line() = p.quote_first_line;
        S_croak_missing_terminator(terminator());
    }

    // s is after the "<<".
    char* read_terminator(char* s) {
        const STRLEN longest = NAME_BUFFER_SIZE - (from_stream ? 2 : 3);
        char* text = p.token_buffer + 1;
        I32 length;
        if (char* quote = skip_blanks(s); is_one_of(*quote, "\"'`")) {
            kind = *quote;
            s = Vesk_delimcpy(text, text + longest, quote + 1, p.buffer_end, kind, &length);
            s += s < p.buffer_end;
        } else {
            if (*s == '\\') {
                kind = '\'';
                s++;
            }
            length = skip_word(s) - s;
            if (!length) Vesk_ck_warner_d(WARN_DEPRECATED, "Use of bare << to mean <<\"\" is deprecated");
            std::copy_n(s, std::min<STRLEN>(length, longest), text);
            s += length;
        }
        if (static_cast<STRLEN>(length) > longest) Vesk_croak("Delimiter for here document is too long");
        text[-1] = text[length] = '\n';
        framed_terminator = {p.token_buffer, static_cast<STRLEN>(length) + 2};
        return s;
    }

    // Moves the body out of a buffer, with the terminator's line. `line_end` is the line feed before it, and the
    // terminator's own line feed takes its place. Returns the number of lines.
    U32 cut_out(SV* buffer, char* line_end) {
        std::string_view rest = text_between(line_end, buffer->pv_end());
        STRLEN body_length = rest.find(framed_terminator);
        if (body_length == rest.npos) croak_unterminated();

        body->append(rest.substr(1, body_length));
        rest.remove_prefix(body_length + framed_terminator.size() - 1);
        memmove(line_end, rest.data(), rest.size());
        buffer->set_length(line_end + rest.size() - buffer->pv());
        U32 lines = std::count(body->pv(), body->pv_end(), '\n') + 1;
        current_line() += lines;
        return lines;
    }

    // The body of one inside a substitution follows the line on which the substitution ends.
    void take_from_enclosing_text() {
        for (sublex_level* level = p.enclosing_level; level; level = level->enclosing) {
            char* line_end = find_char(level->outer_read_point, level->outer_buffer_end, '\n');
            if (line_end == level->outer_buffer_end) continue;
            count_lines_for_enclosing_levels(cut_out(level->outer_buffer, line_end), level);
            level->outer_buffer_end = level->outer_buffer->pv_end();
            return;
        }
        croak_unterminated();
    }

    void take_from_buffer(char* s) {
        cut_out(p.line_buffer, find_char(s, p.buffer_end, '\n'));
        restart_reading_at(s - 1);
    }

    // The rest of the present line is put aside, and comes back behind the terminator.
    char* read_from_stream(char* s) {
        SV* line_rest = release_at_scope_end(new_string(text_between(s, p.buffer_end), p.line_buffer->is_utf8()));
        for (;;) {
            p.read_point = p.buffer_end;
            current_line()++;
            if (!Vesk_lex_next_chunk(0)) croak_unterminated();
            normalise_line_end(p.line_buffer);
            restart_reading_at(p.line_buffer->pv());
            if (p.line_buffer->pv_view() == framed_terminator.substr(1)) break;
            body->append(p.line_buffer->pv_view());
        }
        count_lines_for_enclosing_levels(current_line() - p.quote_first_line);

        STRLEN offset = p.line_buffer->cur();
        p.buffer_end[-1] = ' ';
        p.line_buffer->append(line_rest->pv_view());
        if (line_rest->is_utf8()) p.line_buffer->set_utf8(true);
        restart_reading_at(p.line_buffer->pv());
        return p.read_point + offset;
    }

    char* read_body(char* s) {
        if (from_stream) return read_from_stream(s);
        if (p.quote_kind == OP_SUBST && in_string_eval()) {
            take_from_enclosing_text();
        } else {
            take_from_buffer(s);
        }
        return s;
    }
};

}  // namespace

char* S_scan_here_document(char* s) {
    parser_state& p = *VK_parser;
    HereDocument document{p, reads_by_line() && p.quote_kind != OP_SCALAR};
    s = document.read_terminator(s + 2);
    normalise_rest_of_buffer(s);
    note_statement_line();
    p.quote_open = p.quote_close = '<';
    p.quote_first_line = current_line();

    I32 floor = VK_savestack_ix;
    char kind = document.kind;
    document.body = release_at_scope_end(new_quote_text(kind == '\'' ? QUOTE_VERBATIM : kind == '`' ? '\\' : 0));
    s = document.read_body(s);
    p.quote_last_line = current_line();
    shrink_to_fit(document.body);
    apply_source_encoding(document.body);
    p.quote_text = retain(document.body);
    unwind_saves(floor);

    p.lookahead_value.number = kind == '\'' ? OP_CONST : kind == '`' ? OP_BACKTICK : OP_SCALAR;
    return s;
}

// ---- Formats

static bool ends_format(const char* line) {
    if (*line != '.') return false;
    line += 1 + strspn(line + 1, " \t\r");
    return *line == '\n' || line == VK_parser->buffer_end;
}

// Moves s to the line that starts at line_end. False at the end of the source.
static bool next_format_line(char*& s, char* line_end) {
    parser_state& p = *VK_parser;
    s = p.read_point = line_end;
    if (s == p.buffer_end) {
        current_line()++;
        bool got_line = Vesk_lex_next_chunk(0);
        current_line()--;
        s = p.read_point;
        if (!got_line) return false;
    }
    S_line_directive(s);
    return true;
}

// The grammar sees a call of formline. The arguments, if the picture has fields, are the next line read as code.
static void queue_formline(SV* picture, bool has_fields) {
    parser_state& p = *VK_parser;
    apply_source_encoding(picture);
    p.expecting = EXPECT_TERM;
    p.lexer_state = has_fields ? LEXST_NORMAL : LEXST_FORMAT_LINE;
    if (has_fields) S_push_next_token(',');
    push_op_token(T_TERM, new_constant_op(retain(picture)));
    S_push_next_token(T_LIST_OP, {.number = OP_FORMLINE});
}

// Lines without fields are gathered with the next one that has some. A line with "~~" repeats, so it starts a group.
char* S_scan_format_lines(char* s) {
    parser_state& p = *VK_parser;
    I32 floor = VK_savestack_ix;
    SV* picture = release_at_scope_end(new_string(""));
    bool has_fields = false;

    while (!has_fields && !ends_format(s)) {
        char* line_end = find_char(s, p.buffer_end, '\n');
        std::string_view line = text_between(s, line_end + (line_end < p.buffer_end));
        if (*s != '#') {
            if (picture->cur() && line.find("~~") != line.npos) break;
            has_fields = line.find_first_of("@^") != line.npos;
            picture->append(line);
            if (line.ends_with("\r\n")) normalise_line_end(picture);
        }
        if (!next_format_line(s, s + line.size())) break;
    }

    if (picture->cur()) {
        queue_formline(picture, has_fields);
    } else if (ends_format(s)) {
        p.format_bracket_depth = 0;
    }
    unwind_saves(floor);
    return p.read_point = s;
}

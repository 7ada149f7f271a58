// The ends of lines and of the text: comments, fetching the next line, "# line" directives and documentation blocks.
#include <cstdlib>
#include <optional>

#include "compiler/toke/lexer.h"

// ---- Line directives

namespace {

struct LineDirective {
    U32 line;
    std::string_view file;  // may be empty
};

}  // namespace

static std::optional<LineDirective> parse_line_directive(const char* s) {
    constexpr std::string_view KEYWORD = "line";
    s = skip_blanks(s + 1);
    if (!starts_with(s, KEYWORD) || !is_blank(s[KEYWORD.size()])) return std::nullopt;
    s = skip_blanks(s + KEYWORD.size());
    if (!is_digit(*s)) return std::nullopt;

    LineDirective directive{static_cast<U32>(strtol(s, nullptr, 10)), {}};
    s = skip_while(s, is_digit);
    if (*s && !is_space(*s)) return std::nullopt;
    s = skip_blanks(s);

    const char* end = *s == '"' ? s + 1 + strcspn(s + 1, "\"\n") : s;
    if (*end == '"') {
        directive.file = text_between(s + 1, end++);
    } else {
        end = skip_while(s, [](char c) { return c && !is_space(c); });
        directive.file = text_between(s, end);
    }
    end += strspn(end, " \t\r\f");
    if (*end && *end != '\n') return std::nullopt;
    return directive;
}

// The entry of main:: that holds a file's lines for the debugger.
static SV** file_entry(std::string_view file, bool create) {
    SV* key = mortal_string("_<");
    key->append(file);
    return VK_defstash->fetch_slot(key->pv_view(), false, create);
}

// An eval's lines were stored before it was compiled, so those still to come are entered under their new name too.
static void carry_over_saved_lines(const LineDirective& directive) {
    const char* old_file = cop_file(VK_curcop);
    SV** old_entry = old_file ? file_entry(old_file, false) : nullptr;
    if (!old_entry || !(*old_entry)->is_glob()) return;
    GV* from = (*old_entry)->as<GV>();
    GV* to = Vesk_gv_fetchfile_flags(directive.file.data(), directive.file.size(), 0);

    if (directive.line == current_line() + 1) {
        replace_and_release(to->hv(), retain(from->hv()));
        replace_and_release(to->av(), retain(from->av()));
    } else if (AV* lines = from->av()) {
        AV* rest = mortal(new_array());  // the two arrays may be one
        for (U32 i = current_line() + 1; i + 1 < lines->elements().size(); i++)
            Vesk_av_push(rest, retain(lines->array()[i]));
        I32 index = directive.line;
        for (SV* line : rest->elements()) Vesk_av_store(to->ensure_av(), index++, retain(line));
    }
}

// s is the start of a line, which is counted here. The directive's own line gets the number before the one it names.
void S_line_directive(const char* s) {
    current_line()++;
    if (*s != '#') return;
    std::optional<LineDirective> directive = parse_line_directive(s);
    if (!directive) return;

    if (!directive->file.empty()) {
        if (!reads_by_line()) carry_over_saved_lines(*directive);
        GV* file = Vesk_gv_fetchfile_flags(directive->file.data(), directive->file.size(), 0);
        replace_and_release(VK_curcop->file_gv, retain(file));
    }
    current_line() = directive->line - 1;
}

void S_save_line_for_debugger(SV* line, const char* text, STRLEN length) {
    if (!debugger_wants(DbFlag::KEEP_LINES) || VK_curstash == VK_debstash) return;
    AV* lines = VK_curcop->file_gv ? VK_curcop->file_gv->av() : nullptr;
    if (!lines) return;

    // The integer slot will hold the line's statement, where a breakpoint can be set.
    SV* copy = Vesk_newSV_type(SvType::PVMG);
    if (line) {
        copy->assign(line);
    } else {
        copy->set_text({text, length});
    }
    copy->iv() = 0;
    copy->set_flags(SvFlag::INTEGER);
    Vesk_av_store(lines, current_line(), copy);
}

// ---- The next line

static I32 begin_line(char* s) {
    if (!in_format_arguments()) return RETRY;
    VK_parser->lexer_state = LEXST_FORMAT_LINE;
    return plain_token(NEXT_TOKEN, s);
}

static bool ends_doc_block(const char* line) { return starts_with(line, "=cut") && !is_alpha(line[4]); }

// Replaces the buffer's text with the next line that is not documentation. False when the source is exhausted.
static bool fetch_line(char*& s, U32 flags) {
    parser_state& p = *VK_parser;
    do {
        bool is_first = p.source && !p.stream_begun && !(flags & LEX_FORCE_EOF);
        p.read_point = p.buffer_end;
        current_line()++;
        bool got_line = Vesk_lex_next_chunk(flags);
        current_line()--;
        s = p.read_point;
        if (!got_line) return false;

        if (is_first) s = S_detect_bom(s);
        if (p.in_doc_block && ends_doc_block(s)) {
            clear_buffer();
            s = p.read_point;
            p.in_doc_block = false;
        }
        if (reads_by_line()) S_line_directive(s);
    } while (p.in_doc_block);
    return true;
}

static I32 lex_next_line(char*& s, U32 flags) {
    if (!fetch_line(s, flags)) return plain_token(';', s);
    restart_reading_at(s);
    if (current_line() == 1 && !process_first_line(s)) return RETRY;
    return begin_line(s);
}

I32 lex_forced_end(char*& s) { return lex_next_line(s, LEX_FORCE_EOF); }

// At a "#" or a line feed.
I32 lex_line_end(char*& s) {
    parser_state& p = *VK_parser;
    char* line_end = find_char(s, p.buffer_end, '\n');
    bool by_line = p.lexer_state == LEXST_NORMAL && !in_string_eval();

    // Normally the line is the last in the buffer. What a stream's buffer starts out with is no line of the source.
    if (by_line && (line_end + 1 >= p.buffer_end || (p.source && !p.stream_begun))) {
        p.line_buffer->set_length(s - p.line_buffer->pv());
        p.buffer_end = s;
        return RETRY;
    }

    // No line feed came before an eval's first line, so a directive there has not been seen yet.
    if (*s == '#' && s == p.line_buffer->pv() && in_string_eval()) {
        current_line()--;
        S_line_directive(s);
    }
    s = line_end + (line_end < p.buffer_end);
    if (s > p.buffer_end) Vesk_croak("panic: input overflow, %p > %p", s, p.buffer_end);
    // A buffer that holds many lines, as an eval's does, still has columns counted from the line being read.
    if (by_line) {
        restart_reading_at(s);
    } else {
        p.line_start = s;
    }
    S_line_directive(s);
    return begin_line(s);
}

static I32 lex_end_of_text(char* s) {
    parser_state& p = *VK_parser;
    if (p.bracket_depth && !at_fake_eof_mark()) {
        Vesk_yyerror(p.format_bracket_depth ? "Format not terminated" : "Missing right curly or square bracket");
    }
    return plain_token(T_END_OF_INPUT, s);
}

I32 lex_nul(char*& s) {
    parser_state& p = *VK_parser;
    bool finished = !p.source && (!p.filtered || s + 1 < p.buffer_end);
    if (!finished && s < p.buffer_end) {
        s++;
        return RETRY;
    }
    forget_operator_positions();
    if (finished) return lex_end_of_text(s);
    if (VK_in_eval || p.preambled) return lex_next_line(s, 0);
    build_preamble();
    s = p.read_point;
    return RETRY;
}

// At the "=" that opens documentation. What is in the buffer is skipped here, and later lines as they are fetched.
I32 lex_doc_block(char*& s) {
    parser_state& p = *VK_parser;
    while ((s = find_char(s, p.buffer_end, '\n')) + 1 < p.buffer_end) {
        S_line_directive(++s);
        if (in_string_eval() ? starts_with(s, "=cut") : ends_doc_block(s)) {
            s = find_char(s, p.buffer_end, '\n');
            return RETRY;
        }
    }
    s = p.buffer_end;
    p.in_doc_block = reads_by_line();
    return RETRY;
}

// The life of a parser record, and the calls that read and edit its buffer.
#include <algorithm>
#include <cerrno>

#include "compiler/toke/lexer.h"

parser_state* VK_parser;

constexpr STRLEN NO_POSITION = static_cast<STRLEN>(-1);

[[noreturn]] static void croak_misuse(const char* operation) {
    Vesk_croak("Lexing code internal error (%s)", operation);
}

BufferOffsets::BufferOffsets() {
    const parser_state& p = *VK_parser;
    auto offset = [&](const char* position) -> STRLEN {
        return position ? position - p.line_buffer->pv() : NO_POSITION;
    };
    read_point = offset(p.read_point);
    token_start = offset(p.token_start);
    prev_token_start = offset(p.prev_token_start);
    line_start = offset(p.line_start);
    last_unary_pos = offset(p.last_unary_pos);
    last_list_op_pos = offset(p.last_list_op_pos);
}

// A filter may have shortened the text, so no position is trusted to lie inside it.
void BufferOffsets::restore() const {
    parser_state& p = *VK_parser;
    auto position = [&](STRLEN offset) {
        return offset == NO_POSITION ? nullptr : p.line_buffer->pv() + std::min(offset, p.line_buffer->cur());
    };
    p.read_point = position(read_point);
    p.token_start = position(token_start);
    p.prev_token_start = position(prev_token_start);
    p.line_start = position(line_start);
    p.last_unary_pos = position(last_unary_pos);
    p.last_list_op_pos = position(last_list_op_pos);
    p.buffer_end = p.line_buffer->pv_end();
}

void restart_reading_at(char* s) {
    parser_state& p = *VK_parser;
    p.prev_token_start = p.token_start = p.read_point = p.line_start = s;
    p.buffer_end = p.line_buffer->pv_end();
    forget_operator_positions();
}

void clear_buffer() {
    VK_parser->line_buffer->set_length(0);
    restart_reading_at(VK_parser->line_buffer->pv());
}

// ---- The record

// The tokenizer writes into its buffer, so only a plain string that owns its text can serve as it is.
static SV* buffer_for(SV* line, U32 flags) {
    if (!line) return new_string("\n;");
    std::string_view text = line->text();
    bool usable = line->has(SvFlag::POK) && !line->has(SvFlag::NEEDS_CARE) && line->len();
    SV* buffer = flags & LEX_USE_GIVEN_BUFFER && usable ? retain(line) : new_string(text, line->is_utf8());
    if (!text.ends_with(';')) buffer->append("\n;");
    return buffer;
}

void Vesk_lex_start(SV* line, VeskIO* stream, U32 flags) {
    constexpr U32 KEPT_FLAGS = LEX_CHARACTER_SOURCE | LEX_BYTE_EVAL | LEX_KEEP_STREAM_OPEN;
    if (flags & ~(KEPT_FLAGS | LEX_SHARE_FILTERS | LEX_USE_GIVEN_BUFFER)) croak_misuse("lex_start");

    SV* buffer = buffer_for(line, flags);
    parser_state& p = *allocate_zeroed<parser_state>();
    p.outer = std::exchange(VK_parser, &p);
    push_save_entry(SAVE_PARSER, &p);

    p.saved_curcop = VK_curcop;
    p.error_count = p.outer ? p.outer->error_count : 0;
    p.lookahead = T_END_OF_INPUT;
    p.statement_line = NO_STATEMENT_LINE;
    p.lexer_state = LEXST_NORMAL;
    p.expecting = EXPECT_STATEMENT;
    p.source = stream;
    p.source_flags = flags & KEPT_FLAGS;
    if (flags & LEX_SHARE_FILTERS && p.outer) {
        if (!p.outer->source_filters) p.outer->source_filters = new_array();
        p.source_filters = retain(p.outer->source_filters);
    }
    p.bracket_stack = allocate<char>(BRACKET_STACK_SIZE);
    p.case_mod_stack = allocate_zeroed<char>(CASE_MOD_STACK_SIZE);
    p.line_buffer = buffer;
    restart_reading_at(buffer->pv());
}

void close_source(parser_state& p) {
    VeskIO* stream = std::exchange(p.source, nullptr);
    if (!stream) return;
    if (p.source_flags & LEX_KEEP_STREAM_OPEN) {
        Vesk_VeskIO_clearerr(stream);
    } else if (!p.outer || p.outer->source != stream) {
        Vesk_VeskIO_close(stream);
    }
}

// The record stops being current first: dropping a filter may run a DESTROY, which may compile.
void Vesk_parser_free(parser_state* parser) {
    VK_curcop = parser->saved_curcop;
    VK_parser = parser->outer;
    drop_pending_tokens(*parser);
    release(parser->line_buffer);
    close_source(*parser);
    release(parser->source_filters);
    Vesk_mfree(parser->bracket_stack);
    Vesk_mfree(parser->case_mod_stack);
    Vesk_mfree(parser);
}

// ---- Editing

bool Vesk_lex_bufutf8() {
    const parser_state& p = *VK_parser;
    return has_characters(p.line_buffer) || (!(p.source_flags & LEX_CHARACTER_SOURCE) && VK_hints & Hint::UTF8_SOURCE);
}

char* Vesk_lex_grow_linestr(STRLEN length) {
    BufferOffsets offsets;
    char* start = VK_parser->line_buffer->reserve(length);
    offsets.restore();
    return start;
}

// Makes room for `length` bytes at the read point.
static char* open_gap(STRLEN length) {
    parser_state& p = *VK_parser;
    Vesk_lex_grow_linestr(checked_add(p.line_buffer->cur() + 1, length));
    memmove(p.read_point + length, p.read_point, p.buffer_end - p.read_point + 1);
    p.line_buffer->cur() += length;
    p.buffer_end += length;
    return p.read_point;
}

// The decoder's own message about the character, made fatal. Returns only when utf8 warnings are off.
static void raise_malformation(const char* s, const char* end) {
    enter_scope();
    set_for_scope(VK_warnhook, &VK_sv_placeholder);
    Vesk_utf8n_to_uvuni(as_bytes(s), end - s, nullptr, 0);
    leave_scope();
}

static void stuff_widened(const char* text, const char* end) {
    char* out = open_gap(checked_add(end - text, std::count_if(text, end, [](char c) { return !is_ascii(c); })));
    for (; text < end; text++) out = utf8_put(out, static_cast<U8>(*text));
}

static void stuff_narrowed(const char* text, const char* end) {
    auto is_pair = [&](const char* s) {
        return utf8_is_latin1_start(s[0]) && s + 1 < end && utf8_is_continuation(s[1]);
    };
    STRLEN length = 0;
    for (const char* s = text; s < end; s += is_pair(s) ? 2 : 1, length++) {
        if (utf8_is_above_latin1(*s))
            Vesk_croak("Lexing code attempted to stuff non-Latin-1 character into Latin-1 input");
        if (!is_ascii(*s) && !is_pair(s)) raise_malformation(s, end);
    }
    char* out = open_gap(length);
    for (const char* s = text; s < end; s += is_pair(s) ? 2 : 1) *out++ = is_pair(s) ? utf8_from_pair(s[0], s[1]) : *s;
}

void Vesk_lex_stuff_pvn(const char* text, STRLEN length, U32 flags) {
    if (flags & ~LEX_STUFF_IS_UTF8) croak_misuse("lex_stuff_pvn");
    const parser_state& p = *VK_parser;
    if (text >= p.line_buffer->pv() && text < p.buffer_end) text = mortal_string({text, length})->pv();  // it will move

    bool text_is_utf8 = flags & LEX_STUFF_IS_UTF8;
    if (text_is_utf8 == Vesk_lex_bufutf8()) {
        std::copy_n(text, length, open_gap(length));
    } else if (text_is_utf8) {
        stuff_narrowed(text, text + length);
    } else {
        stuff_widened(text, text + length);
    }
}

void Vesk_lex_stuff_pv(const char* text, U32 flags) { Vesk_lex_stuff_pvn(text, strlen(text), flags); }

void Vesk_lex_stuff_sv(SV* text, U32 flags) {
    if (flags) croak_misuse("lex_stuff_sv");
    std::string_view bytes = text->text();
    Vesk_lex_stuff_pvn(bytes.data(), bytes.size(), text->is_utf8() ? LEX_STUFF_IS_UTF8 : 0u);
}

void Vesk_lex_unstuff(char* end) {
    parser_state& p = *VK_parser;
    if (end < p.read_point || end > p.buffer_end) croak_misuse("lex_unstuff");
    BufferOffsets offsets;
    memmove(p.read_point, end, p.buffer_end - end + 1);
    p.line_buffer->cur() -= end - p.read_point;
    offsets.restore();
}

void Vesk_lex_read_to(char* end) {
    parser_state& p = *VK_parser;
    if (end < p.read_point || end > p.buffer_end) croak_misuse("lex_read_to");
    for (char* s = p.read_point; (s = find_char(s, end, '\n')) < end;) {
        current_line()++;
        p.line_start = ++s;
    }
    p.read_point = end;
}

void Vesk_lex_discard_to(char* end) {
    parser_state& p = *VK_parser;
    char* start = p.line_buffer->pv();
    if (end < start || end > p.read_point) croak_misuse("lex_discard_to");

    STRLEN discarded = end - start;
    memmove(start, end, p.buffer_end - end + 1);
    p.line_buffer->cur() -= discarded;
    for (char** position : {&p.token_start, &p.prev_token_start, &p.line_start, &p.read_point, &p.buffer_end}) {
        *position = std::max(*position, end) - discarded;
    }
    for (char** position : {&p.last_unary_pos, &p.last_list_op_pos}) {
        *position = *position && *position >= end ? *position - discarded : nullptr;
    }
}

// ---- Reading

// What closes the program: a last ";", and the loop that -n or -p opened.
static std::string_view closing_text() {
    if (VK_in_eval) return ";";
    bool loops = std::exchange(VK_minus_n, false);
    if (std::exchange(VK_minus_p, false)) return ";}continue{print or die qq(-p destination: $!\\n);}";
    return loops ? ";}" : ";";
}

// A last line without a line feed may end in a comment, which must not swallow the closing text.
static void end_input(parser_state& p) {
    close_source(p);
    p.in_doc_block = p.filtered = false;
    std::string_view kept = p.line_buffer->pv_view();
    if (!kept.ends_with('\n') && kept.find('#') != kept.npos) p.line_buffer->append("\n");
    p.line_buffer->append(closing_text());
}

// Named operators that were just read stay known, at the start of the new text.
static void drop_consumed_text(parser_state& p) {
    bool after_unary = p.last_unary_pos == p.buffer_end, after_list_op = p.last_list_op_pos == p.buffer_end;
    clear_buffer();
    if (after_unary) p.last_unary_pos = p.read_point;
    if (after_list_op) p.last_list_op_pos = p.read_point;
}

// A script that cannot be read to its end must not run as far as it got.
static bool append_line(parser_state& p, const BufferOffsets& offsets) {
    bool got_line = S_read_line_filtered(p.line_buffer, p.line_buffer->cur());
    int error = errno;
    p.stream_begun = true;
    if (!p.line_buffer->has(SvFlag::POK)) p.line_buffer->set_text("");
    p.line_buffer->force_string()[p.line_buffer->cur()] = '\0';
    offsets.restore();
    if (!got_line && p.source && Vesk_VeskIO_error(p.source) > 0) {
        errno = error;
        Vesk_croak("Can't read source file \"%s\": %s", cop_file(VK_curcop), strerror(error));
    }
    return got_line;
}

bool Vesk_lex_next_chunk(U32 flags) {
    if (flags & ~(LEX_KEEP_CONSUMED | LEX_FORCE_EOF)) croak_misuse("lex_next_chunk");
    parser_state& p = *VK_parser;
    if (!(flags & LEX_FORCE_EOF) && !reads_by_line()) return false;
    if (!(flags & LEX_KEEP_CONSUMED) && p.read_point == p.buffer_end) drop_consumed_text(p);

    BufferOffsets offsets;
    STRLEN old_length = p.line_buffer->cur();
    if (flags & LEX_FORCE_EOF || !append_line(p, offsets)) {
        end_input(p);
        offsets.restore();
    } else if (p.line_buffer->cur() >= old_length) {
        S_save_line_for_debugger(nullptr, p.line_buffer->pv() + old_length, p.line_buffer->cur() - old_length);
    }
    return true;
}

I32 Vesk_lex_peek_unichar(U32 flags) {
    if (flags & ~LEX_KEEP_CONSUMED) croak_misuse("lex_peek_unichar");
    parser_state& p = *VK_parser;
    while (p.read_point == p.buffer_end) {
        if (!Vesk_lex_next_chunk(flags)) return -1;
    }
    if (is_ascii(*p.read_point) || !Vesk_lex_bufutf8()) return static_cast<U8>(*p.read_point);

    auto available = [&]() -> STRLEN { return p.buffer_end - p.read_point; };
    while (available() < utf8_skip(p.read_point) && Vesk_lex_next_chunk(LEX_KEEP_CONSUMED)) {
    }
    STRLEN length;
    UV code = Vesk_utf8n_to_uvuni(as_bytes(p.read_point), available(), &length, DECODE_CHECK_ONLY);
    if (length == UTF8_MALFORMED) raise_malformation(p.read_point, p.buffer_end);
    return code;
}

I32 Vesk_lex_read_unichar(U32 flags) {
    if (flags & ~LEX_KEEP_CONSUMED) croak_misuse("lex_read_unichar");
    I32 code = Vesk_lex_peek_unichar(flags);
    if (code == -1) return code;
    if (code == '\n') current_line()++;
    char*& s = VK_parser->read_point;
    s += Vesk_lex_bufutf8() ? present_char_length(s) : 1;
    return code;
}

// Reads the line after those in the buffer, under its own number.
static bool read_ahead(U32 flags, U32 lines_ahead) {
    current_line() += lines_ahead;
    bool got_more = Vesk_lex_next_chunk(flags);
    current_line() -= lines_ahead;
    return got_more;
}

void Vesk_lex_read_space(U32 flags) {
    if (flags & ~(LEX_KEEP_CONSUMED | LEX_NO_MORE_CHUNKS)) croak_misuse("lex_read_space");
    parser_state& p = *VK_parser;
    bool line_uncounted = false;
    for (char*& s = p.read_point;;) {
        if (*s == '#') {
            s = find_char(s, p.buffer_end, '\n');
        } else if (*s == '\n') {
            p.line_start = ++s;
            line_uncounted = s == p.buffer_end;
            if (!line_uncounted) S_line_directive(s);
        } else if (is_space(*s)) {
            s++;
        } else if (s < p.buffer_end || flags & LEX_NO_MORE_CHUNKS || !read_ahead(flags, 1)) {
            return;
        } else if (std::exchange(line_uncounted, false) && reads_by_line()) {
            S_line_directive(s);
        }
    }
}

// The text of a quoted construct ends where its buffer does.
static bool may_read_on(const parser_state& p) {
    return !p.sub_quote_kind && !p.quote_kind && p.lexer_state != LEXST_FORMAT_LINE;
}

char* S_skip_space(char* s) {
    parser_state& p = *VK_parser;
    s = skip_blanks(s);
    if (is_graph(*s) && *s != '#' && p.read_point >= p.line_start) [[likely]]
        return s;
    if (in_format_arguments()) return s;

    STRLEN old_read_point = p.read_point - p.line_buffer->pv();
    p.read_point = s;
    Vesk_lex_read_space(LEX_KEEP_CONSUMED | (may_read_on(p) ? 0u : LEX_NO_MORE_CHUNKS));
    s = p.read_point;
    p.read_point = std::min(std::max(p.line_buffer->pv() + old_read_point, p.line_start), s);
    return s;
}

char* peek_past_space(char* s) {
    parser_state& p = *VK_parser;
    if (in_format_arguments()) return skip_blanks(s);
    for (U32 lines = 0;;) {
        if (*s == '#') {
            s = find_char(s, p.buffer_end, '\n');
        } else if (is_space(*s)) {
            lines += *s++ == '\n';
        } else if (s == p.buffer_end && may_read_on(p) && reads_by_line()) {
            STRLEN offset = s - p.line_buffer->pv();
            read_ahead(LEX_KEEP_CONSUMED, lines);
            s = std::min(p.line_buffer->pv() + offset, p.buffer_end);
        } else {
            return s;
        }
    }
}

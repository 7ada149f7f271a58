// The calls with which an extension reads and edits the lexer's buffer, and source filters.
#include <algorithm>
#include <fstream>

#include "interpreter.h"

namespace {

// Each test runs in a scope of its own, because Vesk_lex_start ties its parser record to the
// current one. TearDown leaves that scope, and so drops the record, while the interpreter still
// exists.
class LexerBuffer : public InterpreterTest {
protected:
    void SetUp() override { enter_scope(); }
    void TearDown() override { leave_scope(); }

    // The reference is to the record that is current after the call. It is valid until the scope
    // around the call is left, and a nested start makes another record current.
    static parser_state& start(std::string_view text, bool utf8 = false, U32 flags = 0) {
        Vesk_lex_start(mortal_string(text, utf8), nullptr, flags);
        return *VK_parser;
    }

    // The buffer of a stream starts out with text that is not the stream's, which is skipped here.
    static parser_state& start_stream(const std::string& text) {
        std::ofstream("source") << text;
        Vesk_lex_start(nullptr, VeskIO_open("source", "r"), 0);
        Vesk_lex_read_to(VK_parser->buffer_end);
        return *VK_parser;
    }

    // Copies the text between the read point and the end of the buffer. Lines that a stream has
    // not delivered yet are not part of it.
    static std::string unread() { return {VK_parser->read_point, VK_parser->buffer_end}; }
};

TEST_F(LexerBuffer, TextEndsInASemicolonAndRecordsNest) {
    parser_state* outer = &start("1");
    // Text without a final semicolon gets "\n;" added, while "2;" further down is left as it is.
    EXPECT_EQ(unread(), "1\n;");
    enter_scope();
    // With LEX_SHARE_FILTERS the inner record uses the outer one's list of filters itself, not a
    // copy, so the pointers are equal.
    EXPECT_EQ(start("2;", false, LEX_SHARE_FILTERS).source_filters, outer->source_filters);
    EXPECT_NE(outer->source_filters, nullptr);
    EXPECT_EQ(unread(), "2;");
    leave_scope();
    EXPECT_EQ(VK_parser, outer);
}

TEST_F(LexerBuffer, StuffedTextTakesTheBuffersEncoding) {
    start(";", true);
    EXPECT_TRUE(Vesk_lex_bufutf8());
    Vesk_lex_stuff_pv("\xE9", 0);
    Vesk_lex_stuff_sv(mortal_string("\xC4\x80", true), 0);
    // Stuffed text goes in at the read point, so the later piece comes first. The Latin-1 byte E9
    // has become C3 A9, as this buffer is UTF-8.
    EXPECT_EQ(unread(), "\xC4\x80\xC3\xA9;");
    EXPECT_EQ(Vesk_lex_peek_unichar(0), 0x100);
    // The peek consumed nothing, so 0x100 comes once more. At the end of the text the answer is
    // -1.
    for (I32 code : {0x100, 0xE9, I32{';'}, -1}) EXPECT_EQ(Vesk_lex_read_unichar(0), code);

    start(";");
    // The other direction: the buffer is Latin-1, so the two UTF-8 bytes shrink to the one byte
    // E9. U+0100 has no such byte, and stuffing it dies.
    Vesk_lex_stuff_pvn("\xC3\xA9", 2, LEX_STUFF_IS_UTF8);
    EXPECT_EQ(unread(), "\xE9;");
    EXPECT_TRUE(error_of([] {
                    Vesk_lex_stuff_pv("\xC4\x80", LEX_STUFF_IS_UTF8);
                }).starts_with("Lexing code attempted to stuff non-Latin-1 character into Latin-1 input"));
}

TEST_F(LexerBuffer, EditsKeepEveryPositionOnItsCharacter) {
    parser_state& p = start("a\nb\ncd  # note\n  e\vf;");
    U32 line = VK_curcop->line;
    // Five characters on is the 'd' of "cd". Two newlines were passed, so the line number rises by
    // two and line_start comes to rest on 'c'.
    Vesk_lex_read_to(p.read_point + 5);
    EXPECT_EQ(VK_curcop->line, line + 2);
    // Growing may move the buffer, so raw pointers taken earlier are stale afterwards. The
    // positions in the record are carried along, which is why the test reads them through p.
    Vesk_lex_grow_linestr(100000);
    EXPECT_EQ(*p.line_start, 'c');

    p.last_unary_pos = p.line_start;
    // The cut removes "a\nb\nc", and two positions lie inside it. line_start moves up to the new
    // beginning, while last_unary_pos becomes null.
    Vesk_lex_discard_to(p.read_point);
    EXPECT_EQ(p.line_start, p.line_buffer->pv());
    EXPECT_EQ(p.last_unary_pos, nullptr);
    // Removes the unread 'd', so that blanks come next. Reading space then passes the comment and
    // the newline and halts at 'e', with line_start on the two blanks before it.
    Vesk_lex_unstuff(p.read_point + 1);
    Vesk_lex_read_space(0);
    EXPECT_EQ(std::string(p.line_start), "  e\vf;");
    Vesk_lex_read_unichar(0);
    // A vertical tab does not count as space here, so nothing is consumed.
    Vesk_lex_read_space(0);
    EXPECT_EQ(unread(), "\vf;");
}

TEST_F(LexerBuffer, AStreamArrivesLineByLine) {
    parser_state& p = start_stream("a\n\n b\nc\n");
    EXPECT_EQ(Vesk_lex_read_unichar(0), 'a');
    // Skipping space fetches lines until it meets 'b'. With LEX_KEEP_CONSUMED the lines already
    // read stay in the buffer, which would otherwise hold just the newest.
    Vesk_lex_read_space(LEX_KEEP_CONSUMED);
    EXPECT_EQ(text_of(p.line_buffer), "a\n\n b\n");
    Vesk_lex_read_unichar(0);
    // Consumes the newline and stops at the end of the buffer, though "c\n" could still be
    // fetched.
    Vesk_lex_read_space(LEX_NO_MORE_CHUNKS);
    EXPECT_EQ(unread(), "");
    // The forced end gives up the remaining "c\n" and puts a lone ";" into the buffer. After that
    // there is no further chunk.
    EXPECT_TRUE(Vesk_lex_next_chunk(LEX_FORCE_EOF));
    EXPECT_EQ(text_of(p.line_buffer), ";");
    EXPECT_FALSE(Vesk_lex_next_chunk(0));
}

TEST_F(LexerBuffer, MisuseIsNamed) {
    constexpr U32 UNKNOWN_FLAG = 0x100;
    // The end of the buffer itself is a legal target for unstuffing and reading, so those two go
    // one past it. Discarding may not pass the read point, so with "text" unread the end is
    // already too far.
    const std::pair<std::string, void (*)()> misuses[] = {
        {"lex_start", [] { Vesk_lex_start(nullptr, nullptr, UNKNOWN_FLAG); }},
        {"lex_stuff_pvn", [] { Vesk_lex_stuff_pv("", UNKNOWN_FLAG); }},
        {"lex_stuff_sv", [] { Vesk_lex_stuff_sv(&VK_sv_no, LEX_STUFF_IS_UTF8); }},
        {"lex_unstuff", [] { Vesk_lex_unstuff(VK_parser->buffer_end + 1); }},
        {"lex_read_to", [] { Vesk_lex_read_to(VK_parser->buffer_end + 1); }},
        {"lex_discard_to", [] { Vesk_lex_discard_to(VK_parser->buffer_end); }},
        {"lex_next_chunk", [] { Vesk_lex_next_chunk(UNKNOWN_FLAG); }},
        {"lex_peek_unichar", [] { Vesk_lex_peek_unichar(UNKNOWN_FLAG); }},
        {"lex_read_unichar", [] { Vesk_lex_read_unichar(UNKNOWN_FLAG); }},
        {"lex_read_space", [] { Vesk_lex_read_space(UNKNOWN_FLAG); }},
    };
    start("text");
    for (auto& [name, misuse] : misuses) {
        EXPECT_TRUE(error_of(misuse).starts_with("Lexing code internal error (" + name + ")")) << name;
    }
}

template <char from, char to>
I32 replacing_filter(int index, SV* buffer, int max_length) {
    // The buffer may already hold text from before, so only what this call appends is changed. An
    // offset is kept and not a pointer, since reading may move the buffer.
    STRLEN start = buffer->cur();
    // The next index is the filter added before this one, or the source itself behind the last.
    // End and error, zero or less, are passed on unchanged.
    I32 status = Vesk_filter_read(index + 1, buffer, max_length);
    if (status > 0) std::replace(buffer->pv() + start, buffer->pv_end(), from, to);
    return status;
}

constexpr SourceFilter ONE_TO_TWO = replacing_filter<'1', '2'>, TWO_TO_THREE = replacing_filter<'2', '3'>;

TEST_F(LexerBuffer, TheOldestFilterSeesTheTextFirstAndGoesFirst) {
    start_stream("1\n1234\n");
    Vesk_filter_add(ONE_TO_TWO, nullptr);
    Vesk_filter_add(TWO_TO_THREE, nullptr);
    Vesk_lex_next_chunk(0);
    // The 1 became 2 in the older filter and then 3 in the newer. The opposite order would have
    // left a 2.
    EXPECT_EQ(unread(), "3\n");

    EXPECT_TRUE(error_of([] { Vesk_filter_del(TWO_TO_THREE); }).starts_with("filter_del can only delete in reverse"));
    Vesk_filter_del(ONE_TO_TWO);
    SV* block = mortal_string("");
    // Now the limit is two bytes, not a line. "12" of "1234" is read, and the filter that remains
    // turns it into "13".
    EXPECT_EQ(Vesk_filter_read(0, block, 2), 2);
    EXPECT_EQ(text_of(block), "13");
}

TEST_F(LexerBuffer, TheRestOfAByteEvalIsNoFilterToDelete) {
    start("a\nb", false, LEX_BYTE_EVAL);
    Vesk_filter_add(ONE_TO_TWO, nullptr);
    // The lines of a byte eval that are still to come hold the place of the oldest filter, so the
    // turn is not that of ONE_TO_TWO, although it is the one filter added.
    EXPECT_TRUE(error_of([] { Vesk_filter_del(ONE_TO_TWO); }).starts_with("filter_del can only delete in reverse"));
}

using SourceFilters = InterpreterTest;

TEST_F(SourceFilters, ApplyFromTheNextLineOfAFileOrAByteEval) {
    XSUB add_filter = [](CV*) {
        NativeCall call;
        Vesk_filter_add(ONE_TO_TWO, nullptr);
        call.give_nothing();
    };
    Vesk_newXS("main::add_filter", add_filter, __FILE__);
    // The filter is added while the first line is already in the buffer, so the 1 there survives.
    // The 1 in the second line and the one in the here-document become 2, and __LINE__ shows that
    // the lines are still counted right: "1", "2", "2\n" and "5".
    const char* source = "BEGIN { add_filter() } 1 .\n1 . <<E .\n1\nE\n__LINE__";
    Vesk_sv_setpv(Vesk_get_sv("main::source", LOOKUP_ADD), source);
    std::ofstream("source") << source;

    EXPECT_EQ(evaluate("do './source'"), "122\n5");
    EXPECT_EQ(evaluate("CORE::evalbytes $source"), "122\n5");
    EXPECT_TRUE(
        evaluate("use 5.016; eval $::source; $@ . ''").starts_with("Source filters apply only to byte streams"));
}

}  // namespace

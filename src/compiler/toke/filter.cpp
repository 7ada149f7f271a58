// Source filters, byte-order marks and the filter that decodes UTF-16.
//
// An element of source_filters is a callback (an IO value), a deleted slot, or the unread rest of a string eval: a
// plain string whose CUR is the reading position and whose LEN is the end of its text.
#include "compiler/toke/lexer.h"

// Passes source text through a chain of filters in which index 0 is the newest. A read starts at
// index 0, a callback such as utf16_textfilter fetches its own input from index + 1, and past the
// last element the stream itself is read. Results above zero mean text was appended, zero means
// the end and a negative value an error. S_detect_bom looks at the first bytes of the source and,
// for UTF-16, adds the decoding filter and refills the line buffer through it.
static SourceFilter callback_of(SV* filter) {
    return filter->type() == SvType::PVIO ? reinterpret_cast<SourceFilter>(filter->as<IO>()->dirp()) : nullptr;
}

SV* filter_data(int index) { return VK_parser->source_filters->array()[index]; }

// The lines after the present one move out of the buffer, to come back through the filters.
static void filter_rest_of_string(parser_state& p) {
    char* line_end = find_char(p.read_point, p.buffer_end, '\n');
    // Nothing follows the present line, either because it has no line feed or because the line
    // feed is the last character.
    if (line_end + 1 >= p.buffer_end) return;

    BufferOffsets offsets;
    SV* rest = new_string(text_between(line_end + 1, p.buffer_end));
    // The end must be recorded before the position is reset. For "a\nb\nc\n" the rest is "b\nc\n",
    // with LEN 4 and CUR 0.
    rest->len() = rest->cur();
    rest->cur() = 0;
    // Filters are added at the front, so the rest goes to the back, where it serves them as their
    // source.
    Vesk_av_push(p.source_filters, rest);
    SV* line = new_string(text_between(p.line_buffer->pv(), line_end + 1));
    replace_and_release(p.line_buffer, line);
    offsets.restore();
    p.filtered = p.stream_begun = true;
}

// The value passed as data is itself turned into the filter's IO value and returned, and the
// callback sits in its directory handle slot, where callback_of finds it.
SV* Vesk_filter_add(SourceFilter filter, SV* data) {
    if (!filter || !VK_parser) return nullptr;
    parser_state& p = *VK_parser;
    if (p.source_flags & LEX_CHARACTER_SOURCE) Vesk_croak("Source filters apply only to byte streams");

    if (!p.source_filters) p.source_filters = new_array();
    if (!data) data = Vesk_newSV(0);
    data->upgrade(SvType::PVIO);
    data->as<IO>()->dirp() = reinterpret_cast<DIR*>(filter);
    data->as<IO>()->set_io_flags(IoFlag::FILTER_DIR);
    Vesk_av_unshift(p.source_filters, 1);
    Vesk_av_store(p.source_filters, 0, data);

    // Setting p.filtered in the call keeps a second filter from splitting the string again.
    if (!p.filtered && p.source_flags & LEX_BYTE_EVAL && !p.enclosing_level) filter_rest_of_string(p);
    return data;
}

void Vesk_filter_del(SourceFilter filter) {
    AV* filters = VK_parser ? VK_parser->source_filters : nullptr;
    if (!filters || filters->elements().empty()) return;
    if (!filter || callback_of(filters->elements().back()) != filter) {
        Vesk_die("filter_del can only delete in reverse order (currently)");
    }
    release(Vesk_av_pop(filters));
}

// Appends to what the buffer holds. The extra byte reserved leaves room for a terminating NUL.
static bool read_block(VeskIO* stream, SV* buffer, STRLEN max_length) {
    STRLEN length = buffer->cur();
    char* text = buffer->reserve(checked_add(length + 1, max_length));
    ssize_t count = Vesk_VeskIO_read(stream, text + length, max_length);
    if (count > 0) buffer->set_length(length + count);
    return count > 0;
}

static I32 read_from_stream(SV* buffer, STRLEN max_length) {
    VeskIO* stream = VK_parser->source;
    if (!stream) return 0;
    if (max_length ? read_block(stream, buffer, max_length) : Vesk_sv_gets(buffer, stream, buffer->cur()) != nullptr) {
        // This is the length of the whole buffer, including text that was there before the read.
        return buffer->cur();
    }
    return Vesk_VeskIO_error(stream) ? -1 : 0;
}

// A max_length of 0 asks for one line with its line feed. From "b\nc" the first call takes "b\n"
// and moves CUR to 2, the second takes "c", and the third finds nothing and returns 0.
static I32 read_from_text(SV* text, SV* buffer, STRLEN max_length) {
    std::string_view rest{text->pv_end(), text->len() - text->cur()};
    if (rest.empty()) return 0;
    STRLEN line_end = rest.find('\n');
    rest = rest.substr(0, max_length ? max_length : line_end == rest.npos ? rest.size() : line_end + 1);
    buffer->append(rest);
    text->cur() += rest.size();
    return buffer->cur();
}

I32 Vesk_filter_read(int index, SV* buffer, int max_length) {
    AV* filters = VK_parser ? VK_parser->source_filters : nullptr;
    if (!filters) return -1;
    if (max_length < 0) max_length = IV_MAX;
    if (!buffer->is_defined()) buffer->set_text("");
    buffer->force_string();

    for (; index <= filters->fill(); index++) {
        SV* filter = filters->array()[index];
        // Deleted slots are passed over, so the indexes of the other filters stay valid.
        if (!filter || filter == &VK_sv_undef) continue;
        SourceFilter callback = callback_of(filter);
        // The callback is told its own index, from which it works out where its input comes from.
        return callback ? callback(index, buffer, max_length) : read_from_text(filter, buffer, max_length);
    }
    return read_from_stream(buffer, max_length);
}

char* S_read_line_filtered(SV* buffer, STRLEN append) {
    if (!VK_parser->source_filters) return Vesk_sv_gets(buffer, VK_parser->source, append);
    if (!append) buffer->set_length(0);
    // The 0 asks for a line, the one mode utf16_textfilter accepts. End and error both come back
    // as null.
    return Vesk_filter_read(0, buffer, 0) > 0 ? buffer->pv() : nullptr;
}

// ---- UTF-16

namespace {

// The filter's state, which lives in the fields of its IO value. The value's own string is the decoded text.
struct Utf16Input {
    IO* decoded;

    IV& little_endian() const { return decoded->lines(); }
    IV& status() const { return decoded->fields().PAGE; }  // above 0: there is more; below: the last read failed
    SV* raw() const { return decoded->fields().TOP_GV; }

    // Whether there is a unit to decode, and the last one is not the first half of a surrogate pair.
    bool ends_on_character() const {
        // An odd last byte is half a unit and is left out of account.
        STRLEN whole = raw()->cur() & ~1u;
        if (!whole) return false;
        // The high byte comes second in little-endian order and first in big-endian. A
        // little-endian text ending in 3D D8 gives 0xD8, so its pair is still incomplete.
        U8 high_byte = raw()->pv()[whole - (little_endian() ? 1 : 2)];
        return high_byte < 0xD8 || high_byte > 0xDB;
    }

    void decode() const {
        STRLEN whole = raw()->cur() & ~1u, length = decoded->cur();
        // A two-byte unit needs at most three bytes of UTF-8, and a surrogate pair takes four for
        // its two units. 160 raw bytes thus reserve 240, plus one for the NUL.
        U8* out = as_bytes(decoded->reserve(checked_add(length + 1, checked_multiply(whole / 2, 3)))) + length;
        I32 written = 0;
        (little_endian() ? Vesk_utf16_to_utf8_reversed : Vesk_utf16_to_utf8)(as_bytes(raw()->pv()), out, whole,
                                                                             &written);
        decoded->set_length(length + written);
        // Keeps an odd last byte for the next round: of 161 bytes, 160 are decoded and the last
        // becomes the first. With an even count this merely copies the terminator, and the length
        // becomes 0.
        raw()->pv()[0] = raw()->pv()[whole];
        raw()->set_length(raw()->cur() - whole);
    }

    I32 hand_out(SV* buffer, STRLEN length) const {
        buffer->append({decoded->pv(), length});
        memmove(decoded->pv(), decoded->pv() + length, decoded->cur() - length);
        decoded->set_length(decoded->cur() - length);
        // Yields 1 or 0 instead of the length, so an empty remainder signals the end.
        return length > 0;
    }
};

}  // namespace

static I32 utf16_textfilter(int index, SV* buffer, int max_length) {
    constexpr int BLOCK_SIZE = 160;
    Utf16Input input{filter_data(index)->as<IO>()};
    if (max_length) Vesk_croak("panic: utf16_textfilter called in block mode (for %d characters)", max_length);
    if (input.status() < 0) Vesk_croak("panic: utf16_textfilter called after error (status=%ld)", long{input.status()});

    for (;;) {
        STRLEN line_end = input.decoded->pv_view().find('\n');
        if (line_end != std::string_view::npos) return input.hand_out(buffer, line_end + 1);
        // The input has ended, so a last line without a line feed is handed out as it is.
        if (input.status() == 0) return input.hand_out(buffer, input.decoded->cur());

        while (input.status() > 0 && !input.ends_on_character()) {
            // Asks for one byte more when an odd one is waiting, so that a full read ends on a
            // whole unit: 1 + 161 makes 162. The result becomes the status, which ends the loop at
            // the end of input or on an error.
            input.status() = Vesk_filter_read(index + 1, input.raw(), BLOCK_SIZE + (input.raw()->cur() & 1));
        }
        if (input.status() < 0) return input.status();
        input.decode();
    }
}

static char* S_install_utf16_filter(char* s, bool little_endian) {
    parser_state& p = *VK_parser;
    Utf16Input input{Vesk_filter_add(utf16_textfilter, new_string(""))->as<IO>()};

    // The glob slot does not count its value, so a magic record owns the raw bytes.
    SV* raw = new_string(text_between(s, p.buffer_end));
    Vesk_sv_magicext(input.decoded, raw, MAGIC_EXT, nullptr, nullptr, 0);
    input.decoded->fields().TOP_GV = raw->as<GV>();
    // The magic record holds its own reference, so the one from new_string is given up.
    release(raw);
    input.little_endian() = little_endian;
    input.status() = 1;

    // The raw bytes have been copied into the filter, so the buffer can be emptied and filled with
    // the first decoded line. The new filter is at index 0.
    clear_buffer();
    Vesk_filter_read(0, p.line_buffer, 0);
    p.line_buffer->set_utf8(true);
    restart_reading_at(p.line_buffer->pv());
    return p.read_point;
}

char* S_detect_bom(char* s) {
    using namespace std::string_view_literals;
    std::string_view text = text_between(s, VK_parser->buffer_end);
    if (text.starts_with("\xEF\xBB\xBF")) return s + 3;
    // Tested before UTF-16 because this mark also begins with FF FE. The sv suffix keeps the NULs
    // in the literal.
    if (text.starts_with("\xFF\xFE\0\0"sv)) Vesk_croak("Unsupported script encoding UTF-32LE");
    if (text.starts_with("\0\0\xFE\xFF"sv)) Vesk_croak("Unsupported script encoding UTF-32BE");
    if (text.starts_with("\xFE\xFF") || text.starts_with("\xFF\xFE")) {
        return text.size() > 2 ? S_install_utf16_filter(s + 2, text[0] == '\xFF') : s + 2;
    }

    // Without a mark, UTF-16 shows by every other byte being NUL.
    if (text.size() < 4) return s;
    // In big-endian order "#!" is 00 23 00 21, with the NULs first. In little-endian order it is
    // 23 00 21 00.
    if (!s[0] && s[1] && !s[2] && s[3]) return S_install_utf16_filter(s, false);
    if (!s[1] && s[2] && !s[3]) return S_install_utf16_filter(s, true);
    return s;
}

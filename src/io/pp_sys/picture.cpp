// The picture compiler.
#include "io/pp_sys/picture.h"

#include "vesk/vesk.h"

namespace {

// Translates a picture in one pass, a line at a time, into 32-bit words. It keeps only pointers
// into the text, so the text must outlive the compiler. The lengths it emits must add up to the
// picture's own, since the codes step through that text again when they run.
class PictureCompiler {
public:
    explicit PictureCompiler(std::string_view picture) : s_(picture.begin()), end_(picture.end()) {}

    // The words, as the bytes of a mortal string.
    SV* compile();

private:
    template <class... Words>
    void emit(Words... words) {
        // Words are appended as raw bytes in the machine's own order, so words_so_far() can divide
        // the byte length by the word size.
        U32 list[] = {static_cast<U32>(words)...};
        codes_->append({reinterpret_cast<char*>(list), sizeof list});
    }

    U32 words_so_far() const { return codes_->cur() / sizeof(U32); }
    bool take(std::string_view text);
    U32 take_run(char c);

    void line();
    void end_line(const char* literal, U32 blanks);
    void field();
    void numeric_field(const char* start, bool chops);
    void text_field(const char* start, bool chops);

    const char* s_;
    const char* end_;
    SV* codes_ = mortal_string("");
    bool pad_pending_ = false;  // the last field is padded only if something follows it on the line
    bool line_repeats_ = false;
    bool has_unchopped_number_ = false;
};

bool PictureCompiler::take(std::string_view text) {
    if (!std::string_view(s_, end_).starts_with(text)) return false;
    s_ += text.size();
    return true;
}

U32 PictureCompiler::take_run(char c) {
    const char* start = s_;
    while (s_ < end_ && *s_ == c) s_++;
    return s_ - start;
}

SV* PictureCompiler::compile() {
    while (s_ < end_) line();
    emit(FC_END);
    if (has_unchopped_number_ && line_repeats_) Vesk_die("Repeated format line will never terminate (~~ and @#)");
    return codes_;
}

void PictureCompiler::line() {
    U32 first_word = words_so_far();
    emit(FC_LINE_START);
    line_repeats_ = false;
    bool suppressible = false;
    // Start of the text for which no code has been emitted yet. It restarts together with blanks
    // after each field, so blanks never exceeds the length of that text.
    const char* literal = s_;
    U32 blanks = 0;

    while (s_ < end_ && *s_ != '\n') {
        if (*s_ == '@' || *s_ == '^') {
            if (pad_pending_) emit(FC_SPACE);
            if (s_ > literal) emit(FC_LITERAL, s_ - literal);
            field();
            literal = s_;
            blanks = 0;
        } else if (U32 tildes = take_run('~')) {
            // Tildes count as blanks, so at the end of a line they are skipped and not printed.
            // Only adjacent tildes ask for repetition: "~~" does, two separate "~" do not.
            suppressible = true;
            line_repeats_ |= tildes > 1;
            blanks += tildes;
        } else {
            blanks = is_blank(*s_++) ? blanks + 1 : 0;
        }
    }
    end_line(literal, blanks);
    // The count is read before FC_BLANK is appended. If the line began at word 10 and 15 words
    // exist, the argument is 15 + 3 - 10 = 8. It is never 0 for a repeated line, as 0 means
    // suppression alone.
    if (suppressible) emit(FC_BLANK, line_repeats_ ? words_so_far() + 3 - first_word : 0);
}

void PictureCompiler::end_line(const char* literal, U32 blanks) {
    // Trailing blanks are stepped over instead of printed: "Name  " gives FC_LITERAL 4 and FC_SKIP
    // 2. If nothing but blanks follows the last field, its padding is dropped too.
    if (U32 length = s_ - literal - blanks) {
        if (pad_pending_) emit(FC_SPACE);
        emit(FC_LITERAL, length);
    }
    pad_pending_ = false;
    if (blanks) emit(FC_SKIP, blanks);
    if (take("\n")) emit(FC_NEWLINE);
}

void PictureCompiler::field() {
    const char* start = s_;
    bool chops = *s_++ == '^';
    pad_pending_ = false;
    std::string_view rest(s_, end_);
    if (take("*")) {
        emit(FC_FETCH, s_ - start, chops ? FC_LINE_SINGLE : FC_LINE_GLOB);
        if (chops) emit(FC_CHOP);
    } else if (rest.starts_with('#') || rest.starts_with(".#") || rest.starts_with("0#")) {
        numeric_field(start, chops);
    } else {
        text_field(start, chops);
    }
}

void PictureCompiler::numeric_field(const char* start, bool chops) {
    FormatCode code = take("0") ? FC_ZERO_DECIMAL : FC_DECIMAL;
    U32 format = chops ? NumberFormat::BLANK_IF_UNDEFINED : 0;
    take_run('#');
    // The field's size covers the whole field, the format only the digits after the point:
    // "@##.##" has size 6 and format POINT | 2.
    if (take(".")) format |= NumberFormat::POINT | (take_run('#') & NumberFormat::DIGITS);
    emit(FC_FETCH, s_ - start, code, format);
    has_unchopped_number_ |= !chops;
}

void PictureCompiler::text_field(const char* start, bool chops) {
    // The first run after the marker sets the alignment, and a bare "@" is a left-aligned field of
    // size 1. The dots of "..." count towards the size, so "@<<<..." has size 7.
    bool right = take_run('>');
    bool centred = !right && take_run('|');
    if (!right && !centred) take_run('<');
    bool marks_truncation = take("...");

    emit(FC_FETCH, s_ - start, chops ? FC_CHECK_CHOP : FC_CHECK_NEWLINE);
    if (right) emit(FC_SPACE);
    if (centred) emit(FC_HALF_SPACE);
    emit(FC_ITEM);
    if (marks_truncation) emit(FC_MORE);
    if (chops) emit(FC_CHOP);
    // Right alignment has put all its padding before the item. Left-aligned and centred fields
    // still need some after it, which waits until something follows on the line.
    pad_pending_ = !right;
}

}  // namespace

MAGIC* S_compile_format_picture(SV* picture) {
    std::string_view text = picture->text();
    if (text.empty()) Vesk_croak("Null picture in formline");
    if (MAGIC* compiled = find_magic(picture, MAGIC_FM)) {
        if (compiled->MG_OBJ->is_utf8() == picture->is_utf8() && compiled->MG_OBJ->pv_view() == text) return compiled;
    }

    // The magic keeps this copy and not the picture, so a later change to the picture shows up in
    // the comparison above.
    SV* source = mortal_string(text, picture->is_utf8());
    SV* codes = PictureCompiler(source->pv_view()).compile();
    // What cannot carry magic of this kind is compiled each time.
    if (picture->is_immortal() || picture->is_glob()) picture = Vesk_sv_newmortal();
    picture->upgrade(SvType::PVMG);
    // Removes the outdated compilation, which find_magic could otherwise return on the next call.
    Vesk_sv_unmagic(picture, MAGIC_FM);
    return Vesk_sv_magicext(picture, source, MAGIC_FM, builtin_vtable(MagicVtable::regexp), codes->pv(), codes->cur());
}

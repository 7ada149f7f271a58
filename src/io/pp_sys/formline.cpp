// formline: runs a compiled picture over its arguments and appends the text to the format accumulator.
#include <cmath>
#include <functional>

#include "io/op_support.h"
#include "io/pp_sys/picture.h"

const char* VK_chopset = " \n-";

static constexpr std::string_view ELLIPSIS = "...";

static bool is_content(char c) { return static_cast<U8>(c) >= ' '; }
static bool breaks_at_space() { return strchr(VK_chopset, ' '); }

static bool S_format_number_overflows(NV value, U32 field_size, U32 format) {
    int digits = format & NumberFormat::DIGITS;
    int places = static_cast<int>(field_size) - (value < 0) - !!(format & NumberFormat::POINT) - digits;
    NV limit = std::pow(10.0, std::max(places, 0));
    NV half = 0.5 / std::pow(10.0, digits);
    return value >= 0 ? value + half >= limit : value - half <= -limit;
}

// With the user's decimal point only under "use locale".
static int print_number(std::span<char> room, const char* format, int width, int digits, NV value) {
    bool localised = VK_curcop->has_hint(Hint::LOCALE);
    bool switches = localised ? !VK_numeric_local : !VK_numeric_standard;
    if (switches) localised ? Vesk_set_numeric_local() : Vesk_set_numeric_standard();
    int length = snprintf(room.data(), room.size(), format, width, digits, value);
    if (switches) localised ? Vesk_set_numeric_standard() : Vesk_set_numeric_local();
    return length;
}

namespace {

// The accumulator is a whole string between any two calls, because fetching an argument may run code that uses it.
class Accumulator {
public:
    explicit Accumulator(SV* text) : text_(text) { refresh(); }

    void refresh();
    void start_line() { line_start_ = text_->cur(); }
    void start_field() { field_start_ = text_->cur(); }

    std::span<char> append(std::string_view text, bool is_utf8);
    void fill(char c, STRLEN count) { memset(extend(count), c, count); }
    std::span<char> room(STRLEN size) { return {text_->reserve(checked_add(text_->cur(), size)) + text_->cur(), size}; }
    char* extend(STRLEN count);

    void end_line();
    void remove_line() { text_->set_length(line_start_); }
    void mark_truncation();
    I32& lines() { return text_->as<CV>()->fields().LINES; }

private:
    void upgrade();

    SV* text_;
    STRLEN line_start_ = 0;
    STRLEN field_start_ = 0;
};

void Accumulator::refresh() {
    if (!text_->is_defined()) text_->set_text("", false);
    text_->force_string(CONV_NONE);
    line_start_ = std::min(line_start_, text_->cur());
    field_start_ = std::min(field_start_, text_->cur());
}

char* Accumulator::extend(STRLEN count) {
    char* start = room(checked_add(count, 1)).data();
    text_->set_length(text_->cur() + count);
    return start;
}

void Accumulator::upgrade() {
    Vesk_sv_utf8_upgrade_flags_grow(text_, CONV_NO_ENCODING, 0);
    line_start_ = byte_offset(text_->pv_view(), line_start_);
    field_start_ = byte_offset(text_->pv_view(), field_start_);
}

std::span<char> Accumulator::append(std::string_view text, bool is_utf8) {
    if (is_utf8 && !text_->is_utf8()) upgrade();
    if (!is_utf8 && has_characters(text_)) text = encoded_as_utf8(text);
    char* start = extend(text.size());
    text.copy(start, text.size());
    return {start, text.size()};
}

void Accumulator::end_line() {
    while (text_->cur() > line_start_ && text_->pv_end()[-1] == ' ') text_->cur()--;
    fill('\n', 1);
}

// The dots take the place of the field's last characters, or follow its last word when there is room.
void Accumulator::mark_truncation() {
    const U8* field = as_bytes(text_->pv()) + field_start_;
    const U8* at = as_bytes(text_->pv_end());
    for (size_t i = 0; i < ELLIPSIS.size() && at > field; i++)
        at = has_characters(text_) ? utf8_previous(at, field) : at - 1;

    if (std::string_view(as_chars(at), text_->pv_end()) == "   ") {
        while (at > field && is_space(at[-1])) at--;
        ELLIPSIS.copy(text_->pv() + (as_chars(at) - text_->pv()), ELLIPSIS.size());
    } else {
        text_->cur() = as_chars(at) - text_->pv();
        append(ELLIPSIS, false);
    }
}

class Formatter {
public:
    Formatter(const U32* codes, const SV* picture, std::span<SV*> arguments)
        : codes_(codes), picture_(picture->pv()), picture_is_utf8_(has_characters(picture)), arguments_(arguments) {}

    // True when a line asks to be repeated, with its arguments evaluated again.
    bool run();

private:
    void start_line();
    void end_line();
    bool drop_if_blank(bool repeat);
    void literal(U32 length);
    void fetch(U32 field_size);
    void read_argument();
    const char* next(const char* s) const { return is_utf8_ ? next_character(s, value_.end()) : s + 1; }
    void set_item(const char* end);
    void measure_up_to(char terminator);
    void measure_with_break();
    void pad(U32 count);
    void append_item();
    void append_lines(bool only_first);
    void append_number(FormatCode code, U32 format);
    STRLEN used_length() const;
    void mark_if_more();
    void chop();

    const U32* codes_;
    const char* picture_;
    bool picture_is_utf8_;
    std::span<SV*> arguments_;
    Accumulator out_{VK_formtarget};
    I32 lines_ = 0;
    bool line_has_content_ = false;

    // The field being filled. The item is the part of the value that goes into it.
    SV* argument_ = nullptr;
    std::string_view value_;
    bool is_utf8_ = false;
    std::string_view item_;
    U32 item_size_ = 0;
    U32 field_size_ = 0;
    STRLEN break_point_ = 0;
    bool skips_space_ = false;  // after the break point
};

void Formatter::literal(U32 length) {
    std::ranges::replace(out_.append({picture_, length}, picture_is_utf8_), '~', ' ');
    picture_ += length;
}

void Formatter::fetch(U32 field_size) {
    picture_ += field_size;
    field_size_ = field_size;
    if (arguments_.empty()) {
        Vesk_ck_warner(WARN_SYNTAX, "Not enough format arguments");
        argument_ = &VK_sv_no;
    } else {
        argument_ = or_undef(arguments_.front());
        arguments_ = arguments_.subspan(1);
    }
}

void Formatter::read_argument() {
    value_ = argument_->text();
    is_utf8_ = has_characters(argument_);
    skips_space_ = breaks_at_space();
    if (VK_tainted) taint_value(VK_formtarget);
    out_.refresh();
    out_.start_field();
}

void Formatter::set_item(const char* end) {
    item_ = {value_.begin(), end};
    item_size_ = is_utf8_ ? character_count(item_) : item_.size();
    break_point_ = item_.size();
}

void Formatter::measure_up_to(char terminator) {
    const char* s = value_.begin();
    for (U32 size = 0; size < field_size_ && s < value_.end() && *s != terminator; size++, s = next(s)) {
        line_has_content_ |= is_content(*s);
    }
    set_item(s);
}

void Formatter::measure_with_break() {
    STRLEN fitting = is_utf8_ ? byte_offset(value_, field_size_) : field_size_;
    if (value_.size() <= fitting) return measure_up_to('\r');

    const char* field_end = value_.begin() + fitting;
    const char* break_point = field_end;
    for (const char* s = value_.begin(); s < field_end || (s == field_end && is_space(*s)); s = next(s)) {
        if (is_space(*s)) {
            if (skips_space_) break_point = s;
            if (*s == '\r') break;
            continue;
        }
        line_has_content_ |= is_content(*s);
        if (*s && (!is_utf8_ || is_ascii(*s)) && strchr(VK_chopset, *s)) break_point = s + 1;
    }
    set_item(break_point);
}

void Formatter::pad(U32 count) {
    out_.fill(' ', count);
    field_size_ -= count;
}

void Formatter::append_item() { std::ranges::replace_if(out_.append(item_, is_utf8_), std::not_fn(is_content), ' '); }

void Formatter::append_lines(bool only_first) {
    read_argument();
    std::string_view text = value_;
    line_has_content_ |= !text.empty();
    if (only_first) {
        text = text.substr(0, text.find('\n'));
        break_point_ = std::min(text.size() + 1, value_.size());
        skips_space_ = false;
    } else {
        if (text.ends_with('\n')) text.remove_suffix(1);
        lines_ += std::ranges::count(text, '\n');
    }
    out_.append(text, is_utf8_);
}

void Formatter::append_number(FormatCode code, U32 format) {
    argument_->get_magic();
    bool is_blank = (format & NumberFormat::BLANK_IF_UNDEFINED) && !argument_->is_defined();
    NV value = is_blank ? 0 : argument_->number(CONV_NONE);
    out_.refresh();
    if (is_blank) return out_.fill(' ', field_size_);
    line_has_content_ = true;
    if (S_format_number_overflows(value, field_size_, format)) return out_.fill('#', field_size_);

    // A sign, a leading zero or a long decimal point may run over; the field cuts that off.
    constexpr STRLEN overrun = 32;
    const char* conversion = code == FC_ZERO_DECIMAL ? (format & NumberFormat::POINT ? "%#0*.*f" : "%0*.*f")
                                                     : (format & NumberFormat::POINT ? "%#*.*f" : "%*.*f");
    std::span<char> room = out_.room(checked_add(field_size_, overrun));
    size_t length = print_number(room, conversion, field_size_, format & NumberFormat::DIGITS, value);
    if (length >= room.size()) {
        out_.extend(0);
        Vesk_croak("panic: snprintf buffer overflow");
    }
    out_.extend(field_size_);
}

STRLEN Formatter::used_length() const {
    STRLEN used = break_point_;
    while (skips_space_ && used < value_.size() && is_space(value_[used])) used++;
    return used;
}

void Formatter::mark_if_more() {
    if (used_length() == value_.size()) return;
    pad(field_size_ - item_size_);
    out_.mark_truncation();
}

void Formatter::chop() {
    STRLEN used = used_length();
    if (used == 0) return;
    char* text = argument_->force_string(CONV_NONE);
    Vesk_sv_chop(argument_, text + std::min(used, argument_->cur()));
    argument_->set_magic();
    out_.refresh();
}

void Formatter::start_line() {
    out_.start_line();
    lines_++;
    line_has_content_ = false;
}

void Formatter::end_line() {
    picture_++;
    out_.end_line();
}

// A line that only repeats while it has something in it; a blank one is not kept at all.
bool Formatter::drop_if_blank(bool repeat) {
    if (line_has_content_) return repeat;
    out_.remove_line();
    lines_--;
    return false;
}

bool Formatter::run() {
    for (bool repeats = false;;) {
        switch (auto code = static_cast<FormatCode>(repeats ? FC_END : *codes_++)) {
            case FC_LINE_START: start_line(); break;
            case FC_LITERAL: literal(*codes_++); break;
            case FC_SKIP: picture_ += *codes_++; break;
            case FC_FETCH: fetch(*codes_++); break;
            case FC_CHECK_NEWLINE:
                read_argument();
                measure_up_to('\n');
                break;
            case FC_CHECK_CHOP:
                read_argument();
                measure_with_break();
                break;
            case FC_SPACE: pad(field_size_ - item_size_); break;
            case FC_HALF_SPACE: pad((field_size_ - item_size_) / 2); break;
            case FC_ITEM: append_item(); break;
            case FC_MORE: mark_if_more(); break;
            case FC_CHOP: chop(); break;
            case FC_LINE_GLOB:
            case FC_LINE_SINGLE: append_lines(code == FC_LINE_SINGLE); break;
            case FC_DECIMAL:
            case FC_ZERO_DECIMAL: append_number(code, *codes_++); break;
            case FC_NEWLINE: end_line(); break;
            case FC_BLANK: repeats = drop_if_blank(*codes_++); break;
            case FC_END: out_.lines() += lines_; return repeats;
        }
    }
}

}  // namespace

OP* Vesk_pp_formline() {
    Stack stack;
    I32 mark = pop_mark();
    std::span<SV*> operands = stack.above(mark);
    SV* picture = or_undef(operands[0]);
    MAGIC* compiled = S_compile_format_picture(picture);
    if (is_tainted(picture) || is_tainted(compiled->MG_OBJ)) taint_value(VK_formtarget);

    // Fetching an argument may change a picture that is no constant, which frees its codes.
    const char* codes = compiled->MG_PTR;
    if (!picture->is_readonly() || picture->has(SvFlag::FAKE)) {
        codes = mortal_string({codes, static_cast<size_t>(compiled->MG_LEN)})->pv();
        keep_alive(compiled->MG_OBJ);
    }
    if (!Formatter(reinterpret_cast<const U32*>(codes), compiled->MG_OBJ, operands.subspan(1)).run()) {
        return stack.finish_list(mark, &VK_sv_yes);
    }
    stack.cut_to(mark);
    stack.store();
    return VK_op->first_kid();
}

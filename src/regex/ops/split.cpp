// split. The commonest separators have loops of their own that never enter the engine.
#include <cctype>
#include <optional>

#include "regex/ops/op_subject.h"

namespace {

// Where the fields go: into an array, onto the stack, or, when only their number is wanted, nowhere.
struct FieldList {
    Stack& stack;
    AV* array;
    bool only_counts;
    U32 field_flags = 0;  // the encoding of every field, and on the stack that it is a temporary
    I32 count = 0;
    I32 trailing_empty = 0;

    void add(std::optional<std::string_view> text);
    void add_bytes(std::string_view bytes);
    void drop_trailing_empty();
};

struct Splitter {
    REGEXP* rx;
    OpSubject subject;
    FieldList& fields;
    U32 cuts_left;
    I32 position = 0;

    // Ends a field, and starts the next after the separator.
    void cut(I32 field_end, I32 next_field) {
        fields.add(subject.between(position, field_end));
        position = next_field;
        cuts_left--;
    }
    bool can_cut() const { return cuts_left > 0 && position < subject.size(); }
    I32 after_char(I32 offset) const {
        return subject.utf8 ? std::min<I32>(offset + utf8_skip(&subject.text[offset]), subject.size()) : offset + 1;
    }

    I32 skip_while_space_is(bool wanted, I32 offset) const;
    I32 skip_other_while_space_is(bool wanted, I32 offset) const;
    SV* plain_separator() const;
    void at_white_space();
    void at_line_starts();
    void at_characters();
    void at_separator(SV* separator);
    void at_matches();
    void run();
};

}  // namespace

// An absent text is a group that took no part in the match.
inline void FieldList::add(std::optional<std::string_view> text) {
    count++;
    trailing_empty = text && !text->empty() ? 0 : trailing_empty + 1;
    if (only_counts) return;

    // A new string is tainted as the running statement is.
    SV* field = text    ? Vesk_newSVpvn_flags(text->data(), text->size(), field_flags)
                : array ? Vesk_newSV(0)
                        : Vesk_sv_newmortal();
    // Most fields go onto the stack, for a loop or a sort to take; the append to an array is the branch out of line.
    if (!array) [[likely]] {
        stack.push(field);
    } else if (!array->append_in_place(field)) {
        Vesk_av_push(array, field);
    }
}

// A field for each byte. On the stack, as `sort split //` has them, they are made in one pass.
void FieldList::add_bytes(std::string_view bytes) {
    if (array || only_counts || bytes.empty()) {
        for (size_t at = 0; at < bytes.size(); at++) add(bytes.substr(at, 1));
        return;
    }
    I32 length = bytes.size();
    reserve_temporaries(length);
    stack.reserve(length);
    fill_with_mortal_bytes({stack.sp + 1, bytes.size()}, bytes.data());
    stack.sp += length;
    count += length;
    trailing_empty = 0;
}

void FieldList::drop_trailing_empty() {
    count -= trailing_empty;
    if (only_counts) return;
    if (!array) return stack.drop(trailing_empty);
    for (I32 left = trailing_empty; left > 0 && array->fill() >= 0; left--) release(Vesk_av_pop(array));
}

// Whether one of four bytes is a control character or a space, as every byte of white space is.
static bool may_hold_space(const U8* at) {
    U32 word;
    memcpy(&word, at, sizeof word);
    return (word - 0x21212121u) & ~word & 0x80808080u;
}

// A run of bytes that are all space or all not; the loop for plain bytes comes first and is the one that matters.
// A word is mostly passed four bytes at a time.
[[gnu::always_inline]] inline I32 Splitter::skip_while_space_is(bool wanted, I32 offset) const {
    const U8* text = as_bytes(subject.text.data());
    const U8* end = text + subject.size();
    const U8* at = text + offset;
    if (!subject.utf8 && rx->charset() != Charset::locale) [[likely]] {
        if (wanted) {
            while (at < end && is_space(*at)) at++;
        } else {
            while (end - at >= 4 && !may_hold_space(at)) at += 4;
            while (at < end && !is_space(*at)) at++;
        }
        return at - text;
    }
    return skip_other_while_space_is(wanted, offset);
}

I32 Splitter::skip_other_while_space_is(bool wanted, I32 offset) const {
    const U8* text = as_bytes(subject.text.data());
    if (subject.utf8) {
        auto is_space_at = [](const U8* at) { return is_ascii(*at) ? is_space(*at) : Vesk_is_utf8_space(at); };
        while (offset < subject.size() && is_space_at(text + offset) == wanted) offset = after_char(offset);
    } else {
        while (offset < subject.size() && bool(isspace(text[offset])) == wanted) offset++;
    }
    return offset;
}

void Splitter::at_white_space() {
    if (rx->charset() == Charset::locale && VK_tainting) VK_tainted = true;
    if (rx->has_extflag(RegexFlag::SKIPWHITE)) position = skip_while_space_is(true, position);
    while (can_cut()) {
        I32 field_end = skip_while_space_is(false, position);
        if (field_end == subject.size()) return;
        cut(field_end, skip_while_space_is(true, field_end));
    }
}

void Splitter::at_line_starts() {
    while (can_cut()) {
        size_t line_feed = subject.text.find('\n', position);
        if (line_feed >= subject.text.size() - 1) return;
        cut(line_feed + 1, line_feed + 1);
    }
}

void Splitter::at_characters() {
    if (!subject.utf8) {
        I32 length = std::min<U32>(cuts_left, subject.size() - position);
        fields.add_bytes(subject.between(position, position + length));
        position += length;
        cuts_left -= length;
        return;
    }
    while (can_cut()) {
        I32 next = after_char(position);
        cut(next, next);
    }
}

// The pattern's text, if it is only a literal and the subject would spell it with the same bytes.
SV* Splitter::plain_separator() const {
    bool is_literal = rx->has_extflag(RegexFlag::CHECK_ALL) && rx->has_extflag(RegexFlag::USE_INTUIT) &&
                      !rx->has_extflag(RegexFlag::ANCH | RegexFlag::INTUIT_TAIL) && rx->group_count() == 0;
    SV* separator = is_literal ? rx->engine().intuit_string(rx) : nullptr;
    if (!separator || !separator->has(SvFlag::pPOK) || separator->cur() == 0) return nullptr;
    bool same_bytes =
        separator->is_utf8() == subject.utf8 || Vesk_is_ascii_string(as_bytes(separator->pv()), separator->cur());
    return same_bytes ? separator : nullptr;
}

void Splitter::at_separator(SV* separator) {
    const char* text = subject.text.data();
    const char* end = text + subject.size();
    I32 length = separator->cur();
    while (can_cut()) {
        const char* found =
            length == 1 ? static_cast<const char*>(memchr(text + position, *separator->pv(), end - text - position))
                        : Vesk_fbm_instr(text + position, end, separator, 0);
        if (!found) return;
        cut(found - text, found - text + length);
    }
}

// Each match must end after the start of its field, so the loop ends; an engine that breaks this promise is caught.
void Splitter::at_matches() {
    if (rx->has_extflag(RegexFlag::EVAL_SEEN)) subject.make_private();
    while (can_cut() && subject.match(rx, position, 1)) {
        if (rx->group(0).end <= position) Vesk_die("Split loop");
        if (rx->has_extflag(RegexFlag::TAINTED_SEEN) && VK_tainting) VK_tainted = true;
        cut(rx->group(0).start, rx->group(0).end);
        for (U32 group = 1; group <= rx->group_count(); group++) {
            re_offs bounds = rx->group(group);
            bool took_part = bounds.is_set() && bounds.start <= bounds.end;
            fields.add(took_part ? std::optional(subject.between(bounds.start, bounds.end)) : std::nullopt);
        }
    }
}

void Splitter::run() {
    if (rx->has_extflag(RegexFlag::WHITE)) {
        at_white_space();
    } else if (rx->has_extflag(RegexFlag::START_ONLY)) {
        at_line_starts();
    } else if (rx->has_extflag(RegexFlag::NULL_PATTERN)) {
        at_characters();
    } else if (SV* separator = plain_separator()) {
        at_separator(separator);
    } else {
        at_matches();
    }
}

// A limit of 0 or less is no limit, but only 0 drops the empty fields at the end.
static void split_into(FieldList& fields, PMOP* op, SV* string, IV limit) {
    OpSubject subject = OpSubject::read(string);
    if (!op->regex || !subject.text.data()) Vesk_die("panic: pp_split, pm=%p, s=%p", op, subject.text.data());
    fields.field_flags = utf8_flag(subject.utf8) | (fields.array ? 0 : SvFlag::TEMP);
    Splitter splitter{op->regex, subject, fields, limit > 0 ? static_cast<U32>(limit) - 1 : UV_MAX};
    splitter.run();

    if (splitter.position < subject.size() || (limit != 0 && fields.count > 0)) {
        fields.add(splitter.subject.between(splitter.position, subject.size()));
    } else if (limit == 0) {
        fields.drop_trailing_empty();
    }
}

// An array with no elements and no magic, as `my @fields = split ...` mostly fills, has nothing to clear, and a plain
// string runs no code when it is read, so nothing can free it while the fields are made.
static bool is_fresh(const AV* array) { return array->fill() < 0 && !array->has(SvFlag::MAGICAL | SvFlag::READONLY); }

// The string may be one of the array's elements, or depend on them. Returns the number of fields.
static I32 split_into_array(Stack& stack, AV* array, PMOP* op, SV* string, IV limit) {
    bool needs_clearing = (string->FLAGS & (SvFlag::POK | SvFlag::GMG)) != SvFlag::POK || !is_fresh(array);
    if (needs_clearing) string = string->has(SvFlag::POK) ? keep_alive(string) : Vesk_sv_mortalcopy(string);
    keep_alive(array);
    if (needs_clearing) Vesk_av_clear(array);
    MAGIC* tie = find_tie(array);
    FieldList fields{stack, tie ? nullptr : array, false};
    if (!tie) {
        split_into(fields, op, string, limit);
        array->set_magic();
        return fields.count;
    }

    stack.mark();
    stack.push(tie_object(array, tie));
    split_into(fields, op, string, limit);
    stack.store();
    Vesk_call_method("PUSH", CALL_SCALAR | CALL_DISCARD);
    stack.reload();
    return fields.count;
}

// The pattern op puts itself on the stack, as split's first operand.
OP* Vesk_pp_pushre() {
    Stack stack;
    return stack.finish_push(reinterpret_cast<SV*>(VK_op));
}

// `my @array = split ...`: the array comes into scope before anything else, as its own op would have brought it.
// The pattern op lies two below the top, under the string and the limit.
static void declare_lexical_target() {
    auto* pattern = reinterpret_cast<PMOP*>(VK_stack_sp[-2]);
    if (pattern->has_private(OpPrivate::SPLIT_DECLARES)) save_lexical(pattern->targ);
}

static AV* array_to_fill(PMOP* op) {
    if (op->has_private(OpPrivate::SPLIT_LEXICAL)) return VK_curpad[op->targ]->as<AV>();
    return op->split_target ? op->split_target->ensure_av() : nullptr;
}

OP* Vesk_pp_split() {
    declare_lexical_target();
    I32 save_height = VK_savestack_ix;
    Gimme gimme = VK_op->gimme();
    Stack stack;
    IV limit = pop_integer(stack);
    SV* string = pop_value(stack);
    PMOP* op = reinterpret_cast<PMOP*>(stack.pop());

    I32 count;
    AV* array = array_to_fill(op);
    if (array && (gimme != GIMME_LIST || op->has_pmflag(PmFlag::ONCE))) {
        count = split_into_array(stack, array, op, string, limit);
        for (I32 index = 0; gimme == GIMME_LIST && index < count; index++) stack.push(or_undef(array->fetch(index)));
    } else {
        FieldList fields{stack, nullptr, gimme != GIMME_LIST};
        split_into(fields, op, string, limit);
        count = fields.count;
    }

    if (gimme != GIMME_LIST) stack.push(target_integer(count));
    stack.store();
    unwind_saves(save_height);
    return VK_op->next;
}

// What all parts of the parser share: stepping through the text, reporting errors, and writing and linking nodes.
#include "regex/regcomp/compiler.h"

UV PatternCompiler::take_char() {
    if (!utf8 || !utf8_is_start(*cursor)) return static_cast<U8>(*cursor++);
    const U8* position = as_bytes(cursor);
    UV code = utf8_next(position, as_bytes(end));
    cursor = as_chars(position);
    return code;
}

// Saturates at a value that is too large for any count or group.
U32 PatternCompiler::take_number() {
    constexpr U32 TOO_LARGE = 100'000'000;
    U32 number = 0;
    while (is_digit(*cursor)) number = std::min(10 * number + (*cursor++ - '0'), TOO_LARGE);
    return number;
}

// From inside "(?#" to after its ")".
void PatternCompiler::skip_comment() {
    const char* closing = find(')');
    if (!closing) fail_pattern("Sequence (?#... not terminated");
    cursor = closing + 1;
}

void PatternCompiler::S_skip_x_space() {
    while (has(PatternFlag::EXTENDED) && (is_space(*cursor) || at('#'))) {
        if (*cursor++ != '#') continue;
        const char* line_end = find('\n');
        if (!line_end) seen |= Seen::OPEN_COMMENT;
        cursor = line_end ? line_end + 1 : end;
    }
}

void PatternCompiler::skip_ignorable() {
    for (S_skip_x_space(); at('(') && take("(?#"); S_skip_x_space()) skip_comment();
}

void PatternCompiler::S_next_token() {
    cursor++;
    skip_ignorable();
}

bool is_brace_quantifier(const char* text) {
    if (*text++ != '{' || !is_digit(*text)) return false;
    while (is_digit(*text)) text++;
    if (*text == ',') text++;
    while (is_digit(*text)) text++;
    return *text == '}';
}

bool PatternCompiler::at_quantifier() const { return at('*') || at('+') || at('?') || is_brace_quantifier(cursor); }

// The name as a mortal; it is empty when there is none.
SV* PatternCompiler::reg_scan_name() {
    const char* name = cursor;
    auto is_wide = [this] { return utf8 && !in_bytes() && !is_ascii(*cursor); };
    if (is_wide() ? Vesk__is_utf8__vesk_idstart(as_bytes(cursor)) : is_idfirst(*cursor)) {
        do {
            take_char();
        } while (is_wide() ? Vesk_is_utf8_alnum(as_bytes(cursor)) : is_word(*cursor));
    }
    return mortal_string({name, cursor}, utf8);
}

// Null in a sizing pass: the group may be yet to come.
SV* PatternCompiler::groups_named(SV* name) {
    if (!emitting()) return nullptr;
    HE* entry = names ? names->fetch_entry(name) : nullptr;
    if (!entry) fail("Reference to nonexistent named group");
    return entry->value;
}

// The members of a family of nodes come in the order plain, locale, Unicode, ASCII. Digits have no Unicode form.
Node PatternCompiler::by_charset(Node plain) const {
    bool digits = plain == Node::DIGIT || plain == Node::NDIGIT;
    switch (charset()) {
        case Charset::depends: return plain;
        case Charset::locale: return plain + 1;
        case Charset::unicode: return digits ? plain : plain + 2;
        case Charset::ascii:
        case Charset::ascii_strict: return plain + (digits ? 2 : 3);
    }
    Vesk_croak("panic: Unknown regex character set encoding: %u", static_cast<unsigned>(charset()));
}

static SV* marked_message(const PatternCompiler& compiler, const char* format, va_list* arguments) {
    SV* message = mortal(Vesk_vnewSVpvf(format, arguments));
    const char* mark = std::min(compiler.cursor, compiler.end);
    Vesk_sv_catpvf(message, " in regex; marked by <-- HERE in m/%.*s <-- HERE %s/", int(mark - compiler.start),
                   compiler.start, mark);
    return message;
}

void PatternCompiler::fail(const char* format, ...) const {
    va_list arguments;
    va_start(arguments, format);
    SV* message = marked_message(*this, format, &arguments);
    va_end(arguments);
    Vesk_croak("%-p", message);
}

void PatternCompiler::fail_pattern(const char* message) const {
    constexpr int LONGEST = 127;
    constexpr int CUT_TO = 117;
    bool cut = end - start > LONGEST;
    Vesk_croak("%s in regex m/%.*s%s/", message, cut ? CUT_TO : int(end - start), start, cut ? "..." : "");
}

// The character at the cursor does not belong in the construct that began at `opening`.
void PatternCompiler::fail_sequence(const char* opening) {
    if (!at_end()) take_char();
    fail("Sequence (%.*s...) not recognized", int(cursor - opening), opening);
}

void PatternCompiler::warn(const char* format, ...) const {
    if (!Vesk_ckwarn(WARN_REGEXP)) return;
    va_list arguments;
    va_start(arguments, format);
    SV* message = marked_message(*this, format, &arguments);
    va_end(arguments);
    Vesk_warner(WARN_REGEXP, "%-p", message);
}

void PatternCompiler::warn_deprecated(const char* format, ...) const {
    va_list arguments;
    va_start(arguments, format);
    SV* message = marked_message(*this, format, &arguments);
    va_end(arguments);
    Vesk_ck_warner_d(warn_categories(WARN_DEPRECATED, WARN_REGEXP), "%-p", message);
}

// Room for a node, zeroed but for its type.
re_node* PatternCompiler::reserve(Node type, U32 words) {
    if (!emitting()) {
        size = checked_add(size, words);
        return dummy;
    }
    if (words > static_cast<U32>(emit_bound - emit_point)) {
        Vesk_croak("panic: reg_node overrun trying to emit %d, %p>=%p", static_cast<int>(type), emit_point, emit_bound);
    }
    re_node* node = std::exchange(emit_point, emit_point + words);
    std::fill_n(node, words, re_node{});
    node->type = type;
    return node;
}

re_node* PatternCompiler::S_emit_node(Node type) { return reserve(type, 1 + info_of(type).arguments); }

re_node* PatternCompiler::S_emit_node_arg(Node type, U32 argument) {
    re_node* node = S_emit_node(type);
    node->arg() = argument;
    return node;
}

re_node* PatternCompiler::emit_literal(Node type, const U8* bytes, STRLEN length) {
    re_node* node = reserve(type, re_node::literal_words(length));
    node->flags = length;
    std::copy_n(bytes, length, node->literal());
    return node;
}

// The operand, which is the last thing emitted, moves up; the new node has its address.
void PatternCompiler::S_insert_node(Node type, re_node* operand) {
    re_node* node = S_emit_node(type);
    if (!emitting()) return;
    std::copy_backward(operand, node, emit_point);
    std::fill_n(operand, emit_point - node, re_node{});
    operand->type = type;
}

void PatternCompiler::S_link_tail(re_node* chain, const re_node* target) {
    if (!emitting()) return;
    while (re_node* following = chain->successor()) chain = following;
    if (!chain->set_successor(target)) fail_pattern("Regexp out of space");
}

U32 PatternCompiler::add_value_slot(SV* value) {
    return emitting() ? S_add_data_slots(*program, SlotType::value, retain(value)) : 0;
}

// The token queue, the bracket stack, and the scanners that queue a word or a version ahead of the grammar.
#include <bit>
#include <clocale>

#include "compiler/toke/lexer.h"

// Holds tokens made ahead of the grammar and gives them back last in, first out, so whoever wants
// "(" list ")" pushes the ")" first. The first push parks lexer_state and expecting in the
// deferred fields, and the pop that empties the queue restores them. Flag bits above the token put
// off bracket entries and depth counts until the token is read, which also lets Vesk_yyunlex undo
// a read. The word and version scanners skip space, queue what they recognise and return the
// position after it.
void S_push_next_token(I32 token, token_value value) {
    parser_state& p = *VK_parser;
    if (p.queued_count == parser_state::QUEUE_SIZE) Vesk_croak("panic: token queue overflow");
    p.queued_values[p.queued_count] = value;
    p.queued_types[p.queued_count++] = token;
    // Later pushes must not save again, or LEXST_QUEUED itself would become the state to return
    // to.
    if (p.lexer_state == LEXST_QUEUED) return;
    p.deferred_state = std::exchange(p.lexer_state, LEXST_QUEUED);
    p.deferred_expect = p.expecting;
}

I32 pop_queued_token() {
    parser_state& p = *VK_parser;
    I32 token = p.queued_types[--p.queued_count];
    p.lookahead_value = p.queued_values[p.queued_count];
    if (p.queued_count == 0) {
        p.lexer_state = std::exchange(p.deferred_state, LEXST_NORMAL);
        p.expecting = p.deferred_expect;
    }
    if (token & QUEUED_PUSH_BRACKET) push_bracket(token >> QUEUED_BRACKET_SHIFT);
    if (token & QUEUED_COUNT_OPEN) p.all_bracket_depth++;
    if (token & QUEUED_COUNT_CLOSE) p.all_bracket_depth--;
    return token & QUEUED_TOKEN_MASK;
}

// The lexer state stays as it is, so the caller has to set one: leave_level copies back the outer
// level's straight after.
void drop_pending_tokens(parser_state& p) {
    while (p.queued_count > 0) {
        I32 token = p.queued_types[--p.queued_count] & QUEUED_TOKEN_MASK;
        if (grammar::token_holds_op(token)) free_stray_op(p.queued_values[p.queued_count].op);
    }
    if (p.pending_op) free_stray_op(std::exchange(p.pending_op, nullptr));
    release(std::exchange(p.quote_text, nullptr));
    release(std::exchange(p.sub_replacement, nullptr));
    p.pending_ident = 0;
}

// The stack doubles at every power of two from half its first size on, so it needs no record of its capacity.
void push_bracket(U8 expectation_after) {
    parser_state& p = *VK_parser;
    U32 depth = p.bracket_depth++;
    // A first size of 100 would grow at depth 64 to 128 entries and at depth 128 to 256. Coming
    // back up through a lower power may shrink the block, but the entries above depth are dead by
    // then.
    if (depth > BRACKET_STACK_SIZE / 2 && std::has_single_bit(depth))
        p.bracket_stack = reallocate(p.bracket_stack, 2 * depth);
    p.bracket_stack[depth] = expectation_after;
}

// An opening bracket is taken off the counts until it is read again.
void Vesk_yyunlex() {
    parser_state& p = *VK_parser;
    I32 token = std::exchange(p.lookahead, T_NONE);
    if (token == T_NONE || token == T_END_OF_INPUT) return;

    if (token == '{' || token == '[' || token == T_ANON_HASH) {
        // The entry's expectation travels in the token's upper bits, since its slot may be
        // overwritten before pop_queued_token pushes it again.
        U8 bracket = p.bracket_stack[--p.bracket_depth];
        token |= QUEUED_PUSH_BRACKET | QUEUED_COUNT_OPEN | bracket << QUEUED_BRACKET_SHIFT;
    } else if (token == '(') {
        token |= QUEUED_COUNT_OPEN;
    }
    if (token & QUEUED_COUNT_OPEN) p.all_bracket_depth--;
    S_push_next_token(token, p.lookahead_value);
}

void Vesk_munge_qwlist_to_paren_list(OP* list) {
    S_push_next_token(')' | QUEUED_COUNT_CLOSE);
    if (list->is(OP_STUB)) {
        Vesk_op_free(list);
    } else {
        push_op_token(T_TERM, list);
    }
    S_push_next_token('(' | QUEUED_COUNT_OPEN);
    Vesk_ck_warner_d(WARN_DEPRECATED, "Use of qw(...) as parentheses is deprecated");
}

// ---- Words

SV* S_source_text_sv(std::string_view text) {
    return new_string(text, !is_all_ascii(text) && utf8_source() && is_valid_utf8(text));
}

char* S_force_word_token(char* start, I32 token, U32 flags) {
    parser_state& p = *VK_parser;
    start = S_skip_space(start);
    bool at_word = starts_identifier(start) || (flags & WORD_WITH_PACKAGE && *start == ':') ||
                   (flags & WORD_LEADING_TICK && *start == '\'');
    if (!at_word) return start;

    STRLEN length;
    char* s = S_scan_word_chars(start, p.token_buffer, flags & WORD_WITH_PACKAGE, length);
    std::string_view word{p.token_buffer, length};
    if (word.empty() || (flags & WORD_UNLESS_KEYWORD && keyword_of(word))) return start;

    if (token == T_METHOD_INDIRECT) {
        s = S_skip_space(s);
        // This must come before the word is queued, because the first push copies expecting into
        // deferred_expect for use once the queue runs dry.
        p.expecting = *s == '(' ? EXPECT_TERM : EXPECT_OPERATOR;
    }
    push_op_token(token, new_bareword_op(S_source_text_sv(word)));
    return s;
}

void S_force_ident_token(const char* name, char sigil) {
    if (!*name) return;
    OP* op = new_constant_op(new_string(name, utf8_source()));
    push_op_token(T_BAREWORD, op);
    if (!sigil) return;
    op->private_bits = OpPrivate::ENTERED;
    find_glob(name, mention_flags(), slot_of_sigil(sigil));
}

// ---- Versions

NV Vesk_str_to_version(SV* sv) {
    std::string_view text = sv->text();
    const U8* s = as_bytes(text.data());
    const U8* end = s + text.size();
    long double version = 0;
    // Each character counts a thousandth of the one before: v5.18.2 holds 5, 18 and 2, giving 5 +
    // 0.018 + 0.000002 = 5.018002. An empty string gives 0.
    for (long double divisor = 1; s < end; divisor *= 1000)
        version += (sv->is_utf8() ? utf8_next(s, end) : *s++) / divisor;
    return static_cast<NV>(version);
}

static void restore_numeric_locale(void* name) {
    setlocale(LC_NUMERIC, static_cast<char*>(name));
    Vesk_mfree(name);
}

// A v-string gets its value as a number too.
static char* scan_version_literal(char* s, token_value& value) {
    enter_scope();
    // The name is copied because a later setlocale may overwrite the string it returned;
    // restore_numeric_locale frees the copy.
    call_at_scope_end(restore_numeric_locale, Vesk_savepv(setlocale(LC_NUMERIC, nullptr)));
    setlocale(LC_NUMERIC, "C");
    s = Vesk_scan_num(s, &value);
    leave_scope();

    SV* version = value.op->as<SVOP>()->sv;
    if (version->has(SvFlag::POK) && !version->has(SvFlag::IOK | SvFlag::NOK)) {
        version->upgrade(SvType::PVNV);
        version->nv() = Vesk_str_to_version(version);
        version->set_flags(SvFlag::NUMBER);
    }
    return s;
}

char* S_force_version_token(char* s, bool guessing) {
    s = S_skip_space(s);
    token_value version{};
    char* digits = s + (*s == 'v');
    if (is_digit(*digits)) {
        char next = digits[strspn(digits, "0123456789_.")];
        // Only a number that ends here is a version: "5.010;" qualifies, "5x" does not. When
        // guessing, "5x" queues nothing.
        if (!next || is_space(next) || is_one_of(next, ";{}")) {
            s = scan_version_literal(s, version);
        } else if (guessing) {
            return s;
        }
    }
    // Text that does not start with a digit gets here too, even when guessing, and queues the
    // token with an empty value.
    S_push_next_token(T_BAREWORD, version);
    return s;
}

char* S_force_strict_version_token(char* s) {
    s = skip_space(s);
    const char* error = nullptr;
    if (Vesk_prescan_version(s, true, &error, nullptr, nullptr, nullptr, nullptr) != s && !error) {
        SV* version = Vesk_sv_newmortal();
        s += Vesk_scan_version(s, version, false) - s;
        // The scanned version is mortal, so the op gets a copy of its own.
        push_op_token(T_BAREWORD, new_constant_op(Vesk_newSVsv(version)));
        return s;
    }

    s = S_skip_space(s);
    if (is_one_of(*s, ";{}")) {
        push_op_token(T_BAREWORD, nullptr);
    } else {
        VK_parser->read_point = s;
        if (error) Vesk_yyerror(error);
    }
    return s;
}

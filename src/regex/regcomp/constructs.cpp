// All that can follow an opening parenthesis: groups, assertions, calls, modifiers, verbs, code blocks and
// conditionals.
#include "regex/regcomp/compiler.h"

// Parses what an opening parenthesis introduces, choosing by the characters after it, and returns
// the first node with its traits. The same code serves sizing and emitting: while sizing, nodes
// are only counted and share one dummy, group lookups by name give null and slot numbers are 0, so
// nothing may be read back from them. Groups are handed to parse_group; calls, verbs, code blocks
// and conditionals are built here and chained with S_link_tail. The functions share the cursor and
// the current flags, so each must leave both right for the text that follows.
PatternPiece PatternCompiler::parse_parenthesis() {
    const char* opening = ++cursor;
    if (take('*')) return parse_verb();
    if (take('?')) return parse_extension(opening);
    return parse_group(GroupKind::capture, opening);
}

// After "(?".
PatternPiece PatternCompiler::parse_extension(const char* opening) {
    if (at_end()) fail("Sequence (? incomplete");
    // A minus is ambiguous: (?-1) is a call but (?-i) switches a modifier off, so the next
    // character decides. Looking one ahead is possible at the end because the text has its own
    // NUL.
    if (is_digit(*cursor) || at('R') || at('+') || (at('-') && is_digit(cursor[1]) && cursor[1] != '0')) {
        return parse_numbered_call();
    }
    switch (*cursor++) {
        case ':': return parse_group(GroupKind::plain, opening);
        case '|': return parse_group(GroupKind::branch_reset, opening);
        case '>': return parse_group(GroupKind::atomic, opening);
        case '=': return parse_group(GroupKind::ahead, opening);
        // An empty negative lookahead can never succeed, so a single failing node replaces the
        // group.
        case '!': return at(')') ? finish_atom(Node::OPFAIL, 0) : parse_group(GroupKind::not_ahead, opening);
        case '<':
            if (take('=')) return parse_group(GroupKind::behind, opening);
            if (take('!')) return parse_group(GroupKind::not_behind, opening);
            return parse_named_group('>', opening);
        case '\'': return parse_named_group('\'', opening);
        case 'P': return parse_p_extension(opening);
        case '&': return parse_named_call();
        case '(': return parse_conditional(opening);
        case '{': return {parse_code_block()};
        case '?': {
            if (!take('{')) fail_sequence(opening);
            re_node* logical = S_emit_node(Node::LOGICAL);
            logical->flags = static_cast<U8>(Logical::postponed);
            S_link_tail(logical, parse_code_block());
            return {logical, PatternPiece::DEFERRED};
        }
        case '$':
        case '@': fail("Sequence (?%c...) not implemented", cursor[-1]);
        // Gives back the character that the switch consumed, since it is the first modifier.
        default: cursor--; return parse_modifiers(opening);
    }
}

PatternPiece PatternCompiler::parse_p_extension(const char* opening) {
    if (take('<')) return parse_named_group('>', opening);
    if (take('=')) return parse_named_reference(opening, ')');
    if (take('>')) return parse_named_call();
    fail_sequence(opening);
}

static void add_group_to_name(HV* names, SV* name, I32 group) {
    // One value carries two things: its string is a packed array of I32 group numbers, and its
    // integer is their count. A name used for groups 1 and 3 ends with two packed numbers and a
    // count of 2.
    SV* groups = names->fetch_entry(name, true)->value;
    if (!groups->has(SvFlag::POK)) {
        groups->upgrade(SvType::PVNV);
        groups->set_text("");
        groups->iv() = 0;
    }
    // Sizing may run more than once and meets the same groups each time; without this check they
    // would be listed again.
    if (std::ranges::count(groups_of_name(groups), group)) return;
    groups->append(raw_bytes(group));
    groups->iv()++;
    groups->set_flags(SvFlag::INTEGER);
}

PatternPiece PatternCompiler::parse_named_group(char terminator, const char* opening) {
    SV* name = reg_scan_name();
    if (name->cur() == 0) fail_sequence(opening);
    if (!take(terminator)) fail("Sequence (?%c... not terminated", terminator == '>' ? '<' : terminator);
    // Names are gathered while sizing so that the emitting pass can resolve a reference to a group
    // further on. The number must be read here, before parse_group uses it up.
    if (!emitting()) {
        if (!names) names = release_at_scope_end(new_hash());
        bool was_tainted = std::exchange(VK_tainted, false);  // group numbers are not data
        add_group_to_name(names, name, next_group);
        VK_tainted = was_tainted;
    }
    return parse_group(GroupKind::capture, opening);
}

PatternPiece PatternCompiler::parse_numbered_call() {
    if (take('R') || take('0')) {
        if (!at(')')) fail_pattern("Sequence (?R) not terminated");
        seen |= Seen::RECURSION;
        return finish_atom(Node::GOSTART, PatternPiece::DEFERRED);
    }
    bool backward = take('-');
    bool forward = take('+');
    if (!is_digit(*cursor) || at('0')) {
        cursor++;
        fail("Illegal pattern");
    }
    I32 group = take_number();
    // next_group is the number the next group to open will get. After two groups it is 3, so (?-1)
    // means 2 and (?+1) means 3; (?-3) gives 0 and is rejected below.
    if (backward) group = next_group - group;
    if (forward) group += next_group - 1;
    // The upper limit is checked only when emitting, as the total is unknown before. Without a
    // closing parenthesis the check is left out, and emit_call reports that error instead.
    if (at(')') && (group < 1 || (emitting() && static_cast<U32>(group) > group_count))) {
        cursor++;
        fail("Reference to nonexistent group");
    }
    return emit_call(group);
}

PatternPiece PatternCompiler::parse_named_call() {
    SV* groups = groups_named(reg_scan_name());
    // When several groups share the name, the call goes to the first one recorded.
    return emit_call(groups ? groups_of_name(groups).front() : 0);
}

PatternPiece PatternCompiler::emit_call(U32 group) {
    if (!at(')')) fail("Expecting close bracket");
    seen |= Seen::RECURSION;
    PatternPiece call = finish_atom(Node::GOSUB, PatternPiece::DEFERRED);
    call.node->arg() = group;
    return call;
}

namespace {

// The letters of (?flags) and (?flags:...), as far as they have been read.
struct ModifierList {
    PatternCompiler& compiler;
    // After a caret neither "-" nor "d" is accepted, for the defaults are already in force.
    bool after_caret;
    bool negated = false;
    char charset_letter = 0;
    bool warned_g = false;
    bool warned_o = false;
    bool warned_c = false;

    bool apply(char letter);
    void choose_charset(char letter, Charset charset);
    void warn_useless(char letter);
};

}  // namespace

void ModifierList::choose_charset(char letter, Charset charset) {
    if (negated) compiler.fail("Regexp modifier \"%c\" may not appear after the \"-\"", letter);
    // For "aa", the first letter selects ascii and the second finds it and selects ascii_strict; a
    // third fails. The current set is consulted only after an "a" in this same list, so an
    // inherited ascii_strict does not count.
    if (charset_letter == 'a' && letter == 'a') {
        if (compiler.charset() == Charset::ascii_strict) {
            compiler.fail("Regexp modifier \"%c\" may appear a maximum of twice", letter);
        }
        charset = Charset::ascii_strict;
    } else if (charset_letter == letter) {
        compiler.fail("Regexp modifier \"%c\" may not appear twice", letter);
    } else if (charset_letter) {
        compiler.fail("Regexp modifiers \"%c\" and \"%c\" are mutually exclusive", charset_letter, letter);
    }
    charset_letter = letter;
    compiler.flags = with_charset(compiler.flags, charset);
}

// g, o and c belong to the operator.
void ModifierList::warn_useless(char letter) {
    bool& warned = letter == 'g' ? warned_g : letter == 'o' ? warned_o : warned_c;
    // Limited to the first pass, or each repeated parse would warn again.
    if (std::exchange(warned, true) || !compiler.first_pass()) return;
    const char* opening = negated ? "?-" : "?";
    const char* negation = negated ? "don't " : "";
    if (letter == 'c') {
        // The message already covers /gc, so a "g" after "c" stays silent: (?cg) warns once, but
        // (?gc) twice.
        warned_g = true;
        compiler.warn("Useless (%sc) - %suse /gc modifier", opening, negation);
    } else {
        compiler.warn("Useless (%s%c) - %suse /%c modifier", opening, letter, negation, letter);
    }
}

// False when the letter has no place here.
bool ModifierList::apply(char letter) {
    switch (letter) {
        case 'm':
        case 's':
        case 'i':
        case 'x': {
            // A letter's position in LETTERS is its bit number, the same pairing that
            // write_wrapped_text uses to spell the flags.
            U32 flag = 1u << std::string_view(PatternFlag::LETTERS).find(letter);
            compiler.flags = negated ? compiler.flags & ~flag : compiler.flags | flag;
            return true;
        }
        case 'p':
            // Recorded for the whole pattern and not in the flags, so the end of a group does not
            // undo it.
            if (!negated) compiler.seen |= Seen::KEEPCOPY;
            if (negated && compiler.first_pass()) compiler.warn("Useless use of (?-p)");
            return true;
        case 'l': choose_charset(letter, Charset::locale); return true;
        case 'u': choose_charset(letter, Charset::unicode); return true;
        case 'a': choose_charset(letter, Charset::ascii); return true;
        case 'd':
            if (!after_caret) choose_charset(letter, compiler.default_charset());
            return !after_caret;
        case 'g':
        case 'o':
        case 'c': warn_useless(letter); return true;
        // What follows the minus may be warned about afresh; a second minus is refused.
        case '-': warned_g = warned_o = warned_c = false; return !after_caret && !std::exchange(negated, true);
        default: return false;
    }
}

// (?flags) holds to the end of the enclosing group, which restores the flags.
PatternPiece PatternCompiler::parse_modifiers(const char* opening) {
    // Saved first because the letters change the flags in place. For (?i:...) the group is parsed
    // with the new flags and given these as the outer ones.
    U32 outer_flags = flags;
    ModifierList modifiers{*this, take('^')};
    if (modifiers.after_caret) flags = with_charset(flags & ~PatternFlag::STANDARD, default_charset());
    while (!at(')') && !at(':')) {
        if (at_end()) fail_sequence(opening);
        if (!modifiers.apply(*cursor++)) {
            // Steps back so that fail_sequence can take the whole character, which may be several
            // bytes long in UTF-8.
            cursor--;
            fail_sequence(opening);
        }
    }
    if (at(')')) {
        S_next_token();
        return {};
    }
    cursor++;
    return parse_group(GroupKind::plain, opening, outer_flags);
}

static std::optional<Node> verb_named(std::string_view name) {
    if (name.empty() || name == "MARK") return Node::MARKPOINT;
    if (name == "F" || name == "FAIL") return Node::OPFAIL;
    if (name == "ACCEPT") return Node::ACCEPT;
    if (name == "COMMIT") return Node::COMMIT;
    if (name == "PRUNE") return Node::PRUNE;
    if (name == "SKIP") return Node::SKIP;
    if (name == "THEN") return Node::CUTGROUP;
    return {};
}

// After "(*".
PatternPiece PatternCompiler::parse_verb() {
    const char* closing = find(')');
    std::string_view text(cursor, closing ? closing : end);
    std::string_view name = text.substr(0, text.find(':'));
    // The minimum covers a verb with no colon: for "PRUNE" the start would be 6 in a text of 5.
    // "PRUNE:x" yields "x", while "PRUNE:" yields an empty argument and counts as having none.
    std::string_view argument = text.substr(std::min(name.size() + 1, text.size()));
    cursor = closing ? closing + 1 : end;
    if (!closing) fail(name == text ? "Unterminated verb pattern" : "Unterminated verb pattern argument");

    int length = name.size();
    std::optional<Node> type = verb_named(name);
    if (!type) fail("Unknown verb pattern '%.*s'", length, name.data());
    // Inside a capture group ACCEPT has open groups to close, and its argument word holds the
    // outermost one's number; hence it can take no text argument there.
    bool closes_groups = type == Node::ACCEPT && outermost_open_group;
    if (argument.empty() && type == Node::MARKPOINT)
        fail("Verb pattern '%.*s' has a mandatory argument", length, name.data());
    if (!argument.empty() && (type == Node::OPFAIL || closes_groups)) {
        fail("Verb pattern '%.*s' may not have an argument", length, name.data());
    }

    if (!closes_groups) seen |= Seen::VERB;
    if (type == Node::CUTGROUP) seen |= Seen::CUTGROUP;
    re_node* verb = S_emit_node(*type);
    if (type == Node::ACCEPT) {
        verb->arg() = outermost_open_group;
    } else if (argument.empty()) {
        verb->flags = UNNAMED_VERB;
    } else {
        verb->arg() = add_value_slot(mortal_string(argument, utf8));
    }
    // The cursor already stands after the parenthesis, so S_next_token would skip a character too
    // many.
    skip_ignorable();
    return {verb};
}

// Returns the first of the block's three slots.
U32 PatternCompiler::compile_code_block(std::string_view code) {
    enter_scope();
    Vesk_save_re_context();
    OP* root = nullptr;
    AV* pad = nullptr;
    OP* first = Vesk_sv_compile_2op_is_broken(release_at_scope_end(new_string(code, utf8)), &root, "re", &pad);
    // The three slots must be added one after another in this order, since only the first number
    // is kept in the node. This runs only when emitting, as there is no program to hold them
    // earlier.
    U32 slot = S_add_data_slots(*program, SlotType::block_start, first);
    S_add_data_slots(*program, SlotType::block_root, root);
    S_add_data_slots(*program, SlotType::block_pad, pad);
    leave_scope();
    return slot;
}

// After the opening brace.
re_node* PatternCompiler::parse_code_block() {
    const char* code = cursor;
    // Counts braces without regard to the code's own quoting; only a backslash hides one. On
    // success the cursor ends just after the closing brace, and running out of text leaves it at
    // the NUL, which the next test rejects.
    for (U32 depth = 1; depth > 0 && !at_end(); cursor++) {
        if (at('{')) depth++;
        if (at('}')) depth--;
        if (at('\\') && cursor + 1 < end) cursor++;
    }
    if (!at(')')) {
        cursor = code;
        fail("Sequence (?{...}) not terminated or not {}-balanced");
    }

    seen |= Seen::EVAL;
    code_blocks++;
    // These checks belong to sizing so that a refused block stops the pattern before the emitting
    // pass compiles any code, which could already run a BEGIN.
    if (!emitting()) {
        bool in_program_text = VK_curcop == &VK_compiling;
        if (!in_program_text && static_cast<I32>(code_blocks) > allowed_code_blocks) {
            fail_pattern("Eval-group not allowed at runtime, use re 'eval'");
        }
        if (VK_tainting && VK_tainted) fail_pattern("Eval-group in insecure regular expression");
        if (in_program_text) VK_cv_has_eval = true;
    }
    // The range stops before the closing brace. While sizing, slot 0 stands in and the node takes
    // the same number of words.
    re_node* block = S_emit_node_arg(Node::EVAL, emitting() ? compile_code_block({code, cursor - 1}) : 0);
    S_next_token();
    return block;
}

// An assertion or a code block, whose outcome LOGICAL turns into the condition.
re_node* PatternCompiler::parse_logical_condition() {
    const char* opening = cursor++;
    re_node* logical = S_emit_node(Node::LOGICAL);
    logical->flags = static_cast<U8>(Logical::condition);
    // "!" is handled apart because parse_extension would turn an empty (?!) into OPFAIL, and here
    // an assertion is wanted. Either call also consumes the condition's closing parenthesis.
    S_link_tail(logical, take('!') ? parse_group(GroupKind::not_ahead, opening).node : parse_extension(opening).node);
    return logical;
}

re_node* PatternCompiler::parse_simple_condition() {
    if (at('<') || at('\'')) {
        char quote = *cursor++;
        SV* name = reg_scan_name();
        if (name->cur() == 0 || !take(quote == '<' ? '>' : quote)) fail("Sequence (?(%c... not terminated", quote);
        // While sizing the lookup gives null and the slot 0; an unknown name is therefore reported
        // only in the emitting pass.
        return S_emit_node_arg(Node::NGROUPP, add_value_slot(groups_named(name)));
    }
    if (take("DEFINE")) return S_emit_node(Node::DEFINEP);
    // Must be tried before the plain "R", which would otherwise match first and leave the "&"
    // behind.
    if (take("R&")) {
        SV* groups = groups_named(reg_scan_name());
        return S_emit_node_arg(Node::INSUBP, groups ? groups_of_name(groups).front() : 0);
    }
    // With no digits the number is 0, so (?(R)...) gets argument 0 and (?(R2)...) gets 2.
    if (take('R')) return S_emit_node_arg(Node::INSUBP, take_number());
    if (is_digit(*cursor) && !at('0')) return S_emit_node_arg(Node::GROUPP, take_number());
    if (take('?')) fail("Sequence (? incomplete");
    fail("Unknown switch condition (?(%.2s", cursor);
}

// From after "(?(" to after the condition's closing parenthesis.
re_node* PatternCompiler::parse_condition() {
    if (at("?=") || at("?!") || at("?<=") || at("?<!") || at("?{")) return parse_logical_condition();
    re_node* condition = parse_simple_condition();
    if (!at(')')) {
        cursor++;
        fail("Switch condition not recognized");
    }
    S_next_token();
    return condition;
}

// condition IFTHEN yes LONGJMP [IFTHEN no] TAIL. The chain runs through the IFTHENs, whose operands are the branches.
PatternPiece PatternCompiler::parse_conditional(const char* opening) {
    U32 outer_flags = flags;
    // Looked at now because parse_condition moves the cursor past the word.
    bool defines = at("DEFINE");
    re_node* condition = parse_condition();
    S_link_tail(condition, S_emit_node(Node::IFTHEN));
    PatternPiece yes = parse_branch();
    S_link_tail(yes.node, S_emit_node(Node::LONGJMP));

    PatternPiece no;
    if (take('|')) {
        if (defines) fail("(?(DEFINE)....) does not allow branches");
        // Linking from the condition walks to the chain's end, so this node becomes the successor
        // of the first IFTHEN, where a false condition continues.
        S_link_tail(condition, S_emit_node(Node::IFTHEN));
        no = parse_branch();
    }
    if (take('|')) fail("Switch (?(condition)... contains too many branches");
    if (!at(')')) {
        cursor = opening;
        fail("Unmatched (");
    }

    re_node* tail = S_emit_node(Node::TAIL);
    // Closes the chain of IFTHENs; with no second branch, a false condition leads straight here.
    // The yes branch arrives through its LONGJMP instead, which keeps it out of the no branch.
    S_link_tail(condition, tail);
    S_link_tail(yes.node, tail);
    if (no.node) S_link_tail(no.node, tail);
    // The branches are parsed without parse_group, so a modifier such as (?i) inside one must be
    // undone here.
    flags = outer_flags;
    S_next_token();
    return {condition, (yes.traits | no.traits) & ~PatternPiece::ONECHAR};
}

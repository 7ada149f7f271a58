// The upper levels of the pattern grammar: a group is alternatives, an alternative is pieces, and a piece is an atom
// with its quantifier.
#include "regex/regcomp/compiler.h"

// Beyond this maximum, repeating something empty deserves a warning.
static constexpr U32 MANY_REPEATS = REPEAT_UNBOUNDED / 3;

void PatternCompiler::parse(Pass which, U32 pattern_flags) {
    pass = which;
    cursor = reread_end = start;
    flags = pattern_flags;
    seen = size = long_jump_words = outermost_open_group = lookbehind_depth = code_blocks = costly = 0;
    next_group = 1;

    parse_alternatives(GroupKind::whole_pattern, 0);
    if (take(')')) fail("Unmatched )");
    if (!at_end()) fail_pattern("Junk on end of regexp");
    group_count = next_group - 1;
}

// From the start of a group's body to after its closing parenthesis. `opening` is just after the opening one.
PatternPiece PatternCompiler::parse_group(GroupKind kind, const char* opening, U32 outer_flags) {
    bool behind = kind == GroupKind::behind || kind == GroupKind::not_behind;
    if (behind) seen |= Seen::LOOKBEHIND;
    lookbehind_depth += behind;

    U32 group = kind == GroupKind::capture ? next_group++ : 0;
    re_node* open = group ? S_emit_node_arg(Node::OPEN, group) : nullptr;
    U32 outer_open_group = outermost_open_group;
    if (!outer_open_group) outermost_open_group = group;

    PatternPiece body = parse_alternatives(kind, group);
    if (open) {
        S_link_tail(open, body.node);
        body.node = open;
    }

    if (kind == GroupKind::atomic) {
        wrap_in_assertion(body.node, Node::SUSPEND, false);
    } else if (kind >= GroupKind::ahead) {
        bool positive = kind == GroupKind::ahead || kind == GroupKind::behind;
        wrap_in_assertion(body.node, positive ? Node::IFMATCH : Node::UNLESSM, behind);
        body.traits &= ~PatternPiece::WIDTH;
    }
    if (kind != GroupKind::plain) body.traits &= ~PatternPiece::ONECHAR;

    outermost_open_group = outer_open_group;
    lookbehind_depth -= behind;
    flags = outer_flags;
    if (!at(')')) {
        cursor = opening;
        fail("Unmatched (");
    }
    S_next_token();
    return body;
}

re_node* PatternCompiler::emit_group_end(GroupKind kind, U32 group) {
    switch (kind) {
        case GroupKind::whole_pattern: return S_emit_node(Node::END);
        case GroupKind::capture: return S_emit_node_arg(Node::CLOSE, group);
        case GroupKind::plain:
        case GroupKind::branch_reset: return S_emit_node(Node::TAIL);
        default: return S_emit_node(Node::SUCCEED);
    }
}

// The branches are chained to each other and the last to the group's end, where each one's operand leads as well.
PatternPiece PatternCompiler::parse_alternatives(GroupKind kind, U32 group) {
    U32 first_group = next_group;
    PatternPiece all = parse_branch();
    if (!at('|')) {
        S_link_tail(all.node, emit_group_end(kind, group));
        return all;
    }

    Node branch_type = long_jumps ? Node::BRANCHJ : Node::BRANCH;
    S_insert_node(branch_type, all.node);
    all.node->flags = FIRST_BRANCH;
    long_jump_words++;

    re_node* last = all.node;
    U32 groups_reached = next_group;
    while (take('|')) {
        if (long_jumps) S_link_tail(last->operand(), S_emit_node(Node::LONGJMP));
        long_jump_words += 3;
        if (kind == GroupKind::branch_reset) next_group = first_group;
        re_node* branch = S_emit_node(branch_type);
        S_link_tail(std::exchange(last, branch), branch);
        all.traits |= parse_branch().traits;
        groups_reached = std::max(groups_reached, next_group);
    }
    next_group = groups_reached;

    re_node* group_end = emit_group_end(kind, group);
    S_link_tail(last, group_end);
    if (emitting()) {
        for (re_node* branch = all.node; branch != group_end; branch = branch->successor()) {
            S_link_tail(branch->operand(), group_end);
        }
    }
    all.traits &= ~PatternPiece::ONECHAR;
    return all;
}

// The body ends in SUCCEED. How far a lookbehind reaches is for the optimiser to fill in.
void PatternCompiler::wrap_in_assertion(re_node* body, Node type, bool behind) {
    S_insert_node(type, body);
    body->flags = behind;
    S_link_tail(body, S_emit_node(Node::TAIL));
}

PatternPiece PatternCompiler::parse_branch() {
    check_stack_room();
    skip_ignorable();
    PatternPiece branch;
    re_node* previous = nullptr;
    while (!at_end() && !at('|') && !at(')')) {
        PatternPiece piece = parse_piece();
        if (!piece.node) continue;
        if (previous) {
            S_link_tail(previous, piece.node);
            branch.traits = (branch.traits | piece.traits) & ~PatternPiece::ONECHAR;
            costly++;
        } else {
            branch = piece;
        }
        previous = piece.node;
    }
    if (!branch.node) branch.node = S_emit_node(Node::NOTHING);
    return branch;
}

// {n}, {n,} and {n,m}, with the cursor after the brace.
void PatternCompiler::parse_braced_counts(U32& min, U32& max) {
    const char* counts = cursor;
    min = take_number();
    bool open_ended = take(',') && at('}');
    if (!open_ended) max = at('}') ? min : take_number();
    if (!open_ended && max >= REPEAT_UNBOUNDED) {
        cursor = counts;
        fail("Quantifier in {,} bigger than %d", int(REPEAT_UNBOUNDED - 1));
    }
}

// A quantifier followed by ? takes as little as it can; followed by +, it never gives back what it took.
void PatternCompiler::apply_quantifier_mode(const PatternPiece& atom) {
    if (at('?')) {
        S_next_token();
        S_insert_node(Node::MINMOD, atom.node);
        S_link_tail(atom.node, atom.node + 1);
    } else if (at('+')) {
        S_next_token();
        S_link_tail(atom.node, S_emit_node(Node::SUCCEED));
        wrap_in_assertion(atom.node, Node::SUSPEND, false);
    }
}

PatternPiece PatternCompiler::parse_piece() {
    const char* piece_start = cursor;
    PatternPiece atom = parse_atom();
    if (!atom.node || !at_quantifier()) return atom;

    U32 min = at('+');
    U32 max = at('?') ? 1 : REPEAT_UNBOUNDED;
    bool is_braced = take('{');
    if (is_braced) parse_braced_counts(min, max);
    S_next_token();
    if (max < min) fail("Can't do {n,m} with n > m");
    emit_repeat(atom, min, max, is_braced);

    if (emitting() && max > MANY_REPEATS && !(atom.traits & (PatternPiece::WIDTH | PatternPiece::DEFERRED))) {
        warn("%.*s matches null string many times", int(cursor - piece_start), piece_start);
    }

    apply_quantifier_mode(atom);
    if (at_quantifier()) {
        cursor++;
        fail("Nested quantifiers");
    }
    return {atom.node, max > 0 ? PatternPiece::WIDTH : 0u};
}

void PatternCompiler::emit_repeat(const PatternPiece& atom, U32 min, U32 max, bool is_braced) {
    constexpr U32 COSTLY_MAX = 1000;
    bool is_simple = atom.traits & PatternPiece::ONECHAR;
    if (is_simple && !is_braced && max == REPEAT_UNBOUNDED) {
        S_insert_node(min ? Node::PLUS : Node::STAR, atom.node);
        costly += 4 - min;
        return;
    }
    if (is_simple) {
        S_insert_node(Node::CURLY, atom.node);
        costly += costly / 2 + 2;
    } else {
        emit_general_loop(atom.node);
        costly += costly + 4;
    }
    costly = std::min(costly, COSTLY_MAX);
    atom.node->min_count() = min;
    atom.node->max_count() = max;
}

// CURLYX body WHILEM NOTHING; with long jumps, CURLYX NOTHING LONGJMP body WHILEM NOTHING, where CURLYX leads to the
// LONGJMP and the first NOTHING steps over it.
void PatternCompiler::emit_general_loop(re_node* body) {
    constexpr U16 OVER_LONGJMP = 3;
    long_jump_words += OVER_LONGJMP;
    S_link_tail(body, S_emit_node(Node::WHILEM));
    if (long_jumps) {
        S_insert_node(Node::LONGJMP, body);
        S_insert_node(Node::NOTHING, body);
        body->next = OVER_LONGJMP;
    }
    S_insert_node(Node::CURLYX, body);
    if (long_jumps) body->next = OVER_LONGJMP;
    S_link_tail(body, S_emit_node(Node::NOTHING));
}

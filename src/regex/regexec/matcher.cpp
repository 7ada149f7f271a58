// The matcher's main loop and stack, and the constructs on its main road: alternatives, repeats of one character, and
// assertions.
#include "regex/regexec/matcher.h"

#include <optional>

#include "regex/trie.h"

using Flow = PatternMatcher::Flow;

// With a code session the matcher uses the session's buffers, otherwise the shared VK_reg_state,
// which outlives it and lends its slabs and arrays to the next match.
PatternMatcher::PatternMatcher(const SubjectReader& subject, const U8* min_end, const U8* gpos, REGEXP* rx,
                               CodeSession* code_session)
    : SubjectReader(subject),
      min_end(min_end),
      gpos(gpos),
      buffers(code_session ? code_session->buffers : VK_reg_state),
      session(code_session),
      has_verbs(rx->fields().INTFLAGS & ProgramFlag::HAS_VERB) {
    // Zeroed, because a null prev marks the bottom of the stack for pop_for_failure, and a null
    // next the place where a slab must be added.
    if (!buffers.slabs) [[unlikely]]
        buffers.slabs = allocate_zeroed<regmatch_slab>();
    reserve_groups(rx->group_count());
    use_pattern(rx);
}

// Makes one attempt at one start. The position, the groups, the state stack and the chains are
// reset first, so the driver can call this repeatedly on one matcher.
bool PatternMatcher::S_try_match_at(const U8* start) {
    match_start = input_pos = start;
    scan = program->first_node();
    last_groups = {};
    parens_touched = 0;
    std::fill_n(offs + 1, group_count, re_offs{re_offs::UNSET, re_offs::UNSET});
    // Slabs that deeper attempts added stay linked behind the first and are used again.
    slab = buffers.slabs;
    top_state = slab->states;
    resume_chain = active_loop = active_call = active_mark = nullptr;

    // Captures saved during the attempt lie above this height and are dropped at the end, matched
    // or not.
    I32 height = VK_savestack_ix;
    bool matched = S_match_nodes();
    if (has_verbs) [[unlikely]]
        report_verbs(matched);
    if (matched) {
        // \K or ACCEPT inside a lookaround can leave the ends in any order.
        input_pos = std::max(input_pos, start);
        // std::clamp needs a lower bound that is not above the upper one, so input_pos is raised
        // first. With start at 5, input_pos at 3 and match_start at 7, both end up at 5.
        match_start = std::clamp(match_start, start, input_pos);
        if (session) [[unlikely]]
            keep_last_block_result();
    }
    unwind(height);
    return matched;
}

// Takes the next slab, whether kept from earlier matching or newly allocated. Only a new one sets
// has_grown_slabs, which makes the search trim the list afterwards.
void PatternMatcher::S_push_state_slab() {
    if (!slab->next) {
        slab->next = allocate<regmatch_slab>();
        slab->next->prev = slab;
        slab->next->next = nullptr;
        has_grown_slabs = true;
    }
    slab = slab->next;
    top_state = slab->states;
}

void S_free_state_slabs(regmatch_slab* last_kept) {
    // The list is cut before anything is freed, and the inner exchange reads each slab's link
    // before that slab goes.
    for (regmatch_slab* slab = std::exchange(last_kept->next, nullptr); slab;)
        Vesk_mfree(std::exchange(slab, slab->next));
}

// Drops every state above the last chained one, which may lie in an earlier slab; resume_chain
// must not be null. The popped state stays readable until the next push, and a handler may push it
// again as it stands.
regmatch_state& PatternMatcher::pop_chained() {
    while (resume_chain < slab->states || resume_chain >= std::end(slab->states)) slab = slab->prev;
    top_state = std::exchange(resume_chain, resume_chain->prev_resume);
    return *top_state;
}

// Null when no choice is left.
inline regmatch_state* PatternMatcher::pop_for_failure() {
    // A cut discards the plain choices, but chained states are still visited, as they may have
    // something to put back or may end the cut.
    if (cut_all) [[unlikely]]
        return resume_chain ? &pop_chained() : nullptr;
    if (top_state == slab->states) {
        if (!slab->prev) return nullptr;
        slab = slab->prev;
        // One past the last state, because the decrement below steps onto it.
        top_state = std::end(slab->states);
    }
    // A chained state popped this way must leave the chain too, or a later success would resume
    // it.
    if (--top_state == resume_chain) resume_chain = top_state->prev_resume;
    return top_state;
}

// Alternatives.

// The state is needed for a further alternative, to unset the groups of a failed one, and to catch (*THEN).
inline void PatternMatcher::push_alternation(Node kind, const re_node* node, U32 word, const U8* position) {
    new_state(node).alternation = {last_groups, word};
    // Under cut_all only chained states are popped, so a program with (*THEN) has to chain its
    // alternations to catch it. On success such a state just passes the result on.
    if (program_flags & ProgramFlag::HAS_CUTGROUP) {
        push_chained(kind, position);
    } else {
        push(kind, position);
    }
}

// A cut passes through an alternation, unless (*THEN) made it.
inline bool PatternMatcher::retries_alternation(const regmatch_state& state) {
    // This has effects, so it must run for a failed alternative even if no other is left. It
    // forgets the groups, then lifts the cut if (*THEN) made it; any other cut stays set for the
    // outer states.
    forget_groups_since(state.alternation.last_groups);
    if (cut_group) cut_all = cut_group = false;
    return !cut_all;
}

// Passes over, without pushing a state, a branch whose first node shows that it cannot begin here.
// A retry after the last branch finds no further one and fails.
inline Flow PatternMatcher::try_branch(const re_node* branch, const U8* position) {
    for (; branch->is_branch(); branch = branch->successor()) {
        const re_node* first = branch->operand();
        // An empty literal has no first character to judge by, so its branch is tried.
        bool tells_quickly = first->is_simple() || (first->kind() == Node::EXACT && first->literal_length() > 0);
        if (tells_quickly && !could_start(first, position)) continue;
        push_alternation(Node::BRANCH_next, branch, 0, position);
        return proceed(first, position);
    }
    return Flow::fail;
}

// Of the words that stand at the position, tries the first in the pattern's order after the one last tried.
Flow PatternMatcher::try_word(const re_node* node, U32 last_tried, const U8* position) {
    // Walks the trie once and keeps the lowest word number above last_tried. For ab|a|abc at the
    // text abcd, the first call finds three candidates and takes ab; a retry with last_tried 1
    // finds two and takes a; one with 2 finds only abc.
    const re_trie& trie = *program->slot<re_trie>(node->arg());
    U32 best = UV_MAX;
    U32 candidates = 0;
    const U8* best_end = nullptr;
    const U8* cursor = position;
    for (U32 state = re_trie::ROOT; state;) {
        // Alternatives spelled alike end in the same trie state and are linked as twins, each with
        // its own number.
        for (U32 word = trie.states[state].word; word; word = trie.words[word].twin) {
            if (word <= last_tried) continue;
            candidates++;
            if (word < best) {
                best = word;
                best_end = cursor;
            }
        }
        // A word that ends exactly at the end of the subject has been counted by now.
        if (cursor == subject_end) break;
        cursor = trie.spell(cursor, subject_end, subject_utf8, [&](U8 byte) { state = trie.follow(state, byte); });
    }
    if (candidates == 0) return Flow::fail;

    // A lone candidate needs a state only to undo groups or to catch (*THEN). UV_MAX then tells
    // resume_failure that another walk would find nothing.
    if (candidates > 1 || group_count > 0 || program_flags & ProgramFlag::HAS_CUTGROUP) {
        push_alternation(Node::TRIE_next, node, candidates > 1 ? best : UV_MAX, position);
    }
    return proceed(node->at(trie.words[best].jump), best_end);
}

// Repeats of one character.

// A loop that stands for its group's OPEN and CLOSE captures the last repetition, of `length` characters.
void PatternMatcher::set_repeated_group(const regmatch_state& state, const U8* position, U32 length) {
    // With a length of 1, a start at 4 and a position of 7, the group spans 6 to 7. With no
    // repetition it is unset. Either way parens_touched covers it, so later saves include it.
    U32 group = state.node->flags;
    parens_touched = std::max(parens_touched, group);
    if (position == state.repeat.start) {
        offs[group].end = re_offs::UNSET;
    } else {
        set_group(group, back_to_limit(position, length, state.repeat.start), position);
    }
}

void PatternMatcher::unset_repeated_group(const regmatch_state& state) {
    // Undoes set_repeated_group when what follows has failed, before another end is tried.
    offs[state.node->flags].end = re_offs::UNSET;
    forget_groups_since(state.repeat.last_groups);
}

// Greedy: gives characters back until what follows can begin.
inline Flow PatternMatcher::back_off(regmatch_state& state, const U8* position, bool must_step) {
    // For \w*c on abcd the run ends at 4. The follower c cannot begin at 4 or 3 but can at 2, so
    // the rest is tried there. If that fails, must_step gives up one more character before
    // testing; 1 and 0 do not fit either, and at fewest_end the repeat fails.
    const re_node* follower = state.repeat.follower;
    const U8* fewest_end = state.repeat.fewest_end;
    // CANY takes single bytes even in a UTF-8 subject, so they are given back as bytes.
    bool by_bytes = !subject_utf8 || state.repeat.operand->is(Node::CANY);
    for (; must_step || (follower && !could_start(follower, position)); must_step = false) {
        if (position <= fewest_end) return Flow::fail;
        position = by_bytes ? position - 1 : utf8_previous(position, fewest_end);
    }

    const re_node* node = state.node;
    if (node->is(Node::CURLYN)) set_repeated_group(state, position, 1);
    // At the fewest repeats nothing is left to give back, so no state is needed, except for
    // CURLYN, whose group must be unset if the rest fails.
    if (position > fewest_end || node->is(Node::CURLYN)) push(Node::CURLY_B_max, position);
    return proceed(node->at(node->next), position);
}

// Minimal: takes more characters until what follows can begin.
Flow PatternMatcher::creep_forward(regmatch_state& state, const U8* position, bool must_step) {
    // For a{1,3}?b on aaab the run starts with one a, and b cannot begin at 1 or 2, so the count
    // grows to 3 before the rest is tried at 3. If that fails, the count equals the maximum and
    // the repeat fails.
    const re_node* node = state.node;
    const re_node* follower = state.repeat.follower;
    U32 max = node->kind() == Node::CURLY && node->max_count() != REPEAT_UNBOUNDED ? node->max_count() : NO_LIMIT;
    for (; must_step || (follower && !could_start(follower, position)); must_step = false) {
        const re_node* operand = state.repeat.operand;
        if (state.repeat.count++ == max) return Flow::fail;
        position =
            operand->kind() == Node::REG_ANY ? match_type(operand->type, position) : match_one(operand, position);
        if (!position) return Flow::fail;
    }

    if (node->is(Node::CURLYN)) set_repeated_group(state, position, 1);
    push(follower ? Node::CURLY_B_min_known : Node::CURLY_B_min, position);
    return proceed(node->at(node->next), position);
}

inline Flow PatternMatcher::enter_repeat(const re_node* node, const U8* position) {
    regmatch_state& state = new_state(node);
    regmatch_state::Repeat& repeat = state.repeat;
    const re_node* rest = node->at(node->next);
    U32 min = node->is(Node::PLUS);
    U32 max = NO_LIMIT;
    // Kept before count_repeats moves the position, since giving back and the group's bounds are
    // measured from it.
    repeat.start = position;
    repeat.operand = node + 1;
    // A distance of 0 means that no follower is known, and then every end has to be tried.
    U32 distance = node->flags & FOLLOWER_DISTANCE;
    repeat.follower = distance ? node->at(distance) : nullptr;
    if (node->type >= Node::CURLY) {
        min = node->min_count();
        if (node->max_count() != REPEAT_UNBOUNDED) max = node->max_count();
        repeat.operand = node->operand();
    }
    // In a CURLYN the flags hold the group number, so the follower read from them above is
    // replaced here, and SEALED_RUN is not looked at below. The successor of the operand is the
    // repeated node itself, past the OPEN.
    if (node->is(Node::CURLYN)) {
        repeat.operand = node->operand()->successor();
        repeat.follower = find_follower(rest, false);
        repeat.last_groups = last_groups;
    }

    bool minimal = std::exchange(minimal_next, false);
    // A minimal repeat takes just its minimum now, and creep_forward adds the others one by one.
    repeat.count = count_repeats(repeat.operand, position, minimal ? min : max);
    if (repeat.count < min) return Flow::fail;
    if (minimal) return creep_forward(state, position, false);

    // The cases run from the narrowest range of ends to the widest. The larger fewest_end is, the
    // fewer shorter runs back_off will try.
    if (node->flags & SEALED_RUN && !node->is(Node::CURLYN)) {
        // Every shorter run would leave a character that the rest cannot begin with.
        repeat.fewest_end = position;
    } else if (repeat.count > min && rest->kind() == Node::EOL && !rest->is(Node::MEOL)) {
        // Only the last place, or the one before a final line feed, can be at the end.
        repeat.fewest_end = position - (position[-1] == '\n');
    } else if (position - repeat.start == static_cast<I32>(repeat.count)) {
        // As many bytes as characters means one byte each, so the minimum can be added directly: a
        // start at 2 and a minimum of 3 give 5.
        repeat.fewest_end = repeat.start + min;
    } else {
        repeat.fewest_end = S_utf8_hop_limited(repeat.start, min, position);
    }
    return back_off(state, position, false);
}

// Assertions and conditionals.

Flow PatternMatcher::enter_assertion(const re_node* node) {
    // The flag is consumed before the body runs, so that an assertion nested in it is not taken
    // for a condition.
    bool is_condition = std::exchange(logical, Logical::none) == Logical::condition;
    const U8* body_start = input_pos;
    if (I32 distance = node->flags) {
        // The distance counts characters, and fewer bytes than that cannot hold them. In UTF-8
        // enough bytes may still be too few characters: with a distance of 3, two characters of
        // two bytes pass this test and the hop below gives null. Either way a negative assertion
        // holds.
        if (input_pos - subject_start < distance) return conclude_assertion(node, is_condition, false, input_pos);
        body_start = subject_utf8 ? S_utf8_hop_or_null(input_pos, -distance, subject_start) : input_pos - distance;
        if (!body_start) return conclude_assertion(node, is_condition, false, input_pos);
    }
    new_state(node).is_condition = is_condition;
    // Chained, so that the SUCCEED at the end of the body comes back here and a cut inside the
    // body stops here. The position kept is that of the assertion, not where a lookbehind starts.
    push_chained(Node::IFMATCH_A, input_pos);
    return proceed(node->operand(), body_start);
}

// A cut ends at an assertion that turns its failure into something else.
Flow PatternMatcher::conclude_assertion(const re_node* node, bool is_condition, bool body_matched, const U8* position) {
    // UNLESSM turns the result round. As a condition, an assertion that does not hold still goes
    // on, with cond_result telling choose_conditional_branch which way to take.
    bool holds = body_matched != node->is(Node::UNLESSM);
    if (!holds && !is_condition) return Flow::fail;
    cond_result = holds;
    cut_all = cut_group = false;
    if (!node->successor()) Vesk_croak("corrupted regexp pointers");
    return proceed(node->successor(), position);
}

Flow PatternMatcher::choose_conditional_branch(const re_node* node) {
    // The way taken depends on more than the position, so the loops must not learn from a failure
    // as if it did not.
    postpone_cache();
    // When the condition is false, the successor is either a second IFTHEN, whose operand is the
    // other branch, or simply what follows the conditional.
    if (!cond_result) node = node->successor();
    return proceed(node->is(Node::IFTHEN) ? node->operand() : node, input_pos);
}

// Dispatch.

[[noreturn, gnu::cold]] static void croak_corrupted(const void* address, Node type) {
    // Written first, because the croak below does not return.
    VeskIO_printf(Vesk_error_stream(), "%lx %d\n", reinterpret_cast<UV>(address), static_cast<int>(type));
    Vesk_croak("regexp memory corruption");
}

// The nodes that run_nodes leaves to a function of their own.
Flow PatternMatcher::enter(const re_node* node) {
    using enum Node;
    switch (node->type) {
        case CURLYM: return enter_fixed_loop(node);
        case CURLYX: return enter_loop(node);
        case WHILEM: return iterate(node);
        case IFMATCH:
        case UNLESSM:
        case SUSPEND: return enter_assertion(node);
        case IFTHEN: return choose_conditional_branch(node);
        case LONGJMP: return proceed(node->successor(), input_pos);
        case EVAL: return enter_code_block(node);
        case GOSUB:
        case GOSTART: return enter_subpattern(node);
        case ACCEPT: return accept(node);
        case PRUNE:
        case MARKPOINT:
        case SKIP:
        case COMMIT:
        case CUTGROUP:
        case KEEPS: return enter_verb(node);
        default: croak_corrupted(node, node->type);
    }
}

// Runs from `scan` until something fails or ends. A node that makes no choice only moves the position, or sets it to
// null.
// NOLINTNEXTLINE(readability-function-size): one switch that only dispatches
inline Flow PatternMatcher::run_nodes() {
    // Works on local copies of scan and input_pos. They must be stored before a call that reads
    // the members, and loaded again after a Flow::proceed.
    const re_node* node = scan;
    const U8* position = input_pos;
    auto require = [&](bool condition) {
        if (!condition) position = nullptr;
    };

    for (;;) {
        // Stays empty for a node that only moves or tests the position; the step to the next node
        // is then made below.
        std::optional<Flow> flow;
        using enum Node;
        switch (node->type) {
            case EXACT: position = match_exact(node, position); break;
            case EXACTF:
            case EXACTFL:
            case EXACTFU:
            case EXACTFU_SS:
            case EXACTFU_TRICKYFOLD:
            case EXACTFA: position = match_folded_literal(node, position); break;
            case REG_ANY:
            case SANY:
            case CANY:
            case ALNUM:
            case ALNUMU:
            case ALNUMA:
            case NALNUM:
            case NALNUMU:
            case NALNUMA:
            case SPACE:
            case SPACEU:
            case SPACEA:
            case NSPACE:
            case NSPACEU:
            case NSPACEA:
            case DIGIT:
            case DIGITA:
            case NDIGIT:
            case NDIGITA:
            case VERTWS:
            case NVERTWS:
            case HORIZWS:
            case NHORIZWS: position = match_type(node->type, position); break;
            case ALNUML:
            case NALNUML:
            case SPACEL:
            case NSPACEL:
            case DIGITL:
            case NDIGITL: position = match_type_slowly(node->type, position); break;
            case ANYOF: position = match_class(node, position); break;
            case ANYOFV: position = S_class_test(node, position); break;
            case LNBREAK: position = match_line_break(position); break;
            case CLUMP: position = match_grapheme(position); break;
            case REF:
            case REFF:
            case REFFL:
            case REFFU:
            case REFFA:
            case NREF:
            case NREFF:
            case NREFFL:
            case NREFFU:
            case NREFFA: position = match_back_reference(node, position); break;

            case BOL:
            case SBOL: require(position == subject_start); break;
            case MBOL: require(at_line_start(position)); break;
            case EOS: require(position == subject_end); break;
            case EOL:
            case SEOL: require(at_end_or_final_newline(position)); break;
            case MEOL: require(at_line_end(position)); break;
            case GPOS: require(position == gpos); break;
            case BOUND:
            case BOUNDL:
            case BOUNDU:
            case BOUNDA:
            case NBOUND:
            case NBOUNDL:
            case NBOUNDU:
            case NBOUNDA: require(at_boundary(node, position)); break;
            case OPFAIL: return Flow::fail;

            case BACK:
            case NOTHING:
            case TAIL:
            case OPTIMIZED: break;
            // Acts on the next repeat, which resets it when it starts.
            case MINMOD: minimal_next = true; break;
            case LOGICAL: logical = static_cast<Logical>(node->flags); break;
            case GROUPP: cond_result = has_group(node->arg()); break;
            case NGROUPP: cond_result = S_first_set_named_group(node); break;
            case INSUBP: cond_result = in_called_group(node); break;
            // The body of a definition is thus passed over here and runs only when it is called.
            case DEFINEP: cond_result = false; break;

            case OPEN: open_group(node, position); break;
            case CLOSE: flow = close_group(node, position); break;

            case END: input_pos = position; return end_program();
            // Ends an inner body, not the program: the last chained state takes over, and min_end
            // is not checked.
            case SUCCEED: input_pos = position; return Flow::succeed;
            case STAR:
            case PLUS:
            case CURLY:
            case CURLYN: flow = enter_repeat(node, position); break;
            case BRANCH:
            case BRANCHJ: flow = try_branch(node, position); break;
            case TRIEC: flow = try_word_in_class(node, position); break;
            case TRIE: flow = try_word(node, 0, position); break;
            default:
                input_pos = position;
                flow = enter(node);
                break;
        }

        if (flow) {
            if (flow != Flow::proceed) return *flow;
            node = scan;
            position = input_pos;
        } else {
            // A null position must be caught before the step, as the next node would read from it.
            if (!position) return Flow::fail;
            // A distance of 0 would run the same node for ever.
            if (!node->next) [[unlikely]]
                Vesk_croak("corrupted regexp pointers");
            node += node->next;
        }
    }
}

inline Flow PatternMatcher::resume_failure(regmatch_state& state) {
    // Drops what was saved after this state was pushed. The general loops save captures just
    // before they push, so their entry is on top again when pop_captures runs below.
    unwind(state.save_mark);
    const re_node* node = state.node;
    const U8* position = state.input_pos;
    using enum Node;
    switch (state.state_kind + 1) {
        case BRANCH_next_fail: return retries_alternation(state) ? try_branch(node->successor(), position) : Flow::fail;
        case TRIE_next_fail:
            // The call comes first in the test because it must forget the groups and lift the cut
            // even when no word is left.
            if (!retries_alternation(state) || state.alternation.word == UV_MAX) return Flow::fail;
            return try_word(node, state.alternation.word, position);
        case CURLY_B_max_fail:
            if (node->is(CURLYN)) unset_repeated_group(state);
            return back_off(state, position, true);
        case CURLY_B_min_fail:
        case CURLY_B_min_known_fail:
            if (node->is(CURLYN)) unset_repeated_group(state);
            return creep_forward(state, position, true);
        case CURLYM_A_fail: return fixed_loop_body_failed(state);
        case CURLYM_B_fail:
            if (node->flags) unset_repeated_group(state);
            return fixed_loop_try_rest(state, position, true);
        case CURLYX_end_fail: active_loop = state.loop.outer_loop; return Flow::fail;
        case WHILEM_A_pre_fail:
        // Either the loop is still below its minimum, or it is minimal and has already tried what
        // follows, so a failed body leaves nothing else to try.
        case WHILEM_A_min_fail: pop_captures(); return undo_iteration(state);
        // A greedy loop that has reached its minimum can still stop here.
        case WHILEM_A_max_fail: pop_captures(); return loop_try_rest(state, position);
        case WHILEM_B_min_fail: pop_captures(); return loop_minimal_rest_failed(state);
        case WHILEM_B_max_fail: return undo_iteration(state);
        case IFMATCH_A_fail: return conclude_assertion(node, state.is_condition, false, position);
        case EVAL_AB_fail:
            leave_call_state(state);
            pop_captures();
            return Flow::fail;
        case COMMIT_next_fail:
        case MARKPOINT_next_fail:
        case SKIP_next_fail:
        case CUTGROUP_next_fail:
        case KEEPS_next_fail: return verb_failed(state);
        default: croak_corrupted(node, state.state_kind + 1);
    }
}

// A state whose handler proceeds takes the success as the end of its own body. The others put back
// what they changed and pass it on to the next chained state.
Flow PatternMatcher::resume_success(regmatch_state& state) {
    using enum Node;
    switch (state.state_kind) {
        case CURLYM_A: return fixed_loop_body_matched(state);
        case IFMATCH_A:
            // SUSPEND consumes what its body matched, while a lookaround goes on from where it
            // stood.
            return conclude_assertion(state.node, state.is_condition, true,
                                      state.node->is(SUSPEND) ? input_pos : state.input_pos);
        case BRANCH_next:
        case TRIE_next: break;
        // States come off latest first: a WHILEM_B makes its own loop active again, then that
        // loop's CURLYX_end hands over to the outer one.
        case CURLYX_end: active_loop = state.loop.outer_loop; break;
        case WHILEM_B_min:
        case WHILEM_B_max: active_loop = state.iteration.loop; break;
        case EVAL_AB: leave_call_state(state); break;
        case MARKPOINT_next: active_mark = state.verb.outer_mark; break;
        default: croak_corrupted(state.node, state.state_kind);
    }
    return Flow::succeed;
}

// Inside a call, END only returns to the caller. Elsewhere a match that stops short of min_end
// counts as a failure, so backtracking looks for a longer one: a*? on aa with min_end at 1 rejects
// the empty match and then takes one a.
inline Flow PatternMatcher::end_program() {
    if (active_call) [[unlikely]]
        return return_from_call();
    return input_pos < min_end ? Flow::fail : Flow::succeed;
}

// ACCEPT closes the groups that are open, up to the outermost or to the one being called. Theirs are the CLOSE nodes
// further on that no OPEN further on belongs to.
Flow PatternMatcher::accept(const re_node* node) {
    // In ((a)(*ACCEPT)b(c)) the walk meets the OPEN and CLOSE of group 3, which cancel out, and
    // then the CLOSE of group 1, which is set to end here. An argument of 0 means that no group is
    // open.
    U32 outermost = node->arg();
    for (U32 depth = 0; outermost && !node->is(Node::END); node = node->adjacent()) {
        if (node->is(Node::OPEN)) depth++;
        if (!node->is(Node::CLOSE)) continue;
        if (depth > 0) {
            depth--;
            continue;
        }
        U32 group = node->arg();
        set_group(group, buffers.paren_start_scratch[group], input_pos);
        if (group == outermost || (active_call && group == active_call->call.called_group)) break;
    }
    return end_program();
}

// Runs nodes until they fail or end. A failure resumes the latest state that has a choice left or
// something to undo; a success resumes the latest chained state and drops the states above it, so
// a finished assertion body is not tried again.
bool PatternMatcher::S_match_nodes() {
    for (Flow flow = Flow::proceed;;) {
        if (flow == Flow::proceed) {
            flow = run_nodes();
        } else if (flow == Flow::fail) {
            regmatch_state* state = pop_for_failure();
            if (!state) return false;
            flow = resume_failure(*state);
        } else {
            // With no chained state left, the success is that of the whole pattern.
            if (!resume_chain) return true;
            flow = resume_success(pop_chained());
        }
    }
}

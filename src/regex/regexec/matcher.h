// The backtracking matcher: a state machine that never recurses. It runs nodes until one fails or the program ends. A
// node that makes a choice pushes a state; a failure pops the top state and resumes it in its failure form.
//
// Some states must also hear of success, because they delimit something: an assertion, a loop, a call. Those are
// chained. A success pops straight to the innermost of them, dropping the choices above it, and so does a failure that
// a verb has turned into a cut. A popped state stays intact until the next push, which may simply put it back.
//
// Saved groups lie on the save stack, between the `local`s of code blocks, and resuming a state unwinds it to the
// height that it had at the push.
#pragma once

#include "regex/regexec/subject.h"

// What LASTPAREN and LASTCLOSEPAREN will be.
struct LastGroups {
    U32 highest;
    U32 latest;
};

struct regmatch_state {
    struct Alternation {
        LastGroups last_groups;
        U32 word;  // TRIE: the one being tried
    };
    // STAR, PLUS, CURLY, CURLYN and CURLYM.
    struct Repeat {
        const re_node* operand;
        const re_node* follower;
        const U8* start;
        const U8* fewest_end;  // greedy: where the minimum ends
        U32 count;
        U32 length;  // CURLYM: of one repetition, in characters
        LastGroups last_groups;
    };
    // CURLYX_end, which is also the record of the running loop.
    struct Loop {
        regmatch_state* outer_loop;
        const U8* last_iter_pos;
        I32 count;
        U32 group_floor;  // the groups up to this one need no saving
    };
    // The states of WHILEM.
    struct Iteration {
        regmatch_state* loop;
        const U8* saved_iter_pos;
        U32 cache_bit;    // to set if everything fails from here
        U32 cache_epoch;  // what the matcher's was then
    };
    // A call and its return alike: what to go back to when the state is popped.
    struct Call {
        regmatch_state* outer_call;
        regmatch_state* outer_loop;
        REGEXP* outer_pattern;
        U32 called_group;     // 0 for a whole pattern
        U32 stalled_callers;  // the running calls that began at the same place
    };
    struct Verb {
        regmatch_state* outer_mark;
        SV* label;
    };

    Node state_kind;
    bool minimal;       // quantifiers
    bool is_condition;  // IFMATCH_A
    const U8* input_pos;
    const re_node* node;  // the one that pushed it
    regmatch_state* prev_resume;
    I32 save_mark;
    union {
        Alternation alternation;
        Repeat repeat;
        Loop loop;
        Iteration iteration;
        Call call;
        Verb verb;
        const U8* kept_start;  // KEEPS_next
    };
};
static_assert(sizeof(regmatch_state) == 52);

struct regmatch_slab {
    regmatch_state states[78];
    regmatch_slab* prev;
    regmatch_slab* next;
};
static_assert(sizeof(regmatch_slab) == 4064);

// Frees the slabs after this one.
void S_free_state_slabs(regmatch_slab* last_kept);

// What a match needs when script code runs in the middle of it. It lives on the heap until its scope ends.
struct CodeSession {
    match_buffers buffers;  // its own: the code may match too
    PMOP engine_pmop;       // VK_curpm while a block runs
    PMOP* saved_curpm;
    SV* subject;  // counted; may be null
    I32 saved_pos;
    SV* outer_result;   // $^R as it was, counted
    AV* kept_patterns;  // postponed patterns whose verbs' names may outlive them
};

// Opens a scope, which the caller closes when the match is over, and makes the subject $_.
CodeSession* begin_code_session(SV* subject);

// What the cache of failed loops gives for a place it does not know.
inline constexpr U32 NO_CACHE_BIT = UV_MAX;

struct PatternMatcher : SubjectReader {
    enum class Flow {
        proceed,  // with `scan` at `input_pos`
        fail,
        succeed,  // the program, or the body of an assertion, has ended at `input_pos`
    };

    PatternMatcher(const SubjectReader& subject, const U8* min_end, const U8* gpos, REGEXP* rx,
                   CodeSession* code_session);

    // The whole search.
    const U8* min_end;
    const U8* gpos;
    match_buffers& buffers;
    CodeSession* session;  // null unless there are code blocks
    bool has_verbs;
    bool reached_loop_limit = false;
    bool has_grown_slabs = false;

    // What an attempt leaves: after a success the match, after a failure where the search may go on.
    const U8* match_start;
    const U8* input_pos;
    re_offs* offs;
    LastGroups last_groups;
    const U8* skip_to = nullptr;
    bool committed = false;

    bool S_try_match_at(const U8* start);

private:
    // The pattern being run, which a postponed pattern replaces for a while.
    REGEXP* pattern;
    U32 group_count;
    U32 program_flags;

    const re_node* scan;
    U32 parens_touched;  // no higher group has been opened

    regmatch_slab* slab;
    regmatch_state* top_state;  // the first free one
    regmatch_state* resume_chain;
    regmatch_state* active_loop;
    regmatch_state* active_call;
    regmatch_state* active_mark;

    bool minimal_next = false;
    Logical logical = Logical::none;
    bool cond_result = false;
    bool cut_all = false;
    bool cut_group = false;
    SV* mark_result = nullptr;
    SV* error_name = nullptr;
    SV* skip_target = nullptr;

    // The cache of failed loops starts after as many iterations as it has bits. A failure is worth remembering only
    // where it depended on the position alone: a back-reference, a condition or a call starts a new epoch, and an
    // iteration whose failure spans two epochs sets no bit. The groups can differ between two visits of one loop at
    // one place, even from one start, so emptying the cache at each start would not do.
    U32 cache_max_iter = 0;
    U32 cache_left_iter = 0;
    U32 cache_epoch = 0;
    bool cache_is_active = false;

    // The machine: matcher.cpp.
    bool S_match_nodes();
    Flow run_nodes();
    Flow enter(const re_node* node);
    Flow end_program();
    Flow accept(const re_node* node);
    Flow resume_failure(regmatch_state& state);
    Flow resume_success(regmatch_state& state);
    regmatch_state* pop_for_failure();
    regmatch_state& pop_chained();
    void S_push_state_slab();

    Flow proceed(const re_node* node, const U8* position) {
        scan = node;
        input_pos = position;
        return Flow::proceed;
    }

    // The free state, to be filled in and then pushed.
    regmatch_state& new_state(const re_node* node) {
        top_state->node = node;
        return *top_state;
    }
    void push(Node kind, const U8* position) {
        top_state->state_kind = kind;
        top_state->input_pos = position;
        top_state->save_mark = VK_savestack_ix;
        if (++top_state == std::end(slab->states)) [[unlikely]]
            S_push_state_slab();
    }
    void push_chained(Node kind, const U8* position) {
        top_state->prev_resume = std::exchange(resume_chain, top_state);
        push(kind, position);
    }

    // Without code blocks, the save stack holds nothing of ours but saved groups.
    void unwind(I32 height) {
        if (session) [[unlikely]]
            return unwind_saves(height);
        VK_savestack_ix = height;
    }

    // Groups: groups.cpp.
    void grow_group_buffers(U32 count);
    void reserve_groups(U32 count) {
        if (buffers.scratch_size <= count) [[unlikely]]
            grow_group_buffers(count);
    }
    // Code sees the groups through the pattern, which is then a copy of our own. Otherwise the pattern's groups are
    // still those of its last match.
    void use_pattern(REGEXP* rx) {
        const REGEXP_body& body = rx->fields();
        pattern = rx;
        program = body.PPRIVATE;
        pattern_utf8 = rx->is_utf8();
        group_count = body.NPARENS;
        program_flags = body.INTFLAGS;
        offs = session ? body.OFFS : buffers.offs;
    }
    void set_group(U32 group, const U8* start, const U8* end) {
        offs[group] = {start - subject_start, end - subject_start};
        last_groups = {std::max(last_groups.highest, group), group};
    }
    void forget_groups_since(LastGroups earlier) {
        for (U32 group = last_groups.highest; group > earlier.highest; group--) offs[group].end = re_offs::UNSET;
        last_groups = earlier;
    }
    bool has_group(U32 group) const { return group <= last_groups.highest && offs[group].is_set(); }
    void open_group(const re_node* node, const U8* position) {
        buffers.paren_start_scratch[node->arg()] = position;
        parens_touched = std::max(parens_touched, node->arg());
    }
    // Closing the group that a recursion called returns from the call.
    std::optional<Flow> close_group(const re_node* node, const U8* position) {
        set_group(node->arg(), buffers.paren_start_scratch[node->arg()], position);
        if (active_call && active_call->call.called_group == node->arg()) [[unlikely]] {
            input_pos = position;
            return return_from_call();
        }
        return std::nullopt;
    }
    // (?(R)...) and (?(R1)...).
    bool in_called_group(const re_node* node) const {
        return active_call && (!node->arg() || node->arg() == active_call->call.called_group);
    }
    void S_save_captures(U32 floor);
    I32 S_restore_captures(I32 entry_end);
    void pop_captures() { VK_savestack_ix = S_restore_captures(VK_savestack_ix); }
    U32 S_first_set_named_group(const re_node* node) const;
    const U8* match_back_reference(const re_node* node, const U8* position);

    // Alternatives and assertions: matcher.cpp.
    Flow try_branch(const re_node* branch, const U8* position);
    Flow try_word(const re_node* node, U32 last_tried, const U8* position);
    // A trie with a start class fails at once on a byte that no word starts with.
    Flow try_word_in_class(const re_node* node, const U8* position) {
        if (position == subject_end || !node->bitmap().has(*position)) return Flow::fail;
        return try_word(node, 0, position);
    }
    void push_alternation(Node kind, const re_node* node, U32 word, const U8* position);
    bool retries_alternation(const regmatch_state& state);
    Flow enter_assertion(const re_node* node);
    Flow conclude_assertion(const re_node* node, bool is_condition, bool body_matched, const U8* position);
    Flow choose_conditional_branch(const re_node* node);

    // Repeats of one character: matcher.cpp.
    Flow enter_repeat(const re_node* node, const U8* position);
    Flow back_off(regmatch_state& state, const U8* position, bool must_step);
    Flow creep_forward(regmatch_state& state, const U8* position, bool must_step);
    void set_repeated_group(const regmatch_state& state, const U8* position, U32 length);
    void unset_repeated_group(const regmatch_state& state);

    // Loops: loops.cpp.
    Flow enter_fixed_loop(const re_node* node);
    Flow fixed_loop_try_body(regmatch_state& state, const U8* position);
    Flow fixed_loop_body_matched(regmatch_state& state);
    Flow fixed_loop_body_failed(regmatch_state& state);
    Flow fixed_loop_try_rest(regmatch_state& state, const U8* position, bool rest_failed);
    Flow enter_loop(const re_node* node);
    bool may_take_single_path(const re_node* loop) const {
        const re_node* body = loop->operand();
        return body->is(Node::BRANCH) && body->flags & SINGLE_PATH_BODY && !minimal_next && !session &&
               !(program_flags & (ProgramFlag::HAS_VERB | ProgramFlag::RECURSES));
    }
    [[gnu::always_inline]] Flow run_general_loop(const re_node* node, bool minimal, U32 done);
    [[gnu::noinline]] Flow run_single_path_loop(const re_node* node);
    bool is_cached_end(const re_node* body_end, const U8* position);
    void cut_run_at_cache(const re_node* body_end, const U8* start, const U8*& end, U32& run, U32 done, U32 min);
    const U8* match_single_path(const re_node* alternation, const re_node* body_end, const U8* position,
                                const re_node*& taken);
    void keep_single_path_ends(const re_node* node, regmatch_state::Repeat entry, const U8* start, const U8* end,
                               U32 run, U32 min);
    [[gnu::noinline]] Flow single_path_loop_backs_off(const regmatch_state& state);
    Flow single_path_loop_rest(const re_node* node, const regmatch_state::Repeat& entry, const U8* position,
                               bool body_failed);
    Flow iterate(const re_node* node);
    Flow loop_try_body(Node kind, regmatch_state& state, const U8* position);
    Flow loop_try_rest(regmatch_state& state, const U8* position);
    Flow loop_minimal_rest_failed(regmatch_state& state);
    Flow undo_iteration(regmatch_state& state);
    void note_loop_limit(const regmatch_state& loop) {
        reached_loop_limit |= loop.loop.count >= static_cast<I32>(REPEAT_UNBOUNDED);
    }
    // While the cache waits to start, an iteration only counts down towards it. The single-path loop, which asks at
    // each end of a run, tells that in line; the general loop's WHILEM goes straight to find_cache_bit, which the
    // test in line only made longer.
    U32 cache_bit_for(const re_node* node) {
        if (!cache_is_active && cache_max_iter != 0 && cache_left_iter > 0) {
            cache_left_iter--;
            return NO_CACHE_BIT;
        }
        return find_cache_bit(node);
    }
    U32 find_cache_bit(const re_node* node);
    void postpone_cache() {
        cache_left_iter = cache_max_iter;
        cache_is_active = false;
        cache_epoch++;
    }

    // Code blocks and calls: calls.cpp.
    Flow enter_code_block(const re_node* node);
    SV* run_code_block(U32 slot);
    void show_match_to_code();
    void keep_last_block_result();
    Flow enter_postponed(const re_node* node, SV* result);
    Flow enter_subpattern(const re_node* node);
    U32 stall_depth() const;
    void check_progress(const char* message) const;
    Flow begin_call(const re_node* node, REGEXP* callee, const re_node* entry, U32 group);
    Flow return_from_call();
    void leave_call_state(const regmatch_state& state);

    // Verbs: verbs.cpp.
    Flow enter_verb(const re_node* node);
    Flow verb_failed(regmatch_state& state);
    void report_verbs(bool matched);
};

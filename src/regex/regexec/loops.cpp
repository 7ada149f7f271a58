// Loops over more than one character: CURLYM for a body of fixed length, which keeps one state however often it
// repeats, and CURLYX with WHILEM for any other, with the cache that keeps nested loops from taking exponential time.
#include "regex/regexec/matcher.h"

using Flow = PatternMatcher::Flow;

static bool is_below_max(const re_node* node, U32 count) {
    return node->max_count() == REPEAT_UNBOUNDED || count < node->max_count();
}

// Whether a fixed loop would rather repeat than go on.
static bool wants_body(const regmatch_state& state) {
    return state.minimal ? state.repeat.count < state.node->min_count() : is_below_max(state.node, state.repeat.count);
}

Flow PatternMatcher::enter_fixed_loop(const re_node* node) {
    regmatch_state& state = new_state(node);
    state.minimal = std::exchange(minimal_next, false);
    state.repeat = {.operand = skip_empty_nodes(node->operand()),
                    .follower = find_follower(node->successor(), program_flags & ProgramFlag::RECURSES),
                    .start = input_pos,
                    .last_groups = last_groups};
    return wants_body(state) ? fixed_loop_try_body(state, input_pos) : fixed_loop_try_rest(state, input_pos, false);
}

Flow PatternMatcher::fixed_loop_try_body(regmatch_state& state, const U8* position) {
    push_chained(Node::CURLYM_A, position);
    return proceed(state.repeat.operand, position);
}

Flow PatternMatcher::fixed_loop_body_matched(regmatch_state& state) {
    if (state.repeat.count++ == 0) {
        auto is_continuation = [this](U8 byte) { return subject_utf8 && utf8_is_continuation(byte); };
        state.repeat.length =
            input_pos - state.input_pos - std::count_if(state.input_pos + 1, input_pos, is_continuation);
    }
    return wants_body(state) ? fixed_loop_try_body(state, input_pos) : fixed_loop_try_rest(state, input_pos, false);
}

// A loop over a single path leaves such states too, unchained, for the ends still to be tried.
Flow PatternMatcher::fixed_loop_body_failed(regmatch_state& state) {
    if (state.node->is(Node::CURLYX)) return single_path_loop_backs_off(state);
    if (state.minimal || state.repeat.count < state.node->min_count()) return Flow::fail;
    return fixed_loop_try_rest(state, state.input_pos, false);
}

// Where what follows has failed or cannot begin, a minimal loop takes one more repetition and a greedy one gives one
// up.
Flow PatternMatcher::fixed_loop_try_rest(regmatch_state& state, const U8* position, bool rest_failed) {
    const re_node* node = state.node;
    regmatch_state::Repeat& repeat = state.repeat;
    for (; rest_failed || (repeat.follower && !could_start(repeat.follower, position)); rest_failed = false) {
        if (state.minimal) return is_below_max(node, repeat.count) ? fixed_loop_try_body(state, position) : Flow::fail;
        if (repeat.count-- == node->min_count()) return Flow::fail;
        position = back_to_limit(position, repeat.length, repeat.start);
    }
    if (node->flags) set_repeated_group(state, position, repeat.length);
    push(Node::CURLYM_B, position);
    return proceed(node->successor(), position);
}

// The loop starts at its WHILEM, which decides before each iteration, the first included.
Flow PatternMatcher::enter_loop(const re_node* node) {
    if (may_take_single_path(node)) return run_single_path_loop(node);
    return run_general_loop(node, std::exchange(minimal_next, false), 0);
}

// From `input_pos`, after `done` iterations.
inline Flow PatternMatcher::run_general_loop(const re_node* node, bool minimal, U32 done) {
    regmatch_state& state = new_state(node);
    state.minimal = minimal;
    state.loop = {std::exchange(active_loop, &state), nullptr, static_cast<I32>(done) - 1,
                  std::min<U32>(node->flags, last_groups.highest)};
    push_chained(Node::CURLYX_end, input_pos);
    return iterate(node->loop_exit() - 1);
}

// A greedy loop over a single path finds all its iterations at once: at any place at most one branch can match, so
// the general loop would push the same iterations and then try what follows after each, the last first. A few states
// stand for the ends that remain to be tried, and the groups are saved once, since the body sets none. Each try of
// what follows sees the groups as the general loop leaves them.
//
// Each end counts towards the cache of failed loops as an iteration of the general loop would. Once the cache has
// started, the general loop goes on from that end, so that it learns and uses what fails there.
Flow PatternMatcher::run_single_path_loop(const re_node* node) {
    const re_node* alternation = node->operand();
    const re_node* body_end = node->loop_exit() - 1;
    U32 min = node->min_count();
    U32 max = node->max_count();
    regmatch_state::Repeat entry{.last_groups = last_groups};
    if (body_end->has_cache_slot() && cache_is_active) return run_general_loop(node, false, 0);
    S_save_captures(std::min<U32>(node->flags, last_groups.highest));

    const U8* position = input_pos;
    for (;;) {
        if (entry.count >= min && is_cached_end(body_end, position)) return run_general_loop(node, false, entry.count);
        if (entry.count == max) break;
        const re_node* taken;
        const U8* after = match_single_path(alternation, body_end, position, taken);
        if (!after) break;
        // A branch of one character repeats as a run, and one state stands for the ends inside it.
        U32 run = 1;
        if (taken->is_simple() && taken->successor() == body_end && entry.count + 1 < max) {
            run += count_repeats(taken, after, max - entry.count - 1);
            if (body_end->has_cache_slot()) cut_run_at_cache(body_end, position, after, run, entry.count, min);
        }
        keep_single_path_ends(node, entry, position, after, run, min);
        entry.count += run;
        position = after;
    }
    if (entry.count < min) return Flow::fail;
    return single_path_loop_rest(node, entry, position, entry.count < max);
}

// Whether the general loop would consult the cache at this end, as the end of an iteration.
bool PatternMatcher::is_cached_end(const re_node* body_end, const U8* position) {
    if (!body_end->has_cache_slot()) return false;
    input_pos = position;
    return cache_bit_for(body_end) != NO_CACHE_BIT;
}

// Shortens a run of `run` iterations after `done` to end where the cache starts, if it does inside the run.
void PatternMatcher::cut_run_at_cache(const re_node* body_end, const U8* start, const U8*& end, U32& run, U32 done,
                                      U32 min) {
    const U8* position = start;
    for (U32 inside = 1; inside < run; inside++) {
        position = next_char(position);
        if (done + inside < min) continue;
        // While the cache waits to start, each end only counts down towards it.
        if (!cache_is_active && cache_left_iter > run - inside) {
            cache_left_iter -= run - inside;
            return;
        }
        if (is_cached_end(body_end, position)) {
            end = position;
            run = inside;
            return;
        }
    }
}

// Where the one branch that can match here ends, and its first node; null when none matches.
const U8* PatternMatcher::match_single_path(const re_node* alternation, const re_node* body_end, const U8* position,
                                            const re_node*& taken) {
    for (const re_node* branch = alternation; branch->is(Node::BRANCH); branch = branch->successor()) {
        taken = branch->operand();
        if (!could_start(taken, position)) continue;
        const U8* cursor = position;
        for (const re_node* node = taken; cursor && node != body_end; node = node->successor())
            cursor = match_one(node, cursor);
        if (cursor) return cursor;
    }
    return nullptr;
}

// The ends of `run` iterations from `start`, before the one at `end`, that leave at least `min` in all: the state is
// at the last of them, and backs off a character at a time to the first.
void PatternMatcher::keep_single_path_ends(const re_node* node, regmatch_state::Repeat entry, const U8* start,
                                           const U8* end, U32 run, U32 min) {
    entry.count += run - 1;
    if (entry.count < min) return;
    entry.start = start;
    U32 before = entry.count + 1 - run;
    entry.fewest_end = before >= min ? start : forward_or_null(start, min - before);
    new_state(node).repeat = entry;
    push(Node::CURLYM_A, run > 1 ? previous_char(end, start) : start);
}

// The end on the state has failed: what follows is tried there, with the state kept for the end before it.
Flow PatternMatcher::single_path_loop_backs_off(const regmatch_state& state) {
    const re_node* node = state.node;
    const U8* position = state.input_pos;
    regmatch_state::Repeat tried = state.repeat;
    if (position > tried.fewest_end) {
        regmatch_state::Repeat earlier = tried;
        earlier.count--;
        new_state(node).repeat = earlier;
        push(Node::CURLYM_A, previous_char(position, tried.start));
    }
    return single_path_loop_rest(node, tried, position, true);
}

// What follows the loop, after `entry.count` iterations. Where the body failed, the general loop has put back the
// groups saved before it and forgotten those set since its branch began; it leaves them alone at the maximum.
Flow PatternMatcher::single_path_loop_rest(const re_node* node, const regmatch_state::Repeat& entry, const U8* position,
                                           bool body_failed) {
    if (body_failed) {
        forget_groups_since(entry.last_groups);
        S_restore_captures(VK_savestack_ix);
    }
    reached_loop_limit |= entry.count >= REPEAT_UNBOUNDED;
    return proceed(node->loop_exit(), position);
}

// The bit that stands for this loop at this position, once the cache has started.
U32 PatternMatcher::find_cache_bit(const re_node* node) {
    U32 loops = node->cached_loops();
    U32 index = node->cache_index();
    if (!cache_is_active) {
        if (cache_max_iter == 0) {
            U64 bits = U64{loops} * (subject_end - subject_start + 1);
            if (bits > IV_MAX) return NO_CACHE_BIT;
            cache_left_iter = cache_max_iter = bits;
        }
        if (cache_left_iter-- > 0) return NO_CACHE_BIT;

        U32 bytes = (cache_max_iter + 7) / 8;
        if (buffers.cache_size < bytes) {
            buffers.cache = reallocate(buffers.cache, bytes);
            buffers.cache_size = bytes;
        }
        memset(buffers.cache, 0, bytes);
        cache_is_active = true;
    }
    return index + loops * (input_pos - subject_start);
}

Flow PatternMatcher::iterate(const re_node* node) {
    regmatch_state& loop = *active_loop;
    regmatch_state& state = new_state(node);
    state.iteration = {&loop, loop.loop.last_iter_pos, NO_CACHE_BIT, cache_epoch};
    I32 count = ++loop.loop.count;
    if (count < loop.node->min_count()) return loop_try_body(Node::WHILEM_A_pre, state, input_pos);
    // A body that matched the empty string would do so for ever.
    if (input_pos == loop.loop.last_iter_pos) return loop_try_rest(state, input_pos);

    U32 bit = node->has_cache_slot() ? find_cache_bit(node) : NO_CACHE_BIT;
    if (bit != NO_CACHE_BIT && buffers.cache[bit / 8] >> bit % 8 & 1) return undo_iteration(state);
    state.iteration.cache_bit = bit;

    if (loop.minimal) {
        active_loop = loop.loop.outer_loop;
        S_save_captures(loop.loop.group_floor);
        push_chained(Node::WHILEM_B_min, input_pos);
        return proceed(loop.node->loop_exit(), input_pos);
    }
    return count < loop.node->max_count() ? loop_try_body(Node::WHILEM_A_max, state, input_pos)
                                          : loop_try_rest(state, input_pos);
}

Flow PatternMatcher::loop_try_body(Node kind, regmatch_state& state, const U8* position) {
    regmatch_state& loop = *state.iteration.loop;
    S_save_captures(loop.loop.group_floor);
    loop.loop.last_iter_pos = position;
    push(kind, position);
    return proceed(loop.node->operand(), position);
}

Flow PatternMatcher::loop_try_rest(regmatch_state& state, const U8* position) {
    regmatch_state& loop = *state.iteration.loop;
    note_loop_limit(loop);
    active_loop = loop.loop.outer_loop;
    push_chained(Node::WHILEM_B_max, position);
    return proceed(loop.node->loop_exit(), position);
}

Flow PatternMatcher::loop_minimal_rest_failed(regmatch_state& state) {
    regmatch_state& loop = *state.iteration.loop;
    active_loop = &loop;
    if (!cut_all && loop.loop.count < loop.node->max_count())
        return loop_try_body(Node::WHILEM_A_min, state, state.input_pos);
    note_loop_limit(loop);
    return undo_iteration(state);
}

// After a cut not everything has been tried, and after a group was read the failure may not hold for other groups, so
// nothing is learned for the cache.
Flow PatternMatcher::undo_iteration(regmatch_state& state) {
    active_loop = state.iteration.loop;
    active_loop->loop.last_iter_pos = state.iteration.saved_iter_pos;
    active_loop->loop.count--;
    U32 bit = state.iteration.cache_bit;
    if (bit != NO_CACHE_BIT && !cut_all && state.iteration.cache_epoch == cache_epoch)
        buffers.cache[bit / 8] |= 1 << bit % 8;
    return Flow::fail;
}

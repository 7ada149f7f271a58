// The walk over a program that measures each construct and collects the literals that every match must contain.
#include <functional>

#include "regex/regcomp/optimiser.h"

namespace {

constexpr I32 UNBOUNDED = re_substr::UNBOUNDED;

I32 saturate(I64 length) { return static_cast<I32>(std::min<I64>(length, UNBOUNDED)); }
I32 sum(I32 a, I32 b) { return saturate(I64{a} + b); }

// What is known of a stretch of program.
struct Extent {
    I32 min = 0;  // characters that it consumes
    I32 max = 0;
    I32 accept_min = UNBOUNDED;  // the fewest before an ACCEPT in it
    U32 groups = 0;
    U32 lowest_group = UV_MAX;
    bool has_code = false;
    bool needs_general_loop = false;  // something in it forbids backing off by length alone
    bool can_stop_search = false;     // a verb in it can end the match or the search before what follows is tried

    bool is_fixed() const { return min == max && max != UNBOUNDED; }

    // Takes on all of a part but its length.
    void absorb(const Extent& part) {
        accept_min = std::min(accept_min, sum(min, part.accept_min));
        groups += part.groups;
        lowest_group = std::min(lowest_group, part.lowest_group);
        has_code |= part.has_code;
        needs_general_loop |= part.needs_general_loop;
        can_stop_search |= part.can_stop_search;
    }
    void append(const Extent& part) {
        absorb(part);
        min = sum(min, part.min);
        max = sum(max, part.max);
    }
    void add_alternative(const Extent& other) {
        I32 shortest = std::min(std::exchange(min, 0), other.min);
        absorb(other);
        min = shortest;
        max = std::max(max, other.max);
    }
};

// Follows the path that every match takes, and keeps the longest runs of literal characters on it.
struct LiteralCollector {
    RequiredLiteral run = {mortal_string("")};
    RequiredLiteral fixed;
    RequiredLiteral floating;
    I32 min_position = 0;
    I32 max_position = 0;
    U32 commits = 0;
    bool active = true;

    void open_run() {
        if (run.length > 0) return;
        run.min_offset = min_position;
        run.max_offset = max_position;
    }
    void move(I32 min, I32 max) {
        min_position = sum(min_position, min);
        max_position = sum(max_position, max);
    }
    void append(std::string_view bytes, I32 characters) {
        if (!active || characters == 0) return;
        open_run();
        run.text->append(bytes);
        run.length = sum(run.length, characters);
        run.at_end = false;
        move(characters, characters);
    }
    void note_end_anchor() {
        open_run();
        run.at_end = active;
    }
    // Steps over text that is not known.
    void skip(I32 min, I32 max) {
        S_commit_substr();
        move(min, max);
    }
    void stop() {
        S_commit_substr();
        active = false;
    }

    void S_commit_substr();
    void repeat_last(std::string_view bytes, I32 characters, U32 min, I32 most_characters);
};

// One stretch of the walk.
struct Span {
    LiteralCollector* collector = nullptr;  // null off the path that every match takes
    bool numbers_loops = false;             // a loop that failed at a position here would fail there again
    bool in_lookbehind = false;
    bool only_measures = false;  // a called group: it is rewritten where it stands

    Span optional() const { return {nullptr, numbers_loops, in_lookbehind, only_measures}; }
};

struct ProgramStudy {
    static constexpr U32 MOST_CACHED_LOOPS = 15;

    struct Group {
        re_node* open;
        re_node* close;
        bool measured;
        Extent extent;
    };

    PatternCompiler& compiler;
    REGEXP_body& pattern;
    Group* groups = nullptr;  // only when some are called
    re_node* last_close = nullptr;
    U32 last_closed_group = 0;
    re_node* cached_loops[MOST_CACHED_LOOPS];
    U32 cached_loop_count = 0;

    void link_calls();
    Extent S_study_span(re_node* node, const re_node* stop, Span span);
    re_node* study_node(re_node* node, Span span, Extent& whole);
    Extent study_literal(const re_node* literal, Span span);
    Extent study_alternation(re_node*& node, Span span);
    Extent study_repeat(re_node* node, Span span);
    void choose_loop_form(re_node* loop, const Extent& body, U32 closed_before, Span span);
    Extent study_lookaround(re_node* node, Span span);
    Extent study_call(const re_node* call);
    void note_gpos(const Extent& before, Span span);
    I32 characters_in(std::string_view bytes) const {
        return compiler.utf8 ? std::ranges::count_if(bytes, std::not_fn(utf8_is_continuation)) : bytes.size();
    }
};

}  // namespace

void LiteralCollector::S_commit_substr() {
    commits++;
    if (run.length == 0 && !run.at_end) return;
    RequiredLiteral& best = run.min_offset == run.max_offset && run.max_offset != UNBOUNDED ? fixed : floating;
    if (run.length > best.length || (run.length == best.length && run.at_end)) {
        best = run;
        run.text = mortal_string("");
    }
    run.text->set_length(0);
    run.length = 0;
    run.at_end = false;
}

// The run ends in the first of at least `min` copies of a literal, which together take at most `most_characters`.
// Whatever their number, the last copy is followed by what follows the loop.
void LiteralCollector::repeat_last(std::string_view bytes, I32 characters, U32 min, I32 most_characters) {
    constexpr STRLEN LONGEST_USEFUL = 1024;
    U32 copies = 1;
    for (; copies < min && run.text->cur() < LONGEST_USEFUL; copies++) append(bytes, characters);
    if (I64{copies} * characters == most_characters) return;

    S_commit_substr();
    min_position = saturate(min_position + (I64{min} - copies - 1) * characters);
    if (max_position != UNBOUNDED)
        max_position = saturate(max_position + I64{most_characters} - I64{copies + 1} * characters);
    if (most_characters == UNBOUNDED) max_position = UNBOUNDED;
    append(bytes, characters);
}

static bool is_ligature(char first, char second) {
    return first == 's' ? second == 's' || second == 't'
                        : first == 'f' && (second == 'f' || second == 'i' || second == 'l');
}

bool has_double_s(const re_node* literal) {
    auto both_s = [](char a, char b) { return to_lower(a) == 's' && to_lower(b) == 's'; };
    std::string_view text = literal->literal_text();
    return std::ranges::adjacent_find(text, both_s) != text.end();
}

// One character of the subject can fold to several of the literal, and one that is stored unfolded can match several.
// A lookbehind takes the literal at its word, but for the commonest such folds.
Extent ProgramStudy::study_literal(const re_node* literal, Span span) {
    std::string_view text = literal->literal_text();
    I32 length = characters_in(text);
    if (literal->is(Node::EXACT) || length == 0) return {length, length};

    bool mixes = !literal->is(Node::EXACTFL) && !literal->is(Node::EXACTFA);
    bool is_tricky = literal->is(Node::EXACTFU_TRICKYFOLD) || (mixes && has_double_s(literal));
    if (span.in_lookbehind && !is_tricky) return {length, length};

    bool stored_folded = mixes && !literal->is(Node::EXACTF);
    I32 fewer = 0;
    I32 more = 0;
    for (size_t i = 0; i < text.size(); i++) {
        U8 byte = text[i];
        bool wide = compiler.utf8 && utf8_is_above_latin1(byte);
        if (wide || (mixes && i > 0 && is_ligature(to_lower(text[i - 1]), to_lower(text[i])))) fewer++;
        if (!stored_folded && (compiler.utf8 ? utf8_is_start(byte) : byte == SHARP_S)) more += 2;
    }
    return {std::max(length - fewer, 1), length + more};
}

// The bytes with which all branches begin, up to a character's end.
static std::string_view common_prefix(const re_node* branch, bool utf8) {
    std::string_view first = branch->operand()->is(Node::EXACT) ? branch->operand()->literal_text() : "";
    size_t length = first.size();
    for (; length > 0 && branch->is_branch(); branch = branch->successor()) {
        std::string_view other = branch->operand()->is(Node::EXACT) ? branch->operand()->literal_text() : "";
        length = std::ranges::mismatch(first.substr(0, length), other).in2 - other.begin();
    }
    while (utf8 && length > 0 && length < first.size() && utf8_is_continuation(first[length])) length--;
    return first.substr(0, length);
}

// Also for the branches of a conditional. Leaves `node` on what follows.
Extent ProgramStudy::study_alternation(re_node*& node, Span span) {
    Node type = node->type;
    std::string_view prefix = span.collector && node->is_branch() ? common_prefix(node, compiler.utf8) : "";
    Extent all{.min = UNBOUNDED, .needs_general_loop = type == Node::IFTHEN};
    U32 count = 0;
    for (; node->is(type); node = node->successor(), count++) {
        all.add_alternative(S_study_span(node->operand(), node->successor(), span.optional()));
    }
    if (count == 1) all.min = 0;

    if (span.collector) {
        I32 known = characters_in(prefix);
        span.collector->append(prefix, known);
        span.collector->skip(all.min - known, all.max == UNBOUNDED ? UNBOUNDED : all.max - known);
    }
    return all;
}

Extent ProgramStudy::study_repeat(re_node* node, Span span) {
    bool counted = node->kind() == Node::CURLY;
    U32 min = counted ? node->min_count() : node->is(Node::PLUS);
    U32 max = counted ? node->max_count() : REPEAT_UNBOUNDED;
    bool is_loop = counted && !node->is(Node::CURLY);
    U32 closed_before = last_closed_group;

    Span inner = min > 0 ? span : span.optional();
    inner.numbers_loops &= min <= 1 && (max == 1 || max == REPEAT_UNBOUNDED);
    LiteralCollector* collector = span.collector;
    U32 commits = collector ? collector->commits : 0;
    STRLEN run_bytes = collector ? collector->run.text->cur() : 0;
    Extent body = S_study_span(node->operand(), is_loop ? node->loop_exit() - 1 : node->operand()->adjacent(), inner);

    Extent all = body;
    all.min = saturate(I64{body.min} * min);
    all.max = max == REPEAT_UNBOUNDED && body.max > 0 ? UNBOUNDED : saturate(I64{body.max} * max);

    if (collector && min == 0) {
        collector->skip(0, all.max);
    } else if (collector && max > 1) {
        if (collector->active && collector->commits == commits && !collector->run.at_end && body.min > 0) {
            SV* literal = mortal_string(collector->run.text->pv_view().substr(run_bytes));
            collector->repeat_last(literal->pv_view(), body.min, min, all.max);
        } else {
            collector->skip(all.min - body.min, all.max == UNBOUNDED ? UNBOUNDED : all.max - body.max);
        }
    }

    if (span.only_measures) return all;
    bool is_optional_code = body.has_code && min == 0 && max == 1;
    if (body.max == 0 && body.groups == 0 && max <= REPEAT_UNBOUNDED / 3 && !is_optional_code) {
        compiler.warn("Quantifier unexpected on zero-length expression");
    }
    if (is_loop) choose_loop_form(node, body, closed_before, span);
    return all;
}

// An OPEN or CLOSE whose loop now sets the group.
static void disable_group_node(re_node* node) {
    node->type = Node::OPTIMIZED;
    *node->at(1) = FILLER;
}

// A body of fixed length needs no state for each iteration: CURLYM backs off by that length, and CURLYN by a character.
// Either sets a group that encloses the whole body, but none that is inside it or can be called.
void ProgramStudy::choose_loop_form(re_node* loop, const Extent& body, U32 closed_before, Span span) {
    re_node* loop_end = loop->loop_exit() - 1;
    re_node* open = skip_empty_nodes(loop->operand());
    bool is_one_group = body.groups == 1 && !groups && open->is(Node::OPEN) && open->arg() <= FLAGS_MAX &&
                        skip_empty_nodes(last_close->successor()) == loop_end;

    if (!body.is_fixed() || body.min == 0 || body.needs_general_loop || (body.groups > 0 && !is_one_group)) {
        loop->flags = std::min({closed_before, body.lowest_group - 1, FLAGS_MAX});
        if (span.numbers_loops && loop->max_count() == REPEAT_UNBOUNDED && cached_loop_count < MOST_CACHED_LOOPS) {
            cached_loops[cached_loop_count++] = loop_end;
        }
        return;
    }

    loop->type = Node::CURLYM;
    loop_end->type = Node::SUCCEED;
    if (!is_one_group) return;
    re_node* only = open->successor();
    bool is_character = only->is_simple() || (only->kind() == Node::EXACT && body.min == 1);
    if (open == loop->operand() && is_character && only->successor() == last_close) loop->type = Node::CURLYN;
    loop->flags = open->arg();
    disable_group_node(open);
    disable_group_node(last_close);
}

Extent ProgramStudy::study_lookaround(re_node* node, Span span) {
    if (span.only_measures) return {.accept_min = compiler.seen & Seen::VERB ? 0 : UNBOUNDED};
    bool behind = node->flags;
    Extent body = S_study_span(node->operand(), node->successor(), {nullptr, span.numbers_loops, behind});
    if (behind) {
        if (!body.is_fixed()) compiler.fail_pattern("Variable length lookbehind not implemented");
        if (static_cast<U32>(body.min) > FLAGS_MAX)
            compiler.fail_pattern(Vesk_form("Lookbehind longer than %lu not implemented", FLAGS_MAX));
        node->flags = body.min;
    }
    body.min = body.max = 0;
    if (body.accept_min != UNBOUNDED) body.accept_min = 0;
    return body;
}

// Each group is measured once. While that is under way, a call of it may match anything.
Extent ProgramStudy::study_call(const re_node* call) {
    Extent unknown{.max = UNBOUNDED, .needs_general_loop = true, .can_stop_search = bool(compiler.seen & Seen::VERB)};
    if (call->is(Node::GOSTART)) return unknown;

    Group& group = groups[call->arg()];
    if (!std::exchange(group.measured, true)) {
        group.extent = unknown;
        Extent body = S_study_span(group.open, group.close, {.only_measures = true});
        group.extent.min = std::min(body.min, body.accept_min);
        group.extent.max = body.accept_min == UNBOUNDED ? body.max : UNBOUNDED;
    }
    return group.extent;
}

void ProgramStudy::note_gpos(const Extent& before, Span span) {
    if (span.only_measures || pattern.EXTFLAGS & (RegexFlag::ANCH_GPOS | RegexFlag::GPOS_FLOAT)) return;
    const LiteralCollector* path = span.collector && span.collector->active ? span.collector : nullptr;
    if (path ? path->min_position != path->max_position : !before.is_fixed()) {
        pattern.EXTFLAGS |= RegexFlag::GPOS_FLOAT;
        pattern.GOFS = 0;
    } else if (path) {
        pattern.EXTFLAGS |= RegexFlag::ANCH_GPOS;
        pattern.GOFS = path->min_position;
    } else {
        pattern.GOFS = std::max<U32>(pattern.GOFS, before.min);
    }
}

// What a node that has no operand consumes, and what else it does.
static Extent extent_of_leaf(const re_node* node) {
    switch (node->type) {
        case Node::CANY:
            return {
                .min = 1, .max = 1, .needs_general_loop = true, .can_stop_search = true};  // bytes spoil all offsets
        case Node::ANYOFV: return {1, 3};
        case Node::LNBREAK: return {1, 2};
        case Node::CLUMP: return {1, UNBOUNDED};
        case Node::OPEN: return {.groups = 1, .lowest_group = node->arg()};
        case Node::EVAL: return {.has_code = true, .needs_general_loop = true};
        case Node::LOGICAL: return {0, node->flags == static_cast<U8>(Logical::postponed) ? UNBOUNDED : 0};
        case Node::KEEPS: return {.needs_general_loop = true};
        case Node::ACCEPT: return {.accept_min = 0, .needs_general_loop = true, .can_stop_search = true};
        case Node::COMMIT:
        case Node::SKIP: return {.needs_general_loop = true, .can_stop_search = true};
        default: break;
    }
    if (node->is_simple()) return {1, 1};
    if (node->kind() == Node::REF) return {0, UNBOUNDED};
    return {.needs_general_loop = node->kind() == Node::VERB};
}

// Adds one construct to `whole`, and returns the node after it.
re_node* ProgramStudy::study_node(re_node* node, Span span, Extent& whole) {
    LiteralCollector* collector = span.collector;
    re_node* following = node->successor();
    Extent part;
    bool is_opaque = false;  // it has told the collector nothing
    if (node->is_branch() || node->is(Node::IFTHEN)) {
        following = node;
        part = study_alternation(following, span);
    } else if (node->is(Node::STAR) || node->is(Node::PLUS) || node->kind() == Node::CURLY) {
        part = study_repeat(node, span);
    } else if (node->is(Node::SUSPEND)) {
        part = S_study_span(node->operand(), following, span);
    } else if (node->is(Node::IFMATCH) || node->is(Node::UNLESSM)) {
        part = study_lookaround(node, span);
    } else if (node->kind() == Node::EXACT) {
        part = study_literal(node, span);
        is_opaque = !node->is(Node::EXACT);
        if (collector && !is_opaque) collector->append(node->literal_text(), part.min);
    } else {
        part = node->is(Node::GOSUB) || node->is(Node::GOSTART) ? study_call(node) : extent_of_leaf(node);
        is_opaque = part.max > 0 || part.needs_general_loop;
    }

    if (node->is(Node::CLOSE) && !span.only_measures) {
        last_close = node;
        last_closed_group = node->arg();
    }
    if (node->is(Node::GPOS)) note_gpos(whole, span);
    if (collector) {
        // The substring search knows line ends only when the whole pattern is multi-line.
        if (node->kind() == Node::EOL && (!node->is(Node::MEOL) || pattern.EXTFLAGS & RegexFlag::MULTILINE)) {
            collector->note_end_anchor();
        }
        if (is_opaque) collector->skip(part.min, part.max);
        if (part.can_stop_search) collector->stop();
    }
    whole.append(part);
    return following;
}

// All jumps lead forward, so a stretch ends at the first node that is not before `stop`.
Extent ProgramStudy::S_study_span(re_node* node, const re_node* stop, Span span) {
    check_stack_room();
    Extent whole;
    while (node && node < stop) node = study_node(node, span, whole);
    return whole;
}

// Where several groups share a number, the first is the one that is called.
void ProgramStudy::link_calls() {
    groups = free_at_scope_end(allocate_zeroed<Group>(pattern.NPARENS + 1));
    re_node* first = pattern.PPRIVATE->first_node();
    for (re_node* node = first; !node->is(Node::END); node = node->adjacent()) {
        if (node->is(Node::OPEN) && !groups[node->arg()].open) groups[node->arg()].open = node;
        if (node->is(Node::CLOSE) && !groups[node->arg()].close) groups[node->arg()].close = node;
    }
    for (re_node* node = first; !node->is(Node::END); node = node->adjacent()) {
        if (node->is(Node::GOSUB)) node->call_offset() = groups[node->arg()].open - node;
    }
}

PatternStudy study_program(PatternCompiler& compiler, REGEXP_body& pattern) {
    ProgramStudy study{compiler, pattern};
    if (compiler.seen & Seen::RECURSION) study.link_calls();

    LiteralCollector collector;
    Extent whole = study.S_study_span(pattern.PPRIVATE->first_node(), compiler.emit_point, {&collector, true});
    collector.stop();
    for (U32 i = 0; i < study.cached_loop_count; i++) study.cached_loops[i]->set_cache_slot(study.cached_loop_count, i);
    return {std::min(whole.min, whole.accept_min), collector.fixed, collector.floating};
}

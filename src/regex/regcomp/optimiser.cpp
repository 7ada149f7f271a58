// The optimiser's driver and its simple passes: merging literals, shortening chains, and deciding from the start of the
// program where a match can begin.
#include "regex/regcomp/optimiser.h"

#include "regex/trie.h"

template <class Visitor>
static void for_each_node(re_internal& program, Visitor visit) {
    for (re_node* node = program.first_node(); !node->is(Node::END); node = node->adjacent()) visit(node);
}

// Marks the literals that a single character can match although they hold several.
static void classify_folds(re_node* literal, bool utf8) {
    if (!literal->is(Node::EXACTFU)) return;
    auto holds = [literal](std::string_view fold) {
        return literal->literal_text().find(fold) != std::string_view::npos;
    };
    if (has_double_s(literal)) {
        literal->type = Node::EXACTFU_SS;
    } else if (utf8 && (holds("\u03B9\u0308\u0301") || holds("\u03C5\u0308\u0301"))) {
        literal->type = Node::EXACTFU_TRICKYFOLD;
    }
}

// Only a node that directly follows the literal is absorbed: any other may be the target of further jumps.
static void S_merge_literals(re_node* literal) {
    re_node* end = literal->adjacent();
    while (literal->successor() == end && end->successor()) {
        U32 extra = end->is(literal->type) ? end->literal_length() : 0;
        if (!end->is(literal->type) && !end->is(Node::NOTHING)) break;
        re_node* absorbed_end = end->adjacent();
        if (literal->literal_length() + extra > FLAGS_MAX || !literal->set_successor(end->successor())) break;
        memmove(literal->literal() + literal->literal_length(), end->literal(), extra);
        literal->flags += extra;
        end = absorbed_end;
    }
    std::fill(literal->adjacent(), end, FILLER);
}

// The successor of a branch tells whether it is the last, and that of a loop (or of its LONGJMP) where its body ends;
// those must stay.
static void bypass_empty_nodes(re_node* node) {
    if (node->is_branch() || node->is(Node::IFTHEN) || node->is(Node::CURLYX) || node->is(Node::LONGJMP)) return;
    if (!node->successor()) return;
    node->set_successor(skip_empty_nodes(node->successor()));
}

// Only a greedy run is sealed: a minimal one stops wherever the rest can begin.
static void note_follower(re_node* node, bool is_minimal, bool groups_are_called) {
    if (!node->is(Node::STAR) && !node->is(Node::PLUS) && !node->is(Node::CURLY)) return;
    const re_node* follower = find_follower(node->successor(), groups_are_called);
    node->flags = follower && static_cast<U32>(follower - node) <= FOLLOWER_DISTANCE ? follower - node : 0;
    if (!is_minimal && stands_apart_from(node->operand(), node->successor(), groups_are_called))
        node->flags |= SEALED_RUN;
}

// Whether the node matches exactly one character or literal, however it is reached.
static bool matches_fixed_text(const re_node* node) {
    if (node->is(Node::EXACT)) return node->literal_length() > 0;
    return node->is_simple() && !is_locale_class(node->type);
}

static bool is_single_path_branch(const re_node* branch, const re_node* body_end) {
    for (const re_node* node = branch->operand(); node != body_end; node = node->successor()) {
        if (!node || !matches_fixed_text(node)) return false;
    }
    return true;
}

// A loop whose body is such an alternation can find its iterations without trying branches that cannot match.
static void mark_single_path_loop(re_node* loop) {
    if (!loop->is(Node::CURLYX)) return;
    re_node* alternation = loop->operand();
    const re_node* body_end = loop->loop_exit() - 1;
    if (!alternation->is(Node::BRANCH) || alternation->flags != FIRST_BRANCH || !body_end->is(Node::WHILEM)) return;

    ByteSet seen = {};
    re_node* branch = alternation;
    for (; branch->is(Node::BRANCH); branch = branch->successor()) {
        std::optional<ByteSet> first = find_first_bytes(branch->operand());
        if (!first || !is_single_path_branch(branch, body_end)) return;
        for (size_t i = 0; i < sizeof seen.bits; i++) {
            if (seen.bits[i] & first->bits[i]) return;
            seen.bits[i] |= first->bits[i];
        }
    }
    if (skip_empty_nodes(branch) == body_end) alternation->flags |= SINGLE_PATH_BODY;
}

namespace {

// What lies between the start of the program and the first node that must look at a character.
struct Opening {
    re_node* node;
    U32 anchor = 0;
    bool repeats = false;  // the node is the operand of a PLUS
    bool in_group = false;
    bool in_lookahead = false;

    explicit Opening(re_node* first) : node(first) {
        while (re_node* inner = step()) node = inner;
    }

    re_node* step() {
        switch (node->kind()) {
            case Node::OPEN: in_group = true; return node->successor();
            case Node::NOTHING:
            case Node::MINMOD: return node->successor();
            case Node::PLUS: repeats = true; return node->operand();
            case Node::CURLY: return node->min_count() > 0 ? node->operand() : nullptr;
            case Node::BOL:
                if (!anchor)
                    anchor = node->is(Node::BOL)    ? RegexFlag::ANCH_BOL
                             : node->is(Node::MBOL) ? RegexFlag::ANCH_MBOL
                                                    : RegexFlag::ANCH_SBOL;
                return node->successor();
            default:
                if (!node->is(Node::IFMATCH) || node->flags) return nullptr;
                in_lookahead = true;
                return node->operand();
        }
    }
};

}  // namespace

// An attempt that begins with a repeat tries every end of the run, and so does all that a later start in the run would.
// That holds unless something observes where the repeat began, or how often it was tried.
static void use_leading_repeat(const Opening& opening, U32 seen, REGEXP_body& pattern) {
    if (opening.in_lookahead || seen & (Seen::EVAL | Seen::VERB) || (opening.in_group && seen & Seen::BACK_REFERENCE))
        return;
    const re_node* node = opening.node;
    if (opening.repeats) {
        pattern.INTFLAGS |= ProgramFlag::SKIP_RUN;
        pattern.PPRIVATE->run_operand = opening.node;
    } else if (node->is(Node::STAR) && node->operand()->kind() == Node::REG_ANY &&
               !(pattern.EXTFLAGS & RegexFlag::ANCH)) {
        pattern.INTFLAGS |= ProgramFlag::IMPLICIT_ANCHOR;
        pattern.EXTFLAGS |= node->operand()->is(Node::REG_ANY) ? RegexFlag::ANCH_MBOL : RegexFlag::ANCH_SBOL;
    }
}

static re_node* new_start_class(re_internal& program, const ByteSet& first_bytes) {
    re_node* node = allocate_zeroed<re_node>(re_node::CLASS_WORDS);
    S_add_data_slots(program, SlotType::start_class, node);
    *node = {first_bytes.has(0xFF) ? ClassFlag::ABOVE_LATIN1 : U8{0}, Node::ANYOF};
    node->arg() = NO_SLOT;
    node->bitmap() = first_bytes;
    return node;
}

static re_node* choose_start_class(re_internal& program, re_node* first, const std::optional<ByteSet>& first_bytes) {
    if (first->is_simple()) return first->kind() == Node::REG_ANY ? nullptr : first;
    if (first->kind() == Node::EXACT && first->literal_length() > 0) return first;
    if (first->kind() == Node::TRIE && !program.slot<re_trie>(first->arg())->has_empty_word()) {
        return S_build_trie_fail(program, first);
    }
    if (first_bytes) return new_start_class(program, *first_bytes);
    return first->kind() == Node::BOUND || first->kind() == Node::NBOUND ? first : nullptr;
}

static void store_substring(re_substr& record, const RequiredLiteral& literal, I32 min_length, bool utf8) {
    SV* text = new_string(literal.text->pv_view(), utf8);
    (utf8 ? record.utf8_substr : record.substr) = text;
    record.min_offset = literal.min_offset;
    record.max_offset = literal.max_offset;
    record.end_shift = std::max<I64>(I64{min_length} - literal.min_offset - literal.length, 0) + literal.at_end;
    Vesk_fbm_compile(text, literal.at_end ? U32{FBM_TAIL} : 0);
}

static bool is_only_literals(re_node* node) {
    while ((node = skip_empty_nodes(node))->is(Node::EXACT)) node = node->successor();
    return node->is(Node::END);
}

// The floating literal is no use when it only repeats the fixed one, or only says that the match ends at the end.
static bool adds_something(const RequiredLiteral& floating, const RequiredLiteral& fixed) {
    if (!floating.text) return false;
    if (floating.length == 0) return floating.max_offset != re_substr::UNBOUNDED;
    return floating.at_end || !fixed.text || floating.min_offset != fixed.min_offset ||
           floating.text->pv_view() != fixed.text->pv_view();
}

static void store_substrings(const PatternStudy& study, bool utf8, REGEXP_body& pattern) {
    constexpr I32 INITIAL_USEFULNESS = 100;
    re_substrs& substrings = *pattern.SUBSTRS;
    if (study.fixed.text) store_substring(substrings.anchored, study.fixed, study.min_length, utf8);
    if (adds_something(study.floating, study.fixed))
        store_substring(substrings.floating, study.floating, study.min_length, utf8);
    pattern.PPRIVATE->float_usefulness = INITIAL_USEFULNESS;

    bool check_floats = substrings.floating.exists() && study.floating.length >= study.fixed.length;
    substrings.check = check_floats ? substrings.floating : substrings.anchored;
    if (!substrings.check.exists()) return;

    U32& flags = pattern.EXTFLAGS;
    if (!check_floats && flags & (RegexFlag::ANCH_SBOL | RegexFlag::ANCH_GPOS)) flags |= RegexFlag::NOSCAN;
    if (flags & RegexFlag::ANCH_GPOS) return;
    flags |= RegexFlag::USE_INTUIT;
    if ((check_floats ? study.floating : study.fixed).at_end) flags |= RegexFlag::INTUIT_TAIL;
    if (is_only_literals(pattern.PPRIVATE->first_node())) flags |= RegexFlag::CHECK_ALL;
}

static const re_node* next_real_node(const re_node* node) {
    re_node* next = node->successor();
    return next ? skip_empty_nodes(next) : nullptr;
}

static bool is_one_character(const re_node* node) { return node->is_simple() && !node->is(Node::CANY); }

// Whether the pattern is one character class, once or as a run, which its start class or \G finds, and so needs no
// matcher: see WHOLE_CLASS.
static U32 whole_class_shape(const re_internal& program, const REGEXP_body& pattern) {
    using namespace ProgramFlag;
    U32 flags = WHOLE_CLASS;
    const re_node* node = skip_empty_nodes(const_cast<re_internal&>(program).first_node());
    if (node->is(Node::GPOS)) {
        flags |= WHOLE_CLASS_AT_GPOS;
        node = next_real_node(node);
    }
    U32 group = node && node->is(Node::OPEN) ? node->arg() : 0;
    if (group) node = next_real_node(node);
    if (!node) return 0;
    if (node->is(Node::PLUS)) flags |= WHOLE_CLASS_RUN;
    const re_node* unit = flags & WHOLE_CLASS_RUN ? node->operand() : node;
    const re_node* after = next_real_node(node);
    if (!(flags & WHOLE_CLASS_RUN) && after && after->is(Node::STAR) && node->successor() == after &&
        is_one_character(after->operand())) {
        flags |= WHOLE_CLASS_TAIL;
        after = next_real_node(after);
    }
    if (group && after && after->is(Node::CLOSE) && after->arg() == group) {
        flags |= WHOLE_CLASS_GROUP;
        after = next_real_node(after);
    }
    const re_node* finder = flags & WHOLE_CLASS_AT_GPOS ? program.at_gpos : program.start_class;
    bool is_whole = after && after->is(Node::END) && pattern.NPARENS == (flags & WHOLE_CLASS_GROUP ? 1 : 0);
    return is_whole && unit == finder && is_one_character(unit) ? flags : 0;
}

void optimise_pattern(PatternCompiler& compiler, REGEXP_body& pattern) {
    re_internal& program = *pattern.PPRIVATE;
    for_each_node(program, [&](re_node* node) {
        if (node->kind() != Node::EXACT) return;
        S_merge_literals(node);
        classify_folds(node, compiler.utf8);
    });

    // These two read alternations as the parser wrote them.
    PatternStudy study = study_program(compiler, pattern);
    std::optional<ByteSet> first_bytes = find_first_bytes(program.first_node());

    for_each_node(program, bypass_empty_nodes);
    build_tries(program, compiler.utf8);
    const re_node* before = nullptr;
    for_each_node(program, [&](re_node* node) {
        note_follower(node, before && before->is(Node::MINMOD), compiler.seen & Seen::RECURSION);
        before = node;
    });
    for_each_node(program, mark_single_path_loop);

    pattern.MINLEN = pattern.MINLENRET = study.min_length;
    Opening opening(program.first_node());
    if (!(pattern.EXTFLAGS & RegexFlag::ANCH_GPOS)) pattern.EXTFLAGS |= opening.anchor;
    use_leading_repeat(opening, compiler.seen, pattern);
    store_substrings(study, compiler.utf8, pattern);

    bool start_is_known = pattern.SUBSTRS->anchored.exists() || pattern.EXTFLAGS & RegexFlag::ANCH;
    if (!start_is_known) program.start_class = choose_start_class(program, opening.node, first_bytes);
    program.at_gpos = const_cast<re_node*>(node_at_gpos(pattern));
    pattern.INTFLAGS |= whole_class_shape(program, pattern);
}

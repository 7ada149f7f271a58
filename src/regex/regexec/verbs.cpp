// The verbs that steer backtracking, and \K. Each pushes a state and acts when a failure comes back to it.
#include "regex/regexec/matcher.h"

using Flow = PatternMatcher::Flow;

static bool is_same_name(SV* a, SV* b) { return Vesk_sv_eq_flags(a, b, CONV_NONE); }

// Walks outward from the given mark along outer_mark, so marks that backtracking has already left
// are not found. No mark at all gives false.
static bool has_mark_named(const regmatch_state* mark, SV* name) {
    while (mark && !is_same_name(mark->verb.label, name)) mark = mark->verb.outer_mark;
    return mark;
}

Flow PatternMatcher::enter_verb(const re_node* node) {
    regmatch_state& state = new_state(node);
    SV* name = node->is(Node::KEEPS) || node->flags == UNNAMED_VERB ? nullptr : program->slot<SV>(node->arg());
    // Saved before the switch: a MARKPOINT then makes this state the active mark, and its
    // outer_mark must still lead to the one before, or the chain would run into itself.
    state.verb = {active_mark, name};
    switch (node->type) {
        case Node::KEEPS:
            state.kept_start = std::exchange(match_start, input_pos);
            push(Node::KEEPS_next, input_pos);
            break;
        case Node::MARKPOINT:
            mark_result = error_name = name;
            active_mark = &state;
            push_chained(Node::MARKPOINT_next, input_pos);
            break;
        case Node::SKIP:
            // A SKIP that names no active mark pushes nothing, so a failure passes it as if it
            // were not there.
            if (!name || has_mark_named(active_mark, name)) push(Node::SKIP_next, input_pos);
            break;
        case Node::CUTGROUP:
            mark_result = name;
            push(Node::CUTGROUP_next, input_pos);
            break;
        default:
            committed |= node->is(Node::COMMIT);
            if (name) mark_result = error_name = name;
            push(Node::COMMIT_next, input_pos);
    }
    return proceed(node->successor(), input_pos);
}

Flow PatternMatcher::verb_failed(regmatch_state& state) {
    SV* name = state.verb.label;
    switch (state.state_kind) {
        case Node::KEEPS_next: match_start = state.kept_start; return Flow::fail;
        case Node::MARKPOINT_next:
            if (skip_target && is_same_name(skip_target, name)) {
                skip_to = state.input_pos;
                // Cleared so that the innermost mark wins: with two marks of the wanted name at 3
                // and 7, skip_to becomes 7, and the mark at 3 then finds no target.
                skip_target = nullptr;
                error_name = name;
            }
            active_mark = state.verb.outer_mark;
            mark_result = active_mark ? active_mark->verb.label : nullptr;
            return Flow::fail;
        case Node::SKIP_next:
            // With a name, the position is not known yet: it is filled in when the failure gets
            // back to the MARKPOINT of that name.
            skip_target = name;
            if (!name) skip_to = state.input_pos;
            if (!name && active_mark) error_name = active_mark->verb.label;
            break;
        case Node::CUTGROUP_next:
            cut_group = true;
            if (name) error_name = name;
            break;
        default: break;
    }
    cut_all = true;
    return Flow::fail;
}

// Ends an attempt: the next one starts with no verb's doings.
void PatternMatcher::report_verbs(bool matched) {
    auto name_or_true = [](SV* name) { return name ? name : &VK_sv_yes; };
    // A failure without a named verb leaves the yes value in REGERROR and the no value in REGMARK.
    // A match without a mark leaves them the other way round.
    Vesk_get_sv("REGERROR", LOOKUP_ADD)->assign(matched ? &VK_sv_no : name_or_true(error_name), CONV_NO_STEAL);
    Vesk_get_sv("REGMARK", LOOKUP_ADD)->assign(matched ? name_or_true(mark_result) : &VK_sv_no, CONV_NO_STEAL);
    mark_result = error_name = skip_target = nullptr;
    cut_all = cut_group = false;
}

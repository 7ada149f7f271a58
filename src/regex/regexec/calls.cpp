// What reaches outside the pattern being run: code blocks, the patterns that they return, and calls of groups.
#include "regex/match_position.h"
#include "regex/regexec/matcher.h"

using Flow = PatternMatcher::Flow;

// Ends a session, in order or by a die.
static void S_restore_match_pos(void* record) {
    CodeSession session = *static_cast<CodeSession*>(record);
    if (VK_curpm == &static_cast<CodeSession*>(record)->engine_pmop) VK_curpm = session.saved_curpm;
    Vesk_mfree(record);
    free_match_buffers(session.buffers);
    if (MAGIC* pos = session.subject ? find_pos_magic(session.subject) : nullptr) {
        bool still_fits =
            !session.subject->has(SvFlag::pPOK) || session.saved_pos <= static_cast<I32>(session.subject->cur());
        pos->MG_LEN = still_fits ? session.saved_pos : NO_POS;
    }
    release(session.kept_patterns);
    release(session.outer_result);
    release(session.subject);
}

static void localise_topic(SV* subject) {
    if (VK_defgv->sv() == subject) return;
    Vesk_save_gp(VK_defgv, false);
    VK_defgv->glob_flags() &= ~GvFlag::INTRO;
    save_counted_slot(VK_defgv->sv());
    VK_defgv->sv() = retain(subject);
}

CodeSession* begin_code_session(SV* subject) {
    enter_scope_with_temporaries();
    CodeSession* session = allocate_zeroed<CodeSession>();
    session->saved_curpm = VK_curpm;
    session->outer_result = retain(VK_replgv->ensure_sv());
    call_at_scope_end(S_restore_match_pos, session);
    if (subject && !subject->is_immortal()) {
        session->saved_pos = ensure_pos_magic(subject)->MG_LEN;
        session->subject = retain(subject);
    }
    if (subject) localise_topic(subject);
    return session;
}

// $^R is localised by each block, but the last value outlives the match.
void PatternMatcher::keep_last_block_result() {
    SV* latest = VK_replgv->ensure_sv();
    if (latest != session->outer_result) session->outer_result->assign(latest);
}

// To the match variables and to pos, the attempt so far looks like a match.
void PatternMatcher::show_match_to_code() {
    REGEXP_body& body = pattern->fields();
    forget_subject(body);
    body.SUBBEG = const_cast<char*>(as_chars(subject_start));
    body.SUBLEN = subject_end - subject_start;
    body.LASTPAREN = last_groups.highest;
    body.LASTCLOSEPAREN = last_groups.latest;
    body.OFFS[0] = {match_start - subject_start, input_pos - subject_start};
    body.EXTFLAGS = (body.EXTFLAGS & ~RegexFlag::MATCH_UTF8) | (subject_utf8 ? RegexFlag::MATCH_UTF8 : 0);
    session->engine_pmop.regex = pattern;

    if (session->subject) ensure_pos_magic(session->subject)->MG_LEN = input_pos - subject_start;
    if (mark_result) Vesk_get_sv("REGMARK", LOOKUP_ADD)->assign(mark_result, CONV_NO_STEAL);
}

// The block has no scope of its own: what it localises lasts until it is backtracked over. Its lexicals are cleared
// then too, which is why its pad goes on the save stack above them. Its own stacks keep loop exits and gotos inside it.
SV* PatternMatcher::run_code_block(U32 slot) {
    show_match_to_code();
    AV* outer_pad = VK_comppad;
    save_comppad(outer_pad);
    set_current_pad(program->slot<AV>(slot + 2));
    Vesk_push_stackinfo(StackinfoType::magic);
    push_frame(FrameType::pseudo_block, GIMME_SCALAR, 0);
    bool must_catch = set_must_catch(true);
    PMOP* outer_pm = std::exchange(VK_curpm, &session->engine_pmop);
    OP* outer_op = std::exchange(VK_op, program->slot<OP>(slot));

    if (VK_op) VK_runops();
    SV* result = or_undef(*VK_stack_sp);

    VK_op = outer_op;
    VK_curpm = outer_pm;
    set_must_catch(must_catch);
    pop_frame();
    Vesk_pop_stackinfo();
    save_comppad(VK_comppad);
    set_current_pad(outer_pad);

    // The result may be $1, which means something only in the block.
    if (!result->has(SvFlag::GMG)) return result;
    VK_curpm = &session->engine_pmop;
    result = Vesk_sv_mortalcopy(result);
    VK_curpm = outer_pm;
    return result;
}

// How many of the running calls began right here. Such nesting may be endless.
U32 PatternMatcher::stall_depth() const {
    return active_call && active_call->input_pos == input_pos ? active_call->call.stalled_callers + 1 : 0;
}

void PatternMatcher::check_progress(const char* message) const {
    constexpr U32 LEAST_LIMIT = 1000;
    if (stall_depth() > std::max(3 * group_count, LEAST_LIMIT)) Vesk_croak("%s", message);
}

Flow PatternMatcher::enter_code_block(const re_node* node) {
    check_progress("EVAL without pos change exceeded limit in regex");
    Logical purpose = std::exchange(logical, Logical::none);
    if (purpose == Logical::postponed) VK_reginterp_cnt = 0;
    SV* result = run_code_block(node->arg());
    switch (purpose) {
        case Logical::postponed: return enter_postponed(node, result);
        case Logical::condition: cond_result = result->truth(); break;
        case Logical::none: Vesk_save_scalar(VK_replgv)->assign(result); break;
    }
    return proceed(node->successor(), input_pos);
}

// The pattern that a value is, refers to, or was compiled to before; null unless it is this engine's.
static REGEXP* known_pattern(SV* value) {
    SV* holder = value->is_reference() ? value->rv() : value;
    if (MAGIC* compiled = holder->type() == SvType::REGEXP ? nullptr : find_magic(holder, MAGIC_QR))
        holder = compiled->MG_OBJ;
    bool is_ours =
        holder && holder->type() == SvType::REGEXP && holder->as<REGEXP>()->fields().ENGINE == &VK_core_reg_engine;
    return is_ours ? holder->as<REGEXP>() : nullptr;
}

// An ordinary variable keeps the pattern until it is assigned to.
static REGEXP* compile_postponed(SV* value) {
    bool can_keep = !value->has(SvFlag::READONLY | SvFlag::TEMP | SvFlag::ROK) && !value->is_pad_temporary();
    std::string_view text = keep_alive(value)->text();
    REGEXP* compiled = mortal(Vesk_re_compile(mortal_string(text, has_characters(value)), 0));
    if (can_keep) Vesk_sv_magic(value, compiled, MAGIC_QR, nullptr, 0);
    return compiled;
}

Flow PatternMatcher::enter_postponed(const re_node* node, SV* result) {
    REGEXP* known = known_pattern(result);
    REGEXP* inner = release_at_scope_end(Vesk_reg_temp_copy(nullptr, known ? known : compile_postponed(result)));
    std::fill_n(inner->fields().OFFS, inner->group_count() + 1, re_offs{re_offs::UNSET, re_offs::UNSET});
    reserve_groups(inner->group_count());

    if (inner->fields().INTFLAGS & ProgramFlag::HAS_VERB) {
        has_verbs = true;
        Vesk_av_create_and_push(&session->kept_patterns, retain(inner));
    }
    return begin_call(node, inner, inner->fields().PPRIVATE->first_node(), 0);
}

Flow PatternMatcher::enter_subpattern(const re_node* node) {
    U32 group = node->is(Node::GOSUB) ? node->arg() : 0;
    if (active_call && active_call->input_pos == input_pos && active_call->call.called_group == group) {
        Vesk_croak("Infinite recursion in regex");
    }
    check_progress("Pattern subroutine nesting without pos change exceeded limit in regex");
    return begin_call(node, pattern, group ? node->at(node->call_offset()) : program->first_node(), group);
}

// The callee starts with no groups, no loop and no cache.
Flow PatternMatcher::begin_call(const re_node* node, REGEXP* callee, const re_node* entry, U32 group) {
    S_save_captures(0);
    regmatch_state& state = new_state(node);
    state.call = {active_call, std::exchange(active_loop, nullptr), pattern, group, stall_depth()};
    active_call = &state;
    push_chained(Node::EVAL_AB, input_pos);

    use_pattern(callee);
    last_groups = {};
    parens_touched = 0;
    cache_max_iter = 0;
    postpone_cache();
    return proceed(entry, input_pos);
}

// A return is a choice point too: backtracking over it goes back into the callee, with the callee's groups.
Flow PatternMatcher::return_from_call() {
    regmatch_state& call = *active_call;
    S_save_captures(0);
    new_state(call.node).call = {&call, active_loop, pattern, 0, 0};
    push_chained(Node::EVAL_AB, input_pos);

    leave_call_state(call);
    S_restore_captures(call.save_mark);
    return proceed(call.node->successor(), input_pos);
}

void PatternMatcher::leave_call_state(const regmatch_state& state) {
    use_pattern(state.call.outer_pattern);
    active_call = state.call.outer_call;
    active_loop = state.call.outer_loop;
    cache_max_iter = 0;
    postpone_cache();
}

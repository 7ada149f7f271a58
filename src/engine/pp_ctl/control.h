// What the control ops share: searching and leaving frames, moving results, calling subs and running evals.
#pragma once

#include <optional>

#include "vesk/vesk.h"

inline void cut_stack_to(I32 height) { VK_stack_sp = VK_stack_base + height; }

// Leaves exactly one item above the mark: the last, or undef when there is none.
inline void keep_one_result(I32 mark) {
    if (stack_height() == mark + 1) [[likely]]
        return;
    SV* result = stack_height() > mark ? *VK_stack_sp : &VK_sv_undef;
    cut_stack_to(mark);
    push_item(result);
}

// Whether the statement that begins has temporaries to free or signals to deliver first.
inline bool statement_has_leftovers() { return VK_tmps_ix > VK_tmps_floor || VK_sig_pending; }

// Frees the temporaries and delivers the signals that statement_has_leftovers found.
[[gnu::cold]] void dispose_leftovers();

// What every statement does first, and whose work nearly always ends before anything is left to dispose of. The
// stack goes back to the innermost frame's old_sp, which a caller may have at hand.
inline void begin_statement_at_frame_height(COP* statement) {
    VK_curcop = statement;
    VK_tainted = false;
}

inline void begin_statement_in_line(COP* statement, SV** frame_sp) {
    begin_statement_at_frame_height(statement);
    VK_stack_sp = frame_sp;
}

inline void begin_statement_in_line(COP* statement, I32 frame_sp) {
    begin_statement_in_line(statement, VK_stack_base + frame_sp);
}

inline void begin_statement_in_line(COP* statement) { begin_statement_in_line(statement, top_frame().old_sp); }

inline void begin_statement(COP* statement) {
    begin_statement_in_line(statement);
    if (statement_has_leftovers()) [[unlikely]]
        dispose_leftovers();
}

// Disposes of what statement_has_leftovers found for the statement, which is then the running op, and gives the op
// after it.
[[gnu::cold]] OP* dispose_leftovers_before(COP* statement);

// The work of a statement's op, for the op itself and for one that begins the statement after its own at once. An op
// that knows the stack to stand at the innermost frame's old_sp still leaves it there.
[[gnu::always_inline]] inline OP* run_statement_in_line(COP* statement, bool stack_at_frame = false) {
    if (stack_at_frame) {
        begin_statement_at_frame_height(statement);
    } else {
        begin_statement_in_line(statement);
    }
    if (statement_has_leftovers()) [[unlikely]]
        return dispose_leftovers_before(statement);
    return statement->next;
}

// ---- Frames

inline constexpr I32 NO_FRAME = -1;

struct Label {
    std::string_view text;
    bool utf8;

    static Label of(const OP* op) { return {op->as<PVOP>()->pv, op->has_private(OpPrivate::PV_IS_UTF8)}; }
    bool is_on(COP* statement) const;
    SV* to_mortal() const { return mortal_string(text, utf8); }
};

inline I32 find_call_frame() { return S_find_sub_context(VK_curstackinfo->contexts, top_frame_index()); }
I32 S_find_eval_context(I32 start);
// These four stop at a frame that native code is waiting on. The first two warn of each call that they cross.
I32 S_find_loop_context(I32 start);
I32 S_find_label_context(const Label& label);
I32 S_find_given_context(I32 start);
I32 S_find_when_context(I32 start);

// Whether native code runs the frame in a loop of its own, so that nothing but a die may jump out of it.
inline bool is_native_entry(const CONTEXT& frame) {
    return frame.is(FrameType::pseudo_block) || (frame.is_call() && !frame.sub.retop);
}

// Takes off the innermost frame when that is all there is to it: the frame of a plain block, as a block with lexicals
// of its own has, or of a loop other than one over strings, whose only holding is the array that a foreach runs over.
// The frame is off before the array goes, as that may run a destructor. The scopes opened since are the caller's to
// leave.
inline bool pop_plain_frame() {
    const CONTEXT& frame = top_frame();
    FrameType type = frame.type();
    bool holds_nothing = type == FrameType::block || type == FrameType::plain_loop || type == FrameType::integer_range;
    if (!holds_nothing && type != FrameType::foreach) return false;
    --VK_curstackinfo->cx_index;
    if (type == FrameType::foreach) release(frame.loop.list.array);
    return true;
}

inline void unwind_to_frame(I32 index) {
    while (top_frame_index() > index && pop_plain_frame()) {
    }
    if (top_frame_index() > index) Vesk_dounwind(index);
}

// resume_in_frame() with frames above the one, or scopes opened since it was pushed.
void resume_in_outer_frame(I32 index);

// Unwinds to a frame, which stays, and puts the stacks and VK_curpm back as they were just after it was pushed. The
// scopes that were opened since are left, which may free the running op. Mostly, as for `next if ...` in a loop's
// body, there is neither a frame to unwind nor a scope to leave.
[[gnu::always_inline]] inline void resume_in_frame(I32 index) {
    const CONTEXT& frame = frame_at(index);
    if (index != top_frame_index() || VK_scopestack_ix != frame.old_scope) [[unlikely]]
        return resume_in_outer_frame(index);
    cut_stack_to(frame.old_sp);
    restore_frame_state(frame);
    VK_curpm = frame.old_pm;
}

// Goes on with the next iteration of the loop in that frame.
OP* next_iteration(I32 index);

// The frame has been popped.
void release_loop_state(const CONTEXT& frame);

void move_leave_results(I32 new_top, I32 mark, Gimme gimme, U32 keep);

// Moves the items above `mark` down to just above `new_top`. Those that might not outlive the scope become mortal
// copies: all but the ones with a flag in `keep`, where PADTMP stands for pad temporaries.
inline void S_copy_leave_results(I32 new_top, I32 mark, Gimme gimme, U32 keep) {
    VK_tainted = false;
    if (gimme == GIMME_VOID) [[likely]]
        return cut_stack_to(new_top);
    move_leave_results(new_top, mark, gimme, keep);
}

// Copies the results of an eval whose frame has just been popped. Their get-magic runs while $^S still sees the
// eval that `inside` was the state of.
inline void copy_eval_results(U8 inside, const CONTEXT& frame, I32 mark, U32 keep) {
    U8 outside = std::exchange(VK_in_eval, inside);
    S_copy_leave_results(frame.old_sp, mark, frame.gimme, keep);
    VK_in_eval = outside;
}

// Ends a block-like construct whose frame has just been popped: results and match variables.
[[gnu::always_inline]] inline void finish_block_frame(const CONTEXT& frame, Gimme gimme) {
    PMOP* old_pm = frame.old_pm;
    S_copy_leave_results(frame.old_sp, frame.old_sp, gimme, SvFlag::TEMP | SvFlag::PADTMP);
    VK_curpm = old_pm;
}

// The same, and then the scope.
[[gnu::always_inline]] inline void finish_block(const CONTEXT& frame, Gimme gimme) {
    finish_block_frame(frame, gimme);
    leave_block_scope_in_line();
}

// Gives the global $_ an empty slot until the scope ends.
void localize_topic();
inline void set_topic(SV* value) { replace_and_release(VK_defgv->sv(), retain(value)); }

// ---- Subs

// The glob's name with its package, for a message.
SV* mortal_full_name(const GV* gv);

// The glob of the AUTOLOAD sub that stands in for a glob's missing one, or null.
GV* find_autoloader(GV* gv);

inline constexpr I32 DEEP_RECURSION = 100;

inline CV* debugger_sub() { return VK_DBsub && VK_DBsub->gp() ? VK_DBsub->own_cv() : nullptr; }

OP* tail_call(CV* cv);

// How a sub whose last op hands its one result straight to the leave is left: by its end, or by a return from a
// statement of its own. The compiler makes either only in a sub that leaves by leavesub, which is no lvalue sub and
// cannot become one once its body is compiled, so neither leave has an lvalue sub's results to check.
enum class Leave : bool { at_end, by_return };

inline constexpr OpFunction leave_function(Leave leave) {
    return leave == Leave::at_end ? Vesk_pp_leavesub : leave_sub_by_return;
}

// The leave that the op after `op` makes as compiled, for an op that hands it its result; none for any other op.
std::optional<Leave> leave_after(const OP* op);

// Leaves the sub as the running op, that leave, would with `result` on top of the stack, though no push has put it
// there. The stack has room for the one push.
template <Leave leave>
OP* leave_sub_with_result(SV* result);

// Where the leave that the running op makes as compiled puts a plain number that is the sub's result: the caller's own
// scalar for it, when the call is in scalar context and its caller reads the result at once. Null for any other call,
// whose result goes to leave_sub_with_result.
template <Leave leave>
[[gnu::always_inline]] inline SV* callers_target_for_number() {
    const CONTEXT& frame = top_frame();
    if (frame.gimme != GIMME_SCALAR || frame.has(FrameFlag::REPEATED_CALL)) return nullptr;
    return call_result_target(VK_scopestack[VK_scopestack_ix - 1], &frame);
}

// Leaves the sub as the running op, that leave, would with the plain number that the op has stored in `target`, the one
// callers_target_for_number gave.
template <Leave leave>
OP* leave_sub_with_number_in(SV* target);

// ---- Methods

// Whether an invocant refers to an object and has no magic; else the general path decides. An object's class is
// never null.
inline bool is_plain_object(const SV* invocant) {
    return (invocant->FLAGS & (SvFlag::ROK | SvFlag::GMG)) == SvFlag::ROK && invocant->rv()->is_blessed();
}

// The class of an invocant that is a string without magic, when the stash cache answers for it in line; else null.
[[gnu::noinline]] HV* class_of_plain_name(const SV* invocant);

// Whether what the site saw of this class still stands, asked once something in some class has changed since the site
// last looked.
[[gnu::cold]] bool still_knows_method_of(SeenMethod& seen, HV* stash);

// The class that the call site saw of the invocant's class, while the class has not changed since; else null. The
// class of a plain object is found at once, and only a name's is looked for.
inline const SeenMethod* known_class_of(NAMED_METHOD_OP* site, const SV* invocant) {
    HV* stash;
    if (is_plain_object(invocant)) [[likely]] {
        stash = invocant->rv()->blessing();
    } else if (!(stash = class_of_plain_name(invocant))) {
        return nullptr;
    }
    SeenMethod* seen = site->seen;
    while (seen->seen_class != stash) {
        if (++seen == std::end(site->seen)) return nullptr;
    }
    if (seen->checked_at != any_class_generation() && !still_knows_method_of(*seen, stash)) return nullptr;
    return seen;
}

// The same for the invocant on the stack, just above the innermost mark.
inline const SeenMethod* known_class_of_invocant(NAMED_METHOD_OP* site) {
    SV** invocant = VK_stack_base + top_mark() + 1;
    if (invocant > VK_stack_sp || !*invocant) return nullptr;
    return known_class_of(site, *invocant);
}

// What a method call by a constant name calls, found as method_named finds it.
SV* resolve_named_method(NAMED_METHOD_OP* site);

// A class that the same place has called lately, with the same method, is the common case.
[[gnu::always_inline]] inline SV* named_method_of(OP* method) {
    auto* site = method->as<NAMED_METHOD_OP>();
    if (const SeenMethod* known = known_class_of_invocant(site)) [[likely]]
        return known->found;
    return resolve_named_method(site);
}

// ---- Ranges

// Inclusive, and empty when first is above last.
struct IntegerRange {
    IV first;
    IV last;
};

// The get-magic of both ends has run.
bool is_numeric_range(SV* left, SV* right);
IntegerRange integer_range_of(SV* left, SV* right);

// A long range that is all of a map's list leaves its first item alone on the stack, and hands the rest to the map that
// comes next, which makes each of them when its turn comes: the items do not all stand at once.
void hand_range_to_map(const OP* map, IV next, I32 left);

// ---- Evals

// Pushes an eval frame for the running op at the top of the stack, inside a scope that the caller has opened.
CONTEXT& push_eval_frame(Gimme gimme, U8 flags, OP* retop);

// The frame has been popped. A required file's name stays usable until the next statement boundary.
inline void release_eval_frame(const CONTEXT& frame) {
    VK_in_eval = frame.old_in_eval();
    VK_eval_root = frame.eval.old_eval_root;
    if (frame.eval.old_name) mortal(frame.eval.old_name);
}

inline CONTEXT& pop_eval_frame() {
    CONTEXT& frame = pop_frame();
    release_eval_frame(frame);
    return frame;
}

inline bool is_require(const CONTEXT& eval_frame) { return eval_frame.eval_op_type() == OP_REQUIRE; }

// Dies unless the items above the mark are a true result for a required file.
void check_required_result(SV* name, I32 mark, Gimme gimme);
[[noreturn]] void fail_require(SV* name, SV* error);

// Takes the op at which a caught die resumes; null when the eval was entered by native code.
inline OP* take_restart_op() {
    VK_restartjmpenv = nullptr;
    return std::exchange(VK_restartop, nullptr);
}

inline void run_ops_from(OP* first) {
    VK_op = first;
    if (first) VK_runops();
}

// Runs all that is left of the calling loop's work in a nested loop that can be restarted after a die, and so returns
// null. start() runs under the new environment, and gives the first op.
template <class Start>
OP* run_in_restartable_loop(Start start) {
    OP* caller = VK_op;
    Jump passing = Jump::NONE;
    with_jump_env([&](Jump code) {
        if (code == Jump::NONE) return run_ops_from(start());
        if (code == Jump::DIE && VK_restartjmpenv == VK_top_env) return run_ops_from(take_restart_op());
        passing = code;
    });
    VK_op = caller;
    if (passing != Jump::NONE) Vesk_jump(passing);
    return nullptr;
}

OP* S_run_catching_die(OP* first);

// What an op returns to run the body of the eval whose frame it has just pushed.
inline OP* enter_eval_body(OP* first) { return VK_top_env->must_catch ? S_run_catching_die(first) : first; }

// Names the text being compiled, and starts it at a line, until the scope ends.
void set_compiling_place(const char* file, U32 line);

// Compiles the current parser's text for the innermost frame, an eval's; the code starts at VK_eval_start. On failure
// the frame and its scope are gone and the eval's result is on the stack. `root` is only for a pattern's code block.
bool S_compile_eval(Gimme gimme, OP** root, CV* outside, U32 seq, HV* hints_hash);

// ---- Loading files

// What a hook in @INC supplies. The values are mortal.
struct HookSource {
    VeskIO* stream = nullptr;
    bool has_handle = false;  // the stream is the hook's, not a stand-in
    SV* text = nullptr;       // to be compiled first
    SV* generator = nullptr;
    SV* state = nullptr;
};

HookSource call_inc_hook(SV* hook, SV* name);
// Makes the current parser read the hook's text and generator, if there are any.
void add_inc_hook_filter(const HookSource& source);

// Answers `require VERSION` and `no VERSION`: returns, or dies.
void check_required_version(SV* requested, bool negated);

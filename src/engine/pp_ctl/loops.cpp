// foreach and while loops, and last, next and redo.
//
// A loop has two scopes: the outer holds the loop variable, and the inner is undone at the end of each iteration.
#include "engine/pp_ctl/control.h"
#include "ops/operands.h"

static CONTEXT& push_loop_frame(FrameType type, Gimme gimme, I32 old_sp, I32 reset_sp, U8 flags = 0) {
    enter_scope();
    CONTEXT& frame = push_frame(type, gimme, old_sp, flags);
    frame.loop = {.reset_sp = reset_sp, .loop_op = VK_op->as<LOOP>()};
    return frame;
}

OP* Vesk_pp_enterloop() {
    Gimme gimme = VK_op->gimme();
    enter_scope_with_temporaries();
    push_loop_frame(FrameType::plain_loop, gimme, stack_height(), stack_height());
    return VK_op->next;
}

// Gives the variable's glob, or null for a lexical. The saved lexical stays in its slot until the first iteration.
static GV* localize_loop_variable(OP* op) {
    if (op->targ) {
        if (op->has_private(OpPrivate::INTRO)) {
            op->target()->clear_flags(SvFlag::PADSTALE);
            Vesk_save_set_svflags(op->target(), SvFlag::PADSTALE, SvFlag::PADSTALE);
        }
        Vesk_save_padsv_and_mortalize(op->targ);
        return nullptr;
    }
    GV* gv = pop_value()->as<GV>();
    push_save_entry(SAVE_GVSV, gv, retain(gv->ensure_sv()));
    gv->sv() = Vesk_newSV(0);
    return gv;
}

// The frame is an empty foreach until its state is complete, since reading the ends may die.
static void start_range(SV* left, SV* right) {
    left->get_magic();
    right->get_magic();
    if (is_numeric_range(left, right)) {
        auto [first, last] = integer_range_of(left, right);
        top_frame().loop.integers = {first, last};
        top_frame().set_type(FrameType::integer_range);
        return;
    }
    SV* current = Vesk_sv_newmortal();
    current->assign(left, CONV_NO_STEAL);
    current->force_string(CONV_NONE);
    current->clear_flags(SvFlag::TEMP);
    right->text(CONV_NONE);  // an undefined end is warned of once, here
    top_frame().loop.strings = {retain(current), retain(right->is_defined() ? right : &VK_sv_no)};
    top_frame().set_type(FrameType::string_range);
}

static void start_array(AV* array, bool reversed) {
    I32 index = reversed ? array->size() : -1;
    top_frame().loop.list = {retain(array), index};
}

OP* Vesk_pp_enteriter() {
    OP* op = VK_op;
    I32 mark = pop_mark();
    Gimme gimme = op->gimme();
    enter_scope_with_temporaries();
    GV* variable = localize_loop_variable(op);

    U8 flags = op->has_private(OpPrivate::ITER_TOPIC) ? FrameFlag::OVER_TOPIC : 0;
    CONTEXT& frame = push_loop_frame(FrameType::foreach, gimme, stack_height(), mark, flags);
    frame.loop.iter_var = variable;

    bool reversed = op->has_private(OpPrivate::ITER_REVERSED);
    if (!op->has(OpFlag::STACKED)) {
        frame.loop.list.index = reversed ? frame.old_sp + 1 : mark;
    } else if (SV* top = pop_value(); top->type() == SvType::PVAV) {
        start_array(top->as<AV>(), reversed);
    } else {
        start_range(pop_value(), top);
    }
    return op->next;
}

static SV*& variable_slot(const LoopFrame& loop) {
    return loop.iter_var ? loop.iter_var->sv() : VK_curpad[loop.loop_op->targ];
}

// Whether the last iteration's value can take the next one's place: nobody has kept it or tampered with it.
static bool is_reusable(const SV* value) {
    return value && value->REFCNT == 1 && !value->has(SvFlag::MAGICAL | SvFlag::READONLY);
}

[[gnu::noinline]] static void give_new_integer(SV*& slot, IV value) { replace_and_release(slot, Vesk_newSViv(value)); }

// The common loop, over a range of integers, is stepped in line; the others are stepped by step().
[[gnu::always_inline]] static inline bool step_integers(LoopFrame& loop) {
    auto& [current, end] = loop.integers;
    if (current > end) return false;
    IV value = current;
    if (value == IV_MAX) [[unlikely]] {
        end = IV_MIN;
    } else {
        current++;
    }
    SV*& slot = variable_slot(loop);
    if (is_reusable(slot)) [[likely]] {
        slot->set_integer(value);
    } else {
        give_new_integer(slot, value);
    }
    return true;
}

static bool step_strings(LoopFrame& loop) {
    auto [current, end] = loop.strings;
    std::string_view last = end->text();
    if (current->has(SvFlag::IOK | SvFlag::NOK) || current->cur() > last.size()) return false;
    bool is_last = current->pv_view() == last;

    SV*& slot = variable_slot(loop);
    if (is_reusable(slot)) {
        slot->assign(current);
    } else {
        replace_and_release(slot, Vesk_newSVsv(current));
    }
    if (is_last) {
        current->set_integer(0);
    } else {
        Vesk_sv_inc(current);
    }
    return true;
}

// Stands for a missing element, and creates it when it is assigned to.
[[gnu::cold]] static SV* new_deferred_element(AV* array, I32 index) {
    SV* element = Vesk_newSV_type(SvType::PVLV);
    PVLV_body& fields = element->lvalue();
    fields.TYPE = LvalueKind::deferred_element;
    Vesk_sv_magic(element, nullptr, MAGIC_DEFELEM, nullptr, 0);
    fields.TARG = retain(array);
    fields.TARGOFF = index;
    fields.TARGLEN = UV_MAX;
    return element;
}

[[gnu::always_inline]] static inline void alias_variable(const LoopFrame& loop, SV* item) {
    SV*& slot = variable_slot(loop);
    if (item->type() == SvType::Freed) [[unlikely]] {
        slot = nullptr;
        Vesk_croak("Use of freed value in iteration");
    }
    item->clear_flags(SvFlag::TEMP);
    replace_and_release(slot, retain(item));
}

static bool step_stack(CONTEXT& frame, bool reversed) {
    I32& index = frame.loop.list.index;
    if (reversed ? index <= frame.loop.reset_sp + 1 : index >= frame.old_sp) return false;
    index += reversed ? -1 : 1;
    alias_variable(frame.loop, or_undef(VK_stack_base[index]));
    return true;
}

// The body may have shrunk the array, so the index proves nothing.
static SV* element_or_null(AV* array, I32 index) {
    if (array->has(SvFlag::MAGICAL | AvFlag::REIFY)) return array->fetch(index);
    return index <= array->fill() ? array->array()[index] : nullptr;
}

static bool step_array(LoopFrame& loop, bool reversed) {
    AV* array = loop.list.array;
    I32 index = loop.list.index;
    if (reversed ? index <= 0 : index >= array->last_index()) return false;
    loop.list.index = index += reversed ? -1 : 1;

    SV* element = element_or_null(array, index);
    if (element && element != &VK_sv_undef) [[likely]] {
        alias_variable(loop, element);
    } else {
        replace_and_release(variable_slot(loop), new_deferred_element(array, index));
    }
    return true;
}

// Magic and destructors run on context stacks of their own, so the frame does not move meanwhile.
[[gnu::noinline]] static bool step(CONTEXT& frame, bool reversed) {
    if (frame.is(FrameType::foreach)) {
        return frame.loop.list.array ? step_array(frame.loop, reversed) : step_stack(frame, reversed);
    }
    if (!frame.is(FrameType::string_range)) Vesk_die("panic: pp_iter, type=%u", static_cast<unsigned>(frame.type()));
    return step_strings(frame.loop);
}

OP* Vesk_pp_iter() {
    OP* op = VK_op;
    CONTEXT& frame = top_frame();
    bool goes_on = frame.is(FrameType::integer_range) ? step_integers(frame.loop)
                                                      : step(frame, op->has_private(OpPrivate::ITER_REVERSED));

    // The `and` that follows would only take the answer off the stack again, and a body that begins with a statement
    // is begun at once. Another run loop is shown every op.
    OP* next = op->next;
    if (goes_on && next->is(OP_AND) && ops_may_run_at_once()) [[likely]] {
        check_signals();
        return run_next_untraced_statement(next->as<LOGOP>()->other);
    }
    push_item(boolean_sv(goes_on));
    return next;
}

// Copying the results and undoing the inner scope may die, so the frame stays until both are done.
static void leave_loop(Gimme gimme) {
    const CONTEXT& frame = top_frame();
    restore_frame_state(frame);
    S_copy_leave_results(frame.loop.reset_sp, frame.old_sp, gimme, 0);
    leave_scope();

    const CONTEXT& popped = frame_at(VK_curstackinfo->cx_index--);
    VK_curpm = popped.old_pm;
    VK_curcop = popped.old_cop;
    release_loop_state(popped);
    leave_scope();
}

// A foreach frame is entered for a list, but a loop that is a statement of its own gives its results to nobody: its
// last op knows, and then the false value that ended the loop need not be copied.
OP* Vesk_pp_leaveloop() {
    OP* op = VK_op;
    leave_loop(op->want() == GIMME_VOID ? GIMME_VOID : top_frame().gimme);
    return op->next;
}

// The loop that the running last, next or redo is about, when it is not the innermost frame or has a label.
[[gnu::noinline]] static I32 find_outer_target_loop() {
    OP* op = VK_op;
    if (op->has(OpFlag::SPECIAL)) {
        I32 index = S_find_loop_context(top_frame_index());
        if (index == NO_FRAME) Vesk_die("Can't \"%s\" outside a loop block", op_name(op));
        return index;
    }
    Label label = Label::of(op);
    I32 index = S_find_label_context(label);
    if (index == NO_FRAME) Vesk_die("Label not found for \"%s %-p\"", op_name(op), label.to_mortal());
    return index;
}

// The loop that the running last, next or redo is about: mostly the innermost frame, as for `next if ...`.
[[gnu::always_inline]] static inline I32 find_target_loop() {
    if (VK_op->has(OpFlag::SPECIAL) && top_frame_index() >= 0 && top_frame().is_loop()) [[likely]]
        return top_frame_index();
    return find_outer_target_loop();
}

OP* Vesk_pp_last() {
    unwind_to_frame(find_target_loop());
    const CONTEXT& frame = top_frame();
    if (!frame.is_loop()) Vesk_die("panic: last, type=%u", static_cast<unsigned>(frame.type()));
    OP* after_loop = frame.loop.loop_op->last_op->next;
    // The operands of an unfinished expression are no results, and need not be scalars.
    cut_stack_to(frame.old_sp);
    leave_loop(frame.gimme);
    return after_loop;
}

// A `next` in the step of a loop comes round again without passing a statement boundary.
// The end of a foreach's turn leads to the iteration at once, which goes back to the run loop or to a statement.
static bool ends_foreach_turn(const OP* op) {
    return op->ppaddr == Vesk_pp_unstack && op->next && op->next->ppaddr == Vesk_pp_iter;
}

OP* next_iteration(I32 index) {
    resume_in_frame(index);
    OP* next = top_frame().loop.loop_op->next_op;
    free_temporaries();
    check_signals();
    return ends_foreach_turn(next) ? run_at_once(next) : next;
}

OP* Vesk_pp_next() { return next_iteration(find_target_loop()); }

// A body that is a block of its own is entered afresh. What the condition declared and matched lies outside that block,
// and stays.
OP* Vesk_pp_redo() {
    I32 index = find_target_loop();
    OP* body = frame_at(index).loop.loop_op->redo_op;
    if (body->is(OP_ENTER)) {
        bool in_block = top_frame_index() > index && frame_at(index + 1).is(FrameType::block);
        PMOP* match = frame_at(in_block ? index + 1 : index).old_pm;
        resume_in_frame(index);
        VK_curpm = match;
    } else {
        resume_in_frame(index);
        unwind_saves(VK_scopestack[VK_scopestack_ix - 1]);
    }
    free_temporaries();
    check_signals();
    return body;
}

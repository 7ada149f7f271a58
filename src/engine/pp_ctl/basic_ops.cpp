// The small ops that every program is full of: constants, marks, statement boundaries and branches.
#include "engine/pp_ctl/control.h"
#include "ops/operands.h"

OP* Vesk_pp_null() { return VK_op->next; }

OP* Vesk_pp_stub() {
    if (VK_op->gimme() == GIMME_SCALAR) push_item(&VK_sv_undef);
    return VK_op->next;
}

OP* Vesk_pp_const() { return Stack().finish_push(VK_op->as<SVOP>()->sv); }

// Reached by a jump from the op, which then needs no registers of its own to keep across the growing.
[[gnu::cold]] [[gnu::noinline]] static OP* push_mark_growing() {
    push_mark();
    return VK_op->next;
}

OP* Vesk_pp_pushmark() {
    if (VK_markstack_ptr + 1 == VK_markstack_max) [[unlikely]]
        return push_mark_growing();
    push_mark();
    return VK_op->next;
}

void dispose_leftovers() {
    free_temporaries();
    check_signals();
}

// Reached by a jump from the op, which then needs no registers of its own to keep the statement across the calls.
// A destructor or a signal's handler may see the running op, which is the statement's from here on.
[[gnu::cold]] [[gnu::noinline]] OP* dispose_leftovers_before(COP* statement) {
    VK_op = statement;
    dispose_leftovers();
    return statement->next;
}

OP* Vesk_pp_nextstate() { return run_statement_in_line(VK_op->as<COP>()); }

// The block's frame was pushed just before, with no temporaries above the floor then: there are none to free now.
OP* begin_block_statement() {
    COP* statement = VK_op->as<COP>();
    begin_statement_in_line(statement);
    check_signals();
    return statement->next;
}

// A loop's next turn starts at once with its condition or its step, unless that is this op again, as in a loop with
// neither: the machine stack would grow with each turn.
static OP* start_turn(OP* first) { return first->ppaddr == Vesk_pp_unstack ? first : run_at_once(first); }

// Out of line, so that a turn with nothing to undo does not pay for the registers that the undoing takes. What a loop's
// body mostly leaves is its lexicals, which run no code as they are forgotten: the unstack is still the running op, and
// gives the next one once they are. Anything else goes the usual way, which may run code, so the next op is taken
// first.
[[gnu::noinline]] static OP* undo_turn(I32 height) {
    I32 index = VK_savestack_ix;
    const SaveEntry* entries = VK_savestack;
    do {
        // Without its type, a `my` entry's word is the lexical's offset alone.
        U32 word = entries[index - 1].word ^ SAVE_CLEARSV;
        if ((word & SaveWord::TYPE_MASK) || !forget_lexical(VK_curpad[word >> SaveWord::VALUE_SHIFT])) {
            VK_savestack_ix = index;
            OP* next = VK_op->next;
            Vesk_leave_scope(height);
            return start_turn(next);
        }
    } while (--index > height);
    VK_savestack_ix = index;
    return start_turn(VK_op->next);
}

// The unstack after the first step of `for (INIT; ...; ...)` is marked special: what the step saved belongs to the
// enclosing scope and stays. It is asked only when there is something to undo, which a turn mostly has not.
[[gnu::always_inline]] static inline OP* end_turn(OP* op) {
    VK_tainted = false;
    cut_stack_to(top_frame().old_sp);
    I32 height = VK_scopestack[VK_scopestack_ix - 1];
    return VK_savestack_ix > height && !op->has(OpFlag::SPECIAL) ? undo_turn(height) : start_turn(op->next);
}

// Reached by a jump from the op, which then needs no registers of its own to keep the op across the calls.
[[gnu::cold]] [[gnu::noinline]] static OP* end_turn_with_leftovers(OP* op) {
    check_signals();
    VK_tainted = false;
    cut_stack_to(top_frame().old_sp);
    free_temporaries();
    return end_turn(op);
}

OP* Vesk_pp_unstack() {
    OP* op = VK_op;
    if (statement_has_leftovers()) [[unlikely]]
        return end_turn_with_leftovers(op);
    return end_turn(op);
}

// The left value is dropped by the plain operator; the assigning form keeps it as its target.
static OP* take_branch(OP* op, OpType plain) {
    if (op->is(plain)) --VK_stack_sp;
    return op->as<LOGOP>()->other;
}

OP* Vesk_pp_and() {
    OP* op = VK_op;
    check_signals();
    return is_true_item(*VK_stack_sp) ? take_branch(op, OP_AND) : op->next;
}

OP* Vesk_pp_or() {
    OP* op = VK_op;
    check_signals();
    return is_true_item(*VK_stack_sp) ? op->next : take_branch(op, OP_OR);
}

OP* Vesk_pp_cond_expr() {
    LOGOP* op = VK_op->as<LOGOP>();
    check_signals();
    return is_true_item(*VK_stack_sp--) ? op->other : op->next;
}

OP* Vesk_pp_xor() {
    Stack stack;
    SV* right = stack.pop();
    bool left_is_true = is_true_item(stack.top());
    return stack.finish(boolean_sv(left_is_true != is_true_item(right)));
}

static bool is_defined_item(SV* sv) {
    if (!sv) return false;
    switch (sv->type()) {
        case SvType::PVAV: return sv->as<AV>()->max() >= 0 || sv->has(SvFlag::GMG) || find_tie(sv);
        case SvType::PVHV: return sv->as<HV>()->buckets() || sv->has(SvFlag::GMG) || find_tie(sv);
        case SvType::PVCV: return sv->as<CV>()->has_body();
        case SvType::BIND: return sv->rv() && sv->rv()->is_defined();
        default: sv->get_magic(); return sv->is_defined();
    }
}

OP* Vesk_pp_defined() {
    OP* op = VK_op;
    if (op->is(OP_DEFINED)) {
        Stack stack;
        return stack.finish(boolean_sv(is_defined_item(stack.top())));
    }
    check_signals();
    return is_defined_item(*VK_stack_sp) ? op->next : take_branch(op, OP_DOR);
}

OP* Vesk_pp_once() {
    SV* has_run = VK_op->target();
    if (!has_run->is_stale_lexical()) return VK_op->next;
    has_run->clear_flags(SvFlag::PADSTALE);
    return VK_op->as<LOGOP>()->other;
}

OP* Vesk_pp_lock() {
    SV* sv = or_undef(*VK_stack_sp);
    VK_lockhook(sv);
    bool is_scalar = sv->type() < SvType::PVAV || sv->type() > SvType::PVCV;
    return Stack().finish(is_scalar ? sv : S_make_ref(sv));
}

static SV* has_keys(SV* sv) {
    if (sv->type() != SvType::PVHV) return &VK_sv_no;
    HV* hash = sv->as<HV>();
    if (MAGIC* tie = find_tie(hash)) return Vesk_magic_scalarpack(hash, tie);
    return boolean_sv(hash->key_count() != 0);
}

OP* Vesk_pp_boolkeys() {
    SV* answer = has_keys(pop_value());
    return Stack().finish_push(answer);
}

OP* Vesk_pp_reset() {
    SV* letters = VK_op->has_private(OpPrivate::ARG_COUNT) ? *VK_stack_sp-- : nullptr;
    Vesk_sv_reset(letters ? letters->c_str() : "", VK_curcop->stash);
    return Stack().finish_push(&VK_sv_yes);
}

OP* Vesk_pp_exit() {
    SV* status = VK_op->has_private(OpPrivate::ARG_COUNT) ? *VK_stack_sp-- : nullptr;
    IV code = status ? status->integer() : 0;
    VK_exit_flags |= ExitFlag::EXPECTED;
    Vesk_my_exit(code);
}

OP* Vesk_unimplemented_op() {
    U32 type = VK_op->type;
    const char* name = type < OP_TYPE_COUNT ? VK_op_name[type] : "[out of range]";
    if (between(type, OP_SEND, OP_GETPEERNAME)) Vesk_die(VK_no_sock_func, name);
    Vesk_die("panic: unimplemented op %s (#%d) called", name, type);
}

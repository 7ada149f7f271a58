// goto LABEL. The label is looked for in the tree of each running construct, from the inside out. The frames inside the
// one that has it are unwound, and the constructs between that one and the label are entered by running their first
// ops.
#include "engine/pp_ctl/control.h"

OP* VK_lastgotoprobe;

namespace {

struct LabelSearch {
    static constexpr I32 CAPACITY = 64;

    Label label;
    OP* position;  // the statement from which the jump comes, as the frame being probed sees it

    // The way to the label: entering ops, each after the statement that it belongs to. The first is already running.
    OP* path[CAPACITY];
    I32 length;
    OP* outermost_construct;
    bool skips_an_entry;  // the way leads into something that cannot be entered sideways
};

struct JumpPlan {
    I32 frame_index;
    OP* statement;
    bool leaves_eval;
    bool leaves_block;
};

}  // namespace

static bool is_construct(const OP* op) {
    return op->is(OP_LEAVE) || op->is(OP_SCOPE) || op->is(OP_LEAVELOOP) || op->is(OP_LEAVETRY) || op->is(OP_LEAVESUB);
}

static bool contains(const OP* tree, const OP* wanted) {
    check_stack_room();
    if (tree == wanted) return true;
    for (OP* kid : tree->kids()) {
        if (contains(kid, wanted)) return true;
    }
    return false;
}

// Whether the parent counts on a frame, a mark or an operand that was pushed before this kid started.
static bool needs_earlier_work(const OP* parent, const OP* kid) {
    switch (parent->is(OP_NULL) ? static_cast<OpType>(parent->targ) : parent->type) {
        case OP_LINESEQ:
        case OP_SCOPE:
        case OP_LEAVE:
        case OP_LEAVELOOP:
        case OP_LEAVETRY:
        case OP_AND:
        case OP_OR:
        case OP_DOR:
        case OP_COND_EXPR:
        case OP_ONCE: return false;
        case OP_ENTERGIVEN:
        case OP_ENTERWHEN: return !kid->sibling;
        default: break;
    }
    for (OP* earlier = parent->first_kid(); earlier != kid; earlier = earlier->sibling) {
        if (!earlier->is(OP_NULL) || earlier->first_kid()) return true;
    }
    return false;
}

static I32 record_step(LabelSearch& search, I32 length, OP* op) {
    if (length + 1 >= LabelSearch::CAPACITY) Vesk_croak("Target of goto is too deeply nested");
    search.path[length] = op;
    return length + 1;
}

static OP* S_find_goto_label(OP* op, LabelSearch& search, I32 length) {
    check_stack_room();
    if (is_construct(op) && op->first_kid()) length = record_step(search, length, op->first_kid());

    OP* found = nullptr;
    for (OP* kid = op->first_kid(); kid && !found; kid = kid->sibling) {
        if (is_statement(kid) && search.label.is_on(kid->as<COP>())) {
            found = kid;
            search.length = length;
        }
    }
    I32 own_steps = length;
    for (OP* kid = op->first_kid(); kid && !found; kid = kid->sibling) {
        if (kid == VK_lastgotoprobe) continue;
        if (is_statement(kid)) {
            bool follows_statement = own_steps > 0 && is_statement(search.path[own_steps - 1]);
            length = record_step(search, follows_statement ? own_steps - 1 : own_steps, kid);
        }
        found = S_find_goto_label(kid, search, length);
        if (found && needs_earlier_work(op, kid) && !contains(kid, search.position)) search.skips_an_entry = true;
    }
    if (found && is_construct(op)) search.outermost_construct = op;
    return found;
}

// A loop with three clauses is its first clause, an unstack op and then the loop proper.
static OP* search_tree(OP* tree, LabelSearch& search) {
    search.outermost_construct = nullptr;
    search.skips_an_entry = false;
    if (OP* found = S_find_goto_label(tree, search, 0)) return found;
    OP* next = tree->sibling;
    return next && next->is(OP_UNSTACK) && next->sibling ? S_find_goto_label(next->sibling, search, 0) : nullptr;
}

[[noreturn]] static void die_in_pseudo_block() { Vesk_die("Can't \"goto\" out of a pseudo block"); }
[[noreturn]] static void die_into_foreach() { Vesk_die("Can't \"goto\" into the middle of a foreach loop"); }

// The code that a frame runs; null when there is nothing to search. `eval_root` follows the evals outwards.
static OP* tree_of_frame(I32 index, OP*& eval_root) {
    const CONTEXT& frame = frame_at(index);
    switch (frame.type()) {
        case FrameType::eval: {
            OP* root = std::exchange(eval_root, frame.eval.old_eval_root);
            return frame.is_eval_block() ? frame.old_cop->sibling : root;
        }
        case FrameType::block: return index == 0 ? VK_main_root : frame.old_cop->sibling;
        case FrameType::when:
        case FrameType::given:
        case FrameType::foreach:
        case FrameType::plain_loop:
        case FrameType::string_range:
        case FrameType::integer_range: return frame.old_cop->sibling;
        case FrameType::sub:
            if (!frame.sub.cv->depth() || frame.has(FrameFlag::REPEATED_CALL)) die_in_pseudo_block();
            return frame.sub.cv->root();
        case FrameType::format:
        case FrameType::pseudo_block: die_in_pseudo_block();
        case FrameType::substitution: return nullptr;
    }
    if (index > 0) Vesk_die("panic: goto, type=%u, ix=%ld", static_cast<unsigned>(frame.type()), long{index});
    return VK_main_root;
}

// A statement may hold several constructs. A frame serves for the one that it belongs to, and a block's for any block.
static bool frame_serves(const CONTEXT& frame, const LabelSearch& search) {
    OP* construct = search.outermost_construct;
    if (!construct || (frame.is_call() && !frame.is_eval_block()) || contains(construct, search.position)) return true;
    return frame.is(FrameType::block) && (construct->is(OP_LEAVE) || construct->is(OP_SCOPE));
}

static JumpPlan find_label(LabelSearch& search) {
    JumpPlan plan{};
    OP* eval_root = VK_eval_root;
    VK_lastgotoprobe = nullptr;
    search.position = VK_curcop;
    for (I32 index = top_frame_index(); index >= 0; index--) {
        const CONTEXT& frame = frame_at(index);
        if (frame.is(FrameType::substitution)) continue;
        plan.leaves_eval |= frame.is(FrameType::eval);
        plan.leaves_block |= frame.is(FrameType::block) && index > 0;

        OP* tree = tree_of_frame(index, eval_root);
        plan.statement = tree ? search_tree(tree, search) : nullptr;
        plan.frame_index = index;
        if (plan.statement && frame_serves(frame, search)) return plan;

        if (index > 0 && is_native_entry(frame)) die_in_pseudo_block();
        if (tree && !plan.statement) VK_lastgotoprobe = tree;
        search.position = frame.old_cop;
    }
    Vesk_die("Can't find label %-p", search.label.to_mortal());
}

static void enter_constructs(std::span<OP*> entries) {
    OP* op = VK_op;
    for (OP* entry : entries) {
        if (entry->is(OP_ENTERITER)) die_into_foreach();
        VK_op = entry;
        entry->ppaddr();
    }
    VK_op = op;
}

// The entering ops that are to be run. The frame of a block that is being left serves for the first block on the way.
static std::span<OP*> entries_on_path(LabelSearch& search, const JumpPlan& plan) {
    I32 first = search.length > 1 && search.path[1]->is(OP_ENTER) && plan.leaves_block ? 2 : 1;
    if (first >= search.length) return {};
    return std::span(search.path).subspan(first, search.length - first);
}

static OP* go_to_label(const Label& label) {
    LabelSearch search;
    search.label = label;
    JumpPlan plan = find_label(search);
    std::span<OP*> entries = entries_on_path(search, plan);

    bool enters_try = false;
    for (OP* entry : entries) {
        if (plan.leaves_eval && entry->is(OP_ENTERITER)) die_into_foreach();
        enters_try |= entry->is(OP_ENTERTRY);
    }
    if (search.skips_an_entry) Vesk_die("Can't \"goto\" into a construct that has not been entered");
    if (!entries.empty()) Vesk_ck_warner_d(WARN_DEPRECATED, "Use of \"goto\" to jump into a construct is deprecated");

    if (plan.frame_index < top_frame_index()) resume_in_frame(plan.frame_index);
    auto arrive = [&] {
        enter_constructs(entries);
        return plan.statement;
    };
    return enters_try && VK_top_env->must_catch ? run_in_restartable_loop(arrive) : arrive();
}

static void dump_core(OP* restart) {
    VK_restartop = restart;
    VK_do_undump = true;
    Vesk_my_unexec();
    VK_restartop = nullptr;
    VK_do_undump = false;
}

OP* Vesk_pp_goto() {
    OP* op = VK_op;
    bool is_dump = op->is(OP_DUMP);
    Label label{};
    if (op->has(OpFlag::STACKED)) {
        SV* target = pop_value();
        target->get_magic();
        if (target->is_reference_to(SvType::PVCV)) {
            CV* cv = keep_alive(target->rv()->as<CV>());
            check_signals();
            return tail_call(cv);
        }
        std::string_view text = target->text(CONV_NONE);
        label = {mortal_string(text)->pv_view(), target->is_utf8()};  // a signal handler may change the variable
    } else if (!op->has(OpFlag::SPECIAL)) {
        label = Label::of(op);
    }
    if (label.text.empty() && !is_dump) Vesk_die("goto must have label");

    check_signals();
    OP* statement = label.text.empty() ? nullptr : go_to_label(label);
    if (is_dump) dump_core(statement);
    return statement;
}

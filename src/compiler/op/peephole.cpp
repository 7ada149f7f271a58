// The peephole optimiser: one walk along the order of execution, which drops idle ops and fuses common sequences.
// A nulled op stays in the tree and still leads on, so a path into the middle of a rewritten sequence remains good.
#include <algorithm>

#include "compiler/op/tree.h"

OpVisitor VK_peepp = Vesk_peep;
OpVisitor VK_rpeepp = Vesk_rpeep;

// Whether VK_compcv is known to be the sub that will run the chain. Until its end, a sub may turn out to be a closure.
static bool running_sub_is_known;

void optimise_chain(OP* start, bool sub_is_settled) {
    if (parser_has_errors()) return;
    enter_scope();
    set_for_scope(running_sub_is_known, sub_is_settled);
    VK_peepp(start);
    leave_scope();
}

void Vesk_peep(OP* start) { VK_rpeepp(start); }

static bool is_idle(const OP* op) {
    return is_any(op, OP_NULL, OP_SCALAR, OP_LINESEQ, OP_SCOPE) || (op->is(OP_STUB) && op->want() == GIMME_LIST);
}

// The last op of a chain stays, even if it is idle. Nested branches all leave through one long run of idle ops, so
// those that are passed are made to lead straight to its end; past_idle only finds that end.
static OP* past_idle(OP* op) {
    while (op && is_idle(op) && op->next) op = op->next;
    return op;
}

static OP* skip_idle(OP* op) {
    OP* end = past_idle(op);
    while (op != end) op = std::exchange(op->next, end);
    return end;
}

static OP* next_if(const OP* op, OpType type) { return op && op->next && op->next->is(type) ? op->next : nullptr; }

// ---- Statements and strings

// A boundary that is followed at once by another has nothing to do, unless somebody may jump to it or stop at it.
static void merge_statements(COP* statement) {
    if (debugger_wants(DbFlag::NO_OPTIMISE) || Vesk_cop_fetch_label(statement, nullptr, nullptr)) return;
    OP* following = skip_idle(statement->next);
    if (following && following->is(OP_NEXTSTATE)) Vesk_op_null(statement);
}

// The result of a concatenation is a string already.
static void absorb_stringify(OP* concat) {
    OP* stringify = next_if(concat, OP_STRINGIFY);
    if (!stringify) return;
    if (assigns_to_lexical(stringify)) {
        if (concat->has(OpFlag::STACKED) || assigns_to_lexical(concat)) return;
        std::swap(concat->targ, stringify->targ);
        concat->private_bits |= OpPrivate::TARGET_MY;
    } else if (assigns_to_lexical(concat) || first_of(concat)->has(OpFlag::MOD)) {
        return;  // the result is a variable, and the string must be a copy of it
    }
    Vesk_op_null(stringify);
}

// ---- Blocks

// Whether an op of the tree may bring a lexical into scope, which the block's end would have to clear. INTRO shares its
// bit with others, which are taken for it too.
static bool may_declare(OP* op) {
    if (op->has_private(OpPrivate::INTRO)) return true;
    if (!op->has(OpFlag::KIDS)) return false;
    check_stack_room();
    for (OP* kid : op->kids()) {
        if (may_declare(kid)) return true;
    }
    return false;
}

// An else block of one statement that needs no scope enters and leaves its frame alone. Not under the debugger, whose
// statements do more.
static void keep_frame_only(OP* branch) {
    OP* block = last_sibling(first_of(branch));
    OP* statement = only_statement_of_frame(block);
    if (!statement || may_declare(statement->sibling)) return;
    OP* enter = first_of(block);
    if (enter->ppaddr != Vesk_pp_enter || statement->ppaddr != Vesk_pp_nextstate || block->ppaddr != Vesk_pp_leave)
        return;
    enter->ppaddr = enter_block_frame;
    statement->ppaddr = begin_block_statement;
    block->ppaddr = leave_block_frame;
}

// ---- Variables

static std::optional<U8> small_index(OP* constant) {
    SV* value = value_of(constant);
    if (!value->has(SvFlag::IOK) || value->is_magical() || value->uv() > UINT8_MAX) return std::nullopt;
    return value->uv();
}

// `array` is the op itself for a lexical, and the rv2av after it for a glob.
static bool fuse_constant_element(OP* op, OP* array) {
    constexpr U8 SPECIAL_USES = OpPrivate::INTRO | OpPrivate::DEREF | OpPrivate::LVAL_DEFER | OpPrivate::MAYBE_LVSUB;
    OP* constant = next_if(array, OP_CONST);
    OP* element = next_if(constant, OP_AELEM);
    if (!element || element->has_private(SPECIAL_USES) || first_of(element) != array) return false;
    std::optional<U8> index = small_index(constant);
    if (!index) return false;

    if (op->is(OP_GV)) glob_of(op)->ensure_av();
    if (array != op) Vesk_op_null(array);
    Vesk_op_null(constant);
    Vesk_op_null(element);
    op->retype(op->is(OP_GV) ? OP_AELEMFAST : OP_AELEMFAST_LEX);
    op->flags |= element->flags & OpFlag::MOD;
    op->private_bits = *index;
    op->next = element->next;
    return true;
}

// A scalar that is only read ignores a request to vivify it, and so does one that is localized.
static bool fuse_package_scalar(OP* gv) {
    OP* scalar = next_if(gv, OP_RV2SV);
    if (!scalar) return false;
    bool vivifies = scalar->has(OpFlag::MOD) && !scalar->has_private(OpPrivate::INTRO);
    gv->retype(OP_GVSV);
    gv->private_bits |= scalar->private_bits & (OpPrivate::INTRO | OpPrivate::OUR_INTRO);
    if (vivifies) gv->private_bits |= scalar->private_bits & OpPrivate::DEREF;
    gv->next = scalar->next;
    Vesk_op_null(scalar);
    return true;
}

static bool fuse_appended_line(OP* gv) {
    OP* readline = next_if(gv, OP_READLINE);
    OP* concat = next_if(readline, OP_CONCAT);
    if (!concat || !concat->has(OpFlag::STACKED) || last_of(concat) != readline) return false;
    gv->retype(OP_RCATLINE);
    gv->flags |= OpFlag::STACKED;
    Vesk_op_null(concat);
    Vesk_op_null(readline);
    return true;
}

static void fuse_glob(OP* gv) {
    if (!glob_of(gv)->is_glob()) return;
    fuse_constant_element(gv, next_if(gv, OP_RV2AV)) || fuse_package_scalar(gv) || fuse_appended_line(gv);
}

// substr(...) = value, as a statement, needs no lvalue: the value becomes the replacement.
static void fuse_substr_assignment(OP* assignment) {
    OP* substr = second_kid(assignment);
    if (assignment->want() != GIMME_VOID || !substr || !substr->is(OP_SUBSTR) || substr_has_replacement(substr)) return;

    OP* value = std::exchange(first_of(assignment), substr);
    value->sibling = std::exchange(first_of(substr)->sibling, value);
    substr->private_bits |= OpPrivate::REPLACEMENT_FIRST;
    substr->flags = assignment->flags;
    Vesk_op_null(assignment);
}

static void fold_current_sub(OP* op) {
    if (op->has_private(OpPrivate::OFF_BY_ONE) || !running_sub_is_known || !VK_compcv) return;
    if (VK_compcv->has_sub_flag(CvFlag::CLONE)) return;

    SV* value = VK_compcv->is_eval() ? retain(&VK_sv_undef) : Vesk_sv_rvweaken(Vesk_newRV(VK_compcv));
    value->set_flags(SvFlag::READONLY);
    op->retype(OP_CONST);
    op->flags |= OpFlag::SPECIAL;
    value_of(op) = value;
}

// ---- Conditions

static OP* S_insert_boolkeys(OP* hash) {
    OP* test = new_op_record<BINOP>(OP_BOOLKEYS);
    test->set_want(GIMME_SCALAR);
    test->private_bits = OpPrivate::ONE_KID;
    test->next = std::exchange(hash->next, test);
    test->sibling = std::exchange(hash->sibling, nullptr);
    append_kid(test, hash);

    hash->flags |= OpFlag::REF | OpFlag::MOD;
    if (hash->is(OP_PADHV)) hash->set_want(GIMME_LIST);
    return test;
}

static bool is_truth_test(const OP* op) { return is_any(op, OP_NOT, OP_AND, OP_OR, OP_DOR); }

// Whether the op's value goes only through further tests, the last of which drops it.
static bool is_only_tested(OP* op) {
    while (op->want() != GIMME_VOID) {
        op = skip_idle(op->next);
        if (!op || !is_truth_test(op)) return false;
    }
    return true;
}

// To know whether a hash is true, there is no need to describe its buckets.
static void test_hashes_by_keys(OP* op) {
    for (OP** link = &first_of(op); *link; link = &(*link)->sibling) {
        if (is_hash(*link) && is_only_tested(op)) *link = S_insert_boolkeys(*link);
    }
}

// When one of a chain of like operators short-circuits, so will all the later ones. They are all given the chain's
// exit at once, or a long chain would be walked again from each of them.
static void collapse_chain(OP* op) {
    OP* exit = skip_idle(op->next);
    while (exit && exit != op && exit->type == op->type) exit = skip_idle(exit->next);
    for (OP* link = op; link != exit;) link = skip_idle(std::exchange(link->next, exit));
}

// ---- sort and reverse

static void fuse_reversed_sort(OP* sort) {
    OP* mark = first_of(sort);
    OP* reverse = next_if(sort, OP_REVERSE);
    if (!mark->is(OP_PUSHMARK) || sort->has_private(OpPrivate::INPLACE) || sort->sibling) return;
    if (!reverse || reverse->want() != GIMME_LIST || second_kid(reverse) != sort) return;

    sort->private_bits |= OpPrivate::REVERSE;
    first_of(reverse)->next = mark->next;
    Vesk_op_null(reverse);
    Vesk_op_null(mark);
}

// The foreach whose whole list is this op's result, or null.
static OP* loop_fed_by(OP* op) {
    OP* enter = op->next;
    for (OpType passed : {OP_NULL, OP_GV, OP_RV2GV}) {
        if (enter && enter->is(passed)) enter = enter->next;
    }
    if (!enter || !enter->is(OP_ENTERITER) || !next_if(enter, OP_ITER) || !first_of(enter)->was(OP_PUSHMARK))
        return nullptr;
    OP* list = second_kid(enter);
    return list->was(OP_LIST) && second_kid(list) == op && !op->sibling ? enter : nullptr;
}

static void iterate_backwards(OP* reverse) {
    constexpr U8 PLAIN_LIST = OpFlag::LIST | OpFlag::KIDS;
    OP* enter = reverse->has_private(OpPrivate::INPLACE) ? nullptr : loop_fed_by(reverse);
    OP* mark = first_of(reverse);
    if (!enter || !mark->is(OP_PUSHMARK) || !mark->sibling || last_of(reverse)->next != reverse) return;

    OP* items = mark->sibling;
    if (items->is(OP_RV2AV) && !items->sibling && items->flags == PLAIN_LIST && enter->flags == PLAIN_LIST) {
        items->flags = OpFlag::SCALAR | OpFlag::KIDS | OpFlag::REF;
        enter->flags |= OpFlag::STACKED;
    }
    OP* outer_mark = first_of(second_kid(enter));
    outer_mark->next = mark->next;
    outer_mark->flags = mark->flags;
    Vesk_op_null(mark);
    Vesk_op_null(reverse);
    enter->private_bits |= OpPrivate::ITER_REVERSED;
    enter->next->private_bits |= OpPrivate::ITER_REVERSED;
}

static OP* only_element(OP* list) {
    OP* element = list->was(OP_LIST) ? second_kid(list) : nullptr;
    return element && !element->sibling ? element : nullptr;
}

static bool is_same_array(OP* one, OP* other) {
    if (one->type != other->type) return false;
    if (one->is(OP_PADAV)) return one->targ == other->targ;
    return one->is(OP_RV2AV) && named_glob(one) && named_glob(one) == named_glob(other);
}

// @array = sort @array, as a statement, sorts the array where it is. The same goes for reverse.
void S_inplace_sort_reverse(OP* assignment) {
    OP* reordering = only_element(first_of(assignment));
    OP* target = only_element(last_of(assignment));
    if (!reordering || !target || !is_any(reordering, OP_SORT, OP_REVERSE)) return;
    OP* source = second_kid(reordering);
    if (source && reordering->has(OpFlag::STACKED)) source = source->sibling;
    if (!source || source->sibling || !is_same_array(source, target)) return;
    if (target->has_private(OpPrivate::INTRO) || source->has_private(OpPrivate::INTRO)) return;

    reordering->private_bits |= OpPrivate::INPLACE;
    source->flags = target->flags;
    Vesk_op_null(assignment);
    Vesk_op_null(first_of(last_of(assignment)));
    if (target->is(OP_RV2AV)) Vesk_op_null(first_of(target));
    Vesk_op_null(target);
}

// ---- Operands

static bool is_new_plain_lexical(const OP* op) {
    constexpr U8 SPECIAL_USES = OpPrivate::DEREF | OpPrivate::PAD_STATE | OpPrivate::LVAL_DEFER;
    return op->is(OP_PADSV) && op->has_private(OpPrivate::INTRO) && !op->has_private(SPECIAL_USES) &&
           op->ppaddr == Vesk_pp_padsv && has_short_lexical_entry(op->targ);
}

// A new array or hash, which takes what the scalars before it leave.
static bool is_new_plain_container(const OP* op) {
    constexpr U8 SPECIAL_USES = OpPrivate::DEREF | OpPrivate::PAD_STATE | OpPrivate::MAYBE_LVSUB;
    bool is_container =
        (op->is(OP_PADAV) && op->ppaddr == Vesk_pp_padav) || (op->is(OP_PADHV) && op->ppaddr == Vesk_pp_padhv);
    return is_container && op->has_private(OpPrivate::INTRO) && !op->has_private(SPECIAL_USES) &&
           has_short_lexical_entry(op->targ);
}

// `my ($a, $b) = @_;` or `my ($a, @rest) = @_;` as a statement: marks and @_, then new scalar lexicals, and at the end
// perhaps a new array or hash. The ops are linked up for the run. Gives what the first mark runs instead. `previous`
// is the op that the walk came from, or null.
static OpFunction argument_list_assignment_function(OP* mark, const OP* previous) {
    OP* glob = skip_idle(mark->next);
    OP* args = glob && glob->is(OP_GV) && glob_of(glob) == VK_defgv ? skip_idle(glob->next) : nullptr;
    OP* targets_mark =
        args && args->is(OP_RV2AV) && !args->has(OpFlag::MOD | OpFlag::REF) ? skip_idle(args->next) : nullptr;
    if (!targets_mark || !targets_mark->is(OP_PUSHMARK)) return nullptr;
    OP* first = skip_idle(targets_mark->next);
    OP* op = first;
    size_t scalars = 0;
    for (; op && is_new_plain_lexical(op); scalars++) op = op->next = skip_idle(op->next);
    bool has_container = op && is_new_plain_container(op);
    if (has_container) op = op->next = skip_idle(op->next);
    // A new container alone may be marked as sharing values with @_, which it never does while it is empty.
    bool may_share = op && op->has_private(OpPrivate::COMMON) && !(has_container && first->next == op);
    if (!op || op == first || !op->is(OP_AASSIGN) || op->want() != GIMME_VOID || may_share) return nullptr;
    if (args->has_private(OpPrivate::INTRO) || args->ppaddr != Vesk_pp_rv2av || glob->ppaddr != Vesk_pp_gv)
        return nullptr;
    mark->next = glob;
    glob->next = args;
    args->next = targets_mark;
    targets_mark->next = skip_idle(targets_mark->next);
    bool is_whole = previous && previous->next == mark && previous->ppaddr == Vesk_pp_nextstate;
    return arguments_into_lexicals_function(scalars, has_container, is_whole);
}

// A scalar lexical as a target that its op pushes and does no more with, if not to bring it into scope.
static bool is_plain_lexical_target(const OP* op) {
    constexpr U8 SPECIAL_USES = OpPrivate::DEREF | OpPrivate::PAD_STATE | OpPrivate::MAYBE_LVSUB;
    if (op->has_private(OpPrivate::INTRO)) return is_new_plain_lexical(op);
    return op->is(OP_PADSV) && op->ppaddr == Vesk_pp_padsv && !op->has_private(SPECIAL_USES);
}

// `(...) = (LIST);` or `my (...) = (LIST);` as a statement, into scalar lexicals whose names the values do not use:
// the mark of the targets, then their ops. Links them up for the run, and gives what the mark runs instead.
static OpFunction list_into_lexicals_function(OP* mark) {
    OP* op = skip_idle(mark->next);
    mark->next = op;
    OP* first = op;
    while (op && is_plain_lexical_target(op)) op = op->next = skip_idle(op->next);
    if (!op || op == first || !op->is(OP_AASSIGN) || op->ppaddr != Vesk_pp_aassign) return nullptr;
    if (op->want() != GIMME_VOID || op->has_private(OpPrivate::COMMON) || first_of(last_of(op)) != mark) return nullptr;
    return values_into_lexicals;
}

// A variable from $1 to $9 as a value, which its op pushes and does no more with.
static bool is_digit_capture(const OP* op) {
    constexpr U8 SPECIAL_USES = OpPrivate::INTRO | OpPrivate::OUR_INTRO | OpPrivate::DEREF;
    if (!op->is(OP_GVSV) || op->ppaddr != Vesk_pp_gvsv || op->has_private(SPECIAL_USES)) return false;
    const hek* name = glob_of(op)->name();
    return name && name->text().size() == 1 && name->text()[0] >= '1' && name->text()[0] <= '9';
}

// `(...) = ($1, $2, ...);` into scalar lexicals, one such variable for each, whose targets' mark runs
// values_into_lexicals(): the values' mark can do the work of every op up to the assignment, and the ops of the values
// are linked up for the run. Gives what that mark runs instead. A list with more or fewer targets than values is left
// to the targets' mark, which deals out what is left over.
static OpFunction captures_into_lexicals_function(OP* assignment) {
    OP* values = assignment->first_kid();
    OP* values_mark = values ? values->first_kid() : nullptr;
    if (!values_mark || !values_mark->is(OP_PUSHMARK) || values_mark->ppaddr != Vesk_pp_pushmark) return nullptr;
    OP* op = values_mark;
    size_t count = 0;
    for (; (op->next = skip_idle(op->next)) && is_digit_capture(op->next); count++) op = op->next;
    OP* targets_mark = op->next;
    bool reaches_targets =
        targets_mark && targets_mark->ppaddr == values_into_lexicals && targets_mark == first_of(last_of(assignment));
    if (!reaches_targets || count == 0) return nullptr;
    for (const OP* target = targets_mark->next; target != assignment; target = target->next) {
        if (count-- == 0) return nullptr;
    }
    return count == 0 ? captures_into_lexicals : nullptr;
}

static bool is_plain_array(const OP* op) {
    constexpr U8 SPECIAL_USES = OpPrivate::DEREF | OpPrivate::PAD_STATE | OpPrivate::MAYBE_LVSUB;
    if (op->is(OP_PADAV)) return op->ppaddr == Vesk_pp_padav && !op->has_private(SPECIAL_USES);
    return op->is(OP_RV2AV) && op->ppaddr == Vesk_pp_rv2av && named_glob(op);
}

// `@a = (LIST) x N;` or `my @a = ...` as a statement, where the two sides share nothing: the assignment makes the
// elements from the list that the repeat leaves once.
static void fuse_repetition_into_array(OP* assignment) {
    if (assignment->want() != GIMME_VOID || assignment->has_private(OpPrivate::COMMON) ||
        assignment->ppaddr != Vesk_pp_aassign)
        return;
    OP* repetition = only_element(first_of(assignment));
    OP* target = only_element(last_of(assignment));
    if (!repetition || !target || !repetition->is(OP_REPEAT) || repetition->ppaddr != Vesk_pp_repeat) return;
    if (!repetition->has_private(OpPrivate::DOLIST) || repetition->want() != GIMME_LIST || !is_plain_array(target))
        return;
    repetition->ppaddr = repeat_for_array;
    assignment->ppaddr = array_from_repetition;
}

// ---- Calls

// A call in scalar context that nothing modifies through.
static bool is_rvalue_call(const OP* op) {
    constexpr U8 LVALUE_USES = OpPrivate::LVALUE_CALL | OpPrivate::DEREF;
    return op && op->is(OP_ENTERSUB) && op->want() == GIMME_SCALAR && !op->has_private(LVALUE_USES) &&
           !op->has(OpFlag::MOD | OpFlag::REF);
}

// Operators that take only the values of their operands, numbers or strings, and keep neither.
static bool reads_operands_once(const OP* op) {
    bool is_arithmetic = is_any(op, OP_POW, OP_MULTIPLY, OP_I_MULTIPLY, OP_DIVIDE, OP_I_DIVIDE, OP_MODULO, OP_I_MODULO,
                                OP_ADD, OP_I_ADD, OP_SUBTRACT, OP_I_SUBTRACT, OP_CONCAT);
    return is_arithmetic || (op->type >= OP_LT && op->type <= OP_SCMP);
}

static void mark_if_call(OP* op) {
    if (is_rvalue_call(op)) op->result_read_at_once = true;
}

// A sub has a pad for each depth, and the main program runs once. A format, an eval's code and the code in a pattern
// keep one pad however deeply they are run again, and the same call may run there while its last result waits.
static bool has_pad_for_each_run(const CV* code) {
    return code && code->type() == SvType::PVCV && (!code->is_eval() || code == VK_main_cv);
}

// A numeric, string or comparison operator reads its operands' values, a condition is only tested, and a lexical
// takes a copy of what is assigned to it: a call there may give its result in a scalar of the caller's, which none of
// them keeps. So does `length`, and a logical operator whose value nobody takes.
static void mark_results_read_at_once(OP* op) {
    if (!has_pad_for_each_run(VK_compcv)) return;
    if (op->is(OP_SASSIGN)) {
        constexpr U8 UNUSUAL = OpPrivate::BACKWARDS | OpPrivate::CV_TO_GV;
        if (!op->has_private(UNUSUAL) && op->has(OpFlag::KIDS) && first_of(op)->sibling->is(OP_PADSV))
            mark_if_call(first_of(op));
    } else if (op->is(OP_COND_EXPR)) {
        mark_if_call(first_of(op));
    } else if (is_any(op, OP_AND, OP_OR) && op->want() == GIMME_VOID) {
        mark_if_call(first_of(op));
    } else if (op->is(OP_LENGTH) && op->has(OpFlag::KIDS)) {
        mark_if_call(first_of(op));
    } else if (reads_operands_once(op) && op->has(OpFlag::KIDS)) {
        mark_if_call(first_of(op));
        mark_if_call(last_of(op));
    }
}

// Only the first operand can be where a branch leads: the second is reached from the first alone. `previous` is the op
// that the walk came from, or null.
static void fuse_simple_operands(OP* op, const OP* previous) {
    if (debugger_wants(DbFlag::NO_OPTIMISE)) return;
    if (OpFunction run = simple_operands_function(op)) {
        first_of(op)->ppaddr = run;
    } else if (OpFunction run = simple_second_operand_function(op)) {
        last_of(op)->ppaddr = run;
    }
    OP* runner = nullptr;
    if (OpFunction run = next_arithmetic_function(op, runner)) runner->ppaddr = run;
    if (OpFunction run = constant_first_operand_function(op)) first_of(op)->ppaddr = run;
    OP* scalar = nullptr;
    if (OpFunction run = scalar_element_function_for(op, scalar)) scalar->ppaddr = run;
    if (OpFunction run = constant_element_function(op)) first_of(op)->ppaddr = run;
    // A format or an eval's code may run the operator again in the same pad while its target is an operand.
    if (has_pad_for_each_run(VK_compcv)) {
        if (OpFunction run = count_operand_function(op, runner)) runner->ppaddr = run;
    }
    if (is_any(op, OP_ADD, OP_SUBTRACT, OP_MULTIPLY, OP_DIVIDE)) {
        op->next = skip_idle(op->next);  // a final return is left out of the run on the way to the leave
        if (OpFunction run = arithmetic_leaves_sub_function(op)) op->ppaddr = run;
    }
    if (op->is(OP_GVSV) || op->is(OP_PADSV)) {
        if (OpFunction run = scalar_element_function(op)) op->ppaddr = run;
    }
    if (OpFunction run = shift_into_lexical_function(op, previous)) op->ppaddr = run;
    if (OpFunction run = lexical_assignment_function(op)) op->ppaddr = run;
    if (OpFunction run = new_lexical_assignment_function(op)) op->ppaddr = run;
    if (OpFunction run = sorted_letters_function(op)) op->ppaddr = run;
    if (op->is(OP_PUSHMARK)) {
        if (OpFunction run = argument_list_assignment_function(op, previous)) {
            op->ppaddr = run;
        } else if (OpFunction run = list_into_lexicals_function(op)) {
            op->ppaddr = run;
        }
    }
    if (op->is(OP_AASSIGN)) {
        fuse_repetition_into_array(op);
        if (OpFunction run = captures_into_lexicals_function(op)) first_of(first_of(op))->ppaddr = run;
    }
    if (op->is(OP_ASLICE)) {
        OP* range = nullptr;
        if (OpFunction run = range_slice_function(op, range)) range->ppaddr = run;
    }
    if (op->is(OP_GV)) op->next = skip_idle(op->next);
    if (OpFunction run = glob_array_element_function(op)) op->ppaddr = run;
    if (OpFunction run = constant_into_element_function(op)) first_of(op)->ppaddr = run;
    if (OpFunction run = named_call_function(op)) op->ppaddr = run;
    if (OpFunction run = method_call_function(op)) op->ppaddr = run;
    if (OpFunction run = lexical_method_call_function(op)) op->ppaddr = run;
    if (OpFunction run = anonymous_sub_reference_function(op)) op->ppaddr = run;
    if (OpFunction run = call_from_mark_function(op)) op->ppaddr = run;
    if (op->is(OP_PADSV)) {
        op->next = skip_idle(op->next);  // the end of the statements is passed on the way to the leave
        if (OpFunction run = lexical_leaves_sub_function(op)) op->ppaddr = run;
    }
    const OP* after_constant = op->is(OP_CONST) ? past_idle(op->next) : nullptr;  // a constant as the sub's result
    if (after_constant && is_any(after_constant, OP_LEAVESUB, OP_RETURN)) {
        op->next = skip_idle(op->next);
        if (OpFunction run = constant_leaves_sub_function(op)) op->ppaddr = run;
    }
}

// ---- The walk

namespace {

// Branches wait in a short queue while the walk goes on. Most of them will by then soon meet an op that has been
// visited, which keeps the recursion shallow.
class Optimiser {
public:
    void run(OP* start);

private:
    static constexpr size_t QUEUE_SIZE = 4;

    void walk(OP* op);
    void rewrite(OP* op);
    void defer(OP*& branch);
    void visit_loop(LOOP* loop);

    OP* waiting_[QUEUE_SIZE];  // the oldest first
    size_t waiting_count_ = 0;
    OP* previous_ = nullptr;
};

}  // namespace

void Optimiser::defer(OP*& branch) {
    branch = skip_idle(branch);
    if (!branch) return;
    if (waiting_count_ == QUEUE_SIZE) {
        VK_rpeepp(waiting_[0]);
        std::shift_left(waiting_, waiting_ + waiting_count_--, 1);
    }
    waiting_[waiting_count_++] = branch;
}

// The chain of an endless loop never reaches what follows it.
void Optimiser::visit_loop(LOOP* loop) {
    loop->redo_op = skip_idle(loop->redo_op);
    loop->next_op = skip_idle(loop->next_op);
    defer(loop->last_op);
}

void Optimiser::rewrite(OP* op) {
    switch (op->type) {
        case OP_NEXTSTATE: return merge_statements(op->as<COP>());
        case OP_CONCAT: return absorb_stringify(op);
        case OP_PADAV: fuse_constant_element(op, op); return;
        case OP_GV: return fuse_glob(op);
        case OP_NOT: return test_hashes_by_keys(op);
        case OP_COND_EXPR: keep_frame_only(op); return defer(op->as<LOGOP>()->other);
        case OP_AND:
        case OP_OR:
        case OP_DOR:
            test_hashes_by_keys(op);
            collapse_chain(op);
            [[fallthrough]];
        case OP_GREPWHILE:
        case OP_MAPWHILE:
        case OP_ANDASSIGN:
        case OP_ORASSIGN:
        case OP_DORASSIGN:
        case OP_RANGE:
        case OP_ONCE: return defer(op->as<LOGOP>()->other);
        case OP_ENTERLOOP:
        case OP_ENTERITER: return visit_loop(op->as<LOOP>());
        case OP_SUBST: return defer(op->as<PMOP>()->repl_start);
        case OP_SORT: return fuse_reversed_sort(op);
        case OP_REVERSE: return iterate_backwards(op);
        case OP_SASSIGN: return fuse_substr_assignment(op);
        case OP_RUNCV: return fold_current_sub(op);
        case OP_CUSTOM:
            if (const XOP* xop = Vesk_custom_op_xop(op); (xop->flags & XOP::PEEP) && xop->peep)
                xop->peep(op, previous_);
            return;
        default: return;
    }
}

// Other paths may lead to an idle op, and must be able to drop it too: so it stays unvisited.
void Optimiser::walk(OP* op) {
    for (previous_ = nullptr; op && !op->peeped; op = op->next) {
        if (has_statement_fields(op)) VK_curcop = op->as<COP>();
        op->peeped = true;
        VK_op = op;
        rewrite(op);
        if (!is_idle(op)) fuse_simple_operands(op, previous_);
        if (!is_idle(op)) mark_results_read_at_once(op);

        if (is_idle(op)) op->peeped = false;
        if (is_idle(op) && previous_ && op->next) {
            previous_->next = op->next = skip_idle(op->next);
        } else {
            previous_ = op;
        }
    }
}

void Optimiser::run(OP* start) {
    walk(start);
    while (waiting_count_ > 0) {
        OP* branch = waiting_[--waiting_count_];
        // An extension's pass must see each branch. Without one, a long chain of tests need not become a recursion.
        VK_rpeepp == Vesk_rpeep ? walk(branch) : VK_rpeepp(branch);
    }
}

void Vesk_rpeep(OP* start) {
    if (!start || start->peeped) return;
    check_stack_room();
    enter_scope();
    save_current_op();
    save_variable(VK_curcop);
    Optimiser().run(start);
    leave_scope();
}

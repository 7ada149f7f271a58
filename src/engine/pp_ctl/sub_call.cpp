// Calling a sub: finding it, entering it, and handing the running call over to another with goto.
#include "engine/pp_ctl/named_call.h"

COP* VK_curcopdb;

// ---- The argument array

static void make_borrowing(AV* args) {
    args->clear_flags(AvFlag::REAL);
    args->set_flags(AvFlag::REIFY);
}

void disown_arguments(AV* args) {
    Vesk_av_clear(args);
    make_borrowing(args);
}

void grow_arguments(AV* args, I32 count) {
    rewind_arguments(args);
    if (count <= args->max() + 1) return;
    args->array() = args->fields().ALLOC = reallocate(args->fields().ALLOC, count);
    args->max() = count - 1;
}

void abandon_arguments(AV* pad, AV* args) {
    AV* fresh = new_array();
    make_borrowing(fresh);
    if (args->fill() >= 0) grow_arguments(fresh, args->fill() + 1);
    pad->array()[0] = fresh;
    release(args);
}

static void push_items(std::span<SV* const> items) {
    Stack stack;
    stack.reserve(items.size());
    for (SV* item : items) stack.push_reserved(item);
    stack.store();
}

static void push_current_arguments() {
    if (AV* args = VK_defgv->av()) push_items(args->elements());
}

// ---- Finding the sub

SV* mortal_full_name(const GV* gv) {
    SV* name = Vesk_sv_newmortal();
    Vesk_gv_efullname4(name, gv, nullptr, true);
    return name;
}

GV* find_autoloader(GV* gv) {
    hek* name = gv->name();
    return Vesk_gv_autoload_pvn(gv->stash(), name->bytes(), name->length, utf8_flag(name->is_utf8()));
}

[[noreturn]] static void die_not_code() { Vesk_die("Not a CODE reference"); }

[[gnu::cold]] static CV* autoloaded_sub(GV* gv) {
    GV* autoloader = find_autoloader(gv);
    if (!autoloader) Vesk_die("Undefined subroutine &%-p called", mortal_full_name(gv));
    if (!autoloader->cv()) die_not_code();
    return autoloader->cv();
}

// The sub that has taken a stub's place in its glob, or null.
static CV* successor_of(CV* stub) {
    CV* present = stub->gv()->gp() ? stub->gv()->cv() : nullptr;
    return present != stub ? present : nullptr;
}

static bool is_closure_prototype(const CV* cv) {
    return (cv->sub_flags() & (CvFlag::CLONE | CvFlag::CLONED)) == CvFlag::CLONE;
}

// Stubs whose globs hold one another would lead round for ever.
static constexpr int MOST_STUBS_IN_A_ROW = 100;

[[gnu::cold]] static CV* runnable_stand_in(CV* cv) {
    for (int stubs = 0;; stubs++) {
        if (is_closure_prototype(cv)) Vesk_die("Closure prototype called");
        if (cv->has_body()) return cv;
        if (cv->has_sub_flag(CvFlag::ANON) || !cv->gv()) Vesk_die("Undefined subroutine called");
        if (stubs == MOST_STUBS_IN_A_ROW) Vesk_die("Undefined subroutine &%-p called", mortal_full_name(cv->gv()));
        CV* successor = successor_of(cv);
        cv = successor ? successor : autoloaded_sub(cv->gv());
    }
}

CV* looked_up_sub(GV* gv) {
    HV* stash;
    GV* found = gv;
    CV* cv = Vesk_sv_2cv(gv, &stash, &found, LOOKUP_EXISTING);
    return cv ? cv : autoloaded_sub(found ? found : gv);
}

[[gnu::cold]] static CV* sub_named_by(SV* name) {
    if (!name->is_defined()) Vesk_die(VK_no_usym, "a subroutine");
    std::string_view text = name->text(CONV_NONE);
    if (VK_op->has_private(OpPrivate::STRICT_REFS)) {
        constexpr STRLEN SHOWN = 32;
        Vesk_die("Can't use string (\"%-32p\"%s) as a subroutine ref while \"strict refs\" in use",
                 mortal_string(text, name->is_utf8()), text.size() > SHOWN ? "..." : "");
    }
    CV* cv = Vesk_get_cvn_flags(text.data(), text.size(), LOOKUP_ADD | utf8_flag(name->is_utf8()));
    if (!cv) die_not_code();
    return cv;
}

static CV* sub_of_other_value(SV* code) {
    if (!code) die_not_code();
    if (code->is_glob()) return sub_of_glob(code->as<GV>());
    if (code->type() == SvType::PVAV || code->type() == SvType::PVHV) die_not_code();

    code->get_magic();
    if (!code->is_reference()) return sub_named_by(code);
    code = overloaded_dereference(code, Overload::to_code);
    if (!code->is_reference_to(SvType::PVCV)) die_not_code();
    return code->rv()->as<CV>();
}

// A sub, or a plain reference to one, is what nearly every call has.
[[gnu::always_inline]] static inline CV* sub_of_value(SV* code) {
    if (code && code->type() == SvType::PVCV) return code->as<CV>();
    if (code && (code->FLAGS & (SvFlag::ROK | SvFlag::GMG)) == SvFlag::ROK) {
        SV* referent = code->rv();
        if (referent->type() == SvType::PVCV && !referent->has(SvFlag::OVERLOAD)) return referent->as<CV>();
    }
    return sub_of_other_value(code);
}

// The debugger's sub, which makes the real call itself; it finds the sub in $DB::sub.
[[gnu::cold]] static CV* route_through_debugger(SV* code, CV* cv) {
    if (!debugger_sub() || cv->has_sub_flag(CvFlag::NODEBUG)) return cv;
    Vesk_get_db_sub(&code, cv);
    if (cv->is_native()) VK_curcopdb = VK_curcop;

    CV* wrapper = nullptr;
    if (cv->has_sub_flag(CvFlag::LVALUE)) wrapper = find_glob("DB::lsub", LOOKUP_ADD_MULTI, SvType::PVHV)->cv();
    if (!wrapper) wrapper = debugger_sub();
    if (!wrapper || !wrapper->has_body()) Vesk_die("No DB::sub routine defined");
    return wrapper;
}

// ---- Entering it

void Vesk_sub_crush_depth(CV* cv) {
    if (cv->has_sub_flag(CvFlag::ANON) || !cv->gv()) {
        Vesk_warner(WARN_RECURSION, "Deep recursion on anonymous subroutine");
    } else {
        Vesk_warner(WARN_RECURSION, "Deep recursion on subroutine \"%-p\"", mortal_full_name(cv->gv()));
    }
}

// Gives the body's first op, which begins in a turn of the run loop: the warning may leave temporaries to free.
OP* warn_of_deep_recursion(CV* cv) {
    bool is_debuggers = debugger_wants(DbFlag::SUB) && cv == debugger_sub();
    if (!is_debuggers && Vesk_ckwarn(WARN_RECURSION)) Vesk_sub_crush_depth(cv);
    return cv->start();
}

// The arguments are above the top mark, and the caller has opened the call's scope.
static void run_native_sub(CV* cv, Gimme gimme) {
    I32 mark = top_mark();
    cv->fields().XSUB(cv);
    if (gimme == GIMME_SCALAR) keep_one_result(mark);
    leave_scope();
}

static OP* enter_native_sub(OP* op, CV* cv, Gimme gimme) {
    OP* next = op->next;
    if (!op->has(OpFlag::STACKED)) push_current_arguments();
    if (VK_curcopdb) [[unlikely]]
        set_for_scope(VK_curcop, std::exchange(VK_curcopdb, nullptr));
    run_native_sub(cv, gimme);
    return next;
}

// A call in a context that only the running sub's caller knows is an lvalue only if that call is.
[[gnu::cold]] static U16 lvalue_bits_of_lvalue_call(const OP* op) {
    U8 usable = OpPrivate::DEREF;
    if (op->has_private(OpPrivate::LVALUE_CALL)) {
        usable |= op->want() != GIMME_UNKNOWN ? OpPrivate::LVALUE_CALL : Vesk_is_lvalue_sub();
    }
    return op->private_bits & usable;
}

// Nearly every call is a plain one, with none of the bits.
[[gnu::always_inline]] static inline U16 lvalue_bits_of(const OP* op) {
    if (!op->has_private(OpPrivate::LVALUE_CALL | OpPrivate::DEREF)) [[likely]]
        return 0;
    return lvalue_bits_of_lvalue_call(op);
}

// A class need not have an import or unimport method.
[[gnu::cold]] static OP* skip_missing_import(OP* op) {
    I32 mark = pop_mark();
    if (op->has(OpFlag::STACKED)) cut_stack_to(mark);
    if (op->gimme() == GIMME_SCALAR) push_item(&VK_sv_undef);
    return op->next;
}

// A stub, a closure prototype, a call that the debugger sees, or a native sub. What is made on the way to the sub that
// runs belongs to the call's temporaries. A native sub takes the mark off itself.
[[gnu::cold]] static OP* enter_other_sub(OP* op, SV* code, CV* cv, I32 mark) {
    enter_scope_with_temporaries();
    if (!cv->has_body() || is_closure_prototype(cv)) cv = runnable_stand_in(cv);
    Gimme gimme = op->gimme();
    if (op->has_private(OpPrivate::DB)) cv = route_through_debugger(code, cv);
    if (!cv->is_native()) return enter_sub(op, cv, gimme, mark, lvalue_bits_of(op), Loop::unchecked);
    push_mark(mark);
    return enter_native_sub(op, cv, gimme);
}

static bool is_plain_call(const OP* op, const CV* cv) {
    return cv->has_body() && !is_closure_prototype(cv) && !cv->is_native() && !op->has_private(OpPrivate::DB);
}

// The context of a call that takes its own from the running sub's caller is that of the innermost frame, when that is
// the sub's: a call among the sub's own statements, as `return f(...)` is.
Gimme gimme_of_running_sub() {
    I32 index = top_frame_index();
    if (index >= 0 && frame_at(index).is(FrameType::sub) && frame_at(index).gimme != GIMME_UNKNOWN)
        return frame_at(index).gimme;
    return Vesk_block_gimme();
}

OP* call_sub_in_general(OP* op, SV* code, CV* cv, I32 mark) {
    if (!is_plain_call(op, cv)) return enter_other_sub(op, code, cv, mark);
    enter_scope();
    return enter_sub(op, cv, op->gimme(), mark, lvalue_bits_of(op), Loop::unchecked);
}

OP* Vesk_pp_entersub() {
    OP* op = VK_op;
    SV* code = *VK_stack_sp--;
    if (code == &VK_sv_yes) [[unlikely]]
        return skip_missing_import(op);
    CV* cv = sub_of_value(code);
    return call_sub(op, code, cv, pop_mark(), Loop::unchecked);
}

static bool calls_through(const OP* glob) { return calls_through_as_compiled(glob) && ops_may_run_at_once(); }

// The glob runs in a turn of its own where the call's arguments are not all values at hand, as in
// `return f(g(), h())`, whose context is the running sub's.
OP* call_through_glob() {
    if (!calls_through(VK_op)) [[unlikely]]
        return Vesk_pp_gv();
    return call_named_sub<Want::callers>(VK_op, pop_mark());
}

OpFunction named_call_function(const OP* glob) {
    bool is_call = glob->is(OP_GV) && glob->next && glob->next->is(OP_ENTERSUB);
    return is_call && glob->ppaddr == Vesk_pp_gv ? call_through_glob : nullptr;
}

// A call with no arguments would only have its mark taken off again at once: the call takes the height of the stack
// instead. The code is the next op, and the call the one after it; the code is a sub's glob or a scalar lexical.
static OP* call_named_sub_without_arguments() {
    const OP* glob = VK_op->next;
    if (glob->ppaddr != call_through_glob || !calls_through(glob)) [[unlikely]]
        return Vesk_pp_pushmark();
    return call_named_sub(glob, stack_height());
}

static OP* call_named_sub_with_arguments() {
    if (!ops_may_run_at_once()) [[unlikely]]
        return Vesk_pp_pushmark();
    I32 mark = stack_height();
    return call_after_arguments(push_arguments<true>(VK_op->next, call_through_glob, OP_GV), mark);
}

static OP* call_lexical_without_arguments() {
    const OP* lexical = VK_op->next;
    OP* call = lexical->next;
    if (lexical->ppaddr != Vesk_pp_padsv || call->ppaddr != Vesk_pp_entersub || !ops_may_run_at_once()) [[unlikely]]
        return Vesk_pp_pushmark();
    SV* code = lexical->target();
    if (code == &VK_sv_yes) [[unlikely]]
        return Vesk_pp_pushmark();
    VK_op = call;
    CV* cv = sub_of_value(code);
    return call_sub(call, code, cv, stack_height(), Loop::standard);
}

static OP* call_resolved_method(OP* call, NAMED_METHOD_OP* site) {
    SV* code = resolve_named_method(site);
    VK_op = call;
    if (code == &VK_sv_yes) [[unlikely]]
        return skip_missing_import(call);
    CV* cv = sub_of_value(code);
    return call_sub(call, code, cv, pop_mark(), Loop::unchecked);  // the search may have run script code
}

// The sub that the call site remembers for the invocant's class, which lies above `mark`.
[[gnu::always_inline]] static inline OP* call_known_method(OP* call, const SeenMethod* known, I32 mark) {
    VK_op = call;
    return call_sub(call, known->found, known->found, mark, Loop::standard);
}

// The same when the call site knows the class; else the method is looked for.
[[gnu::always_inline]] static inline OP* call_method(OP* call, NAMED_METHOD_OP* site, const SeenMethod* known) {
    if (!known) [[unlikely]]
        return call_resolved_method(call, site);
    return call_known_method(call, known, pop_mark());
}

// The same for an invocant and arguments above `mark`, which no mark holds yet: the search is given one.
[[gnu::always_inline]] static inline OP* call_method_above(OP* call, NAMED_METHOD_OP* site, const SeenMethod* known,
                                                           I32 mark) {
    if (!known) [[unlikely]] {
        push_mark(mark);
        return call_resolved_method(call, site);
    }
    return call_known_method(call, known, mark);
}

// A method of a constant name goes straight to the call that follows it.
static OP* call_named_method() {
    OP* call = VK_op->next;
    if (call->ppaddr != Vesk_pp_entersub || !ops_may_run_at_once()) [[unlikely]]
        return Vesk_pp_method_named();
    auto* site = VK_op->as<NAMED_METHOD_OP>();
    return call_method(call, site, known_class_of_invocant(site));
}

OpFunction method_call_function(const OP* method) {
    bool is_call = method->is(OP_METHOD_NAMED) && method->next && method->next->is(OP_ENTERSUB);
    return is_call && method->ppaddr == Vesk_pp_method_named ? call_named_method : nullptr;
}

// `$object->method($x, $n - 1)` and `Class->method(...)`: the invocant and the arguments are pushed, or computed, in
// the mark's turn as for a named sub, and a method that the call site knows for the invocant's class is called at once,
// with no mark made. The mark is made for the method's search, or where the arguments stop short or the method no
// longer runs as compiled, and the run loop goes on from there.
static OP* call_method_with_arguments() {
    if (!ops_may_run_at_once()) [[unlikely]]
        return Vesk_pp_pushmark();
    I32 mark = stack_height();
    OP* method = push_arguments<false>(VK_op->next, call_named_method, OP_METHOD_NAMED);
    OP* call = method->next;
    if (method->ppaddr != call_named_method || call->ppaddr != Vesk_pp_entersub) [[unlikely]] {
        push_mark(mark);
        return method;
    }
    VK_op = method;
    auto* site = method->as<NAMED_METHOD_OP>();
    SV* invocant = VK_stack_base[mark + 1];
    return call_method_above(call, site, invocant ? known_class_of(site, invocant) : nullptr, mark);
}

// `$lexical->method` with no arguments, as an accessor is called: the mark, the invocant and the call take one turn
// of the run loop, and the invocant is known without a look at the stack.
static OP* call_method_of_lexical() {
    OP* invocant = VK_op->next;
    OP* method = invocant->next;
    OP* call = method->next;
    if (invocant->ppaddr != Vesk_pp_padsv || method->ppaddr != call_named_method || call->ppaddr != Vesk_pp_entersub ||
        !ops_may_run_at_once()) [[unlikely]]
        return Vesk_pp_pushmark();
    I32 mark = stack_height();
    SV* object = invocant->target();
    push_item(object);
    VK_op = method;
    auto* site = method->as<NAMED_METHOD_OP>();
    return call_method_above(call, site, known_class_of(site, object), mark);
}

// The lexical is only read: it is neither declared there nor made a reference.
OpFunction lexical_method_call_function(const OP* mark) {
    const OP* invocant = mark->next;
    if (!mark->is(OP_PUSHMARK) || mark->ppaddr != Vesk_pp_pushmark || !invocant || !invocant->is(OP_PADSV) ||
        mark->sibling != invocant || invocant->has_private(OpPrivate::INTRO | OpPrivate::DEREF)) {
        return nullptr;
    }
    const OP* method = invocant->next;
    bool is_alone = method && invocant->sibling == method && !method->sibling;
    bool is_call = is_alone && method->is(OP_METHOD_NAMED) && method->next && method->next->is(OP_ENTERSUB);
    return is_call ? call_method_of_lexical : nullptr;
}

OP* Vesk_pp_anoncode() {
    CV* cv = VK_op->target()->as<CV>();
    if (cv->has_sub_flag(CvFlag::CLONE)) cv = mortal(Vesk_cv_clone(cv));
    return Stack().finish_push(cv);
}

// `sub {...}` as a value is a mark, the sub and a reference to it. The reference owns a new closure from the start,
// which spares the closure a stay among the temporaries.
// The list around the two is idle, and has left the thread by the time the mark runs.
static OP* after_idle(OP* op) {
    while (op && op->is(OP_NULL)) op = op->next;
    return op;
}

// The sub of the anoncode that follows the running mark, or a new closure of it; the caller owns it.
static CV* anonymous_sub_made(OP* anoncode) {
    VK_op = anoncode;
    CV* cv = anoncode->target()->as<CV>();
    return cv->has_sub_flag(CvFlag::CLONE) ? Vesk_cv_clone(cv) : retain(cv);
}

static bool runs_as_compiled(const OP* mark, OP*& anoncode, OP*& refgen) {
    anoncode = mark->next;
    refgen = after_idle(anoncode->next);
    return anoncode->ppaddr == Vesk_pp_anoncode && refgen->ppaddr == Vesk_pp_refgen && ops_may_run_at_once();
}

static OP* reference_to_anonymous_sub() {
    OP *anoncode, *refgen;
    if (!runs_as_compiled(VK_op, anoncode, refgen)) [[unlikely]]
        return Vesk_pp_pushmark();
    CV* cv = anonymous_sub_made(anoncode);
    VK_op = refgen;
    return Stack().finish_push(mortal(Vesk_newRV_noinc(cv)));
}

// `my $x = sub {...};` run by the mark: the new lexical takes the reference to the new closure at once, when it is a
// plain scalar, and no reference is made to be copied and freed. Otherwise the assignment runs as it stands.
static OP* anonymous_sub_into_lexical() {
    OP *anoncode, *refgen;
    if (!runs_as_compiled(VK_op, anoncode, refgen)) [[unlikely]]
        return Vesk_pp_pushmark();
    OP* lexical = refgen->next;
    OP* assignment = lexical->next;
    if (lexical->ppaddr != Vesk_pp_padsv || assignment->ppaddr != Vesk_pp_sassign) [[unlikely]]
        return reference_to_anonymous_sub();

    CV* cv = anonymous_sub_made(anoncode);
    SV* target = lexical->target();
    save_lexical(lexical->targ, target);
    if (!target->has(SvFlag::TEMP) && target->took_new_reference(cv)) [[likely]] {
        // As a statement, the assignment gives nothing that anybody takes.
        if (assignment->want() != GIMME_VOID) push_item(target);
        return assignment->next;
    }
    Stack stack;
    stack.reserve(2);
    stack.push_reserved(mortal(Vesk_newRV_noinc(cv)));
    stack.push_reserved(target);
    stack.store();
    VK_op = assignment;
    return Vesk_pp_sassign();
}

// The new lexical of `my $x = sub {...}`, as the assignment's target that lies above the reference.
static bool is_plain_new_lexical_after(const OP* refgen) {
    constexpr U8 SPECIAL_USES = OpPrivate::DEREF | OpPrivate::PAD_STATE | OpPrivate::LVAL_DEFER;
    const OP* lexical = refgen->next;
    const OP* assignment = lexical ? lexical->next : nullptr;
    if (!assignment || !lexical->is(OP_PADSV) || !assignment->is(OP_SASSIGN)) return false;
    if (!lexical->has_private(OpPrivate::INTRO) || lexical->has_private(SPECIAL_USES) || !lexical->has(OpFlag::MOD))
        return false;
    if (assignment->has_private(OpPrivate::BACKWARDS | OpPrivate::CV_TO_GV) || assignment->first_kid() != refgen)
        return false;
    return refgen->sibling == lexical && !lexical->sibling && !lexical->has(OpFlag::KIDS);
}

OpFunction anonymous_sub_reference_function(const OP* mark) {
    OP* anoncode = mark->next;
    bool is_reference = mark->is(OP_PUSHMARK) && anoncode && anoncode->is(OP_ANONCODE) && mark->sibling == anoncode &&
                        !anoncode->sibling && after_idle(anoncode->next) && after_idle(anoncode->next)->is(OP_REFGEN);
    if (!is_reference || mark->ppaddr != Vesk_pp_pushmark) return nullptr;
    return is_plain_new_lexical_after(after_idle(anoncode->next)) ? anonymous_sub_into_lexical
                                                                  : reference_to_anonymous_sub;
}

// The code is the only item of the list that the mark begins, as itself or under an idle op.
static bool is_only_item(const OP* mark, const OP* code) {
    const OP* item = mark->sibling;
    return item && !item->sibling && (item == code || (item->is(OP_NULL) && item->first_kid() == code));
}

// As the lexical runs when nothing modifies it.
static bool is_plain_lexical(const OP* op) {
    return op->is(OP_PADSV) && !(op->has_private(OpPrivate::INTRO | OpPrivate::DEREF) && op->has(OpFlag::MOD));
}

// An operator that, run on two simple operands, uses no mark and leads to the op after it: the program's own code runs
// in it only through overloading or a tie, in a run loop of its own.
static bool is_computing_operator(const OP* op) {
    switch (op->type) {
        case OP_ADD:
        case OP_I_ADD:
        case OP_SUBTRACT:
        case OP_I_SUBTRACT:
        case OP_MULTIPLY:
        case OP_I_MULTIPLY:
        case OP_DIVIDE:
        case OP_MODULO:
        case OP_CONCAT: return true;
        default: return false;
    }
}

// The op after `op` in the thread when it is `item` and a simple operand; else null.
static const OP* simple_operand_after(const OP* op, const OP* item) {
    op = after_idle(op->next);
    return op == item && is_simple_operand(op) && !op->has(OpFlag::KIDS) ? op : nullptr;
}

// The op of `item` when the ops after `op` in the thread are those of the item: a simple operand, or a computing
// operator of two; else null.
static const OP* argument_after(const OP* op, const OP* item) {
    if (!item->has(OpFlag::KIDS)) return simple_operand_after(op, item);
    const OP* left = item->first_kid();
    const OP* right = left->sibling;
    if (!is_computing_operator(item) || !right || right->sibling) return nullptr;
    op = simple_operand_after(op, left);
    op = op ? simple_operand_after(op, right) : nullptr;
    return op && after_idle(op->next) == item ? item : nullptr;
}

// Follows the items of the mark's list but the last, which must be arguments as above, each run after the one before
// it. Gives the op that the last of them ends with, or null; `last` is the last item.
static const OP* end_of_arguments(const OP* mark, const OP*& last) {
    const OP* op = mark;
    const OP* item = mark->sibling;
    for (; item && item->sibling; item = item->sibling) {
        op = argument_after(op, item);
        if (!op) return nullptr;
    }
    last = item;
    return item && op != mark ? op : nullptr;
}

// The sub's glob after the arguments, which the call follows.
static const OP* glob_after_arguments(const OP* mark) {
    const OP* item = nullptr;
    const OP* op = end_of_arguments(mark, item);
    if (!op) return nullptr;
    const OP* glob = after_idle(op->next);
    const OP* call = glob ? after_idle(glob->next) : nullptr;
    bool is_last_item = item == glob || (item->is(OP_NULL) && item->first_kid() == glob);
    if (!call || !is_last_item || !call->is(OP_ENTERSUB)) return nullptr;
    return glob->is(OP_GV) && glob->ppaddr == Vesk_pp_gv ? glob : nullptr;
}

// A method of a constant name after the invocant and the arguments, which the call follows.
static bool is_method_after_arguments(const OP* mark) {
    const OP* item = nullptr;
    const OP* op = end_of_arguments(mark, item);
    const OP* method = op ? after_idle(op->next) : nullptr;
    const OP* call = method ? after_idle(method->next) : nullptr;
    if (!call || method != item || !method->is(OP_METHOD_NAMED) || !call->is(OP_ENTERSUB)) return false;
    return method->ppaddr == Vesk_pp_method_named;
}

// The first argument of the mark's list, when it is an operator of two simple operands; else null.
static const OP* first_computed_argument(const OP* mark) {
    const OP* item = mark->sibling;
    return item && item->has(OpFlag::KIDS) && item->sibling ? item : nullptr;
}

OpFunction call_from_mark_function(const OP* mark) {
    if (!mark->is(OP_PUSHMARK) || mark->ppaddr != Vesk_pp_pushmark) return nullptr;
    if (glob_after_arguments(mark)) {
        const OP* argument = first_computed_argument(mark);
        OpFunction computing = argument ? computed_argument_call_function(argument) : nullptr;
        return computing ? computing : call_named_sub_with_arguments;
    }
    if (is_method_after_arguments(mark)) return call_method_with_arguments;
    const OP* code = after_idle(mark->next);
    const OP* call = code ? after_idle(code->next) : nullptr;
    if (!call || !call->is(OP_ENTERSUB) || !is_only_item(mark, code)) return nullptr;
    if (code->is(OP_GV)) return call_named_sub_without_arguments;
    return is_plain_lexical(code) ? call_lexical_without_arguments : nullptr;
}

// ---- goto &sub

[[noreturn]] static void die_goto_undefined(CV* cv) {
    if (!cv->gv()) Vesk_die("Goto undefined subroutine");
    Vesk_die("Goto undefined subroutine &%-p", mortal_full_name(cv->gv()));
}

static CV* tail_call_target(CV* cv) {
    for (int stubs = 0; !cv->has_body(); stubs++) {
        if (!cv->gv() || stubs == MOST_STUBS_IN_A_ROW) die_goto_undefined(cv);
        CV* successor = successor_of(cv);
        if (!successor) {
            GV* autoloader = find_autoloader(cv->gv());
            if (!autoloader || !autoloader->cv()) die_goto_undefined(cv);
            successor = autoloader->cv();
        }
        cv = successor;
    }
    return cv;
}

static I32 find_frame_to_hand_over() {
    I32 index = find_call_frame();
    if (index == NO_FRAME) Vesk_die("Can't goto subroutine outside a subroutine");
    const CONTEXT& frame = frame_at(index);
    if (frame.is(FrameType::eval)) {
        Vesk_die(frame.has(FrameFlag::EVAL_STRING) ? "Can't goto subroutine from an eval-string"
                                                   : "Can't goto subroutine from an eval-block");
    }
    if (frame.has(FrameFlag::REPEATED_CALL)) Vesk_die("Can't goto subroutine from a sort sub (or similar callback)");
    return index;
}

// Empties an argument array that owns its elements into a new one, out of every script's reach.
static AV* take_elements(AV* args) {
    AV* owner = new_array();
    std::swap(owner->array(), args->array());
    std::swap(owner->fields().ALLOC, args->fields().ALLOC);
    std::swap(owner->fill(), args->fill());
    std::swap(owner->max(), args->max());
    return owner;
}

// Ends the call in the innermost frame, whose scope has been undone. Its arguments go on the stack, and if they need an
// owner, that is returned. The frame stays, as a block that holds nothing, so that a die from here on passes over it.
static AV* vacate_frame() {
    CONTEXT call = top_frame();
    top_frame().type_flags = static_cast<U8>(FrameType::block);
    if (call.is(FrameType::format)) {
        Vesk_release_format_frame(&call);
        return nullptr;
    }
    AV* owner = nullptr;
    if (call.has(FrameFlag::HAS_ARGS)) {
        push_items(call.sub.args->elements());
        if (call.sub.args->owns_elements()) owner = take_elements(call.sub.args);
    }
    release_sub_frame(call);
    return owner;
}

static OP* tail_call_native(CV* cv, bool has_args, AV* owner) {
    if (owner) mortal(owner);
    if (!has_args) push_current_arguments();
    CONTEXT frame = pop_frame();
    push_mark(frame.old_sp);
    run_native_sub(cv, frame.gimme);
    return frame.sub.retop;
}

static void tell_debugger_of_tail_call(CV* cv) {
    if (!VK_DBsub) return;
    Vesk_get_db_sub(nullptr, cv);
    CV* hook = debugger_wants(DbFlag::GOTO) ? Vesk_get_cv("DB::goto", LOOKUP_EXISTING) : nullptr;
    if (!hook) return;
    push_mark();
    Vesk_call_sv(hook, CALL_SCALAR | CALL_NODEBUG);
    --VK_stack_sp;
}

static OP* tail_call_sub(CV* cv, bool has_args, AV* owner) {
    CONTEXT& frame = top_frame();
    frame.type_flags = static_cast<U8>(FrameType::sub);
    activate_sub(frame, cv);
    use_sub_pad(cv, cv->depth());
    if (has_args) {
        AV* args = install_argument_array(frame);
        set_arguments(args, Stack().above(frame.old_sp));
        if (owner) Vesk_av_reify(args);
        release(owner);
    }
    if (cv->depth() == DEEP_RECURSION && Vesk_ckwarn(WARN_RECURSION)) Vesk_sub_crush_depth(cv);
    if (debugger_wants(DbFlag::SUB)) tell_debugger_of_tail_call(cv);
    return cv->start();
}

OP* tail_call(CV* cv) {
    cv = tail_call_target(cv);
    I32 index = find_frame_to_hand_over();
    bool has_args = frame_at(index).is(FrameType::sub) && frame_at(index).has(FrameFlag::HAS_ARGS);
    retain(cv);
    free_temporaries();
    push_temporary(cv);  // undoing the scope may die
    I32 held_at = VK_tmps_ix;

    // The goto op may be freed with its sub, and a native sub asks the running op for its context.
    UNOP call{};
    call.retype(OP_ENTERSUB);
    call.set_want(frame_at(index).gimme);
    VK_op = &call;

    resume_in_frame(index);
    unwind_saves(VK_scopestack[VK_scopestack_ix - 1]);
    AV* owner = vacate_frame();

    // Left among the caller's temporaries, the subs of a long chain of tail calls would pile up.
    SV* held = VK_tmps_ix == held_at ? VK_tmps_stack[VK_tmps_ix--] : retain(cv);
    raise_temporaries_floor();
    release_at_scope_end(held);
    if (!cv->has_body()) {  // a destructor has undefined it
        if (owner) mortal(owner);
        die_goto_undefined(cv);
    }
    OP* next = cv->is_native() ? tail_call_native(cv, has_args, owner) : tail_call_sub(cv, has_args, owner);
    VK_op = next;
    return next;
}

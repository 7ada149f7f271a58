// Tying a variable to an object, whose methods then stand in for its storage; and dbmopen, which is a tie.
#include <fcntl.h>

#include "ops/operands.h"

// Binds variables to objects by attaching magic, and finds and removes such bindings. Tie readies
// the variable, picks the holder of its magic, runs the class's constructor through call_for_tie
// and passes the object to attach_tie. Untie and tied work out the same holder and magic kind
// again, so these choices have to agree across the ops. Dbmopen ties a hash to a DBM class and
// tries a second, read-only open if the first yields no object.
static bool is_container(const SV* sv) { return sv->type() == SvType::PVAV || sv->type() == SvType::PVHV; }
static bool is_handle(const SV* sv) { return sv->is_glob() && !sv->has(SvFlag::FAKE); }
static MagicType tie_kind(const SV* holder) { return is_container(holder) ? MAGIC_TIED : MAGIC_TIEDSCALAR; }

// What carries a variable's tie: a handle's is on its IO, which it may lack.
static SV* tie_holder(SV* variable) { return is_handle(variable) ? io_of(variable) : variable; }

static void make_array_tieable(AV* av) {
    if (av->owns_elements()) return;
    if (!av->has(AvFlag::REIFY)) Vesk_croak("Cannot tie unreifiable array");
    // The array does not own its elements, so they are dropped before it is made an owner; its old
    // contents are lost.
    Vesk_av_clear(av);
    Vesk_av_reify(av);
}

// Readies the variable, and names the constructor for its kind.
static const char* prepare_for_tie(SV* variable) {
    if (variable->type() == SvType::PVHV) {
        Vesk_hv_iterinit(variable->as<HV>());
        return "TIEHASH";
    }
    if (variable->type() == SvType::PVAV) {
        make_array_tieable(variable->as<AV>());
        return "TIEARRAY";
    }
    if (!is_handle(variable)) return "TIESCALAR";
    // A handle without an IO has no tie holder, so this has to run before tie_holder is asked for
    // one.
    variable->as<GV>()->ensure_io();
    return "TIEHANDLE";
}

static CV* find_method(SV* class_name, const char* method) {
    HV* stash = class_name->is_defined() ? Vesk_gv_stashsv(class_name, LOOKUP_EXISTING) : nullptr;
    GV* gv = stash ? Vesk_gv_fetchmethod_autoload(stash, method, true) : nullptr;
    return gv && gv->is_glob() ? gv->cv() : nullptr;
}

// Calls on a stack of its own, for one result. A null sub means the method of that name.
static SV* call_for_tie(CV* sub, const char* method, std::span<SV* const> arguments, U32 context = CALL_SCALAR) {
    enter_scope();
    Vesk_push_stackinfo(StackinfoType::magic);
    Stack stack;
    stack.mark();
    for (SV* argument : arguments) stack.push(or_undef(argument));
    stack.store();
    sub ? Vesk_call_sv(sub, context) : Vesk_call_method(method, context);
    // The result lies on the separate stack and has to be read before that stack is popped.
    SV* result = *VK_stack_sp;
    Vesk_pop_stackinfo();
    leave_scope();
    return result;
}

static void attach_tie(SV* holder, SV* object) {
    // A constructor that returns no object leaves an existing tie as it was.
    if (!Vesk_sv_isobject(object)) return;
    MagicType kind = tie_kind(holder);
    Vesk_sv_unmagic(holder, kind);
    bool is_self = object->rv() == holder;
    if (is_self && kind == MAGIC_TIED) Vesk_croak("Self-ties of arrays and hashes are not supported");
    // A scalar or handle tied to itself stores null, since holding a reference to itself would
    // keep it alive for good.
    Vesk_sv_magic(holder, is_self ? nullptr : object, kind, nullptr, 0);
}

OP* Vesk_pp_tie() {
    Stack stack;
    I32 mark = pop_mark();
    SV* variable = VK_stack_base[mark + 1];
    std::span<SV*> arguments = stack.above(mark + 1);
    const char* method = prepare_for_tie(variable);
    // The constructor runs code that could free the variable, so the holder gets a count of its
    // own, given back when the scope ends.
    SV* holder = retain(tie_holder(variable));
    enter_scope();
    release_at_scope_end(holder);

    // A class's constructor is called as a sub, lest a handle of the class's name capture the method call.
    SV* invocant = arguments[0] = fetched_once(or_undef(arguments[0]));
    CV* constructor = nullptr;
    // An object as invocant leaves constructor null, which makes call_for_tie go by the method's
    // name.
    if (!invocant->is_object_reference() && !(constructor = find_method(invocant, method))) {
        Vesk_die("Can't locate object method \"%s\" via package \"%-p\"", method,
                 invocant->is_defined() ? invocant : &VK_sv_no);
    }
    SV* object = call_for_tie(constructor, method, arguments);
    attach_tie(holder, object);
    leave_scope();
    return stack.finish_list(mark, object);
}

static void announce_untie(SV* object) {
    if (!object->is_object_reference()) return;
    // One count is the tie's own. If one variable also refers to the object, REFCNT is 2, and
    // UNTIE or the warning is given 1.
    U32 other_references = object->rv()->REFCNT - 1;
    GV* method = Vesk_gv_fetchmethod_autoload(object->rv()->blessing(), "UNTIE", false);
    if (method && method->is_glob() && method->cv()) {
        SV* arguments[] = {object, mortal_unsigned(other_references)};
        call_for_tie(method->cv(), nullptr, arguments, CALL_VOID);
    } else if (other_references > 0) {
        Vesk_ck_warner(WARN_UNTIE, "untie attempted while %lu inner references still exist", other_references);
    }
}

OP* Vesk_pp_untie() {
    Stack stack;
    if (SV* holder = tie_holder(stack.top())) {
        if (MAGIC* tie = find_tie(holder, tie_kind(holder))) announce_untie(tie_object(keep_alive(holder), tie));
        Vesk_sv_unmagic(holder, tie_kind(holder));
    }
    return stack.finish(&VK_sv_yes);
}

OP* Vesk_pp_tied() {
    Stack stack;
    SV* holder = tie_holder(stack.top());
    MAGIC* tie = holder ? find_tie(holder, tie_kind(holder)) : nullptr;
    return stack.finish(tie ? tie_object(holder, tie) : &VK_sv_undef);
}

static CV* dbm_constructor(SV* package) {
    // A class that is already loaded is used as it is; the module is required only when TIEHASH is
    // not found.
    if (CV* constructor = find_method(package, "TIEHASH")) return constructor;
    Vesk_require_pv("AnyDBM_File.vm");
    CV* constructor = find_method(package, "TIEHASH");
    if (!constructor) Vesk_die("No dbm on this machine");
    return constructor;
}

OP* Vesk_pp_dbmopen() {
    Stack stack;
    SV* mode = fetched_once(pop_value(stack));
    SV* file = stack.pop();
    SV* package = mortal_string("AnyDBM_File");
    CV* constructor = keep_alive(dbm_constructor(package));
    if (!mode->is_defined()) mode = &VK_sv_no;

    auto open_with = [&](int flags) {
        SV* arguments[] = {package, file, mortal_integer(flags), mode};
        return call_for_tie(constructor, nullptr, arguments);
    };
    // A mode of 0 or undef opens only an existing file, while any other number also allows
    // creating it.
    SV* object = open_with(mode->integer() ? O_RDWR | O_CREAT : O_RDWR);
    if (!Vesk_sv_isobject(object)) object = open_with(O_RDONLY);
    attach_tie(stack.top(), object);
    return stack.finish(object);
}

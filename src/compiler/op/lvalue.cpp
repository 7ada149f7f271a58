// Marking the ops that are modified, and those whose result is dereferenced and so may have to be created.
#include "compiler/op/tree.h"

// Walks op trees in two ways, changing ops in place. To modify an op, Vesk_op_lvalue_flags has a
// Modifier examine it, which classifies it and goes down into the kids that are modified through
// it, and then reports an error, calls mark or leaves the op alone. Vesk_doref goes down to the op
// whose value is dereferenced and marks what may have to be created there; examine starts that
// walk for the operand of an element or aggregate. VK_modcount is shared by a whole walk and is
// not reset here, so a count for one list needs it set beforehand.
I32 VK_modcount;

// The operators that have an assigning form, like +=.
static bool is_assignable_operator(I32 type) {
    // The ranges rest on the numeric order of the opcodes, so an opcode that is added or moved can
    // join or leave them silently.
    return between(type, OP_POW, OP_CONCAT) || between(type, OP_LEFT_SHIFT, OP_RIGHT_SHIFT) ||
           between(type, OP_BIT_AND, OP_BIT_OR);
}

// True if the modifier works on one scalar, so that a whole array or hash cannot be its target.
// Scalar assignment to a glob, as in `*x = $y`, is the exception, and the only case that looks at
// the op; a null op is allowed.
bool S_is_scalar_modifier_type(const OP* op, I32 type) {
    if (type == OP_SASSIGN) return !op || !op->is(OP_RV2GV);
    return is_assignable_operator(type) || between(type, OP_PREINC, OP_I_POSTDEC) ||
           between(type, OP_ANDASSIGN, OP_DORASSIGN) || type == OP_SUBST || type == OP_TRANS || type == OP_TRANSR ||
           type == OP_READ || type == OP_SYSREAD || type == OP_RECV;
}

// Arguments are counted from 1. A pipe or socketpair creates two handles, the others only their
// first: in accept(NEW, LISTEN) the second must already exist.
bool S_is_handle_constructor(const OP* op, I32 argument) {
    if (is_any(op, OP_PIPE_OP, OP_SOCKPAIR)) return argument == 1 || argument == 2;
    return argument == 1 && is_any(op, OP_OPEN, OP_SYSOPEN, OP_SELECT, OP_SOCKET, OP_OPEN_DIR, OP_ACCEPT);
}

// &name without an argument list is, to some operators, the sub itself.
static void turn_call_into_sub(OP* call) {
    call->retype(OP_RV2CV);
    call->private_bits &= ~OpPrivate::INARGS;
    // This needs the form in which the call's first kid is a list that begins with the pushmark.
    // Nothing would take that mark off the stack once the call is gone.
    Vesk_op_null(first_of(first_of(call)));
}

namespace {

// What an op turns out to be when something modifies it.
enum class Lvalue {
    // `local` works on the op itself, and mark gives it INTRO
    localizable,
    container,  // passes `local` on to its kids
    plain,      // can be modified, but `local` on it is useless
    settled,    // is to be left unmarked
    // an error, unless the modifier is tolerant, in which case the op is marked after all
    refused,
};

// The modification: the type of the op that does it, with OP_NULL for `local`.
struct Modifier {
    I32 type;

    bool is_local() const { return type == OP_NULL; }
    // These may or may not modify what they are given, so they take anything.
    bool is_tolerant() const { return only_aliases() || type == OP_REFGEN; }
    // The values are handed on by alias: to a grep block, to a sub's arguments or to the caller of
    // an lvalue sub. So mark does not set REF for them.
    bool only_aliases() const { return type == OP_GREPSTART || type == OP_ENTERSUB || type == OP_LEAVESUBLV; }

    // Not a mere query: kids may have been marked and VK_modcount raised even when the answer is
    // refused, as happens for a call to a known sub that is no lvalue sub.
    Lvalue examine(OP* op) const;
    void mark(OP* op, Lvalue kind) const;

private:
    // Adds 0 or 1. At UNLIMITED_MODCOUNT it adds 0, so a count that has become unlimited stays so
    // and cannot overflow.
    void count_one() const { VK_modcount += VK_modcount < UNLIMITED_MODCOUNT; }
    void count_any_number() const { VK_modcount = UNLIMITED_MODCOUNT; }
    // Whether the caller will modify what an lvalue sub returns is known only at run time, so the
    // op is merely told that it may be.
    void note_returned(OP* op) const {
        if (type == OP_LEAVESUBLV) op->private_bits |= OpPrivate::MAYBE_LVSUB;
    }

    Lvalue scalar(Lvalue kind) const;
    Lvalue call(OP* op) const;
    Lvalue aggregate(OP* op) const;
    Lvalue slice(OP* op) const;
    Lvalue lexical(OP* op) const;
    Lvalue element(OP* op) const;
    Lvalue function(OP* op) const;
    Lvalue elements(OP* list) const;
    Lvalue placeholder(OP* op) const;
    Lvalue reordering(OP* op) const;
    Lvalue branches(OP* op) const;
    Lvalue block_scoped_scalar(OP* op) const;
    Lvalue dereferenced_scalar(OP* op) const;
    Lvalue block(OP* op) const;
    Lvalue operator_result(OP* op) const;
};

}  // namespace

Lvalue Modifier::scalar(Lvalue kind) const {
    count_one();
    return kind;
}

// The sub that a call names, when that is known now.
static CV* called_sub(OP* call) {
    OP* kid = first_of(call);
    // The pushmark, the arguments and the code op are either direct kids of the call or wrapped in
    // a list that has since been nulled.
    if (!kid->is(OP_PUSHMARK)) {
        if (!kid->was(OP_LIST)) {
            Vesk_croak("panic: unexpected lvalue entersub args: type/targ %ld:%lu", static_cast<long>(kid->type),
                       static_cast<unsigned long>(kid->targ));
        }
        kid = first_of(kid);
    }
    // The code to be called comes after all the arguments.
    kid = last_sibling(kid);
    if (!kid->was(OP_RV2CV)) return nullptr;

    kid = first_of(kid);
    if (kid->was(OP_RV2SV)) kid = first_of(kid);
    if (kid->is(OP_NULL) && !kid->has(OpFlag::KIDS)) {
        Vesk_croak("Unexpected constant lvalue entersub entry via type/targ %ld:%lu", static_cast<long>(kid->type),
                   static_cast<unsigned long>(kid->targ));
    }
    return kid->is(OP_GV) && glob_of(kid)->is_glob() ? glob_of(kid)->cv() : nullptr;
}

Lvalue Modifier::call(OP* op) const {
    // `\&foo`, `undef &foo` and `lock &foo` come here. With an argument list, even an empty one as
    // in `\&foo()`, STACKED is set and the op remains a call.
    if ((type == OP_REFGEN || type == OP_UNDEF || type == OP_LOCK) && !op->has(OpFlag::STACKED)) {
        turn_call_into_sub(op);
        return Lvalue::plain;
    }
    op->private_bits |= OpPrivate::INTRO;
    count_any_number();
    if (is_tolerant()) {
        op->private_bits |= OpPrivate::INARGS;
        return Lvalue::plain;
    }
    // A null result, for a sub not known yet, is let through. So `foo() = 1` is refused if foo is
    // already defined without the lvalue attribute, but not if it is still undefined.
    CV* cv = called_sub(op);
    return cv && !cv->has_sub_flag(CvFlag::LVALUE) ? Lvalue::refused : Lvalue::plain;
}

Lvalue Modifier::slice(OP* op) const {
    note_returned(op);
    count_any_number();
    return Lvalue::localizable;
}

// Arrays, hashes and globs.
Lvalue Modifier::aggregate(OP* op) const {
    if (is_folded_range(op)) {
        // MOD makes the range give copies, so that the constant array behind it is not changed.
        // The answer settled keeps mark from adding REF for OP_REFGEN.
        op->flags |= OpFlag::MOD;
        return is_tolerant() ? Lvalue::settled : Lvalue::refused;
    }
    // \(@array) is a list of references to the elements.
    if (type == OP_REFGEN && op->has(OpFlag::PARENS) && !op->is(OP_RV2GV)) {
        // Settled again keeps REF off the op. `\@array`, without the parentheses, goes on below
        // and does get it.
        count_any_number();
        return Lvalue::settled;
    }
    // `@a .= 'x'` ends here, before the operand is marked as something to be created.
    if (S_is_scalar_modifier_type(op, type)) return Lvalue::refused;
    // The op's own type is passed down, not the modifier's: for `@$x = (1, 2)` that is OP_RV2AV,
    // so $x is marked to become an array reference.
    if (!is_pad_variable(op)) as_dereferenced(first_of(op), op->type);
    slice(op);
    // The one that lexical adds changes nothing, as slice has already made the count unlimited.
    return is_pad_variable(op) ? lexical(op) : Lvalue::localizable;
}

Lvalue Modifier::lexical(OP* op) const {
    if (is_local()) Vesk_croak("Can't localize lexical variable %-p", compiling_pad_name(op->targ));
    return scalar(Lvalue::plain);
}

Lvalue Modifier::element(OP* op) const {
    as_dereferenced(first_of(op), op->type);
    // An element passed to a sub, as in `foo($h{x})`, need not be created unless the sub assigns
    // to it, so its creation is put off. That does not hold for one that is to be dereferenced or
    // localized.
    if (type == OP_ENTERSUB && !op->has_private(OpPrivate::DEREF | OpPrivate::INTRO)) {
        op->private_bits |= OpPrivate::LVAL_DEFER;
    }
    note_returned(op);
    return scalar(Lvalue::localizable);
}

// substr, vec, pos and keys.
Lvalue Modifier::function(OP* op) const {
    // With a replacement argument substr makes the change itself, and its result is no place to
    // assign to.
    if (op->is(OP_SUBSTR) && substr_has_replacement(op)) return Lvalue::refused;
    // `keys(%h) = 100` sets the number of buckets, which makes sense only for a single value that
    // is assigned.
    if (is_any(op, OP_KEYS, OP_RKEYS) && type != OP_SASSIGN && type != OP_LEAVESUBLV) return Lvalue::refused;
    note_returned(op);
    // The old slot is freed before targ is overwritten, because its number is kept nowhere else
    // here. A targ of 0 means that there is none.
    if (op->targ) Vesk_pad_free(op->targ);
    op->targ = Vesk_pad_alloc(op->type, SvFlag::PADMY);
    // The change goes through to the operand, so that is judged too: `substr("abc", 0, 1) = "x"`
    // is refused because of the constant.
    as_lvalue(second_kid(op), type);
    return Lvalue::plain;
}

Lvalue Modifier::elements(OP* list) const {
    for (OP* kid : list->kids()) {
        // A kid in void context contributes no value that could be modified.
        if (kid->want() != GIMME_VOID) as_lvalue(kid, type);
    }
    return Lvalue::container;
}

Lvalue Modifier::placeholder(OP* op) const {
    // SPECIAL on a nulled op means a do block, which report_not_modifiable names as such.
    if (op->has(OpFlag::SPECIAL)) return Lvalue::refused;
    if (op->was(OP_LIST)) return elements(op);
    as_lvalue(op->first_kid(), type);
    return Lvalue::container;
}

// These hand on the very values that they were given, so a folded range among those must give copies.
Lvalue Modifier::reordering(OP* op) const {
    for (OP* kid : op->kids()) {
        if (is_folded_range(kid)) kid->flags |= OpFlag::MOD;
    }
    // Assigning to the result is an error, but tolerant modifiers pass: for `foo(reverse 1..3)`
    // the op itself still gets MOD.
    return Lvalue::refused;
}

// Each branch of ?: is modified.
Lvalue Modifier::branches(OP* op) const {
    // The chain starts at the second kid, since the first is the condition, which is only read.
    for (OP* branch : OpChain{second_kid(op)}) as_lvalue(branch, type);
    return Lvalue::localizable;
}

Lvalue Modifier::block_scoped_scalar(OP* op) const {
    if (op->is(OP_AV2ARYLEN)) note_returned(op);
    VK_hints |= Hint::BLOCK_SCOPE;
    return scalar(Lvalue::plain);
}

Lvalue Modifier::dereferenced_scalar(OP* op) const {
    as_dereferenced(first_of(op), OP_RV2SV);
    VK_hints |= Hint::BLOCK_SCOPE;
    return scalar(Lvalue::localizable);
}

// A block gives its last statement.
Lvalue Modifier::block(OP* op) const {
    // An empty block has no last kid to ask for.
    if (op->has(OpFlag::KIDS)) as_lvalue(last_of(op), type);
    return Lvalue::container;
}

// `$x += 1` and `++$x` can be modified again; other operators give a temporary value.
Lvalue Modifier::operator_result(OP* op) const {
    // In `++($x + 1)` the addition has an assigning form but is not used as one, so it is refused.
    bool has_assigning_form = is_assignable_operator(op->type) || is_any(op, OP_PREINC, OP_PREDEC);
    return has_assigning_form && op->is_assignment() ? scalar(Lvalue::plain) : Lvalue::refused;
}

Lvalue Modifier::examine(OP* op) const {
    switch (op->type) {
        // In `(undef, $x) = f()` undef takes up a place, which makes the count 2, but nothing is
        // stored there and it stays unmarked.
        case OP_UNDEF: return scalar(Lvalue::settled);
        // The empty list in `() = f()` may be assigned to and adds nothing to the count.
        case OP_STUB: return op->has(OpFlag::PARENS) ? Lvalue::plain : Lvalue::refused;
        case OP_ENTERSUB: return call(op);
        case OP_COND_EXPR: return branches(op);
        case OP_RV2AV:
        case OP_RV2HV:
        case OP_RV2GV:
        case OP_PADAV:
        case OP_PADHV: return aggregate(op);
        case OP_ASLICE:
        case OP_HSLICE: return slice(op);
        case OP_AASSIGN:
        case OP_NEXTSTATE:
        case OP_DBSTATE: count_any_number(); return Lvalue::plain;
        case OP_AV2ARYLEN:
        case OP_GV: return block_scoped_scalar(op);
        case OP_RV2SV: return dereferenced_scalar(op);
        case OP_SASSIGN:
        case OP_ANDASSIGN:
        case OP_ORASSIGN:
        case OP_DORASSIGN:
        case OP_AELEMFAST:
        case OP_AELEMFAST_LEX: return scalar(Lvalue::plain);
        case OP_PADSV: return lexical(op);
        case OP_PUSHMARK: return Lvalue::container;
        case OP_KEYS:
        case OP_RKEYS:
        case OP_SUBSTR:
        case OP_POS:
        case OP_VEC: return function(op);
        case OP_AELEM:
        case OP_HELEM: return element(op);
        case OP_SCOPE:
        case OP_LEAVE:
        case OP_ENTER:
        case OP_LINESEQ: return block(op);
        case OP_NULL: return placeholder(op);
        case OP_LIST: return elements(op);
        case OP_RETURN: return type == OP_LEAVESUBLV ? Lvalue::plain : Lvalue::refused;
        case OP_SORT:
        case OP_REVERSE: return reordering(op);
        default: return operator_result(op);
    }
}

static void mark_localized(OP* op, Lvalue kind) {
    if (kind == Lvalue::localizable) {
        op->private_bits |= OpPrivate::INTRO;
        op->flags &= ~OpFlag::SPECIAL;
        // The old value comes back when the enclosing block ends, so that block has to keep a
        // scope of its own.
        VK_hints |= Hint::BLOCK_SCOPE;
    } else if (kind != Lvalue::container) {
        // Containers get no warning, since their kids have already been marked or warned about one
        // by one.
        Vesk_ck_warner(WARN_SYNTAX, "Useless localization of %s", Vesk_op_description(op));
    }
}

void Modifier::mark(OP* op, Lvalue kind) const {
    // On a file test, REF says that the op holds a handle.
    if (type == OP_REFGEN && is_file_test_or_stat(op->type)) return;
    // For a value returned from an lvalue sub MOD would say too much; note_returned has set
    // MAYBE_LVSUB where the op can act on it.
    if (type != OP_LEAVESUBLV) op->flags |= OpFlag::MOD;
    if (is_local()) return mark_localized(op, kind);
    if (type == OP_AASSIGN || type == OP_SASSIGN) op->flags |= OpFlag::SPECIAL;
    if (!only_aliases()) op->flags |= OpFlag::REF;
}

static void report_not_modifiable(OP* op, Modifier modifier) {
    const char* what = op->is(OP_NULL) && op->has(OpFlag::SPECIAL) ? "do block"
                       : op->is(OP_ENTERSUB)                       ? "non-lvalue subroutine call"
                                                                   : Vesk_op_description(op);
    Vesk_yyerror(Vesk_form("Can't modify %s in %s", what, modifier.is_local() ? "local" : VK_op_desc[modifier.type]));
}

// Gives null for a refused op only under LVALUE_NO_ERROR. Otherwise an error is reported and the
// op comes back unmarked, so the result does not tell the caller that it failed.
OP* Vesk_op_lvalue_flags(OP* op, I32 type, U32 flags) {
    if (!op || parser_has_errors() || assigns_to_lexical(op)) return op;
    check_stack_room();

    // Arguments of printf and sprintf are treated like those of a sub: anything is accepted, and
    // REF is not set.
    Modifier modifier{type == OP_PRTF || type == OP_SPRINTF ? OP_ENTERSUB : type};
    Lvalue kind = modifier.examine(op);
    // This comes before the test for tolerance, so under this flag even a tolerant modifier gets
    // null.
    if (kind == Lvalue::refused && (flags & LVALUE_NO_ERROR)) return nullptr;
    if (kind == Lvalue::refused && !modifier.is_tolerant()) {
        report_not_modifiable(op, modifier);
    } else if (kind != Lvalue::settled) {
        modifier.mark(op, kind);
    }
    return op;
}

OP* S_lvalue_kids(OP* op, I32 type) {
    for (OP* kid : op->kids()) as_lvalue(kid, type);
    return op;
}

// ---- Dereferencing

static void mark_vivified(OP* op, I32 type) {
    U8 kind = type == OP_RV2AV   ? OpPrivate::DEREF_AV
              : type == OP_RV2HV ? OpPrivate::DEREF_HV
              : type == OP_RV2SV ? OpPrivate::DEREF_SV
                                 : 0;
    // Other types, such as OP_DEFINED, give 0, and the op is left without MOD: nothing is created
    // for them.
    op->private_bits |= kind;
    if (kind) op->flags |= OpFlag::MOD;
}

static void dereference_call(OP* op, I32 type) {
    // `defined &foo` and `exists &foo` ask about the sub and must not call it.
    if ((type == OP_EXISTS || type == OP_DEFINED) && !op->has(OpFlag::STACKED)) {
        turn_call_into_sub(op);
        op->flags |= OpFlag::SPECIAL;
    } else {
        mark_vivified(op, type);
    }
}

static void dereference_variable(OP* op, I32 type, bool set_ref) {
    // REF makes the op give the array or hash itself instead of its contents.
    if (set_ref && is_aggregate(op)) op->flags |= OpFlag::REF;
    if (is_dereference(op)) {
        // Asking whether a variable is defined does not create its glob.
        if (type == OP_DEFINED) op->flags |= OpFlag::SPECIAL;
        // For `$x->[0] = 1` the element passes OP_AELEM to its array op, which passes OP_RV2AV to
        // $x, and there DEREF_AV is set.
        Vesk_doref(first_of(op), op->type, set_ref);
    }
    if (is_any(op, OP_RV2SV, OP_PADSV)) mark_vivified(op, type);
}

static void dereference_element(OP* op, I32 type, bool set_ref) {
    // Each further subscript of $x->{a}{b}{c} comes here again, and would walk the whole chain.
    bool container_is_marked = op->has_private(OpPrivate::DEREF) && first_of(op)->has(OpFlag::REF);
    // For n subscripts that would make 1 + 2 + ... + n steps. The element's own mark is still set
    // below, as it depends on the type asked for now.
    if (!container_is_marked) Vesk_doref(first_of(op), op->type, set_ref);
    mark_vivified(op, type);
}

OP* Vesk_doref(OP* op, I32 type, bool set_ref) {
    if (!op || parser_has_errors()) return op;
    check_stack_room();

    if (is_dereference(op) || is_pad_variable(op)) {
        dereference_variable(op, type, set_ref);
    } else if (is_any(op, OP_AELEM, OP_HELEM)) {
        dereference_element(op, type, set_ref);
    } else if (op->is(OP_ENTERSUB)) {
        dereference_call(op, type);
    } else if (op->is(OP_COND_EXPR)) {
        for (OP* branch : OpChain{second_kid(op)}) Vesk_doref(branch, type, set_ref);
    } else if (is_any(op, OP_SCALAR, OP_NULL)) {
        Vesk_doref(op->first_kid(), type, set_ref);
    } else if (is_any(op, OP_SCOPE, OP_LEAVE, OP_LIST) && op->has(OpFlag::KIDS)) {
        // Only a list hands set_ref on; what a block gives last gets no REF from this walk.
        Vesk_doref(last_of(op), type, set_ref && op->is(OP_LIST));
    }
    // A dereference takes a single value, so scalar context is imposed at each level of the walk.
    return Vesk_scalar(op);
}

OP* S_ref_kids(OP* op, I32 type) {
    for (OP* kid : op->kids()) as_dereferenced(kid, type);
    return op;
}

// Pushing a context down a tree: scalar, list and void, with the warnings and the rewrites that void context brings.
// Each pass recurses into all kids but the last and loops on that one, which is where long chains of elsif and ?: hang.
#include "compiler/op/tree.h"

static bool is_block(const OP* op) { return is_any(op, OP_LINESEQ, OP_SCOPE, OP_LEAVE, OP_LEAVETRY); }

// Applies a pass to a kid and its later siblings, but for the last one, which it returns.
template <class Pass>
static OP* apply_before_last(OP* kid, Pass pass) {
    for (; kid && kid->sibling; kid = kid->sibling) pass(kid);
    return kid;
}

// ---- Scalar and list

static bool accepts_context(const OP* op, Gimme context) {
    if (op->want() != GIMME_UNKNOWN || op->is(OP_RETURN) || parser_has_errors()) return false;
    return context == GIMME_SCALAR || !assigns_to_lexical(op);
}

static OP* give_context(OP* root, Gimme context);

// Only the last statement gives a block its value, and a `when`, which leaves the block with its own.
static OP* enter_sequence(OP* block, Gimme context) {
    OP* kid = block->first_kid();
    if (is_any(block, OP_LEAVE, OP_LEAVETRY)) kid = give_context(kid, context)->sibling;
    return apply_before_last(kid, [=](OP* statement) {
        statement->is(OP_LEAVEWHEN) ? give_context(statement, context) : Vesk_scalarvoid(statement);
    });
}

// Gives the kids their contexts. Returns the last one that shares the op's own, for the caller to go on with.
static OP* enter_expression(OP* op, Gimme context) {
    auto share = [=](OP* kid) { give_context(kid, context); };
    if (op->is(OP_REPEAT)) return first_of(op);
    if (is_any(op, OP_OR, OP_AND, OP_COND_EXPR)) return apply_before_last(second_kid(op), share);

    if (context == GIMME_SCALAR && op->is(OP_SORT)) {
        Vesk_ck_warner(WARN_VOID, "Useless use of sort in scalar context");
        return nullptr;
    }
    // Only a range between two constants is still unlinked.
    if (context == GIMME_LIST && !op->next && is_range(op)) {
        share(first_of(op));
        S_fold_constant_list(op);
        return nullptr;
    }
    return apply_before_last(op->first_kid(), share);
}

static OP* give_context(OP* root, Gimme context) {
    bool passed_statements = false;
    for (OP* op = root; op && accepts_context(op, context);) {
        op->set_want(context);
        if (!op->has(OpFlag::KIDS)) break;
        check_stack_room();
        if (is_block(op) || (context == GIMME_SCALAR && op->is(OP_LIST))) {
            passed_statements = true;
            op = enter_sequence(op, context);
        } else {
            op = enter_expression(op, context);
        }
    }
    if (passed_statements) VK_curcop = &VK_compiling;
    return root;
}

OP* Vesk_scalar(OP* op) { return give_context(op, GIMME_SCALAR); }
OP* Vesk_list(OP* op) { return give_context(op, GIMME_LIST); }

OP* S_scalar_kids(OP* op) {
    for (OP* kid : op->kids()) Vesk_scalar(kid);
    return op;
}

OP* S_list_kids(OP* op) {
    for (OP* kid : op->kids()) Vesk_list(kid);
    return op;
}

OP* S_boolean_context(OP* op) {
    if (op->is(OP_SASSIGN) && first_of(op)->is(OP_CONST) && !first_of(op)->has(OpFlag::SPECIAL) &&
        Vesk_ckwarn(WARN_SYNTAX)) {
        at_statement_line([] { Vesk_warner(WARN_SYNTAX, "Found = in conditional, should be =="); });
    }
    return Vesk_scalar(op);
}

// ---- Void

// Whether the op does nothing but compute its result.
static bool is_pure_function(const OP* op) {
    // clang-format off
    switch (op->type) {
        case OP_WANTARRAY: case OP_RUNCV: case OP_CALLER: case OP_PROTOTYPE:
        case OP_GVSV: case OP_GV: case OP_PADSV: case OP_PADAV: case OP_PADHV: case OP_PADANY: case OP_AV2ARYLEN:
        case OP_REFGEN: case OP_SREFGEN: case OP_REF: case OP_DEFINED: case OP_SMARTMATCH:
        case OP_HEX: case OP_OCT: case OP_LENGTH: case OP_VEC: case OP_INDEX: case OP_RINDEX: case OP_SPRINTF:
        case OP_AELEMFAST: case OP_AELEMFAST_LEX: case OP_AELEM: case OP_ASLICE: case OP_HELEM: case OP_HSLICE:
        case OP_UNPACK: case OP_PACK: case OP_JOIN: case OP_LSLICE: case OP_ANONLIST: case OP_ANONHASH:
        case OP_SORT: case OP_REVERSE: case OP_RANGE: case OP_FLIP: case OP_FLOP:
        case OP_FILENO: case OP_EOF: case OP_TELL: case OP_GETSOCKNAME: case OP_GETPEERNAME:
        case OP_READLINK: case OP_TELLDIR: case OP_GETPPID: case OP_GETPGRP: case OP_GETPRIORITY:
        case OP_TIME: case OP_TMS: case OP_LOCALTIME: case OP_GMTIME:
        case OP_GPWNAM: case OP_GPWUID: case OP_GGRNAM: case OP_GGRGID: case OP_GETLOGIN:
            return true;
        case OP_SUBSTR:
            return !substr_has_replacement(op);
        case OP_REPEAT:
            return !op->is_assignment();
        default:
            return between(op->type, OP_GHBYNAME, OP_GSERVENT) ||
                   (op_type_has(op->type, OpArgFlags::FOLDABLE) && !op->has(OpFlag::STACKED));
    }
    // clang-format on
}

// How to speak of an op whose only effect is a result; null when it has others.
static const char* useless_name(OP* op) {
    bool declares = op->has_private(OpPrivate::INTRO | OpPrivate::OUR_INTRO);
    if (is_dereference(op)) {
        return declares || (op->sibling && op->sibling->is(OP_READLINE)) ? nullptr : "a variable";
    }
    if (op->is(OP_NOT) && is_bindable(first_of(op))) return "negative pattern binding (!~)";
    if (op->is(OP_TRANSR)) return "non-destructive transliteration (tr///r)";
    if (op->is(OP_SUBST) && op->as<PMOP>()->has_pmflag(PmFlag::NONDESTRUCT)) {
        return "non-destructive substitution (s///r)";
    }
    if (op->is(OP_SPLIT) && first_of(op)->is(OP_PUSHRE) && !first_of(op)->as<PMOP>()->split_target &&
        !first_of(op)->has_private(OpPrivate::SPLIT_LEXICAL)) {
        return Vesk_op_description(op);
    }
    return is_pure_function(op) && !declares ? Vesk_op_description(op) : nullptr;
}

static void warn_useless(SV* what) { Vesk_warner(WARN_VOID, "Useless use of %-p in void context", what); }

// 0 and 1 are the customary way to say nothing, and the three prefixes begin typesetter requests in documentation.
static bool is_customary_filler(SV* value) {
    if (is_numeric_value(value)) return value->number() == 0 || value->number() == 1;
    if (!value->has(SvFlag::POK)) return false;
    std::string_view start = value->pv_view().substr(0, 2);
    return start == "di" || start == "ds" || start == "ig";
}

static SV* describe_constant(SV* value) {
    constexpr STRLEN LONGEST_SHOWN = 32;
    if (!value->is_defined()) return mortal_string("a constant (undef)");
    if (!value->has(SvFlag::POK)) return mortal(Vesk_newSVpvf("a constant (%-p)", value));
    const char* shown = Vesk_pv_pretty(mortal_string(""), value->pv(), value->cur(), LONGEST_SHOWN, nullptr, nullptr,
                                       ESCAPE_QUOTE | ESCAPE_ELLIPSIS | ESCAPE_DETECT_UTF8);
    return mortal(Vesk_newSVpvf("a constant (%s)", shown));
}

static void discard_constant(OP* op) {
    if (op->has_private(OpPrivate::STRICT)) {
        S_croak_bareword_not_allowed(op);
    } else if (!op->has_private(OpPrivate::SHORTCIRCUIT) && Vesk_ckwarn(WARN_VOID) &&
               !is_customary_filler(value_of(op))) {
        warn_useless(describe_constant(value_of(op)));
    }
    Vesk_op_null(op);
}

// *glob = \&name can copy a constant's short form from stash to stash, making neither a glob nor a sub.
static void mark_sub_aliasing(OP* assignment) {
    if ((assignment->private_bits & ~OpPrivate::BACKWARDS) != OpPrivate::TWO_KIDS) return;
    OP* reference = first_of(assignment);
    OP* glob = reference->sibling;
    if (!glob->is(OP_RV2GV) || !reference->is(OP_REFGEN) || !first_of(reference)->was(OP_LIST)) return;

    OP* mark = first_of(first_of(reference));
    OP* code = mark->sibling;
    if (!mark->is(OP_PUSHMARK) || !code || !code->is(OP_RV2CV) || code->sibling) return;
    assignment->private_bits |= OpPrivate::CV_TO_GV;
    glob->private_bits |= OpPrivate::DONT_INIT_GV;
    code->private_bits |= OpPrivate::MAY_RETURN_CONSTANT;
}

// With no result to keep, "!a and b" is "a or b".
static void absorb_negation(OP* op) {
    OP* condition = first_of(op);
    if (!condition->is(OP_NOT) || !condition->has(OpFlag::KIDS)) return;
    op->retype(op->is(OP_OR) ? OP_AND : OP_OR);
    Vesk_op_null(condition);
}

static void rewrite_for_void(OP* op) {
    switch (op->type) {
        case OP_CONST: return discard_constant(op);
        case OP_POSTINC: return op->retype(OP_PREINC);
        case OP_POSTDEC: return op->retype(OP_PREDEC);
        case OP_I_POSTINC: return op->retype(OP_I_PREINC);
        case OP_I_POSTDEC: return op->retype(OP_I_PREDEC);
        case OP_SASSIGN: return mark_sub_aliasing(op);
        case OP_AASSIGN: return S_inplace_sort_reverse(op);
        case OP_AND:
        case OP_OR: return absorb_negation(op);
        case OP_ENTEREVAL: S_scalar_kids(op); return;
        default: return;
    }
}

// The first of the kids whose results are dropped along with the op's.
static OP* first_void_kid(const OP* op) {
    if (is_any(op, OP_AND, OP_OR, OP_DOR, OP_COND_EXPR, OP_ENTERGIVEN, OP_ENTERWHEN)) return second_kid(op);
    if (op->is(OP_NULL)) return op->has(OpFlag::STACKED) ? nullptr : op->first_kid();
    return is_block(op) || is_any(op, OP_LIST, OP_LEAVELOOP, OP_LEAVEGIVEN) ? op->first_kid() : nullptr;
}

// Gives one op void context. Returns its last kid if that is to have it too.
static OP* enter_void(OP* op) {
    if (has_statement_fields(op)) VK_curcop = op->as<COP>();
    if (op->want() == GIMME_VOID || op->want() == GIMME_LIST || parser_has_errors()) return nullptr;
    if (is_any(op, OP_RETURN, OP_REQUIRE, OP_LEAVEWHEN)) return nullptr;
    if (assigns_to_lexical(op) || op->is(OP_SCALAR)) {
        Vesk_scalar(op);
        return nullptr;
    }

    op->set_want(GIMME_VOID);
    const char* useless = useless_name(op);
    if (useless && Vesk_ckwarn(WARN_VOID)) warn_useless(mortal_string(useless));
    OP* kids = first_void_kid(op);
    rewrite_for_void(op);
    return apply_before_last(kids, Vesk_scalarvoid);
}

OP* Vesk_scalarvoid(OP* root) {
    check_stack_room();
    for (OP* op = root; op;) op = enter_void(op);
    return root;
}

OP* S_statement_sequence_context(OP* op) {
    if (!op) return Vesk_newNULLLIST();
    if (is_block(op)) {
        apply_before_last(op->first_kid(), Vesk_scalarvoid);
        VK_curcop = &VK_compiling;
    }
    // On a block, PARENS asks Vesk_op_scope for a scope at run time.
    op->flags &= ~OpFlag::PARENS;
    if (VK_hints & Hint::BLOCK_SCOPE) op->flags |= OpFlag::PARENS;
    return op;
}

OP* Vesk_op_contextualize(OP* op, I32 context) {
    if (context == GIMME_VOID) return Vesk_scalarvoid(op);
    if (context == GIMME_SCALAR) return Vesk_scalar(op);
    if (context == GIMME_LIST) return Vesk_list(op);
    Vesk_croak("panic: op_contextualize bad context %ld", static_cast<long>(context));
}

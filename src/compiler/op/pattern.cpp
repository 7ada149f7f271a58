// Giving a pattern op its pattern, its replacement and its subject.
#include "compiler/op/tree.h"

// ---- The pattern

static void compile_constant_pattern(PMOP* op, OP* constant) {
    SV* pattern = value_of(constant);
    if (pattern->is_utf8() && (VK_hints & Hint::BYTES)) pattern = mortal_string(pattern->text());
    U32 flags = (op->pmflags & PmFlag::PATTERN) | (op->has(OpFlag::SPECIAL) ? PatternFlag::SPLIT : 0);
    op->regex = Vesk_pregcomp(pattern, flags);
    Vesk_op_free(constant);
}

// The order of execution is: guard, expression, regcomp, the pattern op. Under /o, regcomp makes the guard lead
// straight to the pattern op.
static void attach_runtime_pattern(PMOP* op, OP* expression, bool is_joined) {
    bool allows_code = VK_hints & Hint::RE_EVAL;
    OP* guard = nullptr;
    if (op->has_pmflag(PmFlag::KEEP) || !allows_code) {
        guard = Vesk_newUNOP(allows_code ? OP_REGCMAYBE : OP_REGCRESET, 0, expression);
    }

    I32 flags = (allows_code ? OpFlag::SPECIAL : 0) | (is_joined ? OpFlag::STACKED : 0);
    LOGOP* compile = new_logop_record(OP_REGCOMP, flags | private_flags(OpPrivate::ONE_KID),
                                      Vesk_scalar(guard ? guard : expression));
    compile->other = op;
    if (is_joined) compile->targ = Vesk_pad_alloc(OP_REGCOMP, SvFlag::PADTMP);
    if (allows_code) VK_cv_has_eval = true;

    compile->next = Vesk_op_linklist(expression);
    if (guard) guard->next = std::exchange(compile->next, guard);
    expression->next = compile;
    Vesk_op_prepend_elem(op->type, Vesk_scalar(compile), op);
}

// ---- The replacement

// The variables that each match sets; the control characters begin the names in braces.
static bool names_match_variable(GV* gv) {
    constexpr std::string_view INITIALS = "&`'123456789+-\x0d\x0e\x10\x12";
    return !gv->is_glob() || INITIALS.find(*gv->effective()->name()->bytes()) != std::string_view::npos;
}

namespace {

enum class Replacement { constant, plain_variables, varying };

}  // namespace

// Whether the op could give something else after each match. `previous` has run just before it.
static bool may_vary(OP* op, OP* previous) {
    if (op->is(OP_GV)) return names_match_variable(glob_of(op));
    if (is_dereference(op)) return previous && !previous->is(OP_GV);
    if (is_pad_variable(op) || op->is(OP_PUSHRE)) return false;
    // The walk does not see what lies on a branch.
    return is_any(op, OP_SCOPE, OP_LEAVE) || op_type_has(op->type, OpArgFlags::DANGEROUS) ||
           op_type_class(op->type) == OpClass::LOGOP;
}

static Replacement classify_replacement(OP* root) {
    Replacement kind = Replacement::constant;
    OP* previous = nullptr;
    for (OP* op = Vesk_op_linklist(root); previous != root; previous = std::exchange(op, op->next)) {
        if (may_vary(op, previous)) return Replacement::varying;
        if (op->is(OP_GV) || is_pad_variable(op)) kind = Replacement::plain_variables;
    }
    return kind;
}

// Whether one evaluation, before the first match, serves for all. Code in the pattern could change any variable.
static bool settle_replacement(PMOP* op, OP* replacement) {
    if (op->has_pmflag(PmFlag::EVAL)) {
        VK_curcop->line = std::max(VK_curcop->line, VK_parser->quote_last_line);
        return false;
    }
    Replacement kind = classify_replacement(replacement);
    if (kind != Replacement::plain_variables) return kind == Replacement::constant;
    if (!op->regex) op->pmflags |= PmFlag::MAYBE_CONST;
    return op->regex && !op->regex->has_extflag(RegexFlag::EVAL_SEEN);
}

static void attach_replacement(PMOP* op, OP* replacement) {
    if (settle_replacement(op, Vesk_scalar(replacement))) {
        op->pmflags |= PmFlag::CONST;
        Vesk_op_prepend_elem(op->type, replacement, op);
        return;
    }
    LOGOP* iterator = new_logop_record(OP_SUBSTCONT, private_flags(OpPrivate::ONE_KID), replacement);
    iterator->other = op;
    op->repl_start = Vesk_op_linklist(replacement);
    op->repl_root = replacement->next = Vesk_scalar(iterator);
}

// Takes the last element out of a list that has at least two.
static OP* detach_replacement(OP* list) {
    OP* previous = list->is(OP_LIST) ? second_kid(list) : nullptr;
    if (!previous || !previous->sibling) return new_constant_op(new_string(""));
    while (previous->sibling->sibling) previous = previous->sibling;
    last_of(list) = previous;
    return std::exchange(previous->sibling, nullptr);
}

static OP* unwrap_single_element(OP* list) {
    OP* element = list->is(OP_LIST) ? second_kid(list) : nullptr;
    if (!element || element->sibling) return list;
    first_of(list)->sibling = nullptr;
    return superseded(list, element);
}

OP* Vesk_pmruntime(OP* op, OP* expression, bool is_pattern) {
    OP* replacement = is_any(op, OP_SUBST, OP_TRANS, OP_TRANSR) ? detach_replacement(expression) : nullptr;
    if (is_pattern) expression = unwrap_single_element(expression);
    if (is_any(op, OP_TRANS, OP_TRANSR)) return S_build_trans_table(op, expression, replacement);

    bool is_joined = is_pattern && expression->is(OP_LIST);
    if (is_joined) Vesk_op_null(expression);
    // A scope's end restores the last match.
    VK_hints |= Hint::BLOCK_SCOPE;

    if (expression->is(OP_CONST)) {
        compile_constant_pattern(op->as<PMOP>(), expression);
    } else {
        attach_runtime_pattern(op->as<PMOP>(), expression, is_joined);
    }
    if (replacement) attach_replacement(op->as<PMOP>(), replacement);
    return op;
}

// ---- The subject

static void warn_of_aggregate_subject(OP* subject, OP* target) {
    const char* operation = VK_op_desc[is_bindable(target) ? target->type : OP_MATCH];
    if (SV* name = aggregate_name(subject)) {
        Vesk_warner(WARN_MISC, "Applying %s to %-p will act on scalar(%-p)", operation, name, name);
    } else {
        const char* sample = is_array(subject) ? "@array" : "%hash";
        Vesk_warner(WARN_MISC, "Applying %s to %s will act on scalar(%s)", operation, sample, sample);
    }
}

static bool returns_copy(OP* op) {
    return op->is(OP_TRANSR) || (op->is(OP_SUBST) && op->as<PMOP>()->has_pmflag(PmFlag::NONDESTRUCT));
}

static bool modifies_subject(OP* op) {
    if (op->is(OP_TRANS)) return !op->has_private(OpPrivate::IDENTICAL);
    return op->is(OP_SUBST) && !returns_copy(op);
}

OP* Vesk_bind_match(I32 type, OP* left, OP* right) {
    if (is_aggregate(left) && Vesk_ckwarn(WARN_MISC)) warn_of_aggregate_subject(left, right);
    if (is_bareword(right) && right->has_private(OpPrivate::STRICT)) S_croak_bareword_not_allowed(right);
    if (type == OP_NOT && returns_copy(right)) {
        Vesk_yyerror(right->is(OP_SUBST) ? "Using !~ with s///r doesn't make sense"
                                         : "Using !~ with tr///r doesn't make sense");
    }

    // Anything but a bare pattern op is an expression whose value is the pattern.
    if (!is_bindable(right) || right->has(OpFlag::SPECIAL | OpFlag::STACKED)) {
        right = Vesk_pmruntime(Vesk_newPMOP(OP_MATCH, 0), right, false);
    }
    if (right->has_private(OpPrivate::TARGET_MY)) right->targ = 0;
    right->private_bits &= ~OpPrivate::TARGET_MY;
    right->flags |= OpFlag::STACKED;

    if (modifies_subject(right)) as_lvalue(left, right->type);
    Vesk_scalar(left);
    OP* binding = is_any(right, OP_TRANS, OP_TRANSR) ? Vesk_newBINOP(OP_NULL, OpFlag::STACKED, left, right)
                                                     : Vesk_op_prepend_elem(right->type, left, right);
    return type == OP_NOT ? Vesk_newUNOP(OP_NOT, 0, Vesk_scalar(binding)) : binding;
}

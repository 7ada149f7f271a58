// The check that most operators share: their operands are matched against the kinds that the op table lists.
// An argument error is queued and the op kept, so that compilation goes on to find more.
#include "compiler/op/tree.h"

OP* S_report_missing_comma(OP* op) {
    Vesk_yyerror(Vesk_form("Missing comma after first argument to %s function", Vesk_op_description(op)));
    return op;
}

OP* S_report_too_few_args(OP* op, const char* name, U32 flags) {
    Vesk_yyerror_pv(Vesk_form("Not enough arguments for %s", name), flags);
    return op;
}

OP* S_report_too_many_args(OP* op, const char* name, U32 flags) {
    Vesk_yyerror_pv(Vesk_form("Too many arguments for %s", name), flags);
    return op;
}

static void S_report_bad_arg_type(I32 number, const char* wanted, const char* name, U32 flags, const OP* operand) {
    Vesk_yyerror_pv(
        Vesk_form("Type of arg %d to %s must be %s (not %s)", number, name, wanted, Vesk_op_description(operand)),
        flags);
}

void S_croak_bareword_not_allowed(OP* constant) {
    constant->private_bits &= ~OpPrivate::STRICT;
    Vesk_qerror(Vesk_mess("Bareword \"%-p\" not allowed while \"strict subs\" in use", value_of(constant)));
}

// ---- Naming a new handle

// Like $name{...}; null for an element of something without a name.
static SV* element_handle_name(OP* element) {
    OP* container = first_of(element);
    SV* name = nullptr;
    if (is_pad_variable(container)) {
        PadName* lexical = compiling_pad_name(container->targ);
        if (lexical) name = mortal_string(lexical->pv_view().substr(1), lexical->is_utf8());
    } else if (GV* gv = is_aggregate(container) ? named_glob(container) : nullptr) {
        name = mortal(Vesk_newSVhek(gv->name()));
    }
    return name ? mortal(Vesk_newSVpvf(element->is(OP_AELEM) ? "$%-p[...]" : "$%-p{...}", name)) : nullptr;
}

// What messages will call a handle that is made in this variable; null when there is nothing to go by.
static SV* new_handle_name(OP* variable) {
    if (variable->is(OP_PADSV)) return compiling_pad_name(variable->targ);
    if (GV* gv = variable->is(OP_RV2SV) ? named_glob(variable) : nullptr) {
        return mortal(Vesk_newSVpvf("$%2p", gv->name()));
    }
    if (!is_any(variable, OP_AELEM, OP_HELEM)) return nullptr;
    SV* name = element_handle_name(variable);
    return name ? name : mortal_string("__ANONIO__");
}

// ---- The operands, kind by kind

namespace {

// Each member takes an operand and returns the op that stands in its place.
struct OperandCheck {
    OP* op;
    I32 number;
    bool is_followed;  // by another operand

    OP* array(OP* operand) const;
    OP* hash(OP* operand) const;
    OP* code(OP* operand) const;
    OP* handle(OP* operand) const;
    OP* handle_to_create(OP* operand) const;
    OP* of_kind(OpArgKind kind, OP* operand) const;

    const char* name() const { return VK_op_desc[op->type]; }
    OP* glob_for(OP* word, SvType slot) const { return new_glob_op(Vesk_gv_fetchsv(value_of(word), LOOKUP_ADD, slot)); }
};

}  // namespace

OP* OperandCheck::array(OP* operand) const {
    if (is_any(op, OP_PUSH, OP_UNSHIFT) && !is_followed) {
        Vesk_ck_warner(WARN_SYNTAX, "Useless use of %s with no values", name());
    }
    if (is_bareword(operand)) {
        Vesk_ck_warner_d(WARN_DEPRECATED, "Array @%-p missing the @ in argument %ld of %s()", value_of(operand),
                         static_cast<long>(number), name());
        operand = superseded(operand, Vesk_newAVREF(glob_for(operand, SvType::PVAV)));
    } else if (operand->is(OP_CONST) && !value_of(operand)->is_reference_to(SvType::PVAV)) {
        S_report_bad_arg_type(number, "array", name(), 0, operand);
    }
    // Anything else may turn out to be a reference to an array.
    return is_array(operand) ? as_lvalue(operand, op->type) : Vesk_scalar(operand);
}

OP* OperandCheck::hash(OP* operand) const {
    if (is_bareword(operand)) {
        Vesk_ck_warner_d(WARN_DEPRECATED, "Hash %%%-p missing the %% in argument %ld of %s()", value_of(operand),
                         static_cast<long>(number), name());
        operand = superseded(operand, Vesk_newHVREF(glob_for(operand, SvType::PVHV)));
    } else if (!is_hash(operand)) {
        S_report_bad_arg_type(number, "hash", name(), 0, operand);
    }
    return as_lvalue(operand, op->type);
}

// The operator runs the code when it sees fit, so it is hidden from the linker under an op that is already linked.
OP* OperandCheck::code(OP* operand) const {
    Vesk_op_linklist(operand);
    OP* cover = Vesk_newUNOP(OP_NULL, 0, operand);
    return cover->next = cover;
}

OP* OperandCheck::handle_to_create(OP* operand) const {
    SV* name = new_handle_name(operand);
    if (is_any(operand, OP_AELEM, OP_HELEM)) as_lvalue(operand, op->type);

    OP* glob = Vesk_newUNOP(OP_RV2GV, private_flags(OpPrivate::DEREF_SV), Vesk_scalar(operand));
    if (name) glob->targ = pad_add_handle_name(name);
    return glob;
}

OP* OperandCheck::handle(OP* operand) const {
    if (is_any(operand, OP_GV, OP_RV2GV)) return operand;
    if (is_bareword(operand)) return superseded(operand, glob_for(operand, SvType::PVIO));
    if (operand->is(OP_READLINE)) {
        S_report_bad_arg_type(number, "HANDLE", Vesk_op_description(op), 0, operand);
        return operand;
    }
    if (S_is_handle_constructor(op, number)) return handle_to_create(operand);
    return Vesk_newUNOP(OP_RV2GV, OpFlag::SPECIAL, Vesk_scalar(operand));
}

OP* OperandCheck::of_kind(OpArgKind kind, OP* operand) const {
    switch (kind) {
        case OpArgKind::LIST: return Vesk_list(operand);
        case OpArgKind::ARRAY: return array(operand);
        case OpArgKind::HASH: return hash(operand);
        case OpArgKind::CODE: return code(operand);
        case OpArgKind::FILEHANDLE: return Vesk_scalar(handle(operand));
        case OpArgKind::SCALAR_REF: return as_lvalue(Vesk_scalar(operand), op->type);
        default: return Vesk_scalar(operand);
    }
}

// ---- The walk

static bool takes_the_rest(OpOperands kinds) { return kinds.is_last() && kinds.kind() == OpArgKind::LIST; }

// A CORE:: sub always supplies every operand, and the run function learns how many that is from the count.
static OP* count_core_operands(OP* op, OpOperands kinds) {
    U8 count = 0;
    bool any_optional = false;
    for (; !kinds.empty(); kinds.advance(), ++count) any_optional |= kinds.optional();
    if (any_optional) op->private_bits |= count;
    return op;
}

// Checks the operands that are there, and leaves in `kinds` those that were not reached. False when there are too many.
static bool check_operands(OP* op, OpOperands& kinds) {
    bool may_add_topic = op_type_has(op->type, OpArgFlags::DEFAULT_TOPIC);
    bool took_the_rest = false;
    I32 number = 0;
    OP** link = &first_operand(op);

    for (; !kinds.empty(); kinds.advance()) {
        if (kinds.optional() || kinds.kind() == OpArgKind::LIST) {
            if (std::exchange(may_add_topic, false) && !*link) append_kid(op, S_new_defsv_op());
        }
        if (!*link) break;
        OperandCheck check{op, ++number, (*link)->sibling != nullptr};
        bool is_lone_scalar = number == 1 && kinds.is_last() && kinds.kind() == OpArgKind::SCALAR;
        if (is_lone_scalar && (*link)->is(OP_LIST) && !op->is(OP_SCALAR)) return false;

        took_the_rest = takes_the_rest(kinds);
        link = &replace_kid(op, *link, [&](OP* operand) { return check.of_kind(kinds.kind(), operand); })->sibling;
    }
    op->private_bits |= number;
    return took_the_rest || !*link;
}

OP* Vesk_ck_fun(OP* op) {
    OpOperands kinds = op_type_operands(op->type);
    // Something stood before the operands with no comma, as a handle does after print.
    if (op->has(OpFlag::STACKED)) {
        if (!kinds.optional() || kinds.is_last() || kinds.rest().optional()) return S_report_missing_comma(op);
        kinds.nibbles &= ~OpOperands::OPTIONAL;
    }

    if (op->has(OpFlag::KIDS)) {
        if (first_operand(op) && first_operand(op)->is(OP_COREARGS)) return count_core_operands(op, kinds);
        if (!check_operands(op, kinds)) return S_report_too_many_args(op, Vesk_op_description(op), 0);
        S_list_kids(op);
    } else if (op_type_has(op->type, OpArgFlags::DEFAULT_TOPIC)) {
        return rebuilt_over(op, S_new_defsv_op());
    }

    while (kinds.optional()) kinds.advance();
    return kinds.empty() || takes_the_rest(kinds) ? op : S_report_too_few_args(op, Vesk_op_description(op), 0);
}

OP* rebuilt_over(OP* op, OP* operand, I32 flags) {
    OpType type = op->type;
    Vesk_op_free(op);
    return Vesk_newUNOP(type, flags, operand);
}

OP* Vesk_ck_null(OP* op) { return op; }
OP* Vesk_ck_die(OP* op) { return Vesk_ck_fun(op); }
OP* Vesk_ck_exit(OP* op) { return Vesk_ck_fun(op); }

OP* Vesk_ck_lfun(OP* op) {
    OpType type = op->type;
    return S_lvalue_kids(Vesk_ck_fun(op), type);
}

OP* Vesk_ck_rfun(OP* op) {
    OpType type = op->type;
    return S_ref_kids(Vesk_ck_fun(op), type);
}

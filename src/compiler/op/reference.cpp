// Variables, dereferences, anonymous arrays and hashes, and the other small terms of the grammar.
#include "compiler/op/tree.h"

// A lexical reaches the grammar before its sigil has told what kind it is.
static OP* new_variable(OP* operand, OpType lexical_type, OpType dereference_type) {
    // Anything but an OP_PADANY is an expression that yields a reference, so it is put in scalar
    // context and becomes the kid of a new dereference. An OP_PADANY is retyped in place, and the
    // caller gets the same op back.
    if (!operand->is(OP_PADANY)) return Vesk_newUNOP(dereference_type, 0, Vesk_scalar(operand));
    operand->retype(lexical_type);
    return operand;
}

OP* Vesk_newSVREF(OP* op) { return new_variable(op, OP_PADSV, OP_RV2SV); }

OP* Vesk_newAVREF(OP* op) {
    // This only warns. The array op still goes on to new_variable(), which wraps it in an OP_RV2AV
    // like any other expression.
    if (is_array(op)) Vesk_ck_warner_d(WARN_DEPRECATED, "Using an array as a reference is deprecated");
    return new_variable(op, OP_PADAV, OP_RV2AV);
}

OP* Vesk_newHVREF(OP* op) {
    if (is_hash(op)) Vesk_ck_warner_d(WARN_DEPRECATED, "Using a hash as a reference is deprecated");
    return new_variable(op, OP_PADHV, OP_RV2HV);
}

OP* Vesk_newCVREF(I32 flags, OP* op) { return Vesk_newUNOP(OP_RV2CV, flags, Vesk_scalar(op)); }

OP* Vesk_newGVREF(I32 type, OP* op) {
    if (type == OP_SORT || type == OP_GREPSTART || type == OP_MAPSTART) return Vesk_newUNOP(OP_NULL, 0, op);
    return as_dereferenced(Vesk_newUNOP(OP_RV2GV, OpFlag::REF, op), type);
}

OP* Vesk_oopsAV(OP* op) {
    if (!is_any(op, OP_PADANY, OP_PADSV, OP_RV2SV)) {
        Vesk_ck_warner_d(WARN_INTERNAL, "oops: oopsAV");
        return op;
    }
    // OP_RV2SV becomes OP_RV2AV, while OP_PADSV and OP_PADANY become OP_PADAV, so a package
    // variable stays a dereference and a lexical stays a pad op.
    op->retype(op->is(OP_RV2SV) ? OP_RV2AV : OP_PADAV);
    return as_dereferenced(op, OP_RV2AV);
}

OP* Vesk_oopsHV(OP* op) {
    // Arrays are accepted here besides scalars, which oopsAV() does not do, so an op that oopsAV()
    // has already turned into an array can still become a hash.
    if (!is_any(op, OP_PADANY, OP_PADSV, OP_PADAV, OP_RV2SV, OP_RV2AV)) {
        Vesk_ck_warner_d(WARN_INTERNAL, "oops: oopsHV");
        return op;
    }
    op->retype(is_dereference(op) ? OP_RV2HV : OP_PADHV);
    return as_dereferenced(op, OP_RV2HV);
}

SV* aggregate_name(OP* aggregate) {
    char sigil = is_array(aggregate) ? '@' : '%';
    // A lexical is looked up by its slot in VK_compcv, so the op has to belong to the sub that is
    // being compiled.
    if (is_pad_variable(aggregate)) return Vesk_varname(VK_compcv, sigil, aggregate->targ, nullptr, 0, SUBSCRIPT_NONE);
    GV* gv = named_glob(aggregate);
    return gv ? Vesk_varname(gv, sigil, 0, nullptr, 0, SUBSCRIPT_NONE) : nullptr;
}

OP* Vesk_newANONLIST(OP* elements) { return Vesk_convert(OP_ANONLIST, OpFlag::SPECIAL, elements); }
OP* Vesk_newANONHASH(OP* elements) { return Vesk_convert(OP_ANONHASH, OpFlag::SPECIAL, elements); }

OP* Vesk_newSLICEOP(I32 flags, OP* subscript, OP* list) {
    subscript = Vesk_list(S_make_list_op(subscript));
    return Vesk_newBINOP(OP_LSLICE, flags, subscript, Vesk_list(S_make_list_op(list)));
}

OP* Vesk_jmaybe(OP* subscript) {
    // Only a list needs joining: a subscript of 1, 2 becomes a join of both with $; as the
    // separator, while a single expression is returned as it is.
    if (!subscript->is(OP_LIST)) return subscript;
    OP* separator = Vesk_newSVREF(new_glob_op(find_glob(";", LOOKUP_ADD | LOOKUP_UNQUALIFIED, SvType::PV)));
    return Vesk_convert(OP_JOIN, 0, Vesk_op_prepend_elem(OP_LIST, separator, subscript));
}

OP* Vesk_sawparens(OP* op) {
    if (op) op->flags |= OpFlag::PARENS;
    return op;
}

OP* Vesk_invert(OP* op) { return op ? Vesk_newUNOP(OP_NOT, OpFlag::SPECIAL, Vesk_scalar(op)) : nullptr; }

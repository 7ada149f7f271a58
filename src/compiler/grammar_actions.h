// The steps that the actions of vesky.y share. Each takes over the ops that it is given.
#pragma once

#include <utility>

#include "vesk/vesk.h"

namespace grammar {

inline OP* take(OP*& value) { return std::exchange(value, nullptr); }

inline void expect(U8 expectation) { VK_parser->expecting = expectation; }

inline void lower_statement_line(U32 line) {
    if (VK_parser->statement_line > line) VK_parser->statement_line = line;
}

// Ends a plug-in's parse after one construct. What was read beyond it belongs to the plug-in.
inline void end_parse_with(OP* root) {
    VK_pad_reset_pending = true;
    VK_eval_root = root;
    Vesk_yyunlex();
    VK_parser->lookahead = T_END_OF_INPUT;
}

// ---- Statements

inline OP* labelled(OP* label, OP* statement) {
    SV* name = label->as<SVOP>()->sv;
    U32 flags = utf8_flag(name->is_utf8());
    char* text = Vesk_savepv(name->pv());
    Vesk_op_free(label);
    return Vesk_newSTATEOP(flags, text, statement);
}

// Closes the scope that a compound statement's head opened. The statement counts as standing on its keyword's line.
inline OP* end_compound(U32 line, I32 floor, OP* statement) {
    OP* result = Vesk_block_end(floor, statement);
    VK_parser->statement_line = line;
    return result;
}

inline OP* while_loop(OP* test, OP* body, OP* continue_block, bool test_declares) {
    return Vesk_newWHILEOP(0, true, nullptr, test, body, continue_block, test_declares);
}

// A bare block is a loop that runs once.
inline OP* bare_block(OP* body, OP* continue_block) { return while_loop(nullptr, body, continue_block, false); }

inline OP* with_first_step(OP* first, OP* loop) {
    if (!first) return loop;
    OP* rest = Vesk_op_append_elem(OP_LINESEQ, Vesk_newOP(OP_UNSTACK, OpFlag::SPECIAL), loop);
    return Vesk_op_prepend_elem(OP_LINESEQ, first, rest);
}

inline void enter_package(OP*& name, OP*& version) {
    Vesk_package(take(name));
    if (version) Vesk_package_version(take(version));
}

// ---- Subs. The save stack holds one reference to the sub being compiled, and its definition takes another.

inline I32 begin_sub(bool is_format, U32 flags) {
    I32 floor = Vesk_start_subparse(is_format, flags);
    release_at_scope_end(VK_compcv);
    return floor;
}

inline bool names_special_block(OP* word) {
    std::string_view name = word->as<SVOP>()->sv->text();
    return name == "BEGIN" || name == "END" || name == "INIT" || name == "CHECK" || name == "UNITCHECK";
}

inline void mark_special_block() {
    VK_compcv->sub_flags() |= CvFlag::UNIQUE;
    VK_compcv->set_flags(SvFlag::FAKE);
}

inline OP* anonymous_sub(I32 floor, OP* prototype, OP* attributes, OP* body) {
    retain(VK_compcv);
    return Vesk_newANONATTRSUB(floor, prototype, attributes, body);
}

// A format inside a sub is entered in that sub's pad, which keeps its link to the outside right.
inline void define_format(I32 floor, OP* name, OP* body) {
    CV* format = retain(VK_compcv);
    Vesk_newFORM(floor, name, body);
    CV* outside = format->outside();
    if (outside && !outside->has_sub_flag(CvFlag::UNIQUE)) Vesk_pad_add_anon(retain(format), OP_NULL);
}

// ---- Expressions

inline OP* number_literal(const char* text) {
    token_value value;
    Vesk_scan_num(text, &value);
    return value.op;
}

inline OP* unary(OpType type, OP* operand) { return Vesk_newUNOP(type, 0, Vesk_scalar(operand)); }

inline OP* binary(I32 type, OP* left, OP* right) {
    if (type != OP_REPEAT) left = Vesk_scalar(left);
    return Vesk_newBINOP(type, 0, left, Vesk_scalar(right));
}

inline OP* step_by_one(OpType type, OP* operand) {
    return Vesk_newUNOP(type, 0, as_lvalue(Vesk_scalar(operand), type));
}

inline OP* unary_with_empty_parens(I32 type) {
    if (type == OP_NOT) return Vesk_newUNOP(OP_NOT, 0, new_constant_op(Vesk_newSViv(0)));
    return Vesk_newOP(type, OpFlag::SPECIAL);
}

inline OP* die_unimplemented() {
    return Vesk_newLISTOP(OP_DIE, 0, Vesk_newOP(OP_PUSHMARK, 0), new_constant_op(new_string("Unimplemented")));
}

inline OP* referenced_array(OP* reference) { return as_dereferenced(Vesk_newAVREF(reference), OP_RV2AV); }
inline OP* referenced_hash(OP* reference) { return as_dereferenced(Vesk_newHVREF(reference), OP_RV2HV); }
inline OP* referenced_code(OP* reference) { return Vesk_newCVREF(0, Vesk_scalar(reference)); }

inline OP* array_element(OP* array, OP* index) { return Vesk_newBINOP(OP_AELEM, 0, array, Vesk_scalar(index)); }

// The tokenizer took the subscript for a block, and would expect a statement after it.
inline OP* hash_element(OP* hash, OP* key) {
    expect(EXPECT_OPERATOR);
    return Vesk_newBINOP(OP_HELEM, 0, hash, Vesk_jmaybe(key));
}

inline OP* slice(OpType type, OP* container, OP* subscripts) {
    subscripts = Vesk_list(subscripts);
    OP* op = Vesk_newLISTOP(type, 0, subscripts, as_dereferenced(container, type));
    return Vesk_op_prepend_elem(type, Vesk_newOP(OP_PUSHMARK, 0), op);
}

// ---- Calls

// A list operator with a handle, a block or a sub's name before its list.
inline OP* indirect_list_op(I32 type, OP* target, OP* list) {
    return Vesk_convert(type, OpFlag::STACKED, Vesk_op_prepend_elem(OP_LIST, Vesk_newGVREF(type, target), list));
}

inline OP* sub_call(OP* code, OP* arguments) {
    return Vesk_newUNOP(OP_ENTERSUB, OpFlag::STACKED, Vesk_op_append_elem(OP_LIST, arguments, code));
}

inline OP* method_call(OP* invocant, OP* method, OP* arguments = nullptr) {
    OP* list = Vesk_op_prepend_elem(OP_LIST, invocant, arguments);
    list = Vesk_op_append_elem(OP_LIST, list, Vesk_newUNOP(OP_METHOD, 0, method));
    return Vesk_convert(OP_ENTERSUB, OpFlag::STACKED, list);
}

inline OP* call_by_do(OP* name, U8 private_bits, OP* arguments) {
    OP* code = Vesk_scalar(Vesk_newCVREF(private_flags(private_bits), Vesk_scalar(name)));
    OP* list = Vesk_op_append_elem(OP_LIST, arguments, code);
    OP* call = Vesk_newUNOP(OP_ENTERSUB, OpFlag::SPECIAL | OpFlag::STACKED, list);
    Vesk_ck_warner_d(WARN_DEPRECATED, "Use of \"do\" to call subroutines is deprecated");
    return call;
}

}  // namespace grammar

// The op types and the tables indexed by them, all made from the rows of opcodes.def.
// A type's VK_opargs word holds its traits in bits 0-7, its class in bits 8-11 and, from bit 12, one nibble for each
// operand. The class says what the operator looks like in source; it does not always fix the size of the op's record.
#pragma once

#include "vesk/base.h"

enum OpType : U16 {
#define VESK_OP(type, ...) OP_##type,
#include "vesk/compiler/opcodes.def"
#undef VESK_OP
};

// How many op types there are: one for each row.
inline constexpr U32 OP_TYPE_COUNT = 0
#define VESK_OP(...) +1
#include "vesk/compiler/opcodes.def"
#undef VESK_OP
    ;
static_assert(OP_FC == 373, "the numbers of op types are part of the interface: new ones go last");

// The traits of an op type.
namespace OpArgFlags {
inline constexpr U32 MARK = 0x01;            // the operands are a list that starts at a mark
inline constexpr U32 FOLDABLE = 0x02;        // constant operands give a constant result
inline constexpr U32 SCALAR_RESULT = 0x04;   // yields one scalar in any context
inline constexpr U32 TARGET = 0x08;          // needs a pad temporary for its result
inline constexpr U32 LEXICAL_TARGET = 0x10;  // may write its result straight into a lexical variable
inline constexpr U32 INTEGER_TWIN = 0x20;    // the next type is its variant under "use integer"
inline constexpr U32 DANGEROUS = 0x40;       // may touch variables other than its operands
inline constexpr U32 DEFAULT_TOPIC = 0x80;   // a missing last operand is the topic
inline constexpr int CLASS_SHIFT = 8;
inline constexpr U32 CLASS_MASK = 0xf;  // after the shift
inline constexpr int OPERAND_SHIFT = 12;
}  // namespace OpArgFlags

enum class OpClass : U32 {
    BASE,
    UNOP,
    BINOP,
    LOGOP,
    LISTOP,
    PMOP,
    SVOP,
    PVOP_OR_SVOP = 8,  // a transliteration: a byte table or a swash
    LOOP,
    COP,
    BASE_OR_UNOP,  // the operand is optional
    FILESTAT,      // no operand, an operand, or a glob in the op itself
    LOOPEX,        // no label, a constant label, or a computed one
};

enum class OpArgKind : U8 { NONE, SCALAR, LIST, ARRAY, HASH, CODE, FILEHANDLE, SCALAR_REF };

// A cursor over the operands that an op type takes.
struct OpOperands {
    static constexpr U32 NIBBLE_BITS = 4, KIND = 0x7, OPTIONAL = 0x8;
    U32 nibbles;

    constexpr bool empty() const { return nibbles == 0; }
    constexpr OpArgKind kind() const { return static_cast<OpArgKind>(nibbles & KIND); }
    constexpr bool optional() const { return nibbles & OPTIONAL; }
    constexpr OpOperands rest() const { return {nibbles >> NIBBLE_BITS}; }
    constexpr bool is_last() const { return rest().empty(); }
    constexpr void advance() { *this = rest(); }
};

VESK_API const char* const VK_op_name[OP_TYPE_COUNT];
VESK_API const char* const VK_op_desc[OP_TYPE_COUNT];  // how messages speak of an op
VESK_API const U32 VK_opargs[OP_TYPE_COUNT];
VESK_API OpFunction VK_ppaddr[OP_TYPE_COUNT];  // extensions may replace entries
// What the first operand of a binary operator may run instead when both operands are simple lexicals or constants,
// to run the operator too; null when there is nothing better.
OpFunction simple_operands_function(const OP* op);
// What the second operand of an arithmetic operator or a numeric comparison may run instead when it is a scalar lexical
// or a constant, to run the operator too on the first that lies on the stack; null when there is nothing better. For an
// operator that simple_operands_function gives nothing for.
OpFunction simple_second_operand_function(const OP* op);
// What the operator that is the second operand of an arithmetic operator, and runs from one of its own simple operands,
// may run instead, to run the outer one too; null when there is nothing better. Sets `runner` to the operand that runs
// it.
OpFunction next_arithmetic_function(const OP* op, OP*& runner);
// What a constant that is the first operand of an arithmetic operator may run instead when the second is worked out by
// ops of its own, to run the first of them at once; null when there is nothing better.
OpFunction constant_first_operand_function(const OP* op);
// What an array's count, `@a` or `$#a`, that is an operand of an arithmetic operator may run instead, to put the
// count in the operator's target; null when nothing better. Sets `count` to the operand's op.
OpFunction count_operand_function(const OP* op, OP*& count);
// What the dereference in `$reference->[CONSTANT]`, or `$reference->[$index]` of a scalar, may run instead, to take
// the element too; null when nothing better.
OpFunction constant_element_function(const OP* element);
// What a package or lexical scalar that holds such a reference may run instead, to take the element too; null when
// nothing better.
OpFunction scalar_element_function(const OP* scalar);
// The same, chosen from the element of `$reference->[$_]` once its subscript runs as a package scalar, before the
// dereference's own function is; sets `scalar` to the op that holds the reference.
OpFunction scalar_element_function_for(const OP* element, OP*& scalar);
// What the glob's op of `$array[CONSTANT]` may run instead, when the element is made a reference or handed to a call,
// to take the element too; null when nothing better.
OpFunction glob_array_element_function(const OP* glob);
// The function of the constant of `$array[$index] = NUMBER` that runs the assignment at once; null for other shapes.
OpFunction constant_into_element_function(const OP* assignment);
// What the list range that is the only subscript of a slice of a lexical array may run instead, to take the elements
// too; null when nothing better. Sets `flop` to the range's op that runs it.
OpFunction range_slice_function(const OP* slice, OP*& flop);
// What the value's lexical in `$x = $y;` between lexicals may run instead, to make the assignment too; null when
// nothing better.
OpFunction lexical_assignment_function(const OP* value);
// What the new lexical in `my $x = EXPR;` may run instead, to make the assignment too; null when nothing better.
OpFunction new_lexical_assignment_function(const OP* lexical);
// What the shift in `my $x = shift;` may run instead, to make and fill the lexical too; null when nothing better.
// `previous` is the op that runs before it, where the run comes from there; else null.
OpFunction shift_into_lexical_function(const OP* shift, const OP* previous);
// What the split in `join '', sort split //, $word` may run instead, to sort and join the letters too; null when
// nothing better.
OpFunction sorted_letters_function(const OP* split);
// What the glob before a call may run instead, to make the call too; null when nothing better.
OpFunction named_call_function(const OP* glob);
// What a method of a constant name may run instead, to make the call too; null when nothing better.
OpFunction method_call_function(const OP* method);
// What the mark before `$lexical->method` with no arguments may run instead, to push the invocant and make the call
// too; null when nothing better.
OpFunction lexical_method_call_function(const OP* mark);
// What the mark before `sub {...}` as a value may run instead, to make the sub and the reference too; null when nothing
// better.
OpFunction anonymous_sub_reference_function(const OP* mark);
// What the mark of a call may run instead, to make the call too: of a named sub with no arguments or with simple ones
// alone (lexicals and constants), or of the code in a scalar lexical with none; null when nothing better.
OpFunction call_from_mark_function(const OP* mark);
// What the mark of a named call whose one argument is `argument`, an operator of two simple operands, may run instead,
// to work the argument out and make the call too; null when nothing better.
OpFunction computed_argument_call_function(const OP* argument);
// What a lexical that is read as the last op of a sub may run instead, to leave the sub too; null when nothing better.
OpFunction lexical_leaves_sub_function(const OP* lexical);
// The same for a constant.
OpFunction constant_leaves_sub_function(const OP* constant);
// What an arithmetic operator of operands that other ops work out may run instead, as the last op of a sub, to leave
// the sub too; null when nothing better.
OpFunction arithmetic_leaves_sub_function(const OP* op);
// What the first mark of `my ($a, $b) = @_;` runs instead, to make and fill the lexicals in one step, given how many
// new scalars there are, whether an array or hash ends the list, as in `my ($a, @rest) = @_;`, and whether the mark
// comes straight after its statement's op, which leaves the stack at the frame's height.
OpFunction arguments_into_lexicals_function(size_t scalars, bool has_container, bool is_whole_statement);
// What the mark of the targets of `(...) = (LIST);` runs instead, when they are scalar lexicals, new or not, and the
// two sides share no name: the lexicals come into scope and take their values in one step.
OP* values_into_lexicals();
// What the mark of the values of such an assignment runs instead, when each value is one of the variables from $1 to
// $9: the groups of the last match go into the lexicals in one step.
OP* captures_into_lexicals();
// What the repeat and the assignment of `@a = (LIST) x N;` run instead, when the two sides share nothing: the list
// stays on the stack once, and the assignment makes the array's elements from it.
OP* repeat_for_array();
OP* array_from_repetition();
// What the leavesub of a sub whose last statement is a return runs instead, to do that return's work; the return and
// its mark are left out of the run. A return that is the branch of a condition which is a whole statement of a sub, as
// in `return $x if $y;`, runs it too: the sub's frame is the innermost, and the stack is at the frame's height.
OP* leave_sub_by_return();
// What the enter, the statement and the leave of an else block run instead, when the block has one statement that
// needs no scope: the block's frame alone, and the statement with no temporaries of its own to free.
OP* enter_block_frame();
OP* begin_block_statement();
OP* leave_block_frame();
VESK_API CheckFunction VK_check[OP_TYPE_COUNT];  // extensions chain entries with Vesk_wrap_op_checker
VESK_API I32 VK_maxo;                            // OP_TYPE_COUNT
VESK_API char* VK_op_mask;                       // null, or a byte for each type: non-zero forbids compiling it

// Whether the type has any of the given OpArgFlags.
inline bool op_type_has(U32 type, U32 traits) { return VK_opargs[type] & traits; }
inline OpClass op_type_class(U32 type) {
    return static_cast<OpClass>(VK_opargs[type] >> OpArgFlags::CLASS_SHIFT & OpArgFlags::CLASS_MASK);
}
inline OpOperands op_type_operands(U32 type) { return {VK_opargs[type] >> OpArgFlags::OPERAND_SHIFT}; }

constexpr bool is_file_test(U32 type) { return between(type, OP_FTRREAD, OP_FTBINARY); }
constexpr bool is_file_test_or_stat(U32 type) { return between(type, OP_LSTAT, OP_FTBINARY); }

// Every check routine and run function. None of them is exported.
#define VESK_OP(type, name, description, op_class, traits, operands, check, run) \
    OP* Vesk_##check(OP* op);                                                    \
    OP* Vesk_##run();
#include "vesk/compiler/opcodes.def"
#undef VESK_OP

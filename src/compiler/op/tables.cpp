// The tables indexed by op type, made from the rows of opcodes.def.
#include "vesk/vesk.h"

// The letters stand in the order of their bits, and of their kinds.
static constexpr U32 encode_traits(std::string_view letters) {
    // A letter's index is its bit number: "fs" gives 2 | 4 = 6. An unknown letter would shift by
    // npos, which is no constant expression, so a mistyped row stops the build.
    constexpr std::string_view by_bit = "mfstTIdu";
    U32 traits = 0;
    for (char letter : letters) traits |= 1u << by_bit.find(letter);
    return traits;
}

static constexpr U32 encode_operands(std::string_view letters) {
    // The space holds index 0, so real kinds start at 1 and a zero nibble means no operand. The
    // first operand takes the lowest nibble: "S L" puts 1 there and 2 in the next.
    constexpr std::string_view by_kind = " SLAHBFR";
    U32 nibbles = 0, shift = 0;
    for (char letter : letters) {
        if (letter == ' ') {
            shift += OpOperands::NIBBLE_BITS;
        } else {
            // A question mark leaves the shift alone, so its bit joins the nibble of the letter
            // before it.
            nibbles |= (letter == '?' ? OpOperands::OPTIONAL : by_kind.find(letter)) << shift;
        }
    }
    return nibbles;
}

static_assert(static_cast<U32>(OpClass::LOOPEX) <= OpArgFlags::CLASS_MASK, "every class fits its four bits");

static consteval U32 encode_opargs(OpClass op_class, std::string_view traits, std::string_view operands) {
    return encode_traits(traits) | static_cast<U32>(op_class) << OpArgFlags::CLASS_SHIFT |
           encode_operands(operands) << OpArgFlags::OPERAND_SHIFT;
}

const char* const VK_op_name[OP_TYPE_COUNT] = {
#define VESK_OP(type, name, ...) name,
#include "vesk/compiler/opcodes.def"
#undef VESK_OP
};

// A row with an empty description shows the op's name instead.
const char* const VK_op_desc[OP_TYPE_COUNT] = {
#define VESK_OP(type, name, description, ...) description[0] ? description : name,
#include "vesk/compiler/opcodes.def"
#undef VESK_OP
};

const U32 VK_opargs[OP_TYPE_COUNT] = {
#define VESK_OP(type, name, description, op_class, traits, operands, ...) \
    encode_opargs(OpClass::op_class, traits, operands),
#include "vesk/compiler/opcodes.def"
#undef VESK_OP
};

// Rows give the routine's name without its Vesk_ prefix. Unlike the tables above, this one and
// VK_ppaddr are not const, so entries can be replaced at run time.
CheckFunction VK_check[OP_TYPE_COUNT] = {
#define VESK_OP(type, name, description, op_class, traits, operands, check, run) Vesk_##check,
#include "vesk/compiler/opcodes.def"
#undef VESK_OP
};

OpFunction VK_ppaddr[OP_TYPE_COUNT] = {
#define VESK_OP(type, name, description, op_class, traits, operands, check, run) Vesk_##run,
#include "vesk/compiler/opcodes.def"
#undef VESK_OP
};

I32 VK_maxo = OP_TYPE_COUNT;
char* VK_op_mask;

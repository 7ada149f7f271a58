// Shifts and the bitwise operators, on numbers and on strings, and vec.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "ops/operands.h"

// Operands become UV bit patterns, and results are stored signed or unsigned as the running op's
// integer flag says. AND, OR and XOR work on numbers when either operand is numeric; otherwise
// Vesk_do_vop puts the left string into the target and merges the right one into it, by bytes or
// by code points. An lvalue vec yields a scalar that records the string, offset and width, from
// which Vesk_do_vecset later writes; VecField finds the element for reads and writes alike.
static bool wants_signed() { return VK_op->has_private(OpPrivate::USE_INTEGER); }

static UV operand_bits(SV* sv) { return wants_signed() ? sv->integer(CONV_NONE) : sv->unsigned_integer(CONV_NONE); }
static void set_bits(SV* result, UV bits) { wants_signed() ? result->set_integer(bits) : result->set_unsigned(bits); }
// The mask keeps the count within 0 to 31, so a count wraps instead of clearing the value: 33
// shifts by 1, and -1 by 31.
static int shift_count(SV* sv) { return sv->integer(CONV_NONE) & 31; }

OP* Vesk_pp_left_shift() {
    return binary_op(Overload::left_shift, AMAGIC_NUMERIC, [](SV* result, SV* left, SV* right) {
        int count = shift_count(right);
        set_bits(result, operand_bits(left) << count);
    });
}

OP* Vesk_pp_right_shift() {
    return binary_op(Overload::right_shift, AMAGIC_NUMERIC, [](SV* result, SV* left, SV* right) {
        int count = shift_count(right);
        UV bits = operand_bits(left);
        // The cast to IV makes the sign bit fill the vacated places, so -8 >> 1 gives -4; unsigned
        // operands take in zeros.
        set_bits(result, wants_signed() ? static_cast<UV>(static_cast<IV>(bits) >> count) : bits >> count);
    });
}

static UV combine(I32 op_type, UV left, UV right) {
    if (op_type == OP_BIT_AND) return left & right;
    return op_type == OP_BIT_OR ? left | right : left ^ right;
}

// A string constant must stay a string, or the operator would change its meaning on the second run.
static UV bits_keeping_constant(SV* sv) {
    if (!sv->is_readonly() || is_numeric(sv)) [[likely]]
        return operand_bits(sv);
    UV bits = operand_bits(sv);
    if (!sv->is_reference()) forget_numeric_forms(sv);
    return bits;
}

[[gnu::always_inline]] static inline OP* bitwise_op(Overload method, OpType type) {
    return binary_op(method, 0, [type](SV* result, SV* left, SV* right) {
        // One numeric operand is enough for the numeric way: "12" | 3 gives 15, while "12" | "3"
        // merges bytes and gives "32".
        if (!is_numeric(left) && !is_numeric(right)) return Vesk_do_vop(type, result, left, right);
        UV first = type != OP_BIT_AND && counts_as_zero(left) ? 0 : bits_keeping_constant(left);
        set_bits(result, combine(type, first, bits_keeping_constant(right)));
    });
}

OP* Vesk_pp_bit_and() { return bitwise_op(Overload::bit_and, OP_BIT_AND); }

OP* Vesk_pp_bit_or() {
    return VK_op->is(OP_BIT_XOR) ? bitwise_op(Overload::bit_xor, OP_BIT_XOR) : bitwise_op(Overload::bit_or, OP_BIT_OR);
}

// The target already holds the left string. AND ends with the shorter length, OR and XOR with the
// longer, whose tail is kept unchanged: "a" & "abc" gives "a", "a" | "abc" gives "abc".
static void combine_bytes(I32 op_type, SV* target, std::string_view right) {
    STRLEN shared = std::min(target->cur(), right.size());
    char* bytes = target->pv();
    STRLEN i = 0;
    // With a 4-byte UV, 10 shared bytes take two turns here and two in the byte loop. The memcpy
    // calls are there because neither string need be aligned for a UV.
    for (UV first, second; shared - i >= sizeof(UV); i += sizeof(UV)) {
        memcpy(&first, bytes + i, sizeof first);
        memcpy(&second, right.data() + i, sizeof second);
        first = combine(op_type, first, second);
        memcpy(bytes + i, &first, sizeof first);
    }
    for (; i < shared; i++) bytes[i] = static_cast<char>(combine(op_type, bytes[i], right[i]));

    if (op_type == OP_BIT_AND) return target->set_length(shared);
    target->append(right.substr(shared));
}

namespace {

// Reads code points without a word about malformed ones.
struct LenientReader {
    const U8* cursor;
    const U8* end;

    explicit LenientReader(std::string_view text) : cursor(as_bytes(text.data())), end(cursor + text.size()) {}
    bool done() const { return cursor >= end; }
    UV next() { return utf8_next(cursor, end, DECODE_ALLOW_ANY); }
    // Should a malformed last character carry the cursor past the end, the difference would become
    // a huge size_t; hence the explicit 0.
    std::string_view rest() const { return {as_chars(cursor), done() ? 0 : static_cast<size_t>(end - cursor)}; }
};

}  // namespace

static void combine_characters(I32 op_type, SV* target, std::string_view right) {
    // The result is built apart, because the reader still walks the target's buffer while combined
    // characters may differ in length.
    SV* combined = mortal_string("");
    LenientReader first(target->pv_view()), second(right);
    while (!first.done() && !second.done()) append_character(combined, combine(op_type, first.next(), second.next()));
    if (op_type != OP_BIT_AND) combined->append(first.done() ? second.rest() : first.rest());
    target->set_text(combined->pv_view(), true);
}

void Vesk_do_vop(I32 op_type, SV* target, SV* left, SV* right) {
    if (op_type != OP_BIT_AND && op_type != OP_BIT_OR && op_type != OP_BIT_XOR) {
        Vesk_croak("panic: do_vop called for op %u (%s)", op_type, VK_op_name[op_type]);
    }
    // Storing the left text would overwrite a target that is also the right operand, as in $b = $a
    // | $b, so its text is copied first.
    if (target == right && target != left) right = mortal_text_of(right, CONV_NONE);
    if (target != left) {
        std::string_view text = left->text(CONV_NONE);
        target->set_text(text, left->is_utf8());
    } else if (op_type != OP_BIT_AND && !target->is_defined()) {
        target->set_text("", false);
    }
    std::string_view second = right->text(CONV_NONE);
    target->force_string(CONV_NONE);
    // Making the target a string may give it another buffer, so a view of that same scalar is
    // taken afresh.
    if (target == right) second = target->pv_view();
    target->mark_only_string();

    if (has_characters(target) || has_characters(right)) {
        if (!has_characters(right)) second = mortal_upgraded(second)->pv_view();
        Vesk_sv_utf8_upgrade_flags_grow(target, CONV_NONE, 0);
        combine_characters(op_type, target, second);
    } else {
        target->set_utf8(false);
        combine_bytes(op_type, target, second);
    }
    target->taint_if_needed();
}

static void complement_characters(SV* result, std::string_view text) {
    // One character above 255 makes all of them invert over the full width of a UV; otherwise the
    // low byte alone counts and the result is a byte string, where 0x41 becomes 0xBE.
    bool is_wide = false;
    for (LenientReader reader(text); !reader.done() && !is_wide;) is_wide = reader.next() > UINT8_MAX;

    SV* inverted = mortal_string("");
    for (LenientReader reader(text); !reader.done();) {
        UV code = ~reader.next();
        char low_byte = static_cast<char>(code);
        is_wide ? append_character(inverted, code) : inverted->append({&low_byte, 1});
    }
    result->set_text(inverted->pv_view(), is_wide);
}

OP* Vesk_pp_complement() {
    return unary_op(Overload::complement, AMAGIC_NUMERIC, [](SV* result, SV* sv) {
        if (is_numeric(sv)) return set_bits(result, ~operand_bits(sv));
        std::string_view text = sv->text(CONV_NONE);
        if (has_characters(sv)) return complement_characters(result, text);
        result->set_text(text, false);
        for (char& byte : std::span(result->pv(), result->cur())) byte = static_cast<char>(~byte);
    });
}

namespace {

// Where an element of a bit vector lies. Small ones fill a byte from its low end; large ones are big-endian.
struct VecField {
    U64 first_byte;
    U32 bytes;
    U32 shift;
    UV mask;  // 0 for a field too wide to hold a value

    // Element 5 of width 4 starts at bit 20: first_byte 2, shift 4, bytes 1, mask 15. As widths
    // are powers of two, a field narrower than a byte never crosses into the next.
    VecField(UV offset, int bits) {
        if (bits < 1 || !std::has_single_bit(static_cast<U32>(bits))) Vesk_croak("Illegal number of bits in vec");
        U64 first_bit = U64{offset} * bits;
        first_byte = first_bit / CHAR_BIT;
        shift = first_bit % CHAR_BIT;
        bytes = std::max(bits / CHAR_BIT, 1);
        mask = bits > std::numeric_limits<UV>::digits ? 0 : static_cast<UV>((U64{1} << bits) - 1);
    }

    // Bytes beyond the string count as 0.
    UV read(std::string_view text) const {
        UV word = 0;
        for (U64 i = first_byte; mask && i < first_byte + bytes; i++) {
            word = word << CHAR_BIT | (i < text.size() ? static_cast<U8>(text[i]) : 0);
        }
        return word >> shift & mask;
    }

    void write(char* text, UV value) const {
        U8* field = as_bytes(text + first_byte);
        // Neighbours in the same byte are kept: 0xAB written to element 5 of width 4 puts 0xB into
        // the upper half of byte 2 and leaves the lower half.
        if (bytes == 1) {
            *field = (*field & ~(mask << shift)) | (value & mask) << shift;
            return;
        }
        // The low byte goes last: 0x1234 in 16 bits stores 0x34 in field[1], then 0x12 in
        // field[0]. A mask of 0 writes nothing.
        for (U32 i = bytes; mask && i-- > 0; value >>= CHAR_BIT) field[i] = static_cast<U8>(value);
    }
};

}  // namespace

UV Vesk_do_vecget(SV* sv, IV offset, int bits) {
    sv->get_magic();
    // The string that is about to be assigned to need not be defined yet.
    std::string_view text = sv->is_defined() || !VK_op || !VK_op->has(OpFlag::MOD) ? sv->text(CONV_NONE) : "";
    if (offset < 0) return 0;
    VecField field(offset, bits);
    // A successful downgrade changes the stored bytes, so the view is taken again.
    if (sv->is_utf8() && sv->has(SvFlag::pPOK) && Vesk_sv_utf8_downgrade(sv, true)) text = sv->pv_view();
    return field.read(text);
}

void Vesk_do_vecset(SV* lvalue) {
    SV* target = lvalue->lvalue().TARG;
    if (!target) return;
    UV value = lvalue->unsigned_integer();
    target->get_magic();
    if (!target->is_defined()) target->set_text("");
    target->force_string(CONV_NONE);
    if (target->is_utf8()) Vesk_sv_utf8_downgrade(target, true);
    target->mark_only(SvFlag::STRING);

    IV offset = static_cast<IV>(lvalue->lvalue().TARGOFF);
    if (offset < 0) Vesk_croak("Negative offset to vec in lvalue context");
    VecField field(offset, static_cast<int>(lvalue->lvalue().TARGLEN));
    U64 needed = field.first_byte + field.bytes;
    if (!fits_string_length(needed)) Vesk_croak("Out of memory during vec in lvalue context");
    if (needed > target->cur()) {
        // New bytes are cleared before the write: element 3 of width 8 in "a" needs 4 bytes, so
        // bytes 1 to 3 become 0 first.
        memset(target->reserve(needed + 1) + target->cur(), 0, needed - target->cur());
        target->set_length(needed);
    }
    field.write(target->pv(), value);
    target->set_magic();
}

OP* Vesk_pp_vec() {
    Stack stack;
    IV bits = stack.pop()->integer();
    IV offset = stack.pop()->integer();
    SV* vector = stack.top();
    SV* result;
    if (is_lvalue_use()) {
        result = new_lvalue(LvalueKind::vec, vector);
        result->lvalue().TARGOFF = offset;
        result->lvalue().TARGLEN = bits;
    } else {
        result = VK_op->target();
        untaint_value(result);
    }
    // An lvalue gets the current element too, so that an operator such as |= has a value to start
    // from.
    result->set_unsigned(Vesk_do_vecget(vector, offset, bits));
    return stack.finish(result);
}

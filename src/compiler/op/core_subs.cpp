// The built-in functions seen as subs of CORE::: their prototypes and their bodies, both derived from the op table.
#include <algorithm>

#include "compiler/op/tree.h"

namespace {

// The built-ins whose prototype does not follow from their op's operands.
struct FixedPrototype {
    I32 keyword;
    const char* prototype;
    OpType type;
};

constexpr FixedPrototype FIXED_PROTOTYPES[] = {
    {KEY_each, "+", OP_EACH},    {KEY_keys, "+", OP_KEYS},         {KEY_values, "+", OP_VALUES},
    {KEY_push, "+@", OP_PUSH},   {KEY_unshift, "+@", OP_UNSHIFT},  {KEY_pop, ";+", OP_POP},
    {KEY_shift, ";+", OP_SHIFT}, {KEY_splice, "+;$$@", OP_SPLICE}, {KEY___FILE__, "", OP_NULL},
    {KEY___LINE__, "", OP_NULL}, {KEY___PACKAGE__, "", OP_NULL},
};

// Those whose syntax no prototype can express.
constexpr I32 WITHOUT_PROTOTYPE[] = {KEY_and, KEY_chomp, KEY_chop, KEY_cmp, KEY_eq,     KEY_exec,   KEY_ge, KEY_gt,
                                     KEY_le,  KEY_lt,    KEY_ne,   KEY_or,  KEY_select, KEY_system, KEY_x,  KEY_xor};

}  // namespace

static std::optional<OpType> op_type_of(I32 keyword, std::string_view name) {
    if (keyword == KEY_evalbytes) return OP_ENTEREVAL;
    if (keyword == KEY_readpipe) return OP_BACKTICK;
    for (U32 type = 0; type < OP_TYPE_COUNT; ++type) {
        if (name == VK_op_name[type] || name == VK_op_desc[type]) return static_cast<OpType>(type);
    }
    return std::nullopt;
}

static const char* prototype_letters(OpType type, OpArgKind kind) {
    constexpr const char* BY_KIND[] = {"?", "$", "@", "\\@", "\\%", "\\&", "*", "\\$"};
    if (kind != OpArgKind::SCALAR_REF || S_is_scalar_modifier_type(nullptr, type))
        return BY_KIND[static_cast<U8>(kind)];
    return type == OP_LOCK ? "\\[$@%&*]" : "\\[$@%*]";
}

static void derive_prototype(SV* result, OpType type) {
    bool may_take_topic = op_type_has(type, OpArgFlags::DEFAULT_TOPIC);
    bool is_past_required = false;
    for (OpOperands kinds = op_type_operands(type); !kinds.empty(); kinds.advance()) {
        if (kinds.optional() && may_take_topic && kinds.kind() == OpArgKind::SCALAR) {
            result->append("_");
            may_take_topic = false;
            continue;
        }
        if (kinds.optional() && !std::exchange(is_past_required, true)) result->append(";");
        result->append(prototype_letters(type, kinds.kind()));
    }
    // These two parse as list operators, though they take one argument.
    if (type == OP_NOT || type == OP_GPBYNUMBER) result->append(";");
}

SV* Vesk_core_prototype(SV* result, const char* name, I32 keyword, I32* op_type) {
    keyword = std::abs(keyword);
    auto fixed = std::ranges::find(FIXED_PROTOTYPES, keyword, &FixedPrototype::keyword);
    bool is_fixed = fixed != std::end(FIXED_PROTOTYPES);
    std::optional<OpType> type = is_fixed ? fixed->type : op_type_of(keyword, name);
    if (type && op_type) *op_type = *type;
    if (!type || std::ranges::count(WITHOUT_PROTOTYPE, keyword)) return nullptr;

    if (!result) result = Vesk_sv_newmortal();
    result->set_text(is_fixed ? fixed->prototype : "");
    if (!is_fixed) derive_prototype(result, *type);
    return result;
}

// ---- Bodies

// __PACKAGE__, __FILE__ and __LINE__ are the first three items of caller.
static OP* new_caller_item(I32 keyword) {
    static_assert(KEY___PACKAGE__ % 3 == 0 && KEY___FILE__ % 3 == 1 && KEY___LINE__ % 3 == 2);
    return Vesk_newSLICEOP(0, new_constant_op(Vesk_newSViv(std::abs(keyword) % 3)), Vesk_newOP(OP_CALLER, 0));
}

// The number of arguments tells which of the two selects is meant.
static OP* new_select_body(SV* coreargs) {
    OP* has_several = Vesk_newBINOP(OP_GT, 0, Vesk_newAVREF(new_glob_op(VK_defgv)), new_constant_op(Vesk_newSViv(1)));
    OP* system_call = Vesk_coresub_op(Vesk_newSVuv(OP_SSELECT), KEY_NONE, OP_SSELECT);
    return Vesk_newCONDOP(0, has_several, system_call, Vesk_coresub_op(coreargs, KEY_NONE, OP_SELECT));
}

// The private bits that make an op look past the CORE:: sub, at the code that called it.
static I32 flags_for_core_sub(I32 keyword, I32 type) {
    if (type == OP_WANTARRAY || type == OP_RUNCV || type == OP_CALLER) return private_flags(OpPrivate::OFF_BY_ONE);
    if (type != OP_ENTEREVAL) return 0;
    return private_flags(OpPrivate::EVAL_CALLER_HINTS |
                         (std::abs(keyword) == KEY_evalbytes ? OpPrivate::EVAL_BYTES : 0));
}

OP* Vesk_coresub_op(SV* coreargs, I32 keyword, I32 type) {
    if (type == OP_SELECT && keyword != KEY_NONE) return new_select_body(coreargs);
    OP* arguments = Vesk_newSVOP(OP_COREARGS, 0, coreargs);
    I32 flags = flags_for_core_sub(keyword, type);
    if (op_type_class(type) == OpClass::BASE) {
        return Vesk_op_append_elem(OP_LINESEQ, arguments,
                                   type == OP_NULL ? new_caller_item(keyword) : Vesk_newOP(type, flags));
    }

    OP* op = op_type_class(type) == OpClass::BASE_OR_UNOP ? Vesk_newUNOP(type, flags, arguments)
                                                          : Vesk_convert(type, 0, arguments);
    if (S_is_handle_constructor(op, 1)) arguments->private_bits |= OpPrivate::MAKES_HANDLE_1;
    if (S_is_handle_constructor(op, 2)) arguments->private_bits |= OpPrivate::MAKES_HANDLE_2;
    if (S_is_scalar_modifier_type(nullptr, type)) arguments->private_bits |= OpPrivate::SCALAR_MODIFIER;
    if (type == OP_SUBSTR) op->private_bits |= OpPrivate::MAYBE_LVSUB;
    return op;
}

// The ops that ask about the running call, and the one that turns a CORE:: sub's @_ into its operator's operands.
#include "engine/pp_ctl/control.h"

// The sub that called the running one: inside a CORE:: sub, the code that the question is about.
static CV* find_calling_cv() {
    stackinfo* info = VK_curstackinfo;
    --info->cx_index;
    CV* cv = Vesk_find_runcv(nullptr);
    ++info->cx_index;
    return cv;
}

OP* Vesk_pp_runcv() {
    CV* cv = VK_op->has_private(OpPrivate::OFF_BY_ONE) ? find_calling_cv() : Vesk_find_runcv(nullptr);
    return Stack().finish_push(!cv || cv->is_eval() ? &VK_sv_undef : mortal(Vesk_newRV(cv)));
}

namespace {

struct ArgumentCounts {
    static constexpr I32 UNLIMITED = IV_MAX;

    I32 least = 0;
    I32 most = 0;
};

// Hands out the elements of @_ in turn.
struct CoreCall {
    OP* op;
    OpType builtin;  // OP_NULL when the sub stands for no operator
    I32 first_optional;
    I32 count;
    I32 number = 1;  // of the argument in hand

    bool has_argument() const { return number <= count; }
    SV* argument() const {
        AV* args = VK_defgv->av();
        return or_undef(args && number <= args->fill() + 1 ? args->array()[number - 1] : nullptr);
    }
    const char* description() const { return Vesk_op_description(op->next); }
};

}  // namespace

static ArgumentCounts count_operands(OpOperands operands) {
    ArgumentCounts counts;
    for (bool optional = false; !operands.empty(); operands.advance()) {
        if (operands.kind() == OpArgKind::LIST) return {counts.least, ArgumentCounts::UNLIMITED};
        optional |= operands.optional();
        counts.most++;
        if (!optional) counts.least++;
    }
    return counts;
}

static SV* scalar_operand(const CoreCall& call) {
    if (call.has_argument()) return call.argument();
    if (call.number != call.first_optional || !op_type_has(call.builtin, OpArgFlags::DEFAULT_TOPIC)) return nullptr;
    return Vesk_find_rundefsv2(find_calling_cv(), top_frame().old_cop->seq);
}

static SV* hash_operand(const CoreCall& call) {
    SV* argument = call.argument();
    if (!argument->is_reference_to(SvType::PVHV)) {
        Vesk_die("Type of arg %d to &CORE::%s must be hash reference", call.number, call.description());
    }
    return argument->rv();
}

static SV* handle_operand(const CoreCall& call) {
    if (!call.has_argument()) return nullptr;
    SV* argument = call.argument();
    if (argument->is_reference() && argument->rv()->is_glob()) return argument->rv();
    bool creates = (call.number == 1 && call.op->has_private(OpPrivate::MAKES_HANDLE_1)) ||
                   (call.number == 2 && call.op->has_private(OpPrivate::MAKES_HANDLE_2));
    return S_deref_glob(argument, creates, VK_curcop->has_hint(Hint::STRICT_REFS), !creates);
}

static SV* referent_operand(const CoreCall& call) {
    if (!call.has_argument()) return scalar_operand(call);

    SvType highest = SvType::PVHV;
    const char* wanted = "reference to one of [$@%*]";
    if (call.op->has_private(OpPrivate::SCALAR_MODIFIER)) {
        highest = SvType::PVLV;
        wanted = "scalar reference";
    } else if (call.builtin == OP_LOCK) {
        highest = SvType::PVCV;
        wanted = "reference to one of [$@%&*]";
    }
    SV* argument = call.argument();
    if (!argument->is_reference() || argument->rv()->type() > highest) {
        Vesk_die("Type of arg %d to &CORE::%s must be %s", call.number, call.description(), wanted);
    }
    return argument->rv();
}

// Null stands for an operand that was left out.
static SV* single_operand(const CoreCall& call, OpArgKind kind) {
    switch (kind) {
        case OpArgKind::SCALAR: return scalar_operand(call);
        case OpArgKind::HASH: return hash_operand(call);
        case OpArgKind::FILEHANDLE: return handle_operand(call);
        case OpArgKind::SCALAR_REF: return referent_operand(call);
        default: Vesk_die("panic: unknown OA_*: %x", static_cast<unsigned>(kind));
    }
}

OP* Vesk_pp_coreargs() {
    SVOP* op = VK_op->as<SVOP>();
    OpType builtin = op->sv->has(SvFlag::IOK) ? static_cast<OpType>(op->sv->iv()) : OP_NULL;
    OpOperands operands = builtin == OP_NULL ? OpOperands{0} : op_type_operands(builtin);
    ArgumentCounts counts = count_operands(operands);
    CoreCall call{op, builtin, counts.least + 1, VK_defgv->av() ? VK_defgv->av()->fill() + 1 : 0};
    if (call.count < counts.least || call.count > counts.most) {
        Vesk_croak("%s arguments for %s", call.count < counts.least ? "Not enough" : "Too many",
                   builtin == OP_NULL ? op->sv->c_str() : call.description());
    }

    // The sub has no statement op to take the call's arguments off the stack.
    cut_stack_to(top_frame().old_sp);
    if (counts.most == 0) return op->next;

    bool takes_list = op->has_private(OpPrivate::PUSHES_MARK);
    if (takes_list) push_mark();
    for (; !operands.empty() && (call.has_argument() || !takes_list); operands.advance(), call.number++) {
        if (operands.kind() == OpArgKind::LIST) {
            for (; call.has_argument(); call.number++) push_item(call.argument());
            break;
        }
        push_item(single_operand(call, operands.kind()));
    }
    return op->next;
}

static SV* builtin_prototype(std::string_view name) {
    I32 keyword = Vesk_keyword(name.data(), name.size(), true);
    if (keyword == KEY_NONE || keyword == -KEY_CORE) Vesk_die("Can't find an opnumber for \"%s\"", name.data());
    return keyword < 0 ? Vesk_core_prototype(nullptr, name.data(), keyword, nullptr) : nullptr;
}

static SV* prototype_of(SV* code) {
    constexpr std::string_view CORE_PREFIX = "CORE::";
    if (code->has(SvFlag::POK) && code->cur() > CORE_PREFIX.size() && code->pv_view().starts_with(CORE_PREFIX)) {
        return builtin_prototype(code->pv_view().substr(CORE_PREFIX.size()));
    }
    HV* stash;
    GV* gv;
    CV* cv = Vesk_sv_2cv(code, &stash, &gv, LOOKUP_EXISTING);
    auto prototype = cv ? cv->prototype() : std::nullopt;
    return prototype ? mortal_string(*prototype, cv->is_utf8()) : nullptr;
}

OP* Vesk_pp_prototype() {
    SV* prototype = prototype_of(or_undef(*VK_stack_sp));
    return Stack().finish(or_undef(prototype));
}

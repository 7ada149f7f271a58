// What extensions register with the compiler: custom ops, block hooks and check routines.
#include "compiler/op/tree.h"

OpVisitor VK_opfreehook;
AV* VK_blockhooks;
HV* VK_custom_ops;
HV* VK_custom_op_names;
HV* VK_custom_op_descs;

void Vesk_blockhook_register(blockhook* hook) {
    Vesk_av_create_and_push(&VK_blockhooks, Vesk_newSViv(reinterpret_cast<IV>(hook)));
}

void Vesk_wrap_op_checker(U32 type, CheckFunction checker, CheckFunction* old_checker) {
    if (!*old_checker) *old_checker = std::exchange(VK_check[type], checker);
}

static SV* registry_key(OpFunction function) { return mortal_integer(reinterpret_cast<IV>(function)); }

static SV* registered(HV* registry, OpFunction function) {
    HE* entry = registry ? registry->fetch_entry(registry_key(function)) : nullptr;
    return entry ? entry->value : nullptr;
}

void Vesk_custom_op_register(OpFunction function, const XOP* description) {
    if (!VK_custom_ops) VK_custom_ops = new_hash();
    if (!VK_custom_ops->store_entry(registry_key(function), Vesk_newSViv(reinterpret_cast<IV>(description)))) {
        Vesk_croak("panic: can't register custom OP %s", description->name);
    }
}

const XOP* Vesk_custom_op_xop(const OP* op) {
    static constexpr XOP UNREGISTERED{};
    if (SV* address = registered(VK_custom_ops, op->ppaddr)) return reinterpret_cast<const XOP*>(address->integer());
    SV* name = registered(VK_custom_op_names, op->ppaddr);
    if (!name) return &UNREGISTERED;

    XOP* xop = allocate_zeroed<XOP>();
    xop->flags = XOP::NAME;
    xop->name = Vesk_savesvpv(name);
    if (SV* description = registered(VK_custom_op_descs, op->ppaddr)) {
        xop->flags |= XOP::DESC;
        xop->desc = Vesk_savesvpv(description);
    }
    Vesk_custom_op_register(op->ppaddr, xop);
    return xop;
}

const char* op_name(const OP* op) {
    const XOP* xop = op->is(OP_CUSTOM) ? Vesk_custom_op_xop(op) : nullptr;
    return xop && (xop->flags & XOP::NAME) ? xop->name : VK_op_name[op->type];
}

const char* Vesk_op_description(const OP* op) {
    const XOP* xop = op->is(OP_CUSTOM) ? Vesk_custom_op_xop(op) : nullptr;
    return xop && (xop->flags & XOP::DESC) ? xop->desc : VK_op_desc[op->type];
}

// What extensions register with the compiler: custom ops, block hooks and check routines.
#include "compiler/op/tree.h"

// Null when no hook is set. begin_freeing() calls it for an op that is about to be freed, while
// the op still has its kids and payload.
OpVisitor VK_opfreehook;
AV* VK_blockhooks;
HV* VK_custom_ops;
HV* VK_custom_op_names;
HV* VK_custom_op_descs;

void Vesk_blockhook_register(blockhook* hook) {
    // Only the hook's address is kept, as an integer, so the hook must stay in place for as long
    // as the array is read.
    Vesk_av_create_and_push(&VK_blockhooks, Vesk_newSViv(reinterpret_cast<IV>(hook)));
}

void Vesk_wrap_op_checker(U32 type, CheckFunction checker, CheckFunction* old_checker) {
    // A filled old_checker means the swap was already made. Swapping again would save the new
    // checker as the old one, and a checker that passes ops on to the old one would call itself
    // without end.
    if (!*old_checker) *old_checker = std::exchange(VK_check[type], checker);
}

static SV* registry_key(OpFunction function) { return mortal_integer(reinterpret_cast<IV>(function)); }

static SV* registered(HV* registry, OpFunction function) {
    HE* entry = registry ? registry->fetch_entry(registry_key(function)) : nullptr;
    return entry ? entry->value : nullptr;
}

void Vesk_custom_op_register(OpFunction function, const XOP* description) {
    if (!VK_custom_ops) VK_custom_ops = new_hash();
    // The entry holds just the address of the description, which must therefore outlive its use
    // here.
    if (!VK_custom_ops->store_entry(registry_key(function), Vesk_newSViv(reinterpret_cast<IV>(description)))) {
        Vesk_croak("panic: can't register custom OP %s", description->name);
    }
}

// An op that only the older registries describe gets a record on first use. It is kept in the registry as a string
// whose buffer holds the record and then copies of its texts, so that the registry frees it with all the rest.
static const XOP* describe_from_old_registries(OpFunction function, SV* name, SV* description) {
    std::string_view name_text = name->text();
    std::string_view description_text = description ? description->text() : std::string_view{};
    // Each text takes one more byte for its terminator: "foo" and "bar baz" need 4 + 8 bytes after
    // the record. Without a description the last byte still gets a terminator, so "foo" alone
    // needs 4 + 1.
    STRLEN size = sizeof(XOP) + name_text.size() + 1 + description_text.size() + 1;
    SV* holder = Vesk_newSV(size);
    holder->set_length(size);
    holder->mark_only_string();

    auto* xop = new (holder->pv()) XOP{};
    char* texts = holder->pv() + sizeof(XOP);
    xop->flags = XOP::NAME;
    xop->name = texts;
    texts = std::copy(name_text.begin(), name_text.end(), texts);
    *texts++ = '\0';
    if (description) {
        xop->flags |= XOP::DESC;
        xop->desc = texts;
        texts = std::copy(description_text.begin(), description_text.end(), texts);
    }
    *texts = '\0';

    if (!VK_custom_ops) VK_custom_ops = new_hash();
    VK_custom_ops->store_entry(registry_key(function), holder);
    return xop;
}

const XOP* Vesk_custom_op_xop(const OP* op) {
    static constexpr XOP UNREGISTERED{};
    if (SV* entry = registered(VK_custom_ops, op->ppaddr)) {
        // A string entry is a record built by describe_from_old_registries(), so its buffer is the
        // XOP itself; any other entry is an integer holding the address of a registered one.
        if (entry->has(SvFlag::POK)) return reinterpret_cast<const XOP*>(entry->pv());
        return reinterpret_cast<const XOP*>(entry->integer());
    }
    SV* name = registered(VK_custom_op_names, op->ppaddr);
    if (!name) return &UNREGISTERED;
    return describe_from_old_registries(op->ppaddr, name, registered(VK_custom_op_descs, op->ppaddr));
}

const char* op_name(const OP* op) {
    const XOP* xop = op->is(OP_CUSTOM) ? Vesk_custom_op_xop(op) : nullptr;
    return xop && (xop->flags & XOP::NAME) ? xop->name : VK_op_name[op->type];
}

const char* Vesk_op_description(const OP* op) {
    const XOP* xop = op->is(OP_CUSTOM) ? Vesk_custom_op_xop(op) : nullptr;
    return xop && (xop->flags & XOP::DESC) ? xop->desc : VK_op_desc[op->type];
}

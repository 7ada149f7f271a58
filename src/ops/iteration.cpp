// keys, values and each, on hashes, on arrays and on references to either.
#include "ops/operands.h"

// Each of the two tests rules out the other kind's ops instead of naming its own, so an op in
// neither list wants both, and Vesk_do_kv() then pushes a key followed by its value.
static bool wants_keys() { return !VK_op->is(OP_VALUES) && !VK_op->is(OP_AVALUES) && !VK_op->is(OP_RVALUES); }
static bool wants_values() { return !VK_op->is(OP_KEYS) && !VK_op->is(OP_AKEYS) && !VK_op->is(OP_RKEYS); }

OP* Vesk_do_kv() {
    Stack stack;
    HV* hv = stack.pop()->as<HV>();
    // The reset comes before the context is looked at, so even `keys %h;` in void context makes
    // the next each start over.
    Vesk_hv_iterinit(hv);

    Gimme gimme = VK_op->gimme();
    if (gimme == GIMME_VOID) return stack.finish();
    if (gimme == GIMME_SCALAR) {
        return stack.finish_push(is_lvalue_use() ? new_lvalue(LvalueKind::keys, hv) : target_unsigned(count_keys(hv)));
    }

    bool keys = wants_keys(), values = wants_values();
    if (hv->is_magical()) keep_alive(hv);
    // The two bools add up to the items per entry: 3 keys need 3 places for one kind and 6 for
    // both.
    stack.reserve(hv->key_count() * (keys + values));
    while (HE* entry = Vesk_hv_iternext_flags(hv, 0)) {
        if (keys) stack.push(Vesk_hv_iterkeysv(entry));
        if (values) stack.push(Vesk_hv_iterval(hv, entry));
    }
    return stack.finish();
}

// An exhausted each must still leave one item in scalar context, an undef; in list context the
// empty list is what ends a loop over pairs.
static OP* finish_iteration(Stack stack) {
    return VK_op->gimme() == GIMME_SCALAR ? stack.finish_push(&VK_sv_undef) : stack.finish();
}

OP* Vesk_pp_each() {
    Stack stack;
    HV* hv = stack.pop()->as<HV>();
    HE* entry = Vesk_hv_iternext_flags(hv, 0);
    if (!entry) return finish_iteration(stack);

    stack.push(Vesk_hv_iterkeysv(entry));
    if (VK_op->gimme() == GIMME_LIST) stack.push(Vesk_hv_iterval(hv, entry));
    return stack.finish();
}

OP* Vesk_pp_akeys() {
    Stack stack;
    AV* av = stack.pop()->as<AV>();
    *Vesk_av_iter_p(av) = 0;

    Gimme gimme = VK_op->gimme();
    if (gimme == GIMME_VOID) return stack.finish();
    I32 count = av->size();
    if (gimme == GIMME_SCALAR) return stack.finish_push(target_integer(count));

    stack.reserve(count);
    for (I32 i = 0; i < count; i++) stack.push_reserved(wants_keys() ? mortal_integer(i) : or_undef(av->fetch(i)));
    return stack.finish();
}

OP* Vesk_pp_aeach() {
    Stack stack;
    AV* av = stack.pop()->as<AV>();
    // The position moves on before the bounds test. With 2 elements, calls give 0 and 1; the third
    // takes 2, past the last index 1, and resets it, so that a fourth starts again at 0.
    I32 index = (*Vesk_av_iter_p(av))++;
    if (index > av->last_index()) {
        *Vesk_av_iter_p(av) = 0;
        return finish_iteration(stack);
    }
    stack.push(mortal_integer(index));
    if (VK_op->gimme() == GIMME_LIST) stack.push(or_undef(av->fetch(index)));
    return stack.finish();
}

OP* Vesk_pp_rkeys() {
    SV* reference = *VK_stack_sp;
    reference->get_magic();
    bool is_array = reference->is_reference_to(SvType::PVAV);
    if ((!is_array && !reference->is_reference_to(SvType::PVHV)) || reference->rv()->is_blessed()) {
        Vesk_die("Type of argument to %s must be unblessed hashref or arrayref", Vesk_op_description(VK_op));
    }
    if (is_array && VK_op->has(OpFlag::SPECIAL)) {
        Vesk_die("Can't modify %s in %s", Vesk_op_description(VK_op), Vesk_op_description(VK_op->next));
    }

    *VK_stack_sp = reference->rv();
    // The running op is still the reference form, which is why wants_keys() and wants_values()
    // also name OP_RKEYS and OP_RVALUES.
    if (VK_op->is(OP_REACH)) return is_array ? Vesk_pp_aeach() : Vesk_pp_each();
    return is_array ? Vesk_pp_akeys() : Vesk_do_kv();
}

// The handlers of tied variables, which call the methods of the object behind the tie.
#include "runtime/internal.h"

SV* Vesk_magic_methcall(SV* sv, const MAGIC* mg, const char* method, U32 flags, U32 count, ...) {
    check_stack_room();
    enter_scope();
    if (flags & TIE_FOR_STDERR) {
        raise_temporaries_floor();
        Vesk_save_re_context();
        set_for_scope(VK_stderrgv, nullptr);
    }
    // The method may untie the variable, and it is not itself part of a `local` or a list assignment.
    SV* object = release_at_scope_end(retain(tie_object(sv, mg)));
    U8 localizing = std::exchange(VK_localizing, LOCALIZING_NOT);
    if (VK_delaymagic) set_for_scope(VK_delaymagic, 0);

    Vesk_push_stackinfo(StackinfoType::magic);
    Stack stack;
    stack.mark();
    stack.push(object);
    stack.reserve(count);
    va_list arguments;
    va_start(arguments, count);
    for (U32 i = 0; i < count; i++) stack.push_reserved(flags & TIE_UNDEF_ARGS ? &VK_sv_undef : va_arg(arguments, SV*));
    va_end(arguments);
    stack.store();

    SV* result = Vesk_call_method(method, flags & TIE_DISCARD ? CALL_SCALAR | CALL_DISCARD : CALL_SCALAR) ? *VK_stack_sp
                                                                                                          : nullptr;
    Vesk_pop_stackinfo();
    if (result == object) keep_alive(result);
    if (flags & TIE_FOR_STDERR) free_temporaries();
    leave_scope();
    VK_localizing = localizing;
    return result;
}

// The key or index of a tied element; null for a tied scalar or a whole container.
static SV* key_argument(const MAGIC* mg) {
    if (!mg->MG_PTR) return mg->MG_TYPE == MAGIC_TIEDELEM ? mortal_integer(mg->MG_LEN) : nullptr;
    if (mg->MG_LEN == HEf_SVKEY) return keep_alive(mg->payload<SV>());
    return mg->MG_LEN >= 0 ? mortal_string(element_key(mg)) : nullptr;
}

static SV* S_magic_tie_call(SV* sv, const MAGIC* mg, const char* method, U32 flags, SV* value = nullptr) {
    SV* key = key_argument(mg);
    U32 count = (key != nullptr) + (value != nullptr);
    return Vesk_magic_methcall(sv, mg, method, flags, count, key ? key : value, value);
}

static int S_magic_tie_get(SV* sv, const MAGIC* mg, const char* method) {
    if (SV* result = S_magic_tie_call(sv, mg, method, 0)) sv->assign(result);
    return 0;
}

// An element is made for one access, so it is fetched only once.
int Vesk_magic_getpack(SV* sv, MAGIC* mg) {
    if (mg->MG_TYPE == MAGIC_TIEDELEM) mg->MG_FLAGS |= MgFlag::GSKIP;
    return S_magic_tie_get(sv, mg, "FETCH");
}

int Vesk_magic_setpack(SV* sv, MAGIC* mg) {
    SV* value = sv;
    // While its magic is off the value would not look tainted to STORE.
    if (VK_tainting && Vesk_sv_tainted(sv)) {
        value = Vesk_sv_newmortal();
        value->assign(sv, CONV_NO_STEAL);
        Vesk_sv_taint(value);
    }
    S_magic_tie_call(sv, mg, "STORE", TIE_DISCARD, value);
    return 0;
}

int Vesk_magic_clearpack(SV* sv, MAGIC* mg) {
    return mg->MG_TYPE == MAGIC_TIEDSCALAR ? 0 : S_magic_tie_get(sv, mg, "DELETE");
}

int Vesk_magic_existspack(SV* result, MAGIC* mg) { return S_magic_tie_get(result, mg, "EXISTS"); }

U32 Vesk_magic_sizepack(SV* sv, MAGIC* mg) {
    SV* result = S_magic_tie_call(sv, mg, "FETCHSIZE", 0);
    IV size = result ? result->integer() : 0;
    if (size < 0) Vesk_croak("FETCHSIZE returned a negative value");
    return size - 1;
}

int Vesk_magic_wipepack(SV* sv, MAGIC* mg) {
    Vesk_magic_methcall(sv, mg, "CLEAR", TIE_DISCARD, 0);
    return 0;
}

int Vesk_magic_nextpack(SV* hv, MAGIC* mg, SV* key) {
    SV* result = key->is_defined() ? Vesk_magic_methcall(hv, mg, "NEXTKEY", 0, 1, key)
                                   : Vesk_magic_methcall(hv, mg, "FIRSTKEY", 0, 0);
    if (result) key->assign(result);
    return 0;
}

SV* Vesk_magic_scalarpack(HV* hv, MAGIC* mg) {
    SV* object = tie_object(hv, mg);
    if (object->is_object_reference() && Vesk_gv_fetchmethod_autoload(object->rv()->blessing(), "SCALAR", false)) {
        return or_undef(Vesk_magic_methcall(hv, mg, "SCALAR", 0, 0));
    }
    if (hv->aux() && hv->aux()->EITER) return &VK_sv_yes;

    SV* key = Vesk_sv_newmortal();
    Vesk_magic_nextpack(hv, mg, key);
    Vesk_hv_eiter_set(hv, nullptr);
    return boolean_sv(key->is_defined());
}

// DESTROY, and the sweeps of global destruction.

#include <utility>

#include "values/sv/arena.h"
#include "values/sv/internal.h"

// Runs the destructors of blessed values, singly through S_sv_call_destroy() and in sweeps when
// the interpreter is torn down. S_sv_call_destroy() calls the class's method, again if that
// reblessed the object into another class, and then takes the blessing away unless the caller
// asked for a check and the object has gained references. Vesk_sv_clean_objs() works from
// references to glob slots, handles and leftover objects, and holds VK_in_clean_objs true
// meanwhile, which turns such a gain into a fatal error. Vesk_sv_clean_all() releases the values
// that remain, blessed or not.
bool VK_in_clean_objs;
bool VK_in_clean_all;
// Asked before any destructor is looked up; on false the object just loses its blessing.
bool (*VK_destroyhook)(SV*) = Vesk_sv_destroyable;

// An empty DESTROY is often there only to keep AUTOLOAD from being asked.
static bool does_something(const CV* method) {
    if (!method || method->has_sub_flag(CvFlag::CONST)) return false;
    if (method->is_native()) return true;
    const OP* first = method->start() ? method->start()->next : nullptr;
    if (!first || first->is(OP_LEAVESUB)) return false;
    // A mark followed at once by a return is a body that holds nothing but "return;".
    return !(first->is(OP_PUSHMARK) && first->next->is(OP_RETURN));
}

static void run_destructor(CV* method, SV* object) {
    SV* self = Vesk_newRV(object);
    self->set_flags(SvFlag::READONLY);

    enter_scope();
    Vesk_push_stackinfo(StackinfoType::destroy);
    Stack stack;
    stack.mark();
    stack.push(self);
    stack.store();
    Vesk_call_sv(method, CALL_VOID | CALL_DISCARD | CALL_EVAL | CALL_KEEPERR);
    Vesk_pop_stackinfo();
    leave_scope();

    // Dropping this reference in the usual way would destroy the object all over again.
    if (self->REFCNT <= 1 && self->is_reference() && self->rv() == object) {
        // The new reference had raised the object's count by one, so that is taken back by hand.
        // If the method stored the reference elsewhere, its count is above one, this is skipped,
        // and the object stays counted as in use.
        object->REFCNT--;
        self->rv() = nullptr;
        self->clear_flags(SvFlag::ROK);
    }
    release(self);
}

static CV* destructor_of(HV* stash) {
    if (is_known_destroyless(stash)) return nullptr;
    bool lasting = false;
    CV* method = destroy_handler(stash, lasting);
    if (does_something(method)) return method;
    if (lasting) {
        // Noted against the class's current generation, and only for an answer that
        // destroy_handler() reported as lasting.
        mro_meta* meta = mro_of(stash);
        meta->DESTROYLESS_GEN = class_generation(*meta);
    }
    return nullptr;
}

static void run_destructors(SV* object) {
    HV* stash;
    // A destructor may rebless its object, and then the new class's destructor is due as well.
    do {
        stash = object->blessing();
        if (CV* method = destructor_of(stash)) run_destructor(method, object);
    } while (object->is_blessed() && object->blessing() != stash);
}

bool S_sv_call_destroy(SV* sv, bool check) {
    if (VK_defstash && VK_destroyhook(sv)) {
        run_destructors(sv);
        if (check && sv->REFCNT) {
            if (!VK_in_clean_objs) return false;
            Vesk_croak("DESTROY created new reference to dead object '%2p'",
                       sv->is_blessed() ? sv->blessing()->name() : nullptr);
        }
    }
    if (sv->is_blessed()) unbless(sv);
    return true;
}

static void cut_reference_to_object(SV* reference) {
    if (reference->rv()->is_blessed()) Vesk_sv_unref_flags(reference, CONV_IMMEDIATE_UNREF);
}

// A destructor may take the glob's part away, so each slot is looked up afresh.
template <class Value>
static void drop_object_in_slot(GV* gv, Value* GP::*slot) {
    if (!gv->is_glob() || !gv->gp()) return;
    Value*& value = gv->gp()->*slot;
    if (value && value->is_blessed()) replace_and_release(value, nullptr);
}

static void drop_named_objects(SV* glob) {
    // The glob is held throughout, since a destructor run for one slot might drop the last other
    // reference to it.
    GV* gv = retain(glob->as<GV>());
    drop_object_in_slot(gv, &GP::SV);
    drop_object_in_slot(gv, &GP::AV);
    drop_object_in_slot(gv, &GP::HV);
    drop_object_in_slot(gv, &GP::CV);
    release(gv);
}

// STDERR and the selected handle go last, so that destructors can still print.
static void drop_named_handle(SV* glob) {
    if (glob == VK_stderrgv || glob == VK_defoutgv) return;
    drop_object_in_slot(retain(glob->as<GV>()), &GP::IO);
    release(glob);
}

static void destroy_survivor(SV* object) {
    if (object != io_of(VK_stderrgv) && object != io_of(VK_defoutgv)) S_sv_call_destroy(object, false);
}

void Vesk_sv_clean_objs() {
    constexpr U32 GLOB = SvFlag::SCREAM | static_cast<U32>(SvType::PVGV);
    constexpr U32 GLOB_MASK = SvFlag::SCREAM | SvFlag::pPOK | SvFlag::TYPE;

    VK_in_clean_objs = true;
    S_sv_visit_all(cut_reference_to_object, SvFlag::ROK, SvFlag::ROK);
    S_sv_visit_all(drop_named_objects, GLOB, GLOB_MASK);
    S_sv_visit_all(drop_named_handle, GLOB, GLOB_MASK);
    S_sv_visit_all(destroy_survivor, SvFlag::OBJECT, SvFlag::OBJECT);

    // Both variables are emptied first, or drop_named_handle() would skip these very globs. When
    // the selected handle is STDERR, the first call still skips it and the second one does the
    // work.
    GV* selected = std::exchange(VK_defoutgv, nullptr);
    if (selected) drop_named_handle(selected);
    if (GV* errors = std::exchange(VK_stderrgv, nullptr)) drop_named_handle(errors);
    VK_in_clean_objs = false;
    release(selected);
}

static void break_value(SV* sv) {
    if (sv == VK_fdpid || sv == VK_strtab) return;
    sv->set_flags(SvFlag::BREAK);
    release(sv);
}

I32 Vesk_sv_clean_all() {
    VK_in_clean_all = true;
    return S_sv_visit_all(break_value, 0, 0);
}

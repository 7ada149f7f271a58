// A sub's further pads, one for each closure and for each depth of recursion, and the end of a sub.
#include "compiler/pad/slots.h"
#include "values/sv/backref.h"

// What a new pad has in a slot that captures nothing. `model` is what another pad of the sub has there.
static SV* fresh_slot_value(const PadName* name, SV* model) {
    if (name ? name->is_code() : is_handle_name(model)) return retain(model);
    SV* value = new_variable(name ? name->sigil() : '$');
    value->set_flags(name ? SvFlag::PADMY : SvFlag::PADTMP);
    return value;
}

void Vesk_pad_push(AV* padlist, I32 depth) {
    if (depth <= padlist->fill()) return;
    AV* names = pad_names(padlist);
    AV* previous = pad_at(padlist, depth - 1);
    AV* pad = new_pad(previous->fill());

    for (I32 offset = previous->fill(); offset > 0; --offset) {
        PadName* name = pad_name_at(names, offset);
        SV* model = previous->array()[offset];
        bool is_shared = model && name && (name->is_captured() || name->is_state());
        pad->array()[offset] = is_shared ? retain(model) : fresh_slot_value(name, model);
    }
    pad->array()[0] = new_argument_array();
    Vesk_av_store(padlist, depth, pad);
}

// ---- Closures

// The instance of the enclosing sub whose variables a new closure captures.
static CV* enclosing_instance(CV* prototype) {
    CV* outside = prototype->outside();
    if (!outside || !outside->has_sub_flag(CvFlag::CLONE) || outside->has_sub_flag(CvFlag::CLONED)) return outside;
    CV* running = Vesk_find_runcv(nullptr);
    // A format may be written from anywhere.
    return prototype->type() == SvType::PVFM && running->root() != outside->root() ? outside : running;
}

static bool captures_value(const PadName* name) { return name && name->is_captured() && !name->is_our(); }

// The pad whose variables a new closure of a sub enclosed in `outside` captures; null when there is none.
static AV* outer_pad(CV* outside) { return outside && outside->padlist() ? active_pad(outside) : nullptr; }

// Null when the outer variable is not in existence.
static SV* outer_value(const PadName* name, AV* pad) {
    PadOffset offset = name->parent_index();
    SV* value = pad && offset != 0 && offset < pad->elements().size() ? pad->array()[offset] : nullptr;
    return value && value->is_stale_lexical() && !name->is_state() ? nullptr : value;
}

// ---- Spare pad lists
//
// A closure that goes leaves its pad list, its pad and its @_ to the next closure with a pad of the same size: a loop
// that makes closures would otherwise make and free all three each time. Only a list that nothing else can reach is
// kept, emptied: its names and its pad's slots are null, and its @_ is empty and borrowing. Kept lists are storage
// rather than values, and are not in the count of values that live.

namespace {

constexpr int SPARE_PADLISTS = 8;
constexpr I32 VALUES_IN_A_SPARE = 3;
AV* spare_padlists[SPARE_PADLISTS];
int spare_count;

}  // namespace

// A plain array that nothing else holds, in its first storage, that owns its elements or borrows them. One test of
// the flags tells the type and all the rest that they say.
static bool is_private_array(const SV* sv, bool owning) {
    constexpr U32 TESTED = SvFlag::TYPE | SvFlag::MAGICAL | SvFlag::OBJECT | SvFlag::READONLY | AvFlag::REAL;
    U32 wanted = static_cast<U32>(SvType::PVAV) | (owning ? AvFlag::REAL : 0);
    return sv && (sv->FLAGS & TESTED) == wanted && sv->REFCNT == 1 &&
           sv->as<AV>()->array() == sv->as<AV>()->fields().ALLOC;
}

static bool can_be_spared(const CV* cv, const AV* padlist) {
    if (spare_count == SPARE_PADLISTS || in_global_destruction() || VK_in_clean_all) return false;
    if (!cv->has_sub_flag(CvFlag::CLONED)) return false;
    if (!is_private_array(padlist, true) || padlist->fill() != 1) return false;
    const SV* pad = padlist->array()[1];
    if (!is_private_array(pad, true) || pad->as<AV>()->fill() < 0) return false;
    const SV* arguments = pad->as<AV>()->array()[0];
    return is_private_array(arguments, false) && arguments->as<AV>()->fill() < 0;
}

// Lets go of what the list holds, in the order in which freeing the list would.
static void spare_padlist(AV* padlist) {
    AV* pad = pad_at(padlist, 1);
    for (I32 offset = pad->fill(); offset > 0; --offset) release(std::exchange(pad->array()[offset], nullptr));
    release(std::exchange(padlist->array()[0], nullptr));
    if (spare_count < SPARE_PADLISTS) {
        spare_padlists[spare_count++] = padlist;
        VK_sv_count -= VALUES_IN_A_SPARE;
    } else {
        release(padlist);  // a destructor has spared others meanwhile
    }
}

static AV* take_spare_padlist(I32 last) {
    for (int index = spare_count - 1; index >= 0; --index) {
        AV* padlist = spare_padlists[index];
        if (pad_at(padlist, 1)->fill() != last) continue;
        spare_padlists[index] = spare_padlists[--spare_count];
        VK_sv_count += VALUES_IN_A_SPARE;
        return padlist;
    }
    return nullptr;
}

void release_spare_padlists() {
    while (spare_count > 0) {
        VK_sv_count += VALUES_IN_A_SPARE;
        release(spare_padlists[--spare_count]);
    }
}

// ---- Closures, continued

// The prototype's names serve all its clones: a finished sub gets no new ones.
static AV* clone_padlist(AV* prototype, CV* outside, bool& lacks_capture) {
    AV* names = pad_names(prototype);
    AV* model = pad_at(prototype, 1);
    AV* spare = take_spare_padlist(model->fill());
    AV* pad = spare ? pad_at(spare, 1) : new_pad(model->fill());
    AV* outer = outer_pad(outside);

    for (I32 offset = model->fill(); offset > 0; --offset) {
        PadName* name = pad_name_at(names, offset);
        SV* value = captures_value(name) ? retain(outer_value(name, outer)) : nullptr;
        if (!value) {
            lacks_capture |= captures_value(name);
            value = fresh_slot_value(name, model->array()[offset]);
            // Each closure runs the initialiser of a state variable anew.
            if (name && name->is_state()) value->set_flags(SvFlag::PADSTALE);
        }
        pad->array()[offset] = value;
    }
    if (spare) {
        spare->array()[0] = retain(names);
        return spare;
    }
    pad->array()[0] = new_argument_array();
    return new_padlist(retain(names), pad);
}

// A warning may die, and the closure must then go.
[[gnu::cold]] static void warn_of_missing_captures(CV* closure) {
    AV* names = pad_names(closure->padlist());
    enter_scope();
    release_at_scope_end(closure);
    for (I32 offset = names->fill(); offset > 0; --offset) {
        PadName* name = pad_name_at(names, offset);
        if (captures_value(name) && !outer_value(name, outer_pad(closure->outside()))) warn_not_available(name);
    }
    retain(closure);
    leave_scope();
}

static CV* copy_record(CV* prototype, CV* outside) {
    CV* cv = Vesk_newSV_type(prototype->type())->as<CV>();
    const CV::Body& from = prototype->fields();
    CV::Body& to = cv->fields();

    to.FLAGS = (from.FLAGS & ~(CvFlag::CLONE | CvFlag::WEAKOUTSIDE | CvFlag::CVGV_RC)) | CvFlag::CLONED;
    to.FILE = from.FLAGS & CvFlag::DYNFILE ? Vesk_savepv(from.FILE) : from.FILE;
    to.START = from.START;
    to.ROOT = from.ROOT;
    if (to.ROOT) ++to.ROOT->targ;
    to.OUTSIDE = retain(outside);
    to.OUTSIDE_SEQ = from.OUTSIDE_SEQ;
    // The glob cannot hold the new sub yet, so the link is counted.
    if (from.GV) {
        to.GV = retain(from.GV);
        to.FLAGS |= CvFlag::CVGV_RC;
    }
    to.COMP_STASH = from.COMP_STASH;  // the new sub joins the prototype's package
    if (to.COMP_STASH) join_package(to.COMP_STASH, cv);
    if (auto text = prototype->prototype()) cv->set_text(*text, prototype->is_utf8());
    return cv;
}

// sub () { $x } may become a constant sub, with the value that $x has now.
static CV* as_constant_if_possible(CV* closure) {
    SV* value = closure_constant(closure);
    closure->sub_flags() &= ~CvFlag::CONST;
    if (!value) return closure;
    HV* stash = closure->fields().COMP_STASH;
    release(closure);
    return Vesk_newCONSTSUB(stash, nullptr, value);
}

CV* Vesk_cv_clone(CV* prototype) {
    CV* outside = enclosing_instance(prototype);
    CV* closure = copy_record(prototype, outside);
    bool lacks_capture = false;
    closure->padlist() = clone_padlist(prototype->padlist(), outside, lacks_capture);
    if (lacks_capture) warn_of_missing_captures(closure);
    return closure->has_sub_flag(CvFlag::CONST) ? as_constant_if_possible(closure) : closure;
}

// ---- Inner subs

// Visits the anonymous subs and the formats that were compiled directly inside the sub with this pad list.
template <class Visit>
static void for_each_inner(AV* padlist, Visit visit) {
    AV* names = pad_names(padlist);
    AV* pad = pad_at(padlist, 1);
    for (I32 offset = std::min(names->fill(), pad->fill()); offset > 0; --offset) {
        PadName* name = pad_name_at(names, offset);
        SV* inner = name && name->is_code() ? pad->array()[offset] : nullptr;
        if (inner && inner->is_reference()) inner = inner->rv();
        if (inner && (inner->type() == SvType::PVCV || inner->type() == SvType::PVFM)) visit(inner->as<CV>());
    }
}

void Vesk_pad_fixup_inner_anons(AV* padlist, CV* old_cv, CV* new_cv) {
    for_each_inner(padlist, [=](CV* inner) {
        if (inner->outside() != old_cv) return;
        if (inner->has_sub_flag(CvFlag::WEAKOUTSIDE)) {
            inner->outside() = new_cv;
        } else {
            replace_and_release(inner->outside(), retain(new_cv));
        }
    });
}

// An inner sub may outlive this one, which it does not count. It is handed to the next sub outwards.
static void pass_inner_subs_outwards(CV* cv) {
    for_each_inner(cv->padlist(), [=](CV* inner) {
        if (inner->outside() != cv || !inner->has_sub_flag(CvFlag::WEAKOUTSIDE)) return;
        CV* outside = cv->outside() && cv->outside()->REFCNT && !in_global_destruction() ? cv->outside() : nullptr;
        inner->sub_flags() &= ~CvFlag::WEAKOUTSIDE;
        inner->outside() = retain(outside);
        inner->fields().OUTSIDE_SEQ = cv->fields().OUTSIDE_SEQ;
    });
}

// ---- The end

// The last sweep of global destruction frees values in any order.
static bool is_intact(const AV* padlist) {
    auto is_array = [](const SV* sv) { return sv->type() == SvType::PVAV; };
    return is_array(padlist) && std::ranges::all_of(padlist->elements(), is_array);
}

static bool holds_current_pad(const AV* padlist) {
    std::span<SV*> pads = padlist->elements();
    return std::ranges::find(pads, VK_comppad) != pads.end();
}

static void release_pads(CV* cv) {
    AV* padlist = cv->padlist();
    bool can_spare = can_be_spared(cv, padlist);  // a list that can is intact
    if (can_spare || is_intact(padlist)) {
        // An inner sub links weakly to the sub that it was compiled in alone: the closures made while a closure runs
        // count it.
        if (!VK_in_clean_all && !cv->has_sub_flag(CvFlag::CLONED)) pass_inner_subs_outwards(cv);
        if (pad_names(padlist) == VK_comppad_name && VK_comppad_name->REFCNT == 1) VK_comppad_name = nullptr;
        if (holds_current_pad(padlist)) set_current_pad(nullptr);
    }
    cv->padlist() = nullptr;
    if (can_spare) return spare_padlist(padlist);
    if (padlist->type() != SvType::Freed) release(padlist);
}

// The glob of a closure is counted, and one in which a sub is defined is not.
static void forget_glob(CV* cv) {
    if (!cv->has_sub_flag(CvFlag::CVGV_RC)) return Vesk_cvgv_set(cv, nullptr);
    cv->sub_flags() &= ~CvFlag::CVGV_RC;
    release(std::exchange(cv->fields().GV, nullptr));
}

static void release_body(CV* cv) {
    OP* root = std::exchange(cv->root(), nullptr);
    SV* constant = Vesk_cv_const_sv(cv);
    cv->start() = nullptr;
    cv->is_native() ? release(constant) : Vesk_op_free(root);
}

void Vesk_cv_undef(CV* cv) {
    bool is_dying = cv->REFCNT == 0;
    if (!is_dying && cv->type() == SvType::PVCV && !cv->is_native() && cv->has_body() && cv->depth() != 0) {
        Vesk_croak("Can't undef active subroutine");
    }

    char* file = std::exchange(cv->fields().FILE, nullptr);
    if (cv->has_sub_flag(CvFlag::DYNFILE)) Vesk_mfree(file);
    release_body(cv);
    cv->clear_flags(SvFlag::STRING);
    forget_glob(cv);
    if (cv->padlist()) release_pads(cv);

    if (is_dying) {
        CV* outside = std::exchange(cv->outside(), nullptr);
        if (!cv->has_sub_flag(CvFlag::WEAKOUTSIDE)) release(outside);
    }
    cv->sub_flags() &= CvFlag::WEAKOUTSIDE | CvFlag::CVGV_RC | CvFlag::ANON;
}

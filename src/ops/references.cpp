// Making references, asking about them, blessing them; a glob's slots; and undef.
#include "ops/operands.h"
#include "values/sv/internal.h"

// What a reference to a stack item points at, with a count for the reference.
static SV* counted_referent(SV* sv) {
    if (sv->type() == SvType::PVLV && sv->lvalue().TYPE == LvalueKind::deferred_element) {
        if (sv->lvalue().TARGLEN) Vesk_vivify_defelem(sv);
        return retain(or_undef(sv->lvalue().TARG));
    }
    if (sv->type() == SvType::PVAV) {
        if (sv->as<AV>()->needs_reifying()) Vesk_av_reify(sv->as<AV>());
    } else if (sv->is_pad_temporary()) {
        return Vesk_newSVsv(sv);
    }
    return retain(sv);
}

SV* S_make_ref(SV* sv) { return mortal(Vesk_newRV_noinc(counted_referent(or_undef(sv)))); }

OP* Vesk_pp_srefgen() {
    Stack stack;
    return stack.finish(S_make_ref(stack.top()));
}

OP* Vesk_pp_refgen() {
    Stack stack;
    I32 mark = pop_mark();
    std::span<SV*> items = stack.above(mark);
    if (VK_op->gimme() != GIMME_LIST)
        return stack.finish_list(mark, S_make_ref(items.empty() ? nullptr : items.back()));

    reserve_temporaries(items.size());
    for (SV*& item : items) item = S_make_ref(item);
    return stack.finish();
}

OP* Vesk_pp_ref() {
    Stack stack;
    SV* sv = or_undef(stack.top());
    sv->get_magic();
    if (!sv->is_reference()) return stack.finish(&VK_sv_no);
    SV* result = VK_op->target();
    result->set_utf8(false);
    return stack.finish(with_set_magic(Vesk_sv_ref(result, sv->rv(), true)));
}

static HV* stash_to_bless_into(SV* name) {
    if (!name) {
        if (!VK_curcop->stash) Vesk_croak("Attempt to bless into a freed package");
        return VK_curcop->stash;
    }
    if (name->is_reference() && !name->has(SvFlag::GMG) && !name->is_overloaded()) {
        Vesk_croak("Attempt to bless into a reference");
    }
    std::string_view text = name->text();
    bool utf8 = name->is_utf8();
    if (HV* stash = recently_blessed_stash(text, utf8)) [[likely]]
        return stash;
    HV* stash = cached_stash(name, text);
    if (!stash) {
        if (text.empty()) Vesk_ck_warner(WARN_MISC, "Explicit blessing to '' (assuming package main)");
        stash = find_stash(text.empty() ? "" : text, LOOKUP_ADD | utf8_flag(utf8));
    }
    remember_stash(VK_recent_blessings, text, utf8, stash);
    return stash;
}

OP* Vesk_pp_bless() {
    Stack stack;
    HV* stash = stash_to_bless_into(operand_count() == 1 ? nullptr : stack.pop());
    bless_in_line(stack.top(), stash);
    return stack.finish();
}

static SV* glob_slot(GV* gv, std::string_view name) {
    if (name == "SCALAR") return gv->ensure_sv();
    if (name == "ARRAY") return gv->av();
    if (name == "HASH") return gv->hv();
    if (name == "CODE") return gv->own_cv();
    if (name == "FORMAT") return gv->form();
    if (name == "GLOB") return gv;
    if (name == "IO") return gv->io();
    if (name != "FILEHANDLE") return nullptr;
    Vesk_ck_warner_d(WARN_DEPRECATED, "Use of *glob{FILEHANDLE} is deprecated");
    return gv->io();
}

static SV* glob_element(GV* gv, std::string_view name) {
    if (name == "NAME") return mortal(Vesk_newSVhek(gv->name()));
    if (name == "PACKAGE") {
        hek* package = gv->stash() ? gv->stash()->name() : nullptr;
        return package ? mortal(Vesk_newSVhek(package)) : mortal_string("__ANON__");
    }
    SV* slot = gv->gp() ? glob_slot(gv, name) : nullptr;
    return slot ? S_make_ref(slot) : &VK_sv_undef;
}

OP* Vesk_pp_gelem() {
    Stack stack;
    std::string_view name = stack.pop()->text();
    SV* glob = stack.top();
    return stack.finish(glob->is_glob() ? glob_element(glob->as<GV>(), name) : &VK_sv_undef);
}

static void undefine_code(CV* cv) {
    if (cv->type() == SvType::PVCV && Vesk_cv_const_sv(cv)) {
        bool is_anonymous = cv->has_sub_flag(CvFlag::ANON) || !cv->gv();
        SV* name = is_anonymous ? mortal_string("(anonymous)") : mortal(Vesk_newSVhek(cv->gv()->effective()->name()));
        Vesk_ck_warner(WARN_MISC, "Constant subroutine %-p undefined", name);
    }
    GV* gv = cv->gv() ? keep_alive(cv->gv()) : nullptr;
    Vesk_cv_undef(keep_alive(cv));
    Vesk_cvgv_set(cv, gv);
}

static void undefine_glob(GV* gv) {
    auto is_in_named_stash = [gv] { return gv->stash() && gv->stash()->effective_name(); };
    bool method_changed = gv->own_cv() && is_in_named_stash();
    HV* nested_stash = gv->hv() && gv->hv()->effective_name() ? keep_alive(gv->hv()) : nullptr;

    Vesk_gp_free(keep_alive(gv));
    gv->gp() = Vesk_newGP(gv);
    gv->ensure_sv();
    gv->glob_flags() |= GvFlag::MULTI;

    if (nested_stash) Vesk_mro_package_moved(nullptr, nested_stash, gv, 0);
    if (!is_in_named_stash()) return;
    if (gv->name()->text() == "ISA") {
        Vesk_mro_isa_changed_in(gv->stash());
    } else if (method_changed) {
        Vesk_mro_method_changed_in(gv->stash());
    }
}

static void undefine_scalar(SV* sv) {
    if (sv->is_glob()) return Vesk_sv_setsv_mg(sv, &VK_sv_undef);
    if (sv->type() >= SvType::PV && sv->type() <= SvType::PVLV && sv->len()) Vesk_sv_free_buffer(sv);
    sv->clear_content();
    sv->set_magic();
}

static void undefine(SV* sv) {
    sv->make_writable(CONV_DROP_STRING);
    switch (sv->type()) {
        case SvType::Null: return;
        case SvType::PVAV: return Vesk_av_undef(sv->as<AV>());
        case SvType::PVHV: return Vesk_hv_undef_flags(sv->as<HV>(), 0);
        case SvType::PVCV:
        case SvType::PVFM: return undefine_code(sv->as<CV>());
        default: return sv->is_glob() && !sv->has(SvFlag::FAKE) ? undefine_glob(sv->as<GV>()) : undefine_scalar(sv);
    }
}

OP* Vesk_pp_undef() {
    Stack stack;
    if (!VK_op->private_bits) return stack.finish_push(&VK_sv_undef);
    if (stack.top()) undefine(stack.top());
    return stack.finish(&VK_sv_undef);
}

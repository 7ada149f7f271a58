// The slots of the pad being compiled: handing them out, taking them back, and leaving the pad ready to run.
#include "compiler/pad/slots.h"

CV* VK_compcv;
AV* VK_comppad;
SV** VK_curpad;
AV* VK_comppad_name;
I32 VK_padix;
I32 VK_padix_floor;
bool VK_pad_reset_pending;
bool VK_cv_has_eval;

// A pad rarely grows once it is made, so it gets its room at once and no more.
AV* new_pad(I32 last) {
    AV* pad = new_array();
    SV** slots = allocate<SV*>(checked_add(last, 1));
    std::fill_n(slots, last + 1, &VK_sv_undef);
    pad->array() = pad->fields().ALLOC = slots;
    pad->fill() = pad->max() = last;
    return pad;
}

AV* new_padlist(AV* names, AV* pad) {
    AV* padlist = new_pad(1);
    padlist->array()[0] = names;
    padlist->array()[1] = pad;
    return padlist;
}

AV* new_argument_array() {
    AV* arguments = new_array();
    arguments->clear_flags(AvFlag::REAL);
    arguments->set_flags(AvFlag::REIFY);
    return arguments;
}

SV* new_variable(char sigil) {
    if (sigil == '@') return new_array();
    return sigil == '%' ? new_hash() : Vesk_newSV(0);
}

static void save_compiling_pad(U32 flags) {
    save_comppad(VK_comppad);
    save_variable(VK_comppad_name);
    if (flags & PAD_NEW_CLONE) return;
    for (I32* counter : {&VK_padix, &VK_comppad_name_fill, &VK_min_intro_pending, &VK_max_intro_pending}) {
        save_variable(*counter);
    }
    save_variable(VK_cv_has_eval);
    if (flags & PAD_NEW_SAVE_SUB) save_variable(VK_pad_reset_pending);
}

AV* Vesk_pad_new(U32 flags) {
    if (flags & PAD_NEW_SAVE) save_compiling_pad(flags);
    VK_comppad_name = new_array();
    set_current_pad(new_pad(0));

    if (flags & PAD_NEW_CLONE) {
        VK_curpad[0] = new_argument_array();
    } else {
        VK_comppad_name_fill = VK_min_intro_pending = VK_padix = 0;
        VK_cv_has_eval = false;
    }
    return new_padlist(VK_comppad_name, VK_comppad);
}

static void check_current_pad(const char* complaint) {
    if (VK_comppad->array() != VK_curpad) Vesk_croak(complaint, VK_comppad->array(), VK_curpad);
}

// A slot's value, which is made if there is none.
static SV* slot_value(I32 offset) {
    if (offset > VK_comppad->fill() || is_empty_slot(VK_curpad[offset])) {
        Vesk_av_store(VK_comppad, offset, Vesk_newSV(0));
        VK_curpad = VK_comppad->array();
    }
    return VK_curpad[offset];
}

static I32 next_free_temporary() {
    do {
        ++VK_padix;
    } while (compiling_pad_name(VK_padix) || slot_value(VK_padix)->has(SvFlag::PADTMP | SvFlag::PADMY));
    return VK_padix;
}

PadOffset Vesk_pad_alloc(I32, U32 kind) {
    check_current_pad("panic: pad_alloc, %p!=%p");
    VK_pad_reset_pending = false;
    I32 offset = kind & SvFlag::PADMY ? VK_comppad->fill() + 1 : next_free_temporary();
    slot_value(offset)->set_flags(kind);
    return offset;
}

PadOffset pad_add_handle_name(SV* name) {
    PadOffset offset = Vesk_pad_alloc(OP_RV2GV, SvFlag::PADTMP);
    VK_curpad[offset]->set_text(name->pv_view(), name->is_utf8());
    VK_curpad[offset]->set_flags(SvFlag::READONLY);
    return offset;
}

static void offer_again(PadOffset offset) { VK_padix = std::min<I32>(VK_padix, offset - 1); }

void Vesk_pad_swipe(PadOffset offset, bool drop_reference) {
    if (!VK_curpad) return;
    check_current_pad("panic: pad_swipe curpad, %p!=%p");
    if (offset == 0 || offset >= VK_comppad->elements().size()) {
        Vesk_croak("panic: pad_swipe po=%ld, fill=%ld", static_cast<long>(offset),
                   static_cast<long>(VK_comppad->fill()));
    }
    SV* value = std::exchange(VK_curpad[offset], &VK_sv_undef);
    offer_again(offset);
    if (is_empty_slot(value)) return;
    value->clear_flags(SvFlag::PADTMP);
    if (drop_reference) release(value);
}

void Vesk_pad_free(PadOffset offset) {
    if (!VK_curpad) return;
    check_current_pad("panic: pad_free curpad, %p!=%p");
    if (offset == 0) Vesk_croak("panic: pad_free po");
    if (offset >= VK_comppad->elements().size()) return;

    // An op's slot may be a variable, on which the same bit means PADSTALE.
    SV* value = VK_curpad[offset];
    if (!is_empty_slot(value)) {
        if (!value->is_pad_temporary()) return;
        value->clear_flags(SvFlag::PADTMP | (is_handle_name(value) ? SvFlag::READONLY : 0));
    }
    offer_again(offset);
}

// ---- Finishing

// Code compiled at run time may ask for any lexical in sight, so no enclosing anonymous sub can do without its scope.
static void make_closures_for_eval() {
    for (CV* cv = VK_compcv; cv && (cv == VK_compcv || !cv->has_body()); cv = cv->outside()) {
        if (cv->has_sub_flag(CvFlag::ANON)) cv->sub_flags() |= CvFlag::CLONE;
    }
}

// A prototype never runs, and each clone has values of its own.
static void empty_prototype_pad() {
    for (I32 offset = VK_comppad->fill(); offset > 0; --offset) {
        SV* value = VK_curpad[offset];
        PadName* name = compiling_pad_name(offset);
        if (!value || value->is_immortal() || (name ? name->is_code() : is_handle_name(value))) continue;
        replace_and_release(VK_curpad[offset], nullptr);
    }
}

// A lexical is stale until its declaration has run.
static void mark_values_unused() {
    for (I32 offset = VK_comppad->fill(); offset > 0; --offset) {
        SV* value = VK_curpad[offset];
        PadName* name = compiling_pad_name(offset);
        if (!value || value->is_immortal()) continue;
        if (!name && !value->has(SvFlag::PADMY)) value->set_flags(SvFlag::PADTMP);
        if (name && !name->is_captured() && !name->is_code()) value->set_flags(SvFlag::PADSTALE);
    }
}

void Vesk_pad_tidy(PadTidy type) {
    if (VK_cv_has_eval || VK_veskdb) make_closures_for_eval();
    if (VK_comppad_name->fill() < VK_comppad->fill()) Vesk_av_fill(VK_comppad_name, VK_comppad->fill());

    if (type == PadTidy::sub) Vesk_av_store(VK_comppad, 0, new_argument_array());
    VK_curpad = VK_comppad->array();
    type == PadTidy::closure_prototype ? empty_prototype_pad() : mark_values_unused();
}

void Vesk_do_dump_pad(I32 level, VeskIO* file, AV* padlist, I32 full) {
    if (!padlist) return;
    auto word = [](auto value) { return static_cast<unsigned long>(std::bit_cast<U32>(value)); };
    AV* names = pad_names(padlist);
    AV* pad = pad_at(padlist, 1);
    Vesk_dump_indent(level, file, "PADNAME = 0x%lx(0x%lx) PAD = 0x%lx(0x%lx)\n", word(names), word(names->array()),
                     word(pad), word(pad->array()));

    for (int offset = 1; offset <= names->fill(); ++offset) {
        PadName* name = pad_name_at(names, offset);
        SV* value = offset <= pad->fill() ? pad->array()[offset] : nullptr;
        unsigned long count = value ? value->REFCNT : 0;
        if (name && name->is_captured()) {
            Vesk_dump_indent(level + 1, file, "%2d. 0x%lx<%lu> FAKE \"%s\" flags=0x%lx index=%lu\n", offset,
                             word(value), count, name->pv(), word(name->capture_flags()), word(name->parent_index()));
        } else if (name) {
            Vesk_dump_indent(level + 1, file, "%2d. 0x%lx<%lu> (%lu,%lu) \"%s\"\n", offset, word(value), count,
                             word(name->low()), word(name->high()), name->pv());
        } else if (full) {
            Vesk_dump_indent(level + 1, file, "%2d. 0x%lx<%lu>\n", offset, word(value), count);
        }
    }
}

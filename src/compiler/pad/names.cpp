// The names of lexicals: declaring them, the statements in which each is visible, and finding one, which may capture it
// from an enclosing sub.
#include "compiler/pad/slots.h"

I32 VK_comppad_name_fill;
I32 VK_comppad_name_floor;
I32 VK_min_intro_pending;
I32 VK_max_intro_pending;
U32 VK_cop_seqmax;

namespace {

// A name as it is stored: in bytes, if all its characters fit.
struct Spelling {
    std::string_view text;
    bool utf8;
};

}  // namespace

static Spelling spelling_of(const char* name, STRLEN length, U32 flags) {
    std::string_view text{name, length};
    if (!(flags & SvFlag::UTF8)) return {text, false};
    std::optional<std::string_view> bytes = decoded_to_bytes(text);
    return bytes ? Spelling{*bytes, false} : Spelling{text, true};
}

static bool S_padname_eq_pvn(const PadName* name, Spelling spelling) {
    if (name->is_utf8() == spelling.utf8) return name->pv_view() == spelling.text;
    // Stored names are narrowed, so only an encoding can make bytes equal to characters.
    if (!VK_encoding) return false;

    SV* bytes = new_string(spelling.utf8 ? name->pv_view() : spelling.text);
    Vesk_sv_recode_to_utf8(bytes, VK_encoding);
    bool equal = bytes->pv_view() == (spelling.utf8 ? spelling.text : name->pv_view());
    release(bytes);
    return equal;
}

// ---- The index
// Every variable in the source is looked for, so a long list of names gets a hash, from a name to the vector of its
// slots. It lives in element 0 of the list.

static constexpr I32 LONGEST_WITHOUT_INDEX = 100;

static HV* index_of(const AV* names) {
    return names->fill() >= 0 && !is_empty_slot(names->array()[0]) ? names->array()[0]->as<HV>() : nullptr;
}

static void add_to_index(HV* index, const PadName* name, PadOffset offset) {
    if (!name || name->is_code()) return;
    SV* slots = *index->fetch_slot(name->pv_view(), name->is_utf8(), true);
    if (!slots->has(SvFlag::POK)) slots->set_text("");
    slots->append(raw_bytes(offset));
}

static void store_name(PadName* name, PadOffset offset) {
    Vesk_av_store(VK_comppad_name, offset, name);
    if (HV* index = index_of(VK_comppad_name)) return add_to_index(index, name, offset);
    if (VK_comppad_name->fill() <= LONGEST_WITHOUT_INDEX) return;

    HV* index = new_hash();
    Vesk_av_store(VK_comppad_name, 0, index);
    for (I32 slot = 1; slot <= VK_comppad_name->fill(); ++slot) add_to_index(index, compiling_pad_name(slot), slot);
}

// The highest slot with this name that the test accepts, or 0. The test is given the name and its slot.
template <class Test>
static PadOffset find_name(AV* names, Spelling spelling, Test accepts) {
    if (HV* index = VK_encoding ? nullptr : index_of(names)) {
        SV* slots = index->fetch(spelling.text, spelling.utf8);
        for (size_t count = slots ? slots->cur() / sizeof(PadOffset) : 0; count-- > 0;) {
            PadOffset offset = reinterpret_cast<const PadOffset*>(slots->pv())[count];
            if (accepts(pad_name_at(names, offset), offset)) return offset;
        }
        return 0;
    }
    for (I32 offset = names->fill(); offset > 0; --offset) {
        PadName* name = pad_name_at(names, offset);
        if (name && S_padname_eq_pvn(name, spelling) && accepts(name, offset)) return offset;
    }
    return 0;
}

// ---- Declaring

static PadName* new_pad_name(Spelling spelling, SvType type) {
    PadName* name = Vesk_newSV_type(type)->as<PadName>();
    name->set_text(spelling.text, spelling.utf8);
    name->low() = name->high() = 0;
    return name;
}

static PadOffset S_pad_store_name(Spelling spelling, bool is_state, HV* type, HV* our_stash) {
    // A name is never tainted, and its MAGIC field may hold a stash.
    bool tainted = std::exchange(VK_tainted, false);
    PadName* name = new_pad_name(spelling, type || our_stash ? SvType::PVMG : SvType::PVNV);
    name->set_flags(PadNameFlag::MARKER);
    if (type) {
        name->set_flags(PadNameFlag::TYPED);
        name->blessing() = retain(type);
    }
    if (our_stash) {
        name->set_flags(PadNameFlag::OUR);
        name->magic() = reinterpret_cast<MAGIC*>(retain(our_stash));
    } else if (is_state) {
        name->set_flags(PadNameFlag::STATE);
    }

    PadOffset offset = Vesk_pad_alloc(OP_NULL, SvFlag::PADMY);
    store_name(name, offset);
    VK_tainted = tainted;
    return offset;
}

static bool is_pending(const PadName* name) { return !name->is_captured() && name->low() == PadName::UNDECIDED; }
static bool is_open(const PadName* name) { return !name->is_captured() && name->high() == PadName::UNDECIDED; }

static void warn_of_masking(PadName* earlier, bool is_our) {
    const char* declarator = is_our ? "our" : VK_parser && VK_parser->declarator == KEY_my ? "my" : "state";
    Vesk_warner(WARN_MISC, "\"%s\" variable %-p masks earlier declaration in same %s", declarator,
                mortal_string(earlier->pv_view(), earlier->is_utf8()), is_open(earlier) ? "scope" : "statement");
}

static void S_pad_check_duplicate(Spelling spelling, bool is_our, HV* our_stash) {
    if (VK_comppad_name->fill() < 0 || !Vesk_ckwarn(WARN_MISC)) return;
    PadOffset floor = VK_comppad_name_floor;
    PadOffset offset = find_name(VK_comppad_name, spelling, [=](PadName* name, PadOffset slot) {
        return slot <= floor || is_pending(name) || is_open(name);
    });
    if (offset > floor && !(is_our && compiling_pad_name(offset)->is_our())) {
        warn_of_masking(compiling_pad_name(offset), is_our);
    }
    if (!is_our) return;

    offset = find_name(VK_comppad_name, spelling, [=](PadName* name, PadOffset) {
        return (is_pending(name) || is_open(name)) && name->our_stash() == our_stash;
    });
    if (!offset) return;
    Vesk_warner(WARN_MISC, "\"our\" variable %-p redeclared", mortal_string(spelling.text, spelling.utf8));
    if (offset <= floor) Vesk_warner(WARN_MISC, "\t(Did you mean \"local\" instead of \"our\"?)\n");
}

PadOffset Vesk_pad_add_name_pvn(const char* name, STRLEN length, U32 flags, HV* type, HV* our_stash) {
    if (flags & ~(PAD_ADD_OUR | PAD_ADD_STATE | PAD_ADD_NO_DUPLICATE_CHECK | SvFlag::UTF8)) {
        Vesk_croak("panic: pad_add_name_pvn illegal flag bits 0x%lx", static_cast<unsigned long>(flags));
    }
    Spelling spelling = spelling_of(name, length, flags);
    if (!(flags & PAD_ADD_NO_DUPLICATE_CHECK)) S_pad_check_duplicate(spelling, flags & PAD_ADD_OUR, our_stash);

    PadOffset offset = S_pad_store_name(spelling, flags & PAD_ADD_STATE, type, our_stash);
    compiling_pad_name(offset)->low() = PadName::UNDECIDED;
    if (!VK_min_intro_pending) VK_min_intro_pending = offset;
    VK_max_intro_pending = offset;

    if (spelling.text.starts_with('@')) Vesk_sv_upgrade(VK_curpad[offset], SvType::PVAV);
    if (spelling.text.starts_with('%')) Vesk_sv_upgrade(VK_curpad[offset], SvType::PVHV);
    return offset;
}

PadOffset Vesk_pad_add_name_pv(const char* name, U32 flags, HV* type, HV* our_stash) {
    return Vesk_pad_add_name_pvn(name, strlen(name), flags, type, our_stash);
}

PadOffset Vesk_pad_add_name_sv(SV* name, U32 flags, HV* type, HV* our_stash) {
    std::string_view text = name->text();
    return Vesk_pad_add_name_pvn(text.data(), text.size(), flags | utf8_flag(name->is_utf8()), type, our_stash);
}

// A sub and the anonymous subs in it must not keep each other alive: the outer one owns the inner, and not the reverse.
// A format belongs to its glob, so there it is the slot that does not count.
PadOffset Vesk_pad_add_anon(CV* code, I32 op_type) {
    PadOffset offset = Vesk_pad_alloc(op_type, SvFlag::PADMY);
    store_name(new_pad_name({"&", false}, SvType::PVNV), offset);
    code->set_flags(SvFlag::PADMY);

    CV* outside = code->outside();
    if (outside && code->type() == SvType::PVFM) {
        replace_and_release(VK_curpad[offset], Vesk_sv_rvweaken(Vesk_newRV_noinc(code)));
        return offset;
    }
    replace_and_release(VK_curpad[offset], code);
    if (outside && !code->has_sub_flag(CvFlag::WEAKOUTSIDE)) {
        code->sub_flags() |= CvFlag::WEAKOUTSIDE;
        release(outside);
    }
    return offset;
}

HV* Vesk_pad_compname_type(PadOffset offset) {
    PadName* name = compiling_pad_name(offset);
    return name ? name->declared_class() : nullptr;
}

// ---- Scopes

void Vesk_pad_block_start(I32 full) {
    I32 last = VK_comppad_name->fill();
    if (full) VK_comppad_name_fill = last;
    set_for_scope(VK_comppad_name_floor, std::max(last, 0));
    set_for_scope(VK_min_intro_pending, 0);
    save_variable(VK_max_intro_pending);
    save_variable(VK_comppad_name_fill);
    set_for_scope(VK_padix_floor, VK_padix);
    VK_pad_reset_pending = false;
}

U32 Vesk_intro_my() {
    U32 sequence = VK_cop_seqmax;
    if (!VK_min_intro_pending) return sequence;

    for (I32 offset = VK_min_intro_pending; offset <= VK_max_intro_pending; ++offset) {
        PadName* name = compiling_pad_name(offset);
        if (!name || !is_pending(name)) continue;
        name->low() = sequence;
        name->high() = PadName::UNDECIDED;
    }
    advance_statement_sequence();
    VK_min_intro_pending = 0;
    VK_comppad_name_fill = VK_max_intro_pending;
    return sequence;
}

static void warn_of_names_never_introduced() {
    if (!VK_min_intro_pending || VK_comppad_name_fill >= VK_min_intro_pending) return;
    for (I32 offset = VK_max_intro_pending; offset >= VK_min_intro_pending; --offset) {
        PadName* name = compiling_pad_name(offset);
        if (name && is_pending(name)) Vesk_ck_warner_d(WARN_INTERNAL, "%-p never introduced", name);
    }
}

void Vesk_pad_leavemy() {
    VK_pad_reset_pending = false;
    warn_of_names_never_introduced();
    for (I32 offset = VK_comppad_name->fill(); offset > std::max(VK_comppad_name_fill, 0); --offset) {
        PadName* name = compiling_pad_name(offset);
        if (name && is_open(name)) name->high() = VK_cop_seqmax;
    }
    advance_statement_sequence();
}

// ---- Finding and capturing

// Sequence numbers wrap, so they are compared by their distance from the name's introduction.
static bool is_visible(const PadName* name, U32 sequence) {
    if (name->low() == PadName::UNDECIDED || sequence == name->low()) return false;
    U32 distance = sequence - name->low();
    return is_open(name) ? distance < IV_MAX : distance <= name->high() - name->low();
}

static bool is_anonymous_prototype(const CV* cv) {
    constexpr U16 PROTOTYPE = CvFlag::ANON | CvFlag::CLONE;
    return (cv->sub_flags() & (PROTOTYPE | CvFlag::CLONED)) == PROTOTYPE;
}

namespace {

// One search, from a sub outwards.
struct Search {
    Spelling spelling;
    PadName* name = nullptr;  // what the latest level found
    U32 flags = 0;            // its CaptureFlag bits
    SV* captured = nullptr;   // its value, if that was wanted; not counted

    PadOffset pad_findlex(CV* cv, U32 sequence, bool warns, bool captures);

private:
    PadOffset find_in(CV* cv, U32 sequence);
    SV* capture_from(CV* cv, PadOffset offset, bool warns);
    PadOffset add_captured_name(CV* cv, PadOffset outer_offset, bool is_late);
};

}  // namespace

// A visible name of the sub's own wins over one that it has captured.
PadOffset Search::find_in(CV* cv, U32 sequence) {
    if (!cv->padlist()) return 0;
    AV* names = pad_names(cv->padlist());
    PadOffset already_captured = 0;
    PadOffset offset = find_name(names, spelling, [&](PadName* candidate, PadOffset slot) {
        if (candidate->is_captured() && !already_captured) already_captured = slot;
        return !candidate->is_captured() && is_visible(candidate, sequence);
    });
    if (!offset) offset = already_captured;
    if (!offset) return 0;

    name = pad_name_at(names, offset);
    bool runs_repeatedly = !cv->has_sub_flag(CvFlag::UNIQUE) && !cv->has_body();
    flags = name->is_captured()              ? name->capture_flags()
            : cv->has_sub_flag(CvFlag::ANON) ? CaptureFlag::IN_ANON
            : runs_repeatedly                ? CaptureFlag::MULTI
                                             : 0;
    return offset;
}

// The present instance of the variable just found; null when there is none to be had.
SV* Search::capture_from(CV* cv, PadOffset offset, bool warns) {
    PadName* found = name;
    if (cv->has_body() ? is_anonymous_prototype(cv) : flags & CaptureFlag::IN_ANON) {
        if (warns) warn_not_available(found);
        return nullptr;
    }
    if (!cv->has_body() && (flags & CaptureFlag::MULTI) && !found->is_state() && warns) {
        Vesk_ck_warner(WARN_CLOSURE, "Variable \"%-p\" will not stay shared",
                       mortal_string(spelling.text, spelling.utf8));
        warns = false;
    }
    // Such a sub has a value in this slot only once it is cloned.
    if (found->is_captured() && is_anonymous_prototype(cv)) {
        pad_findlex(cv->outside(), cv->fields().OUTSIDE_SEQ, warns, true);
        name = found;
        return captured;
    }

    SV* value = active_pad(cv)->array()[offset];
    if (!value || !value->is_stale_lexical() || found->is_state()) return value;
    warn_not_available(found);
    return nullptr;
}

PadOffset Search::add_captured_name(CV* cv, PadOffset outer_offset, bool is_late) {
    AV* current_pad = VK_comppad;
    AV* current_names = std::exchange(VK_comppad_name, pad_names(cv->padlist()));
    set_current_pad(pad_at(cv->padlist(), 1));

    PadOffset offset = S_pad_store_name(spelling, name->is_state(), name->declared_class(), name->our_stash());
    name = compiling_pad_name(offset);
    name->set_flags(PadNameFlag::FAKE);
    name->capture_flags() = flags;
    if (!name->is_our() && is_late) {
        name->parent_index() = outer_offset;
        cv->sub_flags() |= CvFlag::CLONE;
    } else if (!name->is_our()) {
        replace_and_release(VK_curpad[offset], retain(captured));
    }

    VK_comppad_name = current_names;
    set_current_pad(current_pad);
    return offset;
}

// Gives 0 for a name that is in sight but has no slot in this sub, which is finished.
PadOffset Search::pad_findlex(CV* cv, U32 sequence, bool warns, bool captures) {
    if (!cv) return NOT_IN_PAD;
    check_stack_room();
    if (PadOffset offset = find_in(cv, sequence)) {
        if (captures && !name->is_our()) {
            SV* value = capture_from(cv, offset, warns);
            captured = value ? value : mortal(new_variable(spelling.text[0]));
        }
        return offset;
    }

    // Anonymous subs and formats take their values when they are cloned, any other sub now.
    bool is_late = cv->has_sub_flag(CvFlag::ANON) || cv->type() == SvType::PVFM;
    bool is_finished = cv->has_body() || !cv->padlist();
    PadOffset outer =
        pad_findlex(cv->outside(), cv->fields().OUTSIDE_SEQ, true, captures || (!is_late && !is_finished));
    if (outer == NOT_IN_PAD) return NOT_IN_PAD;
    return is_finished ? 0 : add_captured_name(cv, outer, is_late);
}

PadOffset Vesk_pad_findmy_pvn(const char* name, STRLEN length, U32 flags) {
    if (flags & ~SvFlag::UTF8) {
        Vesk_croak("panic: pad_findmy_pvn illegal flag bits 0x%lx", static_cast<unsigned long>(flags));
    }
    Search search{spelling_of(name, length, flags)};
    PadOffset offset = search.pad_findlex(VK_compcv, VK_cop_seqmax, true, false);
    if (offset != NOT_IN_PAD || !VK_compcv || !VK_compcv->padlist()) return offset;

    // An `our` is visible in its own initialiser.
    offset = find_name(pad_names(VK_compcv->padlist()), search.spelling,
                       [](PadName* candidate, PadOffset) { return candidate->is_our() && is_pending(candidate); });
    return offset ? offset : NOT_IN_PAD;
}

PadOffset Vesk_pad_findmy_pv(const char* name, U32 flags) { return Vesk_pad_findmy_pvn(name, strlen(name), flags); }

PadOffset Vesk_pad_findmy_sv(SV* name, U32 flags) {
    std::string_view text = name->text();
    return Vesk_pad_findmy_pvn(text.data(), text.size(), flags | utf8_flag(name->is_utf8()));
}

// ---- The topic at run time

// The slot of a lexical $_ in the sub's own pad, or NOT_IN_PAD.
static PadOffset topic_slot(CV* cv, U32 sequence) {
    PadOffset offset = Search{{"$_", false}}.pad_findlex(cv, sequence, true, false);
    if (offset == 0 || offset == NOT_IN_PAD) return NOT_IN_PAD;
    return pad_name_at(pad_names(cv->padlist()), offset)->is_our() ? NOT_IN_PAD : offset;
}

PadOffset Vesk_find_rundefsvoffset() { return topic_slot(Vesk_find_runcv(nullptr), VK_curcop->seq); }

SV* Vesk_find_rundefsv() { return Vesk_find_rundefsv2(Vesk_find_runcv(nullptr), VK_curcop->seq); }

SV* Vesk_find_rundefsv2(CV* cv, U32 sequence) {
    PadOffset offset = topic_slot(cv, sequence);
    return offset == NOT_IN_PAD ? VK_defgv->ensure_sv() : or_undef(active_pad(cv)->array()[offset]);
}

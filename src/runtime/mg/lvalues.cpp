// The handlers of scalars that stand for part of something else: keys, $#array, deferred elements, pos, substr, vec.
#include <algorithm>

#include "runtime/internal.h"

// Lets a scalar act as a window on something else: its get handler copies the current value in
// from the target, and its set handler writes an assigned value back. Most handlers find the
// target in the lvalue body, where TARG is the thing itself and TARGOFF and TARGLEN narrow it
// down, while those for an array's last index use the magic's object. A deferred element starts
// with its container as target and is bound to the element once that exists. Positions and
// substrings are counted in characters for the script and turned into bytes for the string.
int Vesk_magic_getnkeys(SV* sv, MAGIC*) {
    SV* target = sv->lvalue().TARG;
    if (target) Vesk_hv_iterinit(target->as<HV>());
    sv->set_integer(target ? count_keys(target->as<HV>()) : 0);
    return 0;
}

int Vesk_magic_setnkeys(SV* sv, MAGIC*) {
    if (SV* target = sv->lvalue().TARG) Vesk_hv_ksplit(target->as<HV>(), sv->integer());
    return 0;
}

// The object is null once the array has been freed, and the value is then undefined.
int Vesk_magic_getarylen(SV* sv, MAGIC* mg) {
    mg->MG_OBJ ? sv->set_integer(mg->MG_OBJ->as<AV>()->last_index()) : sv->set_undef();
    return 0;
}

// The value is a last index, not a count: 4 asks for five elements.
int Vesk_magic_setarylen(SV* sv, MAGIC* mg) {
    IV last_index = mg->MG_OBJ ? sv->integer() : 0;
    // Converting the value may have freed the array.
    if (mg->MG_OBJ) {
        Vesk_av_fill(mg->MG_OBJ->as<AV>(), last_index);
    } else {
        Vesk_ck_warner(WARN_MISC, "Attempt to set length of freed array");
    }
    return 0;
}

// Runs for the array's side of the link: the scalar's magic forgets the array, so that the two
// handlers above find null and not freed memory.
int Vesk_magic_freearylen_p(SV*, MAGIC* mg) {
    if (VK_in_clean_all) return 0;
    if (MAGIC* length_magic = Vesk_mg_find(mg->MG_OBJ, MAGIC_ARYLEN)) length_magic->MG_OBJ = nullptr;
    return 0;
}

// Until the element exists TARG is its container and TARGLEN is not 0; a hash key is the magic's object.
static bool is_deferred(const SV* sv) { return sv->lvalue().TARGLEN != 0; }

// Ends the deferral. The element is retained before the container is released, which might
// otherwise take the element with it, and the key goes last, when the scalar is consistent again.
// With a null element the scalar stands for nothing from then on.
static void bind_element(SV* sv, MAGIC* mg, SV* element) {
    SV* key = mg->has(MgFlag::REFCOUNTED) ? mg->MG_OBJ : nullptr;
    mg->MG_OBJ = nullptr;
    mg->MG_FLAGS &= ~MgFlag::REFCOUNTED;
    sv->lvalue().TARGLEN = 0;
    replace_and_release(sv->lvalue().TARG, retain(element));
    release(key);
}

// Null when it does not exist, or cannot be made.
static SV* deferred_element(SV* sv, const MAGIC* mg, bool create) {
    const PVLV_body& lvalue = sv->lvalue();
    SV* element = nullptr;
    if (mg->MG_OBJ) {
        if (HE* entry = lvalue.TARG->as<HV>()->fetch_entry(mg->MG_OBJ, create)) element = entry->value;
    } else {
        AV* av = lvalue.TARG->as<AV>();
        I32 index = lvalue.TARGOFF;
        // A mere read past the end stops here, without a fetch.
        if (!create && index > av->last_index()) return nullptr;
        if (SV** slot = Vesk_av_fetch(av, index, create)) element = *slot;
    }
    // The shared undefined value is no element of its own, so it counts as absent and is never
    // bound.
    return element == &VK_sv_undef ? nullptr : element;
}

int Vesk_magic_getdefelem(SV* sv, MAGIC* mg) {
    if (is_deferred(sv)) {
        // Reading does not create the element, but if it has appeared since, the scalar is bound
        // to it.
        if (SV* element = deferred_element(sv, mg, false)) bind_element(sv, mg, element);
    }
    // Asked again because binding may just have happened. While the scalar is still deferred TARG
    // is the container, which must not be copied as a value.
    sv->assign(is_deferred(sv) ? &VK_sv_undef : or_undef(sv->lvalue().TARG), CONV_ASSIGN | CONV_NO_STEAL);
    return 0;
}

int Vesk_magic_setdefelem(SV* sv, MAGIC*) {
    Vesk_vivify_defelem(sv);
    if (SV* target = sv->lvalue().TARG) {
        // The value goes in first, so that the element's own set magic sees it. With no target the
        // assignment is dropped.
        target->assign(sv, CONV_ASSIGN | CONV_NO_STEAL);
        target->set_magic();
    }
    return 0;
}

void Vesk_vivify_defelem(SV* sv) {
    MAGIC* mg = is_deferred(sv) ? find_magic(sv, MAGIC_DEFELEM) : nullptr;
    if (!mg) return;
    I32 index = sv->lvalue().TARGOFF;
    // A negative TARGLEN marks an array that must not grow. If its last index is 2 and the wanted
    // index 5, the scalar is bound to nothing and later assignments are lost too.
    bool must_not_extend = !mg->MG_OBJ && static_cast<I32>(sv->lvalue().TARGLEN) < 0;
    if (must_not_extend && index > sv->lvalue().TARG->as<AV>()->last_index()) return bind_element(sv, mg, nullptr);

    SV* element = deferred_element(sv, mg, true);
    if (!element) mg->MG_OBJ ? Vesk_croak(VK_no_helem_sv, mg->MG_OBJ) : Vesk_croak(VK_no_aelem, index);
    bind_element(sv, mg, element);
}

// The value itself when it is a plain string, whose position cache then serves; else a mortal of its text.
static SV* as_plain_string(SV* sv, U32 flags) {
    if (sv->has(SvFlag::POK)) return sv;
    std::string_view text = sv->text(flags);
    return mortal_string(text, sv->is_utf8());
}

static STRLEN length_of(SV* string) { return has_characters(string) ? Vesk_sv_len_utf8(string) : string->cur(); }

int Vesk_magic_getpos(SV* sv, MAGIC*) {
    SV* target = sv->lvalue().TARG;
    const MAGIC* found = Vesk_mg_find(target, MAGIC_REGEX_GLOBAL);
    I32 position = found ? found->MG_LEN : -1;
    if (position > 0 && has_characters(target)) {
        SV* string = as_plain_string(target, CONV_NONE);
        // The stored position is in bytes, and the string may have become shorter since, so it is
        // held to the present end before the conversion to characters.
        position = std::min<STRLEN>(position, string->cur());
        Vesk_sv_pos_b2u(string, &position);
    }
    position < 0 ? sv->set_undef() : sv->set_integer(position);
    return 0;
}

static I32 byte_position(SV* target, SV* wanted) {
    I64 position = wanted->integer();
    if (wanted->has_all(SvFlag::IOK | SvFlag::IsUV)) position = wanted->uv();
    SV* string = as_plain_string(target, CONV_GET_MAGIC);
    I64 length = length_of(string);
    // Negative positions count from the end: in 5 characters -1 becomes 4, while -9 is held to 0
    // and 20 to 5.
    STRLEN offset = std::clamp<I64>(position < 0 ? position + length : position, 0, length);
    return has_characters(string) ? Vesk_sv_pos_u2b_flags(string, offset, nullptr, CONV_CONST_RETURN) : offset;
}

int Vesk_magic_setpos(SV* sv, MAGIC*) {
    SV* target = sv->lvalue().TARG;
    if (!target) return 0;
    // Worked out before the record is looked up, since reading the target can run its get magic,
    // and that may change the chain. An undefined value gives -1, which means no position.
    I32 position = sv->is_defined() ? byte_position(target, sv) : -1;
    MAGIC* found = find_magic(target, MAGIC_REGEX_GLOBAL);
    if (!found) {
        if (position < 0) return 0;
        found = Vesk_sv_magicext(target, nullptr, MAGIC_REGEX_GLOBAL, builtin_vtable(MagicVtable::mglob), nullptr, 0);
    }
    found->MG_LEN = position;
    if (position >= 0) found->MG_FLAGS &= ~MgFlag::MINMATCH;
    return 0;
}

namespace {

struct Span {
    STRLEN start;
    STRLEN length;
};

}  // namespace

// The part of the string that a substr lvalue stands for, in characters; nothing when it starts outside.
static std::optional<Span> resolve_span(const PVLV_body& lvalue, SV* string) {
    // Distances from the end are stored as positive numbers and negated for the call: an offset of
    // 2 from the end is passed as -2.
    bool offset_from_end = lvalue.FLAGS & LvalueFlag::OFFSET_FROM_END;
    bool length_from_end = lvalue.FLAGS & LvalueFlag::LENGTH_FROM_END;
    Span span;
    if (!Vesk_translate_substr_offsets(length_of(string), offset_from_end ? -lvalue.TARGOFF : lvalue.TARGOFF,
                                       !offset_from_end, length_from_end ? -lvalue.TARGLEN : lvalue.TARGLEN,
                                       !length_from_end, &span.start, &span.length)) {
        return std::nullopt;
    }
    return span;
}

// Only valid for the string as it is now encoded; a later upgrade moves the byte offsets.
static Span in_bytes_of(SV* string, Span span) {
    if (has_characters(string)) span.start = Vesk_sv_pos_u2b_flags(string, span.start, &span.length, CONV_CONST_RETURN);
    return span;
}

int Vesk_magic_getsubstr(SV* sv, MAGIC*) {
    SV* string = as_plain_string(sv->lvalue().TARG, CONV_GET_MAGIC);
    std::optional<Span> span = resolve_span(sv->lvalue(), string);
    if (!span) {
        Vesk_ck_warner(WARN_SUBSTR, "substr outside of string");
        sv->set_undef();
        return 0;
    }
    Span bytes = in_bytes_of(string, *span);
    sv->set_text(string->pv_view().substr(bytes.start, bytes.length), has_characters(string));
    return 0;
}

int Vesk_magic_setsubstr(SV* sv, MAGIC*) {
    std::string_view text = sv->text();
    // A copy, because it may be upgraded below and the lvalue's own text should not change with
    // it.
    SV* replacement = mortal_string(text, sv->is_utf8());
    PVLV_body& lvalue = sv->lvalue();
    SV* target = lvalue.TARG;
    target->get_magic();
    if (target->is_reference()) Vesk_ck_warner(WARN_SUBSTR, "Attempt to use reference as lvalue in substr");

    // The get magic has just run, so the text is taken without running it a second time.
    SV* string = as_plain_string(target, CONV_NONE);
    std::optional<Span> span = resolve_span(lvalue, string);
    if (!span) Vesk_croak("substr outside of string");
    STRLEN new_length = length_of(replacement);
    if (string != target) target->set_text(string->pv_view(), string->is_utf8());
    target->force_string(CONV_NONE);

    // Both strings must have the same encoding before their bytes are joined, so the one still in
    // bytes is upgraded.
    if (has_characters(replacement)) {
        Vesk_sv_utf8_upgrade_flags_grow(target, CONV_NONE, 0);
    } else if (has_characters(target)) {
        Vesk_sv_utf8_upgrade_flags_grow(replacement, CONV_NO_ENCODING, 0);
    }
    // The span was found in characters, which an upgrade leaves alone; its bytes can be known only
    // now.
    Span bytes = in_bytes_of(target, *span);
    Vesk_sv_insert_flags(target, bytes.start, bytes.length, replacement->pv(), replacement->cur(), CONV_NONE);

    // The lvalue goes on standing for what was put in.
    if (!(lvalue.FLAGS & LvalueFlag::LENGTH_FROM_END)) lvalue.TARGLEN = new_length;
    // In "abcdef" the "e" starts 2 from the end. Replacing it with "XYZ" gives "abcdXYZf" and an
    // offset of 2 + 3 - 1 = 4, which is where "XYZ" starts.
    if (lvalue.FLAGS & LvalueFlag::OFFSET_FROM_END) lvalue.TARGOFF += new_length - span->length;
    return 0;
}

int Vesk_magic_getvec(SV* sv, MAGIC*) {
    const PVLV_body& lvalue = sv->lvalue();
    lvalue.TARG ? sv->set_unsigned(Vesk_do_vecget(lvalue.TARG, lvalue.TARGOFF, lvalue.TARGLEN)) : sv->set_undef();
    return 0;
}

int Vesk_magic_setvec(SV* sv, MAGIC*) {
    Vesk_do_vecset(sv);
    return 0;
}

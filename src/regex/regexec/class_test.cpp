// The full test of a bracketed class, for the characters that its bitmap does not decide.
#include <cctype>

#include "regex/inversion_list.h"
#include "regex/regexec/subject.h"

// Decides whether the character at a position belongs to a bracketed class, and returns the
// position after it or null. S_class_test tries the bitmap and flags first, then the locale, and
// last the class's data array, whose inversion list is asked before the costlier swash. The swash
// is built when first needed and stored in that array, which Vesk_regclass_swash also reads to
// hand out a copy and a description. Multi-character folds come last, and can consume more than
// one character.
static bool in_locale_class(NamedClass which, U8 code) {
    switch (which) {
        case NamedClass::word: return isalnum(code) || code == '_';
        case NamedClass::space: return isspace(code);
        case NamedClass::digit: return isdigit(code);
        case NamedClass::alnum: return isalnum(code);
        case NamedClass::alpha: return isalpha(code);
        case NamedClass::ascii: return is_ascii(code);
        case NamedClass::cntrl: return iscntrl(code);
        case NamedClass::graph: return isgraph(code);
        case NamedClass::lower: return islower(code);
        case NamedClass::print: return isprint(code);
        case NamedClass::punct: return ispunct(code);
        case NamedClass::upper: return isupper(code);
        case NamedClass::xdigit: return is_xdigit(code);
        case NamedClass::posix_space: return is_posix_space(code);
        default: return isblank(code);
    }
}

// A character is accepted if the bitmap has its fold in the current locale, or if one of the named
// classes takes it.
static bool locale_accepts(const re_node* node, U8 code) {
    if (node->flags & ClassFlag::FOLD && node->bitmap().has(VK_fold_locale[code])) return true;
    // Each turn clears the lowest set bit. A class has two bits, the odd one for its negation: bit
    // 5 is class 2 negated, and accepts a code that is not in class 2.
    for (U32 classes = node->flags & ClassFlag::CLASS_WORD ? node->class_word() : 0; classes; classes &= classes - 1) {
        int bit = std::countr_zero(classes);
        if (in_locale_class(static_cast<NamedClass>(bit / 2), code) != bool(bit % 2)) return true;
    }
    return false;
}

static AV* class_data(const re_internal& program, const re_node* node) {
    // The slot number may be out of range or belong to another kind of data, so both are checked
    // before the slot is read as a class.
    bool has_data = node->arg() < program.data.count && program.data.types[node->arg()] == SlotType::class_data;
    return has_data ? program.slot<SV>(node->arg())->rv()->as<AV>() : nullptr;
}

// Absent parts are stored as the shared undef, which becomes null here so that callers can simply
// test the pointer.
static SV* element(AV* data, ClassData which) {
    SV* value = data->array()[which];
    return value == &VK_sv_undef ? nullptr : value;
}

// The swash that knows the class's properties as well as its inversion list.
static SV* S_class_swash_lookup(AV* data, bool build) {
    SV* text = element(data, CLASS_TEXT);
    SV* members = element(data, CLASS_INVLIST);
    if (build && !element(data, CLASS_SWASH) && (text || members)) {
        bool user_defined = element(data, CLASS_USER_DEFINED)->truth();
        SV* swash = Vesk__core_swash_init("utf8", "", or_undef(text), 1, 0, false, members, user_defined);
        Vesk_av_store(data, CLASS_SWASH, swash);
    }
    return element(data, CLASS_SWASH);
}

static SV* describe_class(AV* data, SV* swash) {
    // A swash's list already covers the properties, so the text is added only when that list is
    // missing. The caller owns the string returned.
    SV* all_members = swash && swash->is_reference_to(SvType::PVHV) ? swash->rv()->as<HV>()->fetch("INVLIST") : nullptr;
    SV* members = all_members ? all_members : element(data, CLASS_INVLIST);
    SV* description = new_string(!all_members && element(data, CLASS_TEXT) ? element(data, CLASS_TEXT)->pv_view() : "");
    if (members) description->append(mortal(Vesk__invlist_contents(members))->pv_view());
    return description;
}

// The result is a new value that the caller owns, undef when there is no swash. The description is
// new as well, while the alternates still belong to the class's data.
SV* Vesk_regclass_swash(const REGEXP_body* pattern, const re_node* node, bool build, SV** description,
                        SV** alternates) {
    AV* data = pattern ? class_data(*pattern->PPRIVATE, node) : nullptr;
    SV* swash = data ? S_class_swash_lookup(data, build) : nullptr;
    if (description) *description = data ? describe_class(data, swash) : new_string("");
    if (alternates) *alternates = data ? element(data, CLASS_ALTERNATES) : nullptr;
    return Vesk_newSVsv(or_undef(swash));
}

// A class without properties needs no swash, except for the warning that a code point beyond Unicode gets there.
static bool data_accepts(AV* data, UV code, bool asks_properties) {
    if (!is_above_unicode(code)) {
        SV* members = element(data, CLASS_INVLIST);
        if (members && invlist_contains(members, code)) return true;
        // The list has said no, so only properties could still accept the code, and without text
        // there are none.
        if (!asks_properties || !element(data, CLASS_TEXT)) return false;
    }
    SV* swash = S_class_swash_lookup(data, true);
    U8 text[UTF8_MAX_BYTES + 1] = {};
    utf8_put(text, code);
    return swash && Vesk_swash_fetch(swash, text, true);
}

// The first of the class's multi-character folds that the next few characters fold to.
static const U8* match_alternate(SubjectReader& subject, AV* alternates, const U8* position) {
    // The order of the list decides, not the length of the match.
    for (SV* fold : alternates->elements()) {
        const U8* after =
            subject.match_folded(Node::EXACTFU_SS, fold->pv_view(), true, FOLD_CMP_FIRST_FOLDED, position);
        if (after) return after;
    }
    return nullptr;
}

const U8* SubjectReader::S_class_test(const re_node* node, const U8* position) {
    if (position == subject_end) return nullptr;
    UV code = *position;
    STRLEN length = 1;
    if (!is_whole_char(*position)) {
        code = Vesk_utf8n_to_uvuni(position, subject_end - position, &length, DECODE_CHECK_ONLY);
        if (length == UTF8_MALFORMED) Vesk_croak("Malformed UTF-8 character (fatal)");
    }

    U8 flags = node->flags;
    // Locale rules reach only codes below 256; higher ones are judged alike in every locale.
    bool by_locale = flags & ClassFlag::LOCALE && is_latin1(code);
    // The flag's own bit is tested in the code too, so its value matters and cannot be renumbered
    // freely.
    bool member = is_latin1(code)
                      ? node->bitmap().has(code) || (!subject_utf8 && code & flags & ClassFlag::ALL_HIGH_BYTES)
                      : flags & ClassFlag::ABOVE_LATIN1;
    if (!member && by_locale) member = locale_accepts(node, code);
    // Set even when the bitmap has already decided, and not cleared here.
    locale_seen |= by_locale;

    // In a subject that is not UTF-8, or under locale rules, the data counts only if the class
    // says that it holds for bytes too.
    if (!member && node->arg() != NO_SLOT && (flags & ClassFlag::BYTES_TOO || (subject_utf8 && !by_locale))) {
        AV* data = class_data(*program, node);
        // A Latin-1 character without that flag is looked up in the inversion list alone.
        member = data_accepts(data, code, !is_latin1(code) || flags & ClassFlag::BYTES_TOO);
        if (!member && node->is(Node::ANYOFV))
            return match_alternate(*this, element(data, CLASS_ALTERNATES)->as<AV>(), position);
    }
    // Inversion swaps the outcomes: a non-member of an inverted class passes and is stepped over
    // by its full length, and a member gives null. The return for alternates above does not go
    // through this.
    return member != bool(flags & ClassFlag::INVERT) ? position + length : nullptr;
}

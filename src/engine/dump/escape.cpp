// Strings made fit to print, and the one-line summary of a value.
#include <algorithm>

#include "engine/dump/dump.h"

namespace {

// The printed form of one character.
struct Escaped {
    char text[32];
    STRLEN length;

    template <class... Arguments>
    static Escaped format(const char* pattern, Arguments... arguments) {
        Escaped escaped;
        escaped.length = Vesk_my_snprintf(escaped.text, sizeof escaped.text, pattern, arguments...);
        return escaped;
    }
};

}  // namespace

static char control_letter(UV code) {
    switch (code) {
        case '\v': return 'v';
        case '\t': return 't';
        case '\r': return 'r';
        case '\n': return 'n';
        case '\f': return 'f';
        default: return 0;
    }
}

static Escaped escape_character(UV code, bool digit_follows, U32 flags) {
    char escape = flags & ESCAPE_PERCENT ? '%' : '\\';
    if (code > UINT8_MAX || flags & ESCAPE_ALL || (flags & ESCAPE_NON_ASCII && !is_ascii(code))) {
        unsigned long number = code;
        return flags & ESCAPE_FIRST_CHAR ? Escaped::format("%lx", number) : Escaped::format("%cx{%lx}", escape, number);
    }
    char c = static_cast<char>(code);
    if (flags & ESCAPE_NO_BACKSLASH) return {{c}, 1};
    if (c == escape || (c == '"' && flags & ESCAPE_QUOTE)) return {{escape, c}, 2};
    if (is_print(c)) return {{c}, 1};
    if (char letter = control_letter(code)) return {{escape, letter}, 2};
    return Escaped::format(digit_follows ? "%c%03o" : "%c%o", escape, code);
}

static void start_output(SV* out, U32 flags) {
    if (!(flags & ESCAPE_APPEND) || !out->is_defined()) out->set_text("");
    out->force_string(CONV_NONE);
}

static void append_bytes(SV* out, std::string_view bytes) {
    Vesk_sv_catpvn_flags(out, bytes.data(), bytes.size(), CONV_CAT_BYTES);
}

char* Vesk_pv_escape(SV* out, const char* text, STRLEN count, STRLEN max, STRLEN* used, U32 flags) {
    start_output(out, flags);
    const U8* cursor = as_bytes(text);
    const U8* end = cursor + count;
    bool decodes = flags & ESCAPE_UTF8 || (flags & ESCAPE_DETECT_UTF8 && count && Vesk_is_utf8_string(cursor, count));

    for (STRLEN written = 0; cursor < end && (!max || written < max);) {
        STRLEN size = 1;
        UV code = decodes ? Vesk_utf8_to_uvchr_buf(cursor, end, &size) : *cursor;
        if (size == 0 || size > static_cast<STRLEN>(end - cursor)) {  // malformed: show the byte
            size = 1;
            code = *cursor;
        }
        const U8* next = cursor + size;
        Escaped escaped = escape_character(code, next < end && is_digit(*next), flags);
        written += escaped.length;
        if (max && written > max) break;
        append_bytes(out, {escaped.text, escaped.length});
        cursor = next;
        if (flags & ESCAPE_FIRST_CHAR) break;
    }
    if (used) *used = cursor - as_bytes(text);
    return out->pv();
}

char* Vesk_pv_pretty(SV* out, const char* text, STRLEN count, STRLEN max, const char* start_colour,
                     const char* end_colour, U32 flags) {
    bool quotes = flags & ESCAPE_QUOTE;
    bool is_wrapped = flags & (ESCAPE_QUOTE | ESCAPE_ANGLE_BRACKETS);
    start_output(out, flags);
    append_if(out, is_wrapped, quotes ? "\"" : "<");
    if (start_colour) out->append(start_colour);
    STRLEN used;
    Vesk_pv_escape(out, text, count, max, &used, flags | ESCAPE_APPEND);
    if (end_colour) out->append(end_colour);
    append_if(out, is_wrapped, quotes ? "\"" : ">");
    append_if(out, flags & ESCAPE_ELLIPSIS && used < count, "...");
    return out->pv();
}

char* Vesk_pv_display(SV* out, const char* text, STRLEN cur, STRLEN len, STRLEN limit) {
    Vesk_pv_pretty(out, text, cur, limit, nullptr, nullptr, ESCAPE_QUOTE | ESCAPE_ELLIPSIS);
    append_if(out, len > cur && text[cur] == '\0', "\\0");
    return out->pv();
}

const char* displayed(std::string_view text, STRLEN buffer_size, STRLEN limit) {
    return Vesk_pv_display(Vesk_sv_newmortal(), text.data(), text.size(), buffer_size, limit);
}

const char* displayed_characters(std::string_view utf8) {
    constexpr STRLEN WIDEST_PER_BYTE = 6;
    return Vesk_sv_uni_display(mortal_string(""), mortal_string(utf8, true),
                               checked_multiply(utf8.size(), WIDEST_PER_BYTE), DISPLAY_PRINTABLE | DISPLAY_BACKSLASH);
}

const char* with_full_stop(const char* format, NV number) {
    bool is_local = VK_numeric_local && VK_curcop->has_hint(Hint::LOCALE);
    if (is_local) Vesk_set_numeric_standard();
    SV* text = mortal(Vesk_newSVpvf(format, number));
    if (is_local) Vesk_set_numeric_local();
    return text->pv();
}

// ---- The summary

static constexpr const char* sv_short_type_names[SV_TYPE_COUNT] = {
    "UNDEF", "BIND", "IV", "NV", "PV", "PVIV", "PVNV", "PVMG", "REGEXP", "GV", "PVLV", "AV", "HV", "CV", "FM", "IO"};

static bool looks_like_freed_memory(const SV* sv) {
    constexpr U32 PATTERN = 0x55555555;
    return address(sv) == PATTERN || (sv->FLAGS & SvFlag::TYPE) == (PATTERN & SvFlag::TYPE);
}

static const char* name_of_immortal(const SV* sv) {
    if (sv == &VK_sv_undef) return "SV_UNDEF";
    if (sv == &VK_sv_no) return "SV_NO";
    if (sv == &VK_sv_yes) return "SV_YES";
    return sv == &VK_sv_placeholder ? "SV_PLACEHOLDER" : nullptr;
}

static bool is_pristine(const SV* immortal) {
    if (!immortal->is_readonly() || immortal->has(SvFlag::ROK | SvFlag::OOK | SvFlag::OBJECT | SvFlag::MAGICAL))
        return false;
    if (immortal != &VK_sv_yes && immortal != &VK_sv_no) return !immortal->is_defined();
    bool is_yes = immortal == &VK_sv_yes;
    return immortal->has_all(SvFlag::STRING | SvFlag::NUMBER) && immortal->pv_view() == (is_yes ? "1" : "") &&
           immortal->nv() == is_yes;
}

static void append_reference_count(SV* text, const SV* sv) {
    std::span temporaries(VK_tmps_stack, VK_tmps_ix + 1);
    bool is_temporary = std::ranges::find(temporaries, sv) != temporaries.end();
    if (sv->REFCNT > 1) return Vesk_sv_catpvf(text, "<%lu%s>", sv->REFCNT, is_temporary ? "T" : "");
    append_if(text, is_temporary, "<T>");
}

static void append_string_summary(SV* text, const SV* sv) {
    constexpr STRLEN LIMIT = 127;
    if (!sv->pv()) return text->append("(null)");
    text->append("(");
    if (sv->has(SvFlag::OOK)) Vesk_sv_catpvf(text, "[%s]", displayed(chopped_bytes(sv), 0, LIMIT));
    Vesk_sv_catpvf(text, "%s)", displayed(sv->pv_view(), sv->len(), LIMIT));
    if (sv->is_utf8()) Vesk_sv_catpvf(text, " [UTF8 \"%s\"]", displayed_characters(sv->pv_view()));
}

static void append_content_summary(SV* text, const SV* sv) {
    if (sv->type() == SvType::PVCV) {
        const GV* gv = sv->as<CV>()->gv();
        return Vesk_sv_catpvf(text, "CV(%s)", gv && gv->name() ? gv->name()->bytes() : "");
    }
    if (sv->type() > SvType::PVIO) return text->append("FREED");
    text->append(sv_short_type_names[static_cast<U32>(sv->type())]);
    if (sv->type() == SvType::Null) return;
    if (sv->has(SvFlag::pPOK)) return append_string_summary(text, sv);
    if (sv->has(SvFlag::pNOK)) return text->append(with_full_stop("(%g)", sv->nv()));
    if (sv->has(SvFlag::pIOK)) return Vesk_sv_catpvf(text, sv->has(SvFlag::IsUV) ? "(%lu)" : "(%ld)", sv->iv());
    text->append("()");
}

// Follows references. Gives the value at which it stopped, if that may be looked at.
static SV* append_summary(SV* text, SV* sv, STRLEN& open_parentheses) {
    constexpr STRLEN LONGEST_CHAIN = 10;
    constexpr STRLEN KEPT_OF_CHAIN = 3;
    for (;; sv = sv->rv()) {
        if (!sv || looks_like_freed_memory(sv)) {
            text->append(sv ? "WILD" : "VOID");
            return nullptr;
        }
        if (const char* name = name_of_immortal(sv)) {
            text->append(name);
            if (is_pristine(sv)) return sv;
            text->append(":");
        } else if (sv->REFCNT == 0) {
            text->append("(");
            open_parentheses++;
        } else if (VK_debug & debug_refcounts) {
            append_reference_count(text, sv);
        }
        if (!sv->is_reference()) break;

        text->append("\\");
        if (text->cur() + open_parentheses > LONGEST_CHAIN) {
            text->set_length(open_parentheses + KEPT_OF_CHAIN);
            text->append("...");
            return sv;
        }
    }
    append_content_summary(text, sv);
    return sv->type() > SvType::PVIO ? nullptr : sv;
}

char* Vesk_sv_peek(SV* sv) {
    // A freed head may be the very one that the text is given, so it is looked at through a copy.
    SV freed;
    if (sv && !looks_like_freed_memory(sv) && sv->type() == SvType::Freed) sv = &(freed = *sv);
    SV* text = mortal_string("");
    STRLEN open_parentheses = 0;
    SV* last = append_summary(text, sv, open_parentheses);
    while (open_parentheses--) text->append(")");
    append_if(text, VK_tainting && last && is_tainted(last), " [tainted]");
    return text->pv();
}

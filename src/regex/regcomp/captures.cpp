// What a pattern tells of its last match: the numbered captures ($1, $&) and the named ones (%+, %-).
#include <optional>

#include "regex/program.h"

// Nothing when the group took no part in the match.
static std::optional<re_offs> capture_bounds(const REGEXP_body& pattern, I32 group) {
    if (group < Capture::PREMATCH || group > static_cast<I32>(pattern.NPARENS)) return {};
    // Groups below WHOLE are codes, not indexes, so they are raised to WHOLE and worked out from
    // the whole match. With a match from 3 to 5 in a subject of 10 bytes, PREMATCH gives 0 to 3
    // and POSTMATCH 5 to 10.
    re_offs bounds = pattern.OFFS[std::max(group, Capture::WHOLE)];
    if (!bounds.is_set()) return {};
    if (group == Capture::PREMATCH) bounds = {0, bounds.start};
    if (group == Capture::POSTMATCH) bounds = {bounds.end, pattern.SUBLEN};
    // Offsets count only if a saved subject exists and holds them, because capture_text() makes a
    // pointer and a length of them without another check.
    if (!pattern.SUBBEG || bounds.start > bounds.end || bounds.end > pattern.SUBLEN) return {};
    return bounds;
}

// The view points into the pattern's saved subject and copies nothing, so it is good only as long
// as that buffer is.
static std::string_view capture_text(const REGEXP_body& pattern, re_offs bounds) {
    return {pattern.SUBBEG + bounds.start, static_cast<size_t>(bounds.end - bounds.start)};
}

// The variable's own magic must stay first in the chain: it runs first, and decides about the taint.
static void taint_capture(SV* target) {
    VK_tainted = true;
    MAGIC* own = target->has_magic_chain() ? target->magic() : nullptr;
    if (!own || own->MG_TYPE == MAGIC_TAINT) return Vesk_sv_taint(target);
    // The first magic is unhooked while the taint is added to the rest of the chain, then linked
    // in front of whatever chain results.
    target->magic() = own->next;
    Vesk_sv_taint(target);
    own->next = target->magic();
    target->magic() = own;
}

// What no plain copy can take is set as a string, whose taint is the pattern's to decide.
static void set_capture_text(SV* target, std::string_view text, bool utf8) {
    if (wrote_capture_text(target, text, utf8)) return;
    // VK_tainted is lowered just for the copy, so that its current state does not rub off on the
    // target, and is put back for the code that follows.
    bool was_tainted = std::exchange(VK_tainted, false);
    target->set_text(text, utf8);
    VK_tainted = was_tainted;
}

// A group that took no part in the match leaves the value undefined; a value that needs no care is only marked so.
static void set_capture_undef(SV* target) {
    if (!target->took_plain_undef(&VK_sv_undef)) target->set_undef();
}

void Vesk_reg_numbered_buff_fetch(REGEXP* rx, I32 group, SV* target) {
    if (fetched_group_plainly(rx, group, target)) return;
    std::optional<re_offs> bounds = capture_bounds(rx->fields(), group);
    if (!bounds) return set_capture_undef(target);

    std::string_view text = capture_text(rx->fields(), *bounds);
    // Where CANY_SEEN is set, a capture may hold bytes that are not well-formed UTF-8. Such a
    // value is handed over as plain bytes, since marking it as UTF-8 would make a malformed
    // string.
    bool torn = rx->has_extflag(RegexFlag::CANY_SEEN) && !text.empty() &&
                !Vesk_is_utf8_string(as_bytes(text.data()), text.size());
    set_capture_text(target, text, rx->matched_utf8() && !torn);

    if (!VK_tainting) return;
    if (rx->has_extflag(RegexFlag::TAINTED_SEEN)) {
        taint_capture(target);
    } else {
        // The target may still carry the taint of an earlier value.
        Vesk_sv_untaint(target);
    }
}

void Vesk_reg_numbered_buff_store(REGEXP*, I32, const SV*) {
    if (!VK_localizing) Vesk_croak_no_modify();
}

I32 Vesk_reg_numbered_buff_length(REGEXP* rx, const SV* variable, I32 group) {
    std::optional<re_offs> bounds = capture_bounds(rx->fields(), group);
    if (!bounds) {
        // Only the whole match and the numbered groups warn; an unset PREMATCH or POSTMATCH has
        // length 0 silently.
        if (group >= Capture::WHOLE && Vesk_ckwarn(WARN_UNINITIALIZED)) Vesk_report_uninit(variable);
        return 0;
    }
    std::string_view text = capture_text(rx->fields(), *bounds);
    // Characters are counted only for well-formed UTF-8, so a two-byte 0xC3 0xA9 has length 1.
    // Anything else falls through to the number of bytes.
    const U8* stop;
    STRLEN characters;
    if (rx->matched_utf8() && !text.empty() &&
        Vesk_is_utf8_string_loclen(as_bytes(text.data()), text.size(), &stop, &characters)) {
        return characters;
    }
    return text.size();
}

SV* Vesk_reg_named_buff(REGEXP* rx, SV* name, SV*, U32 flags) {
    using namespace NamedBuff;
    // The order of these tests matters: callers below add FETCH or REGNAMES to flags that still
    // hold EXISTS or SCALAR, and the added bit must win.
    if (flags & FETCH) return Vesk_reg_named_buff_fetch(rx, name, flags);
    if (flags & (STORE | DELETE | CLEAR)) Vesk_croak_no_modify();
    if (flags & EXISTS) return boolean_sv(Vesk_reg_named_buff_exists(rx, name, flags));
    if (flags & REGNAMES) return Vesk_reg_named_buff_all(rx, flags);
    if (flags & (SCALAR | REGNAMES_COUNT)) return Vesk_reg_named_buff_scalar(rx, flags);
    Vesk_croak("panic: Unknown flags %d in named_buff", static_cast<int>(flags));
}

SV* Vesk_reg_named_buff_iter(REGEXP* rx, const SV*, U32 flags) {
    if (flags & NamedBuff::FIRSTKEY) return Vesk_reg_named_buff_firstkey(rx, flags);
    if (flags & NamedBuff::NEXTKEY) return Vesk_reg_named_buff_nextkey(rx, flags);
    Vesk_croak("panic: Unknown flags %d in named_buff_iter", static_cast<int>(flags));
}

static HV* names_of(REGEXP* rx) { return rx ? rx->fields().PAREN_NAMES : nullptr; }

// Null when the group took no part in the match.
static SV* new_group_value(REGEXP* rx, U32 group) {
    if (group > rx->group_count() || !rx->group(group).is_set()) return nullptr;
    SV* value = new_string("");
    // The fetch goes through the engine's table, so an engine with its own method for numbered
    // captures is obeyed here too.
    rx->engine().numbered_buff_fetch(rx, group, value);
    return value;
}

SV* Vesk_reg_named_buff_fetch(REGEXP* rx, SV* name, U32 flags) {
    HE* entry = names_of(rx) ? names_of(rx)->fetch_entry(name) : nullptr;
    if (!entry) return nullptr;

    // A name can belong to several groups. If it has groups 2 and 4 and only 4 matched, ALL gives
    // a reference to an array of undef and $4, while a plain fetch gives $4, the first that is
    // set.
    AV* all = flags & NamedBuff::ALL ? new_array() : nullptr;
    for (I32 group : groups_of_name(entry->value)) {
        SV* value = new_group_value(rx, group);
        if (all) {
            Vesk_av_push(all, value ? value : Vesk_newSV(0));
        } else if (value) {
            return value;
        }
    }
    return all ? Vesk_newRV_noinc(all) : nullptr;
}

bool Vesk_reg_named_buff_exists(REGEXP* rx, SV* name, U32 flags) {
    if (!names_of(rx)) return false;
    if (flags & NamedBuff::ALL) return names_of(rx)->exists(name);
    SV* value = rx->engine().named_buff(rx, name, nullptr, flags | NamedBuff::FETCH);
    bool found = value;
    release(value);
    return found;
}

SV* Vesk_reg_named_buff_firstkey(REGEXP* rx, U32 flags) {
    if (!names_of(rx)) return nullptr;
    Vesk_hv_iterinit(names_of(rx));
    // FIRSTKEY must be cleared, or Vesk_reg_named_buff_iter() would choose it again and never
    // reach NEXTKEY. The position is kept in the names hash itself, so a second walk over the same
    // pattern's names disturbs this one.
    return rx->engine().named_buff_iter(rx, nullptr, (flags & ~NamedBuff::FIRSTKEY) | NamedBuff::NEXTKEY);
}

SV* Vesk_reg_named_buff_nextkey(REGEXP* rx, U32 flags) {
    if (!names_of(rx)) return nullptr;
    // A group above LASTPAREN counts as unmatched, whatever its offsets say.
    auto took_part = [rx](U32 group) { return group <= rx->fields().LASTPAREN && rx->group(group).is_set(); };
    while (HE* entry = Vesk_hv_iternext_flags(names_of(rx), 0)) {
        if (flags & NamedBuff::ALL || std::ranges::any_of(groups_of_name(entry->value), took_part)) {
            return Vesk_newSVhek(entry->key);
        }
    }
    return nullptr;
}

SV* Vesk_reg_named_buff_scalar(REGEXP* rx, U32 flags) {
    if (!names_of(rx)) return &VK_sv_undef;
    if (flags & (NamedBuff::ALL | NamedBuff::REGNAMES_COUNT)) return Vesk_newSViv(names_of(rx)->key_count());
    if (!(flags & NamedBuff::ONE)) Vesk_croak("panic: Unknown flags %d in named_buff_scalar", static_cast<int>(flags));

    // For ONE, the names that have a matched group are counted by building their list and throwing
    // it away.
    SV* names = rx->engine().named_buff(rx, nullptr, nullptr, flags | NamedBuff::REGNAMES);
    I32 count = names->rv()->as<AV>()->size();
    release(names);
    return Vesk_newSViv(count);
}

SV* Vesk_reg_named_buff_all(REGEXP* rx, U32 flags) {
    AV* names = new_array();
    if (names_of(rx)) Vesk_hv_iterinit(names_of(rx));
    while (SV* name = Vesk_reg_named_buff_nextkey(rx, flags)) Vesk_av_push(names, name);
    return Vesk_newRV_noinc(names);
}

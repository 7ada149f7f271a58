// Keeping the text of a match for the match variables, at a cost that leaves loops over long strings linear.
#include "regex/ops/op_subject.h"

#include "regex/program.h"

bool VK_sawampersand;
bool VK_saw_match_offsets;

static SV* new_subject_copy(std::string_view text) {
    SV* copy = Vesk_newSV(std::max(text.size(), OpSubject::SHORT_SUBJECT / 4));
    OpSubject::fill(copy, text);
    copy->set_flags(SvFlag::STRING);
    return copy;
}

void OpSubject::make_private() {
    if (copy) return;
    push_temporary(copy = new_subject_copy(text));
    text = copy->pv_view();
    keep_alive(sv);
}

static bool can_be_asked_for(const REGEXP* rx) {
    return rx->group_count() > 0 || VK_sawampersand || rx->has_extflag(RegexFlag::KEEPCOPY) ||
           (VK_saw_match_offsets && rx->matched_utf8());
}

// Whether the text changes only by a store, which runs set-magic.
static bool changes_only_by_stores(const SV* sv, std::string_view text) {
    if (!sv->has(SvFlag::pPOK) || sv->pv() != text.data() || sv->has(SvFlag::TEMP | SvFlag::FAKE)) return false;
    for (const MAGIC* mg = sv->has(SvFlag::GMG) ? sv->magic() : nullptr; mg; mg = mg->next) {
        if (mg->MG_VIRTUAL && mg->MG_VIRTUAL->get && mg->MG_TYPE != MAGIC_TAINT) return false;
    }
    return true;
}

// One copy serves every pattern that matches in a value. It hangs from the value's pos, and goes when that is reset
// by a store; comparing the matched part guards against a change that bypassed the magic.
static SV* shared_copy(const OpSubject& subject, re_offs match) {
    MAGIC* pos = ensure_pos_magic(subject.sv);
    SV* copy = pos->MG_OBJ;
    std::string_view matched = subject.between(match.start, match.end);
    if (!copy || copy->cur() != subject.text.size() || !copy->pv_view().substr(match.start).starts_with(matched)) {
        replace_and_release(pos->MG_OBJ, new_subject_copy(subject.text));
        pos->MG_FLAGS |= MgFlag::REFCOUNTED;
    }
    return pos->MG_OBJ;
}

void OpSubject::keep_in_generally(REGEXP* rx, bool is_scan) const {
    REGEXP_body& pattern = rx->fields();
    if (pattern.EXTFLAGS & RegexFlag::COPY_DONE) [[unlikely]]
        forget_subject(pattern);

    bool is_long = text.size() > SHORT_SUBJECT;
    if (copy) {
        replace_and_release(pattern.SUBJECT_COPY, retain(copy));
    } else if (is_long && !can_be_asked_for(rx)) {
        return forget_subject(pattern);
    } else if (is_long && (is_scan || find_pos_magic(sv)) && changes_only_by_stores(sv, text)) {
        // A scan mostly finds the pattern holding the copy already.
        SV* shared = shared_copy(*this, rx->group(0));
        if (pattern.SUBJECT_COPY != shared) replace_and_release(pattern.SUBJECT_COPY, retain(shared));
    } else if (can_hold(pattern.SUBJECT_COPY, text.size())) {
        return fill_kept_copy(pattern, text);
    } else {
        replace_and_release(pattern.SUBJECT_COPY, new_subject_copy(text));
    }
    pattern.SUBBEG = pattern.SUBJECT_COPY->pv();
    pattern.SUBLEN = text.size();
}

// The reset operator: clearing package variables by their first letter, and re-arming match-once patterns.

#include <bitset>

#include "values/sv/internal.h"

static void rearm_patterns(const HV* stash) {
    const MAGIC* table = find_magic(stash, MAGIC_SYMTAB);
    if (!table) return;
    for (PMOP* op : std::span(table->payload<PMOP*>(), table->MG_LEN / sizeof(PMOP*))) op->pmflags &= ~PmFlag::USED;
}

static std::bitset<256> parse_letters(const U8* letters) {
    std::bitset<256> marked;
    for (; *letters; letters++) {
        unsigned first = *letters;
        if (letters[1] == '-') {
            if (!letters[2]) break;
            letters += 2;
        }
        for (unsigned letter = first; letter <= *letters; letter++) marked[letter] = true;
    }
    return marked;
}

// False for a scalar that needs care, which shields the glob's array and hash.
static bool reset_scalar(SV* sv) {
    if (sv->has(SvFlag::NEEDS_CARE) || sv->is_glob()) {
        if (sv->is_reference() && !sv->is_readonly()) Vesk_sv_unref_flags(sv, CONV_NONE);
        return false;
    }
    sv->clear_content();
    if (sv->type() >= SvType::PV && sv->len()) sv->set_length(0);
    sv->taint_if_needed();
    return true;
}

static void reset_glob(GV* gv) {
    auto has_part = [gv] { return gv->is_glob() && gv->gp(); };
    if (!has_part() || (gv->sv() && !reset_scalar(gv->sv()))) return;
    if (gv->av()) Vesk_av_clear(gv->av());
    if (!has_part() || !gv->hv() || gv->hv()->name()) return;
    Vesk_hv_clear(gv->hv());
    if (gv == VK_envgv) Vesk_my_clearenv();
}

void Vesk_sv_reset(const char* letters, HV* stash) {
    if (!stash) return;
    if (!*letters) return rearm_patterns(stash);
    if (!stash->buckets()) return;

    // Clearing runs destructors, which may change the stash, so the globs are gathered first.
    std::bitset<256> marked = parse_letters(as_bytes(letters));
    AV* globs = mortal(new_array());
    for_each_entry(stash, [&](const HE* entry) {
        bool chosen = marked[*as_bytes(entry->key->bytes())] && entry->value && entry->value->is_glob();
        if (chosen) Vesk_av_push(globs, retain(entry->value));
    });
    for (SV* glob : globs->elements()) reset_glob(glob->as<GV>());
}

// From names to globs and stashes, and the check for names that were used only once.
#include <algorithm>
#include <cstring>

#include "runtime/internal.h"

// Resolves a symbol name to its glob, creating packages and globs on the way if the flags ask for
// it. Vesk_gv_fetchpvn_flags() walks the package part from stash to stash, or picks a stash for a
// bare name, where strict vars may object; find_symbol() then finds, expands or makes the entry.
// Stash lookups take the same path with "::" added to the name. The MULTI flag, set on a second
// mention or by a caller's wish, is what Vesk_gv_check() later relies on to find names used once.
HV* VK_stashcache;
I32 VK_gensym;

namespace {

// Two texts joined into a key: on the machine stack if they fit, else in a mortal.
class JoinedKey {
public:
    // Up to 127 bytes fit the buffer together with the terminator; from 128 on a mortal is used.
    JoinedKey(std::string_view head, std::string_view tail) : size_(checked_add(head.size(), tail.size())) {
        if (size_ >= sizeof buffer_) bytes_ = mortal(Vesk_newSV(size_))->pv();
        *std::ranges::copy(tail, std::ranges::copy(head, bytes_).out).out = '\0';
    }
    // A copy would keep pointing into the buffer of the original.
    JoinedKey(const JoinedKey&) = delete;
    std::string_view text() const { return {bytes_, size_}; }

private:
    char buffer_[128];
    char* bytes_ = buffer_;
    size_t size_;
};

struct Lookup {
    std::string_view whole_name;
    U32 flags;
    SvType slot;

    bool utf8() const { return flags & LOOKUP_UTF8; }
    bool creating() const { return lookup_creates(flags); }

    // Adds an entry only for a creating lookup. The shared undef counts as no entry, since it must
    // not be turned into a glob.
    SV* fetch(HV* stash, std::string_view key) const {
        SV** entry = stash->fetch_slot(key, utf8(), creating());
        return entry && *entry != &VK_sv_undef ? *entry : nullptr;
    }
};

// Where the package part of a name leads.
struct Place {
    HV* stash = nullptr;  // null when the name has no package part
    GV* package_glob = nullptr;
    std::string_view symbol;
};

}  // namespace

// Bytes above ASCII are judged as a UTF-8 character only if the name is UTF-8 and "bytes" is not
// in force. The length is checked first, so a character cut off at the end is not read past.
bool starts_like_identifier(std::string_view name, bool utf8) {
    if (name.empty()) return false;
    if (is_ascii(name[0]) || !utf8 || in_bytes()) return is_idfirst(name[0]);
    return utf8_skip(name.data()) <= name.size() && Vesk__is_utf8__vesk_idstart(as_bytes(name.data()));
}

static void name_stash(GV* package_glob, std::string_view name, U32 flags) {
    Vesk_hv_name_set(package_glob->hv(), name.data(), name.size(), flags & LOOKUP_UTF8);
    // Under a package with several names, the new one has several too. So has one that was reached by a roundabout
    // spelling: classes may already be waiting to inherit from it under the plain one.
    bool is_roundabout = without_main(name) != name || name.find('\'') != name.npos;
    HV* outer = package_glob->stash();
    if (outer && outer->aux() && (outer->aux()->NAMECOUNT || is_roundabout)) {
        Vesk_mro_package_moved(package_glob->hv(), nullptr, package_glob, MRO_MOVED_UNCHECKED);
    }
}

// The glob of the nested package whose key this is, with a named stash in it.
static GV* enter_package(const Lookup& lookup, HV* outer, std::string_view key, std::string_view package) {
    // Null if the package does not exist and the lookup may not create it.
    SV* entry = lookup.fetch(outer, key);
    if (!entry) return nullptr;
    if (!entry->is_glob()) {
        Vesk_gv_init_pvn(entry, outer, key.data(), key.size(), LOOKUP_ADD_MULTI | (lookup.flags & LOOKUP_UTF8));
    }
    GV* gv = as_glob(entry);
    if (!gv) return nullptr;

    gv->glob_flags() |= GvFlag::MULTI;
    // A hash that already has a name keeps it, so a package reached by a second path is not
    // renamed.
    if (!gv->ensure_hv()->name())
        name_stash(gv, outer == VK_defstash && key == "CORE::" ? "CORE" : package, lookup.flags);
    return gv;
}

// The length of the package separator at a position, or 0.
static size_t separator_at(std::string_view name, size_t position) {
    // A separator must have something after it, if only its own second colon. So "Foo::" has one
    // at 3, but the last character of "Foo'" or "Foo:" belongs to the symbol.
    if (position + 1 >= name.size()) return 0;
    if (name[position] == '\'') return 1;
    return name[position] == ':' && name[position + 1] == ':' ? 2 : 0;
}

// False when one of the packages does not exist.
static bool follow_packages(const Lookup& lookup, Place& place) {
    std::string_view name = place.symbol;
    if (name.size() > 2 && name[0] == '*' && starts_like_identifier(name.substr(1), lookup.utf8()))
        name.remove_prefix(1);

    // For "Foo::Bar::x", position 3 enters key "Foo::" as package "Foo"; position 8 enters key
    // "Bar::", cut from start 5, as package "Foo::Bar"; the symbol left is "x". A separator at
    // position 0 just selects main.
    size_t start = 0;
    for (size_t position = 0; position < name.size();) {
        size_t separator = separator_at(name, position);
        if (!separator) {
            position++;
            continue;
        }
        if (!place.stash) place.stash = VK_defstash;
        if (!place.stash || !place.stash->REFCNT) return false;
        if (position > 0) {
            std::string_view package = name.substr(0, position);
            std::string_view key = name.substr(start, position + separator - start);
            // Keys of nested packages end in "::", so a package that is followed by an apostrophe
            // needs a joined key: "Foo'x" looks up "Foo::".
            place.package_glob = separator == 2 ? enter_package(lookup, place.stash, key, package)
                                                : enter_package(lookup, place.stash,
                                                                JoinedKey(package.substr(start), "::").text(), package);
            if (!place.package_glob) return false;
            place.stash = place.package_glob->hv();
        }
        start = position += separator;
    }
    place.symbol = name.substr(start);
    return true;
}

// Names that do not start like an identifier, such as digits, punctuation and the empty name, live
// in main too. The test for a lower-case letter merely spares the search, as no listed name starts
// with one.
static bool is_always_in_main(std::string_view name, bool utf8) {
    static constexpr std::string_view NAMES[] = {"_",     "INC",    "ENV",    "SIG",    "ARGV",
                                                 "STDIN", "STDOUT", "STDERR", "ARGVOUT"};
    if (!starts_like_identifier(name, utf8)) return true;
    return !is_lower(name[0]) && std::ranges::find(NAMES, name) != std::end(NAMES);
}

static const char* sigil_of(SvType slot) {
    return slot == SvType::PV ? "$" : slot == SvType::PVAV ? "@" : slot == SvType::PVHV ? "%" : "";
}

static U32 imported_mark_of(SvType slot) {
    if (slot == SvType::PVAV) return GvFlag::IMPORTED_AV;
    return slot == SvType::PVHV ? GvFlag::IMPORTED_HV : slot == SvType::PV ? GvFlag::IMPORTED_SV : 0;
}

// Objects only to creating lookups of a scalar, array or hash, other than $a and $b, whose glob in
// the current package lacks the import mark for that slot. A missing glob fails silently here; one
// that exists without the mark gets a warning first.
static bool passes_strict_vars(const Lookup& lookup, std::string_view name) {
    SvType slot = lookup.slot;
    if (!lookup.creating() || !(VK_hints & Hint::STRICT_VARS)) return true;
    if (slot == SvType::PVGV || slot == SvType::PVCV || slot == SvType::PVFM || slot == SvType::PVIO) return true;
    if (slot == SvType::PV && (name == "a" || name == "b")) return true;

    GV* gv = as_glob(VK_curstash->fetch(name, lookup.utf8()));
    if (!gv) return false;
    // Slots without a mark pass here, so sigil_of() below gives a real sigil.
    if (!imported_mark_of(slot) || gv->has_glob_flag(imported_mark_of(slot))) return true;

    SV* shown = mortal_string(name, lookup.utf8());
    // Read before the first warning, whose handler may run code that changes the glob.
    bool has_sub = gv->own_cv();
    Vesk_ck_warner_d(WARN_MISC, "Variable \"%c%-p\" is not imported", *sigil_of(slot), shown);
    if (has_sub) Vesk_ck_warner_d(WARN_MISC, "\t(Did you mean &%-p instead?)\n", shown);
    return false;
}

// Reports the name and gives it a home, so that compilation can go on.
static HV* stash_for_undeclared(const Lookup& lookup, std::string_view name) {
    SV* message = Vesk_mess("Global symbol \"%s%-p\" requires explicit package name", sigil_of(lookup.slot),
                            mortal_string(name, lookup.utf8()));
    if (VK_hints & Hint::UTF8_SOURCE) Vesk_sv_utf8_upgrade_flags_grow(message, CONV_NONE, 0);
    Vesk_qerror(message);
    // This name has a package part, so the lookup does not come back to the strict check.
    GV* gv = find_glob("<none>::", LOOKUP_ADD_MULTI, SvType::PVHV);
    return gv ? gv->hv() : nullptr;
}

// At run time a bare name belongs to the package of the current statement. While compiling it
// belongs to the package being compiled, and only there does strict vars apply. A null result
// without an error means the lookup was not a creating one.
static HV* stash_of_bare_name(const Lookup& lookup, std::string_view name) {
    if (is_always_in_main(name, lookup.utf8())) return VK_defstash;
    HV* stash = VK_curcop->stash;
    if (VK_curcop == &VK_compiling) stash = VK_curstash && passes_strict_vars(lookup, name) ? VK_curstash : nullptr;
    return stash || !lookup.creating() ? stash : stash_for_undeclared(lookup, name);
}

static GV* mention_again(const Lookup& lookup, GV* gv, HV* stash, std::string_view name) {
    gv->glob_flags() |= GvFlag::MULTI;
    // Comes before the @ISA test below, which relies on the array being there.
    S_gv_init_slot(gv, lookup.slot);
    if (stash == VK_defstash && name.size() == 1) {
        note_special_mention(gv, name, lookup.slot, false);
    } else if (name == "ISA" && lookup.slot == SvType::PVAV && !gv->av()->has(SvFlag::SMG)) {
        S_gv_setup_isa_magic(gv);
    }
    return gv;
}

// Tells whether init_special_name() put something into the glob, which is how a name on trial
// proves to be special.
static bool turned_out_magical(const GV* gv) {
    if (gv->av() || gv->hv() || gv->io() || gv->cv()) return true;
    return gv->sv() && (gv->sv()->is_defined() || gv->sv()->is_magical());
}

// A glob that is on trial is not yet in the stash, and goes there only if its name is special.
static GV* make_glob(const Lookup& lookup, SV* entry, HV* stash, std::string_view name, bool on_trial) {
    // Asked before the entry becomes a glob. A defined entry stands for a sub, and the slot the
    // caller wants is then not filled.
    bool is_short_form_of_sub = entry->is_defined();
    Vesk_gv_init_pvn(entry, stash, name.data(), name.size(), lookup.flags & (LOOKUP_ADD_MULTI | LOOKUP_UTF8));
    GV* gv = entry->as<GV>();
    // With the once warning off at the first mention, the name is marked as if used repeatedly, so
    // the later check passes over it.
    if (starts_like_identifier(name, lookup.utf8()) && !Vesk_ckwarn(WARN_ONCE)) gv->glob_flags() |= GvFlag::MULTI;
    init_special_name(gv, stash, name, lookup.slot);

    bool in_main = stash == VK_defstash;
    if (on_trial) {
        if (!turned_out_magical(gv) && !(in_main && needs_tie_module(name, lookup.slot))) {
            release(gv);
            return nullptr;
        }
        // The stash takes over the only count; a glob that failed the trial was released above
        // instead.
        stash->store(name, gv, lookup.utf8());
    }
    if (!is_short_form_of_sub) S_gv_init_slot(gv, lookup.slot);
    if (in_main) note_special_mention(gv, name, lookup.slot, true);
    if (lookup.flags & LOOKUP_ADD_WARN) {
        keep_alive(gv);
        Vesk_ck_warner_d(WARN_INTERNAL, "Had to create %-p unexpectedly",
                         mortal_string(lookup.whole_name, lookup.utf8()));
    }
    return gv;
}

static GV* find_symbol(const Lookup& lookup, HV* stash, std::string_view name) {
    SV* entry = lookup.fetch(stash, name);
    if (!entry) {
        // The entry is made outside the stash, so a name that is not special leaves no trace
        // there.
        return lookup.flags & LOOKUP_ADD_IF_MAGIC ? make_glob(lookup, Vesk_newSV(0), stash, name, true) : nullptr;
    }
    if (entry->is_glob()) [[likely]] {
        GV* gv = entry->as<GV>();
        return lookup.creating() && gv->gp() ? mention_again(lookup, gv, stash, name) : gv;
    }
    bool leave_alone = lookup.flags & (LOOKUP_NO_INIT | LOOKUP_NO_ADD_NO_INIT) ||
                       (lookup.flags & LOOKUP_NO_EXPAND && entry->is_reference());
    // With these flags the caller may get an entry that is not a glob and must test for it.
    // Without them even a lookup that does not create expands a short form in place.
    return leave_alone ? entry->as<GV>() : make_glob(lookup, entry, stash, name, false);
}

// An empty symbol means the name ended in a separator: "Foo::" gives the glob of the package
// itself, and "::" that of main. With LOOKUP_UNQUALIFIED, separators are not looked for and the
// whole name is the symbol.
GV* Vesk_gv_fetchpvn_flags(const char* name, STRLEN length, U32 flags, SvType slot) {
    Lookup lookup{{name, length}, flags, slot};
    Place place{.symbol = lookup.whole_name};
    if (!(flags & LOOKUP_UNQUALIFIED) && !follow_packages(lookup, place)) return nullptr;

    if (!place.stash) {
        place.stash = stash_of_bare_name(lookup, place.symbol);
    } else if (place.symbol.empty()) {
        return place.package_glob ? place.package_glob : find_glob("main::", LOOKUP_ADD, SvType::PVHV);
    }
    if (!place.stash || !place.stash->REFCNT) return nullptr;
    return find_symbol(lookup, place.stash, place.symbol);
}

// Skips the package walk and the strict check, for callers that already know the stash. The whole
// name serves only the message about an unexpected creation.
GV* find_glob_in_stash(HV* stash, std::string_view whole_name, std::string_view symbol, U32 flags, SvType slot) {
    return stash->REFCNT ? find_symbol({whole_name, flags, slot}, stash, symbol) : nullptr;
}

GV* Vesk_gv_fetchpv(const char* name, U32 flags, SvType slot) { return find_glob(name, flags, slot); }

GV* Vesk_gv_fetchsv(SV* name, U32 flags, SvType slot) {
    // Reading the text may run get magic and change the scalar, so its UTF-8 flag is asked for
    // only afterwards.
    std::string_view text = name->text(flags & LOOKUP_NO_GET_MAGIC ? CONV_NONE : CONV_GET_MAGIC);
    return find_glob(text, flags | utf8_flag(name->is_utf8()), slot);
}

HV* Vesk_gv_stashpvn(const char* name, U32 length, U32 flags) {
    GV* gv = as_glob(find_glob(JoinedKey({name, length}, "::").text(), flags, SvType::PVHV));
    // A glob of that name may exist without a hash; this is no package unless the lookup creates.
    if (!gv || (!gv->hv() && !lookup_creates(flags))) return nullptr;
    if (!gv->ensure_hv()->name()) name_stash(gv, {name, length}, flags);
    return gv->hv();
}

HV* Vesk_gv_stashpv(const char* name, U32 flags) { return find_stash(name, flags); }

HV* Vesk_gv_stashsv(SV* name, U32 flags) {
    std::string_view text = name->text();
    return find_stash(text, flags | utf8_flag(name->is_utf8()));
}

GV* Vesk_gv_fetchfile_flags(const char* name, STRLEN length, U32) {
    // Gives null as long as there is no main stash, so callers have to allow for it.
    if (!VK_defstash) return nullptr;
    JoinedKey key("_<", {name, length});
    SV** entry = VK_defstash->fetch_slot(key.text(), false, true);
    if (*entry == &VK_sv_undef) *entry = Vesk_newSV(0);

    GV* gv = (*entry)->as<GV>();
    if (!gv->is_glob()) {
        Vesk_gv_init_pvn(gv, VK_defstash, key.text().data(), key.text().size(), 0);
        // The file's name is kept in the scalar slot of "_<name", and set only when the glob is
        // made.
        gv->sv() = new_string({name, length});
    }
    if (debugger_wants(DbFlag::KEEP_LINES) && !gv->av()) {
        gv->ensure_av();
        Vesk_sv_magic(gv->ensure_hv(), nullptr, MAGIC_DBFILE, nullptr, 0);
    }
    return gv;
}

GV* Vesk_gv_fetchfile(const char* name) { return Vesk_gv_fetchfile_flags(name, strlen(name), 0); }

GV* Vesk_newGVgen_flags(const char* package, U32 flags) {
    // The number rises with each call, whatever the package: _GEN_0, then _GEN_1.
    SV* name = mortal(Vesk_newSVpvf("%-p::_GEN_%ld", mortal_string(package, flags & SvFlag::UTF8), VK_gensym++));
    return Vesk_gv_fetchsv(name, LOOKUP_ADD, SvType::PVGV);
}

static void warn_used_once(HV* stash, GV* gv) {
    const hek* file = gv->gp()->FILE;
    enter_scope();
    GV* file_glob = release_at_scope_end(retain(Vesk_gv_fetchfile_flags(file->bytes(), file->length, 0)));
    // The current statement borrows the file and line recorded in the glob's part, so the warning
    // points to where the name was mentioned; the scope restores both.
    set_for_scope(VK_curcop->file_gv, file_glob);
    set_for_scope(VK_curcop->line, gv->gp()->LINE);
    Vesk_warner(WARN_ONCE, "Name \"%2p::%2p\" used only once: possible typo", stash->name(), gv->name());
    leave_scope();
}

// The globs to warn of and those of nested packages. A list, because a warning may change the stash.
static AV* globs_to_check(const HV* stash) {
    AV* globs = mortal(new_array());
    for_each_entry(stash, [&](HE* entry) {
        GV* gv = as_glob(entry->value);
        if (!gv) return;
        std::string_view key = entry->key->text();
        bool wanted =
            key.ends_with(':') ? gv->hv() != nullptr : !gv->has_glob_flag(GvFlag::MULTI) && !key.starts_with('_');
        if (!wanted) return;
        // Keys and globs alternate in the list. The extra count keeps a glob alive even if a
        // warning handler deletes its entry.
        Vesk_av_push(globs, Vesk_newSVhek(entry->key));
        Vesk_av_push(globs, retain(gv));
    });
    return globs;
}

static void check_stash(HV* stash, HV* visited) {
    check_stack_room();
    if (visited->exists(raw_bytes(stash))) return;
    // Packages can contain each other, so visited ones are skipped by address. Retaining the stash
    // keeps that address from being reused during the check.
    visited->store(raw_bytes(stash), retain(stash));

    std::span<SV*> keys_and_globs = globs_to_check(stash)->elements();
    for (size_t i = 0; i < keys_and_globs.size(); i += 2) {
        SV* key = keys_and_globs[i];
        GV* gv = as_glob(keys_and_globs[i + 1]);
        // An earlier warning may have stripped the glob of its part.
        if (!gv) continue;
        if (key->pv_view().ends_with(':')) {
            // Main has an entry for itself, which must not be entered again.
            if (gv->hv() && gv->hv() != VK_defstash) check_stash(gv->hv(), visited);
        } else if (stash->name() && starts_like_identifier(key->pv_view(), key->is_utf8())) {
            warn_used_once(stash, gv);
        }
    }
}

void Vesk_gv_check(HV* stash) {
    // The lists and the visited set are mortals, and this scope frees them when the check is over.
    enter_scope_with_temporaries();
    check_stash(stash, mortal(new_hash()));
    leave_scope_with_temporaries();
}

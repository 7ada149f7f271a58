// Finding methods: the search along a class's ancestors with its cache, qualified names and SUPER, and AUTOLOAD.
#include "runtime/internal.h"

// Resolves a method name to the glob that holds its sub. A name first loses its qualifier, which
// picks the stash to start from, and is then looked for in that class's own glob, along its
// ancestors and finally in UNIVERSAL. Answers, failures included, are kept in the class's glob
// with the generation they belong to, so a later generation makes them stale. When the search
// fails or finds a sub that is merely declared, AUTOLOAD is looked up by the same search and told
// the wanted name before its glob is returned. Warnings and module loading can run script code
// midway, so globs are kept alive and checked again afterwards.
static constexpr std::string_view SUPER_SUFFIX = "::SUPER";
static constexpr std::string_view AUTOLOAD = "AUTOLOAD";

// The levels of a search.
static constexpr I32 CACHING = 0;
// This level stops the recursive search of UNIVERSAL from falling back on UNIVERSAL once more.
// Negative levels mean that no glob is created for the name; of these, -1 still falls back on
// UNIVERSAL.
static constexpr I32 WITHOUT_UNIVERSAL = 1;

static U32 utf8_flag_of(const hek* name) { return utf8_flag(name->is_utf8()); }
// The package must end in the suffix, which the callers check first: "Foo::SUPER" gives "Foo".
static std::string_view without_super(std::string_view package) {
    return package.substr(0, package.size() - SUPER_SUFFIX.size());
}

// The stash's own glob for the name, with a short form expanded and a CORE sub made.
static GV* own_glob(HV* stash, std::string_view name, U32 utf8, bool create) {
    auto may_be_builtin = [&] { return name.size() > 1 && is_named(stash, "CORE"); };
    SV** entry = stash->fetch_slot(name, utf8, create);
    // In CORE a missing entry may still name a built-in, whose sub is made on demand. Names of one
    // character are not tried.
    if (!entry || *entry == &VK_sv_undef) return may_be_builtin() ? S_gv_add_core_sub(stash, nullptr, name) : nullptr;

    SV* sv = *entry;
    if (!sv->is_glob()) Vesk_gv_init_pvn(sv, stash, name.data(), name.size(), LOOKUP_ADD_MULTI | utf8);
    GV* gv = as_glob(sv);
    // A CVGEN other than zero marks a cached answer, so the absence of a sub is then a result of a
    // search and not a gap to fill.
    if (gv && !gv->cv() && !gv->gp()->CVGEN && may_be_builtin()) S_gv_add_core_sub(nullptr, gv, name);
    return gv;
}

static GV* search_ancestors(HV* stash, std::string_view name, U32 utf8) {
    const hek* package = stash->name();
    HV* searched = stash;
    // For the stash Foo::SUPER the ancestors are those of Foo itself. Since the loop below skips
    // the first class of the order, the search begins at the first parent of Foo and never returns
    // Foo's own method.
    if (package->text().ends_with(SUPER_SUFFIX)) {
        searched = find_stash(without_super(package->text()), LOOKUP_ADD | utf8_flag_of(package));
        if (!searched) return nullptr;
    }

    AV* order = Vesk_mro_get_linear_isa(searched);
    for (SV* parent_name : order->elements().subspan(1)) {
        if (HV* parent = Vesk_gv_stashsv(parent_name, LOOKUP_EXISTING)) {
            // Parents are looked at without creating globs, and just their own subs count. What a
            // parent has cached is passed over, since the sub behind it turns up further along
            // this order.
            GV* gv = own_glob(parent, name, utf8, false);
            if (gv && gv->own_cv()) return gv;
        } else if (Vesk_ckwarn(WARN_SYNTAX)) {
            // A warning handler may change @ISA and so release the order while the loop still
            // walks it.
            keep_alive(order);
            Vesk_warner(WARN_SYNTAX, "Can't locate package %-p for @%2p::ISA", parent_name, keep_alive(stash)->name());
        }
    }
    return nullptr;
}

// Notes the answer, which may be "none", in the class's own glob. A shared part may belong to another class too.
static void cache_method(GV* top, GV* found, U32 generation) {
    // The glob is examined afresh because the search can run a warning handler, which may have
    // defined the sub or undone the glob in the meantime.
    if (!as_glob(top) || top->gp()->REFCNT != 1 || top->own_cv()) return;
    if (found && !found->cv()->has_body()) return;
    // A null sub with the current generation records that there is no such method, which the
    // lookup answers without a new search.
    top->gp()->CVGEN = generation;
    replace_and_release(top->cv(), found ? retain(found->cv()) : nullptr);
}

GV* Vesk_gv_fetchmeth_pvn(HV* stash, const char* name, STRLEN length, I32 level, U32 flags) {
    // Without a stash the search starts at UNIVERSAL and creates nothing there.
    bool create = stash && level >= 0;
    if (!stash) stash = find_stash("UNIVERSAL");
    if (!stash) return nullptr;
    if (!stash->name()) Vesk_croak("Can't use anonymous symbol table for method lookup");

    U32 utf8 = flags & LOOKUP_UTF8;
    GV* top = own_glob(stash, {name, length}, utf8, create);
    // The generation is read before the search. If code run by the search changes a class, the
    // answer is stored under the old number and will not be taken for a current one.
    U32 generation = method_generation(stash);
    if (top) {
        // The class's own sub wins whatever the generation. A cached answer counts for its own
        // generation alone, and a null one ends the lookup here.
        if (top->own_cv()) return top;
        if (top->gp()->CVGEN == generation) return top->cv() ? top : nullptr;
        // The stale answer goes before the search, and the glob is kept alive because cache_method
        // still writes to it at the end.
        drop_cached_method(keep_alive(top)->gp());
    }

    GV* found = search_ancestors(stash, {name, length}, utf8);
    // The null stash selects UNIVERSAL, and the level passed on ends the recursion after that one
    // step.
    if (!found && (level == 0 || level == -1))
        found = Vesk_gv_fetchmeth_pvn(nullptr, name, length, WITHOUT_UNIVERSAL, flags);
    cache_method(top, found, generation);
    return found;
}

GV* Vesk_gv_fetchmeth_pv(HV* stash, const char* name, I32 level, U32 flags) {
    // The length ends at the first NUL, so a name that contains one needs the form with a length
    // or the one with an SV.
    return Vesk_gv_fetchmeth_pvn(stash, name, strlen(name), level, flags);
}

GV* Vesk_gv_fetchmeth_sv(HV* stash, SV* name, I32 level, U32 flags) {
    std::string_view text = name->text();
    return Vesk_gv_fetchmeth_pvn(stash, text.data(), text.size(), level, flags | utf8_flag(name->is_utf8()));
}

static GV* find_method(HV* stash, std::string_view name, U32 flags) {
    return Vesk_gv_fetchmeth_pvn(stash, name.data(), name.size(), CACHING, flags);
}

static GV* find_autoload(HV* stash, std::string_view missing_name) {
    // AUTOLOAD does not stand in for a missing AUTOLOAD.
    if (missing_name == AUTOLOAD) return nullptr;
    GV* gv = find_method(stash, AUTOLOAD, 0);
    // A sub that is declared without a body cannot take the call.
    return gv && gv->cv()->has_body() ? gv : nullptr;
}

GV* Vesk_gv_fetchmeth_pvn_autoload(HV* stash, const char* name, STRLEN length, I32 level, U32 flags) {
    if (GV* gv = Vesk_gv_fetchmeth_pvn(stash, name, length, level, flags)) return gv;
    if (!stash || !find_autoload(stash, {name, length})) return nullptr;
    // A negative level left no glob behind, so the lookup is repeated at a level that creates one.
    // The caller then gets a glob without a sub, which tells it that AUTOLOAD would answer.
    if (level < 0) find_method(stash, {name, length}, flags);
    return as_glob(stash->fetch({name, length}, flags & LOOKUP_UTF8));
}

GV* Vesk_gv_fetchmeth_pv_autoload(HV* stash, const char* name, I32 level, U32 flags) {
    return Vesk_gv_fetchmeth_pvn_autoload(stash, name, strlen(name), level, flags);
}

GV* Vesk_gv_fetchmeth_sv_autoload(HV* stash, SV* name, I32 level, U32 flags) {
    std::string_view text = name->text();
    return Vesk_gv_fetchmeth_pvn_autoload(stash, text.data(), text.size(), level, flags | utf8_flag(name->is_utf8()));
}

static HV* stash_if_any(SV* class_) { return class_ && class_->type() == SvType::PVHV ? class_->as<HV>() : nullptr; }

// The class's name, in a new mortal.
static SV* name_of_class(SV* class_) {
    if (HV* stash = stash_if_any(class_))
        return stash->name() ? mortal(Vesk_newSVhek(stash->name())) : mortal_string("");
    SV* name = mortal_string("");
    if (class_) Vesk_sv_copypv(name, class_);
    return name;
}

// A native AUTOLOAD finds the name in its own string, in front of its prototype.
static void pass_name_in_sub(CV* cv, HV* stash, std::string_view name, bool utf8) {
    Vesk_cvstash_set(cv, stash);
    std::optional<std::string_view> prototype = cv->prototype();
    SV* text = mortal_string(name, utf8);
    // One UTF-8 flag covers both the name and the prototype, so the name is converted before the
    // prototype joins it. Its length is taken after that, since conversion can lengthen it.
    if (prototype && cv->is_utf8()) Vesk_sv_utf8_upgrade_flags_grow(text, CONV_NO_ENCODING, 0);
    STRLEN name_length = text->cur();
    if (prototype) {
        text->append({"\0", 1});
        Vesk_sv_catpvn_flags(text, prototype->data(), prototype->size(),
                             cv->is_utf8() ? CONV_CAT_UTF8 : CONV_CAT_BYTES);
    }

    // The string was built apart because this call replaces the one that held the prototype.
    cv->set_text(text->pv_view(), text->is_utf8());
    if (prototype) {
        // The two lengths mark the parts. For the name "foo" and the prototype "$$" the string is
        // "foo", a NUL and "$$", 6 bytes: len becomes 7 and cur 3, so the prototype starts at cur
        // + 1 and has len - cur - 2 = 2 bytes.
        cv->len() = cv->cur() + 1;
        cv->cur() = name_length;
    } else {
        cv->clear_flags(SvFlag::STRING);
    }
    cv->sub_flags() |= CvFlag::AUTOLOAD;
}

// $AUTOLOAD is that of the package where the sub was defined.
static void set_autoload_variable(GV* autoload_glob, SV* package, std::string_view name, bool utf8) {
    // The sub's own glob leads to the defining package even when the sub was found through a cache
    // or an import. If Dog inherits AUTOLOAD from Animal, a call of Dog's missing bark sets
    // $Animal::AUTOLOAD to "Dog::bark".
    GV* home = autoload_glob->cv()->gv();
    HV* stash = home && home->stash() ? home->stash() : autoload_glob->stash();
    GV* gv = stash ? own_glob(stash, AUTOLOAD, 0, true) : nullptr;
    if (!gv) return;

    SV* variable = gv->ensure_sv();
    variable->assign(package, CONV_NO_STEAL);
    variable->append("::");
    // Set-magic is asked for in this last step, when the value is complete.
    Vesk_sv_catpvn_flags(variable, name.data(), name.size(), CONV_SET_MAGIC | (utf8 ? CONV_CAT_UTF8 : CONV_CAT_BYTES));
}

GV* Vesk_gv_autoload_pvn(SV* class_, const char* name, STRLEN length, U32 flags) {
    HV* stash = stash_if_any(class_);
    GV* gv = find_autoload(stash, {name, length});
    if (!gv) return nullptr;

    // The name may lie in the very variable that is about to be set.
    bool utf8 = flags & LOOKUP_UTF8;
    SV* method = mortal_string({name, length}, utf8);
    SV* package = name_of_class(class_);
    // For a plain function call an inherited AUTOLOAD is deprecated. It shows as a cached answer
    // in the class's own glob, or as a glob of another stash when the search has just found it.
    if (!(flags & AUTOLOAD_IS_METHOD) && (gv->gp()->CVGEN || gv->stash() != stash)) {
        keep_alive(gv);
        Vesk_ck_warner_d(WARN_DEPRECATED, "Use of inherited AUTOLOAD for non-method %-p::%-p() is deprecated", package,
                         method);
        // The warning may have run a handler that removed the sub.
        if (!as_glob(gv) || !gv->cv()) return nullptr;
    }
    if (gv->cv()->is_native()) pass_name_in_sub(gv->cv(), stash, method->pv_view(), utf8);
    set_autoload_variable(gv, package, method->pv_view(), utf8);
    return gv;
}

GV* Vesk_gv_autoload_pv(SV* class_, const char* name, U32 flags) {
    return Vesk_gv_autoload_pvn(class_, name, strlen(name), flags);
}

GV* Vesk_gv_autoload_sv(SV* class_, SV* name, U32 flags) {
    std::string_view text = name->text();
    return Vesk_gv_autoload_pvn(class_, text.data(), text.size(), flags | utf8_flag(name->is_utf8()));
}

// The stash Package::SUPER, which only caches. It inherits from the package so that it hears of every change.
static HV* S_gv_super_stash(HV* package) {
    if (!package || !package->name()) return nullptr;
    GV* gv = own_glob(package, "SUPER::", 0, true);
    if (!gv) return nullptr;
    HV* stash = gv->ensure_hv();
    // A name and an @ISA show that the stash was set up by an earlier call.
    if (stash->name() && stash->exists("ISA")) [[likely]]
        return stash;

    SV* name = mortal(Vesk_newSVpvf("%2p::SUPER", package->name()));
    // The name comes first: search_ancestors knows this stash by its suffix, and a lookup in a
    // nameless stash dies.
    Vesk_hv_name_set(stash, name->pv(), name->cur(), utf8_flag(name->is_utf8()));
    Vesk_av_push(own_glob(stash, "ISA", 0, true)->ensure_av(), Vesk_newSVhek(class_name(package)));
    // A list assignment that is under way would put off what the push reports.
    if (VK_delaymagic) Vesk_mro_isa_changed_in(stash);
    return stash;
}

static HV* stash_of_qualifier(std::string_view package, U32 utf8) {
    // A bare SUPER refers to the package being compiled, or at run time to that of the current
    // statement, not to the class of the object.
    if (package == "SUPER") return S_gv_super_stash(VK_curcop == &VK_compiling ? VK_curstash : VK_curcop->stash);
    if (package.ends_with(SUPER_SUFFIX)) return S_gv_super_stash(find_stash(without_super(package), utf8));
    return find_stash(package, utf8);
}

namespace {

struct MethodName {
    // Absent when the name has no separator, but present and empty for "::foo".
    std::optional<std::string_view> package;
    std::string_view method;
};

}  // namespace

static MethodName split_method_name(std::string_view name) {
    MethodName parts{.method = name};
    for (size_t i = 0; i < name.size(); i++) {
        bool colons = name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':';
        if (!colons && name[i] != '\'') continue;
        // The last separator wins, as each one overwrites both parts: "A::B::c" first gives "A"
        // and "B::c", then "A::B" and "c". An apostrophe separates too, a single colon does not.
        parts.package = name.substr(0, i);
        i += colons;
        parts.method = name.substr(i + 1);
    }
    return parts;
}

// A method that is only declared is autoloaded in the package that declared it.
static GV* autoload_declared(GV* gv) {
    CV* cv = gv->cv();
    // The sub's glob is used as its home just when it still holds this sub. An anonymous sub, or
    // one whose glob has since been given another, is autoloaded by the glob that was found.
    bool has_home = !cv->has_sub_flag(CvFlag::ANON) && as_glob(cv->gv()) && cv->gv()->cv() == cv;
    GV* home = has_home ? cv->gv() : gv;
    const hek* name = home->name();
    GV* autoload =
        Vesk_gv_autoload_pvn(home->stash(), name->bytes(), name->length, AUTOLOAD_IS_METHOD | utf8_flag_of(name));
    return autoload ? autoload : gv;
}

// Every handle is an IO::File, and that class is loaded when the first method is called on one.
static GV* load_handle_method(HV* stash, SV* method) {
    static constexpr char FILE[] = "IO/File.vm";
    // The entry in %INC limits this to a file that has not been loaded yet; after that a missing
    // method is reported at once.
    if (!is_named(stash, "IO::File") || VK_incgv->ensure_hv()->exists(FILE)) return nullptr;
    keep_alive(stash);
    Vesk_require_pv(FILE);
    return Vesk_gv_fetchmeth_sv(stash, method, CACHING, 0);
}

static GV* last_resort(SV* class_, const MethodName& name, bool utf8) {
    SV* method = mortal_string(name.method, utf8);
    // A stash here has a name, since the failed search before this would have died without one.
    if (HV* stash = stash_if_any(class_)) {
        if (GV* gv = load_handle_method(stash, method)) return gv;
        Vesk_croak("Can't locate object method \"%-p\" via package \"%2p\"", method, stash->name());
    }
    SV* package = name.package ? mortal_string(*name.package, utf8) : name_of_class(class_);
    Vesk_croak("Can't locate object method \"%-p\" via package \"%-p\" (perhaps you forgot to load \"%-p\"?)", method,
               package, package);
}

GV* Vesk_gv_fetchmethod_pvn_flags(SV* class_, const char* name, STRLEN length, U32 flags) {
    U32 utf8 = flags & LOOKUP_UTF8;
    MethodName parts = split_method_name({name, length});
    std::string_view method = parts.method;
    // A qualifier replaces the class altogether. If its package does not exist the class becomes
    // null, and the search is left with UNIVERSAL.
    if (parts.package) class_ = stash_of_qualifier(*parts.package, utf8);

    if (GV* gv = find_method(stash_if_any(class_), method, utf8)) [[likely]] {
        return flags & LOOKUP_AUTOLOAD && !gv->cv()->has_body() ? autoload_declared(gv) : gv;
    }
    // A missing import or unimport is no error and does not reach AUTOLOAD. The value returned is
    // the true constant and not a glob, so a caller has to tell it apart before using it as one.
    if (method == "import" || method == "unimport") return VK_sv_yes.as<GV>();
    if (flags & LOOKUP_AUTOLOAD) {
        if (GV* gv = Vesk_gv_autoload_pvn(class_, method.data(), method.size(), AUTOLOAD_IS_METHOD | utf8)) return gv;
    }
    return flags & LOOKUP_CROAK ? last_resort(class_, parts, utf8) : nullptr;
}

CV* qualified_method(SV* name) {
    U32 utf8 = utf8_flag(name->is_utf8());
    MethodName parts = split_method_name(name->text());
    // Unlike the general lookup, this gives up when there is no qualifier or the package is
    // unknown, without trying UNIVERSAL.
    HV* stash = parts.package ? stash_of_qualifier(*parts.package, utf8) : nullptr;
    GV* gv = stash ? find_method(stash, parts.method, utf8) : nullptr;
    return gv && gv->cv()->has_body() ? gv->cv() : nullptr;
}

GV* Vesk_gv_fetchmethod_pv_flags(SV* class_, const char* name, U32 flags) {
    return Vesk_gv_fetchmethod_pvn_flags(class_, name, strlen(name), flags);
}

GV* Vesk_gv_fetchmethod_sv_flags(SV* class_, SV* name, U32 flags) {
    std::string_view text = name->text();
    return Vesk_gv_fetchmethod_pvn_flags(class_, text.data(), text.size(), flags | utf8_flag(name->is_utf8()));
}

GV* Vesk_gv_fetchmethod_autoload(HV* stash, const char* name, bool autoload) {
    return Vesk_gv_fetchmethod_pv_flags(stash, name, autoload ? LOOKUP_AUTOLOAD : LOOKUP_EXISTING);
}

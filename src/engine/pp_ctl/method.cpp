// Finding the sub of a method call. The invocant is the first argument, just above the innermost mark.
#include "engine/pp_ctl/control.h"

[[noreturn]] static void croak_no_invocant(SV* method, const SV* invocant) {
    Vesk_croak("Can't call method \"%-p\" %s", method,
               invocant->is_defined() ? "without a package or object reference" : "on an undefined value");
}

// DOES is answered by a call of isa, with a marked name.
[[noreturn]] static void croak_unblessed(SV* method) {
    bool is_does = method->has_all(SvFlag::pPOK | SvFlag::SCREAM) && method->pv_view() == "isa";
    Vesk_croak("Can't call method \"%-p\" on unblessed reference", is_does ? mortal_string("DOES") : method);
}

// A glob that is not blessed itself stands for its handle.
static HV* class_of_object(SV* object, SV* method) {
    if (!object->is_blessed()) [[unlikely]] {
        object = io_of(object);
        if (!object || !object->is_blessed()) croak_unblessed(method);
    }
    return object->blessing();
}

static bool could_name_package(std::string_view name, bool utf8) {
    constexpr U8 FIRST_LEAD_BYTE = 0xC2;
    if (name.empty()) return false;
    const U8* first = as_bytes(name.data());
    return utf8 && *first >= FIRST_LEAD_BYTE && !in_bytes() ? Vesk__is_utf8__vesk_idstart(first)
                                                            : is_idfirst_l1(*first);
}

// The class that a name stands for: a stash, or the name again when there is none. A handle's name is replaced, on the
// stack, by a reference to its glob.
static SV* class_of_name(SV* invocant, SV* method) {
    if (!invocant->is_defined()) croak_no_invocant(method, invocant);
    std::string_view name = invocant->text(CONV_NONE);
    bool utf8 = invocant->is_utf8();
    if (HV* stash = cached_stash(invocant, name)) return stash;

    GV* gv = find_glob(name, utf8_flag(utf8), SvType::PVIO);
    if (IO* io = io_of(gv)) {
        VK_stack_base[top_mark() + 1] = mortal(Vesk_newRV(gv));
        return class_of_object(io, method);
    }
    if (!could_name_package(name, utf8)) croak_no_invocant(method, invocant);
    HV* stash = find_stash(name, utf8_flag(utf8));
    if (!stash) return invocant->has(SvFlag::POK) ? invocant : mortal_string(name, utf8);
    VK_stashcache->store(name, Vesk_newSViv(reinterpret_cast<IV>(stash)), utf8);
    return stash;
}

// One of the recent answers of the stash cache. The general path asks the same cache first, and so finds the same
// class: the cache is emptied whenever a handle is made or a named stash goes, so a handle of that name is never
// passed over.
HV* class_of_plain_name(const SV* invocant) {
    if ((invocant->FLAGS & (SvFlag::POK | SvFlag::ROK | SvFlag::GMG)) != SvFlag::POK) return nullptr;
    return recent_stash(VK_recent_stashes, invocant->pv_view(), invocant->is_utf8());
}

// Keys are shared, so the entry for a constant name is nearly always found by its address.
static HE* stash_entry(HV* stash, SV* name) {
    const hek* key = shared_key_of(name);
    if (HE* entry = stash->entry_by_address(key)) return entry;
    return stash->fetch_entry(name, false, key->hash);
}

// The class's own method, or an inherited one that is cached and still good; else null.
static CV* ready_method(HV* stash, SV* name) {
    HE* entry = stash_entry(stash, name);
    if (!entry || !entry->value || !entry->value->is_glob()) return nullptr;
    const GP* gp = entry->value->as<GV>()->gp();
    return gp && (gp->CVGEN == 0 || gp->CVGEN == method_generation(stash)) ? gp->CV : nullptr;
}

// The class takes its own place again when the site has one for it; else the oldest class makes room.
static SeenMethod& place_for(NAMED_METHOD_OP* site, HV* stash) {
    for (SeenMethod& seen : site->seen) {
        if (seen.seen_class == stash) return seen;
    }
    std::copy_backward(std::begin(site->seen), std::end(site->seen) - 1, std::end(site->seen));
    return site->seen[0];
}

static void remember_method(NAMED_METHOD_OP* site, HV* stash, CV* cv) {
    SeenMethod& seen = place_for(site, stash);
    seen.seen_class = stash;
    seen.seen_generation = call_site_generation(*mro_of(stash));
    seen.found = cv;
    seen.checked_at = any_class_generation();
}

// A class that the site has seen has its names and its generations, until its class data is freed.
bool still_knows_method_of(SeenMethod& seen, HV* stash) {
    const hv_aux* aux = stash->aux();
    const mro_meta* meta = aux ? aux->mro : nullptr;
    if (!meta || seen.seen_generation != call_site_generation(*meta)) return false;
    seen.checked_at = any_class_generation();
    return true;
}

// A call through SUPER, as a constructor makes one, looks for its method from the package of the statement, whatever
// the invocant's class. The last few such names are kept, each with its package and the sub it found, while no class
// has changed since; the slot is chosen by the package and the name's last byte, and a name too long to keep is looked
// for every time.
namespace {
struct SuperCall {
    static constexpr size_t ROOM = 19;
    static constexpr size_t SLOTS = 4;

    const HV* package;
    CV* found;
    U32 checked_at;
    U8 length;
    char text[ROOM];

    bool is(const HV* other, std::string_view name) const {
        return package == other && checked_at == any_class_generation() && length == name.size() &&
               same_bytes(text, name.data(), name.size());
    }
};
static_assert(sizeof(SuperCall) == 32);

std::array<SuperCall, SuperCall::SLOTS> super_calls;
}  // namespace

static SuperCall* super_call_slot(SV* method) {
    constexpr std::string_view SUPER_PREFIX = "SUPER::";
    if ((method->FLAGS & (SvFlag::POK | SvFlag::UTF8 | SvFlag::GMG)) != SvFlag::POK) return nullptr;
    std::string_view name = method->pv_view();
    if (!name.starts_with(SUPER_PREFIX) || name.size() > SuperCall::ROOM) return nullptr;
    size_t mix = reinterpret_cast<uintptr_t>(VK_curcop->stash) / alignof(HV) + static_cast<U8>(name.back());
    return &super_calls[mix % SuperCall::SLOTS];
}

// What a call through SUPER finds, from the slot while it stands; else null, and the general way looks.
static CV* super_method(SV* method) {
    SuperCall* slot = VK_curcop != &VK_compiling ? super_call_slot(method) : nullptr;
    if (!slot) return nullptr;
    std::string_view name = method->pv_view();
    if (slot->is(VK_curcop->stash, name)) return slot->found;
    CV* cv = qualified_method(method);
    if (!cv) return nullptr;
    *slot = {.package = VK_curcop->stash,
             .found = cv,
             .checked_at = any_class_generation(),
             .length = static_cast<U8>(name.size())};
    std::copy(name.begin(), name.end(), slot->text);
    return cv;
}

// `last_argument` is an index into the stack. Gives a sub, or &VK_sv_yes for an import method that may be skipped.
// A call site, when given, remembers a method that the class has ready.
static SV* S_method_resolve(SV* method, I32 last_argument, bool is_constant, NAMED_METHOD_OP* site = nullptr) {
    SV* invocant = last_argument > top_mark() ? VK_stack_base[top_mark() + 1] : nullptr;
    if (!invocant) [[unlikely]]
        Vesk_croak("Can't call method \"%-p\" on an undefined value", method);
    invocant->get_magic();
    SV* class_ = invocant->is_reference() ? class_of_object(invocant->rv(), method) : class_of_name(invocant, method);

    if (is_constant && class_->type() == SvType::PVHV) [[likely]] {
        if (CV* cv = ready_method(class_->as<HV>(), method)) {
            if (site) remember_method(site, class_->as<HV>(), cv);
            return cv;
        }
    }
    if (CV* cv = super_method(method)) return cv;
    GV* found = Vesk_gv_fetchmethod_sv_flags(class_, method, LOOKUP_AUTOLOAD | LOOKUP_CROAK);
    return found && found->is_glob() ? static_cast<SV*>(found->cv()) : found;
}

OP* Vesk_pp_method() {
    SV* method = or_undef(*VK_stack_sp);
    SV* code =
        method->is_reference_to(SvType::PVCV) ? method->rv() : S_method_resolve(method, stack_height() - 1, false);
    return Stack().finish(code);
}

SV* resolve_named_method(NAMED_METHOD_OP* site) {
    return S_method_resolve(site->sv, stack_height(), site->sv->is_shared_key(), site);
}

OP* Vesk_pp_method_named() { return Stack().finish_push(named_method_of(VK_op)); }

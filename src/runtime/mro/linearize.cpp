// A class's resolution record, the registry of algorithms, and the built-in depth-first linearisation.
#include "runtime/internal.h"

// Works out the order in which a class and its ancestors are searched, and caches it in the
// class's record. A request enters at Vesk_mro_get_linear_isa, which runs the algorithm that the
// record points to; the depth-first one recurses through the parents and stores its list with
// Vesk_mro_set_private_data. Each class also gets a set of its ancestors, kept in the record's ISA
// field. Algorithms are found by name in VK_registered_mros, so one must be registered before
// Vesk_mro_set_mro can select it.
HV* VK_registered_mros;

// A class in a cycle has no cached order yet when it is reached again, so this limit is what ends
// the recursion. The class asked about is level 0; level 100 still passes and 101 croaks.
static constexpr U32 MAX_INHERITANCE_DEPTH = 100;

static AV* S_mro_linearize_dfs(HV* stash, U32 level);
static constexpr mro_algorithm DEPTH_FIRST{S_mro_linearize_dfs, "dfs", 3, 0, 0};

mro_meta* Vesk_mro_meta_init(HV* stash) {
    mro_meta* meta = allocate<mro_meta>();
    *meta = {.CACHE_GEN = 1, .PKG_GEN = 1, .MRO_WHICH = &DEPTH_FIRST};
    return Vesk_hv_aux(stash)->mro = meta;
}

// Gives the address of the value's slot, not the value. Null means an absent key for a fetch and a
// failure for a store.
static SV** access_by_algorithm(HV* hv, const mro_algorithm* algorithm, U32 action, SV* value) {
    return static_cast<SV**>(Vesk_hv_common(hv, nullptr, algorithm->name, algorithm->length, algorithm->flags,
                                            action | HV_ACT_RETURN_SLOT, value, algorithm->hash));
}

SV* Vesk_mro_get_private_data(mro_meta* meta, const mro_algorithm* algorithm) {
    bool is_current = algorithm == meta->MRO_WHICH;
    if (is_current && meta->MRO_LINEAR_CURRENT) return meta->MRO_LINEAR_CURRENT;
    SV** data =
        meta->MRO_LINEAR_ALL ? access_by_algorithm(meta->MRO_LINEAR_ALL, algorithm, HV_ACT_FETCH, nullptr) : nullptr;
    if (!data) return nullptr;
    // Refills the shortcut that Vesk_mro_set_mro emptied. It takes no reference, because the hash
    // already owns the data.
    if (is_current) meta->MRO_LINEAR_CURRENT = *data;
    return *data;
}

static void store_by_algorithm(mro_meta* meta, const mro_algorithm* algorithm, SV* data) {
    if (access_by_algorithm(meta->MRO_LINEAR_ALL, algorithm, HV_ACT_STORE, data)) return;
    Vesk_croak("panic: hv_store() failed in set_mro_private_data() for '%.*s' %d", algorithm->length, algorithm->name,
               algorithm->flags);
}

// From now on the hash owns the data of every algorithm.
static void make_room_for_other_algorithms(mro_meta* meta) {
    if (meta->MRO_LINEAR_ALL) return;
    meta->MRO_LINEAR_ALL = new_hash();
    meta->MRO_LINEAR_ALL->fields().MAX = 1;
    // The record's reference passes to the hash without a new count. From here MRO_LINEAR_CURRENT
    // only borrows, and releasing both would free the data twice.
    if (meta->MRO_LINEAR_CURRENT) store_by_algorithm(meta, meta->MRO_WHICH, meta->MRO_LINEAR_CURRENT);
}

// Takes over the caller's reference to `data`. While the class has used a single algorithm the
// record itself holds it; otherwise the hash does, and MRO_LINEAR_CURRENT is just a quick way to
// it.
SV* Vesk_mro_set_private_data(mro_meta* meta, const mro_algorithm* algorithm, SV* data) {
    bool is_current = algorithm == meta->MRO_WHICH;
    if (is_current && !meta->MRO_LINEAR_ALL) {
        replace_and_release(meta->MRO_LINEAR_CURRENT, data);
        return data;
    }
    make_room_for_other_algorithms(meta);
    if (is_current) meta->MRO_LINEAR_CURRENT = data;
    store_by_algorithm(meta, algorithm, data);
    return data;
}

void Vesk_mro_register(const mro_algorithm* algorithm) {
    if (!VK_registered_mros) VK_registered_mros = new_hash();
    // Only the address is kept, so the algorithm's record must outlive the registry.
    SV* address = Vesk_newSVuv(reinterpret_cast<UV>(algorithm));
    if (access_by_algorithm(VK_registered_mros, algorithm, HV_ACT_STORE, address)) return;
    release(address);
    Vesk_croak("panic: hv_store() failed in mro_register() for '%.*s' %d", algorithm->length, algorithm->name,
               algorithm->flags);
}

const mro_algorithm* Vesk_mro_get_from_name(SV* name) {
    HE* entry = VK_registered_mros ? VK_registered_mros->fetch_entry(name) : nullptr;
    return entry ? reinterpret_cast<const mro_algorithm*>(entry->value->unsigned_integer()) : nullptr;
}

void Vesk_mro_set_mro(mro_meta* meta, SV* name) {
    const mro_algorithm* algorithm = Vesk_mro_get_from_name(name);
    if (!algorithm) Vesk_croak("Invalid mro name: '%-p'", name);
    if (algorithm == meta->MRO_WHICH) return;

    // The hash must take ownership of the current order before the pointer is cleared below, or
    // the order would leak. Switching back later then finds it again.
    if (meta->MRO_LINEAR_CURRENT) make_room_for_other_algorithms(meta);
    meta->MRO_WHICH = algorithm;
    meta->MRO_LINEAR_CURRENT = nullptr;
    // Methods cached under the old order may now resolve differently, so they have to count as
    // stale.
    raise_class_generation(meta->CACHE_GEN);
    Vesk_hv_clear(meta->MRO_NEXTMETHOD);
}

// The set is a restricted hash, so it is only ever asked with exists().
static void install_membership_set(mro_meta* meta, HV* set, const hek* own_name) {
    // The class itself and UNIVERSAL count as members even where the order does not list
    // UNIVERSAL. Both must go in before the set is made read-only.
    set->store(own_name->text(), retain(&VK_sv_undef), own_name->is_utf8());
    set->store("UNIVERSAL", retain(&VK_sv_undef));
    set->set_flags(SvFlag::READONLY);
    replace_and_release(meta->ISA, retain(set));
}

// A new value that belongs to the temporaries without being marked so, since it will outlive them.
template <class Value>
static Value* provisional(Value* sv) {
    push_temporary(sv);
    return sv;
}

// A class that is reached again keeps its first place.
static void append_if_new(AV* order, HV* set, SV* name) {
    if (set->exists(name)) return;
    Vesk_av_push(order, Vesk_newSVhek(set->store_entry(name, retain(&VK_sv_undef))->key));
}

static void append_parent(AV* order, HV* set, SV* parent_name, U32 level) {
    // A parent whose package does not exist is still listed by name, without creating the package.
    // As an example, A has parents B and C, which both inherit from D: B brings B and D, C then
    // adds only itself, and the order is A, B, D, C.
    HV* parent = Vesk_gv_stashsv(parent_name, LOOKUP_EXISTING);
    if (!parent) return append_if_new(order, set, parent_name);
    for (SV* name : S_mro_linearize_dfs(parent, level + 1)->elements()) append_if_new(order, set, name);
}

static AV* S_mro_linearize_dfs(HV* stash, U32 level) {
    const hek* name = class_name(stash);
    if (!name) Vesk_croak("Can't linearize anonymous symbol table");
    if (level > MAX_INHERITANCE_DEPTH) Vesk_croak("Recursive inheritance detected in package '%2p'", name);
    if (SV* cached = Vesk_mro_get_private_data(mro_of(stash), &DEPTH_FIRST)) return cached->as<AV>();

    // A croak deeper in the recursion skips the rest of this function, so the temporaries hold the
    // unfinished list and set and will release them.
    AV* order = provisional(new_array());
    HV* set = provisional(new_hash());
    SV* own_name = Vesk_newSVhek(name);
    Vesk_av_push(order, own_name);

    GV* isa_glob = as_glob(stash->fetch("ISA"));
    if (AV* parents = isa_glob ? isa_glob->av() : nullptr) {
        // An element is undefined between its creation and its assignment, and both are reported as changes.
        for (I32 i = 0; i <= parents->fill(); i++) {
            SV* parent = parents->array()[i];
            if (parent && parent->is_defined()) append_parent(order, set, parent, level);
        }
    }

    order->set_flags(SvFlag::READONLY);
    if (class_name(stash)) install_membership_set(mro_of(stash), set, class_name(stash));
    // The extra reference belongs to the cache, since the one held by the temporaries goes away
    // with them.
    return Vesk_mro_set_private_data(mro_of(stash), &DEPTH_FIRST, retain(order))->as<AV>();
}

// Another algorithm may know the class under one of its other names.
static AV* with_own_name_first(AV* order, const hek* name) {
    SV* own_name = mortal(Vesk_newSVhek(name));
    // The algorithm's list may be its cached one, so it is not changed; a longer copy that shares
    // its elements is returned instead.
    if (order->fill() >= 0 && Vesk_sv_eq_flags(order->array()[0], own_name, CONV_GET_MAGIC)) return order;
    AV* longer = mortal(new_array());
    Vesk_av_push(longer, Vesk_newSVhek(name));
    for (SV* element : order->elements()) Vesk_av_push(longer, retain(element));
    return longer;
}

AV* Vesk_mro_get_linear_isa(HV* stash) {
    if (!stash->aux()) Vesk_croak("Can't linearize anonymous symbol table");
    const mro_algorithm* algorithm = mro_of(stash)->MRO_WHICH;
    if (!algorithm) Vesk_croak("panic: invalid MRO!");

    AV* order = algorithm->resolve(stash, 0);
    const hek* name = class_name(stash);
    if (!name) return order;
    if (algorithm != &DEPTH_FIRST) order = with_own_name_first(order, name);
    // The depth-first algorithm installs the set itself. For one that does not, it is built here
    // from the final order, so that it agrees with the list.
    if (!mro_of(stash)->ISA) {
        HV* set = provisional(new_hash());
        for (SV* element : order->elements()) set->store_entry(element, retain(&VK_sv_undef));
        install_membership_set(mro_of(stash), set, name);
    }
    return order;
}

static void XS_mro_method_changed_in(CV* cv) {
    NativeCall call(cv, 1, 1, "classname");
    HV* stash = Vesk_gv_stashsv(call[0], LOOKUP_EXISTING);
    if (!stash) Vesk_croak("No such class: '%-p'!", call[0]);
    Vesk_mro_method_changed_in(stash);
    call.give_nothing();
}

void Vesk_boot_core_mro() {
    // Vesk_mro_set_mro looks only in the registry, so without this a class could not be switched
    // back to "dfs" by name.
    Vesk_mro_register(&DEPTH_FIRST);
    Vesk_newXS_flags("mro::method_changed_in", XS_mro_method_changed_in, "mro", "$", 0);
}

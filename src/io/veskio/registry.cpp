// Kinds of layer by name: lists of layers, the registry, the text that names a stack, and the default stack.
#include "io/veskio/internal.h"
#include "vesk/vesk.h"

VeskIO_list* VK_known_layers;
VeskIO_list* VK_def_layerlist;
bool VK_in_load_module;

static constexpr const char* QUIET_WARN_HOOK = "VeskIO::Layer::NoWarnings";

// ---- Lists

static std::span<VeskIO_list::Pair> pairs_of(const VeskIO_list* list) {
    return list ? std::span(list->items, list->count) : std::span<VeskIO_list::Pair>();
}

VeskIO_list* VeskIO_list_alloc() {
    auto* list = allocate_zeroed<VeskIO_list>();
    list->refcount = 1;
    return list;
}

void VeskIO_list_push(VeskIO_list* list, const VeskIO_function_table* tab, SV* arg) {
    constexpr I32 step = 8;
    if (list->count == list->allocated) {
        list->allocated += step;
        list->items = list->items ? reallocate(list->items, list->allocated) : allocate<VeskIO_list::Pair>(step);
    }
    list->items[list->count++] = {tab, retain(arg)};
}

void VeskIO_list_free(VeskIO_list* list) {
    if (!list || --list->refcount > 0) return;
    for (auto& pair : pairs_of(list)) release(pair.arg);
    if (list->items) Vesk_mfree(list->items);
    Vesk_mfree(list);
}

VeskIO_list* VeskIO_clone_list(VeskIO_list* list) {
    VeskIO_list* copy = VeskIO_list_alloc();
    for (auto& pair : pairs_of(list)) VeskIO_list_push(copy, pair.tab, pair.arg);
    return copy;
}

SV* VeskIO_arg_fetch(VeskIO_list* list, IV n) { return n >= 0 && n < list->count ? list->items[n].arg : &VK_sv_undef; }

const VeskIO_function_table* VeskIO_layer_fetch(VeskIO_list* list, IV n, const VeskIO_function_table* fallback) {
    if (n >= 0 && n < list->count) {
        VeskIO_debug("Layer %ld is %s\n", static_cast<long>(n), list->items[n].tab->name);
        return list->items[n].tab;
    }
    if (!fallback) Vesk_croak("panic: VeskIO layer array corrupt");
    return fallback;
}

// ---- The registry

void VeskIO_define_layer(const VeskIO_function_table* tab) {
    if (!VK_known_layers) VK_known_layers = VeskIO_list_alloc();
    VeskIO_list_push(VK_known_layers, tab, nullptr);
    VeskIO_debug("define %s %p\n", tab->name, tab);
}

// Loading needs the compiler, and a whole default stack to read the module through.
static bool can_load_layers() { return VK_subname && VK_def_layerlist && VK_def_layerlist->count >= 2; }

// The module runs on a stack of its own, so that the op that asked for the layer keeps its operands.
static void load_layer_module(std::string_view name) {
    if (VK_in_load_module) Vesk_croak("Recursive call to Vesk_load_module in VeskIO_find_layer");
    CV* quiet = Vesk_get_cv(QUIET_WARN_HOOK, LOOKUP_EXISTING);
    enter_scope();
    if (quiet) {
        save_counted_slot(VK_warnhook);
        VK_warnhook = retain(quiet);
    }
    set_for_scope(VK_in_load_module, true);
    Vesk_push_stackinfo(StackinfoType::require);
    Vesk_load_module(0, new_string("VeskIO"), nullptr, new_string(name), nullptr);
    Vesk_pop_stackinfo();
    leave_scope();
}

const VeskIO_function_table* VeskIO_find_layer(const char* name, STRLEN length, int load) {
    if (static_cast<ssize_t>(length) <= 0) length = strlen(name);
    std::string_view wanted(name, length);
    for (auto& pair : pairs_of(VK_known_layers)) {
        if (pair.tab->name != wanted) continue;
        VeskIO_debug("%.*s => %p\n", static_cast<int>(length), name, pair.tab);
        return pair.tab;
    }
    if (load && can_load_layers()) {
        load_layer_module(wanted);
        return VeskIO_find_layer(name, length, false);
    }
    VeskIO_debug("Cannot find %.*s\n", static_cast<int>(length), name);
    return nullptr;
}

// ---- The text that names layers

// The parenthesis that matches the one at `open`, or null.
static const char* closing_parenthesis(const char* open) {
    int depth = 0;
    for (const char* s = open; *s; s++) {
        if (*s == '\\' && s[1]) {
            s++;
        } else if (*s == '(') {
            depth++;
        } else if (*s == ')' && --depth == 0) {
            return s;
        }
    }
    return nullptr;
}

// Appends the layer whose name starts at `name` and returns the text behind it; null after a warning.
static const char* parse_layer(VeskIO_list* list, const char* name) {
    if (!is_idfirst(*name)) {
        char quote = *name == '\'' ? '"' : '\'';
        Vesk_ck_warner(WARN_LAYER, "Invalid separator character %c%c%c in VeskIO layer specification %s", quote, *name,
                       quote, name);
        errno = EINVAL;
        return nullptr;
    }
    const char* name_end = name;
    while (is_word(*name_end)) name_end++;

    const char* close = *name_end == '(' ? closing_parenthesis(name_end) : nullptr;
    if (*name_end == '(' && !close) {
        Vesk_ck_warner(WARN_LAYER, "Argument list not closed for VeskIO layer \"%.*s\"", strlen(name), name);
        return nullptr;
    }
    const VeskIO_function_table* tab = VeskIO_find_layer(name, name_end - name, true);
    if (!tab) {
        Vesk_ck_warner(WARN_LAYER, "Unknown VeskIO layer \"%.*s\"", name_end - name, name);
        return nullptr;
    }
    SV* arg = close ? new_string({name_end + 1, close}) : nullptr;
    VeskIO_list_push(list, tab, or_undef(arg));
    release(arg);
    return close ? close + 1 : name_end;
}

int VeskIO_parse_layers(VeskIO_list* list, const char* layers) {
    if (!layers) return 0;
    do {
        while (is_space(*layers) || *layers == ':') layers++;
        if (!*layers) return 0;
    } while ((layers = parse_layer(list, layers)));
    return -1;
}

// ---- The default stack

void VeskIO_default_buffer(VeskIO_list* list) {
    VeskIO_debug("Pushing %s\n", VeskIO_crlf.name);
    VeskIO_list_push(list, &VeskIO_crlf, &VK_sv_undef);
}

VeskIO_list* VeskIO_default_layers() {
    if (!VK_def_layerlist) {
        VK_def_layerlist = VeskIO_list_alloc();
        for (auto* tab : {&VeskIO_unix, &VeskIO_raw, &VeskIO_veskio, &VeskIO_stdio, &VeskIO_crlf, &VeskIO_utf8,
                          &VeskIO_remove, &VeskIO_byte}) {
            VeskIO_define_layer(tab);
        }
        VeskIO_list_push(VK_def_layerlist, &VeskIO_unix, &VK_sv_undef);
        if (!VK_tainting) VeskIO_parse_layers(VK_def_layerlist, getenv("VESKIO"));
    }
    if (VK_def_layerlist->count < 2) VeskIO_default_buffer(VK_def_layerlist);
    return VK_def_layerlist;
}

const VeskIO_function_table* VeskIO_default_layer(I32 n) {
    VeskIO_list* list = VeskIO_default_layers();
    return VeskIO_layer_fetch(list, n < 0 ? n + list->count : n, &VeskIO_stdio);
}

// ---- The package VeskIO::Layer

SV* VeskIO_tab_sv(const VeskIO_function_table* tab) {
    SV* reference = Vesk_newRV_noinc(Vesk_newSViv(reinterpret_cast<IV>(tab)));
    return Vesk_sv_bless(reference, find_stash("VeskIO::Layer", LOOKUP_ADD));
}

static void XS_VeskIO__Layer__find(CV*) {
    NativeCall call;
    if (call.count() < 2) Vesk_croak("Usage class->find(name[,load])");
    bool load = call.count() > 2 && call[2]->truth();
    std::string_view name = call[1]->text();
    const VeskIO_function_table* tab = VeskIO_find_layer(name.data(), name.size(), load);
    call.give(tab ? mortal(VeskIO_tab_sv(tab)) : &VK_sv_undef);
}

static void XS_VeskIO__Layer__NoWarnings(CV*) {
    NativeCall call;
    if (call.count() > 0) VeskIO_debug("warning:%s\n", call[0]->c_str());
    call.give_nothing();
}

void Vesk_boot_core_VeskIO() {
    Vesk_newXS("VeskIO::Layer::find", XS_VeskIO__Layer__find, __FILE__);
    Vesk_newXS(QUIET_WARN_HOOK, XS_VeskIO__Layer__NoWarnings, __FILE__);
}

// Building a stream's stack of layers: the open that every other open goes through, and changes to an open stream.
#include <algorithm>

#include "io/veskio/internal.h"
#include "vesk/vesk.h"

const char* Vesk_VeskIO_context_layers(const char* mode) {
    bool input = !mode || *mode == 'r';
    if (!VK_curcop || !VK_curcop->has_hint(input ? Hint::LEXICAL_IO_IN : Hint::LEXICAL_IO_OUT)) return nullptr;
    std::string_view key = input ? "open<" : "open>";
    SV* layers = Vesk_refcounted_he_fetch_pvn(VK_curcop->hints_hash, key.data(), key.size(), 0, 0);
    return layers->is_defined() ? layers->c_str() : nullptr;
}

// Parsing may die, in a warning or in a module.
static void free_list_at_scope_end(VeskIO_list* list) {
    call_at_scope_end([](void* pointer) { VeskIO_list_free(static_cast<VeskIO_list*>(pointer)); }, list);
}

static bool is_plain_scalar(const SV* sv) {
    return sv->type() < SvType::PVAV && (!sv->is_glob() || sv->has(SvFlag::FAKE));
}

// The layer that opens a reference to something other than a scalar, when a module has defined one.
static const VeskIO_function_table* layer_for_container(const SV* referent) {
    switch (referent->type()) {
        case SvType::PVGV: return VeskIO_find_layer("Glob", 0, false);
        case SvType::PVAV: return VeskIO_find_layer("Array", 0, false);
        case SvType::PVHV: return VeskIO_find_layer("Hash", 0, false);
        case SvType::PVCV: return VeskIO_find_layer("Code", 0, false);
        default: return nullptr;
    }
}

// The layers at the bottom of the stack, as a reference that the caller owns.
static VeskIO_list* starting_layers(SV* target) {
    const VeskIO_function_table* tab = nullptr;
    if (target && target->is_reference() && !target->rv()->is_blessed()) {
        SV* referent = target->rv();
        if (!is_plain_scalar(referent)) {
            tab = layer_for_container(referent);
        } else if (!(tab = VeskIO_find_layer("scalar", 0, true))) {
            Vesk_ck_warner(WARN_LAYER, "Unknown VeskIO layer \"scalar\"");
            errno = ENOENT;
            return nullptr;
        }
    }
    if (!tab) {
        VeskIO_default_layers()->refcount++;
        return VK_def_layerlist;
    }
    VeskIO_list* list = VeskIO_list_alloc();
    VeskIO_list_push(list, tab, &VK_sv_undef);
    return list;
}

VeskIO_list* VeskIO_resolve_layers(const char* layers, const char* mode, int arg_count, SV** args) {
    VeskIO_default_layers();
    VeskIO_stdstreams();
    VeskIO_list* start = starting_layers(arg_count > 0 ? args[0] : nullptr);
    if (!layers || !*layers) layers = Vesk_VeskIO_context_layers(mode);
    if (!start || !layers || !*layers) return start;

    VeskIO_list* list = VeskIO_clone_list(start);
    VeskIO_list_free(start);
    enter_scope();
    free_list_at_scope_end(list);
    bool parsed = VeskIO_parse_layers(list, layers) == 0;
    if (parsed) list->refcount++;
    leave_scope();
    return parsed ? list : nullptr;
}

int VeskIO_apply_layera(VeskIO* f, const char* mode, VeskIO_list* list, IV first, IV end) {
    for (IV n = first; n < end; n++) {
        if (!VeskIO_push(f, VeskIO_layer_fetch(list, n, nullptr), mode, VeskIO_arg_fetch(list, n))) return -1;
    }
    return 0;
}

int VeskIO_apply_layers(VeskIO* f, const char* mode, const char* layers) {
    if (!f || !layers) return 0;
    enter_scope();
    if (VK_errgv) Vesk_save_scalar(VK_errgv);
    VeskIO_list* list = VeskIO_list_alloc();
    free_list_at_scope_end(list);
    int result = VeskIO_parse_layers(list, layers) == 0 ? VeskIO_apply_layera(f, mode, list, 0, list->count) : -1;
    leave_scope();
    return result;
}

static SV* argument_of(VeskIO* f) {
    const VeskIO_function_table* tab = (*f)->tab;
    return tab && tab->getarg ? tab->getarg(f, nullptr, 0) : nullptr;
}

// The stack that an open stream has. Input that was pushed back belongs to the old file.
static VeskIO_list* layers_to_reopen(VeskIO* f) {
    while ((*f)->tab == &VeskIO_pending) VeskIO_pop(f);
    VeskIO_list* list = VeskIO_list_alloc();
    for (; VeskIO_is_valid(f); f = (*f)->lower()) {
        SV* arg = argument_of(f);
        VeskIO_list_push(list, (*f)->tab, or_undef(arg));
        release(arg);
    }
    std::reverse(list->items, list->items + list->count);
    return list;
}

static VeskIO* open_temporary(const char* layers, const char* mode) {
    VeskIO* f = VeskIO_tmpfile();
    if (!layers || !*layers) layers = Vesk_VeskIO_context_layers(mode);
    // The file is open for reading and writing, whatever the mode says.
    if (VeskIO_apply_layers(f, nullptr, layers) == 0) return f;
    Vesk_VeskIO_close(f);
    return nullptr;
}

VeskIO* VeskIO_openn(const char* layers, const char* mode, int fd, int open_flags, int permissions, VeskIO* f,
                     int arg_count, SV** args) {
    if (!f && arg_count == 1 && args[0] == &VK_sv_undef) return open_temporary(layers, mode);

    VeskIO_list* list = VeskIO_is_valid(f) ? layers_to_reopen(f) : VeskIO_resolve_layers(layers, mode, arg_count, args);
    if (!list) return nullptr;

    // The highest layer that can open does so, through those below it; the rest are pushed afterwards.
    IV n = list->count - 1;
    while (n >= 0 && !list->items[n].tab->open) n--;
    if (n >= 0) {
        const VeskIO_function_table* tab = VeskIO_layer_fetch(list, n, nullptr);
        if (arg_count > 1 && !(tab->kind & LayerKind::SEVERAL_ARGUMENTS)) {
            VeskIO_list_free(list);
            Vesk_croak("More than one argument to open(,':%s')", tab->name);
        }
        VeskIO_debug("openn(%s,'%s','%s',%d,%x,%o,%p,%d,%p)\n", tab->name, or_null_text(layers), mode, fd, open_flags,
                     permissions, f, arg_count, args);
        f = tab->open(tab, list, n, mode, fd, open_flags, permissions, f, arg_count, args);
        if (f && VeskIO_apply_layera(f, mode, list, n + 1, list->count) != 0) {
            Vesk_VeskIO_close(f);
            f = nullptr;
        }
    }
    VeskIO_list_free(list);
    return f;
}

static bool start_text_mode(VeskIO* f) {
    while (VeskIO_is_valid(f) && !((*f)->tab->kind & LayerKind::CAN_CRLF)) f = (*f)->lower();
    if (!VeskIO_is_valid(f)) return false;
    if (!(*f)->has(F_CRLF)) Vesk_VeskIO_flush(f);
    (*f)->flags |= F_CRLF;
    return true;
}

int VeskIO_binmode(VeskIO* f, int type, int open_flags, const char* layers) {
    VeskIO_debug("VeskIO_binmode f=%p %s %c %x %s\n", f, top_kind_name(f), type, open_flags, or_null_text(layers));
    if (layers) return VeskIO_apply_layers(f, nullptr, layers) == 0;
    if (open_flags & host::OPEN_BINARY) return VeskIO_push(f, &VeskIO_raw, nullptr, nullptr) != nullptr;
    return start_text_mode(f);
}

AV* VeskIO_get_layers(VeskIO* f) {
    AV* inventory = new_array();
    if (!VeskIO_is_valid(f)) return inventory;
    for (; *f; f = (*f)->lower()) {
        const VeskIO_function_table* tab = (*f)->tab;
        SV* arg = argument_of(f);
        Vesk_av_push(inventory, tab && tab->name ? new_string(tab->name) : Vesk_newSV(0));
        Vesk_av_push(inventory, arg ? arg : Vesk_newSV(0));
        Vesk_av_push(inventory, Vesk_newSViv((*f)->flags));
    }
    return inventory;
}

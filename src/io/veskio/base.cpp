// The methods that most kinds of layer share, and the pseudo-layers pop, raw, utf8 and bytes.
#include <algorithm>

#include "io/veskio/internal.h"
#include "vesk/vesk.h"

static bool apply_mode(VeskIO_layer* layer, const char* mode) {
    switch (*mode++) {
        case 'r': layer->flags |= F_CANREAD; break;
        case 'w': layer->flags |= F_CANWRITE | F_TRUNCATE; break;
        case 'a': layer->flags |= F_CANWRITE | F_APPEND; break;
        default: return false;
    }
    for (; *mode; mode++) {
        switch (*mode) {
            case '+': layer->flags |= F_CANREAD | F_CANWRITE; break;
            case 'b': layer->flags &= ~F_CRLF; break;
            case 't': layer->flags |= F_CRLF; break;
            default: return false;
        }
    }
    return true;
}

int VeskIOBase_pushed(VeskIO* f, const char* mode, SV*, const VeskIO_function_table* tab) {
    VeskIO_layer* layer = *f;
    layer->flags &= ~ACCESS_FLAGS;
    if (tab && tab->set_ptrcnt) layer->flags |= F_FASTGETS;
    if (mode) return apply_mode(layer, skip_mode_prefix(mode)) ? 0 : fail_with(EINVAL);
    if (layer->next) layer->flags |= layer->next->flags & ACCESS_FLAGS;
    return 0;
}

char* VeskIO_modestr(VeskIO* f, char* buffer) {
    char* mode = buffer;
    if (VeskIO_is_valid(f)) {
        const VeskIO_layer* layer = *f;
        if (layer->has(F_APPEND)) {
            *mode++ = 'a';
            if (layer->has(F_CANREAD)) *mode++ = '+';
        } else if (layer->has(F_CANREAD)) {
            *mode++ = 'r';
            if (layer->has(F_CANWRITE)) *mode++ = '+';
        } else if (layer->has(F_CANWRITE)) {
            *mode++ = 'w';
        }
        if (!layer->has(F_CRLF)) *mode++ = 'b';
    }
    *mode = '\0';
    return buffer;
}

int VeskIO_intmode2str(int open_flags, char* mode, int* writing) {
    int access = open_flags & O_ACCMODE;
    if (writing) *writing = access != O_RDONLY;

    const char* letters = "r";
    if (access != O_RDONLY && (open_flags & O_APPEND)) {
        letters = access == O_WRONLY ? "a" : "a+";
    } else if (access != O_RDONLY) {
        letters = access == O_WRONLY ? "w" : "r+";
    }
    strcpy(stpcpy(mode, letters), open_flags & host::OPEN_BINARY ? "b" : "");

    if (access == O_RDONLY) return IoType::READ;
    return access == O_WRONLY ? IoType::WRITE : IoType::READ_WRITE;
}

int VeskIOBase_popped(VeskIO*) { return 0; }
int VeskIOBase_noop_ok(VeskIO*) { return 0; }
int VeskIOBase_noop_fail(VeskIO*) { return -1; }
int VeskIOBase_fileno(VeskIO* f) { return VeskIO_is_valid(f) ? Vesk_VeskIO_fileno((*f)->lower()) : -1; }
int VeskIOBase_eof(VeskIO* f) { return !VeskIO_is_valid(f) || (*f)->has(F_EOF); }
int VeskIOBase_error(VeskIO* f) { return !VeskIO_is_valid(f) || (*f)->has(F_ERROR); }
SV* VeskIO_sv_dup(SV* sv) { return sv ? Vesk_newSVsv(sv) : nullptr; }

void VeskIOBase_clearerr(VeskIO* f) {
    if (!VeskIO_is_valid(f)) return;
    (*f)->flags &= ~(F_EOF | F_ERROR);
    if ((*f)->next) Vesk_VeskIO_clearerr((*f)->lower());
}

void VeskIOBase_setlinebuf(VeskIO* f) {
    if (VeskIO_is_valid(f)) (*f)->flags |= F_LINEBUF;
}

int VeskIOBase_binmode(VeskIO* f) {
    if (!VeskIO_is_valid(f)) return -1;
    if ((*f)->tab->kind & LayerKind::RAW) {
        (*f)->flags &= ~F_UTF8;
    } else {
        VeskIO_pop(f);
    }
    return 0;
}

ssize_t VeskIOBase_read(VeskIO* f, void* buffer, size_t count) {
    if (!VeskIO_is_valid(f)) return 0;
    if (!(*f)->has(F_CANREAD)) {
        (*f)->flags |= F_ERROR;
        errno = EBADF;
        return 0;
    }
    size_t done = 0;
    while (done < count) {
        ssize_t available = Vesk_VeskIO_get_cnt(f);
        if (available <= 0) {
            if (Vesk_VeskIO_fill(f) != 0) break;
            continue;
        }
        size_t taken = std::min<size_t>(available, count - done);
        char* data = Vesk_VeskIO_get_ptr(f);
        memcpy(static_cast<char*>(buffer) + done, data, taken);
        Vesk_VeskIO_set_ptrcnt(f, data + taken, available - taken);
        done += taken;
    }
    return done;
}

ssize_t VeskIOBase_unread(VeskIO* f, const void* data, size_t count) {
    int saved_errno = errno;
    I64 position = Vesk_VeskIO_tell(f);
    errno = saved_errno;
    if (count == 0 || !VeskIO_push(f, &VeskIO_pending, "r", nullptr)) return 0;
    VeskIO_self<VeskIOBuf>(f)->position = position;
    return VeskIOBuf_unread(f, data, count);
}

int VeskIOBase_close(VeskIO* f) {
    if (!VeskIO_is_valid(f)) return fail_with(EBADF);
    constexpr U32 in_use = F_CANREAD | F_CANWRITE | F_OPEN;
    int result = Vesk_VeskIO_flush(f);
    (*f)->flags &= ~in_use;
    for (f = (*f)->lower(); *f; f = (*f)->lower()) {
        if ((*f)->tab && (*f)->tab->close) return (*f)->tab->close(f) == 0 ? result : -1;
        (*f)->flags &= ~in_use;
    }
    return result;
}

VeskIO* VeskIOBase_dup(VeskIO* f, VeskIO* old, void* clone_param, int flags) {
    if (VeskIO* lower = (*old)->lower(); VeskIO_is_valid(lower)) {
        VeskIO_dup_method* dup = (*lower)->tab->dup ? (*lower)->tab->dup : VeskIOBase_dup;
        f = dup(f, lower, clone_param, flags);
    }
    if (!f) return nullptr;

    const VeskIO_function_table* tab = (*old)->tab;
    VeskIO_debug("VeskIOBase_dup %s f=%p o=%p param=%p\n", top_kind_name(old), f, old, clone_param);
    SV* arg = tab->getarg ? tab->getarg(old, clone_param, flags) : nullptr;
    char mode[MODE_SIZE];
    f = VeskIO_push(f, tab, VeskIO_modestr(old, mode), arg);
    if (VeskIO_is_valid(f)) (*f)->flags |= (*old)->flags & F_UTF8;
    release(arg);
    return f;
}

VeskIO* VeskIOBase_open(const VeskIO_function_table* tab, VeskIO_list* layers, IV n, const char* mode, int fd,
                        int open_flags, int permissions, VeskIO* f, int arg_count, SV** args) {
    const VeskIO_function_table* below = VeskIO_layer_fetch(layers, n - 1, VeskIO_default_layer(0));
    if (!below->open) {
        errno = EINVAL;
        return nullptr;
    }
    f = below->open(below, layers, n - 1, mode, fd, open_flags, permissions, f, arg_count, args);
    if (!f || VeskIO_push(f, tab, mode, VeskIO_arg_fetch(layers, n))) return f;
    Vesk_VeskIO_close(f);
    return nullptr;
}

// ---- Pseudo-layers

static int VeskIOPop_pushed(VeskIO* f, const char*, SV*, const VeskIO_function_table*) {
    if (!VeskIO_is_valid(f)) return -1;
    Vesk_VeskIO_flush(f);
    // Without its last layer the slot would be free, and the next open would share it with this handle.
    if (!VeskIO_is_valid(f) || !(*f)->next) return fail_with(EINVAL);
    VeskIO_pop(f);
    return 0;
}

static int VeskIORaw_pushed(VeskIO* f, const char*, SV*, const VeskIO_function_table*) {
    if (!VeskIO_is_valid(f)) return -1;
    Vesk_VeskIO_flush(f);
    for (VeskIO* at = f; VeskIO_layer* layer = *at;) {
        if (!layer->tab || !layer->tab->binmode) {
            VeskIO_pop(at);
        } else if (layer->tab->binmode(at) != 0) {
            return -1;
        }
        if (*at == layer) at = layer->lower();
    }
    if (!VeskIO_is_valid(f)) return -1;
    VeskIO_debug(":raw f=%p :%s\n", f, top_kind_name(f));
    return 0;
}

static int VeskIOUtf8_pushed(VeskIO* f, const char*, SV*, const VeskIO_function_table* tab) {
    if (!VeskIO_is_valid(f)) return -1;
    (*f)->flags = tab->kind & LayerKind::UTF8 ? (*f)->flags | F_UTF8 : (*f)->flags & ~F_UTF8;
    return 0;
}

const VeskIO_function_table VeskIO_remove = {
    .name = "pop",
    .kind = LayerKind::PSEUDO | LayerKind::UTF8,
    .pushed = VeskIOPop_pushed,
    .open = VeskIOBase_open,
};

const VeskIO_function_table VeskIO_raw = {
    .name = "raw",
    .kind = LayerKind::PSEUDO,
    .pushed = VeskIORaw_pushed,
    .popped = VeskIOBase_popped,
    .open = VeskIOBase_open,
};

const VeskIO_function_table VeskIO_utf8 = {
    .name = "utf8",
    .kind = LayerKind::PSEUDO | LayerKind::UTF8 | LayerKind::SEVERAL_ARGUMENTS,
    .pushed = VeskIOUtf8_pushed,
    .open = VeskIOBase_open,
};

const VeskIO_function_table VeskIO_byte = {
    .name = "bytes",
    .kind = LayerKind::PSEUDO | LayerKind::SEVERAL_ARGUMENTS,
    .pushed = VeskIOUtf8_pushed,
    .open = VeskIOBase_open,
};

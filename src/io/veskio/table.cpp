// The handle table: its slots, the stack of layers in each, the standard streams, and the end of the I/O system.
#include <unistd.h>

#include <algorithm>
#include <tuple>

#include "io/veskio/internal.h"
#include "vesk/vesk.h"

// Streams live in linked chunks of 64 records. Record 0 of a chunk only links to the next chunk,
// and in each other record the next field points to the top layer of one stream. A handle is the
// address of that field, so it stays the same while layers are pushed and popped. While a signal
// handler runs inside an operation, the slot's flags count as a lock, and popped layers stay
// linked, marked cleared, until a later close or allocation frees them. At the end,
// VeskIO_destruct pops the layers whose kind asks for it and VeskIO_cleanup closes the rest.
VeskIO_layer* VK_veskio;
// Zero means not yet decided, a negative number means off, and a positive one is the descriptor of
// the log.
int VK_veskio_debug_fd;

static constexpr int CHUNK_RECORDS = 64;
static constexpr int STANDARD_STREAMS = 3;

static VeskIO* handle_of(VeskIO_layer& slot) { return &slot.next; }

template <class Action>
static void for_each_open_stream(Action action) {
    for (VeskIO_layer* chunk = VK_veskio; chunk; chunk = chunk->next) {
        for (int i = 1; i < CHUNK_RECORDS; i++) {
            if (VeskIO_is_valid(handle_of(chunk[i]))) action(handle_of(chunk[i]));
        }
    }
}

// An interrupted operation still uses the layers that its signal handler popped, even after the lock has gone, but it
// neither opens nor closes anything before it returns. Those are therefore the two moments to free them.
static void free_cleared_layers(VeskIO* f) {
    if (!*f || (*f)->is_locked()) return;
    while (*f && (*f)->has(F_CLEARED)) {
        VeskIO_layer* layer = *f;
        *f = layer->next;
        Vesk_mfree(layer);
    }
}

VeskIO* VeskIO_allocate() {
    for (VeskIO_layer** link = &VK_veskio;; link = &(*link)->next) {
        if (!*link) *link = allocate_zeroed<VeskIO_layer>(CHUNK_RECORDS);
        if (!*link) return nullptr;
        for (VeskIO_layer& slot : std::span(*link + 1, CHUNK_RECORDS - 1)) {
            // A stream closed by a handler may still hold cleared layers; dropping them first lets
            // its slot count as free again.
            free_cleared_layers(handle_of(slot));
            if (slot.next) continue;
            // The slot is its own head. VeskIO_push copies that pointer into each layer, so the
            // lock count can be reached from any depth.
            slot = {.head = &slot};
            return handle_of(slot);
        }
    }
}

// ---- Pushing and popping

static void check_layout(const VeskIO_function_table* tab) {
    constexpr const char* expected = "size expected by this vesk";
    if (tab->fsize != sizeof *tab) {
        Vesk_croak("%s (%lu) does not match %s (%lu)", "VeskIO layer function table size", tab->fsize, expected,
                   sizeof *tab);
    }
    if (tab->size && tab->size < sizeof(VeskIO_layer)) {
        Vesk_croak("%s (%lu) smaller than %s (%lu)", "VeskIO layer instance size", tab->size, expected,
                   sizeof(VeskIO_layer));
    }
}

// Every operation recurses through the layers of its stream.
static bool is_too_deep(const VeskIO_layer* top) {
    constexpr int most_layers = 1000;
    int depth = 0;
    for (; top; top = top->next) depth++;
    // A stack of 999 layers may still grow to 1000; with 1000 the next push fails.
    return depth >= most_layers;
}

VeskIO* VeskIO_push(VeskIO* f, const VeskIO_function_table* tab, const char* mode, SV* arg) {
    check_layout(tab);
    if (!f) return nullptr;

    VeskIO_layer* layer = nullptr;
    // A table of size 0 adds no layer: only its pushed function runs, on the stack as it stands.
    if (tab->size) {
        if (is_too_deep(*f)) {
            errno = ENOMEM;
            return nullptr;
        }
        layer = static_cast<VeskIO_layer*>(Vesk_calloc(tab->size, 1));
        if (!layer) return nullptr;
        *layer = {.next = *f, .tab = tab, .head = reinterpret_cast<VeskIO_layer*>(f)->head};
        *f = layer;
    }
    VeskIO_debug("VeskIO_push f=%p %s %s %p\n", f, tab->name, or_null_text(mode), arg);
    if (!tab->pushed || tab->pushed(f, mode, arg, tab) == 0) return f;
    // The pushed function may have changed the stack before it failed, so the new layer is taken
    // off only if it is still on top.
    if (layer && *f == layer) VeskIO_pop(f);
    return nullptr;
}

void VeskIO_pop(VeskIO* f) {
    VeskIO_layer* layer = *f;
    if (!layer) return;
    VeskIO_debug("VeskIO_pop f=%p %s\n", f, top_kind_name(f));
    // A nonzero answer from popped keeps the layer on the stack.
    if (layer->tab && layer->tab->popped && layer->tab->popped(f) != 0) return;
    if (layer->is_locked()) {
        layer->flags = F_CLEARED;
        // Without a table, a second pop of this layer cannot run its popped function again.
        layer->tab = nullptr;
    } else {
        *f = layer->next;
        Vesk_mfree(layer);
    }
}

int Vesk_VeskIO_close(VeskIO* f) {
    if (!f) return fail_with(EBADF);
    // The close runs while the layers are still in place, and its result is kept because popping
    // reports none.
    int result = VeskIO__close(first_live_layer(f));
    while (*first_live_layer(f)) VeskIO_pop(first_live_layer(f));
    free_cleared_layers(f);
    return result;
}

static void S_handle_lock_release(void* slot) { static_cast<VeskIO_layer*>(slot)->flags--; }

bool S_dispatch_pending_signals(VeskIO* f) {
    VeskIO_layer* slot = (*f)->head;
    enter_scope();
    call_at_scope_end(S_handle_lock_release, slot);
    slot->flags++;
    check_signals();
    // Pops under the lock leave their layers linked, so slot->next is still there to read. A
    // cleared top layer tells that a handler popped it.
    bool closed = slot->next->has(F_CLEARED);
    leave_scope();
    if (closed) errno = EBADF;
    return closed;
}

// ---- Flushing

int Vesk_VeskIO_flush(VeskIO* f) {
    if (VeskIO_is_valid(f)) return (*f)->tab->flush ? (*f)->tab->flush(f) : 0;
    if (f) {
        VeskIO_debug("Cannot flush f=%p\n", f);
        return fail_with(EBADF);
    }
    // A null f stands for all open streams. One failure makes the result -1, but the others are
    // flushed all the same.
    int result = 0;
    for_each_open_stream([&](VeskIO* stream) {
        if (Vesk_VeskIO_flush(stream) != 0) result = -1;
    });
    return result;
}

void VeskIOBase_flush_linebuf() {
    for_each_open_stream([](VeskIO* f) {
        if ((*f)->has(F_LINEBUF) && (*f)->has(F_CANWRITE)) Vesk_VeskIO_flush(f);
    });
}

// ---- The standard streams

void VeskIO_stdstreams() {
    // The allocation only makes the table, as a slot without layers still counts as free. The
    // order of the opens matters, since standard_stream looks for descriptors 0, 1 and 2 in
    // records 1, 2 and 3.
    if (VK_veskio || !VeskIO_allocate()) return;
    VeskIO_fdopen(STDIN_FILENO, "Irt");
    VeskIO_fdopen(STDOUT_FILENO, "Iwt");
    VeskIO_fdopen(STDERR_FILENO, "Iwt");
}

static VeskIO* standard_stream(int fd) {
    VeskIO_stdstreams();
    return handle_of(VK_veskio[fd + 1]);
}

VeskIO* Vesk_VeskIO_stdin() { return standard_stream(STDIN_FILENO); }
VeskIO* Vesk_VeskIO_stdout() { return standard_stream(STDOUT_FILENO); }
VeskIO* Vesk_VeskIO_stderr() { return standard_stream(STDERR_FILENO); }

// ---- Beginning and end

// The table, the registry and the default layers are all made on first use, and there is no second interpreter.
void VeskIO_init() {}
void VeskIO_clone() {}

void VeskIO_destruct() {
    for_each_open_stream([](VeskIO* f) {
        while (VeskIO_layer* layer = *f) {
            if (layer->tab && (layer->tab->kind & LayerKind::POP_AT_DESTRUCTION)) {
                VeskIO_debug("Destruct popping %s\n", layer->tab->name);
                // Flushing comes first, while the layer is still there to pass its data down.
                Vesk_VeskIO_flush(f);
                VeskIO_pop(f);
            }
            // After a pop that unlinked the layer, *f is already the next one. A layer that stays
            // is stepped over, or the loop would meet it forever.
            if (*f == layer) f = layer->lower();
        }
    });
}

void VeskIO_cleantable(VeskIO_layer** link) {
    VeskIO_layer* chunk = *link;
    if (!chunk) return;
    // Later chunks go first, and slots from high to low, so the standard streams at the start of
    // the first chunk are closed last.
    VeskIO_cleantable(&chunk->next);
    for (int i = CHUNK_RECORDS - 1; i > 0; i--) {
        chunk[i].flags = 0;  // an operation that a handler left by exiting never resumes
        if (chunk[i].next) Vesk_VeskIO_close(handle_of(chunk[i]));
    }
    *link = nullptr;
    Vesk_mfree(chunk);
}

void VeskIO_cleanup() {
    VeskIO_debug("Cleanup layers\n");
    // An extra count keeps the unix layer from closing a standard descriptor: a count of 1 becomes
    // 2, closing the stream leaves 1, and the decrement afterwards leaves 0 without a close.
    for (int fd = 0; fd < STANDARD_STREAMS; fd++) VeskIOUnix_refcnt_inc(fd);
    VeskIO_cleantable(&VK_veskio);
    for (int fd = 0; fd < STANDARD_STREAMS; fd++) VeskIOUnix_refcnt_dec(fd);

    for (VeskIO_list** list : {&VK_known_layers, &VK_def_layerlist}) {
        VeskIO_list_free(*list);
        *list = nullptr;
    }
}

// ---- The debug log

static int open_debug_log() {
    // The environment may not choose a file to write when the process runs with another user's or
    // group's rights. The -1 then turns the log off for good.
    if (VK_tainting || getuid() != geteuid() || getgid() != getegid()) return -1;
    const char* path = getenv("VESKIO_DEBUG");
    return path && *path ? host::open(path, O_WRONLY | O_CREAT | O_APPEND, DEFAULT_PERMISSIONS) : -1;
}

static void write_debug_line(const char* format, va_list args) {
    char line[1024];
    const char* file = VK_curcop ? cop_file(VK_curcop) : nullptr;
    long line_number = VK_curcop ? VK_curcop->line : 0;
    // Both print functions answer the length they wanted, not what fitted. After a prefix of 20, a
    // message of 2000 gives 2020, cut to 1023, so neither the write nor the remaining size leaves
    // the buffer.
    auto fitted = [&](int length) { return std::clamp<int>(length, 0, sizeof line - 1); };

    int length = fitted(snprintf(line, sizeof line, "%s:%ld ", file ? file : "(none)", line_number));
    length = fitted(length + vsnprintf(line + length, sizeof line - length, format, args));
    std::ignore = write(VK_veskio_debug_fd, line, length);
}

void VeskIO_debug(const char* format, ...) {
    if (VK_veskio_debug_fd < 0) return;
    // Callers log between a failure and the reading of its errno, which opening or writing the log
    // could change.
    int saved_errno = errno;
    if (VK_veskio_debug_fd == 0) VK_veskio_debug_fd = open_debug_log();
    if (VK_veskio_debug_fd > 0) {
        va_list args;
        va_start(args, format);
        write_debug_line(format, args);
        va_end(args);
    }
    errno = saved_errno;
}

// The stdio layer, which puts a stream of the C library under a handle, and the exchange of such streams with it.
#include <unistd.h>

#include "io/path.h"
#include "io/veskio/internal.h"
#include "vesk/vesk.h"

namespace {
struct VeskIOStdio : VeskIO_layer {
    FILE* stdio;
};
static_assert(sizeof(VeskIOStdio) == 20);
}  // namespace

static FILE*& stream_of(VeskIO* f) { return VeskIO_self<VeskIOStdio>(f)->stdio; }

static void adopt_stream(VeskIO* f, FILE* stream) {
    stream_of(f) = stream;
    if (fileno(stream) >= 0) VeskIOUnix_refcnt_inc(fileno(stream));
}

static void S_stdio_invalidate_fd(FILE* stream) { host::forget_stream_descriptor(stream); }

// Frees a stream whose descriptor somebody else still uses.
static void close_keeping_descriptor(FILE* stream) {
    int saved_errno = errno;
    S_stdio_invalidate_fd(stream);
    fclose(stream);
    errno = saved_errno;
}

char* VeskIOStdio_mode(const char* mode, char* buffer) {
    char* out = buffer;
    for (; mode && *mode && out < buffer + MODE_SIZE - 2; mode++) {
        if (!strchr("btI#", *mode)) *out++ = *mode;
    }
    strcpy(out, "b");
    return buffer;
}

int vesksio_binmode(FILE* stream, int, int mode) { return host::setmode(fileno(stream), mode) != -1; }

// ---- Opening and closing

static int VeskIOStdio_pushed(VeskIO* f, const char* mode, SV* arg, const VeskIO_function_table* tab) {
    char binary_mode[MODE_SIZE];
    VeskIOStdio_mode(mode, binary_mode);
    if (VeskIO* lower = (*f)->lower(); *lower) {
        if ((*lower)->tab == tab) {
            VeskIO_pop(f);
            return 0;
        }
        int fd = Vesk_VeskIO_fileno(lower);
        if (fd < 0 || !(stream_of(f) = host::fdopen(fd, binary_mode))) return -1;
        (*f)->flags |= F_BORROWED;
        Vesk_VeskIO_flush(lower);
    }
    return VeskIOBase_pushed(f, binary_mode, arg, tab);
}

static VeskIO* reopen_stream(VeskIO* f, const char* path, const char* mode) {
    FILE* old = stream_of(f);
    if (old) VeskIOUnix_refcnt_dec(fileno(old));
    stream_of(f) = nullptr;
    FILE* stream = old ? host::freopen(path, mode, old) : host::fopen(path, mode);
    if (!stream) return nullptr;
    adopt_stream(f, stream);
    VeskIOBase_pushed(f, mode, nullptr, (*f)->tab);
    return f;
}

static FILE* standard_stream(int fd) {
    FILE* const streams[] = {stdin, stdout, stderr};
    return fd <= STDERR_FILENO ? streams[fd] : nullptr;
}

static VeskIO* VeskIOStdio_open(const VeskIO_function_table* tab, VeskIO_list* layers, IV n, const char* mode, int fd,
                                int open_flags, int permissions, VeskIO* f, int arg_count, SV** args) {
    char binary_mode[MODE_SIZE];
    VeskIOStdio_mode(mode, binary_mode);
    bool by_name = arg_count > 0;
    if (VeskIO_is_valid(f)) return by_name ? reopen_stream(f, path_of(args[0]), binary_mode) : nullptr;

    FILE* stream;
    if (by_name && *mode != MODE_NUMERIC) {
        stream = host::fopen(path_of(args[0]), binary_mode);
    } else {
        if (by_name) fd = host::open(path_of(args[0]), open_flags, permissions);
        if (fd < 0) return nullptr;
        stream = *mode == MODE_STARTUP ? standard_stream(fd) : host::fdopen(fd, binary_mode);
        if (!stream && by_name) close(fd);
    }
    if (!stream) return nullptr;

    f = VeskIO_push(f ? f : VeskIO_allocate(), tab, binary_mode, VeskIO_arg_fetch(layers, n));
    if (f) {
        adopt_stream(f, stream);
    } else if (by_name) {
        fclose(stream);
    }
    return f;
}

static int VeskIOStdio_fileno(VeskIO* f) { return stream_of(f) ? fileno(stream_of(f)) : fail_with(EBADF); }

static VeskIO* VeskIOStdio_dup(VeskIO* f, VeskIO* old, void* clone_param, int flags) {
    f = VeskIOBase_dup(f, old, clone_param, flags);
    if (!f || stream_of(f)) return f;  // above other layers, it was given a stream as it was pushed

    bool duplicate = flags & VESKIO_DUP_DESCRIPTOR;
    int fd = duplicate ? dup(VeskIOStdio_fileno(old)) : VeskIOStdio_fileno(old);
    char mode[MODE_SIZE];
    if (FILE* stream = fd < 0 ? nullptr : host::fdopen(fd, VeskIO_modestr(old, mode))) {
        adopt_stream(f, stream);
        return f;
    }
    if (duplicate && fd >= 0) close(fd);
    VeskIO_pop(f);
    return nullptr;
}

static int close_shared_stream(FILE* stream) {
    if (stream == stdin) return 0;
    int result = fflush(stream);
    if (stream != stdout && stream != stderr) close_keeping_descriptor(stream);
    return result;
}

static int VeskIOStdio_close(VeskIO* f) {
    VeskIO_layer* layer = *f;
    FILE* stream = stream_of(f);
    if (!stream) return fail_with(EBADF);
    stream_of(f) = nullptr;

    int fd = fileno(stream);
    bool shared = fd >= 0 && (layer->has(F_BORROWED) || VeskIOUnix_refcnt_dec(fd) > 0);
    int result = shared ? close_shared_stream(stream) : fclose(stream);
    if (shared && layer->next && VeskIO__close(layer->lower()) != 0) result = -1;
    return result;
}

// ---- Transfers

// A layer loses its stream when a reopen fails.
static FILE* usable_stream(VeskIO* f) {
    if (!stream_of(f)) errno = EBADF;
    return (*f)->is_locked() ? nullptr : stream_of(f);
}

static bool closed_by_handler(VeskIO* f) {
    if (VK_sig_pending && S_dispatch_pending_signals(f)) return true;
    errno = 0;
    return false;
}

static ssize_t VeskIOStdio_read(VeskIO* f, void* buffer, size_t count) {
    FILE* stream = usable_stream(f);
    if (!stream) return -1;
    for (size_t got = 0;;) {
        bool failed_before = ferror(stream);
        got += fread(static_cast<char*>(buffer) + got, 1, count - got, stream);
        if (got == count || !ferror(stream)) return got;
        if (errno != EINTR || failed_before) return got ? got : -1;
        clearerr(stream);
        if (closed_by_handler(f)) return -1;
    }
}

static ssize_t VeskIOStdio_write(VeskIO* f, const void* data, size_t count) {
    FILE* stream = usable_stream(f);
    if (!stream) return -1;
    for (;;) {
        size_t written = fwrite(data, 1, count, stream);
        if (written || !count || errno != EINTR) return written;
        if (closed_by_handler(f)) return -1;
    }
}

// A byte counts as pushed back only if it can then be seen through the buffer pointers.
static bool unread_in_buffer(FILE* stream, U8 byte) {
    char* before = host::stream_position(stream);
    if (ungetc(byte, stream) == EOF) return false;
    char* after = host::stream_position(stream);
    if (after + 1 == before && static_cast<U8>(*after) == byte) return true;
    fgetc(stream);
    return false;
}

static ssize_t VeskIOStdio_unread(VeskIO* f, const void* data, size_t count) {
    FILE* stream = stream_of(f);
    if (!stream) return fail_with(EBADF);
    size_t rest = count;
    while (rest && unread_in_buffer(stream, static_cast<const U8*>(data)[rest - 1])) rest--;
    return count - rest + (rest ? VeskIOBase_unread(f, data, rest) : 0);
}

static int VeskIOStdio_flush(VeskIO* f) { return stream_of(f) && (*f)->has(F_CANWRITE) ? fflush(stream_of(f)) : 0; }

static int VeskIOStdio_fill(VeskIO* f) {
    U8 byte;
    if (!usable_stream(f) || VeskIOStdio_flush(f) != 0 || VeskIOStdio_read(f, &byte, 1) != 1) return -1;
    return ungetc(byte, stream_of(f)) == EOF ? -1 : 0;
}

static int VeskIOStdio_seek(VeskIO* f, I64 offset, int whence) {
    return stream_of(f) ? fseeko(stream_of(f), offset, whence) : fail_with(EBADF);
}

static I64 VeskIOStdio_tell(VeskIO* f) { return stream_of(f) ? ftello(stream_of(f)) : fail_with(EBADF); }
static int VeskIOStdio_eof(VeskIO* f) { return !stream_of(f) || feof(stream_of(f)); }
static int VeskIOStdio_error(VeskIO* f) { return !stream_of(f) || ferror(stream_of(f)); }

static void VeskIOStdio_clearerr(VeskIO* f) {
    if (stream_of(f)) clearerr(stream_of(f));
}

static void VeskIOStdio_setlinebuf(VeskIO* f) {
    if (stream_of(f)) setlinebuf(stream_of(f));
}

static char* VeskIOStdio_get_base(VeskIO* f) { return stream_of(f) ? host::stream_base(stream_of(f)) : nullptr; }
static char* VeskIOStdio_get_ptr(VeskIO* f) { return stream_of(f) ? host::stream_position(stream_of(f)) : nullptr; }
static ssize_t VeskIOStdio_get_cnt(VeskIO* f) { return stream_of(f) ? host::stream_count(stream_of(f)) : 0; }

static ssize_t VeskIOStdio_get_bufsiz(VeskIO* f) {
    return VeskIOStdio_get_cnt(f) + (VeskIOStdio_get_ptr(f) - VeskIOStdio_get_base(f));
}

void VeskIOStdio_set_ptrcnt(VeskIO* f, char* ptr, ssize_t count) {
    if (ptr) {
        host::set_stream_position(stream_of(f), ptr);
    } else {
        host::set_stream_count(stream_of(f), count);
    }
}

const VeskIO_function_table VeskIO_stdio = {
    .name = "stdio",
    .size = sizeof(VeskIOStdio),
    .kind = LayerKind::RAW | LayerKind::BUFFERED,
    .pushed = VeskIOStdio_pushed,
    .popped = VeskIOBase_popped,
    .open = VeskIOStdio_open,
    .binmode = VeskIOBase_binmode,
    .fileno = VeskIOStdio_fileno,
    .dup = VeskIOStdio_dup,
    .read = VeskIOStdio_read,
    .unread = VeskIOStdio_unread,
    .write = VeskIOStdio_write,
    .seek = VeskIOStdio_seek,
    .tell = VeskIOStdio_tell,
    .close = VeskIOStdio_close,
    .flush = VeskIOStdio_flush,
    .fill = VeskIOStdio_fill,
    .eof = VeskIOStdio_eof,
    .error = VeskIOStdio_error,
    .clearerr = VeskIOStdio_clearerr,
    .setlinebuf = VeskIOStdio_setlinebuf,
    .get_base = VeskIOStdio_get_base,
    .get_bufsiz = VeskIOStdio_get_bufsiz,
    .get_ptr = VeskIOStdio_get_ptr,
    .get_cnt = VeskIOStdio_get_cnt,
};

// ---- Exchange

static const char* widest_mode_of(FILE* stream) {
    int probe_fd = dup(fileno(stream));
    if (probe_fd < 0) return nullptr;
    for (const char* mode : {"r+", "w", "r"}) {
        if (FILE* probe = host::fdopen(probe_fd, mode)) {
            fclose(probe);
            return mode;
        }
    }
    close(probe_fd);
    return nullptr;
}

VeskIO* VeskIO_importFILE(FILE* stream, const char* mode) {
    if (!stream) return nullptr;
    if (!mode || !*mode) mode = widest_mode_of(stream);
    if (!mode) return nullptr;
    VeskIO_stdstreams();
    VeskIO* f = VeskIO_push(VeskIO_allocate(), &VeskIO_stdio, mode, nullptr);
    if (f) adopt_stream(f, stream);
    return f;
}

FILE* VeskIO_exportFILE(VeskIO* f, const char* mode) {
    if (!VeskIO_is_valid(f)) return nullptr;
    Vesk_VeskIO_flush(f);
    char own_mode[MODE_SIZE];
    if (!mode || !*mode) mode = VeskIO_modestr(f, own_mode);
    FILE* stream = host::fdopen(Vesk_VeskIO_fileno(f), mode);
    if (!stream) return nullptr;

    // Pushed onto nothing, the layer makes no stream of its own.
    VeskIO_layer* layers = *f;
    *f = nullptr;
    if (!VeskIO_push(f, &VeskIO_stdio, mode, nullptr)) {
        *f = layers;
        close_keeping_descriptor(stream);
        return nullptr;
    }
    adopt_stream(f, stream);
    (*f)->next = layers;
    return stream;
}

FILE* VeskIO_findFILE(VeskIO* f) {
    for (VeskIO* at = f; at && *at; at = (*at)->lower()) {
        if ((*at)->tab == &VeskIO_stdio) return stream_of(at);
    }
    FILE* stream = VeskIO_exportFILE(f, nullptr);
    if (stream) {
        VeskIOUnix_refcnt_dec(fileno(stream));
        (*f)->flags |= F_BORROWED;
    }
    return stream;
}

void VeskIO_releaseFILE(VeskIO* f, FILE* stream) {
    for (; f && *f; f = (*f)->lower()) {
        if ((*f)->tab != &VeskIO_stdio || stream_of(f) != stream) continue;
        if (!(*f)->has(F_BORROWED) && fileno(stream) >= 0) VeskIOUnix_refcnt_dec(fileno(stream));
        return VeskIO_pop(f);
    }
}

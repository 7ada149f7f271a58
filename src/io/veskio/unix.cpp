// The unix layer, which does unbuffered I/O on a descriptor, and the counts that let layers share descriptors.
#include <unistd.h>

#include <tuple>

#include "io/path.h"
#include "io/veskio/internal.h"
#include "vesk/vesk.h"

// Each unix layer holds a descriptor number and one count on it, kept in an array indexed by
// descriptor. S_unix_set_fd stores the number and takes the count; VeskIOUnix_close gives it back,
// and the descriptor itself is closed only when the count reaches 0. Reads and writes go through
// until_uninterrupted, which repeats them after signals and records the error of a failure. A
// handler may close the stream in between, so these paths give up once S_dispatch_pending_signals
// answers true.
I32* VK_veskio_fd_refcnt;
// The length of both arrays, the counts and last_errors.
int VK_veskio_fd_refcnt_size;

// For each descriptor, the error that last set the error flag of a layer on it: the end of the program reports what
// was lost long after errno has moved on. It grows with the counts, and a descriptor forgets it when it is opened
// again.
static int* last_errors;

template <class Entry>
static Entry* grown(Entry* entries, int old_size, int new_size) {
    auto* grown = static_cast<Entry*>(reallocarray(entries, new_size, sizeof(Entry)));
    if (!grown) {
        // The message goes straight to the descriptor, past the layers and their buffers.
        std::ignore = write(Vesk_VeskIO_fileno(Vesk_error_stream()), VK_no_mem, strlen(VK_no_mem));
        Vesk_my_exit(1);
    }
    VeskIO_debug("Zeroing %p, %d\n", grown + old_size, new_size - old_size);
    // New entries must be zero, so that the first increment of a descriptor gives 1.
    memset(grown + old_size, 0, (new_size - old_size) * sizeof(Entry));
    return grown;
}

static void grow_counts(int fd) {
    constexpr int step = 16;
    int old_size = VK_veskio_fd_refcnt_size;
    // Rounds up to the next multiple of 16 above fd: 15 gives 16, 16 gives 32 and 40 gives 48.
    int new_size = fd / step * step + step;
    VeskIO_debug("More fds - old=%d, need %d, new=%d\n", old_size, fd, new_size);
    VK_veskio_fd_refcnt = grown(VK_veskio_fd_refcnt, old_size, new_size);
    last_errors = grown(last_errors, old_size, new_size);
    // Set only once both arrays have grown, so that an index below it is valid in either.
    VK_veskio_fd_refcnt_size = new_size;
}

void VeskIOUnix_refcnt_inc(int fd) {
    if (fd < 0) Vesk_croak("refcnt_inc: fd %d < 0\n", fd);
    if (fd >= VK_veskio_fd_refcnt_size) grow_counts(fd);
    I32 count = ++VK_veskio_fd_refcnt[fd];
    if (count <= 0) Vesk_croak("refcnt_inc: fd %d: %d <= 0\n", fd, count);
    // A count of 1 means that the descriptor has just been taken into use, so an error left by an
    // earlier use no longer applies.
    if (count == 1) last_errors[fd] = 0;
    VeskIO_debug("refcnt_inc: fd %d refcnt=%d\n", fd, count);
}

// Answers a reference into the array, which the decrement writes through. It must not be kept
// across an increment, which may move the array.
static I32& count_of_open(int fd, const char* caller) {
    int size = VK_veskio_fd_refcnt_size;
    if (fd < 0) Vesk_croak("%s: fd %d < 0\n", caller, fd);
    if (fd >= size) Vesk_croak("%s: fd %d >= refcnt_size %d\n", caller, fd, size);
    I32& count = VK_veskio_fd_refcnt[fd];
    if (count <= 0) Vesk_croak("%s: fd %d: %d <= 0\n", caller, fd, count);
    return count;
}

// Answers the counts that remain; at 0 the caller has to close the descriptor.
int VeskIOUnix_refcnt_dec(int fd) {
    I32 count = --count_of_open(fd, "refcnt_dec");
    VeskIO_debug("refcnt_dec: fd %d refcnt=%d\n", fd, count);
    return count;
}

int VeskIOUnix_refcnt(int fd) { return count_of_open(fd, "refcnt"); }

int error_number_of(VeskIO* f) {
    if (!Vesk_VeskIO_error(f)) return 0;
    int fd = Vesk_VeskIO_fileno(f);
    int error = fd >= 0 && fd < VK_veskio_fd_refcnt_size ? last_errors[fd] : 0;
    // EIO stands in when the error flag is set but no number was recorded for the descriptor.
    return error ? error : EIO;
}

void VeskIO_teardown() {
    free(VK_veskio_fd_refcnt);
    free(std::exchange(last_errors, nullptr));
    VK_veskio_fd_refcnt = nullptr;
    // With the size at 0, a later increment would start again from empty arrays.
    VK_veskio_fd_refcnt_size = 0;
}

// ---- The layer

namespace {
struct VeskIOUnix : VeskIO_layer {
    int fd;
    int oflags;  // -1 when not known
};
// Fails the build when a change to either struct alters the size of a layer.
static_assert(sizeof(VeskIOUnix) == 24);
}  // namespace

int VeskIOUnix_oflags(const char* mode) {
    mode = skip_mode_prefix(mode);
    int flags;
    switch (*mode++) {
        case 'r': flags = O_RDONLY; break;
        case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; break;
        case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; break;
        default: return fail_with(EINVAL);
    }
    if (*mode == '+') {
        // Only the access mode changes: "w+" still creates and truncates, and "a+" still appends.
        flags = (flags & ~O_ACCMODE) | O_RDWR;
        mode++;
    }
    if (*mode == 't') flags |= host::OPEN_TEXT;
    if (*mode == 't' || *mode == 'b') mode++;
    // At most one t or b may follow, and only after the plus: "r+b" passes, while "rb+" and "rbt"
    // fail with EINVAL.
    return *mode ? fail_with(EINVAL) : flags | host::OPEN_BINARY;
}

// Takes a count each time it is called, so each call needs a matching VeskIOUnix_close.
static void S_unix_set_fd(VeskIO* f, int fd, int oflags) {
    auto* layer = VeskIO_self<VeskIOUnix>(f);
    layer->fd = fd;
    layer->oflags = oflags;
    VeskIOUnix_refcnt_inc(fd);
}

static int VeskIOUnix_fileno(VeskIO* f) { return VeskIO_self<VeskIOUnix>(f)->fd; }

static int VeskIOUnix_seek(VeskIO* f, I64 offset, int whence) {
    if (lseek(VeskIOUnix_fileno(f), offset, whence) < 0) return -1;
    (*f)->flags &= ~F_EOF;
    return 0;
}

static I64 VeskIOUnix_tell(VeskIO* f) { return lseek(VeskIOUnix_fileno(f), 0, SEEK_CUR); }

static int VeskIOUnix_pushed(VeskIO* f, const char* mode, SV* arg, const VeskIO_function_table* tab) {
    if (VeskIOBase_pushed(f, mode, arg, tab) != 0) return -1;
    if ((*f)->next) {
        // Both layers will use one descriptor, so what the lower ones still buffer must go out
        // before this one writes.
        Vesk_VeskIO_flush((*f)->lower());
        int fd = Vesk_VeskIO_fileno((*f)->lower());
        if (fd < 0) return -1;
        // The layer below keeps its own count, so the descriptor now has one more, which
        // VeskIOUnix_close works off layer by layer.
        S_unix_set_fd(f, fd, mode ? VeskIOUnix_oflags(mode) : -1);
    }
    (*f)->flags |= F_OPEN;
    return 0;
}

static VeskIO* VeskIOUnix_open(const VeskIO_function_table* tab, VeskIO_list* layers, IV n, const char* mode, int fd,
                               int open_flags, int permissions, VeskIO* f, int arg_count, SV** args) {
    // A stream that is opened again gives up its old descriptor first.
    if (VeskIO_is_valid(f) && (*f)->has(F_OPEN)) VeskIO__close(f);
    if (arg_count > 0) {
        // A numeric mode brings its own flags and permissions; for the others both are worked out
        // here.
        if (*mode != MODE_NUMERIC) {
            open_flags = VeskIOUnix_oflags(mode);
            permissions = DEFAULT_PERMISSIONS;
        }
        if (open_flags != -1) fd = host::open(path_of(args[0]), open_flags, permissions);
    }
    // Covers a failed open, a mode that was not understood and a call that brought no descriptor.
    if (fd < 0) return nullptr;

    mode = skip_mode_prefix(mode);
    // A failed allocation needs no test here, since VeskIO_push answers null for a null handle.
    if (!f) f = VeskIO_allocate();
    if (VeskIO_is_valid(f)) {
        (*f)->flags &= ~(F_EOF | F_ERROR);
        VeskIOBase_pushed(f, mode, nullptr, tab);
    } else if (!VeskIO_push(f, tab, mode, VeskIO_arg_fetch(layers, n))) {
        return nullptr;
    }
    S_unix_set_fd(f, fd, open_flags);
    (*f)->flags |= F_OPEN;
    // O_APPEND moves the position only when something is written; the seek makes VeskIOUnix_tell
    // answer the end before that.
    if (*mode == 'a') VeskIOUnix_seek(f, 0, SEEK_END);
    return f;
}

static VeskIO* VeskIOUnix_dup(VeskIO* f, VeskIO* old, void* clone_param, int flags) {
    // Above other layers, the copy adopts the descriptor of theirs as it is pushed.
    if ((*old)->next) return VeskIOBase_dup(f, old, clone_param, flags);

    auto* original = VeskIO_self<VeskIOUnix>(old);
    bool duplicate = flags & VESKIO_DUP_DESCRIPTOR;
    // Without duplication both layers share one number, and the count keeps it open until both are
    // closed.
    int fd = duplicate ? dup(original->fd) : original->fd;
    if (fd < 0) return nullptr;
    f = VeskIOBase_dup(f, old, clone_param, flags);
    if (f) {
        S_unix_set_fd(f, fd, original->oflags);
    } else if (duplicate) {
        // Only a descriptor made here is closed; a shared one still belongs to the original.
        close(fd);
    }
    return f;
}

static void set_error_flag(VeskIO* f) {
    (*f)->flags |= F_ERROR;
    // Must run before anything else can change errno. The index is in range because S_unix_set_fd
    // counted this descriptor.
    last_errors[VeskIOUnix_fileno(f)] = errno;
}

// Repeats a read or a write that signals interrupt, running their handlers in between.
template <class Transfer>
static ssize_t until_uninterrupted(VeskIO* f, Transfer transfer) {
    for (;;) {
        ssize_t count = transfer(VeskIOUnix_fileno(f));
        if (count >= 0) return count;
        if (errno != EINTR && host::attach_pipe_client(VeskIO_self<VeskIOUnix>(f)->fd)) continue;
        if (errno != EINTR) {
            // EAGAIN only says that nothing can be transferred now, so the stream is not marked as
            // failed.
            if (errno != EAGAIN) set_error_flag(f);
            return -1;
        }
        // When a handler closed the stream, errno is already EBADF and the transfer must not be
        // tried again.
        if (VK_sig_pending && S_dispatch_pending_signals(f)) return -1;
    }
}

static ssize_t VeskIOUnix_read(VeskIO* f, void* buffer, size_t count) {
    VeskIO_layer* layer = *f;
    if (layer->is_locked()) return -1;
    // After an end or an error, reads answer 0 without asking the system until the flags are
    // cleared.
    if (!layer->has(F_CANREAD) || layer->has(F_EOF | F_ERROR)) return 0;
    ssize_t got = until_uninterrupted(f, [&](int fd) { return read(fd, buffer, count); });
    // A read of 0 bytes answers 0 anywhere in a file, so it does not count as the end.
    if (got == 0 && count != 0) {
        layer->flags |= F_EOF;
        errno = 0;
    }
    return got;
}

static ssize_t VeskIOUnix_write(VeskIO* f, const void* data, size_t count) {
    if ((*f)->is_locked()) return -1;
    // A short count is passed on as it is; writing the rest is left to the caller.
    return until_uninterrupted(f, [&](int fd) { return write(fd, data, count); });
}

static int VeskIOUnix_close(VeskIO* f) {
    auto* layer = VeskIO_self<VeskIOUnix>(f);
    if (!layer->has(F_OPEN)) return fail_with(EBADF);
    // Cleared before anything else, so that a second close, even from a handler run below, fails
    // with EBADF instead of giving back another count.
    layer->flags &= ~F_OPEN;
    // Other holders remain, so the descriptor stays open. A layer below may be one of them and is
    // closed in its turn.
    if (VeskIOUnix_refcnt_dec(layer->fd) > 0) return layer->next ? VeskIO__close(layer->lower()) : 0;

    // Comes before the close, after which the system may hand out the same number again.
    host::release_pipe(layer->fd);
    // A close that is interrupted has released the descriptor all the same.
    if (close(layer->fd) == 0) return 0;
    if (errno != EINTR) return -1;
    return VK_sig_pending && S_dispatch_pending_signals(f) ? -1 : 0;
}

// VeskIO_push allocates .size bytes for each layer. This one keeps no buffer, so a flush has
// nothing to do and succeeds, while a fill fails.
const VeskIO_function_table VeskIO_unix = {
    .name = "unix",
    .size = sizeof(VeskIOUnix),
    .kind = LayerKind::RAW,
    .pushed = VeskIOUnix_pushed,
    .popped = VeskIOBase_popped,
    .open = VeskIOUnix_open,
    .binmode = VeskIOBase_binmode,
    .fileno = VeskIOUnix_fileno,
    .dup = VeskIOUnix_dup,
    .read = VeskIOUnix_read,
    .unread = VeskIOBase_unread,
    .write = VeskIOUnix_write,
    .seek = VeskIOUnix_seek,
    .tell = VeskIOUnix_tell,
    .close = VeskIOUnix_close,
    .flush = VeskIOBase_noop_ok,
    .fill = VeskIOBase_noop_fail,
    .eof = VeskIOBase_eof,
    .error = VeskIOBase_error,
    .clearerr = VeskIOBase_clearerr,
    .setlinebuf = VeskIOBase_setlinebuf,
};

// The buffered layer, and the pending layer, which holds pushed-back input until it has been read again.
#include <unistd.h>

#include <algorithm>

#include "io/veskio/internal.h"
#include "vesk/vesk.h"

// Keeps one buffer per layer between the caller and the layer below, and uses it for input or
// output but not both at once. F_RDBUF marks unread input from cur to end, F_WRBUF marks output
// waiting from base to cur, and neither means empty. position is the file offset of base, so
// position plus cur minus base is where the caller stands, and code that moves data or pointers
// has to keep that sum right. A change of direction goes through a flush, which writes output out
// or seeks the layer below back over unread input. The pending layer reuses these functions, but
// pops itself once its input is used up or given back.
static constexpr U32 DEFAULT_BUFFER_SIZE = 8192;

// Drops whatever is held without touching position, so callers settle position first or set it
// afterwards.
static void empty(VeskIOBuf* buffer) {
    buffer->cur = buffer->end = buffer->base;
    buffer->flags &= ~(F_RDBUF | F_WRBUF);
}

static void free_buffer(VeskIOBuf* buffer) {
    // spare is a member of the layer itself, not heap memory, so it must not reach the allocator.
    if (buffer->base && buffer->base != buffer->spare) Vesk_mfree(buffer->base);
    buffer->base = nullptr;
    empty(buffer);
}

// A pipe has no position; there the count of the bytes that have passed stands in for one.
static void take_position_from_below(VeskIOBuf* buffer) {
    // On -1 the old position stays and goes on being advanced by the flushes.
    I64 position = Vesk_VeskIO_tell(buffer->lower());
    if (position != -1) buffer->position = position;
}

char* VeskIOBuf_get_base(VeskIO* f) {
    auto* buffer = VeskIO_self<VeskIOBuf>(f);
    // Allocation waits until the buffer is first needed. If it fails, the small spare array inside
    // the layer serves instead and bufsize shrinks to match, so this does not return null.
    if (buffer->base) return buffer->base;
    if (!buffer->bufsize) buffer->bufsize = DEFAULT_BUFFER_SIZE;
    buffer->base = allocate_zeroed<char>(buffer->bufsize);
    if (!buffer->base) {
        buffer->base = buffer->spare;
        buffer->bufsize = sizeof buffer->spare;
    }
    return buffer->cur = buffer->end = buffer->base;
}

char* VeskIOBuf_get_ptr(VeskIO* f) { return buffer_of(f)->cur; }

ssize_t VeskIOBuf_get_cnt(VeskIO* f) {
    VeskIOBuf* buffer = buffer_of(f);
    // Writing moves cur but leaves end at base, so outside the reading state the difference would
    // be negative.
    return buffer->has(F_RDBUF) ? buffer->end - buffer->cur : 0;
}

ssize_t VeskIOBuf_bufsiz(VeskIO* f) {
    VeskIOBuf* buffer = buffer_of(f);
    // The extent of the input held, consumed part included; the capacity is bufsize.
    return buffer->end - buffer->base;
}

void VeskIOBuf_set_ptrcnt(VeskIO* f, char* ptr, ssize_t count) {
    VeskIOBuf* buffer = buffer_of(f);
    // While output waits, cur marks its end, and moving it would lose or invent bytes.
    if (buffer->has(F_WRBUF)) return;
    // With a null ptr the place follows from the count: with end at base + 100 and a count of 30,
    // cur becomes base + 70. With a ptr given, the count is ignored.
    buffer->cur = ptr ? ptr : buffer->end - std::max<ssize_t>(count, 0);
    buffer->flags |= F_RDBUF;
}

// ---- Opening and closing

int VeskIOBuf_pushed(VeskIO* f, const char* mode, SV* arg, const VeskIO_function_table* tab) {
    auto* buffer = VeskIO_self<VeskIOBuf>(f);
    // isatty sets errno for anything that is not a terminal, and a successful push should not show
    // that to the caller.
    int saved_errno = errno;
    int fd = Vesk_VeskIO_fileno(f);
    if (fd >= 0 && isatty(fd)) buffer->flags |= F_LINEBUF | F_TTY;
    take_position_from_below(buffer);
    errno = saved_errno;
    return VeskIOBase_pushed(f, mode, arg, tab);
}

VeskIO* VeskIOBuf_open(const VeskIO_function_table* tab, VeskIO_list* layers, IV n, const char* mode, int fd,
                       int open_flags, int permissions, VeskIO* f, int arg_count, SV** args) {
    if (!VeskIO_is_valid(f)) {
        f = VeskIOBase_open(tab, layers, n, mode, fd, open_flags, permissions, f, arg_count, args);
        if (!f) return nullptr;
        int opened = Vesk_VeskIO_fileno(f);
        // Standard error opened at startup is flushed after every write, see write_buffered.
        if (*mode == MODE_STARTUP && opened == STDERR_FILENO) (*f)->flags |= F_UNBUF;
        if (opened >= 0) host::setmode(opened, host::OPEN_BINARY);
        return f;
    }

    // A reopen. Nothing of the old file may reach the new one.
    auto* buffer = VeskIO_self<VeskIOBuf>(f);
    // This must come before the lower layer is reopened, while waiting output can still reach the
    // old file. The flush can leave the stream or the layer below invalid, hence the checks after
    // it.
    Vesk_VeskIO_flush(f);
    if (!VeskIO_is_valid(f) || !VeskIO_is_valid(buffer->lower())) return nullptr;
    // A flush that cannot give input back returns 0 and keeps it, so the buffer is emptied here
    // regardless.
    empty(buffer);
    buffer->flags &= ~(F_EOF | F_ERROR);
    // pushed, called below, replaces this if the layer beneath knows its position; for a pipe the
    // count starts again from 0.
    buffer->position = 0;

    // Layer n is this one, so the layer beneath is reopened in place from entry n - 1, and then
    // this layer's own pushed runs again to set it up for the new file.
    const VeskIO_function_table* below = VeskIO_layer_fetch(layers, n - 1, buffer->next->tab);
    if (!below->open) return nullptr;
    if (!below->open(below, layers, n - 1, mode, fd, open_flags, permissions, buffer->lower(), arg_count, args)) {
        return nullptr;
    }
    tab = buffer->tab;
    return !tab->pushed || tab->pushed(f, mode, VeskIO_arg_fetch(layers, n), tab) == 0 ? f : nullptr;
}

VeskIO* VeskIOBuf_dup(VeskIO* f, VeskIO* old, void* clone_param, int flags) {
    return VeskIOBase_dup(f, old, clone_param, flags);
}

int VeskIOBuf_popped(VeskIO* f) {
    // Nothing is flushed here; output still waiting is lost, so it has to be written before the
    // pop.
    free_buffer(VeskIO_self<VeskIOBuf>(f));
    return 0;
}

int VeskIOBuf_close(VeskIO* f) {
    int result = VeskIOBase_close(f);
    // Freed last, so that anything the close still writes out finds its buffer. base is null
    // afterwards, which makes a later popped harmless.
    free_buffer(VeskIO_self<VeskIOBuf>(f));
    return result;
}

// ---- Flushing and positions

// After a partial write the buffer holds just the rest, so a signal handler that dies in the next one leaves nothing
// to be written twice.
static bool drain(VeskIOBuf* buffer) {
    while (buffer->cur > buffer->base) {
        ssize_t written = Vesk_VeskIO_write(buffer->lower(), buffer->base, buffer->cur - buffer->base);
        // The buffer can be freed during the write, so base is tested before it is used again. A
        // write of 0 bytes without an error is simply tried again.
        if (written < 0 || !buffer->base || (written == 0 && Vesk_VeskIO_error(buffer->lower()))) return false;
        // With 100 bytes waiting and 60 written, position grows by 60 and the other 40 move to the
        // front, so position plus cur minus base stays the same throughout.
        buffer->position += written;
        buffer->cur -= written;
        memmove(buffer->base, buffer->base + written, buffer->cur - buffer->base);
        if (buffer->cur > buffer->base && closed_between_writes(buffer->lower())) return false;
    }
    return true;
}

// False when the layer below cannot take the unread input back.
static bool give_back_input(VeskIOBuf* buffer) {
    // If base is at offset 1000 and 100 of 8192 bytes were consumed, the layer below stands at
    // 9192 and is sought back to 1100. With nothing unread no seek is needed, so this succeeds on
    // a pipe too.
    I64 position = buffer->position + (buffer->cur - buffer->base);
    if (buffer->cur < buffer->end) {
        int saved_errno = errno;
        bool rewound = Vesk_VeskIO_seek(buffer->lower(), position, SEEK_SET) == 0;
        // Being unable to seek is an expected outcome here, not an error to report, so errno is
        // restored. Buffer and position are still untouched at this point.
        errno = saved_errno;
        if (!rewound) return false;
        position = Vesk_VeskIO_tell(buffer->lower());
    }
    buffer->position = position;
    return true;
}

int VeskIOBuf_flush(VeskIO* f) {
    auto* buffer = VeskIO_self<VeskIOBuf>(f);
    int result = 0;
    if (buffer->has(F_WRBUF)) {
        // The flush that the running signal handler interrupted is still writing from this buffer.
        if (buffer->is_locked()) return fail_with(EBUSY);
        if (!drain(buffer)) {
            buffer->flags |= F_ERROR;
            result = -1;
        }
    } else if (buffer->has(F_RDBUF) && !give_back_input(buffer)) {
        // The input stays and F_RDBUF stays set; start_writing relies on that to tell that output
        // must go around the buffer.
        return 0;
    }
    // After a failed drain this also drops the unwritten rest; F_ERROR and the result of -1 are
    // what is left to tell of it.
    empty(buffer);
    if (buffer->next && Vesk_VeskIO_flush(buffer->lower()) != 0) result = -1;
    return result;
}

int VeskIOBuf_seek(VeskIO* f, I64 offset, int whence) {
    // Output has to land at the old position, and for SEEK_CUR the layer below must stand where
    // the caller does, not at the end of what was read ahead.
    if (int result = Vesk_VeskIO_flush(f); result != 0) return result;
    auto* buffer = VeskIO_self<VeskIOBuf>(f);
    buffer->flags &= ~F_EOF;
    if (int result = Vesk_VeskIO_seek(buffer->lower(), offset, whence); result != 0) return result;
    // Input that the flush had to keep is stale once the seek has succeeded.
    empty(buffer);
    take_position_from_below(buffer);
    return 0;
}

I64 VeskIOBuf_tell(VeskIO* f) {
    auto* buffer = VeskIO_self<VeskIOBuf>(f);
    if (buffer->has(F_APPEND) && buffer->has(F_WRBUF)) {
        Vesk_VeskIO_flush(f);  // only then is it known where the file ended
        take_position_from_below(buffer);
    }
    // Holds in both directions: with position 4096 and 10 bytes waiting to be written, the answer
    // is 4106.
    return buffer->position + (buffer->cur - buffer->base);
}

// ---- Reading

static ssize_t copy_from_buffer(VeskIO* lower, char* to, size_t room) {
    // Takes bytes straight out of the lower layer's buffer, at most one bufferful, so the result
    // can be less than room. 0 means end of file and a negative result an error.
    ssize_t available = Vesk_VeskIO_get_cnt(lower);
    if (available <= 0) {
        if (Vesk_VeskIO_fill(lower) != 0) return !Vesk_VeskIO_error(lower) && Vesk_VeskIO_eof(lower) ? 0 : -1;
        available = Vesk_VeskIO_get_cnt(lower);
    }
    if (available <= 0) return available;
    size_t count = std::min<size_t>(available, room);
    char* data = Vesk_VeskIO_get_ptr(lower);
    memcpy(to, data, count);
    // The copied bytes must be marked as consumed below: of 8192 available with room for 4096,
    // 4096 remain there.
    Vesk_VeskIO_set_ptrcnt(lower, data + count, available - count);
    return count;
}

int read_more(VeskIOBuf* buffer) {
    VeskIO* lower = buffer->lower();
    // Appends behind end and keeps what is already held, which the crlf layer uses to fill behind
    // a held-back CR. The buffer must be allocated and have room left, since a read of 0 bytes
    // counts as end of file.
    size_t room = buffer->base + buffer->bufsize - buffer->end;
    ssize_t count = 0;
    if (VeskIO_fast_gets(lower)) {
        count = copy_from_buffer(lower, buffer->end, room);
    } else if (*lower) {
        count = Vesk_VeskIO_read(lower, buffer->end, room);
    }
    if (count <= 0) {
        buffer->flags |= count == 0 ? F_EOF : F_ERROR;
        return -1;
    }
    buffer->end += count;
    buffer->flags |= F_RDBUF;
    return 0;
}

int VeskIOBuf_fill(VeskIO* f) {
    if (Vesk_VeskIO_flush(f) != 0) return -1;
    // Prompts and other line-buffered output should be visible before the program waits for a
    // terminal.
    if ((*f)->has(F_TTY)) VeskIOBase_flush_linebuf();
    // The flushes above can leave the stream closed, so it is checked before its layer is used.
    if (!VeskIO_is_valid(f)) return fail_with(EBADF);
    VeskIOBuf* buffer = buffer_of(f);
    empty(buffer);
    return read_more(buffer);
}

ssize_t VeskIOBuf_read(VeskIO* f, void* buffer, size_t count) {
    VeskIOBuf_get_base(f);
    return VeskIOBase_read(f, buffer, count);
}

VeskIOBuf* prepare_to_unread(VeskIO* f) {
    if ((*f)->has(F_WRBUF)) Vesk_VeskIO_flush(f);
    // Output that could not be written still owns the buffer, and input must not be mixed into it.
    if (!VeskIO_is_valid(f) || (*f)->has(F_WRBUF)) return nullptr;
    VeskIOBuf* buffer = buffer_of(f);
    if (!buffer->has(F_RDBUF)) {
        // Pushed-back bytes grow downwards, so an empty buffer starts at its far end. Position
        // drops by the same amount: at 5000 with a size of 8192 it becomes -3192, and tell still
        // gives 5000.
        buffer->cur = buffer->end = buffer->base + buffer->bufsize;
        buffer->position -= buffer->bufsize;
        buffer->flags |= F_RDBUF;
    }
    return buffer;
}

ssize_t VeskIOBuf_unread(VeskIO* f, const void* data, size_t count) {
    VeskIOBuf* buffer = prepare_to_unread(f);
    if (!buffer) return 0;
    // The tail of the data goes in first, as it is read last. With room for 3 of "abcde", "cde"
    // lands just before cur and "ab" is left for VeskIOBase_unread to place in front of it.
    size_t fitting = std::min<size_t>(buffer->cur - buffer->base, count);
    size_t rest = count - fitting;
    buffer->cur -= fitting;
    memmove(buffer->cur, static_cast<const char*>(data) + rest, fitting);
    // There is input to read again, even if the file had ended.
    buffer->flags &= ~F_EOF;
    return fitting + (rest ? VeskIOBase_unread(f, data, rest) : 0);
}

// ---- Writing

WriteRoute start_writing(VeskIO* f) {
    VeskIOBuf* buffer = buffer_of(f);
    if (!buffer->has(F_CANWRITE)) {
        errno = EBADF;
        return WriteRoute::refused;
    }
    if (buffer->is_locked()) {  // the interrupted read is going to fill this buffer
        errno = EBUSY;
        return WriteRoute::failed;
    }
    if (buffer->has(F_RDBUF) && Vesk_VeskIO_flush(f) != 0) return WriteRoute::refused;
    // F_RDBUF surviving a successful flush means the input could not be given back. The buffer is
    // still taken, so output goes directly to the layer below.
    return buffer->has(F_RDBUF) ? WriteRoute::direct : WriteRoute::buffered;
}

bool buffer_output_in_pieces(VeskIO* f, const char* data, size_t count) {
    auto* buffer = VeskIO_self<VeskIOBuf>(f);
    while (count) {
        // Flushing as soon as the buffer is full leaves room for the next round. With room for 192
        // and 500 bytes to write, 192 go in, the flush follows, then 308 go in.
        size_t piece = std::min(room_in(buffer), count);
        memcpy(buffer->cur, data, piece);
        buffer->cur += piece;
        // Set again for each piece, because the flush clears it.
        buffer->flags |= F_WRBUF;
        data += piece;
        count -= piece;
        if (room_in(buffer) == 0 && Vesk_VeskIO_flush(f) != 0) return false;
    }
    return true;
}

bool write_directly(VeskIO* f, const char* data, size_t count) {
    VeskIO_layer* layer = *f;
    if (write_fully(layer->lower(), data, count) && Vesk_VeskIO_flush(layer->lower()) == 0) return true;
    // The failure happened below, so it is recorded on this layer as well.
    layer->flags |= F_ERROR;
    return false;
}

static bool write_buffered(VeskIO* f, const char* data, size_t count) {
    if ((*f)->has(F_LINEBUF)) {
        // For "ab\ncd" this is 3: "ab\n" is flushed and "cd" waits. Without a newline rfind gives
        // npos, and adding 1 wraps it to 0.
        size_t lines = std::string_view(data, count).rfind('\n') + 1;
        if (lines && (!buffer_output(f, data, lines) || Vesk_VeskIO_flush(f) != 0)) return false;
        data += lines;
        count -= lines;
    }
    if (count && !buffer_output(f, data, count)) return false;
    return !(*f)->has(F_UNBUF) || Vesk_VeskIO_flush(f) == 0;
}

ssize_t VeskIOBuf_write(VeskIO* f, const void* data, size_t count) {
    return write_by_route<write_buffered, write_directly>(f, data, count);
}

const VeskIO_function_table VeskIO_veskio = {
    .name = "veskio",
    .size = sizeof(VeskIOBuf),
    .kind = LayerKind::RAW | LayerKind::BUFFERED,
    .pushed = VeskIOBuf_pushed,
    .popped = VeskIOBuf_popped,
    .open = VeskIOBuf_open,
    .binmode = VeskIOBase_binmode,
    .fileno = VeskIOBase_fileno,
    .dup = VeskIOBuf_dup,
    .read = VeskIOBuf_read,
    .unread = VeskIOBuf_unread,
    .write = VeskIOBuf_write,
    .seek = VeskIOBuf_seek,
    .tell = VeskIOBuf_tell,
    .close = VeskIOBuf_close,
    .flush = VeskIOBuf_flush,
    .fill = VeskIOBuf_fill,
    .eof = VeskIOBase_eof,
    .error = VeskIOBase_error,
    .clearerr = VeskIOBase_clearerr,
    .setlinebuf = VeskIOBase_setlinebuf,
    .get_base = VeskIOBuf_get_base,
    .get_bufsiz = VeskIOBuf_bufsiz,
    .get_ptr = VeskIOBuf_get_ptr,
    .get_cnt = VeskIOBuf_get_cnt,
    .set_ptrcnt = VeskIOBuf_set_ptrcnt,
};

// ---- The pending layer

static void copy_flags(VeskIO_layer* to, const VeskIO_layer* from, U32 which) {
    to->flags = (to->flags & ~which) | (from->flags & which);
}

static int VeskIOPending_pushed(VeskIO* f, const char* mode, SV* arg, const VeskIO_function_table* tab) {
    int result = VeskIOBase_pushed(f, mode, arg, tab);
    // Copied after VeskIOBase_pushed, so that the settings of the layer below prevail over those
    // it made.
    if ((*f)->next) copy_flags(*f, (*f)->next, F_UTF8 | F_FASTGETS);
    return result;
}

// What binmode did to the stream meanwhile, it did to this layer.
static void discard_pending(VeskIO* f) {
    // Must precede the pop, which removes this layer; from then on f stands for the layer below.
    if ((*f)->next) copy_flags((*f)->next, *f, F_UTF8);
    VeskIO_pop(f);
}

static int VeskIOPending_flush(VeskIO* f) {
    // If the layer below cannot seek, this layer stays with its input, and the flush still reports
    // success.
    if (give_back_input(VeskIO_self<VeskIOBuf>(f))) discard_pending(f);
    return 0;
}

static int VeskIOPending_fill(VeskIO* f) {
    // Reads nothing itself; once the layer is used up it goes away and the caller continues with
    // the layer below through f.
    if (VeskIOBuf_get_cnt(f) == 0) discard_pending(f);
    return 0;
}

static void VeskIOPending_set_ptrcnt(VeskIO* f, char* ptr, ssize_t count) {
    // The pop frees the buffer, so pointers into it, ptr included, are dead after this.
    if (count <= 0) return discard_pending(f);
    VeskIOBuf_set_ptrcnt(f, ptr, count);
}

static ssize_t VeskIOPending_read(VeskIO* f, void* buffer, size_t count) {
    ssize_t got = VeskIOBuf_read(f, buffer, std::min<size_t>(VeskIOBuf_get_cnt(f), count));
    if (got < 0 || static_cast<size_t>(got) == count) return got;
    if (got == 0) discard_pending(f);
    // With 3 bytes pending and 10 wanted, this asks for the other 7. If this layer is still on
    // top, the second call finds it empty, gets 0 and removes it, so the recursion ends.
    ssize_t more = Vesk_VeskIO_read(f, static_cast<char*>(buffer) + got, count - got);
    // An error after some bytes were delivered is held back in favour of those bytes.
    return more < 0 && got > 0 ? got : got + more;
}

// Where the input cannot be given back, output passes it by.
static ssize_t VeskIOPending_write(VeskIO* f, const void* data, size_t count) {
    if ((*f)->is_locked()) return fail_with(EBUSY);
    if (!give_back_input(VeskIO_self<VeskIOBuf>(f))) {
        return write_directly(f, static_cast<const char*>(data), count) ? count : -1;
    }
    discard_pending(f);
    return Vesk_VeskIO_write(f, data, count);
}

static int VeskIOPending_seek(VeskIO* f, I64 offset, int whence) {
    // The layer below is already past the unread bytes. With 5 unread, a move of +10 is +5 from
    // there. The count has to be taken before the layer is discarded.
    if (whence == SEEK_CUR) offset -= VeskIOBuf_get_cnt(f);
    discard_pending(f);
    return Vesk_VeskIO_seek(f, offset, whence);
}

static int VeskIOPending_close(VeskIO* f) {
    discard_pending(f);
    return VeskIO__close(first_live_layer(f));
}

// Has no open entry; VeskIOBuf_open returns null when it meets such a table below it.
const VeskIO_function_table VeskIO_pending = {
    .name = "pending",
    .size = sizeof(VeskIOBuf),
    .kind = LayerKind::RAW | LayerKind::BUFFERED,
    .pushed = VeskIOPending_pushed,
    .popped = VeskIOBuf_popped,
    .binmode = VeskIOBase_binmode,
    .fileno = VeskIOBase_fileno,
    .dup = VeskIOBuf_dup,
    .read = VeskIOPending_read,
    .unread = VeskIOBuf_unread,
    .write = VeskIOPending_write,
    .seek = VeskIOPending_seek,
    .tell = VeskIOBuf_tell,
    .close = VeskIOPending_close,
    .flush = VeskIOPending_flush,
    .fill = VeskIOPending_fill,
    .eof = VeskIOBase_eof,
    .error = VeskIOBase_error,
    .clearerr = VeskIOBase_clearerr,
    .setlinebuf = VeskIOBase_setlinebuf,
    .get_base = VeskIOBuf_get_base,
    .get_bufsiz = VeskIOBuf_bufsiz,
    .get_ptr = VeskIOBuf_get_ptr,
    .get_cnt = VeskIOBuf_get_cnt,
    .set_ptrcnt = VeskIOPending_set_ptrcnt,
};

// The crlf layer: a buffered layer that, in text mode, reads CR LF as LF and writes LF as CR LF.
//
// Input is translated in place, one pair at a time: the CR of the next pair is overwritten with an LF and the count
// ends there; once that is consumed, the CR is put back and the real LF skipped. The buffer therefore always maps one
// to one onto the file, and positions need no correction.
#include <algorithm>

#include "io/veskio/internal.h"
#include "vesk/vesk.h"

namespace {
struct VeskIOCrlf : VeskIOBuf {
    // How far the input has been scanned. Null: not at all. `end`: there is no pair left. At an LF: the CR of the next
    // pair, overwritten. At a CR: the last byte of the buffer, held back until the next one is known.
    char* crlf_at;

    bool at_pair() const { return crlf_at && crlf_at < end && *crlf_at == '\n'; }
    char* offered_end() const { return crlf_at ? crlf_at + at_pair() : end; }

    void forget_scan() {
        if (at_pair()) *crlf_at = '\r';
        crlf_at = nullptr;
    }
};
static_assert(sizeof(VeskIOCrlf) == 48);
}  // namespace

static VeskIOCrlf* crlf_of(VeskIO* f) { return static_cast<VeskIOCrlf*>(buffer_of(f)); }

static void inherit_utf8(VeskIO_layer* layer) {
    if (layer->next) layer->flags |= layer->next->flags & F_UTF8;
}

static int VeskIOCrlf_pushed(VeskIO* f, const char* mode, SV* arg, const VeskIO_function_table* tab) {
    (*f)->flags |= F_CRLF;
    int result = VeskIOBuf_pushed(f, mode, arg, tab);
    if (VeskIO_layer* below = (*f)->next; below && below->tab == &VeskIO_crlf) {
        below->flags |= F_CRLF;
        inherit_utf8(below);
        VeskIO_pop(f);
    } else {
        inherit_utf8(*f);
    }
    return result;
}

static int VeskIOCrlf_binmode(VeskIO* f) {
    VeskIO_self<VeskIOCrlf>(f)->forget_scan();
    (*f)->flags &= ~F_CRLF;
    return 0;
}

static int VeskIOCrlf_flush(VeskIO* f) {
    VeskIO_self<VeskIOCrlf>(f)->forget_scan();
    return VeskIOBuf_flush(f);
}

// ---- Reading

static void scan_for_pair(VeskIOCrlf* layer) {
    char* from = layer->cur;
    while (auto* cr = static_cast<char*>(memchr(from, '\r', layer->end - from))) {
        from = cr + 1;
        if (from < layer->end && *from != '\n') continue;
        if (from < layer->end) *cr = '\n';
        layer->crlf_at = cr;
        return;
    }
    layer->crlf_at = layer->end;
}

// Only a held-back CR is left. It moves to the front and the buffer is filled behind it; if nothing comes, it is data.
[[gnu::cold]] static void refill_behind_cr(VeskIOCrlf* layer) {
    layer->position += layer->cur - layer->base;
    layer->cur = layer->base;
    layer->end = layer->base + 1;
    *layer->cur = '\r';
    layer->crlf_at = nullptr;
    if (read_more(layer) == 0) {
        scan_for_pair(layer);
    } else {
        layer->crlf_at = layer->end;
    }
}

static ssize_t VeskIOCrlf_get_cnt(VeskIO* f) {
    VeskIOCrlf* layer = crlf_of(f);
    if (!layer->has(F_RDBUF)) return 0;
    if (layer->has(F_CRLF)) {
        if (!layer->crlf_at) scan_for_pair(layer);
        if (layer->offered_end() == layer->cur && layer->cur < layer->end) refill_behind_cr(layer);
    }
    return layer->offered_end() - layer->cur;
}

static void VeskIOCrlf_set_ptrcnt(VeskIO* f, char* ptr, ssize_t count) {
    VeskIOCrlf* layer = crlf_of(f);
    if (layer->has(F_WRBUF)) return;
    if (!ptr) ptr = layer->offered_end() - std::max<ssize_t>(count, 0);
    if (layer->crlf_at && ptr > layer->crlf_at) {
        ptr += layer->at_pair();
        layer->forget_scan();
    }
    layer->cur = ptr;
    layer->flags |= F_RDBUF;
}

static ssize_t VeskIOCrlf_unread(VeskIO* f, const void* data, size_t count) {
    VeskIO_self<VeskIOCrlf>(f)->forget_scan();
    if (!(*f)->has(F_CRLF)) return VeskIOBuf_unread(f, data, count);

    VeskIOBuf* buffer = prepare_to_unread(f);
    size_t placed = 0;
    while (buffer && placed < count && buffer->cur > buffer->base) {
        char byte = static_cast<const char*>(data)[count - ++placed];
        *--buffer->cur = byte;
        if (byte == '\n' && buffer->cur > buffer->base) *--buffer->cur = '\r';
    }
    return placed;
}

// ---- Writing

static constexpr std::string_view LINE_END = "\r\n";

// Hands each stretch of text to `put`, and calls `end_line` for each LF between them.
template <class Put, class EndLine>
static bool for_each_line(const char* data, const char* end, Put put, EndLine end_line) {
    while (auto* lf = static_cast<const char*>(memchr(data, '\n', end - data))) {
        if ((lf > data && !put(data, lf - data)) || !end_line()) return false;
        data = lf + 1;
        if (data == end) return true;
    }
    return data == end || put(data, end - data);
}

static bool write_text_buffered(VeskIO* f, const char* data, size_t count) {
    auto* buffer = VeskIO_self<VeskIOBuf>(f);
    auto put = [f](const char* text, size_t length) { return buffer_output(f, text, length); };
    auto end_line = [&] {
        if (room_in(buffer) < LINE_END.size() && Vesk_VeskIO_flush(f) != 0) return false;
        return put(LINE_END.data(), LINE_END.size()) && (!buffer->has(F_LINEBUF) || Vesk_VeskIO_flush(f) == 0);
    };
    return for_each_line(data, data + count, put, end_line) && (!buffer->has(F_UNBUF) || Vesk_VeskIO_flush(f) == 0);
}

static bool write_text_directly(VeskIO* f, const char* data, size_t count) {
    auto put = [f](const char* text, size_t length) { return write_directly(f, text, length); };
    return for_each_line(data, data + count, put, [&] { return put(LINE_END.data(), LINE_END.size()); });
}

static ssize_t VeskIOCrlf_write(VeskIO* f, const void* data, size_t count) {
    if (!(*f)->has(F_CRLF)) return VeskIOBuf_write(f, data, count);
    return write_by_route<write_text_buffered, write_text_directly>(f, data, count);
}

const VeskIO_function_table VeskIO_crlf = {
    .name = "crlf",
    .size = sizeof(VeskIOCrlf),
    .kind = LayerKind::RAW | LayerKind::BUFFERED | LayerKind::CAN_CRLF,
    .pushed = VeskIOCrlf_pushed,
    .popped = VeskIOBuf_popped,
    .open = VeskIOBuf_open,
    .binmode = VeskIOCrlf_binmode,
    .fileno = VeskIOBase_fileno,
    .dup = VeskIOBuf_dup,
    .read = VeskIOBuf_read,
    .unread = VeskIOCrlf_unread,
    .write = VeskIOCrlf_write,
    .seek = VeskIOBuf_seek,
    .tell = VeskIOBuf_tell,
    .close = VeskIOBuf_close,
    .flush = VeskIOCrlf_flush,
    .fill = VeskIOBuf_fill,
    .eof = VeskIOBase_eof,
    .error = VeskIOBase_error,
    .clearerr = VeskIOBase_clearerr,
    .setlinebuf = VeskIOBase_setlinebuf,
    .get_base = VeskIOBuf_get_base,
    .get_bufsiz = VeskIOBuf_bufsiz,
    .get_ptr = VeskIOBuf_get_ptr,
    .get_cnt = VeskIOCrlf_get_cnt,
    .set_ptrcnt = VeskIOCrlf_set_ptrcnt,
};

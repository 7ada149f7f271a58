// What the built-in layers share.
#pragma once

#include <cerrno>
#include <cstring>

#include "vesk/io/layer.h"
#include "vesk/io/stream.h"
#include "vesk/runtime/signals.h"

inline constexpr U32 ACCESS_FLAGS = F_CANREAD | F_CANWRITE | F_TRUNCATE | F_APPEND;
inline constexpr int MODE_SIZE = 8;  // holds any mode string
inline constexpr int DEFAULT_PERMISSIONS = 0666;

inline constexpr char MODE_STARTUP = 'I';
inline constexpr char MODE_NUMERIC = '#';

inline const char* skip_mode_prefix(const char* mode) {
    return mode + (*mode == MODE_STARTUP || *mode == MODE_NUMERIC);
}

inline int fail_with(int error) {
    errno = error;
    return -1;
}

inline const char* or_null_text(const char* text) { return text ? text : "(Null)"; }
inline const char* top_kind_name(VeskIO* f) { return or_null_text(VeskIO_is_valid(f) ? (*f)->tab->name : nullptr); }

// Steps over the layers that were popped under a lock.
inline VeskIO* first_live_layer(VeskIO* f) {
    while (*f && !(*f)->tab) f = (*f)->lower();
    return f;
}

// Runs the pending signal handlers inside an operation on f. True when they closed it.
bool S_dispatch_pending_signals(VeskIO* f);

// A signal that cuts a write short gives no EINTR, and the next write may block for ever.
inline bool closed_between_writes(VeskIO* f) {
    return VK_sig_pending && VeskIO_is_valid(f) && S_dispatch_pending_signals(f);
}

// Writes until every byte is taken or a write fails.
inline bool write_fully(VeskIO* f, const char* data, size_t count) {
    while (count) {
        ssize_t written = Vesk_VeskIO_write(f, data, count);
        if (written <= 0) return false;
        data += written;
        count -= written;
        if (count && closed_between_writes(f)) return false;
    }
    return true;
}

// The parts of the buffered layer that the crlf layer builds on.

inline VeskIOBuf* buffer_of(VeskIO* f) {
    auto* buffer = VeskIO_self<VeskIOBuf>(f);
    if (!buffer->base) [[unlikely]]
        VeskIOBuf_get_base(f);
    return buffer;
}

inline size_t room_in(const VeskIOBuf* buffer) { return buffer->base + buffer->bufsize - buffer->cur; }

// Reads from the layer below into the space behind `end`. 0, or -1 with F_EOF or F_ERROR set.
int read_more(VeskIOBuf* buffer);

// Readies the buffer to take input back, and leaves `cur` where that is to end.
VeskIOBuf* prepare_to_unread(VeskIO* f);

enum class WriteRoute {
    refused,
    failed,
    buffered,
    direct,  // the buffer holds input that cannot be given back, as on a terminal
};
WriteRoute start_writing(VeskIO* f);

inline WriteRoute route_for_writing(VeskIO* f) { return (*f)->has(F_WRBUF) ? WriteRoute::buffered : start_writing(f); }

// Flushes as often as the buffer fills; false when that fails.
bool buffer_output_in_pieces(VeskIO* f, const char* data, size_t count);

inline bool buffer_output(VeskIO* f, const char* data, size_t count) {
    auto* buffer = VeskIO_self<VeskIOBuf>(f);
    if (count >= room_in(buffer)) [[unlikely]]
        return buffer_output_in_pieces(f, data, count);
    memcpy(buffer->cur, data, count);
    buffer->cur += count;
    buffer->flags |= F_WRBUF;
    return true;
}

// Passes bytes by the buffer, to the layer below.
bool write_directly(VeskIO* f, const char* data, size_t count);

// A layer's write method, given its two ways of writing. Each says whether all of the text went.
template <auto buffered, auto direct>
ssize_t write_by_route(VeskIO* f, const void* data, size_t count) {
    auto* text = static_cast<const char*>(data);
    switch (route_for_writing(f)) {
        case WriteRoute::buffered: return buffered(f, text, count) ? count : -1;
        case WriteRoute::direct: return direct(f, text, count) ? count : -1;
        case WriteRoute::refused: return 0;
        default: return -1;
    }
}

// The inside of the C library's buffered streams, for the I/O layer that reads straight out of their buffers, and a
// way to standard error that needs no stream at all.
#pragma once

#include <sys/types.h>
#include <cstdio>
#include <string_view>

namespace host {

// All of the text, or as much as the descriptor takes. For messages written before the I/O layer is up, or when
// memory has run out.
void write_to_stderr(std::string_view text);

inline char* stream_base(FILE* stream) { return stream->_IO_read_base; }
inline char* stream_position(FILE* stream) { return stream->_IO_read_ptr; }

// The bytes that are buffered and not yet read.
inline ssize_t stream_count(FILE* stream) { return stream->_IO_read_end - stream->_IO_read_ptr; }

// The buffer's end is fixed, so the position and the count move together: setting one sets the other.
inline void set_stream_position(FILE* stream, char* position) { stream->_IO_read_ptr = position; }
inline void set_stream_count(FILE* stream, ssize_t count) { stream->_IO_read_ptr = stream->_IO_read_end - count; }

// After this, fclose releases the stream and leaves its descriptor open.
inline void forget_stream_descriptor(FILE* stream) { stream->_fileno = -1; }

}  // namespace host

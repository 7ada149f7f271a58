// Streams: what the rest of the interpreter reads from and writes to.
//
// A stream is a VeskIO*, the address of a slot of the handle table. The slot points at the top of a stack of layers
// (layer.h), and every operation here goes to that top layer. Slots never move, so a stream that was closed is safe to
// use until the next open: like a null stream, it fails with EBADF. A blocking operation may run the script's signal
// handlers, which may die or close the very stream that is waiting.
#pragma once

#include <sys/types.h>

#include <cstdio>

#include "vesk/base.h"

// The standard streams, made on first use.
VESK_API VeskIO* Vesk_VeskIO_stdin();
VESK_API VeskIO* Vesk_VeskIO_stdout();
VESK_API VeskIO* Vesk_VeskIO_stderr();
VESK_API void VeskIO_stdstreams();

// Opening. A mode is "r", "w" or "a", then any of '+', 'b' (binary) and 't' (text). A leading '#' means that the open
// flags and permissions are the caller's; a leading 'I' marks the start-up open of a standard stream.
// Every open goes through VeskIO_openn: by name when there are arguments, else on the descriptor.
VESK_API VeskIO* VeskIO_openn(const char* layers, const char* mode, int fd, int open_flags, int permissions, VeskIO* f,
                              int arg_count, SV** args);
VESK_API VeskIO* VeskIO_open(const char* path, const char* mode);
VESK_API VeskIO* VeskIO_fdopen(int fd, const char* mode);
VESK_API VeskIO* VeskIO_reopen(const char* path, const char* mode, VeskIO* f);
VESK_API VeskIO* VeskIO_tmpfile();

// A new stream with copies of f's layers, on the same descriptor unless the flags ask for a duplicate.
inline constexpr int VESKIO_DUP_DESCRIPTOR = 0x2;
VESK_API VeskIO* VeskIO_fdupopen(VeskIO* f, void* clone_param, int flags);

// Writes the mode that matches host open flags into a buffer of at least 4 bytes; returns '<', '>' or '+'.
VESK_API int VeskIO_intmode2str(int open_flags, char* mode, int* writing);

// Flushes and closes, then pops every layer, which frees the slot. 0 or -1.
VESK_API int Vesk_VeskIO_close(VeskIO* f);

// Transfers. A write may take fewer bytes than it was given when the top layer has no buffer.
VESK_API ssize_t Vesk_VeskIO_read(VeskIO* f, void* buffer, size_t count);
VESK_API ssize_t Vesk_VeskIO_unread(VeskIO* f, const void* data, size_t count);
VESK_API ssize_t Vesk_VeskIO_write(VeskIO* f, const void* data, size_t count);
VESK_API int VeskIO_getc(VeskIO* f);
VESK_API int VeskIO_ungetc(VeskIO* f, int byte);
VESK_API int VeskIO_putc(VeskIO* f, int byte);
VESK_API int VeskIO_puts(VeskIO* f, const char* text);
// These take the formats of Vesk_sv_vcatpvfn, "%-p" included.
VESK_API int VeskIO_printf(VeskIO* f, const char* format, ...);
VESK_API int VeskIO_vprintf(VeskIO* f, const char* format, va_list args);
VESK_API int VeskIO_stdoutf(const char* format, ...);
// These take the C library's formats, and die when the result does not fit.
VESK_API int VeskIO_sprintf(char* buffer, int size, const char* format, ...);
VESK_API int VeskIO_vsprintf(char* buffer, int size, const char* format, va_list args);

// Flushing null flushes every stream. Flushing input seeks back to the first unread byte, where that is possible.
VESK_API int Vesk_VeskIO_flush(VeskIO* f);
VESK_API int Vesk_VeskIO_fill(VeskIO* f);

// Positions count the bytes of the file, before any translation.
VESK_API int Vesk_VeskIO_seek(VeskIO* f, I64 offset, int whence);
VESK_API I64 Vesk_VeskIO_tell(VeskIO* f);
VESK_API void VeskIO_rewind(VeskIO* f);
VESK_API int VeskIO_getpos(VeskIO* f, SV* position);
VESK_API int VeskIO_setpos(VeskIO* f, SV* position);

VESK_API int Vesk_VeskIO_eof(VeskIO* f);
VESK_API int Vesk_VeskIO_error(VeskIO* f);
VESK_API void Vesk_VeskIO_clearerr(VeskIO* f);
// The error that set the error flag, as the descriptor below remembers it; EIO when it is not known, 0 when the flag
// is clear.
int error_number_of(VeskIO* f);
VESK_API void Vesk_VeskIO_setlinebuf(VeskIO* f);
VESK_API int Vesk_VeskIO_fileno(VeskIO* f);
VESK_API int VeskIO_isutf8(VeskIO* f);                   // 1 or 0; -1 for a closed stream
VESK_API char* VeskIO_getname(VeskIO* f, char* buffer);  // dies: streams do not remember their names

// Reading in place, for streams of which VeskIO_fast_gets is true. Fetch the count BEFORE the pointer: counting may
// refill the buffer. The count may be less than the buffer holds, and 0 does not mean end of file. Hand back what was
// consumed with set_ptrcnt before any other call on the stream, and ask VeskIO_fast_gets again after a refill.
VESK_API int VeskIO_fast_gets(VeskIO* f);
VESK_API int VeskIO_has_base(VeskIO* f);
VESK_API int VeskIO_has_cntptr(VeskIO* f);
VESK_API int VeskIO_canset_cnt(VeskIO* f);
VESK_API ssize_t Vesk_VeskIO_get_cnt(VeskIO* f);
VESK_API char* Vesk_VeskIO_get_ptr(VeskIO* f);
VESK_API void Vesk_VeskIO_set_ptrcnt(VeskIO* f, char* ptr, ssize_t count);
VESK_API void Vesk_VeskIO_set_cnt(VeskIO* f, ssize_t count);
VESK_API char* Vesk_VeskIO_get_base(VeskIO* f);
VESK_API ssize_t Vesk_VeskIO_get_bufsiz(VeskIO* f);

// Layers by name, as in ":raw:utf8". The mode may be null: the new layers then take that of the stream.
VESK_API int VeskIO_apply_layers(VeskIO* f, const char* mode, const char* layers);
// Applies the layers; without any, makes the stream binary or text as the host open flags say. True on success.
VESK_API int VeskIO_binmode(VeskIO* f, int type, int open_flags, const char* layers);
// The default layers that the running statement's scope gives to an open in this mode, or null.
VESK_API const char* Vesk_VeskIO_context_layers(const char* mode);
// A new array with the name, the argument and the flags of each layer, from the top down.
VESK_API AV* VeskIO_get_layers(VeskIO* f);

// Exchanging streams with the C library. An exported or found FILE is given back with VeskIO_releaseFILE.
VESK_API VeskIO* VeskIO_importFILE(FILE* stream, const char* mode);
VESK_API FILE* VeskIO_exportFILE(VeskIO* f, const char* mode);
VESK_API FILE* VeskIO_findFILE(VeskIO* f);
VESK_API void VeskIO_releaseFILE(VeskIO* f, FILE* stream);
VESK_API int vesksio_binmode(FILE* stream, int type, int mode);

// How many layers hold a descriptor. It is closed with the last of them.
VESK_API void VeskIOUnix_refcnt_inc(int fd);
VESK_API int VeskIOUnix_refcnt_dec(int fd);
VESK_API int VeskIOUnix_refcnt(int fd);

// Appends a line to the file that VESKIO_DEBUG names, if any.
VESK_API void VeskIO_debug(const char* format, ...);

// The life of the I/O system, in the order in which the interpreter calls them.
VESK_API void VeskIO_init();
VESK_API void Vesk_boot_core_VeskIO();
VESK_API void VeskIO_clone();
VESK_API void VeskIO_destruct();
VESK_API void VeskIO_cleanup();
VESK_API void VeskIO_teardown();

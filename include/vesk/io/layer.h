// Layers: what a stream is made of, and all that an extension needs to write one of its own.
//
// A kind of layer is a table of methods, registered by name with VeskIO_define_layer. An instance begins with a
// VeskIO_layer and is linked to the layer below it. Every method takes a VeskIO* f for which *f is the layer to act
// on: the slot for the top layer, the `next` field of the layer above for any other. A layer therefore passes work
// down by calling the operations of stream.h on its lower() handle.
//
// A signal handler that runs inside a blocked operation may close the stream. The slot is locked meanwhile, and a
// layer popped under the lock stays linked and allocated, without its table, until the table of handles is next
// searched. So a method may still touch its own record after calling down, but must read its buffer pointers again.
#pragma once

#include <sys/types.h>

#include "vesk/base.h"

struct VeskIO_function_table;

enum : U32 {
    F_EOF = 0x100,
    F_CANWRITE = 0x200,
    F_CANREAD = 0x400,
    F_ERROR = 0x800,
    F_TRUNCATE = 0x1000,
    F_APPEND = 0x2000,
    F_CRLF = 0x4000,  // text mode
    F_UTF8 = 0x8000,
    F_UNBUF = 0x10000,  // flush after every write
    F_WRBUF = 0x20000,  // the buffer holds output
    F_RDBUF = 0x40000,  // the buffer holds input
    F_LINEBUF = 0x80000,
    F_OPEN = 0x200000,
    F_FASTGETS = 0x400000,  // input may be taken straight out of the buffer
    F_TTY = 0x800000,
    F_CLEARED = 0x2000000,   // popped while the slot was locked
    F_BORROWED = 0x4000000,  // a stdio layer that shares the descriptor count of the layers below it
};

namespace LayerKind {
inline constexpr U32 RAW = 0x1;  // survives binmode
inline constexpr U32 BUFFERED = 0x2;
inline constexpr U32 CAN_CRLF = 0x4;
inline constexpr U32 PSEUDO = 0x10;  // has no instance: pushing it changes the stack it is pushed onto
inline constexpr U32 UTF8 = 0x8000;
inline constexpr U32 POP_AT_DESTRUCTION = 0x10000;
inline constexpr U32 SEVERAL_ARGUMENTS = 0x20000;
}  // namespace LayerKind

// A slot of the handle table has this shape too: `next` is its top layer and `flags` its lock count.
struct VeskIO_layer {
    VeskIO_layer* next;
    const VeskIO_function_table* tab;
    U32 flags;
    VeskIO_layer* head;  // the slot

    bool has(U32 any_of) const { return flags & any_of; }
    VeskIO* lower() { return &next; }
    // True while a signal handler runs inside an operation on this stream.
    bool is_locked() const { return head->flags != 0; }
};
static_assert(sizeof(VeskIO_layer) == 16);

// True when f leads to a live layer; a stream is closed otherwise.
inline bool VeskIO_is_valid(const VeskIO* f) { return f && *f && (*f)->tab; }

// The record of the layer that f addresses.
template <class Layer>
Layer* VeskIO_self(VeskIO* f) {
    return static_cast<Layer*>(*f);
}

// The layers of one open, from the bottom up, each with its argument. Counted.
struct VeskIO_list {
    struct Pair {
        const VeskIO_function_table* tab;
        SV* arg;
    };

    I32 refcount;
    I32 count;
    I32 allocated;
    Pair* items;
};

// Opens the layers below entry n of the list, then pushes entry n. With a valid f it reopens that stream.
using VeskIO_open_method = VeskIO*(const VeskIO_function_table* tab, VeskIO_list* layers, IV n, const char* mode,
                                   int fd, int open_flags, int permissions, VeskIO* f, int arg_count, SV** args);
// Returns 0 to accept the push. The mode and the argument may be null.
using VeskIO_pushed_method = int(VeskIO* f, const char* mode, SV* arg, const VeskIO_function_table* tab);
// Copies the layers of `old` onto the free slot f.
using VeskIO_dup_method = VeskIO*(VeskIO* f, VeskIO* old, void* clone_param, int flags);

// Any method may be null. Without read, unread, eof, error, clearerr, setlinebuf, fileno, dup or close the VeskIOBase_
// one is used, without flush nothing is flushed, and without any other the operation fails with EINVAL.
struct VeskIO_function_table {
    U32 fsize = sizeof(VeskIO_function_table);
    const char* name;
    U32 size;  // of an instance, which starts zero-filled; 0 for a pseudo-layer
    U32 kind;
    VeskIO_pushed_method* pushed;
    int (*popped)(VeskIO* f);  // non-zero: the layer has unlinked itself and must not be freed
    VeskIO_open_method* open;
    int (*binmode)(VeskIO* f);
    SV* (*getarg)(VeskIO* f, void* clone_param, int flags);  // a new value that would make this layer again
    int (*fileno)(VeskIO* f);
    VeskIO_dup_method* dup;
    ssize_t (*read)(VeskIO* f, void* buffer, size_t count);
    ssize_t (*unread)(VeskIO* f, const void* data, size_t count);
    ssize_t (*write)(VeskIO* f, const void* data, size_t count);
    int (*seek)(VeskIO* f, I64 offset, int whence);
    I64 (*tell)(VeskIO* f);
    int (*close)(VeskIO* f);
    int (*flush)(VeskIO* f);
    int (*fill)(VeskIO* f);  // 0, or -1 at end of file or on error
    int (*eof)(VeskIO* f);
    int (*error)(VeskIO* f);
    void (*clearerr)(VeskIO* f);
    void (*setlinebuf)(VeskIO* f);
    char* (*get_base)(VeskIO* f);
    ssize_t (*get_bufsiz)(VeskIO* f);
    char* (*get_ptr)(VeskIO* f);
    ssize_t (*get_cnt)(VeskIO* f);
    void (*set_ptrcnt)(VeskIO* f, char* ptr, ssize_t count);
};
static_assert(sizeof(VeskIO_function_table) == 112);

// The built-in kinds.
VESK_API const VeskIO_function_table VeskIO_unix;
VESK_API const VeskIO_function_table VeskIO_raw;
VESK_API const VeskIO_function_table VeskIO_veskio;
VESK_API const VeskIO_function_table VeskIO_stdio;
VESK_API const VeskIO_function_table VeskIO_crlf;
VESK_API const VeskIO_function_table VeskIO_utf8;
VESK_API const VeskIO_function_table VeskIO_remove;
VESK_API const VeskIO_function_table VeskIO_byte;
VESK_API const VeskIO_function_table VeskIO_pending;  // never registered: only VeskIOBase_unread pushes it

// The handle table is a chain of chunks of slots; the first record of a chunk links to the next chunk.
VESK_API VeskIO_layer* VK_veskio;
VESK_API int VK_veskio_debug_fd;  // 0 until decided, -1 when there is no log
VESK_API I32* VK_veskio_fd_refcnt;
VESK_API int VK_veskio_fd_refcnt_size;

// The first free slot. It stays free until a layer is pushed onto it.
VESK_API VeskIO* VeskIO_allocate();
VESK_API void VeskIO_cleantable(VeskIO_layer** link);
// Returns f, or null when the layer refuses.
VESK_API VeskIO* VeskIO_push(VeskIO* f, const VeskIO_function_table* tab, const char* mode, SV* arg);
VESK_API void VeskIO_pop(VeskIO* f);
// Closes without popping.
VESK_API int VeskIO__close(VeskIO* f);
// The mode that a layer is open in; the buffer takes 4 bytes.
VESK_API char* VeskIO_modestr(VeskIO* f, char* buffer);
VESK_API SV* VeskIO_sv_dup(SV* sv);

// The registry and the default stack.
VESK_API VeskIO_list* VK_known_layers;
VESK_API VeskIO_list* VK_def_layerlist;
VESK_API bool VK_in_load_module;

VESK_API void VeskIO_define_layer(const VeskIO_function_table* tab);
// With `load`, an unknown name is offered to the module VeskIO, which may define it.
VESK_API const VeskIO_function_table* VeskIO_find_layer(const char* name, STRLEN length, int load);
VESK_API SV* VeskIO_tab_sv(const VeskIO_function_table* tab);
VESK_API VeskIO_list* VeskIO_default_layers();
VESK_API const VeskIO_function_table* VeskIO_default_layer(I32 n);  // a negative n counts from the top
VESK_API void VeskIO_default_buffer(VeskIO_list* list);

VESK_API VeskIO_list* VeskIO_list_alloc();
VESK_API void VeskIO_list_push(VeskIO_list* list, const VeskIO_function_table* tab, SV* arg);
VESK_API void VeskIO_list_free(VeskIO_list* list);
VESK_API VeskIO_list* VeskIO_clone_list(VeskIO_list* list);
VESK_API SV* VeskIO_arg_fetch(VeskIO_list* list, IV n);
VESK_API const VeskIO_function_table* VeskIO_layer_fetch(VeskIO_list* list, IV n,
                                                         const VeskIO_function_table* fallback);
// Appends the layers that a text such as ":raw:encoding(latin1)" names. 0, or -1 after a warning.
VESK_API int VeskIO_parse_layers(VeskIO_list* list, const char* layers);
// The whole stack for an open, which the caller frees; null when a layer is unknown.
VESK_API VeskIO_list* VeskIO_resolve_layers(const char* layers, const char* mode, int arg_count, SV** args);
VESK_API int VeskIO_apply_layera(VeskIO* f, const char* mode, VeskIO_list* list, IV first, IV end);

// Methods that suit most kinds.
VESK_API VeskIO_pushed_method VeskIOBase_pushed;  // sets the access flags from the mode, or from the layer below
VESK_API VeskIO_open_method VeskIOBase_open;
VESK_API VeskIO_dup_method VeskIOBase_dup;
VESK_API int VeskIOBase_popped(VeskIO* f);
VESK_API int VeskIOBase_binmode(VeskIO* f);
VESK_API int VeskIOBase_fileno(VeskIO* f);
VESK_API ssize_t VeskIOBase_read(VeskIO* f, void* buffer, size_t count);  // built on get_cnt, get_ptr and fill
VESK_API ssize_t VeskIOBase_unread(VeskIO* f, const void* data, size_t count);
VESK_API int VeskIOBase_close(VeskIO* f);
VESK_API int VeskIOBase_noop_ok(VeskIO* f);
VESK_API int VeskIOBase_noop_fail(VeskIO* f);
VESK_API int VeskIOBase_eof(VeskIO* f);
VESK_API int VeskIOBase_error(VeskIO* f);
VESK_API void VeskIOBase_clearerr(VeskIO* f);
VESK_API void VeskIOBase_setlinebuf(VeskIO* f);
// Flushes every line-buffered output stream, so that a prompt shows before its answer is read.
VESK_API void VeskIOBase_flush_linebuf();

// A buffered layer. With F_RDBUF, [cur, end) is unread input; with F_WRBUF, [base, cur) is output; never both.
struct VeskIOBuf : VeskIO_layer {
    char* base;  // null until first needed
    char* end;
    char* cur;
    I64 position;   // in the file, of base[0]
    U32 bufsize;    // 0 asks for the default
    char spare[4];  // the buffer when there is no memory for one
};
static_assert(sizeof(VeskIOBuf) == 44);

VESK_API VeskIO_pushed_method VeskIOBuf_pushed;
VESK_API VeskIO_open_method VeskIOBuf_open;
VESK_API VeskIO_dup_method VeskIOBuf_dup;
VESK_API int VeskIOBuf_popped(VeskIO* f);
VESK_API ssize_t VeskIOBuf_read(VeskIO* f, void* buffer, size_t count);
VESK_API ssize_t VeskIOBuf_unread(VeskIO* f, const void* data, size_t count);
VESK_API ssize_t VeskIOBuf_write(VeskIO* f, const void* data, size_t count);
VESK_API int VeskIOBuf_seek(VeskIO* f, I64 offset, int whence);
VESK_API I64 VeskIOBuf_tell(VeskIO* f);
VESK_API int VeskIOBuf_close(VeskIO* f);
VESK_API int VeskIOBuf_flush(VeskIO* f);
VESK_API int VeskIOBuf_fill(VeskIO* f);
VESK_API char* VeskIOBuf_get_base(VeskIO* f);
VESK_API ssize_t VeskIOBuf_bufsiz(VeskIO* f);  // the amount of data, not the capacity
VESK_API char* VeskIOBuf_get_ptr(VeskIO* f);
VESK_API ssize_t VeskIOBuf_get_cnt(VeskIO* f);
VESK_API void VeskIOBuf_set_ptrcnt(VeskIO* f, char* ptr, ssize_t count);

// Host open flags for a mode, or -1 with EINVAL.
VESK_API int VeskIOUnix_oflags(const char* mode);
// A mode as the C library takes it, always binary; the buffer takes 8 bytes.
VESK_API char* VeskIOStdio_mode(const char* mode, char* buffer);
// Not in the stdio kind's table, whose buffer belongs to the C library.
VESK_API void VeskIOStdio_set_ptrcnt(VeskIO* f, char* ptr, ssize_t count);

// Vesk's own allocator, which serves values, stacks and patterns. Its blocks are only 4-byte aligned, and they form a
// family apart from the C library's: a block goes back to the allocator that it came from. An allocation never gives
// null unless VK_nomemok is set. Any size that a script can influence is computed with checked_add or checked_multiply.
#pragma once

#include <cstring>

#include "vesk/base.h"

VESK_API bool VK_nomemok;  // while set, running out of memory gives null instead of ending the program

VESK_API void* Vesk_malloc(size_t size);
VESK_API void* Vesk_calloc(size_t count, size_t size);
VESK_API void* Vesk_realloc(void* block, size_t size);
VESK_API void Vesk_mfree(void* block);
VESK_API size_t Vesk_malloced_size(void* block);     // the usable size, which may exceed what was asked for
VESK_API size_t Vesk_malloc_good_size(size_t size);  // the usable size that a request would get
VESK_API char* Vesk_strdup(const char* text);
// For a block that was asked for with exactly this size and never resized. A small block's chunk is then not read,
// which spares a wait on memory where many blocks are freed in no order.
void free_block_of_size(void* block, size_t size);
VESK_API int Vesk_putenv(const char* assignment);  // "name=value"; -1 without the "="

// Dies with VK_memory_wrap.
VESK_API [[noreturn, gnu::cold]] void Vesk_croak_memory_wrap();

// Ends the program once running out of memory has been reported. The unwinding runs destructors and clears values,
// which may ask for memory again: a failure then ends the process at once, with what can still be written flushed.
[[noreturn, gnu::cold]] void end_for_lack_of_memory();

inline size_t checked_add(size_t a, size_t b) {
    size_t sum;
    if (__builtin_add_overflow(a, b, &sum)) Vesk_croak_memory_wrap();
    return sum;
}

// Whether a string of that many bytes and its closing NUL can have a length at all. Such a size is for the allocator to
// serve or refuse; a longer one is refused before it is asked.
inline bool fits_string_length(U64 length) { return length < UV_MAX; }

inline size_t checked_multiply(size_t a, size_t b) {
    size_t product;
    if (__builtin_mul_overflow(a, b, &product)) Vesk_croak_memory_wrap();
    return product;
}

template <class T>
T* allocate(size_t count = 1) {
    return static_cast<T*>(Vesk_malloc(checked_multiply(count, sizeof(T))));
}

template <class T>
T* allocate_zeroed(size_t count = 1) {
    return static_cast<T*>(Vesk_calloc(checked_multiply(count, sizeof(T)), 1));
}

template <class T>
T* reallocate(T* block, size_t count) {
    return static_cast<T*>(Vesk_realloc(block, checked_multiply(count, sizeof(T))));
}

// A string of SIZE to 2 * SIZE bytes, as two moves of SIZE that may overlap but stay within both strings.
template <size_t SIZE>
inline void copy_ends(char* to, const char* from, STRLEN length) {
    char head[SIZE], tail[SIZE];
    __builtin_memcpy(head, from, SIZE);
    __builtin_memcpy(tail, from + length - SIZE, SIZE);
    __builtin_memcpy(to, head, SIZE);
    __builtin_memcpy(to + length - SIZE, tail, SIZE);
}

// Most new strings are short, and a call to the C library costs more than copying them here.
[[gnu::always_inline]] inline void copy_bytes(char* to, const char* from, STRLEN length) {
    if (length > 16) {
        memcpy(to, from, length);
    } else if (length >= 8) {
        copy_ends<8>(to, from, length);
    } else if (length >= 4) {
        copy_ends<4>(to, from, length);
    } else if (length >= 2) {
        copy_ends<2>(to, from, length);
    } else if (length) {
        *to = *from;
    }
}

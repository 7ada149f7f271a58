// The words that every other header speaks: the integer types, the export marker and the names of the shared records.
// Vesk is a 32-bit system. Pointers, IV and UV have one size, and values keep one in the place of the other.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Marks a routine or variable of the C interface that embedders and extensions use.
#define VESK_API extern "C" [[gnu::visibility("default")]]

using U8 = uint8_t;
using U16 = uint16_t;
using U32 = uint32_t;
using U64 = uint64_t;
using I8 = int8_t;
using I16 = int16_t;
using I32 = int32_t;
using I64 = int64_t;

using IV = int32_t;     // the language's integer
using UV = uint32_t;    // its unsigned integer, and a code point
using NV = double;      // its floating-point number
using STRLEN = size_t;  // a length or an offset in a string

inline constexpr IV IV_MAX = INT32_MAX;
inline constexpr IV IV_MIN = INT32_MIN;
inline constexpr UV UV_MAX = UINT32_MAX;

static_assert(sizeof(void*) == sizeof(IV), "Vesk is built for 32-bit processors: compile with -m32");

struct SV;
struct AV;
struct HV;
struct GV;
struct CV;
struct IO;
struct REGEXP;
struct GP;
struct HE;
struct hek;
struct MAGIC;
struct magic_vtable;
struct refcounted_he;
struct warnings_bitfield;

struct OP;
struct UNOP;
struct BINOP;
struct LOGOP;
struct LISTOP;
struct PMOP;
struct SVOP;
struct PVOP;
struct LOOP;
struct COP;

struct CONTEXT;
struct stackinfo;
struct JMPENV;
struct parser_state;

// An I/O handle is a VeskIO*: the address of a slot that points at the top layer.
struct VeskIO_layer;
using VeskIO = VeskIO_layer*;

using XSUB = void (*)(CV*);          // a native sub
using OpFunction = OP* (*)();        // runs VK_op and returns the op to run next
using CheckFunction = OP* (*)(OP*);  // takes a new op and returns the op that replaces it

// Text is char in values and U8 in the UTF-8 codec and the matcher.
inline U8* as_bytes(char* text) { return reinterpret_cast<U8*>(text); }
inline const U8* as_bytes(const char* text) { return reinterpret_cast<const U8*>(text); }
inline char* as_chars(U8* bytes) { return reinterpret_cast<char*>(bytes); }
inline const char* as_chars(const U8* bytes) { return reinterpret_cast<const char*>(bytes); }

// A variable's own bytes, as a hash key or a packed record. The variable must outlive the result.
template <class Value>
std::string_view raw_bytes(const Value& value) {
    return {reinterpret_cast<const char*>(&value), sizeof value};
}

// Whether two runs of bytes are equal. Keys and names are short: comparing them here, a word at a time, costs less
// than a call to the C library.
inline bool same_bytes(const char* left, const char* right, size_t length) {
    for (; length >= sizeof(U32); left += sizeof(U32), right += sizeof(U32), length -= sizeof(U32)) {
        U32 left_word, right_word;
        __builtin_memcpy(&left_word, left, sizeof(U32));
        __builtin_memcpy(&right_word, right, sizeof(U32));
        if (left_word != right_word) return false;
    }
    for (; length; length--) {
        if (*left++ != *right++) return false;
    }
    return true;
}

// Whether a value lies in the closed range from first to last.
template <class T, class Bound>
constexpr bool between(T value, Bound first, Bound last) {
    return value >= first && value <= last;
}

// The operations on a stream, each of which goes to the method of its top layer.
#include "io/veskio/internal.h"
#include "vesk/vesk.h"

using Table = VeskIO_function_table;

template <class Result>
[[gnu::cold]] static Result failure(int error) {
    errno = error;
    if constexpr (std::is_integral_v<Result>) {
        return -1;
    } else {
        return Result();
    }
}

// For a method that has no default.
template <class Result, class... Args>
static Result dispatch(Result (*Table::*slot)(VeskIO*, Args...), VeskIO* f, Args... args) {
    if (!VeskIO_is_valid(f)) return failure<Result>(EBADF);
    auto method = (*f)->tab->*slot;
    return method ? method(f, args...) : failure<Result>(EINVAL);
}

template <class Result, class... Args>
static Result dispatch_or(Result (*Table::*slot)(VeskIO*, Args...), Result (*fallback)(VeskIO*, Args...), VeskIO* f,
                          Args... args) {
    if (!VeskIO_is_valid(f)) return failure<Result>(EBADF);
    auto method = (*f)->tab->*slot;
    return (method ? method : fallback)(f, args...);
}

ssize_t Vesk_VeskIO_read(VeskIO* f, void* buffer, size_t count) {
    return dispatch_or(&Table::read, VeskIOBase_read, f, buffer, count);
}

ssize_t Vesk_VeskIO_unread(VeskIO* f, const void* data, size_t count) {
    return dispatch_or(&Table::unread, VeskIOBase_unread, f, data, count);
}

ssize_t Vesk_VeskIO_write(VeskIO* f, const void* data, size_t count) { return dispatch(&Table::write, f, data, count); }
int Vesk_VeskIO_seek(VeskIO* f, I64 offset, int whence) { return dispatch(&Table::seek, f, offset, whence); }
I64 Vesk_VeskIO_tell(VeskIO* f) { return dispatch(&Table::tell, f); }
int Vesk_VeskIO_fill(VeskIO* f) { return dispatch(&Table::fill, f); }
int Vesk_VeskIO_eof(VeskIO* f) { return dispatch_or(&Table::eof, VeskIOBase_eof, f); }
int Vesk_VeskIO_error(VeskIO* f) { return dispatch_or(&Table::error, VeskIOBase_error, f); }
void Vesk_VeskIO_clearerr(VeskIO* f) { dispatch_or(&Table::clearerr, VeskIOBase_clearerr, f); }
void Vesk_VeskIO_setlinebuf(VeskIO* f) { dispatch_or(&Table::setlinebuf, VeskIOBase_setlinebuf, f); }
int Vesk_VeskIO_fileno(VeskIO* f) { return dispatch_or(&Table::fileno, VeskIOBase_fileno, f); }
int VeskIO__close(VeskIO* f) { return dispatch_or(&Table::close, VeskIOBase_close, f); }

char* Vesk_VeskIO_get_base(VeskIO* f) { return dispatch(&Table::get_base, f); }
ssize_t Vesk_VeskIO_get_bufsiz(VeskIO* f) { return dispatch(&Table::get_bufsiz, f); }
char* Vesk_VeskIO_get_ptr(VeskIO* f) { return dispatch(&Table::get_ptr, f); }
ssize_t Vesk_VeskIO_get_cnt(VeskIO* f) { return dispatch(&Table::get_cnt, f); }
void Vesk_VeskIO_set_ptrcnt(VeskIO* f, char* ptr, ssize_t count) { dispatch(&Table::set_ptrcnt, f, ptr, count); }
void Vesk_VeskIO_set_cnt(VeskIO* f, ssize_t count) { Vesk_VeskIO_set_ptrcnt(f, nullptr, count); }

int VeskIO_has_base(VeskIO* f) { return VeskIO_is_valid(f) && (*f)->tab->get_base; }
int VeskIO_has_cntptr(VeskIO* f) { return VeskIO_is_valid(f) && (*f)->tab->get_ptr && (*f)->tab->get_cnt; }
int VeskIO_canset_cnt(VeskIO* f) { return VeskIO_is_valid(f) && (*f)->tab->set_ptrcnt; }
int VeskIO_fast_gets(VeskIO* f) { return VeskIO_is_valid(f) && (*f)->has(F_FASTGETS) && (*f)->tab->set_ptrcnt; }
int VeskIO_isutf8(VeskIO* f) { return VeskIO_is_valid(f) ? (*f)->has(F_UTF8) : fail_with(EBADF); }

VeskIO* VeskIO_fdupopen(VeskIO* f, void* clone_param, int flags) {
    if (!VeskIO_is_valid(f)) return failure<VeskIO*>(EBADF);
    VeskIO_debug("fdupopen f=%p param=%p\n", f, clone_param);
    VeskIO_dup_method* dup = (*f)->tab->dup ? (*f)->tab->dup : VeskIOBase_dup;
    VeskIO* copy = VeskIO_allocate();
    if (!copy || dup(copy, f, clone_param, flags)) return copy;

    // The lower layers may have been copied.
    int error = errno;
    Vesk_VeskIO_close(copy);
    return failure<VeskIO*>(error);
}

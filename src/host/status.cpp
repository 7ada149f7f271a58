// OS/2 error numbers: which errno value each stands for, and the system message file.
#include "vesk/host/status.h"

#include <cerrno>
#include <cstdio>

namespace host {

// Turns errno values into OS/2 error numbers, and those numbers into message text. Several errno
// values share one status, so the way back is lost, and a caller that needs the exact cause must
// look at errno itself. The two halves meet only in the Status: get_message takes any number,
// whether or not status_of can produce it, and reports one without a text as MESSAGE_NOT_FOUND.
Status status_of(int error) {
    switch (error) {
        case 0: return Error::NONE;
        case ENOENT: return Error::FILE_NOT_FOUND;
        case ENOTDIR:
        case ELOOP: return Error::PATH_NOT_FOUND;
        case EMFILE:
        case ENFILE: return Error::TOO_MANY_FILES;
        case EACCES:
        case EPERM:
        // From the status alone, a file that already exists looks the same as a missing
        // permission.
        case EEXIST:
        case EISDIR:
        case EROFS:
        case ETXTBSY: return Error::ACCESS_DENIED;
        case EBADF: return Error::BAD_HANDLE;
        case ENOMEM: return Error::NO_MEMORY;
        case ENOLCK: return Error::TOO_MANY_LOCKS;
        case ENOSYS:
        // On Linux EOPNOTSUPP has the same value, so it is covered here, and a case of its own
        // would not compile.
        case ENOTSUP: return Error::NOT_SUPPORTED;
        case EINVAL: return Error::BAD_PARAMETER;
        case EINTR: return Error::INTERRUPTED;
        case EPIPE:
        case ECONNRESET: return Error::BROKEN_PIPE;
        case ENOSPC:
        case EDQUOT: return Error::DISK_FULL;
        case ENOEXEC: return Error::NOT_A_PROGRAM;
        case ENAMETOOLONG: return Error::NAME_TOO_LONG;
        // This is what binding a socket to an address already in use gives.
        case EADDRINUSE: return Error::PIPE_BUSY;
        case ESRCH: return Error::NO_SUCH_PROCESS;
        // An errno without a case, such as EIO, still comes out as a failure and never as NONE.
        default: return Error::GENERAL_FAILURE;
    }
}

// The texts carry neither number nor final period, since get_message adds both. Null means that
// there is no message, which is also the answer for NONE.
static const char* text_of(Status number) {
    switch (number) {
        case Error::FILE_NOT_FOUND: return "The file was not found";
        case Error::PATH_NOT_FOUND: return "The path was not found";
        case Error::TOO_MANY_FILES: return "Too many files are open";
        case Error::ACCESS_DENIED: return "Access is denied";
        case Error::BAD_HANDLE: return "The handle is not valid";
        case Error::NO_MEMORY: return "There is not enough memory";
        case Error::GENERAL_FAILURE: return "The operation failed";
        case Error::LOCK_VIOLATION: return "The file is locked by another process";
        case Error::TOO_MANY_LOCKS: return "No more locks are available";
        case Error::NOT_SUPPORTED: return "The request is not supported";
        case Error::BAD_PARAMETER: return "A parameter is not valid";
        case Error::INTERRUPTED: return "The call was interrupted";
        case Error::BROKEN_PIPE: return "The other end of the pipe is closed";
        case Error::OPEN_FAILED: return "The file cannot be opened as asked";
        case Error::BUFFER_TOO_SMALL: return "The buffer is too small";
        case Error::DISK_FULL: return "The disk is full";
        case Error::TIMED_OUT: return "The wait timed out";
        case Error::MODULE_NOT_FOUND: return "The module was not found";
        case Error::ENTRY_NOT_FOUND: return "The entry point was not found";
        case Error::SEMAPHORE_NOT_FOUND: return "The semaphore was not found";
        case Error::NOT_A_PROGRAM: return "The file is not a program";
        case Error::NAME_TOO_LONG: return "The name is too long";
        case Error::BAD_PIPE: return "The handle is not that of a suitable pipe";
        case Error::PIPE_BUSY: return "All instances of the pipe are in use";
        case Error::NO_CLIENT: return "No client is connected to the pipe";
        case Error::MORE_DATA: return "The message is longer than the buffer";
        case Error::NO_SUCH_PROCESS: return "There is no such process";
        case Error::MESSAGE_NOT_FOUND: return "The message was not found";
        default: return nullptr;
    }
}

// The length is what the whole message needs, without its terminator, even when the buffer is too
// small and holds only the beginning. A caller can therefore retry with one byte more than that.
// For a number of up to four digits, "The disk is full" gives 28 characters and needs a buffer of
// 29. When there is no text, length and buffer are left untouched.
Status get_message(Status number, char* buffer, size_t size, size_t* length) {
    const char* text = text_of(number);
    if (!text) return Error::MESSAGE_NOT_FOUND;
    *length = snprintf(buffer, size, "SYS%04u: %s.\r\n", number, text);
    // An equal length is already too long, because the terminator takes a byte as well.
    return *length < size ? Error::NONE : Error::BUFFER_TOO_SMALL;
}

}  // namespace host

// The kernel's own calls on files: attributes, locks, copying, opening and the handle limit.
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "host/kernel.h"
#include "vesk/host/files.h"

namespace host {

static Status status_of_call(int result) { return result < 0 ? status_of(errno) : Error::NONE; }

int query_attributes(const char* path) {
    struct ::stat status;
    return host::stat(path, &status) < 0 ? -1 : attributes_of(status);
}

int set_attributes(const char* path, int attributes) {
    struct ::stat status;
    if (host::stat(path, &status) < 0) return -1;
    mode_t permissions = status.st_mode & ALLPERMS;
    return host::chmod(
        path, attributes & Attribute::READ_ONLY ? permissions & ~(S_IWUSR | S_IWGRP | S_IWOTH) : permissions | S_IWUSR);
}

int duplicate_privately(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1); }

Status query_is_file(int fd, bool* is_file) {
    struct ::stat status;
    if (fstat(fd, &status) < 0) return status_of(errno);
    *is_file = S_ISREG(status.st_mode);
    return Error::NONE;
}

Status lock_file(int fd, bool shared, bool wait) {
    if (flock(fd, (shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB)) == 0) return Error::NONE;
    return errno == EWOULDBLOCK ? Error::LOCK_VIOLATION : status_of(errno);
}

Status unlock_file(int fd) { return status_of_call(flock(fd, LOCK_UN)); }

static int copy_contents(int from, int to) {
    char buffer[16 * 1024];
    for (;;) {
        ssize_t count = TEMP_FAILURE_RETRY(read(from, buffer, sizeof buffer));
        if (count <= 0) return count;
        for (ssize_t done = 0; done < count;) {
            ssize_t written = TEMP_FAILURE_RETRY(write(to, buffer + done, count - done));
            if (written < 0) return -1;
            done += written;
        }
    }
}

// The target is emptied only once it is known not to be the source.
static Status fill_copy(int from, const struct ::stat& original, int to, bool append) {
    struct ::stat copy;
    if (fstat(to, &copy) < 0) return status_of(errno);
    if (copy.st_dev == original.st_dev && copy.st_ino == original.st_ino) return Error::ACCESS_DENIED;

    bool replaces = !append && S_ISREG(copy.st_mode);
    if ((replaces && ftruncate(to, 0) < 0) || copy_contents(from, to) < 0) return status_of(errno);
    if (!replaces || copy.st_uid != geteuid()) return Error::NONE;  // only the owner can set mode and times
    const timespec times[] = {original.st_atim, original.st_mtim};
    return status_of_call(fchmod(to, original.st_mode & ACCESSPERMS) < 0 ? -1 : futimens(to, times));
}

// A target that is a directory stands for the file of the source's name in it.
static int open_copy(const char* source, const char* target, uint32_t flags, mode_t permissions) {
    int open_flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    if (flags & Copy::APPEND) open_flags |= O_APPEND;
    if (!(flags & (Copy::APPEND | Copy::REPLACE))) open_flags |= O_EXCL;

    int directory = host::open(target, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return host::open(target, open_flags, permissions);
    int fd = openat(directory, basename(NativePath(source).c_str()), open_flags, permissions);
    close(directory);
    return fd;
}

static Status copy_from(int from, const char* source, const char* target, uint32_t flags) {
    struct ::stat original;
    if (fstat(from, &original) < 0) return status_of(errno);
    if (S_ISDIR(original.st_mode)) return Error::ACCESS_DENIED;
    int to = open_copy(source, target, flags, original.st_mode & ACCESSPERMS);
    if (to < 0) return status_of(errno);
    Status status = fill_copy(from, original, to, flags & Copy::APPEND);
    Status closed = status_of_call(close(to));
    return status ? status : closed;
}

Status copy_file(const char* source, const char* target, uint32_t flags) {
    int from = host::open(source, O_RDONLY | O_CLOEXEC);
    if (from < 0) return status_of(errno);
    Status status = copy_from(from, source, target, flags);
    close(from);
    return status;
}

Status open_file(const char* path, uint32_t* handle, uint32_t* action, uint32_t size, uint32_t attributes,
                 uint32_t flags, uint32_t mode, const void* extended_attributes) {
    enum : uint32_t { ACCESS_MASK = 0x7, NO_INHERIT = 0x80 };
    enum : uint32_t { EXISTED = 1, CREATED, REPLACED };
    static constexpr int ACCESS[] = {O_RDONLY, O_WRONLY, O_RDWR};

    if (!path || (mode & ACCESS_MASK) >= std::size(ACCESS)) return Error::BAD_PARAMETER;
    if (extended_attributes) return Error::NOT_SUPPORTED;
    int open_flags = ACCESS[mode & ACCESS_MASK] | (mode & NO_INHERIT ? O_CLOEXEC : 0);

    int fd = -1;
    errno = ENOENT;
    if (flags & (OpenFlag::OPEN_IF_EXISTS | OpenFlag::REPLACE_IF_EXISTS)) {
        bool replace = flags & OpenFlag::REPLACE_IF_EXISTS;
        fd = host::open(path, open_flags | (replace ? O_TRUNC : 0));
        *action = replace ? REPLACED : EXISTED;
    }
    if (fd < 0 && errno == ENOENT && (flags & OpenFlag::CREATE_IF_NEW)) {
        fd = host::open(path, open_flags | O_CREAT | O_EXCL, attributes & Attribute::READ_ONLY ? 0444 : 0666);
        *action = CREATED;
    }
    if (fd < 0) return errno == EEXIST ? Error::OPEN_FAILED : status_of(errno);

    if (*action != EXISTED && size && ftruncate(fd, size) < 0) {
        Status status = status_of(errno);
        close(fd);
        return status;
    }
    *handle = fd;
    return Error::NONE;
}

Status adjust_handle_limit(int32_t delta, uint32_t* limit) {
    rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) < 0) return status_of(errno);
    if (delta) {
        int64_t wanted = static_cast<int64_t>(files.rlim_cur) + delta;
        if (wanted < 0) return Error::BAD_PARAMETER;
        files.rlim_cur = wanted;
        if (setrlimit(RLIMIT_NOFILE, &files) < 0) return status_of(errno);
    }
    *limit = std::min<rlim_t>(files.rlim_cur, UINT32_MAX);
    return Error::NONE;
}

}  // namespace host

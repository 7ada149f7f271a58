// The C library's calls on named files, over the path translation.
#include "vesk/host/files.h"

#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vesk/host/pipes.h"

namespace host {

namespace {

// A stream mode without the letters that only Vesk knows.
class NativeMode {
public:
    explicit NativeMode(const char* mode) {
        for (size_t length = 0; *mode && length < sizeof text_ - 1; mode++) {
            if (!strchr("tI#", *mode)) text_[length++] = *mode;
        }
    }

    const char* c_str() const { return text_; }

private:
    char text_[8] = {};
};

}  // namespace

int open(const char* path, int flags, mode_t permissions) {
    if (is_pipe_name(path)) {
        int fd = open_pipe(path, flags);
        if (fd >= 0 || errno != ENOENT) return fd;
    }
    return ::open(NativePath(path).c_str(), flags & ~(OPEN_BINARY | OPEN_TEXT), permissions);
}

FILE* fopen(const char* path, const char* mode) {
    if (int fd = is_pipe_name(path) ? open_pipe(path, 0) : -1; fd >= 0) {
        FILE* stream = host::fdopen(fd, mode);
        if (!stream) {
            release_pipe(fd);
            close(fd);
        }
        return stream;
    }
    return ::fopen(NativePath(path).c_str(), NativeMode(mode).c_str());
}

// A failed reopen leaves the old stream closed but still allocated; release it, for nobody may use it again.
FILE* freopen(const char* path, const char* mode, FILE* stream) {
    FILE* reopened = ::freopen(NativePath(path).c_str(), NativeMode(mode).c_str(), stream);
    if (!reopened) {
        int error = errno;
        fclose(stream);
        errno = error;
    }
    return reopened;
}

FILE* fdopen(int fd, const char* mode) { return ::fdopen(fd, NativeMode(mode).c_str()); }

int setmode(int fd, int mode) {
    if (mode != OPEN_BINARY && mode != OPEN_TEXT) {
        errno = EINVAL;
        return -1;
    }
    return fcntl(fd, F_GETFD) < 0 ? -1 : OPEN_BINARY;
}

int stat(const char* path, struct ::stat* status) { return ::stat(NativePath(path).c_str(), status); }

int lstat(const char* path, struct ::stat* status) { return ::lstat(NativePath(path).c_str(), status); }

int access(const char* path, int mode) { return ::access(NativePath(path).c_str(), mode); }

int eaccess(const char* path, int mode) { return ::eaccess(NativePath(path).c_str(), mode); }

ssize_t readlink(const char* path, char* buffer, size_t size) {
    return ::readlink(NativePath(path).c_str(), buffer, size);
}

char* realpath(const char* path, char (&resolved)[PATH_MAX]) { return ::realpath(NativePath(path).c_str(), resolved); }

DIR* opendir(const char* path) { return ::opendir(NativePath(path).c_str()); }

int unlink(const char* path) { return ::unlink(NativePath(path).c_str()); }

int rename(const char* from, const char* to) { return ::rename(NativePath(from).c_str(), NativePath(to).c_str()); }

int link(const char* target, const char* path) { return ::link(NativePath(target).c_str(), NativePath(path).c_str()); }

int symlink(const char* target, const char* path) {
    return ::symlink(NativePath(target).c_str(), NativePath(path).c_str());
}

int mkdir(const char* path, mode_t permissions) { return ::mkdir(NativePath(path).c_str(), permissions); }

int rmdir(const char* path) { return ::rmdir(NativePath(path).c_str()); }

int chdir(const char* path) { return ::chdir(NativePath(path).c_str()); }

int chroot(const char* path) { return ::chroot(NativePath(path).c_str()); }

int chmod(const char* path, mode_t permissions) { return ::chmod(NativePath(path).c_str(), permissions); }

int chown(const char* path, uid_t owner, gid_t group) { return ::chown(NativePath(path).c_str(), owner, group); }

int utimes(const char* path, const timeval times[2]) { return ::utimes(NativePath(path).c_str(), times); }

int truncate(const char* path, off_t length) { return ::truncate(NativePath(path).c_str(), length); }

int mkstemp(char* pattern) {
    constexpr size_t UNIQUE = sizeof "XXXXXX" - 1;
    char name[PATH_MAX];
    if (snprintf(name, sizeof name, "%s", NativePath(pattern).c_str()) >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = ::mkstemp(name);
    if (fd >= 0) memcpy(strchr(pattern, '\0') - UNIQUE, strchr(name, '\0') - UNIQUE, UNIQUE);
    return fd;
}

}  // namespace host

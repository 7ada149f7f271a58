// Files by name. Vesk spells paths the OS/2 way, and every one passes through NativePath on its way to the kernel:
//
//     u:/vesk5/...                              vesk5/... beside the library
//     u:/bin/sh.exe                             /bin/sh
//     any other c:/..., u:/..., /@unixroot/...  /...
//     /dev/nul, /dev/con                        /dev/null, /dev/tty
//
// The calls below are the C library's, with the same results and errno, over that translation. Nothing above the host
// layer hands a path to the C library directly. Messages and @INC keep the text as it was written.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <climits>
#include <cstdio>

namespace host {

// Open flags of our own, in bits that Linux does not use. open() removes them.
inline constexpr int OPEN_BINARY = 0x10000000;
inline constexpr int OPEN_TEXT = 0x20000000;

// A path as the kernel wants it. It may point at the written text, which must outlive it. A null path stays null, and
// one that grows too long stays too long, so that the kernel refuses it.
class NativePath {
public:
    explicit NativePath(const char* written);
    NativePath(const NativePath&) = delete;
    NativePath& operator=(const NativePath&) = delete;

    const char* c_str() const { return text_; }

private:
    void join(const char* root, const char* rest);

    const char* text_;
    char buffer_[PATH_MAX + 1];
};

inline bool is_slash(char c) { return c == '/' || c == '\\'; }

// Where the first element of a PATH list ends: at a ';', at a ':' that is not a drive's, or at the terminator.
const char* path_element_end(const char* list);

// A name under "/pipe/" or "\pipe\" opens the client's end of that named pipe, if there is one.
int open(const char* path, int flags, mode_t permissions = 0666);
// The mode may hold 't', 'I' and '#', which are dropped.
FILE* fopen(const char* path, const char* mode);
FILE* freopen(const char* path, const char* mode, FILE* stream);
FILE* fdopen(int fd, const char* mode);

// Descriptors never translate line ends, so this only tests its arguments: OPEN_BINARY, or -1 with errno.
int setmode(int fd, int mode);

int stat(const char* path, struct ::stat* status);
int lstat(const char* path, struct ::stat* status);
int access(const char* path, int mode);
int eaccess(const char* path, int mode);
ssize_t readlink(const char* path, char* buffer, size_t size);
char* realpath(const char* path, char (&resolved)[PATH_MAX]);
DIR* opendir(const char* path);

int unlink(const char* path);
int rename(const char* from, const char* to);
int link(const char* target, const char* path);
int symlink(const char* target, const char* path);
int mkdir(const char* path, mode_t permissions);
int rmdir(const char* path);
int chdir(const char* path);
int chroot(const char* path);
int chmod(const char* path, mode_t permissions);
int chown(const char* path, uid_t owner, gid_t group);
int utimes(const char* path, const timeval times[2]);  // null times mean now
int truncate(const char* path, off_t length);
int mkstemp(char* pattern);  // fills in the pattern's last six characters

// These return only on failure. execvp searches PATH for a name without a slash.
int execv(const char* path, const char* const* argv);
int execvp(const char* name, const char* const* argv);

}  // namespace host

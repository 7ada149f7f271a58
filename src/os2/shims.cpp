// The calls on files and users that the interpreter needs to differ from the runtime library's.
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>

#include "os2/os2.h"

using namespace os2;

// Where a mode word carries the OS/2 attributes.
static constexpr mode_t HAS_ATTRIBUTES = 0x8000000;
// Read in both directions, by fold_attributes and by os2_chmod, so a mode obtained from os2_stat
// can be handed back. The bits lie above the usual type and permission bits.
static constexpr struct {
    int attribute;
    mode_t bit;
} ATTRIBUTE_BITS[] = {
    {host::Attribute::ARCHIVE, 0x1000000},
    {host::Attribute::HIDDEN, 0x2000000},
    {host::Attribute::SYSTEM, 0x4000000},
};

static int fold_attributes(int result, struct stat* status) {
    // Failures pass through, and so do devices and pipes, which keep their plain mode.
    if (result != 0 || !(S_ISREG(status->st_mode) || S_ISDIR(status->st_mode))) return result;
    int attributes = host::attributes_of(*status);
    for (auto [attribute, bit] : ATTRIBUTE_BITS) {
        // The marker is added together with an attribute, so a file with none of the three keeps
        // an ordinary mode. A hidden file gains 0x8000000 | 0x2000000 = 0xa000000.
        if (attributes & attribute) status->st_mode |= HAS_ATTRIBUTES | bit;
    }
    return 0;
}

static bool is_device_name(const char* path) {
    constexpr std::string_view DIRECTORY = "/dev/";
    if (strncasecmp(path, DIRECTORY.data(), DIRECTORY.size()) != 0) return false;
    for (const char* device : {"con", "tty", "nul", "null"}) {
        // The whole remainder must match, ignoring case: "/dev/CON" is a device here, "/dev/con1"
        // is not.
        if (strcasecmp(path + DIRECTORY.size(), device) == 0) return true;
    }
    return false;
}

int os2_stat(const char* path, struct stat* status) {
    if (!is_device_name(path)) return fold_attributes(host::stat(path, status), status);

    constexpr U32 HIGHEST_INODE = 0x7fff;
    static U32 next_inode = HIGHEST_INODE;
    *status = {};
    status->st_mode = S_IFCHR | DEFFILEMODE;
    // Each call gets a new number, so comparing inodes does not take two results for the same
    // file. The count runs from 0x7fff down to 0; then the unsigned value wraps and the mask
    // brings it back to 0x7fff.
    status->st_ino = next_inode-- & HIGHEST_INODE;
    status->st_nlink = 1;
    return 0;
}

int os2_fstat(int fd, struct stat* status) { return fold_attributes(fstat(fd, status), status); }

int os2_chmod(const char* path, int mode) {
    if (!(mode & HAS_ATTRIBUTES)) return host::chmod(path, mode);
    // The present attributes are the starting point, so that those not carried by the mode survive
    // the change.
    int attributes = host::query_attributes(path);
    if (attributes < 0) return -1;

    auto set_if = [&](int attribute, bool on) { attributes = on ? attributes | attribute : attributes & ~attribute; };
    // The read-only attribute has no bit of its own in the mode; a missing write permission for
    // the owner stands for it.
    set_if(host::Attribute::READ_ONLY, !(mode & S_IWUSR));
    // An absent bit clears its attribute, so the mode must carry all that are to remain.
    for (auto [attribute, bit] : ATTRIBUTE_BITS) set_if(attribute, mode & bit);
    return host::set_attributes(path, attributes);
}

static int without_trailing_slashes(const char* path, auto call) {
    std::string_view trimmed = path;
    while (trimmed.size() > 1 && host::is_slash(trimmed.back())) trimmed.remove_suffix(1);
    // Nothing was trimmed if the view ends at the path's own NUL, and then no copy is needed.
    // Otherwise the copy lives only until `call` returns.
    if (!path[trimmed.size()]) return call(path);
    char* copy = copy_text(trimmed);
    int result = call(copy);
    Vesk_mfree(copy);
    return result;
}

int my_mkdir(const char* path, int mode) {
    return without_trailing_slashes(path, [=](const char* name) { return host::mkdir(name, mode); });
}

int my_rmdir(const char* path) { return without_trailing_slashes(path, host::rmdir); }

// A switch in the environment, which is on unless it is set to 0.
static bool switched_on(const char* name) {
    const char* value = getenv(name);
    // atoi yields 0 for an empty value or one that does not start with a number, so those turn the
    // switch off too.
    return !value || atoi(value);
}

// Translates a kernel status into the contract of flock: 0, or -1 with the reason in errno.
static int finish_locking(Status status) {
    switch (status) {
        case host::Error::NONE: errno = 0; return 0;
        case host::Error::LOCK_VIOLATION: errno = EWOULDBLOCK; break;
        case host::Error::BAD_HANDLE: errno = EBADF; break;
        case host::Error::TOO_MANY_LOCKS: errno = ENOLCK; break;
        case host::Error::INTERRUPTED: errno = EINTR; break;
        default: errno = EINVAL; break;
    }
    return -1;
}

int my_flock(int fd, int operation) {
    // The environment is read at the first call only; later changes to the variable have no
    // effect.
    static const bool use_own_locks = switched_on("USE_VESK_FLOCK");
    if (!use_own_locks) return flock(fd, operation);

    bool is_file;
    if (host::query_is_file(fd, &is_file) || !is_file) return finish_locking(host::Error::BAD_HANDLE);

    // The kernel does not convert a lock, so whatever is held goes first.
    if (operation & (LOCK_SH | LOCK_EX | LOCK_UN)) {
        Status status = host::unlock_file(fd);
        // A lock violation on release is not an error here: there was no lock of ours to give up.
        if (status && status != host::Error::LOCK_VIOLATION) return finish_locking(status);
    }
    // A plain LOCK_UN ends here, its work done by the release above.
    if (!(operation & (LOCK_SH | LOCK_EX))) return finish_locking(host::Error::NONE);
    return finish_locking(host::lock_file(fd, operation & LOCK_SH, !(operation & LOCK_NB)));
}

static int create_temporary(char (&name)[PATH_MAX]) {
    auto create_in = [&](const char* directory) {
        if (!directory || !*directory) return -1;
        // mkstemp replaces the X's in place, which is how the callers learn the name. A truncated
        // name would have lost them, so it counts as a failure.
        return snprintf(name, PATH_MAX, "%s/%sXXXXXX", directory, "vktmp") < PATH_MAX ? host::mkstemp(name) : -1;
    };
    const char* chosen = getenv("TMP");
    // TEMP is consulted only when TMP is unset, not when creating a file there fails; /tmp is the
    // last resort in both cases.
    int fd = create_in(chosen ? chosen : getenv("TEMP"));
    return fd >= 0 ? fd : create_in("/tmp");
}

char* my_tmpnam(char* buffer) {
    char name[PATH_MAX];
    int fd = create_temporary(name);
    if (fd < 0) return nullptr;
    // The file stays behind, empty, and keeps the name taken until the caller removes it.
    close(fd);
    // A given buffer must hold the whole name, up to PATH_MAX bytes with its NUL. Without one, the
    // caller must free the result.
    return buffer ? strcpy(buffer, name) : strdup(name);
}

FILE* my_tmpfile() {
    char name[PATH_MAX];
    int fd = create_temporary(name);
    if (fd < 0) return nullptr;
    host::unlink(name);
    FILE* stream = fdopen(fd, "w+b");
    // On success the stream owns the descriptor and fclose closes it; if fdopen fails, it is still
    // ours to close.
    if (!stream) close(fd);
    return stream;
}

static bool emulates_user_list() {
    static const bool emulate = switched_on("USE_VESK_PWENT");
    return emulate;
}

// Marks the end of the emulated list, which consists of user 0 alone. It is cleared only by
// my_setpwent.
static bool gave_only_user;

void my_setpwent() {
    if (!emulates_user_list()) setpwent();
    gave_only_user = false;
}

void my_endpwent() {
    if (!emulates_user_list()) endpwent();
}

passwd* my_getpwent() {
    if (!emulates_user_list()) return getpwent();
    if (gave_only_user) return nullptr;
    gave_only_user = true;
    return my_getpwuid(0);
}

// An empty field would let any password in. The stand-in is longer than any result of crypt, so that none matches.
static passwd* with_password(passwd* user) {
    if (!user || (user->pw_passwd && *user->pw_passwd)) return user;
    static passwd copy;
    static char unmatchable[] = "no/password/matches";
    char* chosen = getenv("PW_PASSWD");
    // The library's record stays untouched. The copy is shared by all callers and overwritten by
    // the next one that needs it, and its other fields still point into the library's storage.
    copy = *user;
    copy.pw_passwd = chosen ? chosen : unmatchable;
    return &copy;
}

passwd* my_getpwuid(uid_t user) { return with_password(getpwuid(user)); }

passwd* my_getpwnam(const char* name) { return with_password(getpwnam(name)); }

// The "g" conversion serves every magnitude here: the C library's gcvt is the same, but stops at 17 digits.
char* gcvt_os2(double value, int digits, char* buffer) {
    // Handled apart because printf may put a sign before it.
    if (std::isnan(value)) return strcpy(buffer, "nan");
    // The buffer must have room for the sign, point and exponent too: 17 digits can take 25 bytes
    // with the NUL, as in -1.2345678901234567e-100.
    sprintf(buffer, "%.*g", digits, value);
    return buffer;
}

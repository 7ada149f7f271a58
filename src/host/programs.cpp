// Finding programs and starting them.
#include <elf.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "host/kernel.h"
#include "vesk/host/files.h"

namespace host {

// The name itself if it says where it is, or else the first executable file of that name along PATH, in the buffer.
// Null, with errno, when there is none.
static const char* find_program(const char* name, char (&buffer)[PATH_MAX]) {
    if (strchr(name, '/') || (has_drive(name) && is_rooted(name))) return name;
    const char* list = getenv("PATH");
    if (!list) list = "/bin:/usr/bin";

    for (const char* end; *name; list = end + 1) {
        end = path_element_end(list);
        int length = end - list;
        struct ::stat status;
        if (snprintf(buffer, PATH_MAX, "%.*s%s%s", length, list, length ? "/" : "", name) < PATH_MAX &&
            host::stat(buffer, &status) == 0 && S_ISREG(status.st_mode) && host::access(buffer, X_OK) == 0) {
            return buffer;
        }
        if (!*end) break;
    }
    errno = ENOENT;
    return nullptr;
}

Status query_app_type(const char* name, uint32_t* type) {
    char buffer[PATH_MAX];
    const char* path = find_program(name, buffer);
    struct ::stat status;
    if (!path || host::stat(path, &status) < 0) return status_of(errno);
    if (!S_ISREG(status.st_mode)) return Error::ACCESS_DENIED;

    int fd = host::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return status_of(errno);
    char magic[SELFMAG];
    bool is_elf = read(fd, magic, SELFMAG) == SELFMAG && memcmp(magic, ELFMAG, SELFMAG) == 0;
    close(fd);
    if (!is_elf) return Error::NOT_A_PROGRAM;
    *type = AppType::WINDOWED;
    return Error::NONE;
}

int execv(const char* path, const char* const* argv) {
    return ::execv(NativePath(path).c_str(), const_cast<char* const*>(argv));
}

int execvp(const char* name, const char* const* argv) { return spawnvp(SpawnMode::OVERLAY, name, argv); }

// Runs in the child, which may still share our memory: none of our handlers must run there.
[[noreturn]] static void become_program(const char* path, const char* const* argv, const sigset_t& mask, int report) {
    constexpr int NOT_STARTED = 127;
    for (int number = 1; number < NSIG; number++) {
        struct sigaction action;
        if (sigaction(number, nullptr, &action) == 0 && action.sa_handler != SIG_IGN && action.sa_handler != SIG_DFL) {
            signal(number, SIG_DFL);
        }
    }
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    ::execv(path, const_cast<char* const*>(argv));
    int error = errno;
    std::ignore = write(report, &error, sizeof error);
    _exit(NOT_STARTED);
}

[[gnu::noinline]] static pid_t fork_program(const char* path, const char* const* argv, int report) {
    sigset_t all, mask;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &mask);
    pid_t pid = vfork();
    if (pid == 0) become_program(path, argv, mask, report);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    return pid;
}

// A failed exec comes back through a pipe that a successful one closes. posix_spawn would do this through shared
// memory, which an emulator of the processor does not give it.
static pid_t start_child(const char* path, const char* const* argv) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) < 0) return -1;
    int error = errno;
    pid_t pid = fork_program(NativePath(path).c_str(), argv, report[1]);
    if (pid < 0) error = errno;
    close(report[1]);
    if (pid > 0 && TEMP_FAILURE_RETRY(read(report[0], &error, sizeof error)) > 0) {
        TEMP_FAILURE_RETRY(waitpid(pid, nullptr, 0));
        pid = -1;
    }
    close(report[0]);
    errno = error;
    return pid;
}

static int run_child(const char* path, const char* const* argv) {
    pid_t pid = start_child(path, argv);
    int status;
    return pid < 0 || TEMP_FAILURE_RETRY(waitpid(pid, &status, 0)) < 0 ? -1 : status;
}

// There are no sessions: a child that asks for its own simply runs beside us.
int spawnv(int mode, const char* path, const char* const* argv) {
    switch (mode & SpawnMode::MASK) {
        case SpawnMode::WAIT: return run_child(path, argv);
        case SpawnMode::OVERLAY: return host::execv(path, argv);
        case SpawnMode::NO_WAIT:
        case SpawnMode::SESSION:
        case SpawnMode::PM: return start_child(path, argv);
        default: errno = EINVAL; return -1;
    }
}

int spawnvp(int mode, const char* name, const char* const* argv) {
    char buffer[PATH_MAX];
    const char* path = find_program(name, buffer);
    return path ? spawnv(mode, path, argv) : -1;
}

size_t argument_limit() { return sysconf(_SC_ARG_MAX); }

}  // namespace host

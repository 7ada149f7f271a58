// Starting a child and living with it: response files, waiting, pipes, priorities, and a fork.
#include <unistd.h>

#include "os2/spawn.h"

using namespace os2;

namespace {

// A file that is removed when its child has been waited for, or at termination.
struct ResponseFile {
    int pid;
    char* name;
    ResponseFile* next;
    pid_t owner;  // a forked copy of us leaves the file alone
};

}  // namespace

static ResponseFile* response_files;

static void remember_response_file(int pid, const char* name) {
    char path[PATH_MAX];  // the script may have changed directory by the time it is removed
    auto file = static_cast<ResponseFile*>(Vesk_safesysmalloc(sizeof(ResponseFile)));
    *file = {pid, Vesk_savesharedpv(host::realpath(name, path) ? path : name), response_files, getpid()};
    response_files = file;
}

void S_forget_response_files(int pid) {
    for (ResponseFile** link = &response_files; ResponseFile* file = *link;) {
        if (pid != -1 && file->pid != pid) {
            link = &file->next;
            continue;
        }
        *link = file->next;
        if (file->owner == getpid()) host::unlink(file->name);
        Vesk_safesysfree(file->name);
        Vesk_safesysfree(file);
        if (pid != -1) return;
    }
}

static int close_and_fail(int fd) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
}

// One argument to a line. Closes the descriptor; 0, or -1 with errno.
static int write_arguments(int fd, const char* const* arguments) {
    FILE* file = fdopen(fd, "w");
    if (!file) return close_and_fail(fd);
    for (; *arguments; arguments++) {
        for (const char* at = *arguments; *at; at++) putc(*at == '\n' ? ' ' : *at, file);
        putc('\n', file);
    }
    bool spoiled = ferror(file);
    return fclose(file) != 0 || spoiled ? -1 : 0;
}

static bool is_too_long(const char* const* argv) {
    U64 total = 0;
    for (; *argv; argv++) total += strlen(*argv) + 1;
    return total > host::argument_limit();
}

static int call_runtime(SpawnCall call, int mode, const char* path, const char* const* argv) {
    switch (call) {
        case SpawnCall::spawn: return host::spawnv(mode, path, argv);
        case SpawnCall::spawn_on_path: return host::spawnvp(mode, path, argv);
        case SpawnCall::exec: return host::execv(path, argv);
        default: return host::execvp(path, argv);
    }
}

int S_spawn_with_response_file(SpawnCall call, int mode, const char* path, const char* const* argv) {
    if (!is_too_long(argv)) return call_runtime(call, mode, path, argv);

    char reference[] = "@vesk-rsp-XXXXXX";
    char* name = reference + 1;
    int fd = host::mkstemp(name);
    if (fd < 0) return -1;
    const char* const short_argv[] = {argv[0], reference, nullptr};
    int result = write_arguments(fd, argv + 1) < 0 ? -1 : call_runtime(call, mode, path, short_argv);
    if (result >= 0) {
        remember_response_file(result, name);
    } else {
        int error = errno;
        host::unlink(name);
        errno = error;
    }
    return result;
}

static int awaited_child;
static volatile sig_atomic_t signal_was_forwarded;

// A child that does not heed the first interrupt is killed by the second.
static void S_forward_signal_to_child(int signal) {
    int saved_errno = errno;
    kill(awaited_child, signal_was_forwarded ? SIGKILL : signal);
    signal_was_forwarded = true;
    errno = saved_errno;
}

static void forward_for_scope(int signal) {
    struct Saved {
        int signal;
        struct sigaction action;
    };
    Saved* saved = free_at_scope_end(allocate<Saved>());
    saved->signal = signal;
    if (Vesk_rsignal_save(signal, S_forward_signal_to_child, &saved->action) < 0) return;
    auto restore = [](void* record) {
        auto old = static_cast<Saved*>(record);
        Vesk_rsignal_restore(old->signal, &old->action);
    };
    call_at_scope_end(restore, saved);
}

int S_wait_spawned_child(int mode, int pid) {
    if (pid < 0) return pid;
    if (mode != host::SpawnMode::WAIT) {
        VK_statusvalue = -1;  // tells the system op that the result is no wait status
        return pid;
    }
    return in_scope([=] {
        set_for_scope(awaited_child, pid);
        signal_was_forwarded = false;
        forward_for_scope(SIGINT);
        forward_for_scope(SIGQUIT);

        int status = 0;
        bool waited = TEMP_FAILURE_RETRY(Vesk_wait4pid(pid, &status, 0)) >= 0;
        S_forget_response_files(pid);
        VK_statusvalue = static_cast<U16>(status);
        return waited ? VK_statusvalue : -1;
    });
}

namespace {

// What is to become of a descriptor at the end of the scope.
struct DescriptorFate {
    int fd;    // -1 to leave it alone after all
    int copy;  // of what it is to be again; -1 to close it
    int flags;
};

}  // namespace

static void fulfil(void* record) {
    auto [fd, copy, flags] = *static_cast<DescriptorFate*>(record);
    int saved_errno = errno;
    if (copy >= 0) {
        dup3(copy, fd, flags & FD_CLOEXEC ? O_CLOEXEC : 0);
        close(copy);
    } else if (fd >= 0) {
        close(fd);
    }
    errno = saved_errno;
}

static DescriptorFate* close_at_scope_end(int fd) {
    DescriptorFate* fate = free_at_scope_end(allocate<DescriptorFate>());
    *fate = {fd, -1, 0};
    call_at_scope_end(fulfil, fate);
    return fate;
}

bool os2::save_descriptor(int fd) {
    int copy = host::duplicate_privately(fd);
    if (copy < 0 && errno != EBADF) return false;
    *close_at_scope_end(fd) = {fd, copy, copy < 0 ? 0 : fcntl(fd, F_GETFD)};
    return true;
}

// Makes the child's end of a pipe the standard descriptor until the scope ends.
static bool lend_as_standard(int end, int standard) {
    if (end == standard) return close_at_scope_end(standard);
    if (save_descriptor(standard) && dup2(end, standard) >= 0) return close(end) == 0;
    close_and_fail(end);
    return false;
}

// The child's pid, or -1 with both ends closed. Our end may move out of the way.
static int start_on_pipe(int& ours, int theirs, int standard, auto start) {
    if (ours == standard) {
        int moved = host::duplicate_privately(ours);
        close_and_fail(ours);
        if (moved < 0) return close_and_fail(theirs);
        ours = moved;
    }
    fcntl(ours, F_SETFD, FD_CLOEXEC);
    return in_scope([=] {
        DescriptorFate* fate_of_ours = close_at_scope_end(ours);
        int pid = lend_as_standard(theirs, standard) ? start() : -1;
        if (pid >= 0) fate_of_ours->fd = -1;
        return pid;
    });
}

// Moves a descriptor down to a number that has come free, so that pipes leave no gaps.
static int move_down(int fd, int vacant) {
    int lower = vacant < fd ? fcntl(fd, F_DUPFD_CLOEXEC, vacant) : -1;
    if (lower < 0) return fd;
    close(fd);
    return lower;
}

VeskIO* my_syspopen4(const char* command, const char* mode, I32 count, SV** items) {
    if (VK_tainting) {
        Vesk_taint_env();
        Vesk_taint_proper("Insecure %s%s", "EXEC");
    }
    int ends[2];
    if (pipe(ends) < 0) return nullptr;
    bool writing = *mode == 'w';
    int ours = ends[writing];
    int theirs = ends[!writing];
    int pid = start_on_pipe(ours, theirs, writing ? STDIN_FILENO : STDOUT_FILENO, [=] {
        return count > 0 || !command ? os2_aspawn_4(nullptr, items, count, ListUse::pipe) : do_spawn_nowait(command);
    });
    if (pid < 0) return nullptr;

    ours = move_down(ours, theirs);
    record_pipe_child(ours, pid);
    VK_forkprocess = pid;
    VeskIO* stream = VeskIO_fdopen(ours, mode);
    if (!stream) close_and_fail(ours);
    return stream;
}

VeskIO* my_syspopen(const char* command, const char* mode) { return my_syspopen4(command, mode, 0, nullptr); }

// Priorities are numbered by band, each band a class of 32 levels: from 32 (idle, level 0) down to 1 (idle, level 31),
// then 0 to -31 (regular), -32 to -63 (foreground server) and -64 to -95 (time-critical).
namespace {
constexpr int LEAST_URGENT = 32, MOST_URGENT = -95;
constexpr U16 UNKNOWN_PRIORITY = 0x1111;
constexpr int BAND_SHIFT = 5;
static_assert(1 << BAND_SHIFT == host::PRIORITY_LEVELS);
}  // namespace

// Nothing is known of pid 0.
static U16 S_thread_priority_of(int pid) {
    U16 word;
    if (!pid || failed(host::query_process_priority(pid, &word))) return UNKNOWN_PRIORITY;
    return word;
}

static int band_of(U8 priority_class) {
    return std::ranges::find(host::CLASSES_BY_URGENCY, priority_class) - std::begin(host::CLASSES_BY_URGENCY);
}

int os2::getpriority(int, int pid) {
    U16 word = S_thread_priority_of(pid);
    if (word == UNKNOWN_PRIORITY) return -1;
    int level = word & host::PRIORITY_LEVEL_MASK;
    return (1 - band_of(word >> host::PRIORITY_WORD_SHIFT)) * host::PRIORITY_LEVELS - level;
}

int os2::setpriority(int, int pid, int priority) {
    if (priority < MOST_URGENT || priority > LEAST_URGENT || pid == IV_MIN) {
        errno = EINVAL;
        return -1;
    }
    int steps = LEAST_URGENT - priority;
    U8 new_class = host::CLASSES_BY_URGENCY[steps >> BAND_SHIFT];
    int new_level = steps % host::PRIORITY_LEVELS;
    auto scope = pid < 0 ? host::PriorityScope::process_tree : host::PriorityScope::process;
    pid = abs(pid);

    U16 current = S_thread_priority_of(pid);
    // A new class is given with its level at once: a nice value that went up on the way could not come down again
    // without privilege.
    Status status = current >> host::PRIORITY_WORD_SHIFT == new_class
                        ? host::set_process_priority(scope, host::PriorityClass::UNCHANGED,
                                                     new_level - (current & host::PRIORITY_LEVEL_MASK), pid)
                        : host::set_process_priority(scope, new_class, new_level, pid);
    return failed(status) ? -1 : 0;
}

static U32 first_pid_in(const void* state) {
    struct Process {
        U32 type;
        const void* first_thread;
        U16 pid;
    };
    struct State {
        const void* global;
        const Process* first_process;
    };
    return static_cast<const State*>(state)->first_process->pid;
}

void* get_sysinfo(U32 pid, U32 entities) {
    if (pid) {
        constexpr U32 FIRST_THREAD = 1;
        static auto* const verify = optional_entry<Status(U32, U32)>(Row::verify_pid);
        if (verify && failed(verify(pid, FIRST_THREAD))) return nullptr;
    }
    void* state = nullptr;
    Status status = host::Error::BUFFER_TOO_SMALL;
    for (size_t size = 1024; status == host::Error::BUFFER_TOO_SMALL; size = checked_multiply(size, 2)) {
        state = Vesk_realloc(state, size);
        status = host::query_system_state(entities, pid, state, size);
    }
    if (!status && (!pid || first_pid_in(state) == pid)) return state;
    Vesk_mfree(state);
    if (!failed(status)) Vesk_croak("panic: wrong pid in sysinfo");
    return nullptr;
}

char* os2::ctermid(char*) { return nullptr; }

static void reacquire_pm() {
    os2_vesk_data& data = OS2_Vesk_data;
    if (data.pm_flags & PM_HAS_ANCHOR) data.hab = PMWIN_entries.create_anchor(0);
    if (!data.hmq_refcnt) return;
    if (os2_process_type != host::ProcessType::PM) S_set_process_type(host::ProcessType::PM);
    S_create_mq(data.hmq_servers ? ServeMode::serving : ServeMode::not_serving,
                "Cannot create a message queue on fork");
}

int fork_with_resources() {
    unsigned control_word = fp_control_word();
    if (pid_t pid = fork()) return pid;
    reload_system_dlls();
    os2_process_type = S_get_process_type();
    reacquire_pm();
    restore_fp_exception_masks(control_word);
    return 0;
}

// Children: pipes to a forked interpreter, closing a pipe, and waiting.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/internal.h"

// Starts children at the far end of a pipe, closes such pipes and collects exit statuses. For the
// command "-" Vesk_my_popen forks this interpreter and records the child's pid in VK_fdpid under
// the parent's descriptor, where Vesk_my_pclose finds whom to wait for. Other commands go to
// my_syspopen. Vesk_wait4pid hands out a status kept in VK_pidstatus before it asks the system.
AV* VK_fdpid;
HV* VK_pidstatus;
int VK_forkprocess;

static constexpr pid_t NO_CHILD = -1;

pid_t Vesk_my_fork() { return fork_with_resources(); }
void Vesk_atfork_lock() {}
void Vesk_atfork_unlock() {}

void record_pipe_child(int fd, pid_t pid) { Vesk_av_store(VK_fdpid, fd, Vesk_newSViv(pid)); }

static pid_t take_pipe_child(int fd) {
    SV* record = VK_fdpid ? VK_fdpid->fetch(fd) : nullptr;
    if (!record) return NO_CHILD;
    pid_t pid = record->type() == SvType::IV ? record->iv() : NO_CHILD;
    // The record is cleared once taken, so that a later pipe with the same descriptor number does
    // not inherit this pid.
    Vesk_av_store(VK_fdpid, fd, &VK_sv_undef);
    return pid;
}

namespace {

// The ends are named by the process that uses them; which of them is read depends on the mode.
struct Pipe {
    int parent_end;
    int child_end;
};

}  // namespace

// Returns in both processes, with 0 in the child. EAGAIN is retried without limit; any other error
// closes both ends and dies.
static pid_t fork_for(Pipe pipe) {
    constexpr unsigned RETRY_SECONDS = 5;
    for (;;) {
        pid_t pid = Vesk_my_fork();
        if (pid >= 0) return pid;
        if (int error = errno; error != EAGAIN) {
            close(pipe.parent_end);
            close(pipe.child_end);
            errno = error;
            Vesk_croak("Can't fork: %s", strerror(error));
        }
        Vesk_ck_warner(WARN_PIPE, "Can't fork, trying again in 5 seconds");
        sleep(RETRY_SECONDS);
    }
}

static void become_child(Pipe pipe, int standard_fd) {
    // If the pipe was given the standard number itself, closing the child's end would close the
    // very descriptor that is wanted.
    if (pipe.child_end != standard_fd) {
        dup2(pipe.child_end, standard_fd);
        close(pipe.child_end);
    }
    // If the parent's end had the standard number, dup2 has already closed it, and the number now
    // belongs to the child's end.
    if (pipe.parent_end != standard_fd) close(pipe.parent_end);
    host::setmode(standard_fd, host::OPEN_BINARY);
    VK_forkprocess = 0;
    // The statuses kept so far are those of the parent's children, not of this process's.
    Vesk_hv_clear(VK_pidstatus);
}

// The parent keeps its end under the lower of the two numbers.
static int keep_parent_end(Pipe pipe) {
    // With a pipe on 3 and 4 and the parent writing, its end is 4: dup2 puts it on 3, closing the
    // child's end there, and after the swap 4 is closed.
    if (pipe.child_end < pipe.parent_end) {
        dup2(pipe.parent_end, pipe.child_end);
        std::swap(pipe.parent_end, pipe.child_end);
    }
    close(pipe.child_end);
    return pipe.parent_end;
}

VeskIO* Vesk_my_popen(const char* command, const char* mode) {
    // Output still in buffers would be copied by the fork and could be written twice.
    Vesk_my_fflush_all();
    if (strcmp(command, "-") != 0) return my_syspopen(command, mode);

    int ends[2];
    if (::pipe(ends) < 0) return nullptr;
    bool writing = *mode == 'w';
    // pipe gives the reading end first, so for mode "w" the parent takes ends[1] and the child
    // ends[0].
    Pipe pipe{ends[writing], ends[!writing]};
    pid_t pid = fork_for(pipe);
    if (pid == 0) {
        become_child(pipe, writing ? STDIN_FILENO : STDOUT_FILENO);
        // Null is no failure here: the child uses its standard descriptor and is known by a
        // VK_forkprocess of 0.
        return nullptr;
    }

    Vesk_do_execfree();
    int fd = keep_parent_end(pipe);
    record_pipe_child(fd, pid);
    VK_forkprocess = pid;
    return VeskIO_fdopen(fd, mode);
}

VeskIO* Vesk_my_popen_list(const char* mode, int count, SV** arguments) {
    return my_syspopen4(nullptr, mode, count, arguments);
}

int my_syspclose(VeskIO* handle) {
    FILE* stream = VeskIO_findFILE(handle);
    if (!stream) return Vesk_VeskIO_close(handle);
    VeskIO_releaseFILE(handle, stream);
    int status = pclose(stream);
    int error = errno;
    Vesk_VeskIO_close(handle);  // what is left of its layers
    errno = error;
    return status;
}

namespace {

// While a piped child is waited for, the keyboard's signals are the child's alone.
constexpr int KEYBOARD_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT};
using SavedActions = std::array<struct sigaction, std::size(KEYBOARD_SIGNALS)>;

}  // namespace

static void restore_keyboard_signals(void* saved) {
    for (size_t i = 0; i < std::size(KEYBOARD_SIGNALS); i++) {
        Vesk_rsignal_restore(KEYBOARD_SIGNALS[i], &(*static_cast<SavedActions*>(saved))[i]);
    }
}

// The handler of another signal may die out of the wait, so the save stack restores the actions.
static I32 reap_pipe_child(pid_t pid) {
    enter_scope();
    SavedActions* saved = free_at_scope_end(allocate<SavedActions>());
    for (size_t i = 0; i < saved->size(); i++) Vesk_rsignal_save(KEYBOARD_SIGNALS[i], SIG_IGN, &(*saved)[i]);
    call_at_scope_end(restore_keyboard_signals, saved);

    int status = 0;
    I32 result;
    do {
        result = Vesk_wait4pid(pid, &status, 0);
    } while (result == -1 && errno == EINTR);
    // Taken before the scope ends, because restoring the signals may change errno. A child that
    // ended with a nonzero status leaves errno at 0.
    int error = result >= 0 && status ? 0 : errno;
    leave_scope();
    errno = error;
    return result < 0 ? result : status;
}

I32 Vesk_my_pclose(VeskIO* handle) {
    int fd = Vesk_VeskIO_fileno(handle);
    if (fd < 0) return Vesk_VeskIO_close(handle);
    // The count has to be read while the handle is still open.
    bool is_last_user = VeskIOUnix_refcnt(fd) == 1;
    pid_t pid = take_pipe_child(fd);
    if (pid == NO_CHILD) return is_last_user ? my_syspclose(handle) : Vesk_VeskIO_close(handle);

    // Closing comes before waiting, since a child that reads until end of file would otherwise
    // never finish.
    bool close_failed = Vesk_VeskIO_close(handle) != 0;
    int close_error = errno;
    I32 status = is_last_user ? reap_pipe_child(pid) : 0;
    if (!close_failed) return status;
    errno = close_error;
    return -1;
}

void S_pid_status_store(pid_t pid, int status) { VK_pidstatus->store(raw_bytes(pid), Vesk_newSViv(status)); }

// The pid, or any when it is negative, if its status has been kept; else 0.
static pid_t take_stored_status(pid_t pid, int* status) {
    if (!VK_pidstatus || !VK_pidstatus->key_count()) return 0;
    if (pid < 0) {
        Vesk_hv_iterinit(VK_pidstatus);
        // The key's bytes are the pid itself. The iterator is reset afterwards so that the next
        // walk starts from the beginning.
        memcpy(&pid, Vesk_hv_iternext_flags(VK_pidstatus, 0)->key->bytes(), sizeof pid);
        Vesk_hv_iterinit(VK_pidstatus);
    }
    SV* stored = VK_pidstatus->fetch(raw_bytes(pid));
    if (!stored || stored == &VK_sv_undef) return 0;
    *status = stored->integer();
    VK_pidstatus->erase(raw_bytes(pid));
    return pid;
}

I32 Vesk_wait4pid(pid_t pid, int* status, int flags) {
    // waitpid would take 0 to mean any child in the process group.
    if (pid == 0) {
        errno = ECHILD;
        return -1;
    }
    if (pid_t reaped = take_stored_status(pid, status)) return reaped;

    pid_t result = waitpid(pid, status, flags);
    if (result < 0 && errno == EINTR) {
        check_signals();
        // Handlers run by check_signals may change errno, and reap_pipe_child repeats its wait
        // only on EINTR.
        errno = EINTR;
    }
    return result;
}

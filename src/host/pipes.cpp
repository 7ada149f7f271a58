// Named pipes. A byte pipe is a stream socket, and a message pipe a packet socket. The instances of a pipe share one
// listening socket, and the execute bit of its file tells waiting clients that one of them is free.
#include "vesk/host/pipes.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/kernel.h"
#include "vesk/host/files.h"

namespace host {

namespace {

// One end of a pipe that this process holds.
struct End {
    End* next;
    // The caller's descriptor. On a server it refers to the listening socket until a client is
    // taken, and then to that client's connection, under the same number.
    int fd;
    ino_t socket;  // what fd was last seen to be, to notice a descriptor that was closed behind our back
    int listener;  // a server's own descriptor for the listening socket; -1 for a client
    // A forked child inherits the list, and this tells its copies from the ends it made itself.
    pid_t creator;
    uint32_t mode;
    PipeState state;
    // The path in it is what the instances of one pipe have in common, and serves() compares it.
    sockaddr_un address;
    // Holds the name and buffer sizes. The instance counts are filled in when query_pipe_info is
    // asked.
    PipeInfo info;

    bool is_server() const { return listener >= 0; }
    bool blocks() const { return !(mode & PipeMode::NO_WAIT); }
    bool serves(const sockaddr_un& pipe) const { return is_server() && strcmp(address.sun_path, pipe.sun_path) == 0; }
};

}  // namespace

static constexpr size_t PREFIX_LENGTH = sizeof "/pipe/" - 1;

static End* ends;

bool is_pipe_name(const char* name) {
    // The tests run from left to right, so name[5] is read only after four letters have matched.
    // "\PIPE\a" passes, and "/pipe/" alone fails for want of a name.
    return is_slash(name[0]) && strncasecmp(name + 1, "pipe", 4) == 0 && is_slash(name[5]) && name[PREFIX_LENGTH];
}

static void close_keeping_errno(int fd) {
    int saved_errno = errno;
    close(fd);
    errno = saved_errno;
}

static bool fail_with(int error) {
    errno = error;
    return false;
}

// The folder is not trusted for being there: it must be ours, and closed to others.
static bool find_address(const char* name, bool create_folder, sockaddr_un* address) {
    if (!is_pipe_name(name)) return fail_with(ENOTDIR);
    *address = {.sun_family = AF_UNIX};
    char* path = address->sun_path;
    size_t length = snprintf(path, sizeof address->sun_path, "/tmp/vesk-pipes-%u", geteuid());
    // The result is ignored because the folder usually exists already; the checks below decide
    // whether it will do.
    if (create_folder) ::mkdir(path, S_IRWXU);
    struct ::stat folder;
    // lstat does not follow a symbolic link, so a link in the folder's place fails the S_ISDIR
    // test.
    if (::lstat(path, &folder) < 0) return false;
    if (!S_ISDIR(folder.st_mode) || folder.st_uid != geteuid() || (folder.st_mode & (S_IRWXG | S_IRWXO))) {
        return fail_with(EACCES);
    }

    // The file's name is the pipe's from the slash after "pipe" on, in lower case and with backslashes.
    path[length++] = '/';
    // Starts at the second slash: "/PIPE/Sql/Query" becomes the file "\sql\query". A backslash is
    // an ordinary character to Linux, so no subfolders are needed.
    for (name += PREFIX_LENGTH - 1; *name; name++) {
        // Keeps the last byte of sun_path free. The initializer above zeroed it, and it ends the
        // string.
        if (length + 1 >= sizeof address->sun_path) return fail_with(ENAMETOOLONG);
        path[length++] = is_slash(*name) ? '\\' : *name >= 'A' && *name <= 'Z' ? *name - 'A' + 'a' : *name;
    }
    return true;
}

static int connect_socket(const sockaddr_un& address, int type) {
    int fd = socket(AF_UNIX, type, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    close_keeping_errno(fd);
    return -1;
}

// A socket of the wrong type is turned away by a live server in other words than by a dead one, and disturbs neither.
static bool has_server(const sockaddr_un& address) {
    int fd = connect_socket(address, SOCK_DGRAM | SOCK_CLOEXEC);
    if (fd >= 0) close(fd);
    return fd < 0 && errno == EPROTOTYPE;
}

// The inode number tells one socket from another behind the same descriptor number. 0 means that
// the descriptor is closed or is no socket.
static ino_t identity(int fd) {
    struct ::stat status;
    return fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode) ? status.st_ino : 0;
}

static uint32_t count_instances(const sockaddr_un& address) {
    uint32_t count = 0;
    for (End* end = ends; end; end = end->next) count += end->serves(address);
    return count;
}

// Must follow every change to the state or number of a pipe's ends. The file's mode is 0700 while
// at least one instance in this process is listening, and 0600 otherwise.
static void advertise(const sockaddr_un& address) {
    bool available = false;
    for (End* end = ends; end; end = end->next) available |= end->serves(address) && end->state == PipeState::listening;
    ::chmod(address.sun_path, S_IRUSR | S_IWUSR | (available ? S_IXUSR : 0));
}

static void set_state(End& end, PipeState state) {
    end.state = state;
    advertise(end.address);
}

// Drops the record and the private listener but leaves end->fd open, since that belongs to the
// caller or is already gone. The end leaves the list first, so the advertising and the count below
// no longer include it, and the last instance removes the file.
static void forget(End* end) {
    End** link = &ends;
    while (*link != end) link = &(*link)->next;
    *link = end->next;
    if (end->is_server()) {
        close(end->listener);
        // A forked child that closes its copy leaves the name to its parent.
        if (end->creator == getpid()) {
            advertise(end->address);
            if (!count_instances(end->address)) ::unlink(end->address.sun_path);
        }
    }
    free(end);
}

static void forget_closed_ends() {
    for (End *end = ends, *next; end; end = next) {
        // Read ahead, because forget frees the end.
        next = end->next;
        if (identity(end->fd) != end->socket) forget(end);
    }
}

// Stale records go first; otherwise a number that was closed and given out again would find the
// pipe that used to have it.
static End* find_end(int fd) {
    forget_closed_ends();
    End* end = ends;
    while (end && end->fd != fd) end = end->next;
    return end;
}

// On failure the descriptors are closed.
static End* add_end(const char* name, const sockaddr_un& address, int fd, int listener, uint32_t mode) {
    auto end = static_cast<End*>(malloc(sizeof(End)));
    if (!end) {
        close(fd);
        if (listener >= 0) close(listener);
        errno = ENOMEM;
        return nullptr;
    }
    // A client is connected from the start, while a server end takes nobody until connect_pipe
    // makes it listen.
    PipeState state = listener < 0 ? PipeState::connected : PipeState::disconnected;
    *end = {ends, fd, identity(fd), listener, getpid(), mode, state, address};
    snprintf(end->info.name, sizeof end->info.name, "%s", name);
    return ends = end;
}

// Does not close fd. errno is kept because the lookup may change it even when fd is no pipe.
void release_pipe(int fd) {
    if (!ends) [[likely]]
        return;
    int saved_errno = errno;
    if (End* end = find_end(fd)) forget(end);
    errno = saved_errno;
}

static int start_listening(const sockaddr_un& address, uint32_t mode) {
    // A file left by a dead server would make bind fail, so it is removed. With a live server the
    // file stays, and bind fails with EADDRINUSE.
    if (!has_server(address)) ::unlink(address.sun_path);
    int type = mode & PipeMode::MESSAGE_PIPE ? SOCK_SEQPACKET : SOCK_STREAM;
    // Non-blocking, so that accept4 reports EAGAIN on an empty queue and take_client can do its
    // waiting in ppoll, where signals are let in.
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && listen(fd, SOMAXCONN) == 0) {
        return fd;
    }
    close_keeping_errno(fd);
    return -1;
}

// Buffer sizes are only reported back, and the time-out that clients wait by default is the same for every pipe.
Status create_pipe(const char* name, int* fd, uint32_t access, uint32_t mode, uint32_t in_size, uint32_t out_size,
                   uint32_t) {
    if ((access & PipeAccess::MASK) > PipeAccess::DUPLEX || !(mode & PipeMode::INSTANCES) ||
        ((mode & PipeMode::READ_MESSAGES) && !(mode & PipeMode::MESSAGE_PIPE))) {
        return Error::BAD_PARAMETER;
    }
    sockaddr_un address;
    if (!find_address(name, true, &address)) return status_of(errno);

    // Instances closed without our knowledge must not count towards the limit.
    forget_closed_ends();
    End* sibling = ends;
    while (sibling && !sibling->serves(address)) sibling = sibling->next;
    if (sibling) {
        // The first instance sets the limit for all, and a field with all its bits set means none.
        // With a limit of 3, a fourth create finds three and gives PIPE_BUSY.
        uint32_t limit = sibling->mode & PipeMode::INSTANCES;
        if (limit != PipeMode::INSTANCES && count_instances(address) >= limit) return Error::PIPE_BUSY;
        if ((mode ^ sibling->mode) & PipeMode::MESSAGE_PIPE) return Error::BAD_PARAMETER;
        mode = (mode & ~PipeMode::INSTANCES) | limit;
    }

    *fd = sibling ? duplicate_privately(sibling->listener) : start_listening(address, mode);
    if (*fd < 0) return status_of(errno);
    // Two descriptors for one listening socket: the caller's is replaced by each client's
    // connection, and this one remains to accept the next.
    int listener = duplicate_privately(*fd);
    if (listener < 0) {
        close_keeping_errno(*fd);
        return status_of(errno);
    }
    // add_end closes both descriptors if it fails, so nothing is left to clean up here.
    End* end = add_end(name, address, *fd, listener, mode | PipeMode::SERVER_END);
    if (!end) return status_of(errno);
    end->info.in_size = in_size;
    end->info.out_size = out_size;
    advertise(address);
    return Error::NONE;
}

// Puts another socket behind the end's descriptor number.
static bool become(End& end, int socket) {
    // dup3 sets close-on-exec only if told to, so the flag is read from the old descriptor and
    // carried over.
    if (dup3(socket, end.fd, fcntl(end.fd, F_GETFD) & FD_CLOEXEC ? O_CLOEXEC : 0) < 0) return false;
    // Without this, the next forget_closed_ends would take the changed socket for a stranger's and
    // drop the end.
    end.socket = identity(end.fd);
    return true;
}

// While it lives, signals wait outside, and only the sleep lets them in. One that comes while the caller looks at the
// pipe, between two sleeps, then ends the next sleep, and the caller sees the interruption; a plain poll would sleep on
// through it, for ever where the wait has no end.
class HeldSignals {
public:
    HeldSignals() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &callers_);
    }
    ~HeldSignals() { pthread_sigmask(SIG_SETMASK, &callers_, nullptr); }
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

    int sleep(pollfd* fds, nfds_t count, const timespec* timeout) const {
        // ppoll puts the caller's mask in place and goes to sleep in one step, which leaves no gap
        // for a signal to slip through.
        return ppoll(fds, count, timeout, &callers_);
    }

private:
    sigset_t callers_;
};

// False with EAGAIN when nobody has come and we are not to wait.
static bool take_client(End& end, bool wait) {
    HeldSignals held;
    int client;
    // The new connection gets its blocking mode from the end's NO_WAIT bit, whatever the
    // listener's own mode. Another instance may take the client between the sleep and the accept,
    // hence the loop.
    while ((client = accept4(end.listener, nullptr, nullptr, SOCK_CLOEXEC | (end.blocks() ? 0 : SOCK_NONBLOCK))) < 0) {
        pollfd arrival = {end.listener, POLLIN};
        if (errno != EAGAIN || !wait || held.sleep(&arrival, 1, nullptr) < 0) return false;
    }
    bool taken = become(end, client);
    // become has made a duplicate under the caller's number, so closing this one does not end the
    // connection.
    close_keeping_errno(client);
    if (taken) set_state(end, PipeState::connected);
    return taken;
}

// True only when this call has taken a client. An end that blocks waits for one here; other ends,
// and descriptors that are no pipes, return false at once.
bool attach_pipe_client(int fd) {
    if (!ends) [[likely]]
        return false;
    int saved_errno = errno;
    End* end = find_end(fd);
    errno = saved_errno;
    return end && end->state == PipeState::listening && take_client(*end, end->blocks());
}

Status connect_pipe(int fd) {
    End* end = find_end(fd);
    if (!end || !end->is_server()) return Error::BAD_PIPE;
    if (end->state == PipeState::connected) return Error::NONE;
    // Comes before the accept, so that clients in await_instance see the execute bit while we
    // sleep.
    set_state(*end, PipeState::listening);
    if (take_client(*end, end->blocks())) return Error::NONE;
    // The end stays listening after NO_CLIENT, and a later attach_pipe_client or peek_pipe can
    // take the client.
    return errno == EAGAIN ? Error::NO_CLIENT : status_of(errno);
}

Status disconnect_pipe(int fd) {
    End* end = find_end(fd);
    if (!end || !end->is_server()) return Error::BAD_PIPE;
    if (end->state == PipeState::connected) {
        shutdown(fd, SHUT_RDWR);  // also for the copies that children hold
        // The listener goes back behind the caller's number, which closes our side of the
        // connection and keeps the number valid for the next connect_pipe.
        if (!become(*end, end->listener)) return status_of(errno);
    }
    set_state(*end, PipeState::disconnected);
    return Error::NONE;
}

static int socket_option(int fd, int option) {
    int value = 0;
    socklen_t size = sizeof value;
    getsockopt(fd, SOL_SOCKET, option, &value, &size);
    return value;
}

static bool carries_messages(int fd) { return socket_option(fd, SO_TYPE) == SOCK_SEQPACKET; }

// A client that comes while every instance is busy waits in the listener's queue.
static int connect_client(const sockaddr_un& address, int socket_flags) {
    int fd = connect_socket(address, SOCK_STREAM | socket_flags);
    // The client does not know the pipe's type: EPROTOTYPE on a stream socket means that the
    // server uses packets.
    if (fd < 0 && errno == EPROTOTYPE) fd = connect_socket(address, SOCK_SEQPACKET | socket_flags);
    // A file whose server is gone counts as no pipe at all.
    if (fd < 0 && errno == ECONNREFUSED) errno = ENOENT;
    return fd;
}

int open_pipe(const char* name, int flags) {
    sockaddr_un address;
    if (!find_address(name, false, &address)) return -1;
    forget_closed_ends();
    int fd = connect_client(address, flags & O_CLOEXEC ? SOCK_CLOEXEC : 0);
    if (fd < 0) return -1;
    // The -1 marks a client, and the 1 is its instance limit, which query_pipe_info reads back
    // from the mode.
    End* end = add_end(name, address, fd, -1, 1 | (carries_messages(fd) ? PipeMode::MESSAGE_PIPE : 0));
    if (!end) return -1;
    end->info.in_size = socket_option(fd, SO_RCVBUF);
    end->info.out_size = socket_option(fd, SO_SNDBUF);
    return fd;
}

static uint64_t deadline_after(uint32_t timeout) {
    constexpr uint32_t DEFAULT_TIMEOUT = 50;
    if (timeout == FOREVER) return UINT64_MAX;
    // The sum is made in 64 bits, so a long time-out does not wrap. A time-out of 0 means 50
    // milliseconds.
    return monotonic_milliseconds() + (timeout ? timeout : DEFAULT_TIMEOUT);
}

static Status await_instance(const sockaddr_un& address, uint64_t deadline) {
    constexpr timespec POLLING = {.tv_sec = 0, .tv_nsec = 2'000'000};
    HeldSignals held;
    for (;;) {
        struct ::stat status;
        // Asked again in each round, so the wait also ends when the server goes away.
        if (!has_server(address) || ::stat(address.sun_path, &status) < 0) return Error::FILE_NOT_FOUND;
        if (status.st_mode & S_IXUSR) return Error::NONE;
        // Tested after the execute bit, so a free instance is found even if the deadline has
        // already passed. Success reserves nothing: another client may still connect first.
        if (monotonic_milliseconds() >= deadline) return Error::TIMED_OUT;
        if (held.sleep(nullptr, 0, &POLLING) < 0) return status_of(errno);
    }
}

Status wait_for_pipe(const char* name, uint32_t timeout) {
    sockaddr_un address;
    if (!find_address(name, false, &address)) return status_of(errno);
    forget_closed_ends();
    return await_instance(address, deadline_after(timeout));
}

// The loop runs at least once, so an empty request still goes out as a message. A byte pipe may
// take a part at a time. MSG_NOSIGNAL turns a lost peer into an error instead of SIGPIPE.
static Status transact(int fd, const char* request, size_t length, void* reply, size_t size, size_t* received) {
    do {
        ssize_t sent = send(fd, request, length, MSG_NOSIGNAL);
        if (sent < 0) return status_of(errno);
        request += sent;
        length -= sent;
    } while (length);

    // MSG_TRUNC makes a packet socket return the message's full length. For a 10-byte reply and a
    // size of 4, count is 10, received becomes 4, and the result is MORE_DATA.
    ssize_t count = recv(fd, reply, size, carries_messages(fd) ? MSG_TRUNC : 0);
    if (count <= 0) return count < 0 ? status_of(errno) : Error::BROKEN_PIPE;
    *received = std::min<size_t>(count, size);
    return static_cast<size_t>(count) > size ? Error::MORE_DATA : Error::NONE;
}

Status call_pipe(const char* name, const void* request, size_t length, void* reply, size_t size, size_t* received,
                 uint32_t timeout) {
    if (Status status = wait_for_pipe(name, timeout)) return status;
    int fd = open_pipe(name, O_CLOEXEC);
    if (fd < 0) return status_of(errno);
    Status status = transact(fd, static_cast<const char*>(request), length, reply, size, received);
    // Done while fd is still open, so the record goes before the number can be given out again.
    release_pipe(fd);
    close(fd);
    return status;
}

Status query_pipe_state(int fd, uint32_t* state) {
    End* end = find_end(fd);
    if (!end) return Error::BAD_PIPE;
    *state = end->mode;
    return Error::NONE;
}

Status set_pipe_state(int fd, uint32_t state) {
    constexpr uint32_t SETTABLE = PipeMode::NO_WAIT | PipeMode::READ_MESSAGES;
    End* end = find_end(fd);
    if (!end) return Error::BAD_PIPE;
    if ((state & ~SETTABLE) || ((state & PipeMode::READ_MESSAGES) && !(end->mode & PipeMode::MESSAGE_PIPE))) {
        return Error::BAD_PARAMETER;
    }
    // Both settable bits are replaced together, so a state of 0 clears both. The type, instance
    // limit and server bit stay as they were.
    end->mode = (end->mode & ~SETTABLE) | state;
    int non_blocking = !end->blocks();
    // Only a connected end has a socket of its own. Before that, fd shares the listener's file
    // flags, and making those blocking would break the wait in take_client, which applies the mode
    // to the next client anyway.
    if (end->state == PipeState::connected && ioctl(fd, FIONBIO, &non_blocking) < 0) return status_of(errno);
    return Error::NONE;
}

Status peek_pipe(int fd, void* buffer, size_t size, PipeContents* contents) {
    End* end = find_end(fd);
    if (!end) return Error::BAD_PIPE;
    // Takes a client that is already queued, without waiting, so that the state reported is
    // current.
    if (end->state == PipeState::listening) take_client(*end, false);
    *contents = {.state = end->state};
    if (end->state != PipeState::connected) return Error::NONE;

    pollfd hangup = {fd, POLLRDHUP};
    // The peer has closed its side, but data it sent earlier may still be there to read, so the
    // peek goes on.
    if (poll(&hangup, 1, 0) > 0) contents->state = PipeState::closing;
    int waiting;
    if (ioctl(fd, FIONREAD, &waiting) < 0) return status_of(errno);
    contents->in_pipe = waiting;
    bool messages = end->mode & PipeMode::MESSAGE_PIPE;
    // A message pipe is peeked even with a size of 0, because that is how the length of its next
    // message is learnt.
    if (!waiting || (!size && !messages)) return Error::NONE;

    ssize_t count = recv(fd, buffer, size, MSG_PEEK | MSG_DONTWAIT | (messages ? MSG_TRUNC : 0));
    if (count < 0) return status_of(errno);
    contents->copied = std::min<size_t>(count, size);
    // The full length, not the part that fitted: a 10-byte message and a size of 4 give copied 4
    // and in_message 10.
    contents->in_message = messages ? count : 0;
    return Error::NONE;
}

Status query_pipe_info(int fd, PipeInfo* info) {
    End* end = find_end(fd);
    if (!end) return Error::BAD_PIPE;
    *info = end->info;
    info->max_instances = end->mode & PipeMode::INSTANCES;
    // Counts the server ends in this process's list; a client knows only of itself.
    info->instances = end->is_server() ? count_instances(end->address) : 1;
    return Error::NONE;
}

Status query_pipe_peer(int fd, uint32_t* pid) {
    End* end = find_end(fd);
    if (!end) return Error::BAD_PIPE;
    ucred peer = {};
    socklen_t size = sizeof peer;
    // The kernel recorded the peer's process when the connection was set up. An end without a
    // connection reports 0 from the cleared structure.
    if (end->state == PipeState::connected) getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size);
    *pid = peer.pid;
    return Error::NONE;
}

}  // namespace host

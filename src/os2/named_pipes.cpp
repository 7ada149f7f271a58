// OS2::pipe and OS2::pipeCntl: creating, calling and controlling named pipes.
#include <unistd.h>

#include <algorithm>

#include "os2/os2.h"

using namespace os2;
namespace PipeAccess = host::PipeAccess;
namespace PipeMode = host::PipeMode;

namespace {

// Whether connecting waits for a client, whatever the handle's own state says.
enum class Wait { no = -1, as_set, yes };

struct OpenMode {
    U32 access;
    U32 pipe_mode = 0;
    bool binary = false;
};

}  // namespace

static constexpr U32 SETTABLE_STATE = PipeMode::NO_WAIT | PipeMode::READ_MESSAGES;
static constexpr U32 DEFAULT_BUFFER_SIZE = 8192;

// The script's signal handlers run between the tries, and may end the wait by dying.
static Status until_uninterrupted(auto kernel_call) {
    Status status;
    while ((status = kernel_call()) == host::Error::INTERRUPTED) check_signals();
    return status;
}

static U32 handle_state(int pipe) {
    U32 state;
    check(host::query_pipe_state(pipe, &state), "DosQueryNPHState()");
    return state;
}

// Leaves the handle's state as it found it.
static Status try_connecting(int pipe, Wait wait) {
    U32 current = wait == Wait::as_set ? 0 : handle_state(pipe) & SETTABLE_STATE;
    U32 wanted = (current & PipeMode::READ_MESSAGES) | (wait == Wait::yes ? 0 : PipeMode::NO_WAIT);
    bool switches = wait != Wait::as_set && wanted != current;

    if (switches) check(host::set_pipe_state(pipe, wanted), "DosSetNPHState()");
    Status status = host::connect_pipe(pipe);
    if (switches) check(host::set_pipe_state(pipe, current), "DosSetNPHState() back");
    return status;
}

// False when the pipe does not wait and no client has come yet.
static bool S_connect_pipe(int pipe, Wait wait) {
    Status status = until_uninterrupted([=] { return try_connecting(pipe, wait); });
    if (!failed(status)) return true;
    if (wait != Wait::yes && status == host::Error::NO_CLIENT) return false;
    croak_with_os2error("DosConnectNPipe()");
}

// In milliseconds, from an argument in seconds. A positive time never rounds down to none.
static U32 timeout_or(const SubCall& call, I32 index, U32 absent) {
    if (index >= call.count()) return absent;
    NV milliseconds = call[index]->number() * 1000;
    if (!(milliseconds >= 0 && milliseconds < host::FOREVER)) return host::FOREVER;
    return milliseconds > 0 ? static_cast<U32>(std::max(milliseconds, 1.0)) : 0;
}

static void wait_for_instance(const SubCall& call, const char* name) {
    if (call.count() > 3) Vesk_croak("OS2::pipe(): too many arguments for wait-for-connect: %ld", call.count());
    U32 timeout = timeout_or(call, 2, host::FOREVER);
    check(until_uninterrupted([=] { return host::wait_for_pipe(name, timeout); }), "DosWaitNPipe()");
    call.give_true();
}

static void transact(const SubCall& call, const char* name) {
    if (call.count() < 3 || call.count() > 5) {
        Vesk_croak("usage: OS2::pipe(pszName, 'call', write [, timeout= 0xFFFFFFFF, buffsize = 8192])");
    }
    SV* request = mortal_string(call[2]->text());
    U32 timeout = timeout_or(call, 3, host::FOREVER);
    U32 size = call.unsigned_or(4, DEFAULT_BUFFER_SIZE);
    if (size < 1 || size > LARGEST_BUFFER) check(host::Error::BAD_PARAMETER, "DosCallNPipe()");

    SV* reply = mortal_buffer(size);
    size_t received;
    check(host::call_pipe(name, request->pv(), request->cur(), reply->pv(), size, &received, timeout),
          "DosCallNPipe()");
    reply->set_length(received);
    call.give(reply);
}

// A capital letter makes it a pipe of messages.
static OpenMode parse_open_mode(SV* argument) {
    std::string_view letters = argument->pv_view();
    if (letters.size() > 3 || is_digit(*argument->pv())) return {argument->unsigned_integer()};

    auto count = [=](char letter) { return std::ranges::count(letters, letter); };
    int reads = count('r') + count('R');
    int writes = count('w') + count('W');
    int binary = count('b');
    if (letters.empty() || reads > 1 || writes > 1 || binary > 1 || reads + writes + binary != std::ssize(letters)) {
        Vesk_croak("OS2::pipe(): unknown OpenMode argument: `%s'", argument->pv());
    }
    if (count('R') && count('w')) Vesk_croak("OS2::pipe(): can't have message read mode for non-message pipes");

    U32 access = !reads ? PipeAccess::OUTBOUND : writes ? PipeAccess::DUPLEX : PipeAccess::INBOUND;
    U32 pipe_mode = count('R')   ? PipeMode::MESSAGE_PIPE | PipeMode::READ_MESSAGES
                    : count('W') ? PipeMode::MESSAGE_PIPE
                                 : 0;
    return {access | PipeAccess::WRITE_THROUGH, pipe_mode, binary > 0};
}

// Nothing, when the new pipe is not to be connected.
static std::optional<Wait> parse_connect(SV* argument) {
    if (!argument) return Wait::no;
    if (!argument->truth()) return std::nullopt;
    std::string_view word = argument->text(CONV_NONE);
    if (word == "nowait") return Wait::no;
    if (word == "wait") return Wait::yes;
    Vesk_croak("OS2::pipe(): unknown connect argument: `%s'", word.data());
}

static U32 parse_instances(IV count) {
    if (count == -1) return PipeMode::INSTANCES;
    if (count < 1 || static_cast<U32>(count) >= PipeMode::INSTANCES) {
        Vesk_croak("OS2::pipe(): count should be -1 or between 1 and 254: %ld", count);
    }
    return count;
}

static void discard_pipe(int pipe) {
    host::release_pipe(pipe);
    close(pipe);
}

// No handle owns the pipe yet, so a die must take it along.
static void connect_new_pipe(int pipe, Wait wait) {
    enter_scope();
    int* unclaimed = free_at_scope_end(allocate<int>());
    *unclaimed = pipe;
    auto discard = [](void* record) {
        if (int fd = *static_cast<int*>(record); fd >= 0) discard_pipe(fd);
    };
    call_at_scope_end(discard, unclaimed);
    S_connect_pipe(pipe, wait);
    *unclaimed = -1;
    leave_scope();
}

// A reference to a new glob that is open on the pipe, or undef.
static SV* make_handle(int pipe, const OpenMode& mode) {
    struct Spelling {
        const char* text;
        const char* binary;
        std::string_view adopting;
    };
    U32 access = mode.access & PipeAccess::MASK;
    Spelling spelling = access == PipeAccess::INBOUND  ? Spelling{"r", "rb", "<&"}
                        : access == PipeAccess::DUPLEX ? Spelling{"r+", "r+b", "+<&"}
                                                       : Spelling{"w", "wb", ">&"};
    VeskIO* stream = VeskIO_fdopen(pipe, mode.binary ? spelling.binary : spelling.text);
    if (!stream) {
        discard_pipe(pipe);
        return &VK_sv_undef;
    }
    GV* gv = Vesk_newGVgen_flags("OS2::pipe", 0);
    if (!Vesk_do_openn(gv, spelling.adopting.data(), spelling.adopting.size(), false, 0, 0, stream, nullptr, 0)) {
        return &VK_sv_undef;
    }
    // Being a socket, the pipe has been given a second stream to write through, which starts out as text.
    if (VeskIO* output = Vesk_sv_2io(gv)->ofp(); output && mode.binary) VeskIO_binmode(output, '>', 0, ":raw");
    return Vesk_sv_bless(mortal(Vesk_newRV(gv)), find_stash("IO::Handle", LOOKUP_ADD));
}

static void create_server(const SubCall& call, const char* name, SV* open_mode) {
    OpenMode mode = parse_open_mode(open_mode);
    std::optional<Wait> connect = parse_connect(call.optional(2));
    U32 instances = parse_instances(call.integer_or(3, 1));
    U32 in_size = call.unsigned_or(4, DEFAULT_BUFFER_SIZE);
    U32 out_size = call.unsigned_or(5, in_size);
    U32 pipe_mode = instances | call.unsigned_or(6, mode.pipe_mode);
    U32 timeout = timeout_or(call, 7, 0);

    int pipe;
    check(host::create_pipe(name, &pipe, mode.access, pipe_mode, in_size, out_size, timeout),
          "OS2::pipe(): DosCreateNPipe() error");
    if (connect) connect_new_pipe(pipe, *connect);
    call.give(make_handle(pipe, mode));
}

void XS_OS2_pipe(CV*) {
    SubCall call(
        2, 8,
        "Usage: OS2::pipe(pszName, ulOpenMode, connect= 1, count= 1, ulInbufLength= 8192, ulOutbufLength= ulInbufLength, ulPipeMode= count | NP_NOWAIT | NP_TYPE_BYTE | NP_READMODE_BYTE, ulTimeout= 0)");
    const char* name = call.is_defined(0) ? mortal_string(call[0]->text(CONV_NONE))->pv() : "";
    if (!*name) Vesk_croak("OS2::pipe(): empty pipe name");
    SV* form = mortal_string(call[1]->text());
    if (form->pv_view() == "wait") return wait_for_instance(call, name);
    if (form->pv_view() == "call") return transact(call, name);
    create_server(call, name, form);
}

namespace {

// One call of OS2::pipeCntl, with a member for each operation.
struct PipeControl {
    const SubCall& call;
    VeskIO* stream;
    int pipe;
    Wait wait;

    void hang_up() const {
        check(host::disconnect_pipe(pipe), "OS2::pipeCntl(): DosDisConnectNPipe()");
        Vesk_VeskIO_clearerr(stream);
    }

    host::PipeContents contents() const {
        host::PipeContents waiting;
        check(host::peek_pipe(pipe, nullptr, 0, &waiting), "DosPeekNPipe() for state");
        return waiting;
    }

    void set_read_mode(U32 read_mode) const {
        U32 current = handle_state(pipe) & SETTABLE_STATE;
        U32 wanted = (current & PipeMode::NO_WAIT) | read_mode;
        if (wanted != current) check(host::set_pipe_state(pipe, wanted), "DosSetNPHState()");
        call.give_true();
    }

    void connect() const { S_connect_pipe(pipe, wait) ? call.give_true() : call.give_integer(-1); }

    void disconnect() const {
        hang_up();
        call.give_true();
    }

    void reset() const {
        hang_up();
        connect();
    }

    void byte() const { set_read_mode(0); }
    void message() const { set_read_mode(PipeMode::READ_MESSAGES); }
    void state() const { call.give_unsigned(handle_state(pipe)); }

    void readstate() const {
        host::PipeContents waiting = contents();
        call.give_list({mortal_unsigned(static_cast<UV>(waiting.state)), mortal_integer(waiting.in_pipe),
                        mortal_integer(waiting.in_message)});
    }

    void info() const {
        contents();  // lets a client in that is waiting at the door
        host::PipeInfo facts;
        U32 peer;
        check(host::query_pipe_info(pipe, &facts), "DosQueryNPipeInfo(1)");
        check(host::query_pipe_peer(pipe, &peer), "DosQueryNPipeInfo(2)");
        call.give_list({mortal_string(facts.name), mortal_unsigned(peer), mortal_integer(facts.out_size),
                        mortal_integer(facts.in_size), mortal_integer(facts.max_instances),
                        mortal_integer(facts.instances)});
    }

    void peek() const {
        host::PipeContents waiting = contents();
        if (!waiting.in_pipe) return call.give_boolean(false);
        SV* bytes = mortal_buffer(waiting.in_pipe);
        check(host::peek_pipe(pipe, bytes->pv(), waiting.in_pipe, &waiting), "DosPeekNPipe()");
        bytes->set_length(waiting.copied);
        call.give(bytes);
    }
};

struct PipeOperation {
    std::string_view name;
    void (PipeControl::*run)() const;
    bool takes_wait = false;
};

}  // namespace

static constexpr PipeOperation OPERATIONS[] = {
    {"byte", &PipeControl::byte},
    {"peek", &PipeControl::peek},
    {"info", &PipeControl::info},
    {"reset", &PipeControl::reset, true},
    {"state", &PipeControl::state},
    {"connect", &PipeControl::connect, true},
    {"message", &PipeControl::message},
    {"readstate", &PipeControl::readstate},
    {"disconnect", &PipeControl::disconnect},
};

void XS_OS2_pipeCntl(CV*) {
    SubCall call(2, 3, "Usage: OS2::pipeCntl(pipe, op [, wait])");
    VeskIO* stream = Vesk_sv_2io(call[0])->ifp();
    int pipe = Vesk_VeskIO_fileno(stream);
    if (pipe < 0) Vesk_croak("OS2::pipeCntl(): not a pipe");
    Wait wait = call.count() < 3 ? Wait::as_set : call[2]->truth() ? Wait::yes : Wait::no;

    std::string_view name = call[1]->text();
    auto operation = std::ranges::find(OPERATIONS, name, &PipeOperation::name);
    if (operation == std::end(OPERATIONS)) Vesk_croak("OS2::pipeCntl(): unknown argument: `%s'", name.data());
    if (wait != Wait::as_set && !operation->takes_wait) {
        Vesk_croak("OS2::pipeCntl(): no wait argument for `%s'", name.data());
    }
    (PipeControl{call, stream, pipe, wait}.*operation->run)();
}

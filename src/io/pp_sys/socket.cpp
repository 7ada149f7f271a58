// Sockets. A socket is an ordinary handle with two binary streams on one descriptor.
#include <sys/socket.h>
#include <unistd.h>

#include "io/op_support.h"
#include "io/socket_reply.h"

// The descriptor; -1 after a report.
static int socket_of(GV* gv) {
    if (gv && gv->is_glob()) gv->ensure_io();
    VeskIO* f = require_open(gv);
    // A failure has been reported by now, so callers just return undef on a negative descriptor.
    return f ? Vesk_VeskIO_fileno(f) : -1;
}

// Closes what the handle was open on. False after a report.
static bool make_ready(GV* gv) {
    if (!gv) {
        report_unusable(gv);
        return false;
    }
    if (ensure_io(gv)->ifp()) Vesk_do_close(gv, false);
    return true;
}

// Takes over the descriptor, and closes it on failure.
static bool attach_socket(GV* gv, int fd) {
    VeskIO* input = VeskIO_fdopen(fd, "rb");
    VeskIO* output = VeskIO_fdopen(fd, "wb");
    if (!input || !output) {
        // A stream that did open owns the descriptor, so closing the stream closes both. The
        // descriptor is closed directly only when neither stream opened.
        if (input || output) {
            Vesk_VeskIO_close(input ? input : output);
        } else {
            close(fd);
        }
        return false;
    }
    set_streams(ensure_io(gv), input, output, IoType::SOCKET);
    apply_close_on_exec(fd);
    return true;
}

OP* Vesk_pp_socket() {
    Stack stack;
    int protocol = pop_integer(stack);
    int type = pop_integer(stack);
    int domain = pop_integer(stack);
    GV* gv = pop_handle(stack);
    // Whatever the handle was open on is closed before the new socket is attempted, so it stays
    // closed even if socket() fails.
    if (!make_ready(gv)) return stack.finish_push(&VK_sv_undef);
    check_taint("socket");
    int fd = socket(domain, type, protocol);
    return stack.finish_push(yes_or_undef(fd >= 0 && attach_socket(gv, fd)));
}

// Owns both descriptors from the start: on failure neither may stay open, and the first handle
// must not keep half a pair.
static bool attach_pair(GV* first, GV* second, const int fds[2]) {
    if (!attach_socket(first, fds[0])) {
        // attach_socket has already closed fds[0], so only the other end is left to close.
        close(fds[1]);
        return false;
    }
    if (attach_socket(second, fds[1])) return true;
    // The first descriptor now belongs to its handle and must be closed through it; the second was
    // closed by attach_socket.
    Vesk_do_close(first, false);
    return false;
}

OP* Vesk_pp_sockpair() {
    Stack stack;
    int protocol = pop_integer(stack);
    int type = pop_integer(stack);
    int domain = pop_integer(stack);
    GV* second = pop_handle(stack);
    GV* first = pop_handle(stack);
    // Kept in a variable so that the second handle is checked as well: with a plain || a bad first
    // handle would hide the report on the second.
    bool first_is_ready = make_ready(first);
    if (!make_ready(second) || !first_is_ready) return stack.finish_push(&VK_sv_undef);
    check_taint("socketpair");
    int fds[2];
    bool made = socketpair(domain, type, protocol, fds) == 0 && attach_pair(first, second, fds);
    return stack.finish_push(yes_or_undef(made));
}

OP* Vesk_pp_bind() {
    Stack stack;
    std::string_view address = pop_value(stack)->text();
    int fd = socket_of(pop_handle(stack));
    if (fd < 0) return stack.finish_push(&VK_sv_undef);
    check_taint(Vesk_op_description(VK_op));
    // Bind and connect take the same operands, so the op's type only selects the function. The
    // address is the packed sockaddr, passed on byte for byte.
    auto call = VK_op->is(OP_BIND) ? bind : connect;
    return stack.finish_push(
        yes_or_undef(call(fd, reinterpret_cast<const sockaddr*>(address.data()), address.size()) >= 0));
}

OP* Vesk_pp_listen() {
    Stack stack;
    int backlog = pop_integer(stack);
    int fd = socket_of(pop_handle(stack));
    return stack.finish_push(yes_or_undef(fd >= 0 && listen(fd, backlog) >= 0));
}

static SV* accept_onto(GV* gv, GV* listener) {
    int listening = socket_of(listener);
    if (listening < 0) return &VK_sv_undef;
    ensure_io(gv);
    // The length tells accept how much room there is, and accept replaces it with the size of the
    // peer's address.
    SocketReply peer = {.length = sizeof peer.bytes};
    int fd = accept(listening, peer.address(), &peer.length);
    // The handle's old stream is closed only after accept succeeds, so a failed accept leaves it
    // open. make_ready fails only for a null handle, which Vesk_pp_accept rules out, so the new
    // descriptor does reach attach_socket.
    return fd >= 0 && make_ready(gv) && attach_socket(gv, fd) ? target_text(peer.text()) : &VK_sv_undef;
}

OP* Vesk_pp_accept() {
    Stack stack;
    GV* listener = pop_handle(stack);
    GV* gv = pop_handle(stack);
    return stack.finish_push(gv ? accept_onto(gv, listener) : &VK_sv_undef);
}

OP* Vesk_pp_shutdown() {
    Stack stack;
    int how = pop_integer(stack);
    int fd = socket_of(pop_handle(stack));
    return stack.finish_push(fd < 0 ? &VK_sv_undef : target_success(shutdown(fd, how)));
}

static SV* get_option(int fd, int level, int option) {
    // Whether the option is a number or a struct is not known here, so the script gets a string of
    // bytes and unpacks it.
    SocketReply reply;
    return getsockopt(fd, level, option, reply.bytes, &reply.length) < 0 ? &VK_sv_undef : mortal_string(reply.text());
}

static SV* set_option(int fd, int level, int option, SV* value) {
    // Magic runs once here, so the integer conversion below is told not to run it again.
    value->get_magic();
    // A string is passed as raw bytes, which is how a packed struct is given; anything else
    // becomes an int. The number 1 is sent as an int, but the string "1" as the single byte 0x31.
    if (value->has(SvFlag::pPOK)) return yes_or_undef(setsockopt(fd, level, option, value->pv(), value->cur()) >= 0);
    int integer = value->integer(CONV_NONE);
    return yes_or_undef(setsockopt(fd, level, option, &integer, sizeof integer) >= 0);
}

OP* Vesk_pp_ssockopt() {
    Stack stack;
    // Only the setting op has a value on the stack. Popping one for the reading op would take the
    // option's number, so null stands for a read.
    SV* value = VK_op->is(OP_SSOCKOPT) ? pop_value(stack) : nullptr;
    int option = pop_integer(stack);
    int level = pop_integer(stack);
    int fd = socket_of(pop_handle(stack));
    if (fd < 0) return stack.finish_push(&VK_sv_undef);
    return stack.finish_push(value ? set_option(fd, level, option, value) : get_option(fd, level, option));
}

OP* Vesk_pp_getpeername() {
    Stack stack;
    int fd = socket_of(pop_handle(stack));
    auto call = VK_op->is(OP_GETSOCKNAME) ? getsockname : getpeername;
    SocketReply reply;
    // The test on the descriptor comes first, so no call is made on a handle that was already
    // reported.
    bool answered = fd >= 0 && call(fd, reply.address(), &reply.length) >= 0;
    return stack.finish_push(answered ? mortal_string(reply.text()) : &VK_sv_undef);
}

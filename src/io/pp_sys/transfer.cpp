// Transfers by length rather than by record: read, sysread and recv, syswrite and send.
#include <sys/socket.h>
#include <unistd.h>

#include "io/op_support.h"
#include "io/socket_reply.h"

static STRLEN checked_length(IV length) {
    if (length < 0) Vesk_die("Negative length");
    return length;
}

// An offset counted from the start, where a negative one was counted from the end.
static STRLEN offset_from_start(IV offset, STRLEN length) {
    I64 position = offset < 0 ? I64{length} + offset : offset;
    if (position < 0) Vesk_die("Offset outside string");
    return position;
}

static char* reserve_behind(SV* buffer, STRLEN offset, STRLEN count) {
    if (!fits_string_length(U64{offset} + count)) Vesk_croak_memory_wrap();
    return buffer->reserve(offset + count + 1) + offset;
}

// Goes past the layers. The server of a named pipe may have to let its client in first.
static ssize_t transfer_directly(auto system_call, VeskIO* f, auto* bytes, STRLEN count) {
    int fd = Vesk_VeskIO_fileno(f);
    ssize_t done = system_call(fd, bytes, count);
    return done < 0 && errno != EINTR && host::attach_pipe_client(fd) ? system_call(fd, bytes, count) : done;
}

// ---- Reading

static ssize_t read_bytes(VeskIO* f, char* to, STRLEN count) {
    if (!VK_op->is(OP_READ)) return transfer_directly(read, f, to, count);
    ssize_t got = Vesk_VeskIO_read(f, to, count);
    return got == 0 && Vesk_VeskIO_error(f) ? -1 : got;
}

// Makes the buffer end with what is read at the offset, with NULs in any gap before it. A failure leaves it alone.
static ssize_t read_at(VeskIO* f, SV* buffer, STRLEN offset, STRLEN count) {
    bool reads_aside = VK_op->is(OP_READ) && may_run_signal_handlers();
    char* to = reads_aside ? reserve_behind(mortal_string(""), 0, count) : reserve_behind(buffer, offset, count);
    ssize_t got = read_bytes(f, to, count);
    if (got < 0) return got;
    if (reads_aside) {
        buffer->force_string(CONV_NONE);
        memcpy(reserve_behind(buffer, offset, got), to, got);
    }
    if (offset > buffer->cur()) memset(buffer->pv_end(), 0, offset - buffer->cur());
    buffer->set_length(offset + got);
    return got;
}

// A character takes at least a byte, so asking for as many bytes as characters are missing never reads too far.
static ssize_t read_characters(VeskIO* f, SV* buffer, STRLEN offset, STRLEN wanted) {
    ssize_t got = read_at(f, buffer, offset, wanted);
    if (got <= 0) return got;
    bool may_have_more = static_cast<STRLEN>(got) == wanted;
    STRLEN characters = 0;
    for (STRLEN counted = offset; got > 0;) {
        for (; counted < buffer->cur(); characters++) counted += utf8_skip(buffer->pv() + counted);
        if (STRLEN missing = counted - buffer->cur()) {
            got = read_at(f, buffer, buffer->cur(), missing);
        } else if (characters < wanted && may_have_more) {
            got = read_at(f, buffer, buffer->cur(), wanted - characters);
            may_have_more = static_cast<STRLEN>(got) == wanted - characters;
        } else {
            break;
        }
    }
    return characters;
}

static ssize_t read_bytes_as_characters(VeskIO* f, SV* buffer, STRLEN offset, STRLEN count) {
    STRLEN kept = std::min(offset, buffer->cur());
    SV* bytes = mortal_string("");
    ssize_t got = read_at(f, bytes, offset - kept, count);
    if (got < 0) return got;
    buffer->force_string(CONV_NONE);
    buffer->set_length(std::min(kept, buffer->cur()));
    buffer->append(encoded_as_utf8(bytes->pv_view()));
    return got;
}

static STRLEN byte_offset_in(const SV* buffer, IV offset, bool in_characters) {
    if (!in_characters || offset == 0) return offset_from_start(offset, buffer->cur());
    STRLEN characters = character_count(buffer->pv_view());
    STRLEN position = offset_from_start(offset, characters);
    return position < characters ? byte_offset(buffer->pv_view(), position) : buffer->cur() + (position - characters);
}

static SV* read_into(GV* gv, SV* buffer, STRLEN length, IV given_offset, bool utf8_stream) {
    VeskIO* f = gv->io()->ifp();
    bool is_output = gv->io()->io_type() == IoType::WRITE;
    if (may_run_signal_handlers()) keep_alive(buffer);
    bool utf8_buffer = utf8_stream || has_characters(buffer);
    STRLEN offset = byte_offset_in(buffer, given_offset, utf8_buffer);
    auto read = utf8_stream ? read_characters : utf8_buffer ? read_bytes_as_characters : read_at;
    ssize_t count = read(f, buffer, offset, length);
    if (count < 0) {
        int error = errno;
        if (is_output) Vesk_report_wrongway_fh(gv, IoType::WRITE);
        errno = error;
        return nullptr;
    }
    buffer->mark_only(SvFlag::STRING | utf8_flag(utf8_buffer));
    return target_integer(count);
}

static SV* receive_into(VeskIO* f, SV* buffer, STRLEN length, int flags, bool utf8_stream) {
    SocketReply sender = {.length = sizeof sender.bytes};
    ssize_t got = recvfrom(Vesk_VeskIO_fileno(f), reserve_behind(buffer, 0, length), length, flags, sender.address(),
                           &sender.length);
    if (got < 0) return nullptr;
    buffer->set_length(std::min<STRLEN>(got, length));
    buffer->mark_only(SvFlag::STRING | utf8_flag(utf8_stream));
    return target_text(sender.text());
}

static SV* run_read(GV* gv, std::span<SV*> operands) {
    SV* buffer = or_undef(operands[1]);
    buffer->get_magic();
    if (!buffer->is_defined()) buffer->set_text("", false);
    IV length = or_undef(operands[2])->integer();
    IV offset_or_flags = operands.size() > 3 ? or_undef(operands[3])->integer() : 0;
    buffer->force_string(CONV_NONE);
    errno = 0;
    VeskIO* f = require_open(gv);
    if (!f) return nullptr;

    bool utf8_stream = is_utf8_stream(f) && !in_bytes();
    if (utf8_stream) Vesk_sv_utf8_upgrade_flags_grow(buffer, CONV_NONE, 0);
    bool is_trusted = gv->io()->has_io_flag(IoFlag::UNTAINTED);
    SV* result = VK_op->is(OP_RECV) ? receive_into(f, buffer, checked_length(length), offset_or_flags, utf8_stream)
                                    : read_into(gv, buffer, checked_length(length), offset_or_flags, utf8_stream);
    if (!result) return nullptr;
    buffer->set_magic();
    if (!is_trusted) taint_value(buffer);
    return result;
}

OP* Vesk_pp_sysread() {
    Stack stack;
    I32 mark = pop_mark();
    std::span<SV*> operands = stack.above(mark);
    GV* gv = as_handle(operands[0]);
    if (!VK_op->is(OP_RECV) && tie_of(io_of(gv))) return call_tied_with_operands("READ", stack, mark, gv->io());
    return stack.finish_list(mark, or_undef(gv ? run_read(gv, operands) : nullptr));
}

// ---- Writing

namespace {
struct Outgoing {
    std::string_view bytes;
    bool in_characters;

    STRLEN length_of(std::string_view part) const { return in_characters ? character_count(part) : part.size(); }
    STRLEN size_of(std::string_view part, STRLEN length) const {
        return in_characters ? byte_offset(part, length) : length;
    }
};
}  // namespace

static Outgoing outgoing_data(SV* data, bool utf8_stream) {
    std::string_view text = data->text();
    if (utf8_stream && !data->is_utf8()) return {encoded_as_utf8(text), true};
    if (utf8_stream || !has_characters(data)) return {text, has_characters(data)};
    auto bytes = decoded_to_bytes(text);
    if (!bytes) Vesk_croak("Wide character in %s", Vesk_op_description(VK_op));
    return {*bytes, false};
}

static void select_part(Outgoing& data, std::optional<IV> length, IV offset) {
    if (length) checked_length(*length);
    if (offset != 0) {
        STRLEN whole = data.length_of(data.bytes);
        STRLEN start = offset_from_start(offset, whole);
        if (start > whole) Vesk_die("Offset outside string");
        data.bytes.remove_prefix(data.size_of(data.bytes, start));
    }
    if (length) data.bytes = data.bytes.substr(0, data.size_of(data.bytes, *length));
}

static SV* run_write(GV* gv, std::span<SV*> operands) {
    errno = 0;
    VeskIO* f = input_of(io_of(gv));
    if (!f || gv->io()->io_type() == IoType::READ) {
        report_not_writable(gv);
        return nullptr;
    }
    // The data come last, so that no conversion of another operand can change them.
    bool is_send = VK_op->is(OP_SEND);
    std::optional<IV> length_or_flags;
    if (operands.size() > 2) length_or_flags = or_undef(operands[2])->integer();
    SV* fourth = operands.size() > 3 ? or_undef(operands[3]) : nullptr;
    IV offset = fourth && !is_send ? fourth->integer() : 0;
    std::string_view address = fourth && is_send ? mortal_string(fourth->text())->pv_view() : std::string_view();
    Outgoing data = outgoing_data(or_undef(operands[1]), is_utf8_stream(f));

    ssize_t written;
    if (is_send) {
        written = sendto(Vesk_VeskIO_fileno(f), data.bytes.data(), data.bytes.size(), length_or_flags.value_or(0),
                         reinterpret_cast<const sockaddr*>(address.data()), address.size());
    } else {
        select_part(data, length_or_flags, offset);
        written = transfer_directly(write, f, data.bytes.data(), data.bytes.size());
    }
    return written < 0 ? nullptr : target_integer(data.length_of(data.bytes.substr(0, written)));
}

OP* Vesk_pp_syswrite() {
    Stack stack;
    I32 mark = pop_mark();
    GV* gv = as_handle(stack.above(mark)[0]);
    if (VK_op->is(OP_SYSWRITE) && tie_of(io_of(gv))) {
        if (stack.above(mark).size() == 2) stack.push(mortal_unsigned(Vesk_sv_len(stack.top())));
        return call_tied_with_operands("WRITE", stack, mark, gv->io());
    }
    return stack.finish_list(mark, or_undef(gv ? run_write(gv, stack.above(mark)) : nullptr));
}

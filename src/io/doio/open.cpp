// Opening a handle: the grammar of modes, which picks a file, a pipe or a duplicate, and putting the stream in place.
#include <sys/socket.h>
#include <unistd.h>

#include "io/op_support.h"
#include "io/socket_reply.h"
#include "io/veskio/internal.h"

struct stat VK_statbuf;

static void trim_front(std::string_view& text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
}

static std::string_view trimmed(std::string_view text) {
    trim_front(text);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

static bool take(std::string_view& text, std::string_view prefix) {
    if (!text.starts_with(prefix)) return false;
    text.remove_prefix(prefix.size());
    return true;
}

namespace {

// One open. With values it has the three-argument form, where the text holds the mode and the layers; without, the
// text holds the mode and the name. Each way of opening gives a stream, or null with errno set.
class Opening {
public:
    Opening(GV* gv, std::span<SV*> values, VeskIO* supplied) : gv_(gv), values_(values), supplied_(supplied) {}

    void release_old_streams();
    VeskIO* open_with_flags(std::string_view name, int open_flags, int permissions);
    VeskIO* open_by_mode(std::string_view text);
    bool install(VeskIO* f);
    void report_failure() const;

private:
    bool has_values() const { return !values_.empty(); }
    IO* io() const { return gv_->ensure_io(); }

    void fetch_values();
    void set_mode(char letter, bool both_ways = false);
    void set_layers(std::string_view rest);
    [[noreturn]] void unknown_mode() const;

    VeskIO* open_write_pipe(std::string_view rest);
    VeskIO* open_read_pipe(std::string_view rest);
    VeskIO* start_command(std::string_view command, bool is_bidirectional);
    VeskIO* open_directed(std::string_view rest, char direction);
    VeskIO* open_standard(char direction);
    VeskIO* open_file(std::string_view rest);
    VeskIO* duplicate(std::string_view rest);
    VeskIO* duplicate_handle(IO* source, bool share);
    VeskIO* duplicate_descriptor(int fd, bool share);

    void warn_of_direction(VeskIO* f) const;
    bool examine_descriptor(int fd);
    bool move_onto_kept_stream(VeskIO* f, int fd);
    VeskIO* open_output(VeskIO* f, int fd);
    void close_new_stream(VeskIO* f, int fd) const;

    GV* gv_;
    std::span<SV*> values_;
    VeskIO* supplied_;

    std::string_view text_;
    SV* fetched_value_ = nullptr;
    SV* name_ = nullptr;
    const char* layers_ = nullptr;
    char mode_[MODE_SIZE] = {};
    char type_ = 0;
    bool writing_ = false;
    bool adopted_descriptor_ = false;

    // A handle on a system descriptor stays open meanwhile, and the new file takes over that descriptor.
    bool keeps_stream_ = false;
};

void Opening::release_old_streams() {
    IO* old = io();
    VeskIO* input = old->ifp();
    VeskIO* output = old->ofp();
    char type = old->io_type();
    bool owns_streams = input && type != IoType::STANDARD;
    int fd = owns_streams ? Vesk_VeskIO_fileno(input) : -1;
    keeps_stream_ = fd >= 0 && fd <= VK_maxsysfd;
    if (keeps_stream_) return;

    set_streams(old, nullptr, nullptr, IoType::CLOSED);
    if (!owns_streams) return;
    int result = type == IoType::PIPE && fd >= 0 ? Vesk_my_pclose(input) : Vesk_VeskIO_close(output ? output : input);
    if (output && output != input && type != IoType::PIPE) Vesk_VeskIO_close(input);
    if (result == -1 && fd > VK_maxsysfd) {
        VeskIO_printf(Vesk_error_stream(), "Warning: unable to close filehandle %2p properly.\n", name_of(gv_));
    }
}

VeskIO* Opening::open_with_flags(std::string_view name, int open_flags, int permissions) {
    if (has_values()) Vesk_croak("panic: sysopen with multiple args, num_svs=%ld", values_.size());
    if (open_flags & (O_WRONLY | O_RDWR | O_APPEND | O_CREAT | O_TRUNC)) check_taint("sysopen");
    int writing;
    mode_[0] = MODE_NUMERIC;
    type_ = static_cast<char>(VeskIO_intmode2str(open_flags, mode_ + 1, &writing));
    writing_ = writing;
    name_ = mortal_string(name);
    return VeskIO_openn(nullptr, mode_, -1, open_flags, permissions, nullptr, 1, &name_);
}

// ---- The grammar

// A lone magical value is fetched once. Taint shows only in reading a value, which must come before any check.
void Opening::fetch_values() {
    if (values_.size() == 1 && (!values_[0] || values_[0]->has(SvFlag::GMG))) {
        fetched_value_ = Vesk_sv_mortalcopy(or_undef(values_[0]));
        values_ = {&fetched_value_, 1};
    }
    if (has_values()) name_ = or_undef(values_[0]);
    if (!VK_tainting) return;
    for (SV* value : values_) {
        if (value && value->has(SvFlag::GMG | SvFlag::ROK)) value->text();
    }
}

void Opening::set_mode(char letter, bool both_ways) {
    bool input = letter == 'r';
    U8 lexical = VK_op && VK_op->is(OP_OPEN) ? VK_op->private_bits : 0;
    char* mode = mode_;
    *mode++ = letter;
    if (both_ways) *mode++ = '+';
    if (lexical & (input ? OpPrivate::IN_RAW : OpPrivate::OUT_RAW)) {
        *mode = 'b';
    } else if (lexical & (input ? OpPrivate::IN_CRLF : OpPrivate::OUT_CRLF)) {
        *mode = 't';
    }
    writing_ = both_ways || !input;
}

void Opening::set_layers(std::string_view rest) {
    trim_front(rest);
    if (has_values() && !rest.empty()) layers_ = rest.data();
}

void Opening::unknown_mode() const { Vesk_croak("Unknown open() mode '%.*s'", text_.size(), text_.data()); }

VeskIO* Opening::open_by_mode(std::string_view text) {
    text_ = mortal_string(text)->pv_view();
    std::string_view rest = mortal_string(trimmed(text))->pv_view();
    fetch_values();

    bool both_ways = (rest.starts_with("+<") || rest.starts_with("+>")) && !(has_values() && rest.ends_with('|'));
    if (both_ways) rest.remove_prefix(1);
    if (both_ways || rest.starts_with('>')) check_taint("open");

    if (take(rest, "|")) return open_write_pipe(rest);
    if (take(rest, ">")) {
        bool appending = take(rest, ">");
        type_ = appending ? IoType::APPEND : both_ways ? IoType::READ_WRITE : IoType::WRITE;
        set_mode(appending ? 'a' : 'w', both_ways);
        return open_directed(rest, IoType::WRITE);
    }
    type_ = both_ways ? IoType::READ_WRITE : IoType::READ;
    set_mode('r', both_ways);
    if (take(rest, "<")) {
        trim_front(rest);
        return open_directed(rest, IoType::READ);
    }
    if (has_values() || (rest.size() > 1 && rest.ends_with('|'))) return open_read_pipe(rest);
    return rest == "-" ? open_standard(IoType::READ) : open_file(rest);
}

VeskIO* Opening::open_write_pipe(std::string_view rest) {
    set_mode('w');
    if (has_values()) {
        if (!take(rest, "-")) unknown_mode();
        set_layers(rest);
        return start_command(name_->is_defined() || name_->is_magical() ? name_->text() : "", false);
    }
    trim_front(rest);
    return start_command(rest, rest.ends_with('|'));
}

VeskIO* Opening::open_read_pipe(std::string_view rest) {
    if (has_values()) {
        if (!take(rest, "-|")) unknown_mode();
        set_layers(rest);
        return start_command(name_->is_defined() || name_->is_magical() ? name_->text() : "", false);
    }
    rest.remove_suffix(1);
    return start_command(trimmed(rest), false);
}

VeskIO* Opening::start_command(std::string_view command, bool is_bidirectional) {
    type_ = IoType::PIPE;
    if (command.empty()) {
        Vesk_ck_warner(WARN_PIPE, "Missing command in piped open");
        errno = EPIPE;
        return nullptr;
    }
    const char* command_text = mortal_string(command.substr(0, command.size() - is_bidirectional))->pv();
    if (has_values() || command != "-") check_environment_taint();
    check_taint("piped open");
    if (is_bidirectional) Vesk_ck_warner(WARN_PIPE, "Can't open bidirectional pipe");

    VeskIO* f = values_.size() > 1 ? Vesk_my_popen_list(mode_, values_.size(), values_.data())
                                   : Vesk_my_popen(command_text, mode_);
    if (!f || VeskIO_apply_layers(f, mode_, layers_) == 0) return f;
    Vesk_my_pclose(f);
    return nullptr;
}

VeskIO* Opening::open_directed(std::string_view rest, char direction) {
    if (take(rest, "&")) return duplicate(rest);
    trim_front(rest);
    bool is_standard = rest.starts_with('-') && (rest.size() == 1 || is_space(rest[1]) || rest[1] == ':');
    return is_standard ? open_standard(direction) : open_file(rest);
}

VeskIO* Opening::open_standard(char direction) {
    bool input = direction == IoType::READ;
    if (values_.size() > 1) {
        Vesk_croak(input ? "More than one argument to '<%c' open" : "More than one argument to '>%c' open",
                   IoType::STANDARD);
    }
    type_ = IoType::STANDARD;
    return input ? Vesk_VeskIO_stdin() : Vesk_VeskIO_stdout();
}

VeskIO* Opening::open_file(std::string_view rest) {
    set_layers(rest);
    if (has_values()) return VeskIO_openn(layers_, mode_, -1, 0, 0, nullptr, values_.size(), values_.data());
    name_ = mortal_string(rest);
    return VeskIO_openn(nullptr, mode_, -1, 0, 0, nullptr, 1, &name_);
}

VeskIO* Opening::duplicate(std::string_view rest) {
    bool share = take(rest, "=");
    if (!has_values() && rest.empty() && supplied_) return supplied_;
    if (values_.size() > 1) Vesk_croak("More than one argument to '%c&' open", type_);
    trim_front(rest);

    if (has_values() && (name_->has(SvFlag::IOK) || (name_->has(SvFlag::POK) && Vesk_looks_like_number(name_)))) {
        set_layers(rest);
        return duplicate_descriptor(name_->unsigned_integer(), share);
    }
    if (!rest.empty() && is_digit(rest.front())) return duplicate_descriptor(atoi(rest.data()), share);
    set_layers(rest);
    IO* source = has_values() ? Vesk_sv_2io(name_) : io_of(find_glob(rest, LOOKUP_EXISTING, SvType::PVIO));
    return duplicate_handle(source, share);
}

VeskIO* Opening::duplicate_handle(IO* source, bool share) {
    VeskIO* original = input_of(source);
    if (!original) {
        errno = source ? EBADF : EINVAL;
        return nullptr;
    }
    if (original == Vesk_VeskIO_stdout() || original == Vesk_VeskIO_stderr()) {
        type_ = IoType::WRITE;
    } else if (original == Vesk_VeskIO_stdin()) {
        type_ = IoType::READ;
    } else if (source->io_type() == IoType::SOCKET) {
        type_ = IoType::SOCKET;
    }
    Vesk_VeskIO_flush(original);
    return VeskIO_fdupopen(original, nullptr, share ? 0 : VESKIO_DUP_DESCRIPTOR);
}

VeskIO* Opening::duplicate_descriptor(int fd, bool share) {
    // The use counts must not be stretched to a number that is no descriptor.
    if (share && fcntl(fd, F_GETFD) < 0) return nullptr;
    if (!share && (fd = dup(fd)) < 0) return nullptr;
    adopted_descriptor_ = share;
    VeskIO* f = VeskIO_openn(layers_, mode_, fd, 0, 0, nullptr, 0, nullptr);
    if (!f && !share) close(fd);
    return f;
}

void Opening::report_failure() const {
    if (layers_ && *layers_ != ':' && !is_idfirst(*layers_)) unknown_mode();
    if (type_ == IoType::READ && name_ && name_->has(SvFlag::pPOK)) warn_of_newline(name_->pv_view(), "open");
}

// ---- Putting the stream in place

void Opening::warn_of_direction(VeskIO* f) const {
    if (type_ == IoType::READ && (f == Vesk_VeskIO_stdout() || f == Vesk_VeskIO_stderr())) {
        Vesk_ck_warner(WARN_IO, "Filehandle STD%s reopened as %2p only for input",
                       f == Vesk_VeskIO_stdout() ? "OUT" : "ERR", name_of(gv_));
    } else if (type_ == IoType::WRITE && f == Vesk_VeskIO_stdin()) {
        Vesk_ck_warner(WARN_IO, "Filehandle STDIN reopened as %2p only for output", name_of(gv_));
    }
}

bool answers_as_socket(int fd) {
    SocketReply reply;
    return getsockname(fd, reply.address(), &reply.length) == 0 || errno != ENOTSOCK;
}

bool Opening::examine_descriptor(int fd) {
    if (fd < 0 || type_ == IoType::PIPE || type_ == IoType::STANDARD) return true;
    if (os2_fstat(fd, &VK_statbuf) < 0) return false;
    bool is_untyped = !(VK_statbuf.st_mode & S_IFMT) && type_ != IoType::READ && type_ != IoType::WRITE;
    if (S_ISSOCK(VK_statbuf.st_mode) || (is_untyped && answers_as_socket(fd))) type_ = IoType::SOCKET;
    return true;
}

// Leaves open what was only borrowed: a standard stream, or a descriptor that the script gave by its number.
void Opening::close_new_stream(VeskIO* f, int fd) const {
    if (type_ == IoType::STANDARD) return;
    int saved_errno = errno;
    bool hold = adopted_descriptor_ && fd >= 0;
    if (hold) VeskIOUnix_refcnt_inc(fd);
    Vesk_VeskIO_close(f);
    if (hold) VeskIOUnix_refcnt_dec(fd);
    errno = saved_errno;
}

void move_pipe_child(int from, int to) {
    SV* pid = VK_fdpid ? VK_fdpid->fetch(from) : nullptr;
    if (!pid || !pid->has(SvFlag::IOK)) return;
    record_pipe_child(to, pid->iv());
    Vesk_av_delete(VK_fdpid, from, AV_DISCARD);
}

bool Opening::move_onto_kept_stream(VeskIO* f, int fd) {
    if (io()->ofp()) Vesk_VeskIO_flush(io()->ofp());
    VeskIO* kept = io()->ifp();
    int kept_fd = Vesk_VeskIO_fileno(kept);
    if (fd != kept_fd) {
        if (dup2(fd, kept_fd) < 0) return false;
        if (type_ == IoType::PIPE) move_pipe_child(fd, kept_fd);
    }
    VeskIO* old_output = io()->ofp();
    io()->ofp() = nullptr;
    if (old_output && old_output != kept) Vesk_VeskIO_close(old_output);
    if (f != kept) close_new_stream(f, fd);
    Vesk_VeskIO_clearerr(kept);
    return true;
}

// Input and output on a socket or a device have nothing to do with each other, so each gets its own buffer.
VeskIO* Opening::open_output(VeskIO* f, int fd) {
    bool is_device = type_ == IoType::WRITE && S_ISCHR(VK_statbuf.st_mode);
    if (fd < 0 || (type_ != IoType::SOCKET && !is_device)) return f;
    mode_[skip_mode_prefix(mode_) - mode_] = 'w';
    return VeskIO_openn(layers_, mode_, fd, 0, 0, nullptr, 0, nullptr);
}

bool Opening::install(VeskIO* f) {
    warn_of_direction(f);
    int fd = Vesk_VeskIO_fileno(f);
    bool moves = keeps_stream_ && io()->ifp();
    if (!examine_descriptor(fd) || (moves && !move_onto_kept_stream(f, fd))) {
        close_new_stream(f, fd);
        return false;
    }
    if (moves) {
        f = io()->ifp();
        fd = Vesk_VeskIO_fileno(f);
    }
    if (fd >= 0) apply_close_on_exec(fd);

    VeskIO* output = writing_ ? open_output(f, fd) : nullptr;
    if (writing_ && !output) {
        set_streams(io(), nullptr, nullptr, IoType::CLOSED);
        Vesk_VeskIO_close(f);
        return false;
    }
    set_streams(io(), f, output, type_);
    io()->clear_io_flags(IoFlag::EMPTY_READ);
    return true;
}

}  // namespace

bool Vesk_do_openn(GV* gv, const char* text, I32 length, bool as_sysopen, int open_flags, int permissions,
                   VeskIO* supplied, SV** values, I32 value_count) {
    ensure_io(gv);
    VK_forkprocess = 1;
    Opening opening(gv, {values, static_cast<size_t>(value_count)}, supplied);
    opening.release_old_streams();

    std::string_view view(text, length);
    VeskIO* f = as_sysopen ? opening.open_with_flags(view, open_flags, permissions) : opening.open_by_mode(view);
    if (f) return opening.install(f);
    opening.report_failure();
    return false;
}

OP* Vesk_pp_open() {
    Stack stack;
    I32 mark = pop_mark();
    std::span<SV*> operands = stack.above(mark);
    GV* gv = as_handle(or_undef(operands[0]));
    if (!gv->is_glob()) Vesk_die(VK_no_usym, "filehandle");

    if (IO* io = io_of(gv)) {
        io->clear_io_flags(IoFlag::UNTAINTED);
        if (io->dirp()) {
            Vesk_ck_warner_d(warn_categories(WARN_IO, WARN_DEPRECATED), "Opening dirhandle %2p also as a file",
                             name_of(gv));
        }
    }
    if (tie_of(io_of(gv))) return call_tied_with_operands("OPEN", stack, mark, gv->io());

    std::string_view text = (operands.size() > 1 ? or_undef(operands[1]) : gv->ensure_sv())->text();
    std::span<SV*> values = operands.subspan(std::min<size_t>(2, operands.size()));
    bool opened = Vesk_do_openn(gv, text.data(), text.size(), false, 0, 0, nullptr, values.data(), values.size());
    // The child of a fork has no handle, and is told so by a 0.
    return stack.finish_list(mark, opened || VK_forkprocess == 0 ? target_integer(VK_forkprocess) : &VK_sv_undef);
}

OP* Vesk_pp_sysopen() {
    Stack stack;
    SV* given_permissions = pop_optional(stack, 4);
    int permissions = given_permissions ? given_permissions->integer() : DEFAULT_PERMISSIONS;
    int open_flags = pop_integer(stack);
    std::string_view name = pop_value(stack)->text();
    GV* gv = pop_handle(stack);
    bool opened = Vesk_do_openn(gv, name.data(), name.size(), true, open_flags, permissions, nullptr, nullptr, 0);
    if (opened) gv->io()->lines() = 0;
    return stack.finish_push(yes_or_undef(opened));
}

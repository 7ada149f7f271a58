// Handles as a whole: their variables, tied handles, closing, the end of file and positions, and the small handle ops.
#include <sys/stat.h>
#include <unistd.h>

#include "io/op_support.h"

GV* VK_defoutgv;
GV* VK_last_in_gv;
GV* VK_stdingv;
GV* VK_stderrgv;
I32 VK_maxsysfd = STDERR_FILENO;

VeskIO* Vesk_error_stream() {
    IO* io = io_of(VK_stderrgv);
    return io && io->ofp() ? io->ofp() : Vesk_VeskIO_stderr();
}

OP* Vesk_tied_method(const char* method, SV** sp, SV* tied, const MAGIC* mg, U32 flags, U32 count, ...) {
    I32 result_mark = sp - VK_stack_base;
    Vesk_push_stackinfo(StackinfoType::magic);
    Stack stack;
    stack.reserve(count + 1);
    stack.mark();
    stack.push_reserved(mg->MG_OBJ ? mg->MG_OBJ : mortal(Vesk_newRV(tied)));

    va_list values;
    va_start(values, count);
    for (U32 i = 0; i < count; i++) {
        SV* value = flags & TIED_VALUES_ON_STACK ? sp[2 + i] : va_arg(values, SV*);
        stack.push_reserved(flags & (TIED_VALUES_ON_STACK | TIED_KEEP_VALUES) ? value : mortal(value));
    }
    va_end(values);
    stack.store();

    enter_scope();
    if (flags & TIED_SAY) {
        save_counted_slot(VK_ors_sv);
        VK_ors_sv = new_string("\n");
    }
    I32 result_count = Vesk_call_method(method, flags & TIED_GIMME);
    std::span<SV*> results(VK_stack_sp + 1 - result_count, result_count);
    Vesk_pop_stackinfo();

    stack.cut_to(result_mark);
    stack.reserve(result_count);
    for (SV* result : results) stack.push_reserved(result);
    stack.store();
    leave_scope();
    return VK_op->next;
}

// ---- Closing

// The caller has taken the streams out of their handle, where a signal handler might find them half closed.
static bool close_streams(VeskIO* input, VeskIO* output) {
    VeskIO* written = output ? output : input;
    bool failed_earlier = Vesk_VeskIO_error(written);
    bool closed = Vesk_VeskIO_close(written) != -1;
    if (written != input) {
        int error = errno;
        Vesk_VeskIO_close(input);
        errno = error;
    }
    return closed && !failed_earlier;
}

static bool close_pipe(VeskIO* f, bool is_explicit) {
    I32 status = Vesk_my_pclose(f);
    if (!is_explicit) return status != -1;
    Vesk_set_child_status(status);
    return VK_statusvalue == 0;
}

bool Vesk_io_close(IO* io, bool is_explicit) {
    VeskIO* input = io->ifp();
    VeskIO* output = io->ofp();
    if (!input) {
        if (is_explicit) errno = EBADF;
        return false;
    }
    io->ifp() = io->ofp() = nullptr;
    if (io->io_type() == IoType::STANDARD) return true;
    if (io->io_type() == IoType::PIPE && VeskIO_is_valid(input)) return close_pipe(input, is_explicit);
    return close_streams(input, output);
}

bool Vesk_do_close(GV* gv, bool is_explicit) {
    if (!gv) gv = VK_argvgv;
    IO* io = io_of(gv);
    if (!io) {
        if (is_explicit && gv && gv->is_glob()) Vesk_report_evil_fh(gv);
        if (is_explicit) errno = EBADF;
        return false;
    }
    enter_scope();
    release_at_scope_end(retain(io));
    bool closed = Vesk_io_close(io, is_explicit);
    if (is_explicit) {
        IO::Body& counts = io->fields();
        counts.LINES = counts.PAGE = 0;
        counts.LINES_LEFT = counts.PAGE_LEN;
    }
    if (!io->ifp()) io->io_type() = IoType::CLOSED;
    leave_scope();
    return closed;
}

// ---- End of file and positions

static bool has_more_input(VeskIO* f) {
    if (VeskIO_has_cntptr(f) && Vesk_VeskIO_get_cnt(f) > 0) return true;
    int saved_errno = errno;
    int byte = VeskIO_getc(f);
    VeskIO_ungetc(f, byte);
    errno = saved_errno;
    if (byte != EOF) return true;
    if (VeskIO_has_cntptr(f) && VeskIO_canset_cnt(f) && Vesk_VeskIO_get_cnt(f) < -1) Vesk_VeskIO_set_cnt(f, -1);
    return false;
}

bool Vesk_do_eof(GV* gv) {
    IO* io = io_of(gv);
    if (!io) return true;
    if (io->io_type() == IoType::WRITE) Vesk_report_wrongway_fh(gv, IoType::WRITE);

    bool through_all_files = gv == VK_argvgv && VK_op && VK_op->has(OpFlag::SPECIAL);
    for (VeskIO* f = input_of(io_of(gv)); f; f = through_all_files ? Vesk_nextargv(gv) : nullptr) {
        if (has_more_input(f)) return false;
    }
    return true;
}

I64 Vesk_do_tell(GV* gv) {
    VeskIO* f = require_open(gv);
    return f ? Vesk_VeskIO_tell(f) : -1;
}

bool Vesk_do_seek(GV* gv, I64 position, int whence) {
    VeskIO* f = require_open(gv);
    return f && Vesk_VeskIO_seek(f, position, whence) >= 0;
}

I64 Vesk_do_sysseek(GV* gv, I64 position, int whence) {
    VeskIO* f = require_open(gv);
    return f ? lseek(Vesk_VeskIO_fileno(f), position, whence) : -1;
}

static bool starts_with_layer(std::string_view text, std::string_view layer) {
    if (!text.starts_with(layer)) return false;
    char next = text.size() > layer.size() ? text[layer.size()] : '\0';
    return next == '\0' || next == ':' || is_space(next);
}

int Vesk_mode_from_discipline(const char* layers, STRLEN length) {
    int mode = host::OPEN_BINARY;
    std::string_view text(layers, layers ? length : 0);
    for (size_t at = text.find(':'); at != text.npos; at = text.find(':', at + 1)) {
        if (starts_with_layer(text.substr(at), ":raw")) mode = host::OPEN_BINARY;
        if (starts_with_layer(text.substr(at), ":crlf")) mode = host::OPEN_TEXT;
    }
    return mode;
}

// ---- Ops

OP* Vesk_pp_close() {
    Stack stack;
    GV* gv = as_handle(pop_optional(stack));
    if (!gv) gv = VK_defoutgv;
    IO* io = io_of(gv);
    if (MAGIC* tie = tie_of(io)) return Vesk_tied_method("CLOSE", stack.sp, io, tie, GIMME_SCALAR, 0);
    return stack.finish_push(boolean_sv(Vesk_do_close(gv, true)));
}

static void discard_pipe_end(VeskIO* f, int fd) {
    if (f) {
        Vesk_VeskIO_close(f);
    } else {
        close(fd);
    }
}

static bool open_pipe(GV* reader, GV* writer) {
    if (!reader || !writer) return false;
    if (!reader->is_glob() || !writer->is_glob()) Vesk_die(VK_no_usym, "filehandle");
    for (GV* end : {reader, writer}) {
        if (end->ensure_io()->ifp()) Vesk_do_close(end, false);
    }
    int fds[2];
    if (pipe(fds) < 0) return false;
    VeskIO* input = VeskIO_fdopen(fds[0], "r");
    VeskIO* output = VeskIO_fdopen(fds[1], "w");
    if (!input || !output) {
        discard_pipe_end(input, fds[0]);
        discard_pipe_end(output, fds[1]);
        return false;
    }
    set_streams(reader->ensure_io(), input, input, IoType::READ);
    set_streams(writer->ensure_io(), output, output, IoType::WRITE);
    for (int fd : fds) apply_close_on_exec(fd);
    return true;
}

OP* Vesk_pp_pipe_op() {
    Stack stack;
    GV* writer = pop_handle(stack);
    GV* reader = pop_handle(stack);
    return stack.finish_push(yes_or_undef(open_pipe(reader, writer)));
}

OP* Vesk_pp_fileno() {
    Stack stack;
    IO* io = io_of(pop_optional(stack));
    if (MAGIC* tie = tie_of(io)) return Vesk_tied_method("FILENO", stack.sp, io, tie, GIMME_SCALAR, 0);
    return stack.finish_push(input_of(io) ? target_integer(Vesk_VeskIO_fileno(io->ifp())) : &VK_sv_undef);
}

OP* Vesk_pp_umask() {
    constexpr mode_t usual_mask = S_IWGRP | S_IWOTH;
    Stack stack;
    SV* operand = pop_optional(stack);
    mode_t mask = operand ? operand->integer() : usual_mask;
    check_taint("umask");
    mode_t old_mask = umask(mask);
    if (!operand && old_mask != mask) umask(old_mask);
    return stack.finish_push(target_integer(old_mask));
}

static bool set_binmode(GV* gv, SV* layer_text) {
    std::string_view layers = layer_text ? layer_text->text() : std::string_view();
    VeskIO* input = require_open(gv);
    if (!input) return false;
    VeskIO* output = gv->io()->ofp();
    char type = gv->io()->io_type();
    int mode = Vesk_mode_from_discipline(layers.data(), layers.size());
    if (!VeskIO_binmode(input, type, mode, layers.data())) return false;
    return !output || output == input || VeskIO_binmode(output, type, mode, layers.data());
}

OP* Vesk_pp_binmode() {
    Stack stack;
    if (operand_count() == 0) return stack.finish_push(&VK_sv_undef);
    SV* layers = pop_optional(stack, 2);
    GV* gv = pop_handle(stack);
    IO* io = io_of(gv);
    if (MAGIC* tie = tie_of(io)) {
        return Vesk_tied_method("BINMODE", stack.sp, io, tie, TIED_KEEP_VALUES | U32{GIMME_SCALAR}, layers ? 1 : 0,
                                layers);
    }
    return stack.finish_push(yes_or_undef(set_binmode(gv, layers)));
}

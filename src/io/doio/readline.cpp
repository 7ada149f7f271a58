// Reading records and characters: the line reader behind `<>`, readline and glob, and getc.
#include <sys/wait.h>

#include "io/op_support.h"

// Gives the readline, glob and rcatline ops their records and getc its characters. An op function
// settles which handle is meant and leaves it in VK_last_in_gv; Vesk_do_readline then sends a tied
// handle to its own method and any other to a LineReader. The reader's has_stream has to return
// true before a read starts, because it is what opens the next argument file or the glob. Both
// ways of reading share read_record, which goes on to the next stream where one ends. The handle
// is held from before the reader is made until the result is on the stack.
SV* VK_rs;

// The room a fresh record starts with, and also the spare room that a variable may keep after a
// read.
static constexpr STRLEN LINE_BUFFER_SIZE = 80;

// The new size is the whole allocation, so it has to cover cur() and the NUL behind the text.
void shrink_buffer(SV* sv, STRLEN size) {
    sv->pv() = reallocate(sv->pv(), size);
    sv->len() = size;
}

// A list may be long, and its strings will hardly grow.
void trim_list_record(SV* record) {
    constexpr STRLEN tolerated_spare = 20;
    // A record of 30 bytes in a buffer of 80 has 50 to spare and is cut to 31, the text and its
    // NUL. One of 65 bytes has 15 to spare and stays as it is, which saves a reallocation.
    if (record->len() - record->cur() > tolerated_spare) shrink_buffer(record, record->cur() + 1);
}

// A variable will probably be read into again.
static void trim_first_record(SV* record) {
    constexpr STRLEN short_line = 60, headroom = 40;
    // With OOK set, pv() does not point at the start of the allocation, so it cannot be
    // reallocated. A buffer still at its first 80 bytes never passes the length test; only one
    // that grew during the read can be cut.
    if (!record->has(SvFlag::POK) || record->has(SvFlag::OOK) || record->len() <= record->cur() + LINE_BUFFER_SIZE)
        return;
    // A line of 10 bytes in a buffer of 200 is cut to 80, and one of 100 bytes in a buffer of 300
    // to 140.
    shrink_buffer(record, record->cur() < short_line ? LINE_BUFFER_SIZE : record->cur() + headroom);
}

static void warn_if_malformed(const SV* record, STRLEN from) {
    // Only the bytes from `from` on are new. The first test also keeps the unsigned subtraction
    // below from wrapping when nothing was added.
    if (record->cur() <= from || !Vesk_ckwarn(WARN_UTF8)) return;
    const U8* stop;
    if (Vesk_is_utf8_string_loclen(as_bytes(record->pv()) + from, record->cur() - from, &stop, nullptr)) return;
    // The check may stop at the very end of the text, where there is no byte to show; 0 stands in
    // for it.
    Vesk_warner(WARN_UTF8, "utf8 \"\\x%02X\" does not map to Unicode", stop < as_bytes(record->pv_end()) ? *stop : 0);
}

static void chop_separator(SV* name) {
    bool has_separator = VK_rs->has(SvFlag::pPOK) && VK_rs->cur() > 0;
    // Looks at the first byte of the separator alone and takes off one byte at most: with a
    // newline as separator, "a.c\n" becomes "a.c". An undefined or empty separator leaves the name
    // whole.
    if (has_separator && name->pv_view().ends_with(VK_rs->pv()[0])) name->set_length(name->cur() - 1);
}

static bool is_unmatched_pattern(const SV* name) {
    // A name without special characters is accepted without a system call. One that has them
    // counts as a pattern only if no such file exists, and lstat lets a dangling symbolic link
    // count as a file.
    return strpbrk(name->pv(), "$&*(){}[]'\";\\|?<>~`") && host::lstat(name->pv(), &VK_statbuf) < 0;
}

namespace {

// One op's reading from one handle. The glob and its IO stay the same while stream_ moves from
// file to file, and the op type is taken once at the start. The IO may be null until has_stream
// returns true; after that, the other methods use it unchecked.
class LineReader {
public:
    LineReader(GV* gv, IO* io) : gv_(gv), io_(io), stream_(input_of(io)) {}

    bool has_stream(SV* pattern) { return stream_ ? check_direction() : open_stream(pattern); }
    void read_scalar(SV* target);
    void read_list(Stack& stack);

private:
    bool check_direction();
    bool open_stream(SV* pattern);
    STRLEN prepare(SV* target) const;
    bool read_record(SV* record, STRLEN offset, bool is_scalar);
    bool yields_empty_record(const SV* record) const;
    bool next_stream();
    void taint(SV* value) const;

    GV* gv_;
    IO* io_;
    VeskIO* stream_;
    OpType op_ = VK_op->type;
};

// A handle open for writing is reported, yet the answer is true, so the read is still tried and
// its outcome decides. The IO needs no null test here, since a stream can only have come from one.
bool LineReader::check_direction() {
    if (io_->io_type() == IoType::WRITE) [[unlikely]]
        Vesk_report_wrongway_fh(gv_, IoType::WRITE);
    return true;
}

bool LineReader::open_stream(SV* pattern) {
    if (io_ && io_->has_io_flag(IoFlag::ARGV_LIST)) {
        if (io_->has_io_flag(IoFlag::ARGV_FIRST)) io_->lines() = 0;
        // Standard input is tried first and stands in for an empty argument list; otherwise the
        // next argument file is opened.
        stream_ = start_with_standard_input(gv_) ? io_->ifp() : Vesk_nextargv(gv_);
        if (!stream_) Vesk_do_close(gv_, false);
    } else if (io_ && op_ == OP_GLOB) {
        stream_ = Vesk_start_glob(pattern, io_);
    }
    // While ARGV_FIRST is set, a missing stream is returned as a plain false, without the warnings
    // below.
    if (stream_ || (io_ && io_->has_io_flag(IoFlag::ARGV_FIRST))) return stream_;

    if (!Vesk_ckwarn(warn_categories(WARN_GLOB, WARN_CLOSED))) return false;
    if (op_ == OP_GLOB) {
        Vesk_ck_warner_d(WARN_GLOB, "glob failed (can't start child: %s)", strerror(errno));
    } else {
        Vesk_report_evil_fh(gv_);
    }
    return false;
}

void LineReader::taint(SV* value) const {
    if (!VK_tainting || io_->has_io_flag(IoFlag::UNTAINTED)) [[likely]]
        return;
    // The expression is marked before the value. At the end of a list there is no value, and the
    // mark on the expression is all that is left to set.
    taint_expression();
    if (value) Vesk_sv_taint(value);
}

// To a script that reads whole files, an empty one is one empty record.
bool LineReader::yields_empty_record(const SV* record) const {
    // With an undefined separator, the first scalar read of an empty file gives "". That read sets
    // EMPTY_READ in read_record, so the second one fails this test and reports the end.
    return op_ != OP_GLOB && record->cur() == 0 && !io_->has_io_flag(IoFlag::EMPTY_READ) && !VK_rs->is_defined() &&
           !Vesk_VeskIO_error(stream_);
}

// At the end of a stream.
bool LineReader::next_stream() {
    // Clears the stream's end and error marks, so that a later read tries the stream again.
    if (VeskIO_is_valid(stream_)) Vesk_VeskIO_clearerr(stream_);
    if (io_->has_io_flag(IoFlag::ARGV_LIST)) {
        if ((stream_ = Vesk_nextargv(gv_))) return true;
        Vesk_do_close(gv_, false);
    } else if (op_ == OP_GLOB && !Vesk_do_close(gv_, false)) {
        // The exit code lies in the high byte of the status: a status of 256 is shown as 1.
        Vesk_ck_warner(WARN_GLOB, "glob failed (child exited with status %d%s)", VK_statusvalue >> 8,
                       WCOREDUMP(VK_statusvalue) ? ", core dumped" : "");
    }
    return false;
}

bool LineReader::read_record(SV* record, STRLEN offset, bool is_scalar) {
    // Goes round again for two reasons: a stream ended and another followed, or a glob gave back a
    // pattern that matched nothing.
    for (;;) {
        // The empty record is for scalar reads only. In a list read, an empty file adds nothing.
        if (!Vesk_sv_gets(record, stream_, offset) && !(is_scalar && yields_empty_record(record))) [[unlikely]] {
            if (next_stream()) continue;
            return false;
        }
        io_->lines()++;
        io_->set_io_flags(IoFlag::EMPTY_READ);
        if (op_ != OP_GLOB) [[likely]] {
            if (record->is_utf8()) warn_if_malformed(record, offset);
            return true;
        }
        chop_separator(record);
        if (!is_unmatched_pattern(record)) return true;
    }
}

// Makes the target a string, and gives the offset at which the record is to start.
STRLEN LineReader::prepare(SV* target) const {
    if (op_ == OP_RCATLINE) {
        target->get_magic();
        if (target->is_defined()) {
            target->force_string(CONV_NONE);
            // Upgrading can lengthen the string, so it comes before cur() is taken as the offset.
            if (is_utf8_stream(stream_)) Vesk_sv_utf8_upgrade_flags_grow(target, CONV_NONE, 0);
            return target->cur();
        }
    }
    // An undefined rcatline target gets here as well and is then filled from offset 0, like a
    // readline target.
    target->make_writable(CONV_DROP_STRING);
    if (target->is_glob()) target->force_string(CONV_NONE);
    target->upgrade(SvType::PV);
    return 0;
}

void LineReader::read_scalar(SV* target) {
    STRLEN offset = prepare(target);
    // Asked after prepare, which may have dropped the old buffer. Only a buffer made here is
    // trimmed; a variable that came with one keeps its room for the next read.
    bool is_new = target->len() == 0;
    if (is_new) Vesk_sv_grow(target, LINE_BUFFER_SIZE);
    if (read_record(target, offset, true)) [[likely]] {
        if (is_new) trim_first_record(target);
    } else if (op_ != OP_RCATLINE) {
        // At the end of input a readline or glob target loses its content, while an rcatline
        // target keeps the text it had.
        target->clear_content();
    }
    taint(target);
    target->set_magic();
}

void LineReader::read_list(Stack& stack) {
    for (;;) {
        SV* record = mortal(Vesk_newSV(LINE_BUFFER_SIZE - 1));
        // The record made for the failed read is mortal, so it needs no release here.
        if (!read_record(record, 0, false)) return taint(nullptr);
        trim_list_record(record);
        taint(record);
        stack.push(record);
        // The next read may run script code, which has to find the stack pointer above the records
        // pushed so far.
        stack.store();
    }
}

}  // namespace

[[gnu::cold]] static OP* read_tied(Stack& stack, IO* io, SV* target, bool wants_list) {
    OP* next = Vesk_tied_method("READLINE", stack.sp, io, io->tie(), wants_list ? GIMME_LIST : GIMME_SCALAR, 0);
    if (wants_list) return next;
    stack.reload();
    SV* record = or_undef(stack.top());
    if (!VK_op->is(OP_RCATLINE)) {
        if (record != target) target->assign(record);
    } else if (record->is_defined() || record->is_magical()) {
        target->get_magic();
        if (!target->is_defined()) target->set_text("", false);
        // Appending a copy keeps source and target apart, even if the method returned the target
        // itself.
        Vesk_sv_catsv_flags(target, Vesk_sv_mortalcopy(record), CONV_NONE);
    }
    return stack.finish(with_set_magic(target));
}

// Script code that runs during a read, in magic, a warning or a signal handler, may drop the last reference to the
// handle. The save stack holds it meanwhile, so that a die out of that code lets it go as well.
struct HandleHold {
    GV* gv;
    IO* io;
    I32 height;  // of the save stack, before the hold
    I32 held;    // and after it
};

static HandleHold hold_handle(GV* gv, IO* io) {
    HandleHold hold{gv, io, VK_savestack_ix, VK_savestack_ix};
    // Without an IO nothing is held, and the equal heights tell let_go_of_handle so.
    if (!io) return hold;
    release_at_scope_end(retain(gv));
    release_at_scope_end(retain(io));
    hold.held = VK_savestack_ix;
    return hold;
}

// When nothing was saved above the hold, as on nearly every read, it is undone here without a pass over the stack.
static void let_go_of_handle(const HandleHold& hold) {
    if (VK_savestack_ix != hold.held || hold.held == hold.height) [[unlikely]]
        return unwind_saves(hold.height);
    // The entries leave the save stack before the releases. A release may run a destructor, and an
    // unwind in there would otherwise release the handle a second time.
    VK_savestack_ix = hold.height;
    release(hold.io);
    release(hold.gv);
}

OP* Vesk_do_readline() {
    Stack stack;
    SV* pattern = VK_op->is(OP_GLOB) ? pop_value(stack) : nullptr;
    // The target lies below the glob's pattern, so the pattern has to be popped first.
    SV* target = VK_op->has(OpFlag::STACKED) ? stack.pop() : VK_op->target();
    bool wants_list = VK_op->gimme() == GIMME_LIST && !VK_op->is(OP_RCATLINE);
    IO* io = io_of(VK_last_in_gv);
    if (tie_of(io)) return read_tied(stack, io, target, wants_list);

    HandleHold hold = hold_handle(VK_last_in_gv, io);
    LineReader reader(VK_last_in_gv, io);
    bool is_open = reader.has_stream(pattern);
    if (wants_list) {
        if (is_open) reader.read_list(stack);
    } else if (is_open) [[likely]] {
        reader.read_scalar(target);
    } else if (!VK_op->is(OP_RCATLINE)) {
        // A failed open makes a readline or glob target undefined; an rcatline target is left
        // alone.
        target->set_undef();
        target->set_magic();
    }
    OP* next = wants_list ? stack.finish() : stack.finish_push(target);
    // Comes last because the reader uses the IO without a count of its own.
    let_go_of_handle(hold);
    return next;
}

static GV* glob_to_read(SV* handle) {
    if (GV* gv = glob_in(handle)) return gv;
    SV* found = S_deref_glob(handle->has(SvFlag::GMG) ? Vesk_sv_mortalcopy(handle) : handle, false, false, true);
    return found->is_glob() ? found->as<GV>() : nullptr;
}

OP* Vesk_pp_readline() {
    Stack stack;
    SV* handle = stack.pop();
    // Runs here once, as glob_in expects the value's own get-magic to be done.
    if (handle) handle->get_magic();
    if (handle && handle->is_overloaded()) [[unlikely]] {
        if (SV* record = call_unary_overload(handle, Overload::iterate)) {
            SV* target = VK_op->has(OpFlag::STACKED) ? stack.pop() : VK_op->target();
            target->assign(record);
            return stack.finish_push(with_set_magic(target));
        }
    }
    VK_last_in_gv = handle ? glob_to_read(handle) : VK_argvgv;
    // Vesk_do_readline makes a Stack of its own, so the popped handle has to be gone from the
    // shared pointer first.
    stack.store();
    return Vesk_do_readline();
}

OP* Vesk_pp_rcatline() {
    VK_last_in_gv = VK_op->as<SVOP>()->gv();
    return Vesk_do_readline();
}

// A character that the end of the file cuts short is returned as the bytes that are there.
static SV* read_character(VeskIO* f) {
    int first = VeskIO_getc(f);
    if (first == EOF) return &VK_sv_undef;
    char character[UTF8_MAX_BYTES] = {static_cast<char>(first)};
    bool is_utf8 = is_utf8_stream(f);
    STRLEN wanted = is_utf8 ? utf8_skip(character) : 1;
    STRLEN length = 1;
    while (length < wanted) {
        // A read may give fewer bytes than asked, hence the loop. If the first byte is 0xE2, three
        // bytes are wanted; if the file ends after the second, those two are returned without the
        // UTF-8 flag.
        ssize_t got = Vesk_VeskIO_read(f, character + length, wanted - length);
        if (got <= 0) break;
        length += got;
    }
    taint_expression();
    return target_text({character, length}, is_utf8 && length == wanted);
}

OP* Vesk_pp_getc() {
    Stack stack;
    GV* gv = as_handle(pop_optional(stack));
    if (!gv) gv = VK_stdingv;
    IO* io = io_of(gv);
    if (MAGIC* tie = tie_of(io)) {
        Gimme gimme = VK_op->gimme();
        OP* next = Vesk_tied_method("GETC", stack.sp, io, tie, gimme, 0);
        if (gimme != GIMME_SCALAR) return next;
        stack.reload();
        VK_op->target()->assign(or_undef(stack.top()));
        return stack.finish(with_set_magic(VK_op->target()));
    }

    // Judged before the end-of-file test, and the IO is looked up anew after it, so nothing here
    // relies on the test leaving the handle as it was. A handle open for writing does not count as
    // unusable.
    bool is_unusable = !io || (!io->ifp() && io->io_type() != IoType::WRITE);
    if (!Vesk_do_eof(gv)) return stack.finish_push(read_character(input_of(io_of(gv))));
    if (is_unusable) Vesk_report_evil_fh(gv);
    errno = EBADF;
    return stack.finish_push(&VK_sv_undef);
}

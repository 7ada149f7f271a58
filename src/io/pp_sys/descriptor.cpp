// Ops on a handle's position and descriptor: eof, tell, seek, truncate, ioctl, fcntl, flock and the waiting select.
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

#include <cmath>

#include "io/op_support.h"

// ---- Positions

// Only a glob can be the last handle read: nothing else takes itself out of that variable when it is freed.
static GV* make_last_read(GV* gv) {
    // The handle is returned even when it is no glob, so the caller can still work on it; only the
    // record of the last one read is emptied.
    VK_last_in_gv = gv && gv->is_glob() ? gv : nullptr;
    return gv;
}

OP* Vesk_pp_eof() {
    // The values are passed to a tied handle's EOF method, so their order matters: 0 for the last
    // handle read, 1 for a given handle and 2 for all argument files.
    enum Form : UV { LAST_READ, GIVEN_HANDLE, ALL_FILES };
    Stack stack;
    Form form = operand_count() ? GIVEN_HANDLE : VK_op->has(OpFlag::SPECIAL) ? ALL_FILES : LAST_READ;
    GV* gv = VK_last_in_gv;
    if (form == GIVEN_HANDLE) gv = make_last_read(pop_handle(stack));
    if (form == ALL_FILES) gv = make_last_read(VK_argvgv ? VK_argvgv->effective() : nullptr);
    if (!gv) return stack.finish_push(&VK_sv_no);

    IO* io = io_of(gv);
    if (MAGIC* tie = tie_of(io)) return Vesk_tied_method("EOF", stack.sp, io, tie, GIMME_SCALAR, 1, Vesk_newSVuv(form));
    bool needs_file = form == ALL_FILES && io && !io->ifp();
    // With no file open yet, the answer depends on whether one can be opened. Standard input is
    // tried first, then the next argument; if both fail, there is nothing to read and the answer
    // is true.
    if (needs_file && !start_with_standard_input(gv) && !Vesk_nextargv(gv)) return stack.finish_push(&VK_sv_yes);
    return stack.finish_push(boolean_sv(Vesk_do_eof(gv)));
}

OP* Vesk_pp_tell() {
    Stack stack;
    GV* given = as_handle(pop_optional(stack));
    // Without an operand the last handle read is asked and stays the last one.
    GV* gv = given ? make_last_read(given) : VK_last_in_gv;
    IO* io = io_of(gv);
    if (MAGIC* tie = tie_of(io)) return Vesk_tied_method("TELL", stack.sp, io, tie, GIMME_SCALAR, 0);
    if (gv) return stack.finish_push(target_number(static_cast<NV>(Vesk_do_tell(gv))));
    // Keeps an error that is already set and fills in EBADF only where errno is 0.
    ensure_errno();
    return stack.finish_push(target_integer(-1));
}

OP* Vesk_pp_sysseek() {
    Stack stack;
    // The operands come off in reverse: whence, position, handle.
    int whence = pop_integer(stack);
    // A fraction is dropped, so 10.7 becomes 10. NaN becomes 0, and a number out of range becomes
    // the nearest limit.
    I64 position = to_file_offset(pop_value(stack)->number());
    GV* gv = make_last_read(pop_handle(stack));
    IO* io = io_of(gv);
    if (MAGIC* tie = tie_of(io)) {
        return Vesk_tied_method("SEEK", stack.sp, io, tie, GIMME_SCALAR, 2, Vesk_newSVnv(static_cast<NV>(position)),
                                Vesk_newSViv(whence));
    }
    if (VK_op->is(OP_SEEK)) return stack.finish_push(boolean_sv(Vesk_do_seek(gv, position, whence)));

    I64 reached = Vesk_do_sysseek(gv, position, whence);
    if (reached < 0) return stack.finish_push(&VK_sv_undef);
    // Position 0 is a success but would be false as a number, so it is returned as a text that is
    // true and still counts as 0.
    return stack.finish_push(reached ? mortal_number(static_cast<NV>(reached)) : mortal_string("0 but true"));
}

static bool truncate_handle(IO* io, I64 length) {
    check_taint("truncate");
    VeskIO* f = input_of(io);
    if (!f) return false;
    // Output still in the buffer would otherwise be written after the cut and could lengthen the
    // file again.
    Vesk_VeskIO_flush(f);
    return ftruncate(Vesk_VeskIO_fileno(f), length) == 0;
}

// Tries the operand as a named handle where the op is marked for it, then as a glob or a reference
// to one, then as a reference to a bare IO. What is left is taken as a path.
static bool truncate_operand(SV* file, I64 length) {
    if (VK_op->has(OpFlag::SPECIAL)) return truncate_handle(io_of(Vesk_gv_fetchsv(file, 0, SvType::PVIO)), length);
    file->get_magic();
    if (GV* gv = glob_in(file)) return truncate_handle(io_of(gv), length);
    if (IO* io = bare_io_in(file)) return truncate_handle(io, length);
    // Get-magic has already run above, so the conversion must not run it again.
    const char* path = path_of(file, CONV_NONE);
    check_taint("truncate");
    return host::truncate(path, length) == 0;
}

OP* Vesk_pp_truncate() {
    Stack stack;
    I64 length = to_file_offset(pop_value(stack)->number());
    // Cleared so that ensure_errno can tell whether a call set an error. A handle without a stream
    // makes no call and ends up with EBADF.
    errno = 0;
    bool truncated = truncate_operand(pop_value(stack), length);
    if (!truncated) ensure_errno();
    return stack.finish_push(yes_or_undef(truncated));
}

// ---- Control

static int control(VeskIO* f, UV function, void* argument) {
    int fd = Vesk_VeskIO_fileno(f);
    return VK_op->is(OP_IOCTL) ? ioctl(fd, function, argument) : fcntl(fd, function, argument);
}

// Many functions do not say how much they write. The guard byte detects an overrun, and the slack makes it harmless.
static int control_with_buffer(VeskIO* f, UV function, SV* buffer) {
    constexpr char guard = 17;
    constexpr STRLEN slack = 256;
    buffer->force_string(CONV_NONE);
    // Some request numbers carry the size of their argument. If that is 36 and the string has 10
    // bytes, the length is 36, the guard goes to byte 36, and 293 bytes are reserved.
    STRLEN length = std::max<STRLEN>(buffer->cur(), _IOC_SIZE(function));
    STRLEN size = checked_add(length, 1 + slack);
    char* bytes = buffer->reserve(size);
    // The added bytes are cleared, so the call reads zeros there and not leftovers of the buffer.
    memset(buffer->pv_end(), 0, size - buffer->cur());
    buffer->cur() = length;
    buffer->mark_only_string();

    bytes[length] = guard;
    int result = control(f, function, bytes);
    bool overran = bytes[length] != guard;
    // The guard stands where the closing NUL belongs. It is put back before the die, so the string
    // is well formed on either way out.
    bytes[length] = '\0';
    if (overran) Vesk_die("Possible memory corruption: %s overflowed 3rd argument", VK_op_name[VK_op->type]);
    buffer->set_magic();
    return result;
}

OP* Vesk_pp_ioctl() {
    Stack stack;
    SV* argument = stack.pop();
    UV function = pop_value(stack)->unsigned_integer();
    GV* gv = pop_handle(stack);
    if (argument) argument->get_magic();
    VeskIO* f = gv ? ensure_io(gv)->ifp() : nullptr;
    if (!f || !argument) {
        report_unusable(gv);
        return stack.finish_push(&VK_sv_undef);
    }
    check_taint(Vesk_op_description(VK_op));
    // A value with a string form is passed as a buffer, even if it has a number too, and so is an
    // undefined one. Only a pure number is passed by value: 5 goes as 5, but "5" as a pointer to
    // its text.
    bool is_buffer = argument->has(SvFlag::pPOK) || !argument->has(SvFlag::pIOK | SvFlag::pNOK);
    int result = is_buffer ? control_with_buffer(f, function, argument)
                           : control(f, function, reinterpret_cast<void*>(argument->integer(CONV_NONE)));
    return stack.finish_push(target_call_result(result));
}

OP* Vesk_pp_flock() {
    Stack stack;
    int operation = pop_integer(stack);
    VeskIO* f = require_open(pop_handle(stack));
    // Output printed under a lock has to reach the file before the lock is given up.
    if (f) Vesk_VeskIO_flush(f);
    return stack.finish_push(target_success(f ? my_flock(Vesk_VeskIO_fileno(f), operation) : -1));
}

// ---- The four-argument select

static constexpr int MICROSECONDS = 1000000;

// The vector as a string of its own, or null when it is undefined or empty.
static SV* prepare_vector(SV* vector) {
    // Runs before the tests, since magic may supply the value that they judge.
    vector->get_magic();
    if (!vector->is_defined() || (vector->has(SvFlag::pPOK) && vector->cur() == 0)) return nullptr;
    if (vector->is_readonly()) vector->make_writable();
    if (!vector->has(SvFlag::pPOK)) Vesk_ck_warner(WARN_MISC, "Non-string passed as bitmask");
    vector->force_string(CONV_NONE);
    return vector->cur() ? vector : nullptr;
}

static timeval to_timeval(NV seconds) {
    constexpr NV longest = 1e12;
    // Zero, negative numbers and NaN all fail the comparison and give 0. A timeout of 2.5 becomes
    // 2 seconds and 500000 microseconds.
    seconds = seconds > 0 ? std::min(seconds, longest) : 0;
    NV whole = std::floor(seconds);
    return {.tv_sec = static_cast<time_t>(whole), .tv_usec = static_cast<int>((seconds - whole) * MICROSECONDS)};
}

static int sleep_for(const timeval& time) {
    constexpr U32 poll_step = 500;
    // Rounds to the nearest millisecond: 1 second and 234500 microseconds give 1235.
    U64 left = time.tv_sec * U64{1000} + (time.tv_usec + 500) / 1000;
    // The body runs at least once, so a wait of 0 still calls async_mssleep.
    do {
        U32 stretch = std::min<U64>(left, IV_MAX);
        if (!async_mssleep(stretch, poll_step)) {
            errno = EINTR;
            return -1;
        }
        left -= stretch;
    } while (left);
    return 0;
}

static int wait_for_descriptors(std::span<SV*, 3> vectors, timeval* timeout) {
    constexpr STRLEN least_size = 256;
    STRLEN longest = 0;
    for (SV*& vector : vectors) {
        if (vector && !vector->has(SvFlag::pPOK)) vector = nullptr;  // another operand's magic has changed it
        if (vector) longest = std::max(longest, vector->cur());
    }
    // With nothing to watch, a timeout makes this a plain sleep. Without one, select is called all
    // the same and waits for a signal.
    if (longest == 0 && timeout) return sleep_for(*timeout);

    // The kernel reads and writes whole words, as many in each vector as in the longest.
    STRLEN size = std::max(least_size, (longest + sizeof(long) - 1) / sizeof(long) * sizeof(long));
    STRLEN used = 0;  // the bytes up to the last one that names a descriptor
    for (SV* vector : vectors) {
        if (!vector) continue;
        // For a vector of zeros the search gives npos, and adding 1 wraps that to 0, so it names
        // no descriptor.
        used = std::max(used, vector->pv_view().find_last_not_of('\0') + 1);
        vector->force_string(CONV_NONE);
        vector->reserve(size + 1);
        // The bytes behind the vector are cleared so that none of them names a descriptor by
        // chance. cur() does not change, so the script gets its vector back at the old length.
        memset(vector->pv_end(), 0, size + 1 - vector->cur());
        vector->mark_only_string();
    }
    // The pointers are taken only after the loop, because reserve may move a buffer.
    auto set = [&](int i) { return vectors[i] ? reinterpret_cast<fd_set*>(vectors[i]->pv()) : nullptr; };
    // The first argument is one more than the highest descriptor, here rounded up to whole bytes:
    // if byte 1 is the last in use, used is 2 and select looks at descriptors 0 to 15.
    return select(std::min<U64>(U64{used} * CHAR_BIT, IV_MAX), set(0), set(1), set(2), timeout);
}

OP* Vesk_pp_sselect() {
    Stack stack;
    SV* seconds = pop_value(stack);
    stack.drop(3);
    SV* vectors[3];
    // The three vectors now lie just above the lowered stack pointer and are read from there in
    // their original order.
    for (int i = 0; i < 3; i++) vectors[i] = prepare_vector(or_undef(stack.sp[i + 1]));
    seconds->get_magic();
    bool has_timeout = seconds->is_defined();
    timeval timeout = to_timeval(has_timeout ? seconds->number(CONV_NONE) : 0);

    // An undefined timeout is passed as null, which makes select wait without limit.
    int found = wait_for_descriptors(vectors, has_timeout ? &timeout : nullptr);
    for (SV* vector : vectors) {
        // Runs after the wait, so that magic on a vector sees the bits select left in it.
        if (vector) vector->set_magic();
    }
    stack.push(target_integer(found));
    if (has_timeout && VK_op->gimme() == GIMME_LIST) {
        // Where select writes the unused time back, as on Linux, this is what remains: 1 second
        // and 500000 microseconds give 1.5. The plain sleep leaves the timeout as it was.
        stack.push(mortal_number(static_cast<NV>(timeout.tv_sec) + static_cast<NV>(timeout.tv_usec) / MICROSECONDS));
    }
    return stack.finish();
}

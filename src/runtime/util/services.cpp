// Small services: warnings about handles, the -C option, seeds, the debugger's sub name, and accessors for extensions.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "runtime/internal.h"

// Mostly independent helpers for the rest of the runtime. The handle reports choose a warning
// category, leave early if it is off, and build their text round the handle's name.
// Vesk_get_hash_seed takes a number from the environment or falls back on Vesk_seed, which itself
// falls back from the random device to clock, process id and addresses. The formatting wrappers
// meet in checked_vsnprintf, which turns truncation into a fatal error. The functions at the end
// hand out runtime tables or give fixed answers.
U32 VK_unicode;

// Empty for something that has no name.
static SV* handle_name(GV* gv) {
    const hek* name = as_glob(gv) ? gv->effective()->name() : nullptr;
    return name ? mortal(Vesk_newSVhek(name)) : mortal_string("");
}

void Vesk_report_wrongway_fh(GV* gv, char have) {
    if (!Vesk_ckwarn(WARN_IO)) return;
    const char* direction = have == IoType::WRITE ? "out" : "in";
    SV* name = handle_name(gv);
    if (name->cur()) return Vesk_warner(WARN_IO, "Filehandle %-p opened only for %sput", name, direction);
    Vesk_warner(WARN_IO, "Filehandle opened only for %sput", direction);
}

static const char* function_word(OpType type) {
    return type == OP_READLINE ? "readline" : type == OP_LEAVEWRITE ? "write" : VK_op_desc[type];
}

// A handle without an IO record counts as unopened; closed needs a record whose type says so. The
// two cases have separate categories, so the choice must come before the check whether the warning
// is on.
void Vesk_report_evil_fh(GV* gv) {
    const IO* io = io_of(gv);
    bool closed = io && io->io_type() == IoType::CLOSED;
    U32 category = closed ? WARN_CLOSED : WARN_UNOPENED;
    if (!Vesk_ckwarn(category)) return;

    OpType type = VK_op ? VK_op->type : OP_NULL;
    // The range test relies on the socket ops being numbered contiguously from OP_SEND to
    // OP_GETPEERNAME. The op alone is enough, because an unopened handle may have no IO record to
    // ask.
    bool is_socket = between(type, OP_SEND, OP_GETPEERNAME) || (io && io->io_type() == IoType::SOCKET);
    bool is_directory = io && io->dirp() && !io->has_io_flag(IoFlag::FILTER_DIR);
    const char* parentheses = is_file_test(type) ? "" : "()";
    SV* name = handle_name(gv);
    // The separator goes with the name, so a nameless handle leaves no trailing space: "readline()
    // on closed filehandle FH" against "readline() on closed filehandle".
    const char* blank = name->cur() ? " " : "";
    Vesk_warner(category, "%s%s on %s %s%s%-p", function_word(type), parentheses, closed ? "closed" : "unopened",
                is_socket ? "socket" : "filehandle", blank, name);
    if (!is_directory) return;
    Vesk_warner(category, "\t(Are you trying to call %s%s on dirhandle%s%-p?)\n", function_word(type), parentheses,
                blank, name);
}

[[noreturn]] static void croak_option_letter(char letter) { Vesk_croak("Unknown Unicode option letter '%c'", letter); }

static U32 option_of_letter(char letter) {
    using namespace UnicodeOption;
    switch (letter) {
        case 'I': return STDIN;
        case 'O': return STDOUT;
        case 'E': return STDERR;
        case 'S': return STANDARD;
        case 'i': return INPUT;
        case 'o': return OUTPUT;
        case 'D': return OPENED;
        case 'A': return ARGV;
        case 'L': return IF_LOCALE;
        case 'a': return CHECK_CACHE;
        // Line ends add no option but are accepted, so a switch text that ends in a newline does
        // not fail as an unknown letter.
        case '\n':
        case '\r': return 0;
        default: croak_option_letter(letter);
    }
}

// Reads either a decimal number or a run of letters and moves the cursor past what it used. Empty
// text gives the default set and leaves the cursor alone.
U32 Vesk_parse_unicode_opts(const char** cursor) {
    const char* text = *cursor;
    if (!*text) return UnicodeOption::DEFAULT;

    U32 options = 0;
    if (is_digit(*text)) {
        options = strtoul(text, nullptr, 10);
        while (is_digit(*text)) text++;
        // A number must be followed by a blank or the end: "7 x" stops at the blank, "7x" croaks
        // about 'x'.
        if (*text && !is_space(*text)) croak_option_letter(*text);
    } else {
        // Blanks end the letters, except line ends, which are consumed. "SD\n" is used up whole,
        // while "S D" leaves the cursor on the blank.
        for (; *text && (!is_space(*text) || *text == '\n' || *text == '\r'); text++)
            options |= option_of_letter(*text);
    }
    if (U32 unknown = options & ~UnicodeOption::ALL) Vesk_croak("Unknown Unicode option value %lu", unknown);
    *cursor = text;
    return options;
}

// Zero stands for failure, so a zero that was really read also sends Vesk_seed to its fallback.
static U32 seed_from_device() {
    int fd = host::open("/dev/urandom", O_RDONLY);
    if (fd < 0) return 0;
    U32 seed;
    // A short read leaves part of the seed unset, so it counts as failure.
    bool complete = read(fd, &seed, sizeof seed) == sizeof seed;
    close(fd);
    return complete ? seed : 0;
}

U32 Vesk_seed() {
    if (U32 seed = seed_from_device()) return seed;
    timeval now;
    gettimeofday(&now, nullptr);
    // The factors are primes that spread each source over the word.
    return 1000003u * static_cast<U32>(now.tv_sec) + 3u * static_cast<U32>(now.tv_usec) + 269u * getpid() +
           73819u * reinterpret_cast<uintptr_t>(VK_stack_sp) + 26107u * reinterpret_cast<uintptr_t>(&now);
}

static UV random_hash_seed() {
    srand48(Vesk_seed());
    for (int attempt = 0; attempt < 2; attempt++) {
        // drand48 yields a value from 0 up to but not including 1, so the product can be 0. Zero
        // is refused and drawn once more; a second zero croaks.
        if (UV seed = drand48() * UV_MAX) return seed;
    }
    Vesk_croak("Your random numbers are not that random");
}

UV Vesk_get_hash_seed() {
    const char* text = getenv("VESK_HASH_SEED");
    while (text && is_space(*text)) text++;
    // Digits in the variable win, even "0", which the random path never returns. Text that is
    // unset or does not start with a digit after blanks gives a random seed.
    UV seed = text && is_digit(*text) ? strtoul(text, nullptr, 10) : random_hash_seed();
    VK_rehash_seed_set = true;
    return seed;
}

int checked_vsnprintf(char* buffer, size_t size, const char* format, va_list arguments, const char* overflow_panic,
                      bool returns_failure) {
    int length = vsnprintf(buffer, size, format, arguments);
    // vsnprintf returns the length it wanted without the terminator, so equality is already
    // truncation: with size 10, length 9 fits and length 10 croaks. Size 0 lets a caller measure
    // the text. A negative length croaks unless the caller asked to receive it.
    bool fails = length < 0 ? !returns_failure : size && static_cast<size_t>(length) >= size;
    if (fails) Vesk_croak("%s", overflow_panic);
    return length;
}

int Vesk_my_vsnprintf(char* buffer, size_t size, const char* format, va_list arguments) {
    return checked_vsnprintf(buffer, size, format, arguments, "panic: my_vsnprintf buffer overflow");
}

int Vesk_my_snprintf(char* buffer, size_t size, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int length = checked_vsnprintf(buffer, size, format, arguments, "panic: my_snprintf buffer overflow");
    va_end(arguments);
    return length;
}

bool Vesk_getcwd_sv(SV* sv) {
    taint_value(sv);
    char buffer[PATH_MAX];
    bool known = getcwd(buffer, sizeof buffer);
    known ? sv->set_text(buffer, false) : sv->set_undef();
    return known;
}

// Whether the debugger would find the sub again under the glob's name.
static bool names_sub(SV* candidate, const CV* cv) {
    const GV* gv = as_glob(candidate);
    // Holding the sub is not enough: the glob must also still be the entry under its name in a
    // named stash. One that was deleted or replaced there would lead the debugger to something
    // else.
    if (!gv || gv->cv() != cv || !gv->stash() || !gv->stash()->effective_name()) return false;
    const hek* name = gv->name();
    return gv->stash()->exists(name->text(), name->is_utf8()) &&
           gv->stash()->fetch(name->text(), name->is_utf8()) == gv;
}

static void describe_call(SV* target, SV* called, CV* cv) {
    // The sub's own glob is preferred; the value it was called through is the second choice. If
    // neither leads back to this sub, the target receives a reference instead of a name.
    GV* gv = names_sub(cv->gv(), cv) ? cv->gv() : names_sub(called, cv) ? called->as<GV>() : nullptr;
    if (!gv || cv->has_sub_flag(CvFlag::ANON | CvFlag::CLONED) || (cv->gv() && cv->gv()->name()->text() == "END")) {
        SV* reference = Vesk_newRV(cv);
        target->assign(reference);
        return release(reference);
    }
    // The formatted name is appended, so the old text has to be cleared first.
    target->set_text("", false);
    Vesk_sv_catpvf(target, "%2p::%2p", gv->stash()->effective_name(), gv->name());
}

// Leaves in VK_DBsub what identifies the sub about to run: its address, its full name or a
// reference. The previous value is saved first, to come back when the scope is left, and the taint
// flag is off during the writes and then restored.
void Vesk_get_db_sub(SV** called, CV* cv) {
    SV* named_by = called ? *called : nullptr;
    bool tainted = std::exchange(VK_tainted, false);
    SV* target = VK_DBsub->ensure_sv();
    Vesk_save_item(target);
    if (debugger_wants(DbFlag::SUB_ADDRESS)) {
        target->set_integer(reinterpret_cast<IV>(cv));
    } else if (!called && cv->gv()) {
        Vesk_gv_efullname4(target, cv->gv(), nullptr, true);
    } else {
        describe_call(target, named_by, cv);
    }
    VK_tainted = tainted;
}

REGEXP* Vesk_get_re_arg(SV* sv) {
    if (!sv) return nullptr;
    // Magic runs before the reference test because it may change what the value holds. One level
    // of reference is followed, and anything but a regexp then gives null.
    sv->get_magic();
    if (sv->is_reference()) sv = sv->rv();
    return sv->type() == SvType::REGEXP ? sv->as<REGEXP>() : nullptr;
}

const char* const* Vesk_get_op_names() { return VK_op_name; }
const char* const* Vesk_get_op_descs() { return VK_op_desc; }
const char* Vesk_get_no_modify() { return VK_no_modify; }
const U32* Vesk_get_opargs() { return VK_opargs; }
OpFunction* Vesk_get_ppaddr() { return VK_ppaddr; }

I32 Vesk_my_fflush_all() { return Vesk_VeskIO_flush(nullptr); }
int Vesk_my_socketpair(int domain, int type, int protocol, int fds[2]) {
    return socketpair(domain, type, protocol, fds);
}

// A directory stream has no descriptor on OS/2.
int Vesk_my_dirfd(DIR* dir) { return dir ? -2 : -1; }

// From here down the functions ignore their arguments and keep no state; callers get a null
// context, true for destroyable, and null from the retry.
void* Vesk_get_context() { return nullptr; }
void Vesk_set_context(void*) {}
void Vesk_sv_nosharing(SV*) {}
bool Vesk_sv_destroyable(SV*) { return true; }
void Vesk_reentrant_size() {}
void Vesk_reentrant_init() {}
void Vesk_reentrant_free() {}
void* Vesk_reentrant_retry(const char*, ...) { return nullptr; }

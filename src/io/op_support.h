// What the I/O and system ops share: finding their handles, and reporting their results.
#pragma once

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "io/path.h"
#include "vesk/vesk.h"

// ---- Operands

// A handle operand is a glob, or else null or undefined: io_of takes them all.
inline GV* as_handle(SV* operand) { return static_cast<GV*>(operand); }
inline GV* pop_handle(Stack& stack) { return as_handle(stack.pop()); }

// The glob that a value is or refers to, or null. The value's own get-magic has run.
inline GV* glob_in(SV* sv) {
    if (sv->is_reference() && sv->rv()->type() <= SvType::PVLV) {
        sv = sv->rv();
        sv->get_magic();
    }
    return sv->is_glob() ? sv->as<GV>() : nullptr;
}

inline IO* bare_io_in(SV* sv) { return sv->is_reference_to(SvType::PVIO) ? sv->rv()->as<IO>() : nullptr; }

// Dies for what is no glob.
inline IO* ensure_io(GV* gv) { return as_handle(or_undef(gv))->ensure_io(); }

inline MAGIC* tie_of(const IO* io) { return io ? io->tie() : nullptr; }
inline VeskIO* input_of(const IO* io) { return io ? io->ifp() : nullptr; }
inline hek* name_of(GV* gv) { return gv->effective()->name(); }
inline bool is_utf8_stream(const VeskIO* f) { return VeskIO_is_valid(f) && (*f)->has(F_UTF8); }

// A position or a size in a file. What does not fit is one that the kernel refuses.
inline I64 to_file_offset(NV number) {
    constexpr NV limit = 9223372036854775808.0;
    if (number != number) return 0;
    if (number >= limit) return INT64_MAX;
    return number <= -limit ? INT64_MIN : static_cast<I64>(number);
}

// ---- Failures

[[gnu::cold]] inline void report_unusable(GV* gv) {
    Vesk_report_evil_fh(gv);
    errno = EBADF;
}

// The handle's input stream; null after a report.
inline VeskIO* require_open(GV* gv) {
    VeskIO* f = input_of(io_of(gv));
    if (!f) report_unusable(gv);
    return f;
}

[[gnu::cold]] inline void report_not_writable(GV* gv) {
    if (!input_of(io_of(gv))) return report_unusable(gv);
    Vesk_report_wrongway_fh(gv, IoType::READ);
    errno = EBADF;
}

inline void warn_of_newline(std::string_view name, const char* operation) {
    if (name.find('\n') == name.npos) return;
    int error = errno;
    Vesk_ck_warner(WARN_NEWLINE, VK_warn_nl, operation);
    errno = error;
}

inline void ensure_errno() {
    if (errno == 0) errno = EBADF;
}

// ---- Results

inline SV* yes_or_undef(bool success) { return success ? &VK_sv_yes : &VK_sv_undef; }
inline SV* target_success(int call_result) { return target_integer(call_result >= 0); }
inline SV* target_zero_but_true() { return target_text("0 but true"); }

// For a call whose 0 is a success like any other result but -1.
inline SV* target_call_result(int result) {
    if (result == -1) return &VK_sv_undef;
    return result ? target_integer(result) : target_zero_but_true();
}

inline void taint_expression() {
    if (VK_tainting) [[unlikely]]
        VK_tainted = true;
}

// ---- Descriptors and handles

// A handler that runs inside a blocked transfer may assign to the very string that is being read into or printed.
inline bool may_run_signal_handlers() { return VK_psig_ptr; }

inline void apply_close_on_exec(int fd) {
    int saved_errno = errno;
    fcntl(fd, F_SETFD, fd > VK_maxsysfd ? FD_CLOEXEC : 0);
    errno = saved_errno;
}

inline void set_streams(IO* io, VeskIO* input, VeskIO* output, char type) {
    io->ifp() = input;
    io->ofp() = output;
    io->io_type() = type;
}

// Calls a tied handle's method for an op whose operands lie above `mark`, the handle first.
inline OP* call_tied_with_operands(const char* method, const Stack& stack, I32 mark, IO* io, U32 flags = 0) {
    return Vesk_tied_method(method, VK_stack_base + mark, io, io->tie(),
                            U32{GIMME_SCALAR} | TIED_VALUES_ON_STACK | flags, stack.height() - mark - 1);
}

// The `<>` handle reads standard input when there are no argument files at all. True when it has been opened on that.
bool start_with_standard_input(GV* gv);

// Gives back the room in a string that has just been read. It must own its buffer from the start.
void shrink_buffer(SV* sv, STRLEN size);
void trim_list_record(SV* record);

// ---- UTF-8 that may be malformed or cut short

inline const char* next_character(const char* s, const char* end) {
    return s + std::min<size_t>(utf8_skip(s), end - s);
}

// The bytes that the first `characters` take, or all of them.
inline STRLEN byte_offset(std::string_view text, STRLEN characters) {
    const char* s = text.begin();
    for (; characters && s < text.end(); characters--) s = next_character(s, text.end());
    return s - text.begin();
}

inline STRLEN character_count(std::string_view text) {
    STRLEN count = 0;
    for (const char* s = text.begin(); s < text.end(); s = next_character(s, text.end())) count++;
    return count;
}

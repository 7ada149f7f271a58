// Reading one record of a handle into a scalar, as $/ says. Any read that waits may run a signal handler, which may
// change the scalar or close the handle, so nothing of either is kept across one.
#include <cerrno>
#include <cstring>

#include "values/sv/internal.h"

static constexpr STRLEN BLOCK_SIZE = 8192;

// Adds bytes without converting them, so the scalar's UTF-8 flag must already suit the handle. The
// extra byte in the room asked for lies beyond the new length.
static void append_raw(SV* sv, const char* bytes, STRLEN count) {
    sv->force_string(CONV_NONE);
    memcpy(sv->reserve(checked_add(sv->cur(), count + 1)) + sv->cur(), bytes, count);
    sv->set_length(sv->cur() + count);
}

// Takes what the handle's buffer holds, up to the separator's last byte.
static bool take_buffered(SV* sv, VeskIO* handle, std::string_view separator) {
    ssize_t available = VeskIO_fast_gets(handle) ? Vesk_VeskIO_get_cnt(handle) : 0;
    if (available <= 0) return false;
    char* start = Vesk_VeskIO_get_ptr(handle);
    // Stopping at the last byte only finds a possible end, which read_to_separator then checks.
    // With "ab" and a buffer of "xbab", the first call takes "xb", which doesn't match, and the
    // second takes "ab", which does.
    auto* trigger = separator.empty() ? nullptr : static_cast<char*>(memchr(start, separator.back(), available));
    ssize_t count = trigger ? trigger + 1 - start : available;
    append_raw(sv, start, count);
    Vesk_VeskIO_set_ptrcnt(handle, start + count, available - count);
    return true;
}

static bool take_byte(SV* sv, VeskIO* handle) {
    int next = VeskIO_getc(handle);
    char byte = static_cast<char>(next);
    // The test is on the int, since a 0xFF byte narrowed to char could pass for EOF.
    if (next != EOF) append_raw(sv, &byte, 1);
    return next != EOF;
}

// Returns 0 at the end of the file and on an error alike. The bytes go through a local block
// because a handler that runs during the read may move the scalar's own string.
[[gnu::noinline]] static STRLEN take_block(SV* sv, VeskIO* handle, STRLEN most) {
    char block[BLOCK_SIZE];
    ssize_t count = Vesk_VeskIO_read(handle, block, std::min(most, sizeof block));
    if (count > 0) append_raw(sv, block, count);
    return std::max<ssize_t>(count, 0);
}

static void read_to_separator(SV* sv, VeskIO* handle, std::string_view separator) {
    // If the scalar holds "a\n" and the separator is "\n\n", shortest is 4, so one more newline,
    // making 3, does not end the record.
    STRLEN shortest = sv->cur() + separator.size();  // what the scalar held before is no part of the separator
    while (take_buffered(sv, handle, separator) || take_byte(sv, handle)) {
        if (sv->cur() >= shortest && sv->pv_view().ends_with(separator)) return;
    }
}

static void make_room_for_file(SV* sv, VeskIO* handle) {
    int saved_errno = errno;
    struct stat status;
    bool is_file = os2_fstat(Vesk_VeskIO_fileno(handle), &status) == 0 && S_ISREG(status.st_mode);
    I64 position = is_file ? Vesk_VeskIO_tell(handle) : -1;
    // What is left of the file, plus what the scalar holds, plus one: at 200 of 1000 bytes with 50
    // held, 851. This is only a hint, as the appends still reserve for themselves.
    I64 size = is_file ? status.st_size - position + sv->cur() + 1 : 0;
    if (position >= 0 && size > 0 && size < IV_MAX) sv->reserve(size);
    errno = saved_errno;
}

static void read_to_end(SV* sv, VeskIO* handle) {
    make_room_for_file(sv, handle);
    while (take_buffered(sv, handle, "") ||
           (VeskIO_fast_gets(handle) ? take_byte(sv, handle) : take_block(sv, handle, BLOCK_SIZE) > 0)) {
    }
}

static void S_sv_gets_fixed_record(SV* sv, VeskIO* handle, UV size) {
    // The sum is discarded; the call is there for its overflow check, before anything is read.
    checked_add(checked_add(size, sv->cur()), 1);
    // A short block is all that there is for now.
    while (size > 0 && take_block(sv, handle, size) == BLOCK_SIZE) size -= BLOCK_SIZE;
}

static bool skip_newlines(VeskIO* handle) {
    int next;
    while ((next = VeskIO_getc(handle)) == '\n') {
    }
    if (next != EOF) VeskIO_ungetc(handle, next);
    return next != EOF;
}

static void read_paragraph(SV* sv, VeskIO* handle) {
    if (!skip_newlines(handle)) return;
    read_to_separator(sv, handle, "\n\n");
    // Swallows the surplus newlines, so "a\n\n\n\nb" gives "a\n\n" and the next read starts at
    // "b".
    if (sv->pv_view().ends_with("\n\n")) skip_newlines(handle);
}

// A copy of $/, in the handle's encoding.
static std::string_view separator_for(bool is_utf8) {
    // The returned view points into this temporary, so it holds only until temporaries are freed,
    // but a handler that assigns to $/ can't disturb it.
    SV* separator = Vesk_sv_newmortal();
    Vesk_sv_copypv(separator, VK_rs);
    if (is_utf8) {
        Vesk_sv_utf8_upgrade_flags_grow(separator, CONV_NONE, 0);
    } else if (!Vesk_sv_utf8_downgrade(separator, true)) {
        Vesk_croak("Wide character in $/");
    }
    return separator->pv_view();
}

static void read_record(SV* sv, VeskIO* handle, bool is_utf8) {
    if (is_compiling_statement() || (VK_rs->has(SvFlag::POK) && VK_rs->pv_view() == "\n")) [[likely]]
        return read_to_separator(sv, handle, "\n");
    if (!VK_rs->is_defined()) return read_to_end(sv, handle);
    // A reference to a number below 1 is no record size and goes on to serve as a separator.
    if (VK_rs->is_reference() && VK_rs->rv()->type() < SvType::PVAV && VK_rs->rv()->number() >= 1) {
        return S_sv_gets_fixed_record(sv, handle, VK_rs->rv()->unsigned_integer());
    }
    std::string_view separator = separator_for(is_utf8);
    separator.empty() ? read_paragraph(sv, handle) : read_to_separator(sv, handle, separator);
}

// For a UTF-8 scalar and a byte handle: raw bytes above 0x7F would be malformed there, so the
// record is read apart and converted as it is joined on.
static void S_sv_gets_into_utf8(SV* sv, VeskIO* handle) {
    SV* record = mortal_string("");
    read_record(record, handle, false);
    Vesk_sv_catsv_flags(sv, record, CONV_NONE);
}

char* Vesk_sv_gets(SV* sv, VeskIO* handle, I32 append) {
    bool is_utf8 = VeskIO_isutf8(handle) > 0;
    if (append == 0) {
        sv->set_text("", is_utf8);
    } else {
        sv->force_string(CONV_NONE);
        sv->mark_only_string();
        // A negative append becomes a huge STRLEN, so the whole string is kept.
        sv->set_length(std::min<STRLEN>(append, sv->cur()));
        if (is_utf8) Vesk_sv_utf8_upgrade_flags_grow(sv, CONV_NONE, 0);
    }
    // Measured after the upgrade, which can lengthen the string and would otherwise pass for
    // input.
    STRLEN origin = sv->cur();
    sv->is_utf8() && !is_utf8 ? S_sv_gets_into_utf8(sv, handle) : read_record(sv, handle, is_utf8);
    return sv->has(SvFlag::pPOK) && sv->cur() > origin ? sv->pv() : nullptr;
}

// The host's allocator made safe, and copies of strings and bytes.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "runtime/internal.h"

// Without this, a failure while unwinding would unwind into the same failure until the machine stack ran out.
void end_for_lack_of_memory() {
    // The first failure takes the orderly exit, a second one during that exit flushes the streams,
    // and a third goes straight to _exit.
    static int failures = 0;
    if (failures++ == 0) Vesk_my_exit(1);
    if (failures == 2) Vesk_my_fflush_all();  // a failure in flushing comes back here a third time
    _exit(1);
}

// Nothing here may allocate.
[[noreturn, gnu::cold]] static void S_write_out_of_memory() {
    int fd = can_use_io() ? Vesk_VeskIO_fileno(Vesk_error_stream()) : STDERR_FILENO;
    [[maybe_unused]] ssize_t lost_if_short = write(fd, VK_no_mem, strlen(VK_no_mem));
    end_for_lack_of_memory();
}

// With VK_nomemok set, the caller gets the null and has to deal with it; otherwise this does not
// return on failure.
static void* unless_out_of_memory(void* block) {
    if (!block && !VK_nomemok) S_write_out_of_memory();
    return block;
}

// malloc may answer a request for no bytes with null, which would be taken for a lack of memory.
void* Vesk_safesysmalloc(size_t size) { return unless_out_of_memory(malloc(std::max<size_t>(size, 1))); }
void Vesk_safesysfree(void* block) { free(block); }

void* Vesk_safesysrealloc(void* block, size_t size) {
    // When realloc fails and VK_nomemok is set, the old block is still allocated and still the
    // caller's.
    if (size) return unless_out_of_memory(realloc(block, size));
    free(block);
    return nullptr;
}

void* Vesk_safesyscalloc(size_t count, size_t size) {
    if (!size) Vesk_croak_memory_wrap();
    // Called only for its overflow check; the product is not used.
    checked_multiply(count, size);
    return unless_out_of_memory(calloc(std::max<size_t>(count, 1), size));
}

// A null text gives `length` zero bytes. A null block ends the process here even when VK_nomemok
// is set.
static char* copy_into(void* block, const char* text, STRLEN length) {
    if (!block) S_write_out_of_memory();
    char* copy = static_cast<char*>(block);
    text ? memcpy(copy, text, length) : memset(copy, 0, length);
    copy[length] = '\0';
    return copy;
}

char* Vesk_savepvn(const char* text, STRLEN length) {
    return copy_into(Vesk_malloc(checked_add(length, 1)), text, length);
}
// The block comes straight from malloc, so free must release it.
char* Vesk_savesharedpvn(const char* text, STRLEN length) {
    return copy_into(malloc(checked_add(length, 1)), text, length);
}

char* Vesk_savepv(const char* text) { return text ? Vesk_savepvn(text, strlen(text)) : nullptr; }
char* Vesk_savesharedpv(const char* text) { return text ? Vesk_savesharedpvn(text, strlen(text)) : nullptr; }

char* Vesk_savesvpv(SV* sv) {
    std::string_view text = sv->text();
    return Vesk_savepvn(text.data(), text.size());
}

char* Vesk_savesharedsvpv(SV* sv) {
    std::string_view text = sv->text();
    return Vesk_savesharedpvn(text.data(), text.size());
}

void Vesk_my_swabn(void* bytes, int length) { std::reverse(static_cast<U8*>(bytes), static_cast<U8*>(bytes) + length); }

void Vesk_repeatcpy(char* to, const char* from, I32 length, IV count) {
    if (count < 0) Vesk_croak_memory_wrap();
    size_t total = checked_multiply(length, count);
    if (!total) return;
    if (length == 1) {
        memset(to, *from, total);
        return;
    }
    // The source may overlap the destination, and it is not read again after this.
    memmove(to, from, length);
    // The finished part is doubled each time. For 3 bytes repeated 5 times `done` goes 3, 6, 12,
    // 15, the last step being cut to 3. A step is never longer than `done`, so memcpy's ranges do
    // not overlap.
    for (size_t done = length; done < total;) {
        size_t step = std::min(done, total - done);
        memcpy(to + done, to, step);
        done += step;
    }
}

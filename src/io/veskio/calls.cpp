// Calls in the shape of the C library's buffered I/O, over streams.
#include <algorithm>

#include "io/veskio/internal.h"
#include "vesk/vesk.h"

// Offers familiar stdio-style calls by turning each into one or two operations on a stream. The
// opening calls all end in VeskIO_openn, given either a descriptor or a name. Character and
// formatted calls go through the general read, unread and write functions, so buffering and
// translation stay with the layers. Saved positions are the raw bytes of an offset, which
// VeskIO_setpos checks for size before it seeks.
VeskIO* VeskIO_fdopen(int fd, const char* mode) { return VeskIO_openn(nullptr, mode, fd, 0, 0, nullptr, 0, nullptr); }
VeskIO* VeskIO_open(const char* path, const char* mode) { return VeskIO_reopen(path, mode, nullptr); }

VeskIO* VeskIO_reopen(const char* path, const char* mode, VeskIO* f) {
    SV* name = mortal_string(path);
    return VeskIO_openn(nullptr, mode, -1, 0, 0, f, 1, &name);
}

VeskIO* VeskIO_tmpfile() {
    FILE* file = my_tmpfile();
    if (!file) return nullptr;
    VeskIO* f = VeskIO_fdopen(fileno(file), "w+");
    // fclose closes its descriptor, which f now uses, so the FILE has to let go of it first. If no
    // stream was made, fclose cleans up everything.
    if (f) host::forget_stream_descriptor(file);
    fclose(file);
    return f;
}

int VeskIO_getc(VeskIO* f) {
    U8 byte;
    // The byte is unsigned, so 0xFF comes back as 255 and not as EOF. End of file and errors both
    // give EOF.
    return Vesk_VeskIO_read(f, &byte, 1) == 1 ? byte : EOF;
}

int VeskIO_ungetc(VeskIO* f, int byte) {
    char data = static_cast<char>(byte);
    return byte != EOF && Vesk_VeskIO_unread(f, &data, 1) == 1 ? byte : EOF;
}

int VeskIO_putc(VeskIO* f, int byte) {
    char data = static_cast<char>(byte);
    // Returns the number of bytes written, 1 on success, not the byte.
    return Vesk_VeskIO_write(f, &data, 1);
}

int VeskIO_puts(VeskIO* f, const char* text) { return Vesk_VeskIO_write(f, text, strlen(text)); }

int VeskIO_vprintf(VeskIO* f, const char* format, va_list args) {
    va_list copy;
    // A va_list parameter may have decayed to a pointer, so its address is not reliably that of a
    // va_list; the address of a local copy is.
    va_copy(copy, args);
    SV* formatted = Vesk_vnewSVpvf(format, &copy);
    va_end(copy);
    std::string_view text = formatted->text();
    int result = Vesk_VeskIO_write(f, text.data(), text.size());
    // text points into formatted, so it is released after the write.
    release(formatted);
    return result;
}

int VeskIO_printf(VeskIO* f, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = VeskIO_vprintf(f, format, args);
    va_end(args);
    return result;
}

int VeskIO_stdoutf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = VeskIO_vprintf(Vesk_VeskIO_stdout(), format, args);
    va_end(args);
    return result;
}

int VeskIO_vsprintf(char* buffer, int size, const char* format, va_list args) {
    // A negative size would turn into a huge unsigned one.
    return checked_vsnprintf(buffer, std::max(size, 0), format, args, "panic: vsnprintf buffer overflow",
                             /*returns_failure=*/true);
}

int VeskIO_sprintf(char* buffer, int size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int length = VeskIO_vsprintf(buffer, size, format, args);
    va_end(args);
    return length;
}

void VeskIO_rewind(VeskIO* f) {
    Vesk_VeskIO_seek(f, 0, SEEK_SET);
    // Comes second, so it also clears an error left by the seek.
    Vesk_VeskIO_clearerr(f);
}

int VeskIO_getpos(VeskIO* f, SV* position) {
    I64 offset = Vesk_VeskIO_tell(f);
    position->set_text(raw_bytes(offset), false);
    return offset == -1 ? -1 : 0;
}

int VeskIO_setpos(VeskIO* f, SV* position) {
    I64 offset;
    std::string_view bytes = f && position->is_defined() ? position->text() : "";
    // A null stream or undefined position yields no bytes and fails here too.
    if (bytes.size() != sizeof offset) return fail_with(EINVAL);
    memcpy(&offset, bytes.data(), sizeof offset);
    return Vesk_VeskIO_seek(f, offset, SEEK_SET);
}

char* VeskIO_getname(VeskIO*, char*) { Vesk_croak("Don't know how to get file name"); }

// An extension with one native sub: Checksum::adler32(BYTES).
#include <vesk/vesk.h>

static UV adler32(std::string_view bytes) {
    constexpr UV MODULUS = 65521;
    UV low = 1, high = 0;
    for (U8 byte : bytes) {
        low = (low + byte) % MODULUS;
        high = (high + low) % MODULUS;
    }
    return high << 16 | low;
}

static void XS_Checksum_adler32(CV* cv) {
    NativeCall call(cv, 1, 1, "bytes");
    STRLEN length;
    const char* bytes = Vesk_sv_2pvbyte(call[0], &length);  // dies over a character above 255
    call.give_unsigned(adler32({bytes, length}));
}

// DynaLoader calls this once, when the module is loaded.
VESK_API void boot_Checksum(CV*) {
    NativeCall call;
    Vesk_newXS("Checksum::adler32", XS_Checksum_adler32, __FILE__);
    call.give_boolean(true);
}

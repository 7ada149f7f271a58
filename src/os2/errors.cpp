// Recording OS/2 errors, and putting them into words.
#include "os2/os2.h"

using namespace os2;

// Keeps the last OS/2 failure and turns error numbers into text. failed stores a nonzero status in
// OS2_Vesk_data, where CroakWinError looks for it. os2error writes into this one buffer and
// returns it, so a text must be used or copied before the next call.
static char os2error_buffer[300];

// Success leaves the earlier record alone, so rc holds the last failure, not the last status.
bool os2::failed(U32 status) {
    if (!status) return false;
    OS2_Vesk_data.rc = status;
    OS2_Vesk_data.rc_kind = KERNEL_ERROR;
    errno = ERRNO_MARKER;
    return true;
}

static bool wants_numbered_messages() {
    return !interpreter_exists() || Vesk_gv_fetchpv("OS2::nsyserror", LOOKUP_ADD, SvType::PV)->ensure_sv()->truth();
}

static const char* pm_error_name(int number) {
    switch (number) {
        case 0x1001: return "PMERR_INVALID_HWND";
        case 0x1002: return "PMERR_INVALID_HMQ";
        case 0x1009: return "PMERR_CALL_FROM_WRONG_THREAD";
        case 0x1013: return "PMERR_INVALID_HATOMTMB";
        case 0x1014: return "PMERR_INVALID_ATOM";
        case 0x1015: return "PMERR_INVALID_ATOM_NAME";
        case 0x1016: return "PMERR_INVALID_INTEGER_ATOM";
        case 0x1017: return "PMERR_ATOM_NAME_NOT_FOUND";
        case 0x1036: return "PMERR_NO_MSG_QUEUE";
        case 0x1051: return "PMERR_NOT_IN_A_PM_SESSION";
        default: return "";
    }
}

// Returns the length written, which is where the text goes on: 5 gives "SYS0005=0x5: " and 13.
static STRLEN write_prefix(int number) { return sprintf(os2error_buffer, "SYS%04d=%#x: ", number, number); }

static void describe_missing_message(int number) {
    const char* name = pm_error_name(number);
    sprintf(os2error_buffer + write_prefix(number), "%s%s[No description found in OSO001.MSG]", name, *name ? "=" : "");
}

// A message loses its line end and its full stop, and its own "SYSnnnn: " where our prefix has just said that.
static std::string_view tidied(std::string_view message, std::string_view prefix) {
    constexpr STRLEN ID_LENGTH = sizeof "SYSnnnn" - 1;
    // The order matters: "Denied.\r\n" must lose its line end before the full stop is last.
    for (char last : {'\n', '\r', '.'}) {
        if (message.ends_with(last)) message.remove_suffix(1);
    }
    if (!prefix.empty() && message.size() > ID_LENGTH + 2 && message.starts_with(prefix.substr(0, ID_LENGTH)) &&
        message.substr(ID_LENGTH, 2) == ": ") {
        message.remove_prefix(ID_LENGTH + 2);
    }
    return message;
}

char* os2error(int number) {
    bool numbered = wants_numbered_messages();
    os2error_buffer[0] = '\0';
    if (!number) return os2error_buffer;

    STRLEN prefix_length = numbered ? write_prefix(number) : 0;
    char* text = os2error_buffer + prefix_length;
    size_t length;
    // The prefix and one byte for the terminator are taken off the room, since the message is
    // ended by hand below.
    if (host::get_message(number, text, sizeof os2error_buffer - prefix_length - 1, &length)) {
        describe_missing_message(number);
    } else {
        std::string_view message = tidied({text, length}, {os2error_buffer, prefix_length});
        // The message still lies in this buffer, 9 bytes further on if its own number was removed,
        // so the ranges may overlap.
        memmove(text, message.data(), message.size());
        text[message.size()] = '\0';
    }
    return os2error_buffer;
}

void croak_with_os2error(const char* what) { Vesk_croak("%s: %s", what, last_error_text()); }

void CroakWinError(int die, const char* what) {
    // Does nothing unless die is nonzero and a failure is on record.
    if (die && OS2_Vesk_data.rc) croak_with_os2error(what ? what : "Win* API call");
}

// Reading PM's error clears it, so none is ever left over.
void ResetWinError() {}

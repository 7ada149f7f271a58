// The extended LIBPATH: the directories that are searched for DLLs before and after the system's own.
#include "os2/os2.h"

using namespace os2;

static constexpr STRLEN VALUE_SIZE = host::Libpath::MAX_LENGTH + 1;

// Queries the value into the buffer, or sets it from the buffer, as the row says.
static Status ExtLIBPATH(Row row, char* buffer, STRLEN size, int type, bool fail) {
    void* entry = loadByOrdinal(static_cast<int>(row), fail);
    if (!entry) return OS2_Vesk_data.rc;
    U32 which = type == 0 ? host::Libpath::BEGIN : type > 0 ? host::Libpath::END : host::Libpath::STRICT;
    if (row == Row::set_libpath) return reinterpret_cast<decltype(host::set_extended_libpath)*>(entry)(buffer, which);

    // A kernel that does not know the type may succeed without answering, which then shows as a missing terminator.
    memset(buffer, '?', size);
    return reinterpret_cast<decltype(host::query_extended_libpath)*>(entry)(buffer, which, size);
}

static bool is_answered(const char (&buffer)[VALUE_SIZE]) { return memchr(buffer, '\0', VALUE_SIZE); }

namespace {

struct NewLibpath {
    char text[2 * VALUE_SIZE] = "";
    STRLEN length = 0;

    // Adds directories, and a ';' after them.
    Status add(std::string_view directories) {
        if (length + directories.size() + 2 > sizeof text) return host::Error::BUFFER_TOO_SMALL;
        length += directories.copy(text + length, directories.size());
        if (length && text[length - 1] != ';') text[length++] = ';';
        text[length] = '\0';
        return host::Error::NONE;
    }

    Status add_expanded(const char* directories, const char* what) {
        char expanded[sizeof text];
        if (!dir_subst(directories, strlen(directories), expanded, sizeof expanded, Subst::LIST, what)) {
            return host::Error::BAD_PARAMETER;
        }
        replace_all(expanded, '/', '\\');
        return add(expanded);
    }

    Status add_current(int type) {
        char current[VALUE_SIZE];
        if (Status status = ExtLIBPATH(Row::query_libpath, current, sizeof current, type, false)) return status;
        return is_answered(current) ? add(current) : host::Error::BAD_PARAMETER;
    }
};

}  // namespace

Status fill_extLibpath(int type, const char* first, const char* last, bool replace, const char* what) {
    if (!first && !last) return host::Error::NONE;
    NewLibpath value;
    Status status = first ? value.add_expanded(first, what) : host::Error::NONE;
    if (!status && !replace) status = value.add_current(type);
    if (!status && last) status = value.add_expanded(last, what);
    return status ? status : ExtLIBPATH(Row::set_libpath, value.text, sizeof value.text, type, false);
}

void XS_Cwd_extLibpath(CV*) {
    SubCall call(0, 1, "Usage: OS2::extLibpath(type = 0)");
    char value[VALUE_SIZE];
    if (failed(ExtLIBPATH(Row::query_libpath, value, sizeof value, call.integer_or(0, 0), true))) {
        return call.give_undef();
    }
    if (!is_answered(value)) Vesk_croak("panic OS2::extLibpath parameter");
    call.give_text(value);
}

void XS_Cwd_extLibpath_set(CV*) {
    SubCall call(1, 2, "Usage: OS2::extLibpath_set(s, type = 0)");
    SV* value = mortal_string(call[0]->text());
    call.give_boolean(!failed(ExtLIBPATH(Row::set_libpath, value->pv(), value->len(), call.integer_or(1, 0), true)));
}

// The subs about drives, paths and whole files.
#include "os2/os2.h"

using namespace os2;

// Gives 1 when the copy succeeds and 0 when it fails; unlike OS2::open, it does not croak on a
// failed call.
void XS_File__Copy_syscopy(CV*) {
    SubCall call(2, 3, "Usage: File::Copy::syscopy(src,dst,flag=0)");
    const char* source = call.text(0);
    const char* target = call.text(1);
    call.give_integer(!failed(host::copy_file(source, target, call.integer_or(2, 0))));
}

void XS_OS2_open(CV*) {
    SubCall call(
        2, 6,
        "Usage: OS2::open(pszFileName, ulOpenMode, ulOpenFlags= OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW, ulAttribute= FILE_NORMAL, ulFileSize= 0, pEABuf= NULL)");
    // An undefined name reaches the kernel as null, not as an empty string. The copy is mortal
    // because the later arguments are still to be converted.
    const char* name = call.is_defined(0) ? mortal_string(call[0]->text(CONV_NONE))->pv() : nullptr;
    U32 mode = call[1]->unsigned_integer();
    U32 flags = call.unsigned_or(2, host::OpenFlag::OPEN_IF_EXISTS);
    U32 attributes = call.unsigned_or(3, 0);
    U32 size = call.unsigned_or(4, 0);
    // The script passes an address as a plain integer, so it must point to a buffer that stays
    // valid for the whole call.
    auto extended_attributes = reinterpret_cast<const void*>(call.unsigned_or(5, 0));
    U32 handle, action;
    check(host::open_file(name, &handle, &action, size, attributes, flags, mode, extended_attributes),
          "OS2::open() error");
    call.give_list({mortal_unsigned(handle), mortal_unsigned(action)});
}

void XS_Cwd_current_drive(CV*) {
    SubCall call(0, 0, "Usage: Cwd::current_drive()");
    char letter = host::current_drive();
    // No NUL follows the single char, so the view carries the length 1 explicitly.
    call.give_text({&letter, 1});
}

void XS_Cwd_change_drive(CV*) {
    SubCall call(1, 1, "Usage: Cwd::change_drive(d)");
    char letter = *call[0]->c_str();
    // The result of the change is judged by reading the drive back. Only the argument is
    // converted, so "d" succeeds when current_drive then reports 'D'.
    host::change_drive(letter);
    call.give_boolean(host::current_drive() == to_upper(letter));
}

void XS_Cwd_sys_chdir(CV*) {
    SubCall call(1, 1, "Usage: Cwd::sys_chdir(path)");
    call.give_boolean(host::chdir(call[0]->c_str()) == 0);
}

void XS_Cwd_sys_is_absolute(CV*) {
    SubCall call(1, 1, "Usage: Cwd::sys_is_absolute(path)");
    const char* path = call[0]->c_str();
    // Both parts are required: "C:/x" is absolute, while "/x" lacks the drive and "C:x" lacks the
    // root.
    call.give_boolean(host::has_drive(path) && host::is_rooted(path));
}

void XS_Cwd_sys_is_rooted(CV*) {
    SubCall call(1, 1, "Usage: Cwd::sys_is_rooted(path)");
    call.give_boolean(host::is_rooted(call[0]->c_str()));
}

void XS_Cwd_sys_is_relative(CV*) {
    SubCall call(1, 1, "Usage: Cwd::sys_is_relative(path)");
    call.give_boolean(host::is_relative(call[0]->c_str()));
}

// Null on failure.
static SV* absolute(const char* path) {
    STRLEN size = checked_add(strlen(path), PATH_MAX + 2);
    SV* result = mortal_buffer(size);
    if (host::absolute_path(result->pv(), size, path) < 0) return nullptr;
    // The kernel layer wrote straight into the string's storage, so the string learns its length
    // only here.
    result->set_length(strlen(result->pv()));
    return result;
}

void XS_Cwd_sys_cwd(CV*) {
    SubCall call(0, 0, "Usage: Cwd::sys_cwd()");
    SV* directory = absolute(".");
    // The directory's name comes from outside the script, so it counts as tainted. A failure skips
    // this and gives undef.
    if (directory) taint_value(directory);
    call.give(or_undef(directory));
}

static SV* resolved(const char* path) {
    char real[PATH_MAX];
    // When realpath fails, absolute still gives an answer for the path as written.
    return host::realpath(path, real) ? mortal_string(real) : absolute(path);
}

static SV* joined(const char* directory, const char* path) {
    SV* start = absolute(directory);
    if (!start) return nullptr;
    // A root such as "C:/" already ends in a slash. The joined text then goes through absolute
    // again, so that parts of the path such as ".." are applied to the directory.
    if (!start->pv_view().ends_with('/')) start->append("/");
    start->append(path);
    return absolute(start->pv());
}

// The directory supplies what the path leaves open: the drive, the place on it, or both.
static SV* absolute_from(const char* directory, const char* path) {
    if (host::is_relative(path)) return joined(directory, path);
    if (!host::has_drive(path)) {
        // A rooted path borrows only the drive: "/x" with "D:/a" becomes "D:/x".
        return absolute(host::has_drive(directory) ? Vesk_form("%.2s%s", directory, path) : path);
    }
    // From here on the path names a drive. "C:x" with "C:/a" continues from that directory as
    // "C:/a/x", but "C:/x", or a path on a different drive, ignores the directory.
    char drive = host::has_drive(directory) ? directory[0] : host::current_drive();
    if (host::is_rooted(path) || to_upper(path[0]) != to_upper(drive)) return absolute(path);
    return joined(directory, path + 2);
}

// Both realpath and absolute_path leave no doubled slash, and a trailing one only on a root.
void XS_Cwd_sys_abspath(CV*) {
    SubCall call(0, 2, "Usage: Cwd::sys_abspath(path = '.', dir = NULL)");
    const char* path = call.text_or(0, ".");
    const char* directory = call.text_or(1, nullptr);
    // Drops a leading "./" with all its slashes, so ".//a" becomes "a". A bare "." and a leading
    // ".." stay, since no slash follows their first dot.
    if (path[0] == '.' && host::is_slash(path[1])) path += 1 + strspn(path + 1, "/\\");

    SV* result = directory ? absolute_from(directory, path) : resolved(path);
    if (!result) return call.give_nothing();
    // Without arguments the result is the current directory, which is tainted just as in sys_cwd.
    if (!call.count()) taint_value(result);
    result->taint_if_needed();
    call.give(result);
}

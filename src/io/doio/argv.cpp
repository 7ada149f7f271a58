// The argument files that `<>` reads in turn, and editing them in place.
//
// To edit a file is to rename it to its backup, read that, and write a new file under the old name. A file that
// cannot be edited is left, or put back, as it was.
#include <unistd.h>

#include <tuple>

#include "io/op_support.h"

GV* VK_argvgv;
GV* VK_argvoutgv;
AV* VK_argvout_stack;
char* VK_inplace;
char* VK_oldname;
int VK_lastfd = -1;
mode_t VK_filemode;

// For the message, should the file that is being written not be completed. Made by the first edit.
struct EditedFile {
    char name[PATH_MAX];
    char backup[PATH_MAX];
};
static EditedFile* edited_file;
// The edit goes on with the next file, but the program must not end as if all was written.
static bool edit_left_incomplete;

bool take_incomplete_edit() { return std::exchange(edit_left_incomplete, false); }

static bool open_as_written(GV* gv, std::string_view text) {
    return Vesk_do_openn(gv, text.data(), text.size(), false, 0, 0, nullptr, nullptr, 0);
}

static bool open_file(GV* gv, std::string_view name, int open_flags = O_RDONLY, int permissions = 0) {
    return Vesk_do_openn(gv, name.data(), name.size(), true, open_flags, permissions, nullptr, nullptr, 0);
}

static void select_standard_output() {
    Vesk_setdefout(find_glob("STDOUT", LOOKUP_ADD | LOOKUP_UNQUALIFIED, SvType::PVIO));
}

static bool exists(const char* path) {
    struct stat status;
    return host::lstat(path, &status) == 0;
}

bool start_with_standard_input(GV* gv) {
    IO* io = gv->io();
    if (!io->has_io_flag(IoFlag::ARGV_FIRST) || gv->ensure_av()->size() > 0) return false;
    io->lines() = 0;
    io->clear_io_flags(IoFlag::ARGV_FIRST);
    open_as_written(gv, "-");
    target_text("-", false, gv->ensure_sv());
    return true;
}

// ---- Editing in place

static SV* backup_name_for(std::string_view name) {
    std::string_view pattern = VK_inplace;
    if (pattern.empty() || pattern == "*") Vesk_croak("Can't do inplace edit without backup");
    SV* backup = mortal_string(pattern.find('*') == pattern.npos ? name : "");
    for (const char& c : pattern) backup->append(c == '*' ? name : std::string_view(&c, 1));
    return backup;
}

static void warn_not_regular(const char* name) {
    Vesk_ck_warner_d(WARN_INPLACE, "Can't do inplace edit: %s is not a regular file", name);
}

static bool move_to_backup(const char* name, const char* backup) {
    const char* reason = nullptr;
    if (host::rename(name, backup) < 0) {
        reason = strerror(errno);
    } else if (exists(name)) {
        reason = "they are the same file";
    }
    if (reason) Vesk_ck_warner_d(WARN_INPLACE, "Can't rename %s to %s: %s, skipping file", name, backup, reason);
    return !reason;
}

static void direct_output_to_new_file(const struct stat& original) {
    Vesk_setdefout(VK_argvoutgv);
    VK_filemode = original.st_mode;
    VK_lastfd = Vesk_VeskIO_fileno(VK_argvoutgv->io()->ifp());
    os2_fstat(VK_lastfd, &VK_statbuf);
    fchmod(VK_lastfd, VK_filemode & ALLPERMS);
    if (original.st_uid != VK_statbuf.st_uid || original.st_gid != VK_statbuf.st_gid) {
        std::ignore = fchown(VK_lastfd, original.st_uid, original.st_gid);
    }
}

// The handle has just been opened on the file. False when it has been closed again, after a warning.
static bool start_editing(GV* gv, const char* name) {
    check_taint("inplace open");
    if (strcmp(name, "-") == 0) {
        select_standard_output();
        return true;
    }
    struct stat original = VK_statbuf;
    Vesk_do_close(gv, false);
    if (!S_ISREG(original.st_mode)) {
        warn_not_regular(name);
        return false;
    }
    const char* backup = backup_name_for(name)->pv();
    if (!move_to_backup(name, backup)) return false;

    errno = 0;
    if (!open_file(gv, backup) || !open_file(VK_argvoutgv, name, O_WRONLY | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR)) {
        int error = errno;
        Vesk_do_close(gv, false);
        if (!exists(name)) host::rename(backup, name);
        Vesk_ck_warner_d(WARN_INPLACE, "Can't do inplace edit on %s: %s", name, strerror(error));
        return false;
    }
    if (!edited_file) edited_file = allocate<EditedFile>();
    snprintf(edited_file->name, sizeof edited_file->name, "%s", name);
    snprintf(edited_file->backup, sizeof edited_file->backup, "%s", backup);
    direct_output_to_new_file(original);
    return true;
}

static void finish_editing() {
    VeskIO* output = input_of(io_of(VK_argvoutgv));
    // Writing takes the set-id bits away, so they are applied again after the last of it.
    if (output && (VK_filemode & (S_ISUID | S_ISGID))) {
        Vesk_VeskIO_flush(output);
        if (VK_lastfd == Vesk_VeskIO_fileno(output)) fchmod(VK_lastfd, VK_filemode & ALLPERMS);
    }
    VK_lastfd = -1;
    VK_filemode = 0;
    if (!VK_inplace || !output) return;

    // Reading to the end has cleared errno, so an earlier write's error is the one that its descriptor remembers.
    int earlier_error = error_number_of(output);
    errno = 0;
    if (Vesk_do_close(VK_argvoutgv, false)) return;
    edit_left_incomplete = true;
    int error = errno ? errno : earlier_error ? earlier_error : EIO;
    Vesk_ck_warner_d(WARN_INPLACE, "Can't complete inplace edit of %s: %s, the original is in %s",
                     edited_file ? edited_file->name : "", strerror(error), edited_file ? edited_file->backup : "");
}

static void restore_default_output(const IO* io) {
    if (!io || !io->has_io_flag(IoFlag::ARGV_LIST) || !VK_argvout_stack || VK_argvout_stack->size() == 0) {
        return select_standard_output();
    }
    SV* saved = Vesk_av_pop(VK_argvout_stack);
    Vesk_setdefout(saved->as<GV>());
    release(saved);
}

// ---- The next file

static void warn_not_opened(std::string_view name) {
    if (!Vesk_ckwarn_d(WARN_INPLACE)) return;
    int error = errno;
    if (os2_stat(checked_path(name), &VK_statbuf) == 0 && !S_ISREG(VK_statbuf.st_mode)) {
        warn_not_regular(name.data());
    } else {
        Vesk_warner(WARN_INPLACE, "Can't open %s: %s", name.data(), strerror(error));
    }
}

static bool open_argument(GV* gv, SV* argument) {
    SV* current = gv->ensure_sv();
    current->assign(argument);
    std::string_view text = with_set_magic(current)->text();
    VK_oldname = const_cast<char*>(text.data());

    std::string_view name = mortal_string(text)->pv_view();
    if (VK_inplace ? open_file(gv, name) : open_as_written(gv, name))
        return !VK_inplace || start_editing(gv, name.data());
    warn_not_opened(name);
    return false;
}

VeskIO* Vesk_nextargv(GV* gv) {
    if (!VK_argvoutgv) VK_argvoutgv = find_glob("ARGVOUT", LOOKUP_ADD | LOOKUP_UNQUALIFIED, SvType::PVIO);
    IO* io = io_of(gv);
    if (io && io->has_io_flag(IoFlag::ARGV_LIST) && io->has_io_flag(IoFlag::ARGV_FIRST)) {
        io->clear_io_flags(IoFlag::ARGV_FIRST);
        if (VK_inplace) Vesk_av_create_and_push(&VK_argvout_stack, retain(VK_defoutgv));
    }
    finish_editing();
    if (!gv->av()) return nullptr;

    while (gv->av() && gv->av()->size() > 0) {
        SV* argument = Vesk_av_shift(gv->av());
        push_temporary(argument);
        if (open_argument(gv, argument)) return gv->io()->ifp();
    }
    io = io_of(gv);
    if (io && io->has_io_flag(IoFlag::ARGV_LIST)) io->set_io_flags(IoFlag::ARGV_FIRST);
    if (VK_inplace) restore_default_output(io);
    return nullptr;
}

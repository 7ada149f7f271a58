// Ops that change the file system or the process's place in it, and those that apply one action to a whole list.
#include <sys/time.h>
#include <unistd.h>

#include <csignal>

#include "io/op_support.h"

// ---- One action for a list

static void check_list_taint(I32 op_type) { check_taint(VK_op_name[op_type]); }

// How many of the files the action succeeded for. A file is a handle or a name.
template <class OnDescriptor, class OnPath>
static I32 apply_to_files(I32 op_type, std::span<SV*> files, OnDescriptor on_descriptor, OnPath on_path) {
    return std::ranges::count_if(files, [&](SV* file) {
        file = or_undef(file);
        file->get_magic();
        GV* gv = glob_in(file);
        const char* path = gv ? nullptr : path_of(file, CONV_NONE);
        check_list_taint(op_type);
        return (gv ? on_descriptor(Vesk_VeskIO_fileno(input_of(io_of(gv)))) : on_path(path)) == 0;
    });
}

static I32 change_owners(std::span<SV*> items) {
    if (items.size() < 3) return 0;
    uid_t owner = or_undef(items[0])->integer();
    gid_t group = or_undef(items[1])->integer();
    return apply_to_files(
        OP_CHOWN, items.subspan(2), [=](int fd) { return fchown(fd, owner, group); },
        [=](const char* path) { return host::chown(path, owner, group); });
}

static I32 change_modes(std::span<SV*> items) {
    if (items.empty()) return 0;
    int mode = or_undef(items[0])->integer();
    return apply_to_files(
        OP_CHMOD, items.subspan(1), [=](int fd) { return fchmod(fd, mode & ALLPERMS); },
        [=](const char* path) { return os2_chmod(path, mode); });
}

static I32 change_times(std::span<SV*> items) {
    if (items.size() < 3) return 0;
    timeval given[2] = {};
    bool to_now = items[0] == &VK_sv_undef && items[1] == &VK_sv_undef;
    for (int i = 0; i < 2 && !to_now; i++) given[i].tv_sec = to_file_offset(or_undef(items[i])->number());
    const timeval* times = to_now ? nullptr : given;
    return apply_to_files(
        OP_UTIME, items.subspan(2), [=](int fd) { return futimes(fd, times); },
        [=](const char* path) { return host::utimes(path, times); });
}

static bool remove_file(SV* name) {
    const char* path = path_of(or_undef(name));
    check_list_taint(OP_UNLINK);
    // The superuser might be allowed to unlink a directory.
    if (geteuid() == 0 && !VK_unsafe && (host::lstat(path, &VK_statbuf) < 0 || S_ISDIR(VK_statbuf.st_mode)))
        return false;
    return host::unlink(path) == 0;
}

static IV signal_number(SV* signal) {
    std::string_view name = signal->text();
    if (name.empty() || !is_alpha(name.front())) return signal->integer(CONV_NONE);
    if (name.starts_with("SIG")) name.remove_prefix(3);
    I32 number = Vesk_whichsig_pvn(name.data(), name.size());
    if (number < 0) Vesk_croak("Unrecognized signal name \"%-p\"", signal);
    return number;
}

static I32 signal_processes(std::span<SV*> items) {
    if (items.empty()) return 0;
    IV signal = signal_number(or_undef(items[0]));
    I32 signalled = std::ranges::count_if(items.subspan(1), [=](SV* process) {
        process = or_undef(process);
        process->get_magic();
        if (!process->has(SvFlag::pIOK | SvFlag::pNOK) && !Vesk_looks_like_number(process)) {
            Vesk_croak("Can't kill a non-numeric process ID");
        }
        pid_t pid = process->integer(CONV_NONE);
        check_list_taint(OP_KILL);
        return (signal < 0 ? killpg(pid, -std::max(signal, -IV_MAX)) : kill(pid, signal)) == 0;
    });
    check_signals();
    return signalled;
}

I32 Vesk_apply(I32 op_type, SV** mark, SV** last) {
    std::span<SV*> items(mark + 1, last + 1);
    if (VK_tainting && std::ranges::any_of(items, [](SV* item) { return item && is_tainted(item); })) {
        taint_expression();
        check_list_taint(op_type);
    }
    switch (op_type) {
        case OP_CHOWN: return change_owners(items);
        case OP_CHMOD: return change_modes(items);
        case OP_UTIME: return change_times(items);
        case OP_UNLINK: return std::ranges::count_if(items, remove_file);
        case OP_KILL: return signal_processes(items);
        default: return 0;
    }
}

OP* Vesk_pp_chown() {
    Stack stack;
    I32 mark = pop_mark();
    I32 count = Vesk_apply(VK_op->type, VK_stack_base + mark, stack.sp);
    return stack.finish_list(mark, target_integer(count));
}

// ---- The working directory

static int change_to_handle(GV* gv) {
    check_taint("chdir");
    IO* io = io_of(gv);
    if (io && io->dirp()) return fchdir(dirfd(io->dirp()));
    VeskIO* f = require_open(gv);
    return f ? fchdir(Vesk_VeskIO_fileno(f)) : -1;
}

static SV* home_directory() {
    HV* environment = VK_envgv->ensure_hv();
    SV* home = environment->fetch("HOME");
    return home ? home : environment->fetch("LOGDIR");
}

static int change_directory(SV* operand) {
    std::string_view name;
    if (operand && VK_op->has(OpFlag::SPECIAL)) return change_to_handle(Vesk_gv_fetchsv(operand, 0, SvType::PVIO));
    if (operand) {
        operand->get_magic();
        if (GV* gv = glob_in(operand)) return change_to_handle(gv);
        name = operand->text(CONV_NONE);
    }
    SV* home = name.empty() ? home_directory() : nullptr;
    if (home && operand) Vesk_ck_warner_d(WARN_DEPRECATED, "Use of chdir('') or chdir(undef) as chdir() is deprecated");
    if (home) name = home->text();
    check_taint("chdir");
    return home || !name.empty() ? host::chdir(checked_path(name)) : -1;
}

OP* Vesk_pp_chdir() {
    Stack stack;
    int result = change_directory(pop_optional(stack));
    return stack.finish_push(target_success(result));
}

OP* Vesk_pp_chroot() {
    Stack stack;
    const char* path = path_of(pop_value(stack));
    check_taint("chroot");
    return stack.finish_push(target_success(host::chroot(path)));
}

// ---- Names

static OP* run_with_two_names(const char* operation, int (*call)(const char*, const char*)) {
    Stack stack;
    // A copy, which fetching the other name cannot change.
    const char* new_name = path_of(mortal_string(pop_value(stack)->text()));
    const char* old_name = path_of(pop_value(stack));
    check_taint(operation);
    return stack.finish_push(target_success(call(old_name, new_name)));
}

OP* Vesk_pp_rename() { return run_with_two_names("rename", host::rename); }

OP* Vesk_pp_link() {
    if (VK_op->is(OP_LINK)) Vesk_die(VK_no_func, "link");
    return run_with_two_names("symlink", host::symlink);
}

OP* Vesk_pp_readlink() {
    Stack stack;
    char target[PATH_MAX];
    taint_expression();
    ssize_t length = host::readlink(path_of(pop_value(stack)), target, sizeof target);
    return stack.finish_push(length < 0 ? &VK_sv_undef : target_text({target, static_cast<size_t>(length)}));
}

static const char* directory_path(SV* operand) {
    std::string_view name = path_of(operand);
    if (!name.ends_with('/')) return name.data();
    while (name.size() > 1 && name.ends_with('/')) name.remove_suffix(1);
    return mortal_string(name)->pv();
}

OP* Vesk_pp_mkdir() {
    Stack stack;
    SV* given_mode = pop_optional(stack, 2);
    if (given_mode) given_mode->get_magic();
    int mode = given_mode && given_mode->is_defined() ? given_mode->integer(CONV_NONE) : ACCESSPERMS;
    const char* path = directory_path(pop_value(stack));
    check_taint("mkdir");
    return stack.finish_push(target_success(my_mkdir(path, mode)));
}

OP* Vesk_pp_rmdir() {
    Stack stack;
    const char* path = directory_path(pop_value(stack));
    check_taint("rmdir");
    return stack.finish_push(target_success(my_rmdir(path)));
}

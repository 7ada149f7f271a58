// The stat cache, and the stat and lstat ops.
#include "io/pp_sys/status.h"

struct stat VK_statcache;
I32 VK_laststatval = -1;
U16 VK_laststype = OP_STAT;
SV* VK_statgv;
SV* VK_statname;

void remember_stat_handle(SV* handle) {
    VK_laststype = OP_STAT;
    VK_statgv = handle;
    VK_statname->set_text("");
}

const char* remember_stat_name(SV* name, OpType kind) {
    if (name != VK_statname) VK_statname->set_text(name->text(CONV_NONE));
    VK_laststype = kind;
    VK_statgv = nullptr;
    return checked_path(VK_statname->pv_view());
}

static I32 stat_handle(SV* handle) {
    if (handle == VK_defgv) return VK_laststatval;
    remember_stat_handle(handle);
    IO* io = io_of_handle(handle);
    if (io && (io->ifp() || io->dirp())) {
        int fd = io->ifp() ? Vesk_VeskIO_fileno(io->ifp()) : Vesk_my_dirfd(io->dirp());
        return VK_laststatval = os2_fstat(fd, &VK_statcache);
    }
    VK_laststatval = -1;
    report_unusable(glob_of_handle(handle));
    return -1;
}

static I32 stat_name(SV* name, OpType kind, const char* operation) {
    const char* path = remember_stat_name(name, kind);
    I32 result = VK_laststatval = kind == OP_LSTAT ? host::lstat(path, &VK_statcache) : os2_stat(path, &VK_statcache);
    if (result < 0) warn_of_newline(VK_statname->pv_view(), operation);
    return result;
}

I32 Vesk_my_stat_flags(U32 flags) {
    if (GV* gv = handle_in_op()) return stat_handle(gv);
    SV* operand = take_test_operand();
    if (reuses_stat()) return VK_laststatval;
    if (flags & CONV_GET_MAGIC) operand->get_magic();
    SV* handle = handle_in(operand);
    return handle ? stat_handle(handle) : stat_name(operand, OP_STAT, "stat");
}

I32 Vesk_my_lstat_flags(U32 flags) {
    if (GV* gv = handle_in_op(); gv && gv != VK_defgv) {
        VK_laststatval = -1;
        Vesk_ck_warner(WARN_IO, "Use of -l on filehandle %2p", name_of(gv));
        return -1;
    }
    if (SV* operand = handle_in_op() ? nullptr : take_test_operand(); operand && !reuses_stat()) {
        if (flags & CONV_GET_MAGIC) operand->get_magic();
        return stat_name(operand, OP_LSTAT, "lstat");
    }
    if (VK_laststype != OP_LSTAT) Vesk_croak("The stat preceding -l _ wasn't an lstat");
    return VK_laststatval;
}

bool Vesk_cando(mode_t bits, bool, const struct stat* status) { return status->st_mode & bits; }

static void check_lstat_of_handle(SV* handle) {
    if (handle == VK_defgv) {
        if (VK_laststype != OP_LSTAT) Vesk_croak("The stat preceding lstat() wasn't an lstat");
        return;
    }
    GV* gv = glob_of_handle(handle);
    Vesk_ck_warner(WARN_IO, "lstat() on filehandle%s%-p", gv ? " " : "",
                   gv ? mortal(Vesk_newSVhek(name_of(gv))) : &VK_sv_no);
}

static void push_status(Stack& stack, const struct stat& status) {
    auto number = [](auto value) { return mortal_number(static_cast<NV>(value)); };
    for (SV* field :
         {mortal_integer(static_cast<IV>(status.st_dev)), number(status.st_ino), mortal_unsigned(status.st_mode),
          mortal_unsigned(status.st_nlink), mortal_unsigned(status.st_uid), mortal_unsigned(status.st_gid),
          mortal_integer(static_cast<IV>(status.st_rdev)), number(status.st_size), number(status.st_atime),
          number(status.st_mtime), number(status.st_ctime), mortal_unsigned(status.st_blksize),
          status.st_blocks > UV_MAX ? number(status.st_blocks) : mortal_unsigned(status.st_blocks)}) {
        stack.push(field);
    }
}

OP* Vesk_pp_stat() {
    Stack stack;
    SV* operand = handle_in_op() ? handle_in_op() : pop_value(stack);
    if (!handle_in_op()) operand->get_magic();
    SV* handle = handle_in(operand);
    if (handle && VK_op->is(OP_LSTAT)) check_lstat_of_handle(handle);
    bool found = (handle ? stat_handle(handle) : stat_name(operand, VK_op->type, "stat")) >= 0;

    Gimme gimme = VK_op->gimme();
    if (gimme == GIMME_SCALAR) stack.push(boolean_sv(found));
    if (gimme == GIMME_LIST && found) push_status(stack, VK_statcache);
    return stack.finish();
}

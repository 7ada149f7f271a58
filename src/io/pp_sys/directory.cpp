// Directory handles.
#include <utility>

#include "io/op_support.h"

static OP* fail(Stack& stack) {
    ensure_errno();
    return stack.finish_push(&VK_sv_undef);
}

// The handle when it is open on a directory; null after the warning.
static IO* open_directory_of(GV* gv, const char* warning) {
    IO* io = ensure_io(gv);
    if (io->dirp()) return io;
    Vesk_ck_warner(WARN_IO, warning, name_of(gv));
    return nullptr;
}

OP* Vesk_pp_open_dir() {
    Stack stack;
    SV* name = pop_value(stack);
    GV* gv = pop_handle(stack);
    if (IO* io = ensure_io(gv); io->ifp() || io->ofp()) {
        Vesk_ck_warner_d(warn_categories(WARN_IO, WARN_DEPRECATED), "Opening filehandle %2p also as a directory",
                         name_of(gv));
    }
    const char* path = path_of(name);
    DIR*& directory = ensure_io(gv)->dirp();
    if (directory) closedir(directory);
    directory = host::opendir(path);
    return directory ? stack.finish_push(&VK_sv_yes) : fail(stack);
}

static SV* next_entry(IO* io) {
    dirent* entry = readdir(io->dirp());
    if (!entry) return nullptr;
    SV* name = mortal_string(entry->d_name);
    if (!io->has_io_flag(IoFlag::UNTAINTED)) taint_value(name);
    return name;
}

OP* Vesk_pp_readdir() {
    Stack stack;
    IO* io = open_directory_of(pop_handle(stack), "readdir() attempted on invalid dirhandle %2p");
    if (VK_op->gimme() != GIMME_LIST) {
        SV* name = io ? next_entry(io) : nullptr;
        return name ? stack.finish_push(name) : fail(stack);
    }
    if (!io) ensure_errno();
    while (SV* name = io ? next_entry(io) : nullptr) stack.push(name);
    return stack.finish();
}

OP* Vesk_pp_telldir() {
    Stack stack;
    IO* io = open_directory_of(pop_handle(stack), "telldir() attempted on invalid dirhandle %2p");
    return io ? stack.finish_push(target_integer(telldir(io->dirp()))) : fail(stack);
}

OP* Vesk_pp_seekdir() {
    Stack stack;
    IV position = pop_integer(stack);
    IO* io = open_directory_of(pop_handle(stack), "seekdir() attempted on invalid dirhandle %2p");
    if (!io) return fail(stack);
    seekdir(io->dirp(), position);
    return stack.finish_push(&VK_sv_yes);
}

OP* Vesk_pp_rewinddir() {
    Stack stack;
    IO* io = open_directory_of(pop_handle(stack), "rewinddir() attempted on invalid dirhandle %2p");
    if (!io) return fail(stack);
    rewinddir(io->dirp());
    return stack.finish_push(&VK_sv_yes);
}

OP* Vesk_pp_closedir() {
    Stack stack;
    IO* io = open_directory_of(pop_handle(stack), "closedir() attempted on invalid dirhandle %2p");
    return io && closedir(std::exchange(io->dirp(), nullptr)) >= 0 ? stack.finish_push(&VK_sv_yes) : fail(stack);
}

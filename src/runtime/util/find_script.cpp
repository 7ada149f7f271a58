// Finding a script in the current directory or along PATH, with the extensions that scripts have on this system.
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "runtime/internal.h"

// Turns a script's name into a path that is allocated for the caller. Vesk_find_script tries the
// name as it stands, and search_path then walks the elements of PATH if the name has no slash.
// Each probe overwrites the same path buffer and VK_statbuf, so a result must be used or copied
// before the next one.
static const char* const DEFAULT_EXTENSIONS[] = {".cmd", ".btm", ".bat", ".vk", nullptr};
static const char* const NO_EXTENSIONS[] = {nullptr};

namespace {

struct ScriptSearch {
    const char* name;
    const char* const* extensions;
    char path[PATH_MAX];

    bool exists_with(std::string_view directory, const char* extension) {
        bool needs_slash = !directory.empty() && !host::is_slash(directory.back());
        // snprintf returns the length that it needed, so a value of at least the buffer's size
        // means a truncated path, which is refused before the stat.
        size_t length = snprintf(path, sizeof path, "%.*s%s%s%s", static_cast<int>(directory.size()), directory.data(),
                                 needs_slash ? "/" : "", name, extension);
        return length < sizeof path && os2_stat(path, &VK_statbuf) == 0 && !S_ISDIR(VK_statbuf.st_mode);
    }

    // On success `path` and VK_statbuf describe the file.
    bool look_in(std::string_view directory) {
        if (exists_with(directory, "")) return true;
        for (const char* const* extension = extensions; *extension; extension++) {
            if (exists_with(directory, *extension)) return true;
        }
        return false;
    }
};

}  // namespace

static bool has_one_of(const char* name, const char* const* extensions) {
    // Only what follows the last dot counts: "a.bat.txt" is compared as ".txt".
    const char* dot = strrchr(name, '.');
    for (; dot && *extensions; extensions++) {
        if (strcmp(dot, *extensions) == 0) return true;
    }
    return false;
}

static char* search_path(ScriptSearch& search, const char* list, I32 flags) {
    SV* unusable = nullptr;
    // At the last element `end` is on the closing null, so the list stops there and is not stepped
    // past it.
    for (const char* end; *list; list = *end ? end + 1 : end) {
        end = host::path_element_end(list);
        if (!search.look_in({list, end})) continue;
        if (S_ISREG(VK_statbuf.st_mode) && Vesk_cando(S_IRUSR, true, &VK_statbuf)) return Vesk_savepv(search.path);
        // The first file that cannot be run is remembered for the error message, while the search
        // goes on for one that can.
        if (!unusable) unusable = mortal_string(search.path);
    }
    if (!(flags & FIND_SCRIPT_CROAK)) return nullptr;
    Vesk_croak("Can't %s %s%s%s", unusable ? "execute" : "find", unusable ? unusable->pv() : search.name,
               unusable ? "" : " on PATH", "");
}

char* Vesk_find_script(const char* name, bool search, const char* const* extensions, I32 flags) {
    if (!search || strcmp(name, "-") == 0) return Vesk_savepv(name);
    if (!extensions) extensions = DEFAULT_EXTENSIONS;

    // A name that already has an extension gets no second one: "run.bat" is not tried as
    // "run.bat.cmd".
    ScriptSearch candidates{name, has_one_of(name, extensions) ? NO_EXTENSIONS : extensions};
    if (candidates.look_in("")) return Vesk_savepv(candidates.path);
    const char* list = getenv("PATH");
    return list && !strpbrk(name, "/\\") ? search_path(candidates, list, flags) : Vesk_savepv(name);
}

// @INC: the directories where modules are looked for.
#include <cstdlib>

#include "engine/vesk/startup.h"

// Builds @INC in search order: the user's directories, the built-in ones, the older-release
// subdirectories of both, and the current directory last. S_build_include_path fixes that order,
// and S_add_include_dir expands one directory into a block of entries, following the order of this
// table and ending with the directory itself. Subdirectories are added only if they exist on disk,
// the directory itself without a check.
static constexpr struct {
    U32 kind;
    const char* suffix;
} SUBDIRECTORIES[] = {
    {Include::THIS_RELEASE, "/5.16.3/os2"},   {Include::THIS_RELEASE, "/5.16.3"},
    {Include::OLDER_RELEASES, "/5.16.0/os2"}, {Include::OLDER_RELEASES, "/5.16.0"},
    {Include::ARCHITECTURE, "/os2"},
};

static constexpr const char* BUILT_IN_DIRECTORIES[] = {
    "u:/vesk5/lib/site_vesk/5.16.3/os2",
    "u:/vesk5/lib/site_vesk/5.16.3",
    "u:/vesk5/lib/5.16.3/os2",
    "u:/vesk5/lib/5.16.3",
};

// An unchanged pointer keeps the given length, because the view may be a piece of a longer list; a
// new one is measured up to its terminating zero.
static std::string_view S_relocate_lib_dir(std::string_view directory) {
    const char* relocated = vesklib_mangle(directory.data(), directory.size());
    return relocated == directory.data() ? directory : relocated;
}

static void S_push_dir_if_exists(AV* directories, std::string_view stem, const char* suffix) {
    SV* candidate = mortal_string(stem);
    candidate->append(suffix);
    struct stat status;
    if (os2_stat(candidate->pv(), &status) == 0 && S_ISDIR(status.st_mode))
        Vesk_av_push(directories, Vesk_newSVsv(candidate));
}

void S_add_include_dir(std::string_view directory, U32 flags) {
    directory = S_relocate_lib_dir(directory);
    AV* found = mortal(new_array());
    for (auto [kind, suffix] : SUBDIRECTORIES) {
        if (flags & kind) S_push_dir_if_exists(found, directory, suffix);
    }
    if (!(flags & Include::NOT_ITSELF)) Vesk_av_push(found, new_string(directory));

    AV* path = VK_incgv->ensure_av();
    I32 index = flags & Include::AT_FRONT ? 0 : path->size();
    // Makes room for the whole block first, so that it keeps its own order at the front.
    if (flags & Include::AT_FRONT) Vesk_av_unshift(path, found->size());
    for (SV* entry : found->elements()) Vesk_av_store(path, index++, retain(entry));
}

static void S_add_include_path_list(std::string_view list, U32 flags) {
    while (!list.empty()) {
        std::string_view directory = list.substr(0, list.find(';'));
        if (!directory.empty()) S_add_include_dir(directory, flags);
        // The separator goes too, except after the last piece, which has none: "a;b" loses 2
        // characters, then 1.
        list.remove_prefix(std::min(directory.size() + 1, list.size()));
    }
}

// Under taint checks, nothing that the user controls may say where code comes from.
void S_build_include_path() {
    const char* versioned = getenv("VESK5LIB");
    const char* users = VK_tainting ? nullptr : versioned ? versioned : getenv("VESKLIB");
    if (users) S_add_include_path_list(users, versioned ? Include::THIS_RELEASE | Include::ARCHITECTURE : 0);
    for (const char* directory : BUILT_IN_DIRECTORIES) S_add_include_dir(directory, 0);
    // The second pass leaves out the directories themselves, which the first has already added.
    if (users) S_add_include_path_list(users, Include::OLDER_RELEASES | Include::NOT_ITSELF);
    S_add_include_dir("u:/vesk5/lib/site_vesk", Include::OLDER_RELEASES);
    if (!VK_tainting) S_add_include_dir(".", 0);
}

// Modules: a handle is the dynamic linker's record of a shared object, or the address of a system DLL's.
#include "vesk/host/modules.h"

#include <dlfcn.h>
#include <link.h>
#include <strings.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>

#include "host/system_dlls.h"
#include "vesk/host/files.h"

namespace host {

// Resolves names, entry points and addresses for two kinds of module: entries of the system_dlls()
// table and shared objects on the dynamic linker's list. A handle is a bare pointer, so the
// functions that take one first match it against the table, then against the list, and a number
// found in neither ends as BAD_HANDLE. Loading picks the kind by the translated name: without a
// slash it is looked up in the table, with one it goes to dlopen. The program's name and the
// library directory are worked out once and kept for the life of the process.
static const SystemDll* as_system_dll(Module module) {
    for (const SystemDll& dll : system_dlls()) {
        if (&dll == module) return &dll;
    }
    return nullptr;
}

// Handles come from scripts as numbers, so none is believed until it is found among the loaded objects.
static link_map* as_shared_object(Module module) {
    for (auto object = static_cast<link_map*>(program_module()); object; object = object->l_next) {
        if (object == module) return object;
    }
    return nullptr;
}

// snprintf returns the length the whole name needs, without the terminator. With size 4, "abc"
// fits (3 < 4), while "abcd" leaves "abc" in the buffer and gives BUFFER_TOO_SMALL.
static Status copy_name(char* buffer, size_t size, const char* name) {
    return static_cast<size_t>(snprintf(buffer, size, "%s", name)) < size ? Error::NONE : Error::BUFFER_TOO_SMALL;
}

// The linker's list begins with the program itself, which makes this both its handle and the start
// of the walk in as_shared_object.
Module program_module() { return _r_debug.r_map; }

// The program's file does not change while it runs, and several parts of a start ask for its name.
static const char* read_executable_name() {
    char name[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", name, sizeof name);
    // readlink adds no terminator and cuts silently, so a result that fills the buffer may be
    // incomplete and also leaves no room for the null.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof name) return nullptr;
    name[length] = '\0';
    return strdup(name);
}

bool executable_name(char* buffer, size_t size) {
    // Runs on the first call only. A failure is kept too: the name then stays null and every later
    // call returns false.
    static const char* const name = read_executable_name();
    if (!name || strlen(name) >= size) return false;
    strcpy(buffer, name);
    return true;
}

static bool is_the_program(const char* path) {
    char program[PATH_MAX];
    return executable_name(program, sizeof program) && strcmp(program, path) == 0;
}

static Status load_system_dll(char* failure, size_t failure_size, const char* name, Module* module) {
    for (const SystemDll& dll : system_dlls()) {
        if (strcasecmp(dll.name, name) != 0) continue;
        *module = const_cast<SystemDll*>(&dll);
        return Error::NONE;
    }
    if (failure) copy_name(failure, failure_size, name);
    return Error::MODULE_NOT_FOUND;
}

Status load_module(char* failure, size_t failure_size, const char* name, Module* module) {
    NativePath path(name);
    if (!strchr(path.c_str(), '/')) return load_system_dll(failure, failure_size, name, module);

    // A null name makes dlopen return the running program, which it would refuse to load as a
    // library from its file. RTLD_NOW binds all symbols here, so a missing one fails the load and
    // not a later call.
    Module loaded = dlopen(is_the_program(path.c_str()) ? nullptr : path.c_str(), RTLD_NOW);
    if (!loaded) {
        // dlerror clears the message as it returns it, so one call has to serve both the caller's
        // buffer and the test below.
        const char* reason = dlerror();
        if (failure) copy_name(failure, failure_size, reason);
        return strstr(reason, "undefined symbol") ? Error::ENTRY_NOT_FOUND : Error::MODULE_NOT_FOUND;
    }
    *module = loaded;
    return Error::NONE;
}

Status free_module(Module module) {
    // System DLLs are table entries with no load count, so there is nothing to release.
    if (as_system_dll(module)) return Error::NONE;
    return as_shared_object(module) && dlclose(module) == 0 ? Error::NONE : Error::BAD_HANDLE;
}

static void* system_entry(const SystemDll& dll, uint32_t ordinal, const char* name) {
    for (const SystemEntry& entry : dll.entries()) {
        // A named entry is found by name only, and a nameless one by ordinal only. Asking for the
        // ordinal of a named entry finds nothing.
        if (entry.name ? name && strcmp(entry.name, name) == 0 : !name && entry.ordinal == ordinal)
            return entry.address;
    }
    return nullptr;
}

// An object that came in only as another's dependency cannot be searched until it has been opened itself.
static void* shared_entry(const link_map& object, const char* name) {
    void* opened = dlopen(*object.l_name ? object.l_name : nullptr, RTLD_NOW | RTLD_NOLOAD);
    if (!opened) return nullptr;
    void* address = dlsym(opened, name);
    // Gives back just the reference taken above. The object was loaded before, so it stays, and
    // the address with it.
    dlclose(opened);
    return address;
}

Status query_entry(Module module, uint32_t ordinal, const char* name, void** address) {
    // One leading underscore is dropped: "_main" is looked up as "main", and "__x" as "_x".
    if (name && *name == '_') name++;
    if (const SystemDll* dll = as_system_dll(module)) {
        *address = system_entry(*dll, ordinal, name);
    } else if (const link_map* object = as_shared_object(module)) {
        *address = name ? shared_entry(*object, name) : nullptr;
    } else {
        return Error::BAD_HANDLE;
    }
    return *address ? Error::NONE : Error::ENTRY_NOT_FOUND;
}

Status query_entry_type(Module module, const char* name, uint32_t* type) {
    void* address;
    *type = ENTRY_32_BIT;
    return query_entry(module, 0, name, &address);
}

// The linker's name for an object may be relative to a directory that we have since left. Its origin is not.
static bool object_file_name(link_map* object, char (&name)[PATH_MAX]) {
    if (!*object->l_name) return executable_name(name, sizeof name);
    char origin[PATH_MAX];
    if (!strchr(object->l_name, '/') || dlinfo(object, RTLD_DI_ORIGIN, origin) != 0) return false;
    char path[PATH_MAX];
    // An object opened as "lib/x.so" from /a has the origin /a/lib, which gives /a/lib/x.so
    // wherever we are now. realpath needs a buffer of PATH_MAX, hence the array reference in the
    // signature.
    return snprintf(path, sizeof path, "%s/%s", origin, basename(object->l_name)) < PATH_MAX && ::realpath(path, name);
}

Status query_module_name(Module module, char* buffer, size_t size) {
    if (const SystemDll* dll = as_system_dll(module)) return copy_name(buffer, size, dll->name);
    link_map* object = as_shared_object(module);
    if (!object) return Error::BAD_HANDLE;
    char name[PATH_MAX];
    return object_file_name(object, name) ? copy_name(buffer, size, name) : Error::FILE_NOT_FOUND;
}

static link_map* object_holding(const void* address, Dl_info* info) {
    void* object;
    return dladdr1(address, info, &object, RTLD_DL_LINKMAP) ? static_cast<link_map*>(object) : nullptr;
}

Status query_module_of_address(Module* module, uint32_t* object, size_t size, char* name, uint32_t* offset,
                               const void* address) {
    Dl_info info;
    *module = object_holding(address, &info);
    if (!*module) return Error::BAD_PARAMETER;
    *object = 0;
    *offset = static_cast<const char*>(address) - static_cast<const char*>(info.dli_fbase);
    // The whole file name must fit before it is cut at its first dot: "libfoo.so.1" needs 12
    // bytes, though only "libfoo" is returned.
    Status status = copy_name(name, size, basename(info.dli_fname));
    if (!status) name[strcspn(name, ".")] = '\0';
    return status;
}

// Every start asks this, and the loader's own search for an address is quick where dladdr's is not.
static const char* find_library_directory() {
    dl_find_object found;
    link_map* object =
        _dl_find_object(reinterpret_cast<void*>(library_directory), &found) == 0 ? found.dlfo_link_map : nullptr;
    char name[PATH_MAX];
    if (!object || !object_file_name(object, name)) return "";
    *strrchr(name, '/') = '\0';
    // The name lies on the stack, and library_directory hands out the pointer for the life of the
    // process.
    const char* copy = strdup(name);
    return copy ? copy : "";
}

const char* library_directory() {
    static const char* const directory = find_library_directory();
    return directory;
}

}  // namespace host

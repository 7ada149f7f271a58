// Loading extension modules: the names of their DLLs, and the usual four calls over the kernel's loader.
#include "os2/os2.h"

using namespace os2;

static constexpr STRLEN LONGEST_STEM = 8;  // of a DLL's file name
static constexpr Status WRONG_PROCEDURE_TYPE = UV_MAX;

// The last failure, until dlerror reads it.
static Status last_failure;
static char failing_module[300];

static void* own_module;  // once find_myself has found it
static bool loaded_myself;

static U32 hash_onto(U32 hash, std::string_view text) {
    for (signed char c : text) hash = hash * 33 + c;
    return hash;
}

// Up to six characters of the innermost part, and two letters that stand for the whole name.
char* mod2fname(SV* parts) {
    constexpr U32 RELEASE_SALT = 1106;
    constexpr U32 LETTERS = 26;
    static char name[LONGEST_STEM + 1];

    if (!parts->is_reference()) Vesk_croak("Not a reference given to mod2fname");
    if (!parts->is_reference_to(SvType::PVAV)) Vesk_croak("Not array reference given to mod2fname");
    AV* list = keep_alive(parts->rv()->as<AV>());
    I32 last = list->last_index();
    if (last < 0) Vesk_croak("Empty array reference given to mod2fname");

    std::string_view innermost = or_undef(list->fetch(last))->text();
    STRLEN kept = innermost.copy(name, LONGEST_STEM - 2);
    U32 hash = hash_onto(0, innermost);
    for (I32 i = last - 1; i >= 0; i--) hash = hash_onto(hash, or_undef(list->fetch(i))->text());

    hash += RELEASE_SALT;
    name[kept] = 'A' + hash % LETTERS;
    name[kept + 1] = 'A' + hash / LETTERS % LETTERS;
    name[kept + 2] = '\0';
    return name;
}

void XS_DynaLoader_mod2fname(CV*) {
    SubCall call(1, 1, "Usage: DynaLoader::mod2fname(sv)");
    call[0]->get_magic();
    call.give_text(mod2fname(call[0]));
}

static void* load(const char* name) {
    unsigned control_word = fp_control_word();
    host::Module module = nullptr;
    if (Status status = host::load_module(failing_module, sizeof failing_module, name, &module)) last_failure = status;
    restore_fp_exception_masks(control_word);
    return module;
}

void* os2::open_system_dll(const char* name) {
    failing_module[0] = '\0';
    void* module = load(name);
    if (!module) failed(last_failure);
    return module;
}

// A failure leaves the routine busy for good: it would only fail again.
void* find_myself() {
    constexpr U32 MODULE_OF_ADDRESS = 360;
    static bool busy;
    if (busy) return nullptr;
    busy = true;

    void* kernel = open_system_dll("DOSCALLS");
    void* entry;
    if (!kernel || host::query_entry(kernel, MODULE_OF_ADDRESS, nullptr, &entry)) return nullptr;
    auto module_of_address = reinterpret_cast<decltype(host::query_module_of_address)*>(entry);
    host::Module module;
    U32 object, offset;
    char name[PATH_MAX];
    if (module_of_address(&module, &object, sizeof name, name, &offset, reinterpret_cast<void*>(os2::dlopen))) {
        return nullptr;
    }
    busy = false;
    return own_module = module;
}

static void* fail_to_load(Status status, const char* reason) {
    last_failure = status;
    strcpy(failing_module, reason);
    return nullptr;
}

static void* load_myself() {
    if (!own_module && !find_myself()) {
        return fail_to_load(host::Error::MODULE_NOT_FOUND,
                            "can't load from myself: compiled without -DDLOPEN_INITTERM");
    }
    if (loaded_myself) return own_module;

    char name[PATH_MAX];
    if (Status status = host::query_module_name(own_module, name, sizeof name)) {
        return fail_to_load(status, "can't find my DLL name by the handle");
    }
    void* module = load(name);
    if (!module) return fail_to_load(last_failure, "can't load my own DLL");
    loaded_myself = true;
    return module;
}

// Cuts a long stem in the path's last component down to what OS/2 allows. False if it is short already.
static bool shorten_stem(char* path) {
    char* base = path + (std::string_view(path).find_last_of(":/\\") + 1);
    if (!*base) return false;
    char* extension = strchrnul(base + 1, '.');
    if (extension <= base + LONGEST_STEM) return false;
    memmove(base + LONGEST_STEM, extension, strlen(extension) + 1);
    return true;
}

void* os2::dlopen(const char* name, int) {
    failing_module[0] = '\0';
    if (!name) return load_myself();

    // The path is only joined, not tidied: ".." after a symbolic link must keep its meaning.
    char path[PATH_MAX];
    char directory[PATH_MAX] = "";
    if (!host::is_rooted(name) && host::absolute_path(directory, sizeof directory, ".") < 0) strcpy(directory, ".");
    if (snprintf(path, sizeof path, "%s%s%s", directory, *directory ? "/" : "", name) >= PATH_MAX) {
        return fail_to_load(host::Error::NAME_TOO_LONG, "");
    }
    if (void* module = load(path)) return module;
    if (!shorten_stem(path)) return nullptr;

    // Should this fail too, it is the first failure that explains why.
    unsigned control_word = fp_control_word();
    host::Module module = nullptr;
    host::load_module(nullptr, 0, path, &module);
    restore_fp_exception_masks(control_word);
    return module;
}

void* os2::dlsym(void* module, const char* name) {
    failing_module[0] = '\0';
    void* address;
    if (Status status = host::query_entry(module, 0, name, &address)) {
        last_failure = status;
        return nullptr;
    }
    U32 type;
    if (host::query_entry_type(module, name, &type) || type != host::ENTRY_32_BIT) {
        last_failure = WRONG_PROCEDURE_TYPE;
        return nullptr;
    }
    return address;
}

char* os2::dlerror() {
    static char message[704];  // holds the longest error text and the longest module name together
    if (!last_failure) return nullptr;
    char* end = stpcpy(message, last_failure == WRONG_PROCEDURE_TYPE ? "Wrong procedure type" : os2error(last_failure));
    if (*failing_module) sprintf(end, ", possible problematic module: '%s'", failing_module);
    last_failure = host::Error::NONE;
    return message;
}

int os2::dlclose(void* module) {
    Status status = host::free_module(module);
    if (!status) return 0;
    fail_to_load(status, "");
    return 2;
}

// The process environment, and the magic that keeps it in step with %ENV.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "runtime/internal.h"

// Changes the process environment through the C library or, when VK_use_safe_putenv is off, in a
// vector allocated here whose strings are freed one by one. Vesk_my_setenv and Vesk_my_clearenv
// choose between the two, and the magic functions turn changes to %ENV into calls of them. In the
// second mode a vector that is not our own is replaced before anything in it is changed.
char** VK_origenviron;
bool VK_use_safe_putenv = true;

// The vector that we made, all of whose strings are ours to free. Anybody's putenv may replace it with another.
static char** own_environment;

static bool owns_environment() { return environ && environ == own_environment && environ != VK_origenviron; }

static char* new_entry(std::string_view name, std::string_view value) {
    // The two extra bytes are for the equals sign and the closing null: "A" and "bc" take 1 + 2 +
    // 2 = 5.
    char* entry = static_cast<char*>(Vesk_safesysmalloc(checked_add(name.size() + 2, value.size())));
    char* end = entry + name.copy(entry, name.size());
    *end++ = '=';
    end[value.copy(end, value.size())] = '\0';
    return entry;
}

static size_t count_entries() {
    size_t count = 0;
    while (environ && environ[count]) count++;
    return count;
}

static void resize_environment(char** vector, size_t entries) {
    own_environment = static_cast<char**>(Vesk_safesysrealloc(vector, checked_multiply(entries + 1, sizeof(char*))));
    own_environment[entries] = nullptr;
}

static void take_over_environment() {
    size_t count = count_entries();
    resize_environment(nullptr, count);
    // The strings are copied too, since each is later passed to free, which the inherited ones
    // could not be.
    for (size_t i = 0; i < count; i++) own_environment[i] = Vesk_savesharedpv(environ[i]);
    environ = own_environment;
}

// The index of the variable's entry, or that of the closing null.
static size_t index_of(std::string_view name) {
    // The byte after the prefix must be an equals sign, or a search for PATH would stop at
    // PATHEXT.
    size_t i = 0;
    while (environ[i] && (strncmp(environ[i], name.data(), name.size()) != 0 || environ[i][name.size()] != '=')) i++;
    return i;
}

void Vesk_my_setenv(const char* name, const char* value) {
    if (VK_use_safe_putenv) {
        // putenv keeps the pointer that it is given, so the new entry must not be freed here.
        value ? putenv(new_entry(name, value)) : unsetenv(name);
        return;
    }
    if (!owns_environment()) take_over_environment();
    size_t i = index_of(name);
    char* old = environ[i];
    if (!value) {
        // Later pointers move down by one, the closing null with them. For an unknown name the
        // loop ends at once.
        for (; environ[i]; i++) environ[i] = environ[i + 1];
    } else {
        // The entry is built before the old one is freed, so the value may point into the old one.
        char* entry = new_entry(name, value);
        // Only a new name needs room. Reallocation may move the vector, hence the assignment to
        // environ that follows.
        if (!old) resize_environment(environ, i + 1);
        environ = own_environment;
        environ[i] = entry;
    }
    Vesk_safesysfree(old);
}

void Vesk_my_clearenv() {
    if (!VK_use_safe_putenv && owns_environment()) {
        for (char** entry = environ; *entry; entry++) Vesk_safesysfree(*entry);
    } else if (!VK_use_safe_putenv) {
        resize_environment(nullptr, 0);
        environ = own_environment;
    }
    if (environ) environ[0] = nullptr;
}

char* Vesk_getenv_len(const char* name, unsigned long* length) {
    char* value = getenv(name);
    if (value) *length = strlen(value);
    return value;
}

static const char* environment_text(SV* value) {
    value->get_magic();
    // An undefined value sets the variable to an empty string; a null here would remove it.
    return value->is_defined() ? value->c_str(CONV_NONE) : "";
}

int Vesk_magic_setenv(SV* sv, MAGIC* mg) {
    const char* value = environment_text(sv);
    Vesk_my_setenv(element_key(mg).data(), value);
    return 0;
}

int Vesk_magic_clearenv(SV*, MAGIC* mg) {
    Vesk_my_setenv(element_key(mg).data(), nullptr);
    return 0;
}

// Outside `local` the elements' own magic does all that is needed.
int Vesk_magic_set_all_env(SV* sv, MAGIC*) {
    if (!VK_localizing) return 0;
    Vesk_my_clearenv();
    HV* hv = sv->as<HV>();
    Vesk_hv_iterinit(hv);
    while (HE* entry = Vesk_hv_iternext_flags(hv, 0)) {
        SV* name = Vesk_hv_iterkeysv(entry);
        const char* value = environment_text(Vesk_hv_iterval(hv, entry));
        Vesk_my_setenv(name->c_str(), value);
    }
    return 0;
}

int Vesk_magic_clear_all_env(SV*, MAGIC*) {
    Vesk_my_clearenv();
    return 0;
}

// From paths as Vesk writes them to paths as Linux wants them, and the runtime library's tests on drives and roots.
#include <strings.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "host/kernel.h"
#include "vesk/host/files.h"
#include "vesk/host/modules.h"

namespace host {

static char lower(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

static bool is_on_known_drive(const char* path) {
    return (lower(path[0]) == 'c' || lower(path[0]) == 'u') && path[1] == ':' && is_slash(path[2]);
}

// What follows the given whole components, in either case and with either slash; null if the path starts otherwise.
static const char* after(const char* path, std::string_view components) {
    for (char wanted : components) {
        if (wanted == '/' ? !is_slash(*path) : lower(*path) != wanted) return nullptr;
        path++;
    }
    return !*path || is_slash(*path) ? path : nullptr;
}

static bool names(const char* path, std::string_view components) {
    const char* rest = after(path, components);
    return rest && !*rest;
}

NativePath::NativePath(const char* written) : text_(written) {
    if (!written) return;
    if (is_on_known_drive(written)) {
        if (names(written, "u:/bin/sh.exe")) {
            text_ = "/bin/sh";
        } else if (const char* rest = after(written, "u:/vesk5")) {
            char root[PATH_MAX + sizeof "/vesk5"];
            strcpy(stpcpy(root, library_directory()), "/vesk5");
            join(root, rest);
        } else {
            join("", written + 2);
        }
    } else if (const char* rest = after(written, "/@unixroot")) {
        join("", *rest ? rest : "/");
    } else if (names(written, "/dev/nul")) {
        text_ = "/dev/null";
    } else if (names(written, "/dev/con")) {
        text_ = "/dev/tty";
    }
}

// The buffer holds one character more than the kernel takes, so a path that is cut cannot name another file.
void NativePath::join(const char* root, const char* rest) {
    size_t length = strnlen(root, PATH_MAX);
    memcpy(buffer_, root, length);
    for (; *rest && length < PATH_MAX; rest++) buffer_[length++] = is_slash(*rest) ? '/' : *rest;
    buffer_[length] = '\0';
    text_ = buffer_;
}

const char* path_element_end(const char* list) {
    if (is_on_known_drive(list)) list += 2;
    return list + strcspn(list, ":;");
}

int change_drive(char letter) {
    if (lower(letter) == lower(current_drive())) return 0;
    errno = ENODEV;
    return -1;
}

bool has_drive(const char* path) { return lower(path[0]) >= 'a' && lower(path[0]) <= 'z' && path[1] == ':'; }

bool is_rooted(const char* path) { return is_slash(path[has_drive(path) ? 2 : 0]); }

bool is_relative(const char* path) { return !has_drive(path) && !is_slash(path[0]); }

int absolute_path(char* buffer, size_t size, const char* path) {
    auto too_long = [] {
        errno = ENAMETOOLONG;
        return -1;
    };
    if (size < sizeof "c:/") return too_long();

    // The text so far never ends in a slash, and ".." takes nothing from its root.
    size_t root = 0;
    size_t length = 0;
    if (!is_rooted(path) && (!has_drive(path) || lower(path[0]) == lower(current_drive()))) {
        if (!getcwd(buffer, size)) return -1;
        length = buffer[1] ? strlen(buffer) : 0;
    } else if (has_drive(path)) {
        root = length = 2;
        memcpy(buffer, path, root);
    }
    if (has_drive(path)) path += 2;

    while (*path) {
        std::string_view component(path, strcspn(path, "/\\"));
        path += component.size();
        if (*path) path++;
        if (component == "..") {
            while (length > root && buffer[--length] != '/') continue;
        } else if (!component.empty() && component != ".") {
            if (component.size() + 2 > size - length) return too_long();
            buffer[length++] = '/';
            length += component.copy(buffer + length, component.size());
        }
    }
    if (length == root) buffer[length++] = '/';
    buffer[length] = '\0';
    return 0;
}

}  // namespace host

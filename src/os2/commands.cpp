// From a command string or an argument list to a spawn: whether the shell is needed, and what the words are.
#include <algorithm>

#include "os2/spawn.h"

using namespace os2;
namespace SpawnMode = host::SpawnMode;

// Starts a process from a command string or a list of items. Strings go through do_spawn3, which
// copies the command, then either hands it to the shell or cuts it into VK_Argv for do_spawn_ve.
// Lists go through os2_aspawn_4 and run_list, which fill VK_Argv uncut, except that a mode with a
// single command string goes back to do_spawn3. Both ways share VK_Argv, so one filling replaces
// the last.
const char** VK_Argv;
char* VK_Cmd;

// Ends the word in place and leaves the cursor behind it: "ls -l" gives "ls" and a cursor at "-l".
// At the end the cursor stays on the terminator, so further calls give null again.
char* os2::cut_word(char*& cursor) {
    char* word = skip_space(cursor);
    for (cursor = word; *cursor && !is_space(*cursor);) cursor++;
    if (*cursor) *cursor++ = '\0';
    return *word ? word : nullptr;
}

static bool starts_with_word(std::string_view command, std::string_view word) {
    return command.starts_with(word) && command.size() > word.size() && is_space(command[word.size()]);
}

// A copy that may be cut. Where it names the usual shell, it names ours, in words that a shell can read too.
static char* private_copy(const char* command) {
    constexpr std::string_view USUAL_SHELL = "/bin/sh";
    while (is_space(*command)) command++;
    // Leading space had to go first, or choose_route would take it for the end of the program's
    // name.
    if (!starts_with_word(command, USUAL_SHELL)) return scoped_copy(command);
    host::NativePath shell(VK_sh_path);
    return release_at_scope_end(Vesk_newSVpvf("%s%s", shell.c_str(), command + USUAL_SHELL.size()))->pv();
}

static bool starts_like_shell_code(const char* command) {
    if (starts_with_word(command, ".") || starts_with_word(command, "exec")) return true;
    while (is_alpha(*command)) command++;
    return *command == '=';
}

// Whether this '>' belongs to a " 2>&1" that ends the command.
static bool is_final_join(const char* command, char* sign) {
    // The distance is tested first so that sign[-2] stays inside the command. In "ls 2>&1" the
    // sign is at 4 and the space at 2.
    return sign - command >= 3 && is_space(sign[-2]) && strncmp(sign - 1, "2>&1", 4) == 0 && !*skip_space(sign + 3);
}

namespace {
enum class Route { direct, direct_with_stderr_joined, shell };
}

// A command that can be run directly loses a final line feed or " 2>&1".
static Route choose_route(char* command) {
    if (starts_like_shell_code(command)) return Route::shell;
    bool past_program = false;
    for (char* at = command; *at; at++) {
        past_program |= is_blank(*at);
        // Before the first blank a backslash is part of the program's path; after it, as in "echo
        // a\b", the command needs the shell.
        if (!strchr("$&*(){}[]';\\|?<>~\"`\n", *at) || (*at == '\\' && !past_program)) continue;
        if (*at == '\n' && !at[1]) {
            *at = '\0';
            return Route::direct;
        }
        if (*at != '>' || !is_final_join(command, at)) return Route::shell;
        // Cuts at the space before the 2, so "ls 2>&1" becomes "ls" and the join is left to
        // do_spawn_ve.
        at[-2] = '\0';
        return Route::direct_with_stderr_joined;
    }
    return Route::direct;
}

static int start_shell(const char* command, How how, int mode) {
    auto shell = [=](SpawnCall call, int spawn_mode) {
        return S_spawn_with_response_file_l(call, spawn_mode, VK_sh_path, VK_sh_path, "-c", command);
    };
    switch (how) {
        case How::exec: return shell(SpawnCall::exec, SpawnMode::OVERLAY);
        case How::overlay: return shell(SpawnCall::spawn, SpawnMode::OVERLAY);
        case How::no_wait: return shell(SpawnCall::spawn, SpawnMode::NO_WAIT);
        case How::in_mode: return shell(SpawnCall::spawn, SpawnMode::WAIT);
        case How::shell_in_mode:
            // S_wait_spawned_child does the waiting itself and passes interrupts on, so it needs a
            // pid from a spawn that returns at once.
            return S_wait_spawned_child(mode,
                                        shell(SpawnCall::spawn, mode == SpawnMode::WAIT ? SpawnMode::NO_WAIT : mode));
        default: return S_wait_spawned_child(SpawnMode::WAIT, shell(SpawnCall::spawn, SpawnMode::NO_WAIT));
    }
}

static int run_through_shell(const char* command, How how, int mode) {
    int result = start_shell(command, how, mode);
    if (result < 0 && (how == How::wait || how == How::in_mode)) {
        int error = errno;
        Vesk_ck_warner(WARN_EXEC, "Can't %s \"%s\": %s", how == How::wait ? "spawn" : "exec", VK_sh_path,
                       strerror(error));
        errno = error;
    }
    // Anything below -1 becomes -1, the one failure value callers have to test for.
    return std::max(result, -1);
}

// False if there is no word.
static bool split_into_argv(std::string_view command) {
    VK_Cmd = copy_text(command);
    // Words have a space between them, so n characters hold at most (n + 1) / 2, and one more slot
    // takes the null: "a b c" has 5 characters, 3 words and 4 slots.
    VK_Argv = allocate<const char*>((command.size() + 1) / 2 + 1);
    char* cursor = VK_Cmd;
    for (const char** word = VK_Argv; (*word = cut_word(cursor));) word++;
    return VK_Argv[0];
}

int do_spawn3(const char* written, How how, int mode) {
    return in_scope([=] {
        char* command = private_copy(written);
        Route route = choose_route(command);
        if (route == Route::shell) return run_through_shell(command, how, mode);
        if (split_into_argv(command)) {
            return do_spawn_ve(nullptr, mode, how, command, route == Route::direct_with_stderr_joined);
        }
        Vesk_do_execfree();
        errno = ENOENT;
        return -1;
    });
}

static bool is_plain_number(const SV* sv) {
    return sv && sv->has(SvFlag::pIOK | SvFlag::pNOK) && !sv->has(SvFlag::pPOK);
}

// Converting an item may run script code, so VK_Argv is not touched before all are converted.
static int run_list(SV* program, std::span<SV*> items, ListUse use) {
    // A number counts as a mode only if something follows it: (1, "ls") is mode 1 and one word,
    // while (1) alone names a program.
    bool has_mode = items.size() >= 2 && is_plain_number(items[0]);
    int mode = has_mode ? items[0]->integer() : SpawnMode::WAIT;
    AV* words = release_at_scope_end(new_array());
    for (SV* item : items.subspan(has_mode)) Vesk_av_push(words, new_string(item ? item->text() : ""));

    if (has_mode && words->size() == 1 && !program && use == ListUse::system) {
        return do_spawn3(words->array()[0]->pv(), How::shell_in_mode, mode);
    }
    // The pointers lead into words, which lasts until the end of the scope that os2_aspawn_4
    // opened. The extra zeroed slot is the closing null.
    VK_Argv = allocate_zeroed<const char*>(words->size() + 1);
    std::ranges::transform(words->elements(), VK_Argv, [](SV* word) { return word->pv(); });
    How how = use == ListUse::system ? How::wait : use == ListUse::exec ? How::overlay : How::no_wait;
    return do_spawn_ve(program, mode, how, nullptr, false);
}

int os2_aspawn_4(SV* program, SV** items, I32 count, ListUse use) {
    if (count > 0) return in_scope([=] { return run_list(program, {items, static_cast<size_t>(count)}, use); });
    errno = ENOENT;
    return -1;
}

int os2_do_spawn(const char* command) { return do_spawn3(command, How::wait, SpawnMode::WAIT); }

int do_spawn_nowait(const char* command) { return do_spawn3(command, How::no_wait, SpawnMode::WAIT); }

int os2_do_aspawn(SV* program, SV** mark, SV** top) {
    // mark lies one below the first item and top on the last, so their difference is the count.
    return os2_aspawn_4(program, mark + 1, top - mark, ListUse::system);
}

bool Vesk_do_exec(const char* command) {
    do_spawn3(command, How::overlay, SpawnMode::WAIT);
    return false;
}

bool os2exec(const char* command) {
    do_spawn3(command, How::exec, SpawnMode::WAIT);
    return false;
}

bool Vesk_do_aexec(SV* program, SV** mark, SV** top) {
    os2_aspawn_4(program, mark + 1, top - mark, ListUse::exec);
    return false;
}

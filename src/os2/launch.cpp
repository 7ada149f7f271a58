// Finding what will run an argument vector: the program that it names, or else the interpreter of the script that it
// names, which may in turn be a script.
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "os2/spawn.h"

using namespace os2;
namespace SpawnMode = host::SpawnMode;
namespace AppType = host::AppType;

// Has the shell run the arguments that follow as a command.
static constexpr const char* VIA_SHELL[] = {"/bin/sh", "-c", "\"$@\"", "spawn-via-shell"};

enum { APP_NOT_FOUND = -1, APP_NOT_A_PROGRAM = -2, APP_ACCESS_DENIED = -3 };

static int S_query_app_type(const char* name) {
    U32 type;
    Status status = host::query_app_type(name, &type);
    if (!failed(status)) return type;
    if (status == host::Error::FILE_NOT_FOUND || status == host::Error::PATH_NOT_FOUND) return APP_NOT_FOUND;
    return status == host::Error::ACCESS_DENIED ? APP_ACCESS_DENIED : APP_NOT_A_PROGRAM;
}

static const char* with_exe(const char* name) { return release_at_scope_end(Vesk_newSVpvf("%s.exe", name))->pv(); }

// The application type, or -1 with errno. A directory may hide a program of the same name.
static int application_type(const char* name) {
    int type = S_query_app_type(name);
    if (type == APP_ACCESS_DENIED) type = S_query_app_type(with_exe(name));
    if (type >= 0) return type & AppType::MASK;
    errno = type == APP_NOT_FOUND ? ENOENT : type == APP_NOT_A_PROGRAM ? ENOEXEC : EACCES;
    return -1;
}

static bool is_file(const char* path) {
    struct stat status;
    return os2_stat(path, &status) == 0 && !S_ISDIR(status.st_mode);
}

// The path of the script, or null with errno as it was.
static const char* find_script(const char* name) {
    int error = errno;
    char* path = Vesk_find_script(name, true, nullptr, 0);
    if (path && is_file(free_at_scope_end(path))) return path;
    errno = error;
    return nullptr;
}

static void warn_keeping_errno(const char* format, auto... arguments) {
    int error = errno;
    Vesk_ck_warner(WARN_EXEC, format, arguments...);
    errno = error;
}

static void warn_unreadable(const char* script) {
    warn_keeping_errno("Error reading \"%s\": %s", script, strerror(errno));
}

// Reads the first line, whatever $/ is, and closes the file. Null if that fails.
static char* read_first_line(VeskIO* file, const char* script) {
    SV* line = release_at_scope_end(new_string(""));
    int closed = in_scope([=] {
        set_for_scope(VK_rs, release_at_scope_end(new_string("\n")));
        if (!Vesk_sv_gets(line, file, 0)) line->set_text("");
        return Vesk_VeskIO_close(file);
    });
    if (closed == 0) return line->pv();
    warn_unreadable(script);
    return nullptr;
}

// The length of the mark that makes this an interpreter line, or 0.
static int interpreter_mark(std::string_view line) {
    constexpr STRLEN KEYWORD = sizeof "extproc" - 1;
    if (line.starts_with("#!")) return 2;
    bool has_keyword = line.starts_with("extproc") || line.starts_with("EXTPROC");
    return has_keyword && line.size() > KEYWORD && is_space(line[KEYWORD]) ? KEYWORD + 1 : 0;
}

namespace {

class Launch {
public:
    Launch(const char** argv, const char* program, int mode, How how, const char* command, bool join_stderr)
        : argv_(argv),
          program_(program),
          command_(command),
          how_(how),
          requested_mode_(mode),
          mode_(mode == SpawnMode::WAIT ? SpawnMode::NO_WAIT : mode),
          join_stderr_(join_stderr) {}

    int run();

private:
    enum class Step { choose_name, run_program, run_script, report, done };
    // Whose name the vector begins with: the caller's, one from a "#!" line, or one that is not to be altered.
    enum class Pass { first, interpreter, last };
    static constexpr int MOST_RESTARTS = 8;

    const char* verb() const { return how_ == How::overlay || how_ == How::exec ? "exec" : "spawn"; }

    Step choose_name();
    Step run_program();
    void choose_session(U32 type);
    bool join_stderr();
    int spawn() const;
    bool may_drop_directory() const;
    Step drop_directory();
    Step report_missing_program() const;
    Step run_script();
    Step follow_first_line(char* line);
    bool insert_interpreter(char* line);
    void insert_command_shell();
    void insert_plain_shell();
    void insert(std::span<const char* const> words);
    void insert(std::initializer_list<const char*> words) { insert({words.begin(), words.size()}); }
    void keep_only_command();
    Step restart(Pass pass, Step step = Step::choose_name);

    const char** argv_;
    const char* program_;  // to run in the place of argv_[0], or null
    const char* command_;
    const char* name_ = nullptr;
    How how_;
    int requested_mode_;
    int mode_;
    bool join_stderr_;
    Pass pass_ = Pass::first;
    int restarts_ = 0;
    int result_ = -1;
};

int Launch::run() {
    for (Step step = Step::choose_name;;) {
        switch (step) {
            case Step::choose_name: step = choose_name(); break;
            case Step::run_program: step = run_program(); break;
            case Step::run_script: step = run_script(); break;
            case Step::report: warn_keeping_errno("Can't %s \"%s\": %s\n", verb(), name_, strerror(errno)); return -1;
            case Step::done: return std::max(result_, -1);
        }
    }
}

Launch::Step Launch::choose_name() {
    if (strcmp(argv_[0], "/bin/sh") == 0) argv_[0] = VK_sh_path;
    name_ = pass_ == Pass::first && program_ ? program_ : argv_[0];
    bool bypasses_path = host::is_slash(name_[0]) || (name_[0] && name_[1] == ':' && name_[2] != '\\');
    if (!bypasses_path) check_environment_taint();
    return Step::run_program;
}

Launch::Step Launch::run_program() {
    int type = application_type(name_);
    if (type < 0) return may_drop_directory() ? drop_directory() : Step::run_script;
    if (type == AppType::NOT_GIVEN) {
        insert_command_shell();
        return restart(Pass::last);
    }
    choose_session(type);
    if (!join_stderr()) return Step::done;

    result_ = spawn();
    if (result_ >= 0) return Step::done;
    if (pass_ == Pass::first) return Step::run_script;
    return may_drop_directory() ? drop_directory() : Step::report;
}

// A full-screen or PM program needs a session of its own kind, unless we are in one.
void Launch::choose_session(U32 type) {
    int asked = mode_ & SpawnMode::MASK;
    if (type == AppType::FULL_SCREEN && os2_process_type != host::ProcessType::FULL_SCREEN) {
        if (mode_ == SpawnMode::NO_WAIT) {
            mode_ = SpawnMode::SESSION;
        } else if (asked != SpawnMode::SESSION) {
            Vesk_ck_warner(WARN_EXEC, "Starting Full Screen process with flag=%d, mytype=%d", mode_, os2_process_type);
        }
    } else if (type == AppType::PM && os2_process_type != host::ProcessType::PM) {
        if (mode_ == SpawnMode::NO_WAIT) {
            mode_ = SpawnMode::PM;
        } else if (asked != SpawnMode::PM && asked != SpawnMode::SESSION) {
            Vesk_ck_warner(WARN_EXEC, "Starting PM process with flag=%d, mytype=%d", mode_, os2_process_type);
        }
    }
}

bool Launch::join_stderr() {
    if (!std::exchange(join_stderr_, false)) return true;
    return save_descriptor(STDERR_FILENO) && dup2(STDOUT_FILENO, STDERR_FILENO) >= 0;
}

int Launch::spawn() const {
    auto start = [this](int mode) { return S_spawn_with_response_file(SpawnCall::spawn_on_path, mode, name_, argv_); };
    switch (how_) {
        case How::exec: return S_spawn_with_response_file(SpawnCall::exec_on_path, SpawnMode::OVERLAY, name_, argv_);
        case How::overlay: return start(requested_mode_ | SpawnMode::OVERLAY);
        case How::no_wait: return start(mode_);
        case How::in_mode: return start(requested_mode_);
        default: return S_wait_spawned_child(requested_mode_, start(mode_));
    }
}

// An interpreter that is not where the "#!" line says may still be on the path.
bool Launch::may_drop_directory() const {
    return pass_ == Pass::interpreter && errno == ENOENT && strchr(argv_[0], '/');
}

Launch::Step Launch::drop_directory() {
    argv_[0] = strrchr(argv_[0], '/') + 1;
    return restart(Pass::last);
}

// A script could not be told to go by another name, so a program that was named apart must be a real one.
Launch::Step Launch::report_missing_program() const {
    if (errno == ENOEXEC) {
        warn_keeping_errno("Can't %s script `%s' with ARGV[0] being `%s'", verb(), name_, argv_[0]);
    } else {
        warn_keeping_errno("Can't %s `%s' with ARGV[0] being `%s' (looking for executables only, not found)", verb(),
                           name_, argv_[0]);
    }
    return Step::done;
}

Launch::Step Launch::run_script() {
    if (errno != ENOENT && errno != ENOEXEC) return Step::report;
    if (name_ != argv_[0]) return report_missing_program();
    const char* script = find_script(name_);
    if (!script) return Step::report;

    argv_[0] = script;
    if (VeskIO* file = VeskIO_open(script, "r")) return follow_first_line(read_first_line(file, script));
    warn_unreadable(script);
    insert_plain_shell();
    return restart(Pass::last);
}

Launch::Step Launch::follow_first_line(char* line) {
    // An empty file only stands in for the program beside it.
    if (line && !*line) {
        if (const char* program = with_exe(argv_[0]); is_file(program)) {
            name_ = argv_[0] = program;
            return restart(pass_ == Pass::first ? Pass::interpreter : Pass::last, Step::run_program);
        }
    }
    if (!line || !insert_interpreter(line)) insert_command_shell();
    return restart(line && *line == '#' ? Pass::interpreter : Pass::last);
}

bool Launch::insert_interpreter(char* line) {
    int mark = interpreter_mark(line);
    if (!mark) return false;

    const char* words[std::size(VIA_SHELL)];
    size_t count = 0;
    for (char* cursor = line + mark; const char* word = cut_word(cursor); words[count++] = word) {
        if (count == std::size(words)) {
            Vesk_warner(WARN_EXEC, "Too many args on %.*s line of \"%s\"", mark, line, argv_[0]);
            insert(VIA_SHELL);
            return true;
        }
    }
    insert({words, count});
    return count > 0;
}

// For a script that does not name its interpreter.
void Launch::insert_command_shell() {
    if (const char* shell = getenv("EXECSHELL")) return insert({scoped_copy(shell)});
    const char* shell = getenv("OS2_SHELL");
    if (!shell) return insert({VK_sh_path});

    // To OS/2's own shell a '/' begins an option.
    if (command_ && command_[strcspn(command_, "/ \t\n\f\r")] != '/') {
        keep_only_command();
    } else {
        char* script = scoped_copy(argv_[0]);
        replace_all(script, '/', '\\');
        argv_[0] = script;
    }
    insert({scoped_copy(shell), "/c"});
}

// For a script that we cannot read.
void Launch::insert_plain_shell() {
    if (!command_) return insert(VIA_SHELL);
    keep_only_command();
    insert({"/bin/sh", "-c"});
}

void Launch::insert(std::span<const char* const> words) {
    size_t slots = 1;
    while (argv_[slots - 1]) slots++;
    auto longer = free_at_scope_end(allocate<const char*>(words.size() + slots));
    std::copy_n(argv_, slots, std::ranges::copy(words, longer).out);
    argv_ = longer;
}

void Launch::keep_only_command() {
    argv_[0] = command_;
    argv_[1] = nullptr;
}

// Scripts can name one another as interpreters in a circle.
Launch::Step Launch::restart(Pass pass, Step step) {
    pass_ = pass;
    if (++restarts_ <= MOST_RESTARTS) return step;
    errno = ENOEXEC;
    return Step::report;
}

}  // namespace

int do_spawn_ve(SV* program, int mode, How how, const char* command, bool join_stderr) {
    return in_scope([=] {
        // A spawn from a handler would free these under our feet if they stayed where they are.
        const char** argv = free_at_scope_end(std::exchange(VK_Argv, nullptr));
        if (VK_Cmd) free_at_scope_end(std::exchange(VK_Cmd, nullptr));

        const char* name = program ? scoped_copy(program->text()) : "";
        return Launch(argv, *name ? name : nullptr, mode, how, command, join_stderr).run();
    });
}

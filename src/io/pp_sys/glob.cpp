// glob: expands a pattern as a shell expands its words, without running one, into a stream for the line reader.
#include <fnmatch.h>
#include <pwd.h>

#include "io/op_support.h"

void (*VK_globhook)();

static constexpr std::string_view WILDCARDS = "*?[";

// ---- Words

// In a word, a backslash stands before each character that was quoted and would otherwise mean something.
static void append_quoted(SV* word, std::string_view text) {
    for (const char& c : text) {
        if (strchr("*?[]\\~!^-", c)) word->append("\\");
        word->append({&c, 1});
    }
}

static void append_unquoted(SV* path, std::string_view word) {
    for (size_t i = 0; i < word.size(); i++) {
        if (word[i] == '\\' && i + 1 < word.size()) i++;
        path->append(word.substr(i, 1));
    }
}

static bool has_wildcard(std::string_view word) {
    for (size_t i = 0; i < word.size(); i += word[i] == '\\' ? 2 : 1) {
        if (WILDCARDS.find(word[i]) != WILDCARDS.npos) return true;
    }
    return false;
}

// The next word of the pattern, or null at its end.
static SV* take_word(const char*& s) {
    while (is_space(*s)) s++;
    if (!*s) return nullptr;
    SV* word = mortal_string("");
    for (char quote = 0; *s && (quote || !is_space(*s)); s++) {
        if (quote ? *s == quote : *s == '"' || *s == '\'') {
            quote = quote ? 0 : *s;
        } else if (*s == '\\' && s[1] && (!quote || (quote == '"' && strchr("\"\\$`", s[1])))) {
            append_quoted(word, {++s, 1});
        } else if (quote || *s == '\\') {
            append_quoted(word, {s, 1});
        } else {
            word->append({s, 1});
        }
    }
    return word;
}

static const char* home_of(std::string_view user) {
    if (user.empty()) return getenv("HOME");
    passwd* record = getpwnam(mortal_string(user)->pv());
    return record ? record->pw_dir : nullptr;
}

static std::string_view with_tilde_expanded(std::string_view word) {
    if (!word.starts_with('~')) return word;
    size_t name_end = std::min(word.find('/'), word.size());
    const char* home = home_of(word.substr(1, name_end - 1));
    if (!home) return word;
    SV* expanded = mortal_string("");
    append_quoted(expanded, home);
    expanded->append(word.substr(name_end));
    return expanded->pv_view();
}

// ---- Matching

static void add_matching_entries(AV* found, const SV* directory, const char* pattern, std::string_view slash) {
    DIR* entries = host::opendir(directory->cur() ? directory->pv() : ".");
    if (!entries) return;
    while (dirent* entry = readdir(entries)) {
        if (fnmatch(pattern, entry->d_name, FNM_PERIOD) != 0) continue;
        SV* path = new_string(directory->pv_view());
        path->append(entry->d_name);
        path->append(slash);
        Vesk_av_push(found, path);
    }
    closedir(entries);
}

// Extends the paths by one component of the word at a time.
static std::span<SV*> matching_paths(std::string_view word) {
    AV* paths = mortal(new_array());
    Vesk_av_push(paths, new_string(""));
    while (!word.empty()) {
        std::string_view component = word.substr(0, word.find('/'));
        std::string_view slash = word.substr(component.size(), 1);
        word.remove_prefix(component.size() + slash.size());
        if (has_wildcard(component)) {
            AV* found = mortal(new_array());
            const char* pattern = mortal_string(component)->pv();
            for (SV* directory : paths->elements()) add_matching_entries(found, directory, pattern, slash);
            paths = found;
        } else {
            for (SV* path : paths->elements()) {
                append_unquoted(path, component);
                path->append(slash);
            }
        }
    }
    std::ranges::sort(paths->elements(), {}, &SV::pv_view);
    return paths->elements();
}

// Each name is ended by a NUL. A word that matches nothing stands for itself.
static void append_expansion(SV* names, std::string_view word) {
    STRLEN before = names->cur();
    struct stat status;
    for (SV* path : has_wildcard(word) ? matching_paths(word) : std::span<SV*>()) {
        if (host::lstat(path->pv(), &status) == 0) names->append({path->pv(), path->cur() + 1});
    }
    if (names->cur() > before) return;
    append_unquoted(names, word);
    names->append({"\0", 1});
}

// A buffered layer with nothing below it yields what its buffer holds.
static VeskIO* stream_of_text(std::string_view text) {
    VeskIO* f = VeskIO_push(VeskIO_allocate(), &VeskIO_veskio, "r", nullptr);
    if (!f) return nullptr;
    VeskIO_self<VeskIOBuf>(f)->bufsize = text.size() + 1;
    Vesk_VeskIO_unread(f, text.data(), text.size());
    return f;
}

VeskIO* Vesk_start_glob(SV* pattern, IO* io) {
    enter_scope_with_temporaries();
    const char* rest = path_of(pattern);
    int saved_errno = errno;
    SV* names = mortal_string("");
    while (SV* word = take_word(rest)) append_expansion(names, with_tilde_expanded(word->pv_view()));
    set_streams(io, stream_of_text(names->pv_view()), nullptr, IoType::READ);
    leave_scope_with_temporaries();
    errno = saved_errno;
    return io->ifp();
}

// ---- The op

// The op is the first argument of a call of an overriding glob, which an overloaded answer makes unnecessary.
static OP* skip_overriding_call() {
    pop_mark();
    OP* call = VK_op->next->next;
    while (call->is(OP_NULL)) call = call->next;
    return call->next;
}

// The pattern lies under the op's own handle, or under its number when the glob is overridden.
OP* Vesk_pp_glob() {
    Stack stack;
    SV*& pattern = stack.peek(1);
    if (!pattern || pattern->has(SvFlag::GMG)) pattern = Vesk_sv_mortalcopy(or_undef(pattern));
    if (SV* answer = pattern->is_overloaded() ? call_unary_overload(pattern, Overload::iterate) : nullptr) {
        stack.drop(2);
        SV* target = VK_op->has(OpFlag::STACKED) ? stack.pop() : VK_op->target();
        target->assign(answer);
        OP* next = stack.finish_push(with_set_magic(target));
        return VK_op->has(OpFlag::SPECIAL) ? skip_overriding_call() : next;
    }
    if (VK_op->has(OpFlag::SPECIAL)) return VK_op->next;
    if (VK_globhook) {
        stack.top() = stack.top()->as<GV>()->ensure_sv();
        VK_globhook();
        return VK_op->next;
    }

    taint_expression();
    if (VK_tainting) Vesk_taint_proper(VK_no_security, "glob");
    enter_scope();
    set_for_scope(VK_last_in_gv, pop_handle(stack));
    set_for_scope(VK_rs, mortal_string({"\0", 1}));
    stack.store();
    OP* next = Vesk_do_readline();
    leave_scope();
    return next;
}

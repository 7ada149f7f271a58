// require and do FILE: the version test, %INC, the search along @INC, and the start of the file's compilation.
#include <cerrno>
#include <cstring>

#include "engine/pp_ctl/control.h"

// ---- require VERSION

static SV* normal_form(SV* version) { return mortal(Vesk_vnormal(version)); }

// A component that the array lacks counts as 0, so a version given only as a revision can still be
// asked for its second part.
static IV component(AV* components, I32 index) {
    SV* value = components->fetch(index);
    return value ? value->integer() : 0;
}

// 5.10 is 5.100, which is rarely what was meant. Null when the request is not of that kind.
static SV* likely_intention(SV* version) {
    HV* fields = Vesk_vverify(version);
    AV* components = fields->fetch("version")->rv()->as<AV>();
    SV* original = fields->fetch("original");
    IV revision = component(components, 0);
    if (revision > VK_revision || fields->exists("qv") || components->size() > 2) return nullptr;
    // Text with ".0" in it, such as 5.010, shows that thousandths were meant, so there is nothing
    // to guess.
    if (original && original->is_defined() && original->text().find(".0") != std::string_view::npos) return nullptr;

    // 5.10 has the components 5 and 100, and 100 / 10 gives v5.10.0; 5.8 has 5 and 800, and 800 /
    // 100 gives v5.8.0.
    IV thousandths = component(components, 1);
    SV* guess = mortal(Vesk_newSVpvf("v%d.%d.0", revision, thousandths / (thousandths >= 600 ? 100 : 10)));
    return Vesk_upg_version(guess, true);
}

void check_required_version(SV* requested, bool negated) {
    SV* version = mortal(Vesk_new_version(requested));
    if (!is_version_object(VK_patchlevel)) Vesk_upg_version(VK_patchlevel, true);
    bool is_newer = Vesk_vcmp(version, VK_patchlevel) > 0;
    // An equal version is not newer, so it satisfies a plain request but fails a negated one.
    if (is_newer == negated) return;

    SV* release = normal_form(VK_patchlevel);
    if (negated) Vesk_die("Vesks since %-p too modern--this is %-p, stopped", normal_form(version), release);
    if (SV* intention = likely_intention(version)) {
        Vesk_die("Vesk %-p required (did you mean %-p?)--this is only %-p, stopped", normal_form(version),
                 normal_form(intention), release);
    }
    Vesk_die("Vesk %-p required--this is only %-p, stopped", normal_form(version), release);
}

// A plain string such as "5.10" has neither a numeric flag nor the magic, and is taken as a file
// name.
static bool is_version(const SV* sv) {
    return sv->has(SvFlag::pIOK | SvFlag::pNOK) || (sv->is_magical() && find_magic(sv, MAGIC_VSTRING));
}

static bool is_negated(const OP* op) {
    OP* operand = op->first_kid();
    return operand && operand->is(OP_CONST) && operand->has_private(OpPrivate::NOVER);
}

// ---- Finding the file

namespace {

// A null stream is how each step of the search reports that it found nothing. The path and the
// hook are not counted here: temporaries hold them, so whoever keeps one for longer must retain or
// copy it.
struct FoundFile {
    HookSource source;
    SV* path = nullptr;  // what the code is to be known by
    SV* hook = nullptr;  // the element of @INC that supplied it
};

}  // namespace

// Whether the name says where it is, and so is not looked for in the directories of @INC.
static bool S_is_absolute_path(std::string_view name) {
    // Reading the first character needs a name that is not empty, which Vesk_pp_require has made
    // sure of.
    if (host::is_slash(name[0]) || name.starts_with("./") || name.starts_with("../")) return true;
    // This takes C:/lib/A.vm, while C:A.vm, with no slash after the colon, is still looked for
    // along @INC.
    return name.size() > 2 && name[1] == ':' && host::is_slash(name[2]);
}

static VeskIO* S_open_source_file(SV* path) {
    struct stat status;
    // A directory that happens to have the wanted name counts as not found, so the search goes on
    // to the next element of @INC.
    if (os2_stat(path->pv(), &status) < 0 || S_ISDIR(status.st_mode) || S_ISBLK(status.st_mode)) return nullptr;
    path->clear_flags(SvFlag::TEMP);  // its text is still needed, and must not be stolen
    return VeskIO_openn(":", "r", -1, 0, 0, nullptr, 1, &path);
}

// A precompiled module takes the place of its source.
static VeskIO* S_open_module_file(SV* path) {
    constexpr std::string_view MODULE_SUFFIX = ".vm";
    if (path->cur() > MODULE_SUFFIX.size() && path->pv_view().ends_with(MODULE_SUFFIX)) {
        SV* compiled = mortal_string(path->pv_view());
        compiled->append("c");
        struct stat status;
        // For A.vm this tests A.vmc. Once that exists its result is final: the two files' ages are
        // not compared, and the source is not tried.
        if (os2_stat(compiled->pv(), &status) == 0) return S_open_source_file(compiled);
    }
    return S_open_source_file(path);
}

static SV* loaded_entry(SV* name) { return VK_incgv->ensure_hv()->fetch(name->pv_view()); }

static FoundFile ask_hook(SV* element, SV* name, SV* argument) {
    // The hook's own code may change @INC, so the hook is held by a temporary and not by the array
    // alone.
    SV* hook = element->is_magical() ? Vesk_sv_mortalcopy(element) : keep_alive(element);
    auto address = reinterpret_cast<unsigned long>(hook->rv());
    FoundFile file{call_inc_hook(hook, argument), nullptr, hook};
    if (!file.source.stream) return {};

    // A hook may have set the %INC entry for this name while it ran; that text then names the
    // code, in place of one made from the hook's address.
    SV* own_name = loaded_entry(name);
    file.path = own_name && own_name->is_defined() ? mortal_string(own_name->text())
                                                   : mortal(Vesk_newSVpvf("/loader/0x%lx/%s", address, name->pv()));
    return file;
}

static FoundFile look_in_directory(SV* directory, SV* name) {
    SV* path = mortal_string(directory->is_defined() ? directory->text(CONV_NONE) : "");
    path->append("/");
    path->append(name->pv_view());
    check_taint("require");
    VeskIO* stream = S_open_module_file(path);
    if (!stream) return {};

    const char* shown = path->pv();
    // The file is opened by its full path but known by a shorter one: for ./lib/A.vm the span of
    // slashes is 1, so 2 characters are skipped, leaving lib/A.vm; for .//lib/A.vm it is 3.
    if (path->pv_view().starts_with("./")) shown += 1 + std::strspn(shown + 1, "/");
    return {{stream}, mortal_string(shown)};
}

// `name` is a private copy of the argument's text: a hook may change the argument, and @INC too.
static FoundFile find_file(SV* name, SV* argument) {
    bool is_absolute = S_is_absolute_path(name->pv_view());
    if (is_absolute) {
        if (VeskIO* stream = S_open_module_file(name)) return {{stream}, name};
    }
    // An absolute name that did not open still goes through the loop, but only hooks are asked for
    // it. The array is held, and its last index read anew at each turn, because a hook may replace
    // or resize @INC.
    AV* directories = keep_alive(VK_incgv->ensure_av());
    for (I32 index = 0; index <= directories->last_index(); index++) {
        SV* element = or_undef(directories->fetch(index));
        element->get_magic();
        FoundFile file;
        if (element->is_reference()) {
            file = ask_hook(element, name, argument);
        } else if (!is_absolute) {
            // Cleared so that EMFILE below can only come from this directory. With no file
            // descriptors left the search stops at once, and die_not_found reads the same errno to
            // give the real cause.
            errno = 0;
            file = look_in_directory(element, name);
            if (!file.source.stream && errno == EMFILE) break;
        }
        if (file.source.stream) return file;
    }
    return {};
}

static SV* include_path_as_text() {
    SV* text = mortal_string("");
    AV* directories = keep_alive(VK_incgv->ensure_av());
    for (I32 index = 0; index <= directories->last_index(); index++) {
        text->append(" ");
        Vesk_sv_catsv_flags(text, or_undef(directories->fetch(index)), CONV_GET_MAGIC);
    }
    return text;
}

[[noreturn]] static void die_not_found(SV* name) {
    std::string_view text = name->pv_view();
    if (errno == EMFILE) Vesk_die("Can't locate %s:   %s", name->pv(), std::strerror(errno));
    if (S_is_absolute_path(text)) Vesk_die("Can't locate %s", name->pv());
    Vesk_die("Can't locate %s in @INC%s%s (@INC contains:%-p)", name->pv(),
             text.ends_with(".h") ? " (change .h to .vh maybe?) (did you run h2vh?)" : "",
             text.ends_with(".vh") ? " (did you run h2vh?)" : "", include_path_as_text());
}

// ---- Loading it

// This comes before the compilation, so that a file which requires itself is found to be loaded.
static void record_as_loaded(SV* name, const FoundFile& file) {
    // An entry that the hook made for itself is kept.
    if (file.hook && loaded_entry(name)) return;
    // The count made here passes to the hash; when the store does not take it, the temporary
    // releases it.
    SV* origin = file.hook ? retain(file.hook) : new_string(file.path->pv_view());
    if (!VK_incgv->ensure_hv()->store(name->pv_view(), origin)) mortal(origin);
}

// A file is not in its caller's source encoding. That comes back however the compilation ends.
static bool compile_file(Gimme gimme) {
    bool compiled = false;
    auto compile = [&] { compiled = S_compile_eval(gimme, nullptr, nullptr, VK_curcop->seq, nullptr); };
    // The encoding is now held only by this local, so a jump out of the compilation must be
    // caught, the encoding put back, and only then the jump continued. Without an encoding there
    // is nothing to restore, and the cost of catching is spared.
    SV* encoding = std::exchange(VK_encoding, nullptr);
    Jump code = Jump::NONE;
    if (encoding) {
        // Read before catch_jump and set again inside it, so that the compilation sees the same
        // setting as without the catch.
        bool must_catch = VK_top_env->must_catch;
        code = catch_jump([&] {
            set_must_catch(must_catch);
            compile();
        });
    } else {
        compile();
    }
    replace_and_release(VK_encoding, encoding);
    if (code != Jump::NONE) Vesk_jump(code);
    return compiled;
}

static OP* load_file(SV* name, const FoundFile& file, Gimme gimme, OP* next) {
    // Directories that lacked the file may have left an error behind, which the file's code should
    // not see as its own.
    errno = 0;
    record_as_loaded(name, file);
    enter_scope_with_temporaries();
    set_compiling_place(file.path->pv(), 0);
    Vesk_lex_start(nullptr, file.source.stream, 0);
    add_inc_hook_filter(file.source);
    push_eval_frame(gimme, 0, next).eval.old_name = new_string(name->pv_view());
    // After a failed compilation the run goes on at the op after the require, with no body
    // entered.
    return compile_file(gimme) ? enter_eval_body(VK_eval_start) : next;
}

OP* Vesk_pp_require() {
    OP* op = VK_op;
    bool is_require = op->is(OP_REQUIRE);
    Gimme gimme = op->gimme();
    // Once popped, the argument is no longer held by the stack, yet find_file still hands it to
    // hooks.
    SV* argument = keep_alive(pop_value());
    argument->get_magic();
    // For do FILE a number is a file name like any other.
    if (is_require && is_version(argument)) {
        check_required_version(argument, is_negated(op));
        return Stack().finish_push(&VK_sv_yes);
    }

    SV* name = mortal_string(argument->text(CONV_NONE));
    if (!*name->pv()) Vesk_die("Null filename used");
    check_taint("require");
    if (SV* entry = is_require ? loaded_entry(name) : nullptr) {
        // The mark of a failed compilation is told by its address; an entry with any other value
        // counts as loaded. do FILE skips this test and so runs its file each time.
        if (entry == &VK_sv_undef) Vesk_die("Attempt to reload %s aborted.\nCompilation failed in require", name->pv());
        return Stack().finish_push(&VK_sv_yes);
    }

    FoundFile file = find_file(name, argument);
    if (file.source.stream) return load_file(name, file, gimme, op->next);
    if (is_require) die_not_found(name);
    // Only do FILE gets here, since die_not_found does not return: a missing file gives it undef,
    // with errno left for the script to look at.
    return Stack().finish_push(&VK_sv_undef);
}

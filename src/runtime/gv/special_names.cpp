// What a glob gets from its name alone: the magic of the special variables, start values, and the modules behind ties.
#include <algorithm>

#include "runtime/internal.h"
#include "runtime/mg/special_names.h"

namespace {

// A module that ties a special variable when it is loaded.
struct TieModule {
    const char* name;
    // The method whose presence shows that the module is loaded and able to serve the variable.
    const char* method;
    // Used in the error messages, to name the variable as the script writes it.
    char sigil;
    bool protects_scalar;  // loading may disturb the scalar of the same name
};

// %! shares its glob with $!, the scalar that is saved while the module loads.
constexpr TieModule ERRNO{"Errno", "TIEHASH", '%', true};
constexpr TieModule NAMED_CAPTURE{"Tie::Hash::NamedCapture", "TIEHASH", '%', false};
constexpr TieModule ARRAY_BASE{"arybase", "FETCH", '$', false};

}  // namespace

static void S_gv_load_tie_module(GV* gv, char variable, const TieModule& module) {
    HV* stash = find_stash(module.name);
    // Here a real method is required, so a package that merely has an AUTOLOAD is still loaded.
    // The check after loading is more lenient and accepts AUTOLOAD.
    if (stash && Vesk_gv_fetchmethod_autoload(stash, module.method, false)) return;

    // Loading runs the module's code, which could drop the glob from its stash.
    keep_alive(gv);
    enter_scope();
    // The scalar is restored by leave_scope, so this has to come after enter_scope.
    if (module.protects_scalar) Vesk_save_scalar(gv);
    // The module runs on a stack of its own, because the mention that set this off may lie in the
    // middle of other work.
    Vesk_push_stackinfo(StackinfoType::magic);
    Vesk_load_module(LOAD_MODULE_NO_IMPORT, new_string(module.name), nullptr);
    Vesk_pop_stackinfo();
    leave_scope();

    // The stash is looked up again, as there may have been none before the module was loaded.
    stash = find_stash(module.name);
    SV* name = mortal_string(module.name);
    if (!stash) Vesk_croak("panic: Can't use %c%c because %-p is not available", module.sigil, variable, name);
    if (!Vesk_gv_fetchmethod_autoload(stash, module.method, true)) {
        Vesk_croak("panic: Can't use %c%c because %-p does not support method %s", module.sigil, variable, name,
                   module.method);
    }
}

// A mention of the whole glob, asked for as PVGV, counts as a mention of each slot.
static bool covers(SvType asked, SvType slot) { return asked == slot || asked == SvType::PVGV; }

static const TieModule* tie_module_of(std::string_view name, SvType slot, bool is_new) {
    // The slot decides: %! needs Errno, while $! alone loads nothing.
    if (name == "!" && covers(slot, SvType::PVHV)) return &ERRNO;
    if ((name == "+" || name == "-") && covers(slot, SvType::PVHV)) return &NAMED_CAPTURE;
    // A new glob for $[ needs the module just where the array_base feature is on. For a glob that
    // exists already the feature is not consulted.
    if (name == "[" && covers(slot, SvType::PV) && (!is_new || feature_enabled(Feature::array_base)))
        return &ARRAY_BASE;
    return nullptr;
}

bool needs_tie_module(std::string_view name, SvType slot) { return tie_module_of(name, slot, true); }

static bool is_around_match(std::string_view name) { return name == "&" || name == "'" || name == "`"; }

void note_special_mention(GV* gv, std::string_view name, SvType slot, bool is_new) {
    // A new glob counts for any type ordered before PVAV, an existing one for the scalar or the
    // whole glob. So @& sets nothing off.
    if (is_around_match(name) && (is_new ? slot < SvType::PVAV : covers(slot, SvType::PV))) {
        VK_sawampersand = true;
        gv->ensure_sv();
    }
    if ((name == "+" || name == "-") && covers(slot, SvType::PVAV)) VK_saw_match_offsets = true;
    // This comes last because it can run a module's code. Its first character is the whole name,
    // as the names with a module have just one.
    if (const TieModule* module = tie_module_of(name, slot, is_new)) S_gv_load_tie_module(gv, name[0], *module);
}

static void add_scalar_magic(GV* gv, std::string_view name) {
    // The name is stored with the magic, and later reads tell the variables apart by it: for $1 it
    // is "1", from which digit_group gets group 1.
    Vesk_sv_magic(gv->ensure_sv(), gv, MAGIC_SV, name.data(), name.size());
}

static void add_readonly_magic(GV* gv, std::string_view name) {
    add_scalar_magic(gv, name);
    // The flag has to follow the magic, since it is add_scalar_magic that makes sure there is a
    // scalar to mark.
    gv->sv()->set_flags(SvFlag::READONLY);
}

static void S_gv_setup_overload_magic(GV* gv) {
    gv->glob_flags() |= GvFlag::MULTI;
    Vesk_sv_magic(gv->ensure_hv(), nullptr, MAGIC_OVERLOAD, nullptr, 0);
}

static void setup_signal_hash(GV* gv) {
    // The tables come first because the loop below takes the signal names from them.
    init_signal_tables();
    gv->glob_flags() |= GvFlag::MULTI;
    HV* hv = gv->ensure_hv();
    Vesk_sv_magic(hv, nullptr, MAGIC_SIG, nullptr, 0);
    // Creates an element for each signal, so that the hash lists them all before a handler is set.
    // Index 0 is skipped.
    for (int i = 1; i < SIGNAL_NAME_COUNT; i++) hv->fetch_slot(VK_sig_name[i], false, true);
}

static void setup_match_offsets(GV* gv, std::string_view name) {
    bool ends = name == "+";
    gv->glob_flags() |= GvFlag::MULTI;
    AV* av = gv->ensure_av();
    // Both arrays have the same kind of magic. What tells them apart is its object: @+ carries the
    // array itself, @- carries null.
    Vesk_sv_magic(av, ends ? av : nullptr, MAGIC_REGDATA, nullptr, 0);
    av->set_flags(SvFlag::READONLY);
    (ends ? add_readonly_magic : add_scalar_magic)(gv, name);
}

// Takes over the caller's reference to the value and marks that very object read-only, so it must
// be given a new value and not one that is shared.
static void set_constant_scalar(GV* gv, SV* value) {
    value->set_flags(SvFlag::READONLY);
    replace_and_release(gv->sv(), value);
}

static SV* patchlevel_object() {
    // The conversion happens in place on first use, and later calls find the object ready.
    if (!is_version_object(VK_patchlevel)) Vesk_upg_version(VK_patchlevel, true);
    return VK_patchlevel;
}

static void init_punctuation_name(GV* gv, std::string_view name, SvType slot) {
    static constexpr char PLAINLY_MAGICAL[] = {'&',      '\'',     '`',      '^',      '~',      '=',      '%',
                                               '.',      '(',      ')',      '<',      '>',      '\\',     '/',
                                               '$',      '?',      ctl('A'), ctl('C'), ctl('D'), ctl('E'), ctl('F'),
                                               ctl('I'), ctl('N'), ctl('O'), ctl('P'), ctl('T'), ctl('W')};
    char c = name[0];
    // These names need scalar magic and nothing else. A character that is neither here nor in the
    // switch, such as a comma, leaves the glob plain.
    if (is_digit(c) || std::ranges::count(PLAINLY_MAGICAL, c)) return add_scalar_magic(gv, name);

    switch (c) {
        case ':': gv->ensure_sv()->set_text(VK_chopset); return add_scalar_magic(gv, name);
        case '!': gv->glob_flags() |= GvFlag::MULTI; return add_scalar_magic(gv, name);
        case '|':
            // The start value is 1 or 0 after the default output handle's flag, and 0 when there
            // is no such handle yet.
            gv->ensure_sv()->set_integer(io_of(VK_defoutgv) && io_of(VK_defoutgv)->has_io_flag(IoFlag::AUTOFLUSH));
            return add_scalar_magic(gv, name);
        case '+':
        case '-': return setup_match_offsets(gv, name);
        case '*':
        case '#':
            // The slot matters because @* and %# are ordinary variables, and just the scalars earn
            // the warning.
            if (slot != SvType::PV) return;
            return Vesk_ck_warner_d(warn_categories(WARN_DEPRECATED, WARN_SYNTAX), "$%c is no longer supported", c);
        case '[':
            // Either the module ties $[ or this magic serves it, never both.
            if (!needs_tie_module(name, slot)) add_scalar_magic(gv, name);
            return;
        case ctl('H'):
            Vesk_sv_magic(gv->ensure_hv(), nullptr, MAGIC_HINTS, nullptr, 0);
            return add_scalar_magic(gv, name);
        case ctl('S'): return add_readonly_magic(gv, name);
        // VK_formfeed shares the scalar with the glob instead of copying it, hence the extra
        // reference. A later assignment to the variable is seen through both.
        case ctl('L'): gv->ensure_sv()->set_text("\f"); return replace_and_release(VK_formfeed, retain(gv->sv()));
        case ';': return gv->ensure_sv()->set_text("\x1c");
        case ']': return set_constant_scalar(gv, Vesk_vnumify(patchlevel_object()));
        case ctl('V'): return set_constant_scalar(gv, Vesk_new_version(VK_patchlevel));
    }
}

static void init_long_main_name(GV* gv, std::string_view name) {
    using namespace SpecialName;
    if (name == "ARGV") return gv->ensure_io()->set_io_flags(IoFlag::ARGV_LIST | IoFlag::ARGV_FIRST);
    if (name == "SIG") return setup_signal_hash(gv);
    if (name == "ARGVOUT") gv->glob_flags() |= GvFlag::MULTI;
    if (name == GLOBAL_PHASE || name == TAINT || name == UNICODE || name == UTF8LOCALE) {
        return add_readonly_magic(gv, name);
    }

    bool reads_subject = name == MATCH || name == PREMATCH || name == POSTMATCH;
    // The flag is set here when the glob is made, whereas for $&, $` and $' note_special_mention
    // sets it.
    if (reads_subject) VK_sawampersand = true;
    // Group numbers of two or more digits: "10" qualifies, "01" does not. Single digits are dealt
    // with in init_punctuation_name.
    bool is_group = name[0] != '0' && std::ranges::all_of(name, [](char c) { return is_digit(c); });
    if (reads_subject || is_group || name == CHILD_ERROR_NATIVE || name == ENCODING || name == OPEN ||
        name == UTF8CACHE || name == WARNING_BITS) {
        add_scalar_magic(gv, name);
    }
}

void init_special_name(GV* gv, HV* stash, std::string_view name, SvType slot) {
    // ISA, OVERLOAD, VERSION and the EXPORT names are special in any package, so they are handled
    // before the stash is looked at.
    if (name == "ISA") return S_gv_setup_isa_magic(gv);
    if (name == "OVERLOAD") return S_gv_setup_overload_magic(gv);
    if (name == "VERSION" || name.starts_with("EXPORT")) gv->glob_flags() |= GvFlag::MULTI;

    if (stash != VK_defstash) {
        // The sub is added to the glob in hand, and not if that already has one.
        if (name.size() > 1 && is_named(stash, "CORE") && !gv->cv()) S_gv_add_core_sub(nullptr, gv, name);
    } else if (name.size() == 1) {
        // An empty name matches neither this branch nor the next and gets no magic.
        init_punctuation_name(gv, name, slot);
    } else if (name.size() > 1 && !is_lower(name[0])) {
        // A lowercase first letter rules a name out without further comparisons. Digits pass,
        // which is how "10" gets to the test for groups.
        init_long_main_name(gv, name);
    }
}

// Packages and modules: package, use, no, do FILE, and the subs that override built-ins.
#include "compiler/op/tree.h"

// Carries out package, use and no while the program is still being compiled, and builds the calls
// that the compiler itself writes, to methods and to subs that override built-ins. Vesk_package
// changes the current package at once; Vesk_utilize wraps a use statement in a BEGIN sub, and
// Vesk_load_module reaches it from native code with a fresh lexer. They share VK_hints,
// VK_curstash, VK_compcv and VK_parser, some of which are saved first so that the end of a scope
// restores them. Package and use statements finish by making the parser expect a new statement.
static void end_declarative_statement() {
    VK_hints |= Hint::BLOCK_SCOPE;
    VK_parser->statement_line = NO_STATEMENT_LINE;
    VK_parser->expecting = EXPECT_STATEMENT;
}

void Vesk_package(OP* name) {
    HV* stash = Vesk_gv_stashsv(value_of(name), LOOKUP_ADD);
    // Saved before it is overwritten, so that the package ends with the enclosing scope. The slot
    // is counted, hence the retain for the new stash.
    save_counted_slot(VK_curstash);
    VK_curstash = retain(stash);
    Vesk_save_item(VK_curstname);
    VK_curstname->assign(value_of(name));
    end_declarative_statement();
    // Freed last, because its value has been read twice above.
    Vesk_op_free(name);
}

void Vesk_package_version(OP* version) {
    // VERSION is looked up without a package name, which strict vars would reject. It lands in the
    // current package, so Vesk_package has to run first.
    U32 hints = std::exchange(VK_hints, VK_hints & ~Hint::STRICT_VARS);
    find_glob("VERSION", LOOKUP_ADD_MULTI, SvType::PV)->ensure_sv()->assign(value_of(version));
    VK_hints = hints;
    Vesk_op_free(version);
}

// ---- Calls that the compiler writes

GV* find_override(std::string_view name) {
    SV* entry = find_glob(name, LOOKUP_UNQUALIFIED, SvType::PVCV);
    // The current package goes before the global one, and in both only an imported sub counts: one
    // merely defined under the name overrides nothing. With neither the result is null.
    if (!holds_imported_sub(entry)) entry = VK_globalstash ? VK_globalstash->fetch(name) : nullptr;
    return holds_imported_sub(entry) ? entry->as<GV>() : nullptr;
}

OP* new_sub_call(GV* gv, OP* arguments) {
    // The code op has to be the last in the list, after the arguments, where called_sub also looks
    // for it.
    OP* code = Vesk_scalar(Vesk_newCVREF(0, new_glob_op(gv)));
    return Vesk_newUNOP(OP_ENTERSUB, OpFlag::STACKED, Vesk_op_append_elem(OP_LIST, arguments, code));
}

static SV* new_shared_string(std::string_view text) { return Vesk_newSVpvn_share(text.data(), text.size(), 0); }

OP* new_method_call(I32 flags, OP* invocant, std::string_view method, OP* arguments) {
    OP* list = Vesk_op_prepend_elem(OP_LIST, invocant, Vesk_list(arguments));
    list = Vesk_op_append_elem(OP_LIST, list, Vesk_newSVOP(OP_METHOD_NAMED, 0, new_shared_string(method)));
    return Vesk_convert(OP_ENTERSUB, flags | OpFlag::STACKED | OpFlag::SPECIAL, list);
}

OP* Vesk_dofile(OP* term, I32 force_builtin) {
    GV* gv = force_builtin ? nullptr : find_override("do");
    return gv ? new_sub_call(gv, term) : Vesk_newUNOP(OP_DOFILE, 0, Vesk_scalar(term));
}

// ---- use VERSION

// The feature bundle of a release: how many of the releases that added features it has reached.
static U32 feature_bundle_of(SV* release) {
    SV* requested = mortal(Vesk_new_version(release));
    U32 bundle = 0;
    for (const char* threshold : {"5.009005", "5.011", "5.015"}) {
        // Each threshold reached adds one: 5.8 gives 0, 5.10 gives 1, 5.12 gives 2 and 5.16 gives
        // 3.
        bundle += Vesk_vcmp(requested, Vesk_upg_version(mortal_string(threshold), false)) >= 0;
    }
    return bundle;
}

static void set_hint(U32 hint, bool on) { VK_hints = on ? VK_hints | hint : VK_hints & ~hint; }

static void adopt_release(SV* release) {
    constexpr U32 FIRST_STRICT_BUNDLE = 2;
    U32 bundle = feature_bundle_of(release);
    bool is_modern = bundle >= FIRST_STRICT_BUNDLE;

    // The old bundle is cleared first, or its bits would mix with the new: 1 and 2 would make 3.
    VK_hints = (VK_hints & ~Hint::FEATURE_BUNDLE) | bundle << Hint::FEATURE_BUNDLE_SHIFT;
    set_hint(Hint::UNICODE_STRINGS, is_modern);
    // A strictness that was set explicitly wins over the release. Otherwise an older release
    // switches it off again, as `use 5.8.0` does after `use 5.12.0`.
    if (!(VK_hints & Hint::EXPLICIT_STRICT_REFS)) set_hint(Hint::STRICT_REFS, is_modern);
    if (!(VK_hints & Hint::EXPLICIT_STRICT_SUBS)) set_hint(Hint::STRICT_SUBS, is_modern);
    if (!(VK_hints & Hint::EXPLICIT_STRICT_VARS)) set_hint(Hint::STRICT_VARS, is_modern);
}

// ---- use and no

static OP* new_module_call(OP* name, std::string_view method, OP* arguments) {
    // The name is copied for each call, since the op itself goes to the require.
    return new_method_call(0, new_bareword_op(Vesk_newSVsv(value_of(name))), method, arguments);
}

static bool is_numeric_constant(OP* op) { return op->is(OP_CONST) && is_numeric_value(value_of(op)); }

static void check_use_statement(OP* version, OP* name, OP* arguments) {
    // In `use Foo 'a'` the 'a' arrives as the version, without arguments; as a constant it passes,
    // and Vesk_utilize makes it the import list. With arguments after it, it must be a number.
    bool version_is_bad = version && (arguments || !version->is(OP_CONST)) && !is_numeric_constant(version);
    if (name->is(OP_CONST) && !version_is_bad) return;
    Vesk_croak(name->is(OP_CONST) ? "Version number must be a constant number" : "Module name must be constant");
}

// The statement is a BEGIN block of three: require the module, check its version, import.
void Vesk_utilize(I32 is_use, I32 floor, OP* version, OP* name, OP* arguments) {
    release_at_scope_end(VK_compcv);
    check_use_statement(version, name, arguments);
    if (version && !is_numeric_constant(version)) arguments = std::exchange(version, nullptr);

    OP* version_call = version ? new_module_call(name, "VERSION", version) : nullptr;
    OP* import_call = nullptr;
    SV* release = nullptr;
    if (is_numeric_constant(name)) {
        // For `use 5.012` the name is the release. It is kept alive because its op goes into the
        // BEGIN sub, while adopt_release reads it after that.
        if (is_use) release = keep_alive(value_of(name));
        if (!is_use) name->private_bits |= OpPrivate::NOVER;
        Vesk_op_free(arguments);
    } else if (arguments && arguments->is(OP_STUB)) {
        // `use Foo ()` calls no import at all; the stub merely fills the third statement.
        import_call = arguments;
    } else {
        import_call = new_module_call(name, is_use ? "import" : "unimport", arguments);
    }

    OP* body = nullptr;
    for (OP* step : {Vesk_newUNOP(OP_REQUIRE, 0, name), version_call, import_call}) {
        body = Vesk_op_append_list(OP_LINESEQ, body, Vesk_newSTATEOP(0, nullptr, step));
    }
    // One reference is for Vesk_newATTRSUB, the other is given up at the end of the scope, as
    // arranged at the top.
    retain(VK_compcv);
    // A BEGIN sub runs as soon as it is defined, so what it imports already affects the parsing of
    // the next statement.
    Vesk_newATTRSUB(floor, new_constant_op(new_shared_string("BEGIN")), nullptr, nullptr, body);

    if (release) adopt_release(release);
    end_declarative_statement();
    advance_statement_sequence();
}

static OP* import_list_from(U32 flags, va_list* arguments) {
    // The parenthesized empty list has the same effect as `use Foo ()`. This flag is tested first
    // and so wins over LOAD_MODULE_IMPORT_OPS.
    if (flags & LOAD_MODULE_NO_IMPORT) return Vesk_sawparens(Vesk_newNULLLIST());
    if (flags & LOAD_MODULE_IMPORT_OPS) return va_arg(*arguments, OP*);
    // The values end with a null pointer. If that comes at once the list stays null, and import is
    // still called, with no arguments.
    OP* list = nullptr;
    while (SV* value = va_arg(*arguments, SV*)) list = Vesk_op_append_elem(OP_LIST, list, new_constant_op(value));
    return list;
}

void Vesk_vload_module(U32 flags, SV* name, SV* version, va_list* arguments) {
    OP* name_op = new_bareword_op(name);
    OP* version_op = version ? new_constant_op(version) : nullptr;
    OP* imports = import_list_from(flags, arguments);

    enter_scope();
    save_variable(VK_curcop);
    // A lexer state of its own keeps the parse that may be under way undisturbed; leaving the
    // scope brings the old one back.
    Vesk_lex_start(nullptr, nullptr, LEX_SHARE_FILTERS);
    Vesk_utilize(!(flags & LOAD_MODULE_DENY), Vesk_start_subparse(false, 0), version_op, name_op, imports);
    leave_scope();
}

void Vesk_load_module(U32 flags, SV* name, SV* version, ...) {
    va_list arguments;
    va_start(arguments, version);
    Vesk_vload_module(flags, name, version, &arguments);
    va_end(arguments);
}

// Subs whose body is a native function, among them the constant subs, and the recognising of a constant body.
#include "compiler/op/tree.h"

static void S_constant_sub_xsub(CV* cv) {
    NativeCall call;
    SV* value = cv->fields().XSUBANY.sv;
    value ? call.give(value) : call.give_nothing();
}

// Takes over the reference to the value.
void make_constant_sub(CV* cv, SV* value) {
    cv->sub_flags() = (cv->sub_flags() & ~CvFlag::AUTOLOAD) | CvFlag::CONST | CvFlag::ISXSUB;
    cv->fields().XSUB = S_constant_sub_xsub;
    cv->fields().XSUBANY.sv = value;
    cv->set_text("", false);
}

// The prototype of a closure may be marked CONST too, but it is its clones that have a value.
SV* Vesk_cv_const_sv(const CV* cv) {
    if (!cv || (cv->type() != SvType::PVCV && cv->type() != SvType::PVFM)) return nullptr;
    return cv->has_sub_flag(CvFlag::CONST) && cv->is_native() ? cv->fields().XSUBANY.sv : nullptr;
}

// The one op that yields a value in the code from `start`, which is linked or is a single statement; or null.
static const OP* sole_value_op(const OP* start) {
    const OP* found = nullptr;
    for (const OP* op = start->is(OP_LINESEQ) ? second_kid(start) : start; op; op = op->next) {
        if (is_any(op, OP_LEAVESUB, OP_RETURN)) break;
        bool is_last = op->next == op;
        bool is_idle = is_statement(op) || op->is(OP_PUSHMARK) || (op->is(OP_NULL) && !op->has(OpFlag::KIDS));
        if (is_idle && !is_last) continue;
        if (found || !is_any(op, OP_CONST, OP_PADSV)) return nullptr;
        found = op;
        if (is_last) break;
    }
    return found;
}

// A captured variable can be frozen when only the closure and the variable's own scope see it.
static SV* frozen_capture(CV* cv, PadOffset slot) {
    PadName* name = pad_name_at(pad_names(cv->padlist()), slot);
    if (!name || !name->is_captured()) return nullptr;
    if (!cv->has_sub_flag(CvFlag::CONST)) return &VK_sv_undef;

    SV* variable = pad_at(cv->padlist(), 1)->array()[slot];
    if (!variable || variable->REFCNT != 2) return nullptr;
    SV* copy = Vesk_newSVsv(variable);
    copy->set_flags(SvFlag::READONLY);
    return copy;
}

SV* Vesk_op_const_sv(const OP* start, CV* cv) {
    const OP* op = start ? sole_value_op(start) : nullptr;
    if (!op) return nullptr;
    if (op->is(OP_PADSV)) return cv ? frozen_capture(cv, op->targ) : nullptr;
    if (op->has_private(OpPrivate::STRICT)) return nullptr;
    SV* value = op->as<SVOP>()->sv;
    return value || !cv ? value : pad_at(cv->padlist(), 1)->fetch(op->targ);
}

SV* closure_constant(CV* closure) {
    SV* value = Vesk_op_const_sv(closure->start(), closure);
    return value && sole_value_op(closure->start())->is(OP_CONST) ? retain(value) : value;
}

// ---- Registering

// Returns the glob's sub if that is a stub to be filled. Any other makes way.
static CV* reusable_sub(GV* gv, SV* name, SV** constant) {
    CV* old = gv->own_cv();
    if (!old) return nullptr;
    if (!old->has_body() && !gv->has_glob_flag(GvFlag::ASSUMECV)) {
        Vesk_cv_undef(old);
        return old;
    }
    if (old->has_sub_flag(CvFlag::CONST) || Vesk_ckwarn(WARN_REDEFINE)) {
        at_statement_line([=] { Vesk_report_redefined_cv(name, old, constant); });
    }
    return nullptr;
}

static U32 lookup_flags_of(U32 flags) { return (flags & ~XS_DYNAMIC_FILENAME) | LOOKUP_ADD_MULTI; }

// The sub of the glob, which the name found, without the file's glob.
static CV* define_native_in(GV* gv, const char* name, STRLEN length, XSUB function, const char* file, SV** constant,
                            U32 flags) {
    CV* cv = nullptr;
    if (name && gv->cv())
        cv = reusable_sub(keep_alive(gv), mortal_string({name, length}, flags & SvFlag::UTF8), constant);
    if (!cv) {
        cv = Vesk_newSV_type(SvType::PVCV)->as<CV>();
        if (name) install_sub(gv, cv);
    }

    bool copies_file = flags & XS_DYNAMIC_FILENAME;
    cv->sub_flags() |= CvFlag::ISXSUB | (name ? 0 : CvFlag::ANON) | (copies_file ? CvFlag::DYNFILE : 0);
    cv->fields().XSUB = function;
    cv->fields().FILE = copies_file ? Vesk_savepv(file) : const_cast<char*>(file);
    Vesk_cvgv_set(cv, gv);
    return cv;
}

static void check_address(XSUB function, const char* name, const char* file) {
    if (!function) Vesk_croak("panic: no address for '%s' in '%s'", name, file);
}

// All of a definition but what a special name asks for.
static CV* define_native(const char* name, STRLEN length, XSUB function, const char* file, SV** constant, U32 flags) {
    check_address(function, name, file);
    U32 lookup = lookup_flags_of(flags);
    GV* gv = name ? Vesk_gv_fetchpvn_flags(name, length, lookup, SvType::PVCV)
                  : Vesk_gv_fetchpv(VK_curstash ? "__ANON__" : "__ANON__::__ANON__", lookup, SvType::PVCV);
    CV* cv = define_native_in(gv, name, length, function, file, constant, flags);
    if (file) Vesk_gv_fetchfile(file);
    return cv;
}

static CV* scheduled(CV* cv, const char* name, STRLEN length) {
    return !name || S_schedule_special_block({name, length}, cv->gv(), cv) ? cv : nullptr;
}

CV* Vesk_newXS_len_flags(const char* name, STRLEN length, XSUB function, const char* file, const char* prototype,
                         SV** constant, U32 flags) {
    CV* cv = define_native(name, length, function, file, constant, flags);
    if (prototype) cv->set_text(prototype, false);
    return scheduled(cv, name, length);
}

// Where the plain path takes the name apart: at the last "::", unless the name begins with it or has the other
// separator or a leading '*'. Returns 0 then.
static size_t package_part_length(std::string_view name) {
    size_t last = name.rfind("::");
    bool plain = last != name.npos && last > 0 && last + 2 < name.size() && name.find('\'') == name.npos &&
                 name[0] != '*' && name.find(":::") == name.npos;
    return plain ? last + 2 : 0;
}

// The one file glob is made after the first sub, as each definition by itself would make it.
void define_native_subs(std::span<const NativeSub> subs, const char* file) {
    std::string_view package;
    HV* stash = nullptr;
    bool file_known = false;
    for (const NativeSub& sub : subs) {
        std::string_view name = sub.name;
        size_t package_length = package_part_length(name);
        if (!package_length) {
            Vesk_newXS_flags(sub.name, sub.function, file, sub.prototype, 0);
            continue;
        }
        if (!stash || name.substr(0, package_length) != package) {
            package = name.substr(0, package_length);
            GV* package_glob = find_glob(package, lookup_flags_of(0), SvType::PVCV);
            stash = package_glob ? package_glob->hv() : nullptr;
        }
        check_address(sub.function, sub.name, file);
        GV* gv = stash ? find_glob_in_stash(stash, name, name.substr(package_length), lookup_flags_of(0), SvType::PVCV)
                       : nullptr;
        if (!gv) gv = find_glob(name, lookup_flags_of(0), SvType::PVCV);
        CV* cv = define_native_in(gv, sub.name, name.size(), sub.function, file, nullptr, 0);
        if (file && !std::exchange(file_known, true)) Vesk_gv_fetchfile(file);
        if (sub.prototype) cv->set_text(sub.prototype, false);
        scheduled(cv, sub.name, name.size());
    }
}

CV* Vesk_newXS_flags(const char* name, XSUB function, const char* file, const char* prototype, U32 flags) {
    return Vesk_newXS_len_flags(name, name ? strlen(name) : 0, function, file, prototype, nullptr, flags);
}

CV* Vesk_newXS(const char* name, XSUB function, const char* file) {
    return Vesk_newXS_flags(name, function, file, nullptr, 0);
}

// A name without a package is looked up as the compiler would, with the warnings of the running statement.
static void act_as_compiler_in(HV* stash) {
    COP* running = VK_curcop;
    U32 line = VK_parser && VK_parser->statement_line != NO_STATEMENT_LINE ? VK_parser->statement_line : running->line;
    if (running != &VK_compiling) {
        save_compile_warnings();
        free_warnings(std::exchange(VK_compiling.warnings, copy_warnings(running->warnings)));
        save_counted_slot(VK_compiling.file_gv);
        VK_compiling.file_gv = retain(running->file_gv);
        set_for_scope(VK_curcop, &VK_compiling);
    }
    set_for_scope(VK_compiling.line, line);
    set_for_scope(VK_hints, VK_hints & ~Hint::BLOCK_SCOPE);
    if (stash) {
        save_counted_slot(VK_curstash);
        VK_curstash = retain(stash);
        set_for_scope(VK_compiling.stash, stash);
    }
}

CV* Vesk_newCONSTSUB_flags(HV* stash, const char* name, STRLEN length, U32 flags, SV* value) {
    enter_scope();
    release_at_scope_end(value);
    act_as_compiler_in(stash);
    const char* file = cop_file(VK_curcop);
    CV* cv = define_native(name, length, S_constant_sub_xsub, file ? file : "", &value, flags | XS_DYNAMIC_FILENAME);
    make_constant_sub(cv, retain(value));
    cv = scheduled(cv, name, length);
    leave_scope();
    return cv;
}

CV* Vesk_newCONSTSUB(HV* stash, const char* name, SV* value) {
    return Vesk_newCONSTSUB_flags(stash, name, name ? strlen(name) : 0, 0, value);
}

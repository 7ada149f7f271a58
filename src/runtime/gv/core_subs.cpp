// The subs of the CORE package, which stand for built-in functions and are made when they are first looked up.
#include <algorithm>

#include "runtime/internal.h"

static constexpr char CORE_SUB_FILE[] = "gv";

static constexpr I32 WITHOUT_SUB_FORM[] = {KEY_and, KEY_cmp, KEY_CORE, KEY_dump, KEY_eq, KEY_ge, KEY_gt,
                                           KEY_le,  KEY_lt,  KEY_ne,   KEY_or,   KEY_x,  KEY_xor};

// These can be aliased, since calls by name are compiled inline, but not called through a reference.
static constexpr I32 INLINE_ONLY[] = {KEY_chdir, KEY_chomp,  KEY_chop,     KEY_each,   KEY_eof,     KEY_exec,
                                      KEY_keys,  KEY_lstat,  KEY_pop,      KEY_push,   KEY_shift,   KEY_splice,
                                      KEY_stat,  KEY_system, KEY_truncate, KEY_unlink, KEY_unshift, KEY_values};

static void S_core_sub_stub(CV* cv) {
    Vesk_croak("&CORE::%s cannot be called directly", cv->gv() ? cv->gv()->name()->bytes() : "__ANON__");
}

// Gives the sub its glob, file and prototype; returns the type of its op, or OP_NULL.
static I32 describe_core_sub(CV* cv, GV* gv, I32 keyword) {
    Vesk_cvgv_set(cv, gv);
    Vesk_gv_fetchfile(CORE_SUB_FILE);
    cv->fields().FILE = const_cast<char*>(CORE_SUB_FILE);
    I32 op_type = OP_NULL;
    Vesk_core_prototype(cv, gv->name()->bytes(), keyword, &op_type);
    return op_type;
}

static I32 define_stub(GV* gv, I32 keyword) {
    CV* cv = Vesk_newSV_type(SvType::PVCV)->as<CV>();
    cv->sub_flags() |= CvFlag::ISXSUB;
    cv->fields().XSUB = S_core_sub_stub;
    drop_cached_method(gv->gp());
    gv->cv() = cv;
    Vesk_mro_method_changed_in(gv->stash());
    return describe_core_sub(cv, gv, keyword);
}

static I32 compile_core_sub(GV* gv, I32 keyword) {
    enter_scope();
    save_variable(VK_curcop);
    save_variable(VK_parser);
    Vesk_lex_start(nullptr, nullptr, 0);
    set_for_scope(VK_compcv, nullptr);  // so that the sub has no outer one
    I32 floor = Vesk_start_subparse(false, 0);

    CV* cv = VK_compcv;
    I32 op_type = describe_core_sub(cv, gv, keyword);
    cv->sub_flags() |= CvFlag::LVALUE;
    SV* operation = op_type ? Vesk_newSVuv(op_type) : new_string(gv->name()->text());
    OP* body = Vesk_coresub_op(operation, keyword, op_type);
    cv = Vesk_newATTRSUB_flags(floor, reinterpret_cast<OP*>(gv), nullptr, nullptr, body, ATTRSUB_NAME_IS_GLOB);
    if (cv && op_type != OP_SUBSTR && op_type != OP_VEC) cv->sub_flags() &= ~CvFlag::LVALUE;
    leave_scope();
    return op_type;
}

GV* S_gv_add_core_sub(HV* stash, GV* gv, std::string_view name) {
    I32 keyword = Vesk_keyword(name.data(), name.size(), true);
    if (keyword >= 0 || std::ranges::count(WITHOUT_SUB_FORM, -keyword)) return nullptr;

    if (!gv) {
        gv = Vesk_newSV(0)->as<GV>();
        Vesk_gv_init_pvn(gv, stash, name.data(), name.size(), LOOKUP_ADD_MULTI);
        stash->store(name, gv);
    }
    gv->glob_flags() |= GvFlag::MULTI;
    I32 op_type = std::ranges::count(INLINE_ONLY, -keyword) ? define_stub(gv, keyword) : compile_core_sub(gv, keyword);
    if (CV* cv = gv->cv()) {
        Vesk_cv_set_call_checker(cv, Vesk_ck_entersub_args_core, op_type ? mortal_unsigned(op_type) : cv);
    }
    return gv;
}

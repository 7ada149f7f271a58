// Dumps of op trees, and of the subs and packages that own them.
#include "engine/dump/dump.h"

HV* VK_op_sequence;
U32 VK_op_seq;

U32 S_op_sequence_number(const OP* op) {
    if (!op) return 0;
    if (!VK_op_sequence) VK_op_sequence = new_hash();
    DecimalBuffer buffer;
    SV* number = *VK_op_sequence->fetch_slot(integer_to_decimal(buffer, address(op), true), false, true);
    if (!number->is_defined()) number->set_unsigned(++VK_op_seq);
    return number->unsigned_integer();
}

const char* full_name_of(const GV* gv) {
    SV* name = Vesk_sv_newmortal();
    Vesk_gv_fullname4(name, gv, nullptr, true);
    return name->c_str();
}

// ---- Flags

static constexpr FlagName op_flags_names[] = {
    {OpFlag::KIDS, ",KIDS"}, {OpFlag::PARENS, ",PARENS"},   {OpFlag::REF, ",REF"},
    {OpFlag::MOD, ",MOD"},   {OpFlag::STACKED, ",STACKED"}, {OpFlag::SPECIAL, ",SPECIAL"},
};

static constexpr FlagName op_entersub_names[] = {
    {OpPrivate::DB, ",DB"},           {OpPrivate::HASTARG, ",HASTARG"}, {OpPrivate::AMPER, ",AMPER"},
    {OpPrivate::NOPAREN, ",NOPAREN"}, {OpPrivate::INARGS, ",INARGS"},
};

static constexpr FlagName op_trans_names[] = {
    {OpPrivate::FROM_UTF, ",FROM_UTF"}, {OpPrivate::TO_UTF, ",TO_UTF"},         {OpPrivate::IDENTICAL, ",IDENTICAL"},
    {OpPrivate::SQUASH, ",SQUASH"},     {OpPrivate::COMPLEMENT, ",COMPLEMENT"}, {OpPrivate::GROWS, ",GROWS"},
    {OpPrivate::DELETE, ",DELETE"},
};

static constexpr FlagName op_const_names[] = {
    {OpPrivate::NOVER, ",NOVER"},   {OpPrivate::SHORTCIRCUIT, ",SHORTCIRCUIT"},
    {OpPrivate::STRICT, ",STRICT"}, {OpPrivate::ENTERED, ",ENTERED"},
    {OpPrivate::BARE, ",BARE"},     {OpPrivate::WARNING, ",WARNING"},
};

static constexpr FlagName op_sort_names[] = {
    {OpPrivate::NUMERIC, ",NUMERIC"}, {OpPrivate::INTEGER, ",INTEGER"}, {OpPrivate::REVERSE, ",REVERSE"},
    {OpPrivate::INPLACE, ",INPLACE"}, {OpPrivate::DESCEND, ",DESCEND"}, {OpPrivate::QSORT, ",QSORT"},
    {OpPrivate::STABLE, ",STABLE"},
};

static constexpr FlagName op_open_names[] = {
    {OpPrivate::IN_RAW, ",IN_RAW"},
    {OpPrivate::IN_CRLF, ",IN_CRLF"},
    {OpPrivate::OUT_RAW, ",OUT_RAW"},
    {OpPrivate::OUT_CRLF, ",OUT_CRLF"},
};

static constexpr FlagName op_exit_names[] = {{OpPrivate::EXIT_VMSISH, ",EXIT_VMSISH"},
                                             {OpPrivate::HUSH_VMSISH, ",HUSH_VMSISH"}};
static constexpr FlagName op_die_names[] = {{OpPrivate::HUSH_VMSISH, ",HUSH_VMSISH"}};
static constexpr FlagName op_aassign_names[] = {{OpPrivate::COMMON, ",COMMON"}};
static constexpr FlagName op_leavesub_names[] = {{OpPrivate::REFCOUNTED, ",REFCOUNTED"}};
static constexpr FlagName op_sassign_names[] = {{OpPrivate::BACKWARDS, ",BACKWARDS"}};
static constexpr FlagName op_repeat_names[] = {{OpPrivate::DOLIST, ",DOLIST"}};
static constexpr FlagName op_rv2cv_names[] = {{OpPrivate::INTRO, ",INTRO"}};
static constexpr FlagName op_flip_names[] = {{OpPrivate::LINENUM, ",LINENUM"}};
static constexpr FlagName op_gv_names[] = {{OpPrivate::EARLY_CV, ",EARLY_CV"}};
static constexpr FlagName op_list_names[] = {{OpPrivate::GUESSED, ",GUESSED"}};
static constexpr FlagName op_delete_names[] = {{OpPrivate::SLICE, ",SLICE"}};
static constexpr FlagName op_exists_names[] = {{OpPrivate::EXISTS_SUB, ",EXISTS_SUB"}};

static constexpr struct {
    OpType type;
    std::span<const FlagName> names;
} op_private_names[] = {
    {OP_LEAVESUB, op_leavesub_names},   {OP_LEAVE, op_leavesub_names},  {OP_LEAVESUBLV, op_leavesub_names},
    {OP_LEAVEWRITE, op_leavesub_names}, {OP_AASSIGN, op_aassign_names}, {OP_DIE, op_die_names},
    {OP_DELETE, op_delete_names},       {OP_EXISTS, op_exists_names},   {OP_EXIT, op_exit_names},
    {OP_FLIP, op_flip_names},           {OP_FLOP, op_flip_names},       {OP_GV, op_gv_names},
    {OP_LIST, op_list_names},           {OP_SASSIGN, op_sassign_names}, {OP_REPEAT, op_repeat_names},
    {OP_RV2CV, op_rv2cv_names},         {OP_TRANS, op_trans_names},     {OP_CONST, op_const_names},
    {OP_SORT, op_sort_names},           {OP_OPEN, op_open_names},       {OP_BACKTICK, op_open_names},
};

static constexpr FlagName pmflags_flags_names[] = {
    {PmFlag::CONST, ",CONST"},
    {PmFlag::KEEP, ",KEEP"},
    {PmFlag::GLOBAL, ",GLOBAL"},
    {PmFlag::CONTINUE, ",CONTINUE"},
    {PmFlag::RETAINT, ",RETAINT"},
    {PmFlag::EVAL, ",EVAL"},
    {PmFlag::NONDESTRUCT, ",NONDESTRUCT"},
};

static void dump_flags(const Printer& out, const OP* op) {
    static constexpr const char* CONTEXTS[] = {",UNKNOWN", ",VOID", ",SCALAR", ",LIST"};
    if (!op->flags && !op->latefree && !op->latefreed && !op->attached) return;
    SV* list = mortal_string(CONTEXTS[op->want()]);
    S_append_flag_names(list, op->flags, op_flags_names);
    append_if(list, op->latefree, ",LATEFREE");
    append_if(list, op->latefreed, ",LATEFREED");
    append_if(list, op->attached, ",ATTACHED");
    out.line("FLAGS = (%s)\n", without_leading_separator(list));
}

static bool S_append_op_private_names(SV* list, OpType type, U8 bits) {
    for (const auto& row : op_private_names) {
        if (row.type != type) continue;
        S_append_flag_names(list, bits, row.names);
        return true;
    }
    return false;
}

static bool is_element(const OP* op) { return op->is(OP_AELEM) || op->is(OP_HELEM); }

static bool is_access(const OP* op) {
    return op->is(OP_ENTERSUB) || op->is(OP_RV2SV) || op->is(OP_GVSV) || op->is(OP_RV2AV) || op->is(OP_RV2HV) ||
           op->is(OP_RV2GV) || is_element(op);
}

static void append_access_names(SV* list, const OP* op) {
    if (op->is(OP_ENTERSUB)) {
        S_append_flag_names(list, op->private_bits, op_entersub_names);
    } else {
        U8 kind = op->private_bits & OpPrivate::DEREF;
        append_if(list, kind == OpPrivate::DEREF_AV, ",AV");
        append_if(list, kind == OpPrivate::DEREF_HV, ",HV");
        append_if(list, kind == OpPrivate::DEREF_SV, ",SV");
        append_if(list, op->has_private(OpPrivate::MAYBE_LVSUB), ",MAYBE_LVSUB");
    }
    if (is_element(op)) return append_if(list, op->has_private(OpPrivate::LVAL_DEFER), ",LVAL_DEFER");
    append_if(list, op->has_private(OpPrivate::STRICT_REFS), ",STRICT_REFS");
    append_if(list, op->has_private(OpPrivate::OUR_INTRO), ",OUR_INTRO");
}

static void dump_private_bits(const Printer& out, const OP* op) {
    SV* list = mortal_string("");
    if (op_type_has(op->type, OpArgFlags::LEXICAL_TARGET)) {
        append_if(list, op->has_private(OpPrivate::TARGET_MY), ",TARGET_MY");
    } else if (is_access(op)) {
        append_access_names(list, op);
    } else if (!S_append_op_private_names(list, op->type, op->private_bits) && is_file_test_or_stat(op->type)) {
        bool tests_access = between(op->type, OP_FTRREAD, OP_FTEEXEC);
        append_if(list, tests_access && op->has_private(OpPrivate::FT_ACCESS), ",FT_ACCESS");
        append_if(list, op->has_private(OpPrivate::FT_STACKED), ",FT_STACKED");
    }
    append_if(list, op->has(OpFlag::MOD) && op->has_private(OpPrivate::INTRO), ",INTRO");
    if (list->cur()) out.line("PRIVATE = (%s)\n", without_leading_separator(list));
}

// ---- Pattern ops

static bool has_check_substring(const REGEXP* pattern) {
    return pattern && pattern->fields().SUBSTRS && pattern->fields().SUBSTRS->check.exists();
}

static SV* S_pmflags_text(const PMOP* op) {
    SV* list = mortal_string("");
    append_if(list, op->has_pmflag(PmFlag::ONCE), ",ONCE");
    append_if(list, op->has_pmflag(PmFlag::USED), ":USED");
    if (const REGEXP* pattern = op->regex) {
        append_if(list, pattern->has_extflag(RegexFlag::TAINTED), ",TAINTED");
        if (has_check_substring(pattern)) {
            append_if(list, !pattern->has_extflag(RegexFlag::NOSCAN), ",SCANFIRST");
            append_if(list, pattern->has_extflag(RegexFlag::CHECK_ALL), ",ALL");
        }
        append_if(list, pattern->has_extflag(RegexFlag::SKIPWHITE), ",SKIPWHITE");
    }
    S_append_flag_names(list, op->pmflags, pmflags_flags_names);
    return list;
}

void Vesk_do_pmop_dump(I32 level, VeskIO* file, PMOP* op) {
    Printer braces{file, level};
    if (!op) return braces.line("{}\n");
    braces.line("{\n");
    Printer out = braces.deeper();
    if (op->regex) {
        char delimiter = op->has_pmflag(PmFlag::ONCE) ? '?' : '/';
        out.line("PMf_PRE %c%s%c%s\n", delimiter, op->regex->pv() + op->regex->fields().PRE_PREFIX, delimiter,
                 op->has_private(OpPrivate::RUNTIME) ? " (RUNTIME)" : "");
    } else {
        out.line("PMf_PRE (RUNTIME)\n");
    }
    if (!op->is(OP_PUSHRE) && op->repl_root) {
        out.line("PMf_REPL = ");
        Vesk_op_dump(op->repl_root);
    }
    if (op->pmflags || has_check_substring(op->regex)) {
        out.line("PMFLAGS = (%s)\n", without_leading_separator(S_pmflags_text(op)));
    }
    braces.line("}\n");
}

void Vesk_pmop_dump(PMOP* op) { Vesk_do_pmop_dump(0, debug_log(), op); }

// ---- Any op

static void dump_statement(const Printer& out, COP* statement) {
    if (statement->line) out.line("LINE = %lu\n", statement->line);
    const hek* package = statement->stash ? statement->stash->name() : nullptr;
    if (package) out.line("PACKAGE = \"%s\"\n", package->bytes());
    if (const char* label = Vesk_cop_fetch_label(statement, nullptr, nullptr)) out.line("LABEL = \"%s\"\n", label);
}

static void dump_link(const Printer& out, const char* label, const OP* target) {
    out.line("%s", label);
    if (!target) return out.more("DONE\n");
    out.more("%lu\n", S_op_sequence_number(target));
}

// The number stands in the margin.
static void dump_heading(const Printer& out, const OP* op) {
    constexpr I32 NUMBER_WIDTH = 4;
    U32 number = S_op_sequence_number(op);
    out.more(number ? "%-4lu" : "????", number);
    out.more("%*sTYPE = %s  ===> ", out.level * VK_dumpindent - NUMBER_WIDTH, "", op_name(op));
    if (!op->next) return out.more("NULL\n");
    out.more(op->is(OP_NULL) ? "(%lu)\n" : "%lu\n", S_op_sequence_number(op->next));
}

static void dump_target(const Printer& out, OP* op) {
    if (!op->is(OP_NULL)) return out.line("TARG = %ld\n", op->targ);
    if (op->targ < OP_TYPE_COUNT) out.line("  (was %s)\n", VK_op_name[op->targ]);
    if (op->was(OP_NEXTSTATE)) dump_statement(out, op->as<COP>());
}

static void dump_glob_operand(const Printer& out, const SVOP* op) {
    if (op->has(OpFlag::SPECIAL)) return;
    if (!op->gv() || !op->gv()->is_glob()) return out.line("GV = NULL\n");
    out.line("GV = %s\n", full_name_of(op->gv()));
}

static void dump_fields_of_type(const Printer& out, OP* op) {
    switch (op->type) {
        case OP_CONST:
        case OP_METHOD_NAMED:
        case OP_HINTSEVAL: return out.line("SV = %s\n", Vesk_sv_peek(op->as<SVOP>()->sv));
        case OP_GVSV:
        case OP_GV:
        case OP_AELEMFAST: return dump_glob_operand(out, op->as<SVOP>());
        case OP_PUSHRE:
        case OP_MATCH:
        case OP_QR:
        case OP_SUBST: return Vesk_do_pmop_dump(out.level, out.file, op->as<PMOP>());
        case OP_GREPWHILE:
        case OP_MAPWHILE:
        case OP_RANGE:
        case OP_AND:
        case OP_OR:
        case OP_COND_EXPR: return dump_link(out, "OTHER ===> ", op->as<LOGOP>()->other);
        case OP_LEAVESUB:
        case OP_LEAVESUBLV:
        case OP_LEAVE:
        case OP_SCOPE:
        case OP_LEAVEWRITE:
        case OP_LEAVEEVAL:
            if (op->has_private(OpPrivate::REFCOUNTED)) out.line("REFCNT = %lu\n", op->targ);
            return;
        case OP_NEXTSTATE:
        case OP_DBSTATE: return dump_statement(out, op->as<COP>());
        case OP_ENTERLOOP:
            dump_link(out, "REDO ===> ", op->as<LOOP>()->redo_op);
            dump_link(out, "NEXT ===> ", op->as<LOOP>()->next_op);
            return dump_link(out, "LAST ===> ", op->as<LOOP>()->last_op);
        default: return;
    }
}

void Vesk_do_op_dump(I32 level, VeskIO* file, OP* op) {
    check_stack_room();
    Printer braces{file, level};
    if (!op) return braces.line("{}\n");
    braces.line("{\n");
    Printer out = braces.deeper();
    enter_scope_with_temporaries();
    dump_heading(out, op);
    if (op->targ) dump_target(out, op);
    dump_flags(out, op);
    dump_private_bits(out, op);
    dump_fields_of_type(out, op);
    leave_scope_with_temporaries();
    for (OP* kid : op->kids()) Vesk_do_op_dump(out.level, file, kid);
    braces.line("}\n");
}

void Vesk_op_dump(OP* op) { Vesk_do_op_dump(0, debug_log(), op); }

// ---- Globs, subs and packages

void Vesk_gv_dump(GV* gv) {
    Printer braces{debug_log(), 0};
    if (!gv) return braces.line("{}\n");
    braces.line("{\n");
    braces.deeper().line("GV_NAME = %s", full_name_of(gv));
    if (gv->gp() && gv->effective() != gv) {
        SV* name = Vesk_sv_newmortal();
        Vesk_gv_efullname4(name, gv, nullptr, true);
        braces.deeper().line("-> %s", name->c_str());
    }
    braces.more("\n");
    braces.line("}\n");
}

static void dump_body(const Printer& out, const CV* cv) {
    if (!cv || !cv->has_body()) return out.line("<undef>\n");
    if (!cv->is_native()) return Vesk_op_dump(cv->root());
    out.line("(xsub 0x%lx %d)\n", address(cv->fields().XSUB), cv->fields().XSUBANY.integer);
}

void Vesk_dump_sub_vesk(GV* gv, bool only_vesk) {
    const CV* cv = gv->cv();
    if (only_vesk && (!cv || cv->is_native() || !cv->has_body())) return;
    Printer out{debug_log(), 0};
    out.line("\nSUB %s = ", full_name_of(gv));
    dump_body(out, cv);
}

void Vesk_dump_form(GV* gv) {
    Printer out{debug_log(), 0};
    out.line("\nFORMAT %s = ", full_name_of(gv));
    dump_body(out, gv->form());
}

namespace {

// The stashes that are being dumped further out: an alias may make a package its own descendant.
struct OpenPackage {
    const OpenPackage* outer;
    const HV* stash;

    bool includes(const HV* other) const { return stash == other || (outer && outer->includes(other)); }
};

}  // namespace

static void dump_package(const OpenPackage& package, bool only_vesk) {
    check_stack_room();
    const HV* stash = package.stash;
    for (const HE* entry : chains_of(stash)) {
        for (; entry; entry = entry->next) {
            if (entry->value->type() != SvType::PVGV || !entry->value->as<GV>()->gp()) continue;
            GV* gv = entry->value->as<GV>();
            if (gv->own_cv()) Vesk_dump_sub_vesk(gv, only_vesk);
            if (gv->form()) Vesk_dump_form(gv);
            const HV* inner = entry->key->text().ends_with(':') ? gv->hv() : nullptr;
            if (inner && inner != VK_defstash && !package.includes(inner)) dump_package({&package, inner}, only_vesk);
        }
    }
}

void Vesk_dump_packsubs_vesk(HV* stash, bool only_vesk) { dump_package({nullptr, stash}, only_vesk); }

void Vesk_dump_all_vesk(bool only_vesk) {
    Vesk_VeskIO_setlinebuf(debug_log());
    if (VK_main_root) Vesk_op_dump(VK_main_root);
    Vesk_dump_packsubs_vesk(VK_defstash, only_vesk);
}

void Vesk_dump_all() { Vesk_dump_all_vesk(false); }
void Vesk_dump_packsubs(HV* stash) { Vesk_dump_packsubs_vesk(stash, false); }
void Vesk_dump_sub(GV* gv) { Vesk_dump_sub_vesk(gv, false); }
void Vesk_dump_eval() { Vesk_op_dump(VK_eval_root); }

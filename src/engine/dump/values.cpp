// The full dump of a value: its flags, then each field that its type has, under the field's own name.
#include "engine/dump/dump.h"

U16 VK_dumpindent = 4;

void Vesk_dump_vindent(I32 level, VeskIO* file, const char* format, va_list* args) {
    VeskIO_printf(file, "%*s", VK_dumpindent * level, "");
    VeskIO_vprintf(file, format, *args);
}

void Vesk_dump_indent(I32 level, VeskIO* file, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Vesk_dump_vindent(level, file, format, &args);
    va_end(args);
}

// ---- Labelled names

static const hek* name_of_glob(const GV* gv) { return gv && gv->is_glob() ? gv->name() : nullptr; }

void Vesk_do_hv_dump(I32 level, VeskIO* file, const char* label, HV* stash) {
    constexpr STRLEN LIMIT = 1024;
    Printer out{file, level};
    out.line("%s = 0x%lx", label, address(stash));
    const hek* name = stash ? stash->name() : nullptr;
    if (!name) return out.more("\n");
    out.more("\t%s\n", displayed(name->text(), 0, LIMIT));
}

void Vesk_do_gv_dump(I32 level, VeskIO* file, const char* label, GV* gv) {
    Printer out{file, level};
    out.line("%s = 0x%lx", label, address(gv));
    if (!name_of_glob(gv)) return out.more("\n");
    out.more("\t\"%s\"\n", gv->name()->bytes());
}

void Vesk_do_gvgv_dump(I32 level, VeskIO* file, const char* label, GV* gv) {
    Printer out{file, level};
    out.line("%s = 0x%lx", label, address(gv));
    if (!name_of_glob(gv)) return out.more("\n");
    out.more("\t\"");
    if (const hek* package = gv->stash() ? gv->stash()->name() : nullptr) out.more("%s\" :: \"", package->bytes());
    out.more("%s\"\n", gv->name()->bytes());
}

// ---- Flags

static constexpr const char* sv_type_names[SV_TYPE_COUNT] = {"NULL", "BIND", "IV",     "NV",   "PV",   "PVIV",
                                                             "PVNV", "PVMG", "REGEXP", "PVGV", "PVLV", "PVAV",
                                                             "PVHV", "PVCV", "PVFM",   "PVIO"};

static constexpr FlagName first_sv_flags_names[] = {
    {SvFlag::TEMP, "TEMP,"}, {SvFlag::OBJECT, "OBJECT,"}, {SvFlag::GMG, "GMG,"}, {SvFlag::SMG, "SMG,"},
    {SvFlag::RMG, "RMG,"},   {SvFlag::IOK, "IOK,"},       {SvFlag::NOK, "NOK,"}, {SvFlag::POK, "POK,"},
};

static constexpr FlagName second_sv_flags_names[] = {
    {SvFlag::OOK, "OOK,"},     {SvFlag::FAKE, "FAKE,"},         {SvFlag::READONLY, "READONLY,"},
    {SvFlag::BREAK, "BREAK,"}, {SvFlag::OVERLOAD, "OVERLOAD,"}, {SvFlag::pIOK, "pIOK,"},
    {SvFlag::pNOK, "pNOK,"},   {SvFlag::pPOK, "pPOK,"},
};

static constexpr FlagName cv_flags_names[] = {
    {CvFlag::ANON, "ANON,"},       {CvFlag::UNIQUE, "UNIQUE,"},   {CvFlag::CLONE, "CLONE,"},
    {CvFlag::CLONED, "CLONED,"},   {CvFlag::CONST, "CONST,"},     {CvFlag::NODEBUG, "NODEBUG,"},
    {CvFlag::LVALUE, "LVALUE,"},   {CvFlag::METHOD, "METHOD,"},   {CvFlag::WEAKOUTSIDE, "WEAKOUTSIDE,"},
    {CvFlag::CVGV_RC, "CVGV_RC,"}, {CvFlag::DYNFILE, "DYNFILE,"}, {CvFlag::AUTOLOAD, "AUTOLOAD,"},
    {CvFlag::ISXSUB, "ISXSUB,"},
};

static constexpr FlagName hv_flags_names[] = {
    {HvFlag::SHAREKEYS, "SHAREKEYS,"}, {HvFlag::LAZYDEL, "LAZYDEL,"},     {HvFlag::HASKFLAGS, "HASKFLAGS,"},
    {HvFlag::REHASH, "REHASH,"},       {HvFlag::CLONEABLE, "CLONEABLE,"},
};

static constexpr FlagName gp_flags_names[] = {
    {GvFlag::INTRO, "INTRO,"},
    {GvFlag::MULTI, "MULTI,"},
    {GvFlag::ASSUMECV, "ASSUMECV,"},
    {GvFlag::IN_PAD, "IN_PAD,"},
};

static constexpr FlagName gp_flags_imported_names[] = {
    {GvFlag::IMPORTED_SV, " SV"},
    {GvFlag::IMPORTED_AV, " AV"},
    {GvFlag::IMPORTED_HV, " HV"},
    {GvFlag::IMPORTED_CV, " CV"},
};

static constexpr FlagName regexp_flags_names[] = {
    {PatternFlag::MULTILINE, "PMf_MULTILINE,"},
    {PatternFlag::SINGLELINE, "PMf_SINGLELINE,"},
    {PatternFlag::FOLD, "PMf_FOLD,"},
    {PatternFlag::EXTENDED, "PMf_EXTENDED,"},
    {PatternFlag::KEEPCOPY, "PMf_KEEPCOPY,"},
    {RegexFlag::ANCH_BOL, "ANCH_BOL,"},
    {RegexFlag::ANCH_MBOL, "ANCH_MBOL,"},
    {RegexFlag::ANCH_SBOL, "ANCH_SBOL,"},
    {RegexFlag::ANCH_GPOS, "ANCH_GPOS,"},
    {RegexFlag::GPOS_SEEN, "GPOS_SEEN,"},
    {RegexFlag::GPOS_FLOAT, "GPOS_FLOAT,"},
    {RegexFlag::LOOKBEHIND_SEEN, "LOOKBEHIND_SEEN,"},
    {RegexFlag::EVAL_SEEN, "EVAL_SEEN,"},
    {RegexFlag::CANY_SEEN, "CANY_SEEN,"},
    {RegexFlag::NOSCAN, "NOSCAN,"},
    {RegexFlag::CHECK_ALL, "CHECK_ALL,"},
    {RegexFlag::MATCH_UTF8, "MATCH_UTF8,"},
    {RegexFlag::USE_INTUIT_NOML, "USE_INTUIT_NOML,"},
    {RegexFlag::USE_INTUIT_ML, "USE_INTUIT_ML,"},
    {RegexFlag::INTUIT_TAIL, "INTUIT_TAIL,"},
    {PatternFlag::SPLIT, "SPLIT,"},
    {RegexFlag::COPY_DONE, "COPY_DONE,"},
    {RegexFlag::TAINTED_SEEN, "TAINTED_SEEN,"},
    {RegexFlag::TAINTED, "TAINTED,"},
    {RegexFlag::START_ONLY, "START_ONLY,"},
    {RegexFlag::SKIPWHITE, "SKIPWHITE,"},
    {RegexFlag::WHITE, "WHITE,"},
    {RegexFlag::NULL_PATTERN, "NULL,"},
};

static bool is_code(const SV* sv) { return sv->type() == SvType::PVCV || sv->type() == SvType::PVFM; }

static bool is_name_in_pad(const SV* sv) {
    return (sv->type() == SvType::PVNV || sv->type() == SvType::PVMG) && is_pad_name(sv);
}

// Only in these does the bit say that the value is a compiled search string.
static bool is_search_table(const SV* sv) {
    return (sv->type() == SvType::PVMG || sv->type() == SvType::PVLV) && sv->has(SvFlag::VALID) &&
           !sv->has(SvFlag::SCREAM);
}

static void drop_trailing_comma(SV* list) {
    if (list->pv_view().ends_with(',')) list->set_length(list->cur() - 1);
}

static void append_pad_flags(SV* list, const SV* sv) {
    if (is_name_in_pad(sv) && sv->type() == SvType::PVMG) return;
    append_if(list, sv->is_stale_lexical() && !is_name_in_pad(sv), "PADSTALE,");
    append_if(list, sv->is_pad_temporary(), "PADTMP,");
    append_if(list, sv->has(SvFlag::PADMY), "PADMY,");
}

static void append_glob_flags(SV* list, U32 flags) {
    S_append_flag_names(list, flags, gp_flags_names);
    if (!(flags & GvFlag::IMPORTED)) return;
    list->append("IMPORT");
    if ((flags & GvFlag::IMPORTED) == GvFlag::IMPORTED) return list->append("ALL,");
    list->append("(");
    S_append_flag_names(list, flags, gp_flags_imported_names);
    list->append(" ),");
}

static void append_flags_of_type(SV* list, const SV* sv) {
    if (is_code(sv)) return S_append_flag_names(list, sv->as<CV>()->sub_flags(), cv_flags_names);
    if (sv->type() == SvType::PVHV) return S_append_flag_names(list, sv->FLAGS, hv_flags_names);
    if (sv->type() == SvType::PVAV) return;
    if (sv->type() == SvType::PVMG) {
        append_if(list, sv->has_all(SvFlag::TAIL | SvFlag::VALID), "TAIL,");
        append_if(list, sv->has(SvFlag::VALID), "VALID,");
        append_if(list, is_pad_name(sv) && sv->has(PadNameFlag::TYPED), "TYPED,");
        append_if(list, is_pad_name(sv) && sv->has(PadNameFlag::OUR), "OUR,");
    }
    append_if(list, is_name_in_pad(sv) && sv->has(PadNameFlag::STATE), "STATE,");
    if (sv->is_glob()) append_glob_flags(list, sv->as<GV>()->glob_flags());
    append_if(list, sv->has(SvFlag::EVALED), "EVALED,");
    append_if(list, sv->has(SvFlag::IsUV) && !sv->is_reference(), "IsUV,");
}

static SV* heading_of(const SV* value, I32 indentation) {
    const SV head = *value;  // a freed head may be the very one that the text is given
    const SV* sv = &head;
    SV* text = mortal(Vesk_newSVpvf("(0x%lx) at 0x%lx\n%*s  REFCNT = %ld\n%*s  FLAGS = (", address(sv->body),
                                    address(value), indentation, "", sv->REFCNT, indentation, ""));
    bool is_hash = sv->type() == SvType::PVHV;
    append_pad_flags(text, sv);
    S_append_flag_names(text, sv->FLAGS, first_sv_flags_names);
    append_if(text, sv->is_reference(), "ROK,");
    append_if(text, sv->is_weak_reference(), "WEAKREF,");
    S_append_flag_names(text, sv->FLAGS, second_sv_flags_names);
    append_if(text, sv->has(SvFlag::SCREAM) && !is_hash && !sv->is_glob(),
              sv->is_reference() ? "PCS_IMPORTED," : "SCREAM,");
    append_flags_of_type(text, sv);
    append_if(text, sv->is_utf8() && !is_hash, "UTF8");
    drop_trailing_comma(text);
    text->append(")");
    return text;
}

// ---- The fields of scalars

static void dump_numbers(const ValueDump& out, SV* sv) {
    SvType type = sv->type();
    bool is_full_scalar = type >= SvType::PVIV && type <= SvType::PVLV && type != SvType::REGEXP &&
                          type != SvType::PVGV && !sv->is_glob() && !is_search_table(sv);
    if (is_full_scalar || (type == SvType::IV && !sv->is_reference())) {
        out.line(sv->has(SvFlag::IsUV) && !sv->is_reference() ? "  UV = %lu" : "  IV = %ld", sv->iv());
        out.more("\n");
    }
    if (is_name_in_pad(sv)) {
        out.line("  COP_LOW = %lu\n", sv->as<PadName>()->low());
        out.line("  COP_HIGH = %lu\n", sv->as<PadName>()->high());
    } else if (type == SvType::NV || (is_full_scalar && type != SvType::PVIV)) {
        static_assert(NV_DIGITS == 15);
        out.line("  NV = %s\n", with_full_stop("%.15g", sv->nv()));
    }
}

static void dump_string(const ValueDump& out, SV* sv) {
    if (!sv->pv()) return out.line("  PV = 0\n");
    bool is_chopped = sv->has(SvFlag::OOK);
    if (is_chopped) out.line("  OFFSET = %lu\n", string_offset(sv));
    out.line("  PV = 0x%lx ", address(sv->pv()));
    if (is_chopped) out.more("( %s . ) ", displayed(chopped_bytes(sv), 0, out.pvlim));

    // A reference lies where the buffer would, and is no text.
    std::string_view text = sv->is_reference() ? "" : sv->pv_view();
    out.more("%s", displayed(text, sv->is_reference() ? 0 : sv->len(), out.pvlim));
    if (sv->is_utf8()) out.more(" [UTF8 \"%s\"]", displayed_characters(text));
    out.more("\n");
    out.line("  CUR = %ld\n", sv->cur());
    out.line("  LEN = %ld\n", sv->len());
}

static void dump_magic_and_class(const ValueDump& out, SV* sv) {
    if (is_name_in_pad(sv) && sv->as<PadName>()->is_our()) {
        if (HV* package = sv->as<PadName>()->our_stash()) Vesk_do_hv_dump(out.level, out.file, "  OURSTASH", package);
    } else if (sv->magic()) {
        Vesk_do_magic_dump(out.level, out.file, sv->magic(), out.nest + 1, out.maxnest, out.dumpops, out.pvlim);
    }
    if (sv->blessing()) Vesk_do_hv_dump(out.level, out.file, "  STASH", sv->blessing());
    if (is_search_table(sv)) {
        const fbm_hints& hints = fbm_hints_of(sv);
        out.line("  RARE = %u\n", hints.RARE);
        out.line("  PREVIOUS = %lu\n", hints.PREVIOUS);
        out.line("  USEFUL = %ld\n", hints.USEFUL);
    }
}

// ---- The fields of the other types

static void dump_pattern(const ValueDump& out, const REGEXP_body& pattern) {
    constexpr STRLEN SUBJECT_LIMIT = 50;
    SV* flags = mortal_string("");
    S_append_flag_names(flags, pattern.EXTFLAGS, regexp_flags_names);
    drop_trailing_comma(flags);
    out.line("  EXTFLAGS = 0x%lx (%s)\n", pattern.EXTFLAGS, flags->pv());
    out.line("  INTFLAGS = 0x%lx\n", pattern.INTFLAGS);
    out.line("  NPARENS = %lu\n", pattern.NPARENS);
    out.line("  LASTPAREN = %lu\n", pattern.LASTPAREN);
    out.line("  LASTCLOSEPAREN = %lu\n", pattern.LASTCLOSEPAREN);
    out.line("  MINLEN = %ld\n", pattern.MINLEN);
    out.line("  MINLENRET = %ld\n", pattern.MINLENRET);
    out.line("  GOFS = %lu\n", pattern.GOFS);
    out.line("  PRE_PREFIX = %lu\n", U32{pattern.PRE_PREFIX});
    out.line("  SEEN_EVALS = %lu\n", U32{pattern.SEEN_EVALS});
    out.line("  SUBLEN = %ld\n", pattern.SUBLEN);
    if (pattern.SUBBEG) {
        std::string_view subject(pattern.SUBBEG, pattern.SUBLEN);
        out.line("  SUBBEG = 0x%lx %s\n", address(pattern.SUBBEG), displayed(subject, 0, SUBJECT_LIMIT));
    } else {
        out.line("  SUBBEG = 0x0\n");
    }
    out.line("  ENGINE = 0x%lx\n", address(pattern.ENGINE));
    out.line("  MOTHER_RE = 0x%lx\n", address(pattern.MOTHER_RE));
    out.line("  PAREN_NAMES = 0x%lx\n", address(pattern.PAREN_NAMES));
    out.line("  SUBSTRS = 0x%lx\n", address(pattern.SUBSTRS));
    out.line("  PPRIVATE = 0x%lx\n", address(pattern.PPRIVATE));
    out.line("  OFFS = 0x%lx\n", address(pattern.OFFS));
}

static void dump_lvalue(const ValueDump& out, const PVLV_body& lvalue) {
    out.line("  TYPE = %c\n", static_cast<char>(lvalue.TYPE));
    out.line("  TARGOFF = %ld\n", lvalue.TARGOFF);
    out.line("  TARGLEN = %ld\n", lvalue.TARGLEN);
    out.line("  TARG = 0x%lx\n", address(lvalue.TARG));
    out.line("  FLAGS = %ld\n", lvalue.FLAGS);
    bool is_tied = lvalue.TYPE == LvalueKind::tied_array_element || lvalue.TYPE == LvalueKind::tied_hash_element;
    if (!is_tied) out.inner(lvalue.TARG);
}

static void dump_glob(const ValueDump& out, GV* gv) {
    out.line("  NAME = \"%s\"\n", gv->name() ? gv->name()->bytes() : "");
    out.line("  NAMELEN = %ld\n", gv->name() ? gv->name()->length : 0);
    Vesk_do_hv_dump(out.level, out.file, "  GvSTASH", gv->stash());
    const GP* gp = gv->gp();
    out.line("  GP = 0x%lx\n", address(gp));
    if (!gp) return;
    out.line("    SV = 0x%lx\n", address(gp->SV));
    out.line("    REFCNT = %ld\n", gp->REFCNT);
    out.line("    IO = 0x%lx\n", address(gp->IO));
    out.line("    FORM = 0x%lx  \n", address(gp->FORM));
    out.line("    AV = 0x%lx\n", address(gp->AV));
    out.line("    HV = 0x%lx\n", address(gp->HV));
    out.line("    CV = 0x%lx\n", address(gp->CV));
    out.line("    CVGEN = 0x%lx\n", gp->CVGEN);
    out.line("    LINE = %ld\n", gp->LINE);
    out.line("    FILE = \"%s\"\n", or_null_text(gp->FILE ? gp->FILE->bytes() : nullptr));
    out.line("    FLAGS = 0x%lx\n", gv->glob_flags());
    Vesk_do_gv_dump(out.level, out.file, "    EGV", gp->EGV);
}

static void dump_native_body(const ValueDump& out, const CV* cv) {
    const CV::Body& sub = cv->fields();
    out.line("  XSUB = 0x%lx\n", address(sub.XSUB));
    SV* constant = Vesk_cv_const_sv(cv);
    if (!constant) return out.line("  XSUBANY = %ld\n", sub.XSUBANY.integer);
    out.line("  XSUBANY = 0x%lx (CONST SV)\n", address(constant));
    out.inner_if_allowed(constant);
}

static void dump_compiled_body(const ValueDump& out, const CV* cv) {
    if (cv->start()) out.line("  START = 0x%lx ===> %ld\n", address(cv->start()), S_op_sequence_number(cv->start()));
    out.line("  ROOT = 0x%lx\n", address(cv->root()));
    if (cv->root() && out.dumpops) Vesk_do_op_dump(out.level + 1, out.file, cv->root());
}

static const char* describe_outside(const CV* outside) {
    if (!outside) return "null";
    if (outside->has_sub_flag(CvFlag::ANON)) return "ANON";
    if (outside == VK_main_cv) return "MAIN";
    if (outside->has_sub_flag(CvFlag::UNIQUE)) return "UNIQUE";
    return name_of_glob(outside->gv()) ? outside->gv()->name()->bytes() : "UNDEFINED";
}

static void dump_sub(const ValueDump& out, const CV* cv) {
    const CV::Body& sub = cv->fields();
    bool is_format = cv->type() == SvType::PVFM;
    if (cv->has_sub_flag(CvFlag::AUTOLOAD) && cv->pv()) out.line("  AUTOLOAD = \"%.*s\"\n", cv->cur(), cv->pv());
    if (auto prototype = cv->prototype()) out.line("  PROTOTYPE = \"%.*s\"\n", prototype->size(), prototype->data());
    Vesk_do_hv_dump(out.level, out.file, "  COMP_STASH", sub.COMP_STASH);
    if (cv->is_native()) {
        dump_native_body(out, cv);
    } else {
        dump_compiled_body(out, cv);
    }
    Vesk_do_gvgv_dump(out.level, out.file, "  GVGV::GV", sub.GV);
    out.line("  FILE = \"%s\"\n", or_null_text(sub.FILE));
    if (!is_format) out.line("  DEPTH = %ld\n", sub.DEPTH);
    out.line("  FLAGS = 0x%lx\n", sub.FLAGS);
    out.line("  OUTSIDE_SEQ = %lu\n", sub.OUTSIDE_SEQ);
    if (is_format) out.line("  LINES = %ld\n", sub.LINES);
    out.line("  PADLIST = 0x%lx\n", address(sub.PADLIST));
    if (sub.PADLIST && out.may_descend()) Vesk_do_dump_pad(out.level + 1, out.file, sub.PADLIST, false);
    out.line("  OUTSIDE = 0x%lx (%s)\n", address(sub.OUTSIDE), describe_outside(sub.OUTSIDE));
    if (cv->has_sub_flag(CvFlag::CLONE | CvFlag::CLONED)) out.inner_if_allowed(sub.OUTSIDE);
}

static void dump_handle_format(const ValueDump& out, const char* name_label, const char* name, const char* glob_label,
                               GV* gv) {
    if (name) out.line("%s = \"%s\"\n", name_label, name);
    if (!gv || gv->type() == SvType::PVGV) return Vesk_do_gv_dump(out.level, out.file, glob_label, gv);
    out.line("%s = 0x%lx\n", glob_label, address(gv));
    out.inner(gv);
}

static void dump_handle(const ValueDump& out, const IO* io) {
    const IO::Body& handle = io->fields();
    out.line("  IFP = 0x%lx\n", address(io->ifp()));
    out.line("  OFP = 0x%lx\n", address(handle.OFP));
    out.line("  DIRP = 0x%lx\n", address(handle.DIRP));
    out.line("  LINES = %ld\n", handle.LINES);
    out.line("  PAGE = %ld\n", handle.PAGE);
    out.line("  PAGE_LEN = %ld\n", handle.PAGE_LEN);
    out.line("  LINES_LEFT = %ld\n", handle.LINES_LEFT);
    dump_handle_format(out, "  TOP_NAME", handle.TOP_NAME, "  TOP_GV", handle.TOP_GV);
    dump_handle_format(out, "  FMT_NAME", handle.FMT_NAME, "  FMT_GV", handle.FMT_GV);
    dump_handle_format(out, "  BOTTOM_NAME", handle.BOTTOM_NAME, "  BOTTOM_GV", handle.BOTTOM_GV);
    out.line(is_print(handle.TYPE) ? "  TYPE = '%c'\n" : "  TYPE = '\\%o'\n", static_cast<U8>(handle.TYPE));
    out.line("  FLAGS = 0x%lx\n", handle.FLAGS);
}

static void dump_fields_of_type(const ValueDump& out, SV* sv) {
    switch (sv->type()) {
        case SvType::REGEXP: return dump_pattern(out, sv->as<REGEXP>()->fields());
        case SvType::PVAV: return dump_array(out, sv->as<AV>());
        case SvType::PVHV: return dump_hash(out, sv->as<HV>());
        case SvType::PVCV:
        case SvType::PVFM: return dump_sub(out, sv->as<CV>());
        case SvType::PVIO: return dump_handle(out, sv->as<IO>());
        case SvType::PVLV: dump_lvalue(out, sv->lvalue()); break;
        default: break;
    }
    if (sv->is_glob()) dump_glob(out, sv->as<GV>());
}

static void dump_value(const ValueDump& out, SV* sv) {
    SvType type = sv->type();
    SV* heading = heading_of(sv, VK_dumpindent * out.level);
    out.line("SV = ");
    if (type > SvType::PVIO) return out.more("UNKNOWN(0x%lx) %s\n", static_cast<U32>(type), heading->pv());
    out.more("%s%s\n", sv_type_names[static_cast<U32>(type)], heading->pv());
    if (type == SvType::Null) return;

    dump_numbers(out, sv);
    if (sv->is_reference()) {
        out.line("  RV = 0x%lx\n", address(sv->rv()));
        out.inner_if_allowed(sv->rv());
    }
    if ((type >= SvType::PV && type <= SvType::PVLV && !sv->is_glob()) || type == SvType::PVFM) dump_string(out, sv);
    if (type >= SvType::PVMG) dump_magic_and_class(out, sv);
    dump_fields_of_type(out, sv);
}

void Vesk_do_sv_dump(I32 level, VeskIO* file, SV* sv, I32 nest, I32 maxnest, bool dumpops, STRLEN pvlim) {
    check_stack_room();
    ValueDump out{{file, level}, nest, maxnest, dumpops, pvlim};
    if (!sv) return out.line("SV = 0\n");
    enter_scope_with_temporaries();
    dump_value(out, sv);
    leave_scope_with_temporaries();
}

void Vesk_sv_dump(SV* sv) {
    constexpr I32 REFERENCE_DEPTH = 4;
    Vesk_do_sv_dump(0, debug_log(), sv, 0, sv && sv->is_reference() ? REFERENCE_DEPTH : 0, false, 0);
}

// ---- Magic

static constexpr FlagName magic_flags_names[] = {
    {MgFlag::REFCOUNTED, "REFCOUNTED"}, {MgFlag::GSKIP, "GSKIP"}, {MgFlag::COPY, "COPY"}, {MgFlag::DUP, "DUP"},
    {MgFlag::LOCAL, "LOCAL"},
};

static void dump_vtable(const Printer& out, const magic_vtable* vtable) {
    if (!vtable) return out.line("    MG_VIRTUAL = 0\n");
    for (unsigned number = 0; number < MAGIC_VTABLE_COUNT; number++) {
        if (vtable == &VK_magic_vtables[number])
            return out.line("    MG_VIRTUAL = &VK_vtbl_%s\n", VK_magic_vtable_names[number]);
    }
    out.line("    MG_VIRTUAL = 0x%lx\n", address(vtable));
}

static void dump_magic_type(const Printer& out, char type) {
    for (const MagicTypeName& row : magic_type_names) {
        if (row.type == type) return out.line("    MG_TYPE = VESK_MAGIC_%s\n", row.name);
    }
    out.line("    MG_TYPE = UNKNOWN(\\%o)\n", static_cast<U8>(type));
}

static void dump_magic_flags(const Printer& out, const MAGIC* mg) {
    out.line("    MG_FLAGS = 0x%02X\n", mg->MG_FLAGS);
    if (mg->MG_TYPE == MAGIC_ENVELEM && mg->has(MgFlag::TAINTEDDIR)) out.line("      TAINTEDDIR\n");
    if (mg->MG_TYPE == MAGIC_REGEX_GLOBAL && mg->has(MgFlag::MINMATCH)) out.line("      MINMATCH\n");
    for (const FlagName& row : magic_flags_names) {
        if (mg->has(row.bit)) out.line("      %s\n", row.name);
    }
}

// What magic holds is shown even at the depth limit, but not for ever: it may lead back to the value.
static void dump_magic_value(const ValueDump& out, SV* sv) {
    constexpr I32 RINGS_BEYOND_LIMIT = 2;
    if (out.nest - RINGS_BEYOND_LIMIT <= out.maxnest) out.inner(sv, 2);
}

static void dump_magic_object(const ValueDump& out, const MAGIC* mg) {
    constexpr STRLEN PATTERN_LIMIT = 60;
    SV* object = mg->MG_OBJ;
    out.line("    MG_OBJ = 0x%lx\n", address(object));
    if (mg->MG_TYPE == MAGIC_QR && object->type() == SvType::REGEXP) {
        U32 flags = ESCAPE_PERCENT | ESCAPE_QUOTE | ESCAPE_ELLIPSIS | (object->is_utf8() ? ESCAPE_UTF8 : 0u);
        out.deeper().line("    PAT = %s\n", Vesk_pv_pretty(Vesk_sv_newmortal(), object->pv(), object->cur(),
                                                           PATTERN_LIMIT, nullptr, nullptr, flags));
        out.deeper().line("    REFCNT = %ld\n", object->REFCNT);
    }
    if (mg->has(MgFlag::REFCOUNTED)) dump_magic_value(out, object);
}

static void dump_magic_payload(const ValueDump& out, const MAGIC* mg) {
    constexpr I32 CACHED_POSITIONS = 2;
    bool is_position_cache = mg->MG_TYPE == MAGIC_UTF8;
    out.line("    MG_PTR = 0x%lx", address(mg->MG_PTR));
    if (mg->MG_LEN == HEf_SVKEY) {
        out.more(" => HEf_SVKEY\n");
        return dump_magic_value(out, mg->payload<SV>());
    }
    if (mg->MG_LEN >= 0) {
        if (!is_position_cache) out.more(" %s", displayed({mg->MG_PTR, static_cast<STRLEN>(mg->MG_LEN)}, 0, out.pvlim));
    } else if (!is_position_cache || mg->MG_LEN != -1) {
        out.more(" ???? - dump does not know how to handle this MG_LEN");
    }
    out.more("\n");
    for (I32 index = 0; is_position_cache && index < CACHED_POSITIONS; index++) {
        const STRLEN* pair = mg->payload<STRLEN>() + 2 * index;
        out.line("      %2ld: %lu -> %lu\n", index, pair[0], pair[1]);
    }
}

void Vesk_do_magic_dump(I32 level, VeskIO* file, const MAGIC* mg, I32 nest, I32 maxnest, bool dumpops, STRLEN pvlim) {
    ValueDump out{{file, level}, nest, maxnest, dumpops, pvlim};
    for (; mg; mg = mg->next) {
        out.line("  MAGIC = 0x%lx\n", address(mg));
        dump_vtable(out, mg->MG_VIRTUAL);
        if (mg->MG_PRIVATE) out.line("    MG_PRIVATE = %d\n", mg->MG_PRIVATE);
        dump_magic_type(out, mg->MG_TYPE);
        if (mg->MG_FLAGS) dump_magic_flags(out, mg);
        if (mg->MG_OBJ) dump_magic_object(out, mg);
        if (mg->MG_LEN) out.line("    MG_LEN = %ld\n", mg->MG_LEN);
        if (mg->MG_PTR) dump_magic_payload(out, mg);
    }
}

void Vesk_magic_dump(const MAGIC* mg) { Vesk_do_magic_dump(0, debug_log(), mg, 0, 0, false, 0); }

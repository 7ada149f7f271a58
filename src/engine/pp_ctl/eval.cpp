// Compiling while the program runs: eval of a string, the step that it shares with require, and code in patterns.
//
// The code is the body of a sub of its own, nested in the one that is running, and lives until the eval's scope ends.
#include "engine/pp_ctl/control.h"

U32 VK_evalseq;

CV* Vesk_find_runcv(U32* seq) {
    if (seq) *seq = VK_curcop->seq;
    for (const stackinfo* info = VK_curstackinfo; info; info = info->prev) {
        for (I32 index = info->cx_index; index >= 0; index--) {
            const CONTEXT& frame = info->contexts[index];
            if (!frame.is_call() || frame.is_eval_block()) continue;
            CV* cv = frame.sub.cv;
            bool is_debuggers =
                seq && frame.is_sub_or_format() && VK_debstash && cv->fields().COMP_STASH == VK_debstash;
            if (is_debuggers) {
                *seq = frame.old_cop->seq;
            } else if (cv) {
                return cv;
            }
        }
    }
    return VK_main_cv;
}

// ---- The compiler's state

void set_compiling_place(const char* file, U32 line) {
    GV* file_gv = Vesk_gv_fetchfile(file);
    save_counted_slot(VK_compiling.file_gv);
    VK_compiling.file_gv = retain(file_gv);
    set_for_scope(VK_compiling.line, line);
}

static void set_compile_warnings(warnings_bitfield* warnings) {
    push_save_entry(SAVE_COMPILE_WARNINGS, VK_compiling.warnings);
    VK_compiling.warnings = warnings;
}

// The hints have been saved. A statement's label is the newest link of its chain, and is not inherited.
static void inherit_pragmas(COP* statement) {
    set_compile_warnings(copy_warnings(statement->warnings));
    refcounted_he* chain = statement->hints_hash;
    if (Vesk_cop_fetch_label(statement, nullptr, nullptr)) chain = chain->next;
    Vesk_refcounted_he_free(std::exchange(VK_compiling.hints_hash, Vesk_refcounted_he_inc(chain)));
}

static void start_without_pragmas() {
    VK_hints = 0;
    Vesk_hv_clear(VK_hintgv->ensure_hv());
    if (VK_dowarn & DoWarn::ALL_ON) return set_compile_warnings(WARNINGS_ALL_ON);
    set_compile_warnings(VK_dowarn & DoWarn::ALL_OFF ? WARNINGS_ALL_OFF : WARNINGS_STANDARD);
}

static void set_up_pragmas(const OP* op, COP* statement, HV* hints_hash) {
    U32 statement_hints = statement->hints;
    Vesk_save_hints();
    if (!op->is(OP_ENTEREVAL)) return start_without_pragmas();
    VK_hints = op->has_private(OpPrivate::EVAL_CALLER_HINTS) ? statement_hints : op->targ;
    if (hints_hash) replace_and_release(VK_hintgv->hv(), retain(hints_hash));
    inherit_pragmas(statement);
}

// A mortal %^H as it was where the statement was compiled.
static HV* hints_hash_of(const COP* statement) {
    HV* hash = mortal(Vesk_refcounted_he_chain_2hv(statement->hints_hash, 0));
    Vesk_sv_magic(hash, nullptr, MAGIC_HINTS, nullptr, 0);
    return hash;
}

static CV* new_eval_sub(CV* outside, U32 seq) {
    CV* cv = Vesk_newSV_type(SvType::PVCV)->as<CV>();
    mortalize_at_scope_end(cv);
    cv->sub_flags() |= CvFlag::UNIQUE;
    cv->outside() = retain(outside);
    cv->fields().OUTSIDE_SEQ = seq;
    cv->padlist() = Vesk_pad_new(PAD_NEW_SAVE);
    return cv;
}

static void enter_package_of(const COP* statement) {
    HV* package = statement->stash ? statement->stash : VK_defstash;
    if (package == VK_curstash) return;
    save_counted_slot(VK_curstash);
    VK_curstash = retain(package);
}

// ---- Compiling

namespace {

enum class Outcome { compiled, failed, died };  // died: the die has already unwound the eval's frame and scope

}  // namespace

// Compiling runs BEGIN and UNITCHECK blocks, and the loop that ran the eval op may be unable to restart after their
// die. A require needs no such care: it only passes the die on.
template <class Step>
static Outcome S_parse_catching_die(bool is_require, Step step) {
    if (is_require || !VK_top_env->must_catch) return step();
    Outcome outcome = Outcome::died;
    Jump code = catch_jump([&] { outcome = step(); });
    if (code == Jump::DIE) {
        take_restart_op();
    } else if (code != Jump::NONE) {
        Vesk_jump(code);
    }
    return outcome;
}

static Outcome parse_eval() {
    bool is_accepted = Vesk_yyparse(T_START_PROGRAM) == 0;
    return is_accepted && !parser_has_errors() && VK_eval_root ? Outcome::compiled : Outcome::failed;
}

static Outcome run_unitcheck_blocks() {
    OP* start = VK_eval_start;
    Vesk_call_list(VK_scopestack_ix, VK_unitcheckav);
    VK_eval_start = start;
    return Outcome::compiled;
}

// Gives the name of the required file, if that is what the frame was for.
static SV* abandon_compilation() {
    if (VK_eval_root) Vesk_op_free(std::exchange(VK_eval_root, nullptr));
    const CONTEXT& frame = pop_eval_frame();
    SV* name = frame.eval.old_name;
    VK_curpm = frame.old_pm;
    cut_stack_to(frame.old_sp);
    leave_scope();
    return name;
}

static void report_failure(const OP* op, bool is_pattern_code, SV* required_name) {
    SV* error = Vesk_errsv();
    if (op->is(OP_REQUIRE)) fail_require(required_name, error);
    if (is_pattern_code) Vesk_croak("%-pCompilation failed in regexp", error);
    if (!error->is_reference() && (!error->is_defined() || error->text().empty())) error->set_text("Compilation error");
}

bool S_compile_eval(Gimme gimme, OP** root, CV* outside, U32 seq, HV* hints_hash) {
    OP* op = std::exchange(VK_op, nullptr);
    COP* statement = VK_curcop;
    bool is_require = op->is(OP_REQUIRE);
    I32 old_sp = stack_height();
    VK_in_eval = is_require ? InEval::REQUIRE | (VK_in_eval & InEval::ACTIVE) : InEval::ACTIVE;

    CV* cv = new_eval_sub(outside, seq);
    top_frame().eval.cv = cv;
    top_frame().gimme = gimme;
    enter_package_of(statement);
    set_for_scope(VK_beginav, release_at_scope_end(new_array()));
    set_for_scope(VK_unitcheckav, release_at_scope_end(new_array()));

    // What only the compiler needs is in a scope of its own. A pattern's code is not run from here, and needs none.
    if (!root) enter_scope();
    set_for_scope(VK_compcv, cv);
    VK_eval_root = nullptr;
    VK_curcop = &VK_compiling;
    if (!is_require && op->has(OpFlag::SPECIAL)) {
        VK_in_eval |= InEval::KEEPERR;
    } else {
        Vesk_clear_errsv();
    }
    if (!root) set_up_pragmas(op, statement, hints_hash);
    call_eval_block_hooks(op);

    Outcome outcome = S_parse_catching_die(is_require, parse_eval);
    if (outcome == Outcome::compiled) {
        if (root) {
            *root = VK_eval_root;
        } else {
            leave_scope();
            free_op_at_scope_end(VK_eval_root);
        }
        VK_compiling.line = 0;
        if (is_require) tell_debugger_of_file();
        if (VK_unitcheckav->fill() >= 0) outcome = S_parse_catching_die(is_require, run_unitcheck_blocks);
    }

    VK_op = op;
    if (outcome != Outcome::compiled) {
        SV* required_name = outcome == Outcome::failed ? abandon_compilation() : nullptr;
        VK_op = op;
        report_failure(op, root, required_name);
        cut_stack_to(old_sp);
        if (gimme != GIMME_LIST) push_item(&VK_sv_undef);
        return false;
    }
    cv->depth() = 1;
    cut_stack_to(old_sp);
    VK_parser->lexer_state = LEXST_NOT_PARSING;
    return true;
}

// ---- The names of compiled strings

// A name is that of the text's glob in main::, and the file name is the part after this.
static constexpr std::string_view FILE_GLOB_PREFIX = "_<";

static bool names_evals_by_place() { return debugger_wants(DbFlag::NAME_EVALS) && VK_curcop->line; }

static unsigned long next_eval_number() { return ++VK_evalseq; }

static SV* next_eval_name() {
    if (!names_evals_by_place()) return mortal(Vesk_newSVpvf("_<(eval %lu)", next_eval_number()));
    return mortal(Vesk_newSVpvf("_<(eval %lu)[%s:%ld]", next_eval_number(), cop_file(VK_curcop),
                                static_cast<long>(VK_curcop->line)));
}

static SV* next_pattern_code_name(const char* prefix) {
    if (!names_evals_by_place()) return mortal(Vesk_newSVpvf("_<(%.10s_eval %lu)", prefix, next_eval_number()));
    return mortal(Vesk_newSVpvf("_<(%.10seval %lu)[%s:%ld]", prefix, next_eval_number(), cop_file(VK_curcop),
                                static_cast<long>(VK_curcop->line)));
}

static void start_named_text(SV* name) { set_compiling_place(name->pv() + FILE_GLOB_PREFIX.size(), 1); }

static void delete_glob_at_scope_end(SV* name) {
    Vesk_save_delete(VK_defstash, Vesk_savepvn(name->pv(), name->cur()), name->cur());
}

static void S_store_eval_lines(AV* lines, const SV* source) {
    std::string_view text = source->pv_view();
    for (I32 number = 1; !text.empty(); number++) {
        STRLEN length = std::min(text.find('\n'), text.size() - 1) + 1;
        SV* line = Vesk_newSV_type(SvType::PVMG);
        line->set_text(text.substr(0, length));
        Vesk_av_store(lines, number, line);
        text.remove_prefix(length);
    }
}

// ---- eval STRING

// Null when the eval starts with the %^H that is there.
static HV* take_hints_hash(const OP* op) {
    if (op->has_private(OpPrivate::EVAL_HAS_HINTS_HASH)) return pop_value()->as<HV>();
    bool caller_has_one =
        op->has_private(OpPrivate::EVAL_CALLER_HINTS) && VK_curcop->has_hint(Hint::LOCALIZE_HINTS_HASH);
    return caller_has_one || VK_hints & Hint::LOCALIZE_HINTS_HASH ? hints_hash_of(VK_curcop) : nullptr;
}

// The source itself when it will do as it is, else a mortal string that the lexer may have.
static SV* source_text(SV* source, bool as_bytes) {
    if (source->has(SvFlag::POK) && !(as_bytes && source->is_utf8())) return source;
    std::string_view text = source->text();
    SV* copy = mortal_string(text, source->is_utf8());
    if (as_bytes) Vesk_sv_utf8_downgrade(copy, false);
    return copy;
}

static U32 lexer_flags_of(const OP* op) {
    if (op->has_private(OpPrivate::EVAL_UNICODE)) return LEX_CHARACTER_SOURCE;
    return op->has_private(OpPrivate::EVAL_BYTES) ? LEX_BYTE_EVAL : LEX_SHARE_FILTERS;
}

OP* Vesk_pp_entereval() {
    OP* op = VK_op;
    OP* next = op->next;
    Gimme gimme = op->gimme();
    U32 subs_before = VK_breakable_sub_gen;
    HV* hints_hash = take_hints_hash(op);
    SV* source = pop_value();
    SV* text = source_text(source, op->has_private(OpPrivate::EVAL_BYTES));
    if (is_tainted(source)) VK_tainted = true;
    check_taint("eval");

    SV* name = next_eval_name();
    enter_scope();
    Vesk_lex_start(text, nullptr, lexer_flags_of(op) | (text != source ? LEX_USE_GIVEN_BUFFER : 0u));
    raise_temporaries_floor();
    start_named_text(name);
    U32 seq;
    CV* outside = Vesk_find_runcv(&seq);
    push_eval_frame(gimme, FrameFlag::EVAL_STRING, next);

    bool keeps_lines = debugger_wants(DbFlag::KEEP_LINES) && VK_curstash != VK_debstash;
    if (keeps_lines) {
        S_store_eval_lines(VK_compiling.file_gv->ensure_av(), VK_parser->line_buffer);
    } else {
        delete_glob_at_scope_end(name);
    }

    bool compiled = S_compile_eval(gimme, nullptr, outside, seq, hints_hash);
    U32 reasons_to_keep = compiled ? DbFlag::SAVE_WITHOUT_SUBS : DbFlag::SAVE_FAILED_EVALS;
    if (VK_breakable_sub_gen != subs_before) reasons_to_keep = DbFlag::KEEP_LINES;
    bool drops_lines = keeps_lines && !debugger_wants(reasons_to_keep);
    if (!compiled) {
        if (drops_lines) VK_defstash->erase(name->pv_view());
        return next;
    }
    if (drops_lines) delete_glob_at_scope_end(name);
    return enter_eval_body(VK_eval_start);
}

void check_required_result(SV* name, I32 mark, Gimme gimme) {
    if (stack_height() > mark && (gimme != GIMME_SCALAR || is_true_item(*VK_stack_sp))) return;
    VK_incgv->ensure_hv()->erase(name->pv_view(), name->is_utf8());
    Vesk_die("%-p did not return a true value", name);
}

OP* Vesk_pp_leaveeval() {
    bool keeps_error = VK_op->has(OpFlag::SPECIAL);  // the op goes with the scope
    check_signals();
    U8 inside = VK_in_eval;
    CONTEXT frame = pop_eval_frame();
    VK_tainted = false;
    if (frame.gimme != GIMME_VOID) {
        U8 outside = std::exchange(VK_in_eval, inside);  // the results' get-magic still runs inside the eval
        move_leave_results(frame.old_sp, frame.old_sp, frame.gimme, SvFlag::TEMP);
        VK_in_eval = outside;
    }
    VK_curpm = frame.old_pm;
    frame.eval.cv->depth() = 0;
    if (is_require(frame)) check_required_result(frame.eval.old_name, frame.old_sp, frame.gimme);
    leave_scope();
    if (!keeps_error) Vesk_clear_errsv();
    return frame.eval.retop;
}

OP* Vesk_pp_hintseval() { return Stack().finish_push(mortal(Vesk_hv_copy_hints_hv(VK_op->as<SVOP>()->sv->as<HV>()))); }

// ---- Code in patterns

static void take_pragmas_of_running_statement() {
    VK_hints = VK_curcop->hints;
    if (VK_hints & Hint::LOCALIZE_HINTS_HASH) replace_and_release(VK_hintgv->hv(), retain(hints_hash_of(VK_curcop)));
    inherit_pragmas(VK_curcop);
}

OP* Vesk_sv_compile_2op_is_broken(SV* source, OP** root, const char* name_prefix, AV** pad) {
    bool at_run_time = VK_curcop != &VK_compiling;
    SV* name = next_pattern_code_name(name_prefix);
    enter_scope();
    Vesk_lex_start(source, nullptr, LEX_SHARE_FILTERS);
    raise_temporaries_floor();
    if (!at_run_time) set_for_scope(VK_compiling.stash, VK_curstash);
    start_named_text(name);
    delete_glob_at_scope_end(name);
    Vesk_save_hints();
    save_current_op();
    if (at_run_time) take_pragmas_of_running_statement();

    UNOP eval{};
    eval.retype(OP_ENTEREVAL);
    VK_op = &eval;
    CV* outside = at_run_time ? Vesk_find_runcv(nullptr) : VK_compcv;
    U32 seq = at_run_time ? VK_curcop->seq : VK_cop_seqmax;
    push_eval_frame(GIMME_VOID, at_run_time ? FrameFlag::EVAL_STRING : 0, nullptr);

    bool must_catch = set_must_catch(true);
    S_compile_eval(GIMME_SCALAR, root, outside, seq, nullptr);
    set_must_catch(must_catch);

    pop_eval_frame();
    (*root)->retype(OP_NULL);
    *pad = retain(VK_comppad);
    OP* start = VK_eval_start;
    leave_scope();
    if (!at_run_time) VK_compiling.private_bits = static_cast<U8>(VK_hints);
    return start;
}

OP* Vesk_sv_compile_2op(SV* source, OP** root, const char* name_prefix, AV** pad) {
    return Vesk_sv_compile_2op_is_broken(source, root, name_prefix, pad);
}

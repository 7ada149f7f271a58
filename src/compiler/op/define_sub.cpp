// Defining a sub or a format from its compiled body: declarations, redefinitions, constant subs and special blocks.
#include "compiler/op/tree.h"

I32 VK_subline;
U32 VK_breakable_sub_gen;

// ---- Warnings

std::optional<std::string_view> prototype_of(const SV* holder) {
    if (holder->type() == SvType::PVCV || holder->type() == SvType::PVFM) return holder->as<CV>()->prototype();
    return holder->has(SvFlag::POK) ? std::optional(holder->pv_view()) : std::nullopt;
}

static SV* prototype_value(std::optional<std::string_view> text, bool utf8) {
    return text ? mortal_string(*text, utf8) : nullptr;
}

void Vesk_cv_ckproto_len_flags(const CV* cv, const GV* gv, const char* prototype, STRLEN length, U32 flags) {
    SV* old_text = prototype_value(prototype_of(cv), cv->is_utf8());
    SV* new_text = prototype ? mortal_string({prototype, length}, flags & SvFlag::UTF8) : nullptr;
    bool same = old_text && new_text ? Vesk_sv_eq_flags(old_text, new_text, CONV_NONE) : old_text == new_text;
    if (same || !Vesk_ckwarn_d(WARN_PROTOTYPE)) return;

    SV* message = mortal_string("Prototype mismatch:");
    if (gv) Vesk_sv_catpvf(message, " sub %-p", S_glob_full_name(gv));
    old_text ? Vesk_sv_catpvf(message, " (%-p)", old_text) : message->append(": none");
    message->append(" vs ");
    new_text ? Vesk_sv_catpvf(message, "(%-p)", new_text) : message->append("none");
    Vesk_warner(WARN_PROTOTYPE, "%-p", message);
}

// The autouse module's stubs exist to be redefined.
static bool is_autouse_stub(const CV* cv) {
    HV* stash = cv->gv() ? cv->gv()->stash() : nullptr;
    return stash && stash->name() && stash->name()->text() == "autouse";
}

static bool read_alike(SV* one, SV* other) {
    if (!one || !other || !one->is_defined() || !other->is_defined()) return false;
    return Vesk_sv_eq_flags(one, other, CONV_GET_MAGIC);
}

void Vesk_report_redefined_cv(const SV* name, const CV* old_cv, SV* const* constant) {
    bool was_constant = old_cv->has_sub_flag(CvFlag::CONST);
    SV* old_value = Vesk_cv_const_sv(old_cv);
    if (was_constant && constant && old_value == *constant && old_cv->is_native()) return;

    bool is_asked_for = Vesk_ckwarn(WARN_REDEFINE) && !is_autouse_stub(old_cv);
    if (is_asked_for ||
        (was_constant && Vesk_ckwarn_d(WARN_REDEFINE) && !(constant && read_alike(old_value, *constant)))) {
        Vesk_warner(WARN_REDEFINE, was_constant ? "Constant subroutine %-p redefined" : "Subroutine %-p redefined",
                    name);
    }
}

// ---- Installing

void note_changed_methods(HV* stash) {
    if (stash && stash->effective_name()) Vesk_mro_method_changed_in(stash);
}

void install_sub(GV* gv, CV* cv) {
    gv->gp()->CVGEN = 0;
    replace_and_release(gv->cv(), cv);
    note_changed_methods(gv->stash());
}

static std::string_view unqualified(std::string_view name) { return name.substr(name.rfind(':') + 1); }

static void run_begin_block(CV* block) {
    I32 scope = VK_scopestack_ix;
    enter_scope();
    save_counted_slot(VK_compiling.file_gv);
    retain(VK_compiling.file_gv);
    save_variable(VK_compiling.line);
    save_variable(VK_curcop);
    Vesk_av_create_and_push(&VK_beginav, block);
    Vesk_call_list(scope, VK_beginav);
    leave_scope();
}

bool S_schedule_special_block(std::string_view full_name, GV* gv, CV* cv) {
    std::string_view name = unqualified(full_name);
    auto take_from_glob = [=] {
        retain(cv);
        replace_and_release(gv->cv(), nullptr);
        return cv;
    };

    if (name == "BEGIN") {
        run_begin_block(take_from_glob());
        return false;
    }
    if (name == "END") {
        Vesk_av_create_and_unshift_one(&VK_endav, take_from_glob());
    } else if (name == "UNITCHECK") {
        Vesk_av_create_and_unshift_one(&VK_unitcheckav, take_from_glob());
    } else if (name == "CHECK") {
        if (VK_main_start) Vesk_ck_warner(WARN_VOID, "Too late to run CHECK block");
        Vesk_av_create_and_unshift_one(&VK_checkav, take_from_glob());
    } else if (name == "INIT") {
        if (VK_main_start) Vesk_ck_warner(WARN_VOID, "Too late to run INIT block");
        Vesk_av_create_and_push(&VK_initav, take_from_glob());
    }
    return true;
}

// A body's statements keep the file's name alive. A sub without one needs a copy.
static void note_place_of_definition(CV* cv, bool has_body) {
    if (cv->has_sub_flag(CvFlag::DYNFILE)) Vesk_mfree(cv->fields().FILE);
    cv->fields().FILE = has_body ? cop_file(VK_curcop) : Vesk_savepv(cop_file(VK_curcop));
    cv->sub_flags() = (cv->sub_flags() & ~CvFlag::DYNFILE) | (has_body ? 0 : CvFlag::DYNFILE);
}

// ---- Subs

namespace {

// One definition or declaration. The save stack owns the sub being compiled, the glob, and all ops but the body.
class Definition {
public:
    Definition(OP* name_op, OP* prototype_op, OP* attributes, OP* body, U32 flags);
    CV* define();  // the result is not counted

private:
    void find_glob_by_name();
    void declare_in_short_form();
    bool yields_to_existing_sub();
    void amend_attributes();
    CV* define_constant();
    void move_body_into_existing_sub();
    void adopt_compiled_sub();
    void refuse_body();
    void attach_body();
    void apply_attributes();
    void record_for_debugger();

    void compare_prototypes(const SV* old, const GV* gv) const;
    void store_prototype(SV* holder) const { holder->set_text(prototype_->text(), prototype_->is_utf8()); }
    U16 builtin_attributes() const { return VK_compcv->sub_flags() & CvFlag::BUILTIN_ATTRIBUTES; }

    SV* name_ = nullptr;  // null for an anonymous sub
    GV* gv_ = nullptr;
    SV* prototype_;
    OP* attributes_;
    OP* body_;
    bool has_debugger_name_ = false;
    SV* constant_ = nullptr;
    CV* cv_ = nullptr;
};

}  // namespace

Definition::Definition(OP* name_op, OP* prototype_op, OP* attributes, OP* body, U32 flags)
    : prototype_(prototype_op ? value_of(prototype_op) : nullptr), attributes_(attributes), body_(body) {
    release_at_scope_end(VK_compcv);
    if (flags & ATTRSUB_NAME_IS_GLOB) {
        gv_ = reinterpret_cast<GV*>(name_op);
        name_ = release_at_scope_end(Vesk_newSVhek(gv_->name()));
    } else if (name_op) {
        free_op_at_scope_end(name_op);
        name_ = value_of(name_op);
    }
    free_op_at_scope_end(prototype_op);
    free_op_at_scope_end(attributes);
}

void Definition::find_glob_by_name() {
    bool is_bare_declaration = !body_ && !attributes_ && !builtin_attributes();
    U32 flags = LOOKUP_ADD_MULTI | (is_bare_declaration ? LOOKUP_NO_INIT : LOOKUP_EXISTING);
    const char* anonymous = VK_curstash ? "__ANON__" : "__ANON__::__ANON__";
    has_debugger_name_ = !name_ && debugger_wants(DbFlag::NAME_ANON) && VK_curcop->line != 0;

    if (name_) {
        gv_ = Vesk_gv_fetchsv(name_, flags, SvType::PVCV);
    } else if (has_debugger_name_) {
        const char* name = Vesk_form("%s[%s:%ld]", anonymous, cop_file(VK_curcop), static_cast<long>(VK_curcop->line));
        gv_ = Vesk_gv_fetchpv(name, LOOKUP_ADD_MULTI, SvType::PVCV);
    } else {
        gv_ = Vesk_gv_fetchpv(anonymous, LOOKUP_ADD_MULTI, SvType::PVCV);
    }
}

void Definition::compare_prototypes(const SV* old, const GV* gv) const {
    std::string_view text = prototype_ ? prototype_->text() : std::string_view{};
    Vesk_cv_ckproto_len_flags(old->as<CV>(), gv, text.data(), text.size(),
                              utf8_flag(prototype_ && prototype_->is_utf8()));
}

// The stash entry is no glob, and holds just the prototype, or -1 for none.
void Definition::declare_in_short_form() {
    constexpr IV NO_PROTOTYPE = -1;
    SV* entry = gv_;
    if (entry->type() != SvType::Null) {
        if (!entry->has(SvFlag::POK) && !(entry->has(SvFlag::IOK) && entry->iv() == NO_PROTOTYPE)) {
            Vesk_ck_warner_d(WARN_PROTOTYPE, "Runaway prototype");
        }
        compare_prototypes(entry, nullptr);
    }
    prototype_ ? store_prototype(entry) : entry->set_integer(NO_PROTOTYPE);
}

// A body that is already compiled cannot become an lvalue.
void Definition::amend_attributes() {
    U16 attributes = builtin_attributes();
    if (cv_->has_body() && !cv_->is_native()) {
        if ((attributes & CvFlag::LVALUE) && !cv_->has_sub_flag(CvFlag::LVALUE)) {
            Vesk_ck_warner(WARN_MISC, "lvalue attribute ignored after the subroutine has been defined");
        }
        attributes &= ~CvFlag::LVALUE;
    }
    cv_->sub_flags() |= attributes;
}

// True when this only declares a sub that is already there. Otherwise cv_ is left as a stub to fill, or null.
bool Definition::yields_to_existing_sub() {
    cv_ = name_ ? gv_->own_cv() : nullptr;
    if (!cv_) return false;
    release_at_scope_end(retain(cv_));
    if (cv_->has_body() || cv_->has(SvFlag::POK)) compare_prototypes(cv_, gv_);
    if (!cv_->has_body() && !gv_->has_glob_flag(GvFlag::ASSUMECV)) return false;

    if (!body_) {
        amend_attributes();
        return true;
    }
    at_statement_line([this] { Vesk_report_redefined_cv(name_, cv_, constant_ ? &constant_ : nullptr); });
    cv_ = nullptr;
    replace_and_release(gv_->cv(), nullptr);
    return false;
}

CV* Definition::define_constant() {
    free_op_at_scope_end(body_);
    if (cv_) {
        make_constant_sub(cv_, retain(constant_));
    } else if (name_) {
        replace_and_release(gv_->cv(), nullptr);
        std::string_view name = name_->text();
        cv_ = Vesk_newCONSTSUB_flags(nullptr, name.data(), name.size(), utf8_flag(name_->is_utf8()), retain(constant_));
    } else {
        cv_ = release_at_scope_end(Vesk_newCONSTSUB(nullptr, nullptr, retain(constant_)));
    }
    if (cv_ && name_) {
        HV* home = cv_->gv() && cv_->gv()->stash() ? cv_->gv()->stash() : cv_->fields().COMP_STASH;
        note_changed_methods(home ? home : VK_curstash);
    }
    return cv_;
}

// References to the stub may already be about, so it is the stub that must get the body.
void Definition::move_body_into_existing_sub() {
    constexpr U16 OWNERSHIP = CvFlag::CVGV_RC | CvFlag::DYNFILE;
    CV::Body& stub = cv_->fields();
    CV::Body& compiled = VK_compcv->fields();

    U16 weak_outside = stub.FLAGS & CvFlag::WEAKOUTSIDE;
    stub.FLAGS = (compiled.FLAGS & ~OWNERSHIP) | (stub.FLAGS & (OWNERSHIP | CvFlag::BUILTIN_ATTRIBUTES));
    compiled.FLAGS = (compiled.FLAGS & ~CvFlag::WEAKOUTSIDE) | weak_outside;
    std::swap(stub.OUTSIDE, compiled.OUTSIDE);
    std::swap(stub.OUTSIDE_SEQ, compiled.OUTSIDE_SEQ);
    std::swap(stub.PADLIST, compiled.PADLIST);
    cv_->clear_flags(SvFlag::STRING);

    Vesk_pad_fixup_inner_anons(stub.PADLIST, VK_compcv, cv_);
    if (debugger_wants(DbFlag::POSTPONED)) ++VK_sub_generation;
}

void Definition::adopt_compiled_sub() {
    bool fills_stub = cv_ && body_;
    if (!cv_) {
        cv_ = VK_compcv;
        if (name_) install_sub(gv_, retain(cv_));
    } else if (fills_stub) {
        move_body_into_existing_sub();
    } else {
        cv_->sub_flags() |= builtin_attributes();
    }
    VK_compcv = cv_;

    if (fills_stub || !cv_->gv()) {
        note_place_of_definition(cv_, body_ && !parser_has_errors());
        Vesk_cvstash_set(cv_, VK_curstash);
    }
    if (!cv_->gv()) Vesk_cvgv_set(cv_, gv_);
    if (prototype_) store_prototype(cv_);
}

// What follows a BEGIN block may depend on its having run.
void Definition::refuse_body() {
    constexpr char NOT_SAFE[] = "BEGIN not safe after errors--compilation aborted";
    Vesk_op_free(std::exchange(body_, nullptr));
    if (!name_ || unqualified(name_->text()) != "BEGIN") return;
    if (VK_in_eval & InEval::KEEPERR) Vesk_croak("%s", NOT_SAFE);
    Vesk_sv_catpv(Vesk_errsv(), NOT_SAFE);
    Vesk_croak("%-p", Vesk_errsv());
}

static bool is_plain_return(OP* op) {
    return op && op->is(OP_RETURN) && op->ppaddr == Vesk_pp_return && op->has(OpFlag::KIDS) &&
           first_of(op)->is(OP_PUSHMARK);
}

// A return as the last statement of a sub need not look for the sub's frame: the op that leaves the sub does its work.
// Not in a sub that may be a constant, which a return keeps from being one.
static void fold_final_return(OP* root, OP* body) {
    if (!body->is(OP_LINESEQ) || !body->has(OpFlag::KIDS) || root->ppaddr != Vesk_pp_leavesub) return;
    OP* last = last_of(body);
    if (!is_plain_return(last) || debugger_wants(DbFlag::NO_OPTIMISE)) return;
    OP* mark = first_of(last);
    Vesk_op_null(mark);
    Vesk_op_null(last);
    root->ppaddr = leave_sub_by_return;
}

// The op that a branch runs, looking into a block that is only a scope: one with no lexicals, hence no frame, whose
// statement boundary is already left out of the run. Null when such a block holds more than the one op.
static OP* only_op_of(OP* branch) {
    if (!branch->is(OP_SCOPE) || !branch->has(OpFlag::KIDS)) return branch;
    OP* kid = first_of(branch);
    while (kid->sibling && kid->is(OP_NULL) && !kid->has(OpFlag::KIDS)) kid = kid->sibling;
    return kid->sibling ? nullptr : kid;
}

// A condition lies under a null op, its root: `... if ...`, `if (...) {...}` and each elsif.
static OP* logic_of(OP* op) { return op->is(OP_NULL) && op->has(OpFlag::KIDS) ? first_of(op) : op; }

// An else block that needs no scope has a frame only for its statement, which callers see. When that statement is a
// plain return the frame would only be taken off again by the return: the block runs its statement alone, as the
// frame's own statement does, with the temporaries of the condition left to the return. Gives the return, or null.
static OP* return_of_else_block(OP* block) {
    OP* statement = only_statement_of_frame(block);
    if (!statement || statement->ppaddr != Vesk_pp_nextstate) return nullptr;
    OP* op = statement->sibling;
    if (!is_plain_return(op)) return nullptr;
    Vesk_op_null(first_of(block));
    Vesk_op_null(block);
    statement->ppaddr = begin_block_statement;
    return op;
}

// A return that a branch of such a condition runs, the condition being all of a statement of the sub's own, finds the
// sub's frame innermost and the stack at its height, as the last statement's return does: the condition has taken its
// value off the stack by then. Its mark is left out of the run.
static void leave_from_own_statement(OP* branch) {
    OP* op = return_of_else_block(branch);
    if (!op) op = only_op_of(branch);
    if (!is_plain_return(op)) return;
    Vesk_op_null(first_of(op));
    op->ppaddr = leave_sub_by_return;
}

static bool is_condition(const OP* op) { return op->is(OP_AND) || op->is(OP_OR) || op->is(OP_COND_EXPR); }

// The returns of `return $x if $y;`, `$y or return;` and `if ($y) { return $x } elsif ($z) { return } else { ... }`.
// An elsif is the other branch of the condition before it, so a chain of them is walked in a loop.
static void fold_returns_of_condition(OP* statement) {
    OP* logic = logic_of(statement);
    while (logic->is(OP_COND_EXPR)) {
        OP* if_true = first_of(logic)->sibling;
        leave_from_own_statement(if_true);
        OP* if_false = if_true->sibling;
        logic = logic_of(if_false);
        if (!is_condition(logic)) return leave_from_own_statement(if_false);
    }
    if (!is_condition(logic)) return;
    OP* branch = first_of(logic)->sibling;
    if (branch && !branch->sibling) leave_from_own_statement(branch);
}

static void fold_conditional_returns(const OP* root, OP* body) {
    if (!body->is(OP_LINESEQ) || !body->has(OpFlag::KIDS) || root->ppaddr != Vesk_pp_leavesub) return;
    if (debugger_wants(DbFlag::NO_OPTIMISE)) return;
    for (OP* statement = first_of(body); statement; statement = statement->sibling) {
        fold_returns_of_condition(statement);
    }
}

void Definition::attach_body() {
    ++VK_breakable_sub_gen;
    bool is_lvalue = cv_->has_sub_flag(CvFlag::LVALUE);
    // An empty sub still needs a statement, to drop its arguments from the stack.
    OP* body = body_->is(OP_STUB) ? superseded(body_, Vesk_newSTATEOP(0, nullptr, nullptr)) : body_;
    body->attached = true;
    S_statement_sequence_context(body);
    if (is_lvalue) as_lvalue(body, OP_LEAVESUBLV);

    OP* root = Vesk_newUNOP(is_lvalue ? OP_LEAVESUBLV : OP_LEAVESUB, 0, body);
    if (!prototype_ || !prototype_->text().empty()) {
        fold_conditional_returns(root, body);
        fold_final_return(root, body);
    }
    cv_->start() = complete_root(root, !cv_->has_sub_flag(CvFlag::ANON));
    cv_->root() = root;

    Vesk_pad_tidy(cv_->has_sub_flag(CvFlag::CLONE) ? PadTidy::closure_prototype : PadTidy::sub);
    if (cv_->has_sub_flag(CvFlag::CLONE) && prototype_ && prototype_->text().empty() &&
        Vesk_op_const_sv(cv_->start(), cv_)) {
        cv_->sub_flags() |= CvFlag::CONST;
    }
}

void Definition::apply_attributes() {
    if (!attributes_) return;
    HV* home = name_ && cv_->gv() ? cv_->gv()->stash() : nullptr;
    S_apply_sub_attributes(home ? home : VK_curstash, cv_, attributes_, false);
}

void Definition::record_for_debugger() {
    if (!debugger_wants(DbFlag::SUB_LINES) || VK_curstash == VK_debstash || !VK_DBsub) return;
    SV* name = S_glob_full_name(gv_);
    VK_DBsub->ensure_hv()->store_entry(name,
                                       Vesk_newSVpvf("%s:%ld-%ld", cop_file(VK_curcop), static_cast<long>(VK_subline),
                                                     static_cast<long>(VK_curcop->line)));

    GV* postponed = find_glob("DB::postponed", LOOKUP_ADD_MULTI, SvType::PVHV);
    if (!postponed->cv() || !postponed->ensure_hv()->exists(name)) return;
    Stack stack;
    stack.mark();
    stack.push(name);
    stack.store();
    Vesk_call_sv(postponed->cv(), CALL_DISCARD);
}

CV* Definition::define() {
    if (!gv_) find_glob_by_name();
    release_at_scope_end(retain(gv_));
    if (!gv_->is_glob()) {
        declare_in_short_form();
        return nullptr;
    }

    if (body_ && prototype_ && prototype_->text().empty() && !attributes_ && !builtin_attributes() &&
        !parser_has_errors()) {
        constant_ = Vesk_op_const_sv(body_, nullptr);
    }
    if (!yields_to_existing_sub()) {
        if (constant_) return define_constant();
        adopt_compiled_sub();
    }
    if (body_) parser_has_errors() ? refuse_body() : attach_body();
    apply_attributes();

    if (body_ && (name_ || has_debugger_name_)) record_for_debugger();
    bool may_be_special = body_ && name_ && !parser_has_errors();
    return !may_be_special || S_schedule_special_block(name_->text(), gv_, cv_) ? cv_ : nullptr;
}

CV* Vesk_newATTRSUB_flags(I32 floor, OP* name, OP* prototype, OP* attributes, OP* body, U32 flags) {
    CV* cv = Definition(name, prototype, attributes, body, flags).define();
    // A named sub belongs to its glob, and an anonymous one to the caller.
    if (!name) retain(cv);
    forget_statement_line();
    unwind_saves(floor);
    return cv;
}

CV* Vesk_newATTRSUB(I32 floor, OP* name, OP* prototype, OP* attributes, OP* body) {
    return Vesk_newATTRSUB_flags(floor, name, prototype, attributes, body, 0);
}

void Vesk_newMYSUB(I32, OP* name, OP* prototype, OP* attributes, OP* body) {
    release_at_scope_end(VK_compcv);
    for (OP* op : {name, prototype, attributes, body}) free_op_at_scope_end(op);
    Vesk_croak("\"my sub\" not yet implemented");
}

OP* Vesk_newANONATTRSUB(I32 floor, OP* prototype, OP* attributes, OP* body) {
    CV* cv = Vesk_newATTRSUB(floor, nullptr, prototype, attributes, body);
    return Vesk_newUNOP(OP_REFGEN, 0, Vesk_newSVOP(OP_ANONCODE, 0, cv));
}

OP* Vesk_newANONSUB(I32 floor, OP* prototype, OP* body) { return Vesk_newANONATTRSUB(floor, prototype, nullptr, body); }

// ---- Formats

static void report_redefined_format(OP* name) {
    if (!Vesk_ckwarn(WARN_REDEFINE)) return;
    at_statement_line([=] {
        name ? Vesk_warner(WARN_REDEFINE, "Format %-p redefined", value_of(name))
             : Vesk_warner(WARN_REDEFINE, "Format STDOUT redefined");
    });
}

static void define_format(CV* format, OP* name, OP* body) {
    GV* gv = name ? Vesk_gv_fetchsv(value_of(name), LOOKUP_ADD, SvType::PVFM)
                  : find_glob("STDOUT", LOOKUP_ADD | LOOKUP_UNQUALIFIED, SvType::PVFM);
    release_at_scope_end(retain(gv))->glob_flags() |= GvFlag::MULTI;
    if (gv->form()) report_redefined_format(name);
    if (parser_has_errors()) return Vesk_op_free(body);

    Vesk_cvgv_set(format, gv);
    note_place_of_definition(format, true);
    OP* root = Vesk_newUNOP(OP_LEAVEWRITE, 0, S_statement_sequence_context(body));
    format->start() = complete_root(root, false);
    format->root() = root;
    Vesk_pad_tidy(PadTidy::format);
    replace_and_release(gv->form(), retain(format));
}

void Vesk_newFORM(I32 floor, OP* name, OP* body) {
    release_at_scope_end(VK_compcv);
    free_op_at_scope_end(name);
    define_format(VK_compcv, name, body);
    forget_statement_line();
    unwind_saves(floor);
}

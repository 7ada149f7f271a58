// Putting variables on the stack: lexicals, package variables, and what references and names lead to.
#include "ops/operands.h"
#include "values/sv/arena.h"

static constexpr STRLEN SHOWN_NAME_LENGTH = 32;

SV* new_lvalue(LvalueKind kind, SV* target, SV* magic_object) {
    SV* lvalue = mortal(Vesk_newSV_type(SvType::PVLV));
    Vesk_sv_magic(lvalue, magic_object, static_cast<char>(kind), nullptr, 0);
    lvalue->lvalue().TYPE = kind;
    lvalue->lvalue().TARG = retain(target);
    return lvalue;
}

static SV* new_referent(U32 kind) {
    if (kind == OpPrivate::DEREF_AV) return new_array();
    if (kind == OpPrivate::DEREF_HV) return new_hash();
    return Vesk_newSV(0);
}

SV* Vesk_vivify_ref(SV* sv, U32 kind) {
    sv->get_magic();
    if (!sv->is_defined()) {
        if (sv->is_readonly()) Vesk_croak_no_modify();
        become_reference(sv, new_referent(kind));
        sv->set_magic();
        sv->get_magic();
    }
    if (!sv->has(SvFlag::GMG)) return sv;

    // The dereference that follows must not fetch again.
    SV* copy = Vesk_sv_newmortal();
    copy->assign(sv, CONV_ASSIGN_NO_MAGIC);
    return copy;
}

OP* Vesk_pp_gvsv() {
    GV* gv = VK_op->as<SVOP>()->gv();
    SV* sv = is_localizing() ? Vesk_save_scalar(gv) : gv->ensure_sv();
    if (vivify_kind() && (sv->FLAGS & (SvFlag::ROK | SvFlag::GMG)) != SvFlag::ROK)
        sv = Vesk_vivify_ref(sv, vivify_kind());
    return Stack().finish_push(sv);
}

OP* Vesk_pp_gv() { return Stack().finish_push(VK_op->as<SVOP>()->gv()); }

static void introduce_lexical(const OP* op) {
    if ((op->private_bits & (OpPrivate::INTRO | OpPrivate::PAD_STATE)) == OpPrivate::INTRO) save_lexical(op->targ);
}

// A lexical pushed for what may be vivified in it, or brought into scope, in any of the rarer ways.
[[gnu::cold]] [[gnu::noinline]] static OP* push_modifiable_lexical() {
    introduce_lexical(VK_op);
    SV* sv = VK_op->target();
    if (vivify_kind() && (sv->FLAGS & (SvFlag::ROK | SvFlag::GMG)) != SvFlag::ROK)
        sv = Vesk_vivify_ref(sv, vivify_kind());
    return Stack().finish_push(sv);
}

enum class Introduced { pushed, assigned };

bool renewed_lexical_took_plain_value(SV* lexical, const SV* value) {
    constexpr U32 RENEWED = static_cast<U32>(SvType::Null) | SvFlag::PADMY;
    U32 content = value->FLAGS & (SvFlag::CONTENT | SvFlag::MAGICAL);
    if (lexical->FLAGS != RENEWED || (content != SvFlag::INTEGER && content != SvFlag::ROK)) return false;
    // A scalar of type IV holds its integer or its referent in its own value word.
    lexical->body = body_in_head(lexical);
    lexical->FLAGS = static_cast<U32>(SvType::IV) | SvFlag::PADMY;
    return lexical->took_plain_number(value) || lexical->took_plain_reference(value);
}

// `my $x` in its commonest form: the lexical comes into scope with the one-word entry that clears it at the end. In
// `my $x = EXPR;` the lexical may take a plain value from the top of the stack at once, where the
// assignment's result then lies, as the assignment would leave it; any other value it is pushed for. That assignment
// is neither backwards nor of a sub to a glob, or the compiler would not have fused it. Every value is read before the
// first store, which the compiler may not move loads past.
template <Introduced use>
[[gnu::always_inline]] static inline OP* push_introduced_lexical(const OP* op) {
    PadOffset offset = op->targ;
    SV* sv = VK_curpad[offset];
    OP* next = op->next;
    if (!can_introduce_at_once(offset)) [[unlikely]]
        return push_modifiable_lexical();
    Stack stack;
    push_short_lexical_entry(offset);
    if constexpr (use == Introduced::assigned) {
        SV* value = stack.top();
        if (next->ppaddr == Vesk_pp_sassign && ops_may_run_at_once() &&
            (new_lexical_took_plain_value(sv, value) || took_plain_text_assignment(sv, value) ||
             renewed_lexical_took_plain_value(sv, value))) {
            stack.top() = sv;
            stack.store();
            return run_next_untraced_statement(next->next);
        }
    }
    sv->clear_flags(SvFlag::PADSTALE);
    stack.push_reserved(sv);
    stack.store();
    return next;
}

OP* Vesk_pp_padsv() {
    OP* op = VK_op;
    if (!op->has_private(OpPrivate::INTRO | OpPrivate::DEREF) || !op->has(OpFlag::MOD)) [[likely]]
        return Stack().finish_push(op->target());
    constexpr U8 KIND = OpPrivate::INTRO | OpPrivate::DEREF | OpPrivate::PAD_STATE;
    U8 kind = op->private_bits & KIND;
    if (kind == OpPrivate::INTRO) return push_introduced_lexical<Introduced::pushed>(op);
    // A lexical that already holds a reference, without magic, has nothing to vivify.
    SV* sv = op->target();
    if (!(kind & ~OpPrivate::DEREF) && (sv->FLAGS & (SvFlag::ROK | SvFlag::GMG)) == SvFlag::ROK) [[likely]]
        return Stack().finish_push(sv);
    return push_modifiable_lexical();
}

OP* assign_to_new_lexical() { return push_introduced_lexical<Introduced::assigned>(VK_op); }

OpFunction new_lexical_assignment_function(const OP* lexical) {
    constexpr U8 KIND = OpPrivate::INTRO | OpPrivate::DEREF | OpPrivate::PAD_STATE | OpPrivate::LVAL_DEFER;
    constexpr U8 UNUSUAL = OpPrivate::BACKWARDS | OpPrivate::CV_TO_GV;
    if (!lexical->is(OP_PADSV) || lexical->ppaddr != Vesk_pp_padsv || !lexical->has(OpFlag::MOD)) return nullptr;
    if ((lexical->private_bits & KIND) != OpPrivate::INTRO || lexical->has(OpFlag::KIDS)) return nullptr;
    const OP* assignment = lexical->next;
    if (!assignment || !assignment->is(OP_SASSIGN) || assignment->ppaddr != Vesk_pp_sassign) return nullptr;
    if (assignment->has_private(UNUSUAL) || assignment->as<BINOP>()->last != lexical) return nullptr;
    // `my $x = shift;` and `my $x = sub {...};` may be made by the value's own ops, which ask for the lexical as
    // it stands.
    const OP* value = assignment->first_kid();
    if (value->sibling != lexical || value->is(OP_SHIFT) || value->is(OP_REFGEN)) return nullptr;
    return assign_to_new_lexical;
}

// Whether the running op's array or hash, which may be one, is the result of an lvalue sub.
static bool is_returned_as_lvalue() {
    I32 call = Vesk_is_lvalue_sub();
    return call && !(call & OpPrivate::INARGS);
}

// A container that an lvalue sub returns goes as itself, in list context only.
[[gnu::noinline]] static bool yields_container_to_lvalue_sub(const char* kind) {
    if (!is_returned_as_lvalue()) return false;
    if (VK_op->gimme() != GIMME_LIST) Vesk_croak("Can't return %s to lvalue scalar context", kind);
    return true;
}

// Whether the op gives the container itself rather than its content: for an element, a slice or a reference, and
// for the rare lvalue sub, which only an op marked as maybe returned from one asks about.
[[gnu::always_inline]] static inline bool yields_container(const char* kind) {
    if (VK_op->has(OpFlag::REF)) return true;
    return VK_op->has_private(OpPrivate::MAYBE_LVSUB) && yields_container_to_lvalue_sub(kind);
}

enum class ElementMagic { leave, run };

static void push_fetched_elements(Stack& stack, AV* av, ElementMagic magic) {
    I32 count = av->size();
    stack.reserve(count);
    for (I32 i = 0; i < count; i++) {
        SV* element = or_undef(av->fetch(i));
        if (magic == ElementMagic::run) element->get_magic();
        stack.push_reserved(element);
    }
}

// An array that borrows its elements, as @_ and @DB::args do, may hold some that their owner has freed since: those
// are undef, as a fetch of one element finds them.
static void push_borrowed_elements(Stack& stack, AV* av) {
    stack.reserve(av->fill() + 1);
    for (SV* element : av->elements())
        stack.push_reserved(element && element->type() == SvType::Freed ? &VK_sv_undef : element);
}

static void push_stored_elements(Stack& stack, AV* av) {
    if (av->has(AvFlag::REIFY)) return push_borrowed_elements(stack, av);
    stack.reserve(av->fill() + 1);
    for (SV* element : av->elements()) stack.push_reserved(element);
}

// The hash is the top item.
static OP* finish_with_hash_content(Stack stack) {
    Gimme gimme = VK_op->gimme();
    if (gimme == GIMME_SCALAR) return stack.finish(with_set_magic(Vesk_hv_scalar(stack.top()->as<HV>())));
    if (gimme == GIMME_VOID) return stack.finish();
    stack.store();
    return Vesk_do_kv();
}

OP* Vesk_pp_padav() {
    introduce_lexical(VK_op);
    Stack stack;
    AV* av = VK_op->target()->as<AV>();
    if (yields_container("array")) return stack.finish_push(av);

    Gimme gimme = VK_op->gimme();
    if (gimme == GIMME_SCALAR) return stack.finish_push(mortal_integer(av->size()));
    if (gimme == GIMME_VOID) return stack.finish();
    if (av->is_magical()) {
        push_fetched_elements(stack, av, ElementMagic::leave);
    } else {
        push_stored_elements(stack, av);
    }
    return stack.finish();
}

OP* Vesk_pp_padhv() {
    introduce_lexical(VK_op);
    Stack stack;
    stack.push(VK_op->target());
    return yields_container("hash") ? stack.finish() : finish_with_hash_content(stack);
}

[[noreturn]] static void refuse_symbolic_reference(SV* name, const char* what) {
    if (!name->is_defined()) Vesk_die(VK_no_usym, what);
    bool is_cut = name->has(SvFlag::pPOK) && name->cur() > SHOWN_NAME_LENGTH;
    Vesk_die(VK_no_symref_sv, name, is_cut ? "..." : "", what);
}

// Under `defined` and its like, looking a name up must not create it.
static bool only_looks() { return VK_op->has(OpFlag::SPECIAL) && !VK_op->has(OpFlag::MOD); }

GV* Vesk_softref2xv(SV* sv, const char* what, SvType type, SV*** sp) {
    if (VK_op->has_private(OpPrivate::STRICT_REFS)) refuse_symbolic_reference(sv, what);
    if (!sv->is_defined()) {
        if (VK_op->has(OpFlag::REF) && !(VK_op->next && VK_op->next->is(OP_BOOLKEYS))) Vesk_die(VK_no_usym, what);
        warn_if_uninitialized(sv);
        if (type != SvType::PV && VK_op->gimme() == GIMME_LIST) {
            --*sp;
        } else {
            **sp = &VK_sv_undef;
        }
        return nullptr;
    }
    GV* gv = Vesk_gv_fetchsv(sv, (only_looks() ? LOOKUP_ADD_IF_MAGIC : LOOKUP_ADD) | LOOKUP_NO_GET_MAGIC, type);
    if (!gv) **sp = &VK_sv_undef;
    return gv;
}

// The glob that the top item is or names; null when the stack already holds the op's result.
static GV* glob_on_top(Stack& stack, const char* what, SvType type) {
    SV* sv = stack.top();
    if (sv->is_glob()) [[likely]]
        return sv->as<GV>();
    SV** sp = stack.sp;
    GV* gv = Vesk_softref2xv(sv, what, type, &sp);
    stack.sp = sp;
    return gv;
}

namespace {

struct ArrayKind {
    static constexpr SvType type = SvType::PVAV;
    static constexpr Overload dereference = Overload::to_array;
    static constexpr const char* name = "array";
    static constexpr const char* what = "an ARRAY";
    static SV* of_glob(GV* gv) { return is_localizing() ? Vesk_save_ary(gv) : gv->ensure_av(); }
    static OP* finish_with_content(Stack stack) {
        AV* av = stack.top()->as<AV>();
        Gimme gimme = VK_op->gimme();
        if (gimme == GIMME_SCALAR) return stack.finish(target_integer(av->size()));
        if (gimme == GIMME_VOID) return stack.finish();
        stack.drop();
        if (av->has(SvFlag::RMG)) {
            push_fetched_elements(stack, av, ElementMagic::run);
        } else {
            push_stored_elements(stack, av);
        }
        return stack.finish();
    }
};

struct HashKind {
    static constexpr SvType type = SvType::PVHV;
    static constexpr Overload dereference = Overload::to_hash;
    static constexpr const char* name = "hash";
    static constexpr const char* what = "a HASH";
    static SV* of_glob(GV* gv) { return is_localizing() ? Vesk_save_hash(gv) : gv->ensure_hv(); }
    static OP* finish_with_content(Stack stack) { return finish_with_hash_content(stack); }
};

}  // namespace

template <class Kind>
[[gnu::noinline]] static OP* dereference_container() {
    Stack stack;
    SV* sv = stack.top();
    sv->get_magic();
    bool through_reference = sv->is_reference();
    if (through_reference) {
        sv = overloaded_dereference(sv, Kind::dereference)->rv();
        if (sv->type() != Kind::type) Vesk_die("Not %s reference", Kind::what);
    } else if (sv->type() != Kind::type) {
        GV* gv = glob_on_top(stack, Kind::what, Kind::type);
        if (!gv) return stack.finish();
        sv = Kind::of_glob(gv);
    }
    // Refused before the container is handed on, or `local @$ref = LIST` would change the array for good.
    if (through_reference && VK_op->has(OpFlag::MOD) && is_localizing()) Vesk_croak("%s", VK_no_localize_ref);
    stack.top() = sv;
    if (yields_container(Kind::name)) return stack.finish();
    return Kind::finish_with_content(stack);
}

OP* Vesk_pp_rv2av() {
    bool wants_array = VK_op->is(OP_RV2AV);
    Stack stack;
    SV* sv = stack.top();
    if (VK_op->has(OpFlag::REF) && (sv->FLAGS & (SvFlag::ROK | SvFlag::GMG)) == SvFlag::ROK && !is_localizing())
        [[likely]] {
        SV* container = sv->rv();
        SvType wanted = wants_array ? SvType::PVAV : SvType::PVHV;
        if (container->type() == wanted && !container->has(SvFlag::OVERLOAD)) return stack.finish(container);
    }
    return wants_array ? dereference_container<ArrayKind>() : dereference_container<HashKind>();
}

static SV* localize_scalar(SV* operand, GV* gv) {
    bool operand_is_glob = VK_op->as<UNOP>()->first->is(OP_NULL) && operand->is_glob();
    if (!operand_is_glob && !gv) Vesk_croak("%s", VK_no_localize_ref);
    return Vesk_save_scalar(operand_is_glob ? operand->as<GV>() : gv);
}

OP* Vesk_pp_rv2sv() {
    Stack stack;
    SV* sv = stack.top();
    GV* gv = nullptr;
    sv->get_magic();
    if (sv->is_reference()) {
        sv = overloaded_dereference(sv, Overload::to_scalar)->rv();
        if (sv->type() >= SvType::PVAV) Vesk_die("Not a SCALAR reference");
    } else {
        gv = glob_on_top(stack, "a SCALAR", SvType::PV);
        if (!gv) return stack.finish();
        sv = gv->ensure_sv();
    }
    if (!VK_op->has(OpFlag::MOD)) return stack.finish(sv);
    if (is_localizing()) return stack.finish(localize_scalar(stack.top(), gv));
    return stack.finish(vivify_kind() ? Vesk_vivify_ref(sv, vivify_kind()) : sv);
}

static GV* glob_of_referent(SV* referent) {
    if (referent->type() == SvType::PVIO) {
        SV* wrapper = Vesk_sv_newmortal();
        Vesk_gv_init_pv(wrapper, nullptr, "__ANONIO__", 0);
        wrapper->as<GV>()->io() = retain(reinterpret_cast<IO*>(referent));
        return wrapper->as<GV>();
    }
    if (!referent->is_glob()) Vesk_die("Not a GLOB reference");
    return referent->as<GV>();
}

// The glob for `open my $handle`. The compiler leaves the variable's name in the op's target.
static GV* new_handle_glob() {
    HV* stash = VK_curcop->stash;
    if (VK_op->targ) {
        SV* glob = Vesk_newSV(0);
        Vesk_gv_init_sv(glob, stash, VK_op->target(), 0);
        return glob->as<GV>();
    }
    hek* package = stash ? stash->name() : nullptr;
    return retain(package ? Vesk_newGVgen_flags(package->bytes(), utf8_flag(package->is_utf8()))
                          : Vesk_newGVgen_flags("main", 0));
}

static SV* glob_of_undefined(SV* sv, bool vivify, bool strict) {
    if (vivify && sv != &VK_sv_undef) {
        if (sv->is_readonly()) Vesk_croak_no_modify();
        GV* gv = new_handle_glob();
        become_reference(sv, gv);
        if (sv->has(SvFlag::SMG)) keep_alive(gv);
        sv->set_magic();
        return gv;
    }
    if (VK_op->has(OpFlag::REF) || strict) Vesk_die(VK_no_usym, "a symbol");
    warn_if_uninitialized(sv);
    return &VK_sv_undef;
}

static SV* glob_of_name(SV* name, bool strict, bool no_create) {
    if (!no_create) {
        if (strict) refuse_symbolic_reference(name, "a symbol");
        // The assignment of a sub that follows may get by without a glob.
        if (VK_op->is(OP_RV2GV) && VK_op->has_private(OpPrivate::DONT_INIT_GV) && !is_localizing()) return name;
    }
    GV* gv = Vesk_gv_fetchsv(name, (no_create ? LOOKUP_ADD_IF_MAGIC : LOOKUP_ADD) | LOOKUP_NO_GET_MAGIC, SvType::PVGV);
    if (!gv) return &VK_sv_undef;
    gv->clear_flags(SvFlag::FAKE);
    return gv;
}

SV* S_deref_glob(SV* sv, bool vivify, bool strict, bool no_create) {
    if (!sv->is_glob() || sv->has(SvFlag::FAKE)) sv->get_magic();
    if (sv->is_reference()) {
        sv = glob_of_referent(overloaded_dereference(sv, Overload::to_glob)->rv());
    } else if (!sv->is_glob()) {
        return sv->is_defined() ? glob_of_name(sv, strict, no_create) : glob_of_undefined(sv, vivify, strict);
    }
    if (!sv->has(SvFlag::FAKE) || VK_op->has_private(OpPrivate::ALLOW_FAKE)) return sv;

    // Assigning to a scalar that holds a glob would replace the glob; through this twin it fills a slot.
    SV* twin = Vesk_sv_newmortal();
    twin->assign(sv, CONV_NONE);
    twin->clear_flags(SvFlag::FAKE);
    return twin;
}

OP* Vesk_pp_rv2gv() {
    Stack stack;
    bool no_create = only_looks() || VK_op->is(OP_READLINE);
    SV* glob = S_deref_glob(stack.top(), vivify_kind(), VK_op->has_private(OpPrivate::STRICT_REFS), no_create);
    if (is_localizing() && glob->is_glob()) Vesk_save_gp(glob->as<GV>(), !VK_op->has(OpFlag::SPECIAL));
    return stack.finish(glob);
}

OP* Vesk_pp_rv2cv() {
    bool takes_constant = VK_op->has_private(OpPrivate::MAY_RETURN_CONSTANT) && !VK_op->has_private(OpPrivate::NOPAREN);
    U32 flags = takes_constant ? LOOKUP_ADD | LOOKUP_NO_EXPAND : LOOKUP_ADD;
    if (VK_op->has(OpFlag::SPECIAL)) flags = LOOKUP_ADD_IF_MAGIC;

    Stack stack;
    HV* stash = nullptr;
    GV* gv = nullptr;
    if (CV* cv = Vesk_sv_2cv(stack.top(), &stash, &gv, flags)) {
        return stack.finish(cv->has_sub_flag(CvFlag::CLONE) ? mortal(Vesk_cv_clone(cv)) : cv);
    }
    bool is_constant = (flags & LOOKUP_NO_EXPAND) && gv && gv->is_reference();
    return stack.finish(is_constant ? gv : &VK_sv_undef);
}

OP* Vesk_pp_av2arylen() {
    Stack stack;
    if (stack.top()->type() != SvType::PVAV) return stack.finish(&VK_sv_undef);
    AV* av = stack.top()->as<AV>();
    if (!is_lvalue_use()) return stack.finish(mortal_integer(av->last_index()));

    SV** length = Vesk_av_arylen_p(av);
    if (!*length) {
        *length = Vesk_newSV_type(SvType::PVMG);
        Vesk_sv_magic(*length, av, MAGIC_ARYLEN, nullptr, 0);
    }
    return stack.finish(*length);
}

// ---- Counts read at once
//
// `$n % @a` or `$#a - $i`: an array's count that an arithmetic operator reads at once goes into the operator's target,
// where it would otherwise be a new temporary. The operator reads its operands before it stores its result there, and
// only a constant or a scalar lexical comes between. `ahead` is how many ops on the operator is.

// The operator's other operand: the first, which lies at `first` on the stack, or the second, which is yet to come.
template <int ahead>
static const SV* other_operand(SV* const* first) {
    if constexpr (ahead == 1) return *first;
    const OP* second = VK_op->next;
    return second->is(OP_CONST) ? second->as<SVOP>()->sv : second->target();
}

// Where the count goes. The target only when reading the other operand runs no code, which might write there
// meanwhile through a reference to an earlier result: a plain number calls no get-magic or overloading and gives no
// warning. A count of 0, which the operator may die of, leaves the target as it was too.
template <int ahead>
[[gnu::always_inline]] static inline SV* count_value(IV count, SV* const* first) {
    const OP* op = ahead == 1 ? VK_op->next : VK_op->next->next;
    U32 flags = other_operand<ahead>(first)->FLAGS;
    bool is_quiet = (flags & (SvFlag::IOK | SvFlag::NOK)) && !(flags & SvFlag::GMG);
    return is_quiet && count != 0 ? target_integer(count, op->target()) : mortal_integer(count);
}

template <int ahead>
static OP* count_for_operator() {
    Stack stack;
    IV count = VK_op->target()->as<AV>()->size();
    return stack.finish_push(count_value<ahead>(count, stack.sp));
}

template <int ahead>
static OP* last_index_for_operator() {
    Stack stack;
    SV* array = stack.top();
    if (array->type() != SvType::PVAV) [[unlikely]]
        return Vesk_pp_av2arylen();
    IV index = array->as<AV>()->last_index();
    return stack.finish(count_value<ahead>(index, stack.sp - 1));
}

// An operator whose target holds nothing but its result, and that reads both operands before it stores it: the
// arithmetic operators lie together in the op table, with only the repetition among them.
static_assert(OP_I_MULTIPLY == OP_MULTIPLY + 1 && OP_MODULO == OP_MULTIPLY + 4 && OP_REPEAT == OP_MULTIPLY + 6 &&
              OP_ADD == OP_MULTIPLY + 7 && OP_I_SUBTRACT == OP_MULTIPLY + 10);
static bool has_own_numeric_target(const OP* op) {
    bool is_arithmetic = between(op->type, OP_MULTIPLY, OP_I_SUBTRACT) && !op->is(OP_REPEAT);
    return is_arithmetic && op->has(OpFlag::KIDS) && !op->has_private(OpPrivate::TARGET_MY) &&
           op->ppaddr == VK_ppaddr[op->type];
}

// `@a` in scalar context, or `$#a` read as a value, as the op that it is compiled to.
static bool is_plain_count(const OP* op) {
    if (op->has(OpFlag::MOD | OpFlag::REF) || op->has_private(OpPrivate::MAYBE_LVSUB)) return false;
    if (op->is(OP_AV2ARYLEN)) return op->ppaddr == Vesk_pp_av2arylen;
    return op->is(OP_PADAV) && op->ppaddr == Vesk_pp_padav && op->want() == GIMME_SCALAR &&
           !op->has_private(OpPrivate::INTRO);
}

static bool is_unmodified_simple_scalar(const OP* op) {
    if (op->is(OP_CONST)) return true;
    return op->is(OP_PADSV) && !op->has_private(OpPrivate::INTRO | OpPrivate::DEREF);
}

template <int ahead>
static OpFunction count_function(const OP* count) {
    return count->is(OP_AV2ARYLEN) ? last_index_for_operator<ahead> : count_for_operator<ahead>;
}

// The second operand may be a count after anything; the first only before a constant or a scalar lexical, so that
// nothing else can run between.
OpFunction count_operand_function(const OP* op, OP*& count) {
    if (!has_own_numeric_target(op)) return nullptr;
    OP* first = op->as<UNOP>()->first;
    OP* second = first ? first->sibling : nullptr;
    if (!second || second->sibling || second->next != op) return nullptr;
    if (is_plain_count(second)) {
        count = second;
        return count_function<1>(second);
    }
    if (!is_plain_count(first) || first->next != second || !is_unmodified_simple_scalar(second)) return nullptr;
    count = first;
    return count_function<2>(first);
}

OP* Vesk_pp_pos() {
    Stack stack;
    SV* subject = stack.top();
    if (is_lvalue_use()) return stack.finish(new_lvalue(LvalueKind::pos, subject));

    MAGIC* position = find_magic(subject, MAGIC_REGEX_GLOBAL);
    if (!position || position->MG_LEN < 0) return stack.finish(&VK_sv_undef);
    I32 offset = position->MG_LEN;
    if (has_characters(subject)) Vesk_sv_pos_b2u(subject, &offset);
    return stack.finish(target_integer(offset));
}

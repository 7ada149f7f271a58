// Checking a sub call: the sub's call checker, which by default applies its prototype to the arguments.
#include <algorithm>

#include "compiler/op/tree.h"

// The kids of a call, or of the list under it, are a mark, the arguments, and last the op that yields the sub.
static OP* mark_of(OP* call) { return first_of(call)->sibling ? first_of(call) : first_of(first_of(call)); }

// The result is mortal, so a caller that keeps it must retain it. A null glob leaves the name as
// "__ANON__".
SV* S_glob_full_name(const GV* gv) {
    SV* name = mortal_string("__ANON__");
    if (gv) Vesk_gv_efullname4(name, gv, nullptr, true);
    return name;
}

// Returns the op it was given, so a checker can report the error and hand back the call in one
// statement.
static OP* S_report_too_few_args_sv(OP* op, SV* name, U32 flags) {
    Vesk_yyerror_pv(Vesk_form("Not enough arguments for %-p", name), flags | utf8_flag(name->is_utf8()));
    return op;
}

static OP* S_report_too_many_args_sv(OP* op, SV* name, U32 flags) {
    Vesk_yyerror_pv(Vesk_form("Too many arguments for %-p", name), flags | utf8_flag(name->is_utf8()));
    return op;
}

static void S_report_bad_arg_type_sv(I32 number, const char* wanted, SV* name, U32 flags, const OP* operand) {
    Vesk_yyerror_pv(
        Vesk_form("Type of arg %d to %-p must be %s (not %s)", number, name, wanted, Vesk_op_description(operand)),
        flags | utf8_flag(name->is_utf8()));
}

// ---- Prototypes

namespace {

// Walks a prototype along a call's arguments.
struct PrototypeCheck {
    // A call whose arguments are replaced in place, between the mark and the op that yields the
    // sub.
    OP* call;
    GV* name;
    // Either the sub itself or a scalar that holds the prototype.
    SV* holder;
    // The part of the prototype not yet read. It is a view into the holder's text, so that text
    // must outlive the check.
    std::string_view rest;
    // Set once a semicolon has been passed and not cleared again; from there on, missing arguments
    // are no error.
    bool optional = false;
    // Counts arguments from 1 for the messages.
    I32 number = 0;

    OP* check_call();
    bool reaches_argument();
    OP* check_argument(OP* argument);
    OP* reference(OP* argument);
    OP* reference_of_class(OP* argument);
    bool is_of_kind(char kind, const OP* argument) const;

    char take() {
        // A prototype that stops after a backslash ends up here.
        if (rest.empty()) malformed();
        char letter = rest.front();
        rest.remove_prefix(1);
        return letter;
    }
    bool continues_with(std::string_view letters) const {
        return !rest.empty() && letters.find(rest.front()) != std::string_view::npos;
    }
    OP* mismatch(const char* wanted, OP* argument) const {
        S_report_bad_arg_type_sv(number, wanted, S_glob_full_name(name), 0, argument);
        return argument;
    }
    [[noreturn]] void malformed() const {
        // Quotes the whole prototype and not just the unread part.
        Vesk_croak("Malformed prototype for %-p: %-p", S_glob_full_name(name),
                   mortal_string(whole(), holder->is_utf8()));
    }
    std::string_view whole() const { return prototype_of(holder) ? *prototype_of(holder) : holder->text(); }
};

}  // namespace

static OP* reference_to(OP* argument) { return Vesk_scalar(Vesk_newUNOP(OP_REFGEN, 0, argument)); }

static bool is_modifiable_scalar(OP* argument) {
    // Asks whether the argument could be modified, without raising an error. The argument is put
    // in scalar context even when the answer is no.
    return Vesk_op_lvalue_flags(Vesk_scalar(argument), OP_READ, LVALUE_NO_ERROR);
}

// The glob of a word that was taken for a call because a sub has that name; else null.
static GV* glob_of_plain_word(OP* argument) {
    // Such a call is an entersub over a nulled list that holds only the mark and the sub. A
    // further sibling would mean that there are arguments.
    OP* code = argument->is(OP_ENTERSUB) && first_of(argument)->is(OP_NULL) ? second_kid(first_of(argument)) : nullptr;
    return code && !code->sibling && code->has_private(OpPrivate::NOPAREN) ? named_glob(code) : nullptr;
}

// A glob is passed by reference. A constant word loses its strict mark, so a bare handle name is
// accepted. A word that was read as a call is replaced by a string with the glob's full name, so
// the sub is not called.
static OP* glob_argument(OP* argument) {
    if (argument->is(OP_RV2GV)) return reference_to(argument);
    if (argument->is(OP_CONST)) argument->private_bits &= ~OpPrivate::STRICT;
    if (GV* gv = glob_of_plain_word(argument)) {
        SV* word = new_string("");
        Vesk_gv_fullname4(word, gv, "", false);
        return superseded(argument, new_constant_op(word));
    }
    return Vesk_scalar(argument);
}

bool PrototypeCheck::is_of_kind(char kind, const OP* argument) const {
    switch (kind) {
        // Only these forms count by type; the callers let other scalars through if
        // is_modifiable_scalar accepts them.
        case '$': return is_any(argument, OP_RV2SV, OP_PADSV, OP_HELEM, OP_AELEM);
        case '@': return is_array(argument);
        case '%': return is_hash(argument);
        case '&': return argument->is(OP_ENTERSUB);
        case '*': return argument->is(OP_RV2GV);
        default: malformed();
    }
}

// After "\[".
OP* PrototypeCheck::reference_of_class(OP* argument) {
    // For "\[$@%];$" the rest is "$@%];$" here: length is 3, kinds is "$@%", and ";$" remains. An
    // empty or unclosed class is malformed.
    size_t length = rest.find(']');
    if (length == 0 || length == std::string_view::npos) malformed();
    std::string_view kinds = rest.substr(0, length);
    rest.remove_prefix(length + 1);

    bool fits = std::any_of(kinds.begin(), kinds.end(), [&](char kind) { return is_of_kind(kind, argument); });
    if (fits || (kinds.find('$') != std::string_view::npos && is_modifiable_scalar(argument))) {
        return reference_to(argument);
    }
    // The view starts right after the opening bracket, so stepping back one and printing two more
    // characters shows "[$@%]" with its brackets.
    return mismatch(Vesk_form("one of %.*s", static_cast<int>(length + 2), kinds.data() - 1), argument);
}

// After a backslash.
OP* PrototypeCheck::reference(OP* argument) {
    char kind = take();
    if (kind == '[') return reference_of_class(argument);
    if (is_of_kind(kind, argument) || (kind == '$' && is_modifiable_scalar(argument))) return reference_to(argument);

    constexpr const char* WANTED[] = {"scalar", "array", "hash", "subroutine entry", "symbol"};
    // WANTED follows the order of "$@%&*". Another letter has already been refused as malformed by
    // is_of_kind, so the search finds a match.
    return mismatch(WANTED[std::string_view("$@%&*").find(kind)], argument);
}

OP* PrototypeCheck::check_argument(OP* argument) {
    ++number;
    // The letter is not taken, so it serves all the arguments that follow. With "$@" and three
    // arguments, the second and third both meet the "@".
    if (continues_with("@%")) return Vesk_list(argument);
    switch (take()) {
        case '_':
            // Only a semicolon, "@" or "%" may follow an underscore, since the argument it stands
            // for can be left out.
            if (!rest.empty() && !continues_with(";@%")) malformed();
            [[fallthrough]];
        case '$': return Vesk_scalar(argument);
        case '&':
            if (is_any(argument, OP_REFGEN, OP_UNDEF)) return Vesk_scalar(argument);
            // Only the first argument can be written as a bare block, so the message offers that
            // form there alone.
            return mismatch(number == 1 ? "block or sub {}" : "sub {}", argument);
        case '*': return glob_argument(argument);
        case '+': return is_aggregate(argument) ? reference_to(argument) : Vesk_scalar(argument);
        case '\\': return reference(argument);
        default: malformed();
    }
}

// Passes over what takes no argument, and says whether anything is left to take one.
bool PrototypeCheck::reaches_argument() {
    while (continues_with("; ")) optional |= take() == ';';
    return !rest.empty();
}

OP* PrototypeCheck::check_call() {
    OP* previous = mark_of(call);
    // The op that yields the sub stays last, so no replacement touches the list's own links.
    for (; previous->sibling->sibling; previous = previous->sibling) {
        if (!reaches_argument()) return S_report_too_many_args_sv(call, S_glob_full_name(name), 0);
        OP* argument = previous->sibling;
        // Cuts the argument out of the list, so that wrapping it cannot take its siblings along.
        // Meanwhile previous->sibling keeps the rest of the list, and the result is put back in
        // front of that.
        previous->sibling = std::exchange(argument->sibling, nullptr);
        argument = as_lvalue(check_argument(argument), OP_ENTERSUB);
        argument->sibling = std::exchange(previous->sibling, argument);
    }

    // With the arguments used up, an underscore stands for the topic, which goes in just before
    // the op that yields the sub.
    if (continues_with("_")) {
        OP* topic = S_new_defsv_op();
        topic->sibling = std::exchange(previous->sibling, topic);
    }
    // With one argument, "$;$" leaves ";$" and is accepted, while "$$" leaves "$" and is reported.
    if (optional || rest.empty() || continues_with("@%;_")) return call;
    return S_report_too_few_args_sv(call, S_glob_full_name(name), 0);
}

static bool has_prototype(const SV* holder) {
    // A sub can be defined without having a prototype, so the string flag is tested for it instead
    // of definedness.
    if (holder->type() == SvType::PVCV) return holder->has(SvFlag::POK);
    return (holder->type() == SvType::BIND ? holder->rv() : holder)->is_defined();
}

// The holder must have a prototype, even if it is an empty one; otherwise this croaks.
// Vesk_ck_entersub_args_proto_or_list is the entry for a sub that may have none.
OP* Vesk_ck_entersub_args_proto(OP* call, GV* name, SV* prototype) {
    if (!has_prototype(prototype)) {
        Vesk_croak("panic: ck_entersub_args_proto CV with no proto, flags=%lx",
                   static_cast<unsigned long>(prototype->FLAGS));
    }
    PrototypeCheck check{call, name, prototype};
    check.rest = check.whole();
    return check.check_call();
}

OP* Vesk_ck_entersub_args_list(OP* call) {
    // Stops before the last sibling, which yields the sub and is no argument.
    for (OP* argument = mark_of(call)->sibling; argument && argument->sibling; argument = argument->sibling) {
        as_lvalue(Vesk_list(argument), OP_ENTERSUB);
    }
    return call;
}

OP* Vesk_ck_entersub_args_proto_or_list(OP* call, GV* name, SV* prototype) {
    return has_prototype(prototype) ? Vesk_ck_entersub_args_proto(call, name, prototype)
                                    : Vesk_ck_entersub_args_list(call);
}

// ---- Calls of CORE:: subs, which become the built-in itself

// Takes the arguments out of a call, as a list op.
static OP* detach_arguments(OP* call) {
    OP* list = Vesk_newLISTOP(OP_LIST, 0, nullptr, nullptr);
    // Each pass moves the argument after the mark to the new list, in order, until only the op
    // that yields the sub is left in the call.
    for (OP* mark = mark_of(call); mark->sibling->sibling;) {
        OP* argument = mark->sibling;
        mark->sibling = std::exchange(argument->sibling, nullptr);
        append_kid(list, argument);
    }
    return list;
}

// __FILE__, __LINE__ or __PACKAGE__.
static SV* compile_time_token(std::string_view name) {
    if (name == "__LINE__") return Vesk_newSVpvf("%ld", static_cast<long>(VK_curcop->line));
    if (name == "__FILE__") return Vesk_newSVpv(cop_file(VK_curcop), 0);
    return VK_curstash ? Vesk_newSVhek(VK_curstash->name()) : retain(&VK_sv_undef);
}

// The first kid of `arguments` is a mark, so the operand is the second.
static OP* new_unary_builtin(OpType type, I32 flags, OP* arguments) {
    OP* operand = second_kid(arguments);
    if (!operand) return superseded(arguments, Vesk_newOP(type, flags));
    // With an operand, these take SPECIAL to mean something other than parentheses.
    if (type == OP_CHDIR || type == OP_SHIFT || type == OP_POP || type == OP_ENTEREVAL) flags &= ~OpFlag::SPECIAL;
    // With more than one argument the list itself becomes the operand, so that the op can check
    // the number.
    if (operand->sibling) return Vesk_newUNOP(type, flags, arguments);
    // Unlinked from the mark first, so that the operand does not go with the discarded list.
    first_of(arguments)->sibling = nullptr;
    return superseded(arguments, Vesk_newUNOP(type, flags, operand));
}

// Replaces the call by the built-in op and frees it. The order matters: arguments are detached and
// the parenthesis flag is read while the call still exists.
OP* Vesk_ck_entersub_args_core(OP* call, GV* name, SV* op_type) {
    auto type = static_cast<OpType>(op_type->type() == SvType::PVCV ? 0 : op_type->unsigned_integer());
    // Freeing the call can drop a reference to the glob, and its name is still needed below.
    const hek* word = keep_alive(name)->name();
    OP* arguments = detach_arguments(call);
    // With the arguments gone, the mark's sibling is the op that yields the sub.
    I32 flags = mark_of(call)->sibling->has_private(OpPrivate::NOPAREN) ? 0 : OpFlag::SPECIAL;
    Vesk_op_free(call);
    if (type == OP_ENTEREVAL && word->text() == "evalbytes") flags |= private_flags(OpPrivate::EVAL_BYTES);

    switch (op_type_class(type)) {
        case OpClass::UNOP:
        case OpClass::BASE_OR_UNOP:
        case OpClass::FILESTAT: return new_unary_builtin(type, flags, arguments);
        case OpClass::BASE:
            if (second_kid(arguments)) S_report_too_many_args(arguments, word->bytes(), 0);
            Vesk_op_free(arguments);
            return type == OP_NULL ? new_constant_op(compile_time_token(word->text())) : Vesk_newOP(type, 0);
        default: return Vesk_convert(type, 0, arguments);
    }
}

// ---- Finding the checker

void Vesk_cv_get_call_checker(CV* cv, CallChecker* checker, SV** data) {
    // Without checker magic the default checker applies, with the sub itself as data, from which
    // it reads the prototype.
    MAGIC* mg = cv->is_magical() ? find_magic(cv, MAGIC_CHECKCALL) : nullptr;
    *checker = mg ? reinterpret_cast<CallChecker>(mg->MG_PTR) : Vesk_ck_entersub_args_proto_or_list;
    *data = mg ? mg->MG_OBJ : cv;
}

void Vesk_cv_set_call_checker(CV* cv, CallChecker checker, SV* data) {
    // The default pair is stored as the absence of magic, which is what the getter reports as the
    // default.
    if (checker == Vesk_ck_entersub_args_proto_or_list && data == cv) {
        if (cv->is_magical()) Vesk_mg_free_type(cv, MAGIC_CHECKCALL);
        return;
    }
    if (!find_magic(cv, MAGIC_CHECKCALL)) Vesk_sv_magic(cv, &VK_sv_undef, MAGIC_CHECKCALL, nullptr, 0);
    MAGIC* mg = find_magic(cv, MAGIC_CHECKCALL);
    SV* old_data = mg->has(MgFlag::REFCOUNTED) ? mg->MG_OBJ : nullptr;

    // A sub that counted itself would never be freed.
    mg->MG_PTR = reinterpret_cast<char*>(checker);
    // The new data is retained before the old is released, so setting the same data again cannot
    // free it in between.
    mg->MG_OBJ = data == cv ? data : retain(data);
    // The flag records whether a count is held, and the next call relies on it to decide whether
    // to release the data.
    mg->MG_FLAGS = (mg->MG_FLAGS & ~MgFlag::REFCOUNTED) | (data == cv ? 0 : MgFlag::REFCOUNTED);
    release(old_data);
}

// Finds the sub that a call names while it is being compiled, or null if that is not known. With
// RV2CV_RETURN_NAME_GLOB the result is really a GV, which the caller must cast back.
CV* Vesk_rv2cv_op_cv(OP* op, U32 flags) {
    if (flags & ~(RV2CV_MARK_EARLY | RV2CV_RETURN_NAME_GLOB)) Vesk_croak("panic: rv2cv_op_cv bad flags %x", flags);
    // A call written with an ampersand ignores prototypes, so its sub is not looked up here.
    if (!op->is(OP_RV2CV) || op->has_private(OpPrivate::AMPER) || !op->has(OpFlag::KIDS)) return nullptr;

    OP* kid = first_of(op);
    GV* gv = named_glob(op);
    SV* code = gv ? gv->own_cv() : kid->is(OP_CONST) && value_of(kid)->is_reference() ? value_of(kid)->rv() : nullptr;
    // The glob exists but has no sub yet; the mark records that a call was compiled before the
    // definition.
    if (gv && !code && (flags & RV2CV_MARK_EARLY)) kid->private_bits |= OpPrivate::EARLY_CV;
    if (!code || code->type() != SvType::PVCV) return nullptr;

    CV* cv = code->as<CV>();
    if (!(flags & RV2CV_RETURN_NAME_GLOB)) return cv;
    // An anonymous sub, or one without a glob of its own, is named after the glob it was called
    // through.
    return reinterpret_cast<CV*>(gv && (cv->has_sub_flag(CvFlag::ANON) || !cv->gv()) ? gv : cv->gv());
}

// A class name may be a bareword under strict subs.
static void allow_bareword_invocant(OP* invocant) {
    if (invocant->is(OP_LIST)) invocant = second_kid(invocant);
    if (invocant && invocant->is(OP_CONST)) invocant->private_bits &= ~OpPrivate::STRICT;
}

// Sets the call's flags and then passes it to the checker of the sub. The tree that the checker
// returns takes the place of the call, and can be another op altogether.
OP* Vesk_ck_subr(OP* call) {
    OP* mark = mark_of(call);
    OP* code = last_sibling(mark);
    CV* cv = Vesk_rv2cv_op_cv(code, RV2CV_MARK_EARLY);
    GV* name = cv ? reinterpret_cast<GV*>(Vesk_rv2cv_op_cv(code, RV2CV_RETURN_NAME_GLOB)) : nullptr;

    call->private_bits = (call->private_bits & ~OpPrivate::INARGS) | OpPrivate::HASTARG;
    if (VK_hints & Hint::STRICT_REFS) call->private_bits |= OpPrivate::STRICT_REFS;
    if (debugger_wants(DbFlag::SUB) && VK_curstash != VK_debstash) call->private_bits |= OpPrivate::DB;

    if (code->is(OP_RV2CV)) {
        call->private_bits |= code->private_bits & OpPrivate::AMPER;
        // Nulling changes the type that Vesk_rv2cv_op_cv tests, so both lookups above have to come
        // first.
        Vesk_op_null(code);
    } else if (is_any(code, OP_METHOD, OP_METHOD_NAMED)) {
        allow_bareword_invocant(mark->sibling);
    }
    // For a method, an ampersand call or an unknown sub there is no prototype to apply, so the
    // arguments are taken as a plain list.
    if (!cv) return Vesk_ck_entersub_args_list(call);

    CallChecker checker;
    SV* data;
    Vesk_cv_get_call_checker(cv, &checker, &data);
    return checker(call, name, data);
}

// Patterns as values: compiling an interpolated pattern when its op runs, and qr//.
#include "regex/ops/op_subject.h"
#include "regex/program.h"

PMOP* target_fetched_for;

// Runs before the parts of a pattern are evaluated, so that only they count.
OP* Vesk_pp_regcreset() {
    VK_reginterp_cnt = 0;
    VK_tainted = false;
    return VK_op->next;
}

static REGEXP* pattern_in(SV* value) {
    if (value->is_reference()) value = value->rv();
    return value->type() == SvType::REGEXP && value->as<REGEXP>()->fields().ENGINE ? value->as<REGEXP>() : nullptr;
}

// Runs get-magic and the qr overload.
static SV* fetch_part(SV* part) {
    part->get_magic();
    SV* converted = part->is_overloaded() ? call_unary_overload(part, Overload::regexp) : nullptr;
    if (!converted) return part;
    if (!pattern_in(converted)) Vesk_croak("Overloaded qr did not return a REGEXP");
    return pattern_in(converted);
}

static SV* join_parts(I32 mark) {
    SV* joined = VK_op->target();
    joined->set_text("", false);
    for (I32 index = mark + 1; index <= stack_height(); index++) {
        SV* part = fetch_part(or_undef(VK_stack_base[index]));
        if (joined->is_overloaded() || part->is_overloaded()) {
            if (SV* sum = Vesk_amagic_call(joined, part, Overload::concat, AMAGIC_ASSIGN)) {
                joined->assign(sum, CONV_GET_MAGIC);
                continue;
            }
        }
        if (REGEXP* rx = pattern_in(part)) {
            VK_reginterp_cnt += rx->fields().SEEN_EVALS;
            part = rx;
        }
        Vesk_sv_catsv_flags(joined, part, CONV_NONE);
    }
    return with_set_magic(joined);
}

static bool is_copy_of(const REGEXP* copy, const REGEXP* rx) {
    const REGEXP* original = rx->fields().MOTHER_RE ? rx->fields().MOTHER_RE : rx;
    bool same_taint = copy && copy->has_extflag(RegexFlag::TAINTED) == rx->has_extflag(RegexFlag::TAINTED);
    return same_taint && copy->fields().MOTHER_RE == original;
}

// A pattern that the op compiled itself has the op's flags; a copy of a qr object has its own.
static bool was_compiled_from(const REGEXP* rx, std::string_view text, bool utf8) {
    if (!rx || rx->fields().MOTHER_RE) return false;
    std::string_view own = rx->pattern_text();
    if (&rx->engine() == &VK_core_reg_engine && rx->fields().INTFLAGS & ProgramFlag::UPGRADED) {
        return !utf8 && Vesk_bytes_cmp_utf8(as_bytes(text.data()), text.size(), as_bytes(own.data()), own.size()) == 0;
    }
    return own == text && (rx->is_utf8() == utf8 || text.empty());
}

// Null leaves the choice to Vesk_pregcomp.
static const re_engine* engine_for(const PMOP* op) {
    if (op->regex) return &op->regex->engine();
    constexpr std::string_view KEY = "regcomp";
    SV* hint = Vesk_refcounted_he_fetch_pvn(VK_curcop->hints_hash, KEY.data(), KEY.size(), 0, 0);
    return hint && hint->has(SvFlag::IOK) ? reinterpret_cast<const re_engine*>(hint->iv()) : nullptr;
}

// A new pattern for the op; null when the one that it has will do.
static REGEXP* pattern_for(const PMOP* op, SV* operand) {
    if (REGEXP* rx = pattern_in(operand)) return is_copy_of(op->regex, rx) ? nullptr : Vesk_reg_temp_copy(nullptr, rx);

    std::string_view text = operand->is_defined() ? operand->text(CONV_NONE) : "";
    bool utf8 = operand->is_defined() && has_characters(operand);
    if (was_compiled_from(op->regex, text, utf8)) return nullptr;

    if (VK_op->has(OpFlag::SPECIAL)) VK_reginterp_cnt = IV_MAX;
    const re_engine* engine = engine_for(op);
    return (engine ? engine->compile : Vesk_pregcomp)(mortal_string(text, utf8), op->pmflags & PmFlag::PATTERN);
}

// The target may be a match variable of this very op, which is about to lose its captures with its pattern.
static void fetch_target_early(PMOP* op, Stack stack) {
    if (op != VK_curpm || !op->is(OP_MATCH)) return;
    bool was_tainted = VK_tainted;
    pop_target(op, stack)->get_magic();
    VK_tainted = was_tainted;
    target_fetched_for = op;
}

OP* Vesk_pp_regcomp() {
    LOGOP* compile = VK_op->as<LOGOP>();
    PMOP* op = compile->other->as<PMOP>();
    bool is_joined = compile->has(OpFlag::STACKED);
    I32 mark = is_joined ? pop_mark() : stack_height() - 1;
    SV* operand = is_joined ? join_parts(mark) : fetch_part(or_undef(*VK_stack_sp));

    REGEXP* fresh = pattern_for(op, operand);
    VK_reginterp_cnt = 0;
    Stack stack;
    stack.cut_to(mark);
    if (fresh) {
        push_temporary(fresh);
        fetch_target_early(op, stack);
        replace_and_release(op->regex, retain(fresh));
    }
    if (VK_tainting && VK_tainted) {
        Vesk_sv_taint(op->regex);
        op->regex->fields().EXTFLAGS |= RegexFlag::TAINTED;
    }

    // Under /o the guard leads past all this from now on; but an empty pattern has not yet said what it is.
    if (op->has_pmflag(PmFlag::KEEP) && !(op->regex->pattern_text().empty() && VK_curpm)) {
        op->private_bits &= ~OpPrivate::RUNTIME;
        compile->first->next = compile->next;
    }
    return stack.finish();
}

OP* Vesk_pp_qr() {
    REGEXP* rx = VK_op->as<PMOP>()->regex;
    SV* reference = mortal(Vesk_newRV_noinc(Vesk_reg_temp_copy(nullptr, rx)));
    if (SV* package = mortal(rx->engine().qr_package(rx)))
        Vesk_sv_bless(reference, Vesk_gv_stashsv(package, LOOKUP_ADD));
    if (rx->has_extflag(RegexFlag::TAINTED)) {
        taint_value(reference->rv());
        taint_value(reference);
    }
    Stack stack;
    return stack.finish_push(reference);
}

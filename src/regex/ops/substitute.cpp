// s///. A constant replacement is done by the one op, in place when it cannot outgrow what it replaces. Any other is
// code that ends in substcont, and the substitution waits for it in a frame on the context stack.
#include "regex/ops/op_subject.h"
#include "regex/program.h"

#include <algorithm>
#include <span>

namespace {

// Where taint came from, and what decides where it goes.
namespace SubstTaint {
constexpr U16 STRING = 0x1;
constexpr U16 PATTERN = 0x2;
constexpr U16 REPLACEMENT = 0x4;
constexpr U16 RETAINT = 0x8;
constexpr U16 BOOLEAN_RESULT = 0x10;
constexpr U16 ANY_SOURCE = STRING | PATTERN | REPLACEMENT;
}  // namespace SubstTaint

// The offsets of the groups follow it in the same block.
struct SavedMatch {
    char* own_subject;  // what COPY_DONE stood for
    U32 NPARENS;
    char* SUBBEG;
    I32 SUBLEN;
    SV* SUBJECT_COPY;
    U32 LASTPAREN;
    U32 LASTCLOSEPAREN;
    U32 EXTFLAGS;

    re_offs* offs() { return reinterpret_cast<re_offs*>(this + 1); }
};

// It holds a reference to each value.
struct SubstitutionFrame {
    U8 type_flags;
    bool utf8 : 1;
    bool must_advance : 1;  // the last match was empty, or got no further
    bool shows_pos : 1;
    U16 taint_bits;
    I32 old_sp;  // where a statement expects it
    I32 iterations;
    I32 max_iterations;
    I32 save_floor;
    I32 resume_pos;  // where the text after the last match begins
    SV* result;
    SV* target;
    SV* subject_copy;
    void* saved_state;
    REGEXP* pattern;
    PMOP* capture_op;

    OpSubject subject() const { return {target, subject_copy->pv_view(), utf8, subject_copy}; }
};
static_assert(sizeof(SubstitutionFrame) == sizeof(CONTEXT));
static_assert(offsetof(SubstitutionFrame, old_sp) == offsetof(CONTEXT, old_sp));

// A substitution whose first match has been found.
struct Substitution {
    PMOP* op;
    PMOP* capture_op;
    REGEXP* rx;
    OpSubject subject;
    U16 taint_bits;
    re_offs match = {};
    I32 iterations = 0;
    std::string_view replacement = {};

    bool find_first();
    bool find_next();
    bool take_replacement(SV* value);
    bool fits_in_place() const;
    void replace_once_in_place();
    void replace_all_in_place();
    SV* replace_by_copying();
    SV* run_constant();
    OP* start_code(I32 old_sp, I32 save_floor);
};

}  // namespace

static I32 most_iterations(const OpSubject& subject) { return std::min<I64>(2 * I64{subject.size()} + 10, IV_MAX - 1); }

static U16 taint_of_match(const REGEXP* rx) {
    return rx->has_extflag(RegexFlag::TAINTED_SEEN) ? SubstTaint::PATTERN : 0;
}

static void taint_captures(REGEXP* rx, U16 taint_bits) {
    constexpr U16 RETAINTED = SubstTaint::STRING | SubstTaint::RETAINT;
    if (taint_bits & SubstTaint::PATTERN || (taint_bits & RETAINTED) == RETAINTED)
        rx->fields().EXTFLAGS |= RegexFlag::TAINTED_SEEN;
}

// Stores the new text, if it is not yet in the target, and returns the op's value. Under /r the target stays as it is.
static SV* conclude(const PMOP* op, REGEXP* rx, SV* target, SV* result, I32 count, U16 taint_bits) {
    VK_tainted = false;
    SV* value = result;
    if (op->has_pmflag(PmFlag::NONDESTRUCT)) {
        target = result;
    } else {
        if (result && in_bytes()) result->set_utf8(target->is_utf8());
        if (result) target->assign(result, CONV_NONE);
        value = op->has_pmflag(PmFlag::GLOBAL) ? mortal_integer(count) : &VK_sv_yes;
    }

    if (VK_tainting) {
        taint_captures(rx, taint_bits);
        if (taint_bits & (SubstTaint::STRING | SubstTaint::PATTERN) && !(taint_bits & SubstTaint::BOOLEAN_RESULT))
            Vesk_sv_taint(value);
        VK_tainted = taint_bits & SubstTaint::ANY_SOURCE;
        target->taint_if_needed();
    }
    target->set_magic();
    VK_tainted = false;
    return value;
}

bool Substitution::find_first() {
    if (!subject.match(rx, 0, 0)) return false;
    match = rx->group(0);
    taint_bits |= taint_of_match(rx);
    return true;
}

bool Substitution::find_next() {
    if (++iterations > most_iterations(subject)) Vesk_die("Substitution loop");
    if (!op->has_pmflag(PmFlag::GLOBAL) || !subject.match(rx, match.end, match.start == match.end, EXEC_IGNORE_POS))
        return false;
    match = rx->group(0);
    taint_bits |= taint_of_match(rx);
    return true;
}

// Brings the replacement and the subject to one encoding. A subject that this changes is matched again; false when it
// then no longer matches.
bool Substitution::take_replacement(SV* value) {
    bool is_plain = value->has(SvFlag::POK) && value != subject.sv;
    if (!is_plain) {
        subject.make_private();
        keep_alive(rx);
        subject.keep_in(rx, false);
    }
    replacement = value->text();
    bool utf8 = has_characters(value);
    if (is_tainted(value)) taint_bits |= SubstTaint::REPLACEMENT;
    VK_tainted = false;
    if (!is_plain || subject.copy) replacement = mortal_string(replacement)->pv_view();

    if (subject.utf8 && !utf8 && !is_all_ascii(replacement)) replacement = mortal_upgraded(replacement)->pv_view();
    if (!utf8 || std::exchange(subject.utf8, true) || is_all_ascii(subject.text)) return true;
    subject.copy = mortal_upgraded(subject.text);
    subject.text = subject.copy->pv_view();
    return find_first();
}

// The text that has been rewritten must be of no interest to the matches still to come.
bool Substitution::fits_in_place() const {
    const SV* target = subject.sv;
    const REGEXP_body& pattern = rx->fields();
    bool owns_text = (target->FLAGS & (SvFlag::pPOK | SvFlag::NEEDS_CARE)) == SvFlag::pPOK &&
                     target->pv() == subject.text.data() && target->len();
    bool looks_back = rx->has_extflag(RegexFlag::GPOS_SEEN) || pattern.INTFLAGS & ProgramFlag::LINE_START;
    return owns_text && replacement.size() <= static_cast<STRLEN>(pattern.MINLENRET) &&
           !op->has_pmflag(PmFlag::NONDESTRUCT) && !rx->has_extflag(RegexFlag::LOOKBEHIND_SEEN) &&
           !(looks_back && op->has_pmflag(PmFlag::GLOBAL));
}

// Moves whichever is shorter, the text before the match or the text after it.
void Substitution::replace_once_in_place() {
    SV* target = subject.sv;
    char* text = target->pv();
    I32 gap = match.end - match.start - replacement.size();
    I32 tail = subject.size() - match.end;
    if (tail < match.start) {
        std::ranges::copy(replacement, text + match.start);
        memmove(text + match.end - gap, text + match.end, tail);
        target->set_length(subject.size() - gap);
    } else {
        std::ranges::copy(replacement, text + match.start + gap);
        memmove(text + gap, text, match.start);
        if (gap > 0) Vesk_sv_chop(target, text + gap);
    }
}

void Substitution::replace_all_in_place() {
    char* text = subject.sv->pv();
    I32 written = 0;
    I32 resume = 0;
    auto keep_up_to = [&](I32 end) {
        if (written != resume) memmove(text + written, text + resume, end - resume);
        written += end - resume;
    };
    do {
        keep_up_to(match.start);
        written = std::ranges::copy(replacement, text + written).out - text;
        resume = match.end;
    } while (find_next());
    keep_up_to(subject.size());
    subject.sv->set_length(written);
}

static SV* new_result(const OpSubject& subject) {
    SV* result = Vesk_newSV(checked_add(subject.text.size(), subject.text.size() / 8 + 16));
    result->set_length(0);
    result->set_flags(SvFlag::STRING | utf8_flag(subject.utf8));
    return result;
}

static void append_bytes(SV* result, std::string_view bytes) {
    STRLEN length = checked_add(result->cur(), bytes.size());
    if (length >= result->len()) Vesk_sv_grow(result, checked_add(length, length / 2 + 1));
    copy_bytes(result->pv_end(), bytes.data(), bytes.size());  // the pieces are mostly short
    result->set_length(length);
}

SV* Substitution::replace_by_copying() {
    SV* result = mortal(new_result(subject));
    I32 resume = 0;
    do {
        append_bytes(result, subject.between(resume, match.start));
        append_bytes(result, replacement);
        resume = match.end;
    } while (find_next());
    append_bytes(result, subject.between(resume, subject.size()));
    return result;
}

SV* Substitution::run_constant() {
    subject.keep_in(rx, false);
    SV* result = nullptr;
    if (!fits_in_place()) {
        result = replace_by_copying();
        if (subject.copy) subject.keep_in(rx, false);
    } else {
        subject.sv->mark_only(SvFlag::STRING | utf8_flag(subject.utf8 || subject.sv->is_utf8()));
        op->has_pmflag(PmFlag::GLOBAL) ? replace_all_in_place() : replace_once_in_place();
    }
    publish_match(capture_op, rx);
    return conclude(op, rx, subject.sv, result, iterations, taint_bits);
}

// The match variables across the replacement code, which may well match with the same pattern.

void Vesk_rxres_save(void** buffer, REGEXP* rx) {
    REGEXP_body& pattern = rx->fields();
    auto* saved = static_cast<SavedMatch*>(*buffer);
    if (saved) {
        Vesk_mfree(saved->own_subject);
        release(saved->SUBJECT_COPY);
    }
    if (!saved || saved->NPARENS < pattern.NPARENS) {
        *buffer = saved =
            static_cast<SavedMatch*>(Vesk_realloc(saved, sizeof(SavedMatch) + (pattern.NPARENS + 1) * sizeof(re_offs)));
    }
    char* own_subject = pattern.EXTFLAGS & RegexFlag::COPY_DONE ? pattern.SUBBEG : nullptr;
    *saved = {own_subject,       pattern.NPARENS,        pattern.SUBBEG,  pattern.SUBLEN, retain(pattern.SUBJECT_COPY),
              pattern.LASTPAREN, pattern.LASTCLOSEPAREN, pattern.EXTFLAGS};
    std::copy_n(pattern.OFFS, pattern.NPARENS + 1, saved->offs());
    pattern.EXTFLAGS &= ~RegexFlag::COPY_DONE;
}

static void S_restore_match_state(void* buffer, REGEXP* rx) {
    constexpr U32 OF_MATCH = RegexFlag::MATCH_UTF8 | RegexFlag::TAINTED_SEEN | RegexFlag::COPY_DONE;
    REGEXP_body& pattern = rx->fields();
    auto* saved = static_cast<SavedMatch*>(buffer);
    forget_subject(pattern);
    pattern.EXTFLAGS = (pattern.EXTFLAGS & ~OF_MATCH) | (saved->EXTFLAGS & OF_MATCH);
    saved->own_subject = nullptr;
    pattern.SUBJECT_COPY = std::exchange(saved->SUBJECT_COPY, nullptr);
    pattern.SUBBEG = saved->SUBBEG;
    pattern.SUBLEN = saved->SUBLEN;
    pattern.LASTPAREN = saved->LASTPAREN;
    pattern.LASTCLOSEPAREN = saved->LASTCLOSEPAREN;
    std::copy_n(saved->offs(), saved->NPARENS + 1, pattern.OFFS);
}

static void S_free_match_state(void* buffer) {
    if (auto* saved = static_cast<SavedMatch*>(buffer)) {
        Vesk_mfree(saved->own_subject);
        release(saved->SUBJECT_COPY);
    }
    Vesk_mfree(buffer);
}

// The target may be an object's last home, and its destructor must not run while the frame is being read.
void release_substitution_frame(CONTEXT* context) {
    SubstitutionFrame frame = *reinterpret_cast<SubstitutionFrame*>(context);
    S_free_match_state(frame.saved_state);
    release(frame.result);
    release(frame.subject_copy);
    push_temporary(frame.target);
    release(frame.pattern);
}

// Plain interpolation has no way to look at pos, and is spared the magic.
static bool could_read_pos(const OP* code) {
    for (; !code->is(OP_SUBSTCONT); code = code->next) {
        switch (code->type) {
            case OP_CONST:
            case OP_GVSV:
            case OP_PADSV:
            case OP_CONCAT:
            case OP_STRINGIFY:
            case OP_NULL:
            case OP_UC:
            case OP_LC:
            case OP_UCFIRST:
            case OP_LCFIRST: break;
            default: return true;
        }
    }
    return false;
}

// The result turns into UTF-8 as soon as one replacement is.
static void append_subject(SubstitutionFrame& frame, I32 end) {
    if (end <= frame.resume_pos) return;
    std::string_view text = frame.subject().between(frame.resume_pos, end);
    if (frame.utf8 == frame.result->is_utf8()) return append_bytes(frame.result, text);
    Vesk_sv_catsv_flags(frame.result, mortal_string(text, frame.utf8), CONV_NONE);
}

static void append_replacement(SubstitutionFrame& frame, SV* value) {
    value->get_magic();
    if (is_tainted(value)) frame.taint_bits |= SubstTaint::REPLACEMENT;
    VK_tainted = false;
    if (value->has(SvFlag::pPOK) && value->is_utf8() == frame.result->is_utf8())
        return append_bytes(frame.result, value->pv_view());
    Vesk_sv_catsv_flags(frame.result, value, CONV_NONE);
    if (VK_tainted) frame.taint_bits |= SubstTaint::REPLACEMENT;
}

// Takes in the match that was just found, and returns the start of the code.
static OP* run_replacement(PMOP* op, SubstitutionFrame& frame) {
    REGEXP* rx = frame.pattern;
    re_offs match = rx->group(0);
    append_subject(frame, match.start);
    frame.must_advance = match.start == match.end || match.end == frame.resume_pos;
    frame.resume_pos = match.end;
    if (frame.shows_pos) ensure_pos_magic(frame.target)->MG_LEN = match.start;

    if (VK_tainting) {
        frame.taint_bits |= taint_of_match(rx);
        taint_captures(rx, frame.taint_bits);
        bool changes_target = frame.iterations > 0 && !op->has_pmflag(PmFlag::NONDESTRUCT);
        if (changes_target && frame.taint_bits & SubstTaint::ANY_SOURCE) Vesk_sv_taint(frame.target);
        VK_tainted = false;
    }
    frame.subject().keep_in(rx, false);
    Vesk_rxres_save(&frame.saved_state, rx);
    publish_match(frame.capture_op, rx);
    return op->repl_start;
}

// Each round's temporaries go when it ends, those of the statement stay below the floor.
OP* Substitution::start_code(I32 old_sp, I32 save_floor) {
    subject.make_private();
    raise_temporaries_floor();
    auto& frame = reinterpret_cast<SubstitutionFrame&>(push_blank_frame());
    frame = {.type_flags = static_cast<U8>(FrameType::substitution),
             .utf8 = subject.utf8,
             .shows_pos = !op->has_pmflag(PmFlag::NONDESTRUCT) && could_read_pos(op->repl_start),
             .taint_bits = taint_bits,
             .old_sp = old_sp,
             .max_iterations = most_iterations(subject),
             .save_floor = save_floor,
             .result = new_result(subject),
             .target = retain(subject.sv),
             .subject_copy = retain(subject.copy),
             .pattern = retain(rx),
             .capture_op = capture_op};
    return run_replacement(op, frame);
}

static void check_modifiable(SV* target) {
    if (target->is_shared_key()) target->make_writable();
    bool is_real_glob = target->is_glob() && !target->has(SvFlag::FAKE);
    if (target->is_readonly() || is_real_glob || target->type() > SvType::PVLV) Vesk_croak_no_modify();
}

static U16 initial_taint(const PMOP* op, SV* target) {
    return (op->regex->has_extflag(RegexFlag::TAINTED) ? SubstTaint::PATTERN : 0) |
           (is_tainted(target) ? SubstTaint::STRING : 0) | (op->has_pmflag(PmFlag::RETAINT) ? SubstTaint::RETAINT : 0) |
           (op->has_pmflag(PmFlag::GLOBAL | PmFlag::NONDESTRUCT) ? 0 : SubstTaint::BOOLEAN_RESULT);
}

OP* Vesk_pp_subst() {
    PMOP* op = VK_op->as<PMOP>();
    I32 save_floor = VK_savestack_ix;
    check_signals();
    Stack stack;
    SV* constant = op->has_pmflag(PmFlag::CONST) ? pop_value(stack) : nullptr;
    SV* target = pop_target(op, stack);
    if (!op->has_pmflag(PmFlag::NONDESTRUCT)) check_modifiable(target);
    OpSubject subject = OpSubject::read(target);
    if (!op->regex || !subject.text.data()) Vesk_die("panic: pp_subst, pm=%p, s=%p", op, subject.text.data());

    PMOP* capture_op = op_with_pattern(op);
    Substitution substitution{op, capture_op, capture_op->regex, subject,
                              VK_tainting ? initial_taint(op, target) : U16{0}};
    VK_tainted = false;
    if (substitution.rx->has_extflag(RegexFlag::EVAL_SEEN)) [[unlikely]]
        substitution.subject.make_private();

    bool found = substitution.find_first();
    if (found && !constant) {
        stack.store();
        return substitution.start_code(stack.height(), save_floor);
    }
    if (found && substitution.take_replacement(constant)) {
        stack.push(substitution.run_constant());
    } else {
        // Under /r the unchanged text is a value of its own, as a new one would be: an alias of the result, such as a
        // foreach variable or an argument, must not reach the target.
        stack.push(op->has_pmflag(PmFlag::NONDESTRUCT) ? Vesk_sv_mortalcopy(target) : &VK_sv_no);
    }
    stack.store();
    unwind_saves(save_floor);
    return op->next;
}

static bool find_next_for_code(const PMOP* op, const SubstitutionFrame& frame) {
    I32 gofs = frame.pattern->fields().GOFS;
    return op->has_pmflag(PmFlag::GLOBAL) && frame.resume_pos >= gofs &&
           frame.subject().match(frame.pattern, frame.resume_pos - gofs, gofs + frame.must_advance, EXEC_IGNORE_POS);
}

// The replacement code may have matched with this pattern, and even compiled the op's pattern anew.
static void take_back_match(SubstitutionFrame& frame) {
    S_restore_match_state(frame.saved_state, frame.pattern);
    if (frame.capture_op->regex != frame.pattern) replace_and_release(frame.capture_op->regex, retain(frame.pattern));
}

static bool are_plain_data(std::span<SV*> temporaries) {
    return std::ranges::all_of(temporaries, [](const SV* sv) { return !sv || is_plain_data(sv); });
}

// Frees what the round has made, as a statement would. The destructors that this may run may match too.
static void end_round(SubstitutionFrame& frame) {
    if (VK_tmps_ix <= VK_tmps_floor) return;
    if (are_plain_data({VK_tmps_stack + VK_tmps_floor + 1, VK_tmps_stack + VK_tmps_ix + 1})) return Vesk_free_tmps();
    Vesk_rxres_save(&frame.saved_state, frame.pattern);
    Vesk_free_tmps();
    take_back_match(frame);
}

// All that this op calls runs on stacks of its own, so the frame stays where it is.
OP* Vesk_pp_substcont() {
    PMOP* op = VK_op->as<LOGOP>()->other->as<PMOP>();
    check_signals();
    auto& frame = reinterpret_cast<SubstitutionFrame&>(top_frame());
    take_back_match(frame);
    if (++frame.iterations > frame.max_iterations) Vesk_die("Substitution loop");

    Stack stack;
    append_replacement(frame, pop_value(stack));
    stack.store();
    end_round(frame);
    if (find_next_for_code(op, frame)) return run_replacement(op, frame);

    append_subject(frame, frame.subject().size());
    publish_match(frame.capture_op, frame.pattern);
    SV* result = mortal(std::exchange(frame.result, nullptr));
    stack.push(conclude(op, frame.pattern, frame.target, result, frame.iterations, frame.taint_bits));
    stack.store();
    unwind_saves(frame.save_floor);
    VK_curstackinfo->cx_index--;
    release_substitution_frame(reinterpret_cast<CONTEXT*>(&frame));
    return op->next;
}

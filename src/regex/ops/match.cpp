// m//, in scalar and list context, with and without /g.
#include "regex/ops/op_subject.h"

namespace {

struct MatchOp {
    PMOP* op;
    PMOP* capture_op;
    REGEXP* rx;
    OpSubject subject;
    bool tainted;

    // Under /g: where the last match ended, and whether the next must end further on.
    I32 resume = NO_POS;
    bool must_advance = false;

    bool is_global() const { return op->has_pmflag(PmFlag::GLOBAL); }
    I32 gofs() const { return rx->fields().GOFS; }

    bool find_first();
    bool find_next();
    void note_match();
    void store_pos() const;
    void reset_pos() const;
    SV* new_capture(U32 group) const;
    void push_captures(Stack& stack) const;
    void run_for_list(Stack& stack);
    bool run_for_truth();
};

}  // namespace

inline void MatchOp::note_match() {
    re_offs match = rx->group(0);
    must_advance = match.start + gofs() == match.end || match.end == resume;
    resume = match.end;
    if (tainted) rx->fields().EXTFLAGS |= RegexFlag::TAINTED_SEEN;
    if (VK_tainting) VK_tainted = rx->has_extflag(RegexFlag::TAINTED_SEEN);
}

// A pattern whose \G has no fixed place in it is tried from the subject's start. Wherever a match starts, it
// may not end before pos, or a loop over the matches would never end. Where \G lies is known once pos is read.
// A scalar match is this and little else, so it is kept in line, where the op's record need not be stored for a call.
[[gnu::always_inline]] inline bool MatchOp::find_first() {
    I32 start = 0;
    I32 min_advance = 0;
    U32 flags = 0;
    MAGIC* pos = is_global() ? find_pos_magic(subject.sv) : nullptr;
    if (pos && pos->MG_LEN >= 0) {
        resume = std::min(pos->MG_LEN, subject.size());
        if (!rx->has_extflag(RegexFlag::GPOS_FLOAT)) {
            start = resume - gofs();
            flags = EXEC_IGNORE_POS;
        }
        min_advance = resume - start + pos->has(MgFlag::MINMATCH);
    }
    if (start < 0) return false;
    if (const re_node* node = flags ? OpSubject::node_at_gpos(rx) : nullptr) {
        if (!subject.could_start_at(rx, node, resume)) return false;
        flags |= EXEC_GPOS_CHECKED;
    }
    if (!subject.match(rx, start, min_advance, flags)) return false;

    publish_match(capture_op, rx);
    subject.keep_in(rx, is_global() && (op->has_pmflag(PmFlag::CONTINUE) || op->want() != GIMME_LIST));
    if (op->has_pmflag(PmFlag::ONCE)) op->pmflags |= PmFlag::USED;
    note_match();
    return true;
}

bool MatchOp::find_next() {
    bool found = resume >= gofs() && subject.match(rx, resume - gofs(), gofs() + must_advance, EXEC_IGNORE_POS);
    if (subject.copy) {
        publish_match(capture_op, rx);
        if (found) subject.keep_in(rx, false);
    }
    if (found) note_match();
    return found;
}

inline void MatchOp::store_pos() const {
    if (subject.sv->is_immortal()) return;
    MAGIC* pos = ensure_pos_magic(subject.sv);
    pos->MG_LEN = resume;
    pos->MG_FLAGS = must_advance ? pos->MG_FLAGS | MgFlag::MINMATCH : pos->MG_FLAGS & ~MgFlag::MINMATCH;
}

// The scan is over, and with it the use for the shared copy.
void MatchOp::reset_pos() const {
    MAGIC* pos = is_global() && !op->has_pmflag(PmFlag::CONTINUE) ? find_pos_magic(subject.sv) : nullptr;
    if (!pos) return;
    pos->MG_LEN = NO_POS;
    pos->MG_FLAGS &= ~MgFlag::REFCOUNTED;
    replace_and_release(pos->MG_OBJ, nullptr);
}

SV* MatchOp::new_capture(U32 group) const {
    re_offs bounds = rx->group(group);
    if (!bounds.is_set()) return Vesk_sv_newmortal();
    if (bounds.start < 0 || bounds.end < bounds.start || bounds.end > subject.size()) {
        Vesk_die("panic: pp_match start/end pointers, i=%ld, start=%ld, end=%ld, s=%p, strend=%p, len=%lu", group,
                 bounds.start, bounds.end, subject.text.data() + bounds.start, subject.text.data() + subject.size(),
                 bounds.end - bounds.start);
    }
    std::string_view text = subject.between(bounds.start, bounds.end);
    SV* capture =
        mortal_string(text, subject.utf8 && (text.empty() || Vesk_is_utf8_string(as_bytes(text.data()), text.size())));
    capture->taint_if_needed();
    return capture;
}

void MatchOp::push_captures(Stack& stack) const {
    U32 count = rx->group_count();
    if (count == 0) return stack.push(is_global() ? new_capture(Capture::WHOLE) : &VK_sv_yes);
    stack.reserve(count);
    for (U32 group = 1; group <= count; group++) stack.push_reserved(new_capture(group));
}

void MatchOp::run_for_list(Stack& stack) {
    if (!find_first()) return reset_pos();
    do {
        push_captures(stack);
        stack.store();
    } while (is_global() && find_next());
    if (is_global() && op->has_pmflag(PmFlag::CONTINUE)) store_pos();
    reset_pos();
}

inline bool MatchOp::run_for_truth() {
    bool found = find_first();
    if (is_global()) found ? store_pos() : reset_pos();
    return found;
}

OP* Vesk_pp_match() {
    PMOP* op = VK_op->as<PMOP>();
    I32 save_height = VK_savestack_ix;
    Stack stack;
    bool is_fetched = std::exchange(target_fetched_for, nullptr) == op;
    OpSubject subject = OpSubject::read(pop_target(op, stack), is_fetched ? CONV_NONE : CONV_GET_MAGIC);
    if (!subject.text.data()) Vesk_die("panic: pp_match");

    bool tainted = op->regex->has_extflag(RegexFlag::TAINTED) || (VK_tainted && op->has_pmflag(PmFlag::RETAINT));
    VK_tainted = false;
    PMOP* capture_op = op_with_pattern(op);
    MatchOp match{op, capture_op, capture_op->regex, subject, tainted};
    if (match.rx->has_extflag(RegexFlag::EVAL_SEEN)) [[unlikely]]
        match.subject.make_private();

    bool can_match = !op->has_pmflag(PmFlag::USED) && subject.size() >= match.rx->fields().MINLEN;
    if (op->gimme() != GIMME_LIST) {
        stack.push(boolean_sv(can_match && match.run_for_truth()));
    } else if (can_match) {
        match.run_for_list(stack);
    }
    stack.store();
    unwind_saves(save_height);
    return op->next;
}

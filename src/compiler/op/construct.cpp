// The constructors of the op records, and the building of lists.
#include "compiler/op/tree.h"

// Zeroed memory means that every link, flag and target starts out empty, so a constructor sets
// only what differs. `size` is that of the whole record, which can be larger than OP.
OP* allocate_op(OpType type, size_t size) {
    OP* op = static_cast<OP*>(Vesk_safesyscalloc(1, size));
    op->retype(type);
    note_loose_op(op);
    return op;
}

// KIDS is set when there is a kid, whatever the caller says.
template <class Record>
static Record* new_record(I32 type, I32 flags) {
    // No op keeps the type OP_EVALBYTES: it becomes OP_ENTEREVAL with a private bit. A constructor
    // that tests for it must look at its own `type` argument.
    if (type == OP_EVALBYTES) {
        type = OP_ENTEREVAL;
        flags |= private_flags(OpPrivate::EVAL_BYTES);
    }
    Record* op = new_op_record<Record>(static_cast<OpType>(type));
    op->flags = static_cast<U8>(flags) & ~OpFlag::KIDS;
    op->private_bits = private_bits_in(flags);
    return op;
}

// Runs neither check_op nor finish_op, which is left to the caller. KIDS is set by hand because
// `first` is stored without append_kid.
LOGOP* new_logop_record(OpType type, I32 flags, OP* first) {
    LOGOP* op = new_record<LOGOP>(type, flags);
    op->flags |= OpFlag::KIDS;
    op->first = first;
    return op;
}

// The check may free the op and return another, as Vesk_ck_fun does when it supplies the topic, so
// callers must go on with the result only. The type is saved first because the message needs it
// after the op is freed.
OP* check_op(OP* op) {
    OpType type = op->type;
    if (VK_op_mask && VK_op_mask[type]) [[unlikely]] {
        Vesk_op_free(op);
        Vesk_croak("'%s' trapped by operation mask", VK_op_desc[type]);
    }
    return VK_check[type](op);
}

static void give_context_and_target(OP* op) {
    if (op_type_has(op->type, OpArgFlags::SCALAR_RESULT)) Vesk_scalar(op);
    if (op_type_has(op->type, OpArgFlags::TARGET) && !op->targ) op->targ = Vesk_pad_alloc(op->type, SvFlag::PADTMP);
}

static void choose_integer_variant(OP* op) {
    // -word is the string "-word", under any hints.
    bool negates_word = op->is(OP_NEGATE) && is_bareword(first_of(op));
    // The integer variant is the next entry in the op table, hence type + 1, so the order of the
    // op types matters here.
    if (op_type_has(op->type, OpArgFlags::INTEGER_TWIN) && (VK_hints & Hint::INTEGER) && !negates_word) {
        op->retype(static_cast<OpType>(op->type + 1));
    }
    if (negates_word) first_of(op)->private_bits &= ~OpPrivate::STRICT;
}

// Folding comes last so that it sees the target and the final type.
OP* finish_op(OP* op) {
    give_context_and_target(op);
    choose_integer_variant(op);
    return fold_constants(op);
}

static OP* finish_leaf(OP* op) {
    // A leaf counts as linked from the start, being its own `next`.
    op->next = op;
    give_context_and_target(op);
    return check_op(op);
}

OP* Vesk_newOP(I32 type, I32 flags) {
    // The optimiser may turn __SUB__ into a constant where it stands.
    return finish_leaf(type == OP_RUNCV ? new_record<SVOP>(type, flags) : new_record<OP>(type, flags));
}

// The op takes over the caller's reference to `sv`, as none is added. The casts drop private bits
// passed in `flags`.
OP* Vesk_newSVOP(I32 type, I32 flags, SV* sv) {
    SVOP* op = type == OP_METHOD_NAMED ? new_record<NAMED_METHOD_OP>(type, static_cast<U8>(flags))
                                       : new_record<SVOP>(type, static_cast<U8>(flags));
    op->sv = sv;
    return finish_leaf(op);
}

// Vesk_newSVOP keeps the pointer without counting it, so the reference is added here.
OP* Vesk_newGVOP(I32 type, I32 flags, GV* gv) { return Vesk_newSVOP(type, flags, retain(gv)); }

OP* new_glob_op(GV* gv) { return Vesk_newGVOP(OP_GV, 0, gv); }

OP* Vesk_newPVOP(I32 type, I32 flags, char* pv) {
    PVOP* op = new_record<PVOP>(type, static_cast<U8>(flags));
    if (flags & SvFlag::UTF8) op->private_bits = OpPrivate::PV_IS_UTF8;
    op->pv = pv;
    return finish_leaf(op);
}

OP* Vesk_newNULLLIST() { return Vesk_newOP(OP_STUB, 0); }

OP* Vesk_newUNOP(I32 type, I32 flags, OP* first) {
    if (!first) first = Vesk_newNULLLIST();
    // An op that takes a mark needs its operand in a list, which brings the pushmark.
    if (type != OP_EVALBYTES && op_type_has(type, OpArgFlags::MARK)) first = S_make_list_op(first);

    BINOP* op = new_record<BINOP>(type, flags | private_flags(OpPrivate::ONE_KID));
    append_kid(op, first);
    OP* checked = check_op(op);
    // A set `next` means that the check returned an op that is already linked, which must not be
    // finished again.
    return checked->next ? checked : finish_op(checked);
}

OP* Vesk_newBINOP(I32 type, I32 flags, OP* first, OP* last) {
    BINOP* op = new_record<BINOP>(type, flags | private_flags(last ? OpPrivate::TWO_KIDS : OpPrivate::ONE_KID));
    append_kid(op, first ? first : Vesk_newOP(OP_NULL, 0));
    if (last) append_kid(op, last);

    OP* checked = check_op(op);
    if (checked->next || checked->type != type) return checked;
    // The check may have added or replaced kids, so the last one is looked up again.
    last_of(checked) = last_sibling(first_of(checked));
    return finish_op(checked);
}

OP* Vesk_newLISTOP(I32 type, I32 flags, OP* first, OP* last) {
    LISTOP* op = new_record<LISTOP>(type, static_cast<U8>(flags));
    if (type == OP_LIST) append_kid(op, Vesk_newOP(OP_PUSHMARK, 0));
    if (first) append_kid(op, first);
    if (last) append_kid(op, last);
    return check_op(op);
}

static std::optional<U32> integer_hint(std::string_view key) {
    SV* value = Vesk_refcounted_he_fetch_pvn(VK_compiling.hints_hash, key.data(), key.size(), 0, 0);
    if (!value || !value->is_defined()) return std::nullopt;
    return value->integer();
}

static U32 lexical_pattern_flags() {
    U32 flags = VK_hints & Hint::RE_TAINT ? PmFlag::RETAINT : 0;
    // Locale wins over Unicode, and BYTES blocks Unicode only. A charset from the hints hash comes
    // last and replaces either, while "reflags" only adds bits.
    if (VK_hints & Hint::LOCALE) {
        flags = with_charset(flags, Charset::locale);
    } else if (!(VK_hints & Hint::BYTES) && (VK_hints & (Hint::UNICODE_STRINGS | Hint::LOCALE_PARTIAL))) {
        flags = with_charset(flags, Charset::unicode);
    }
    if (VK_hints & Hint::RE_FLAGS) {
        if (auto letters = integer_hint("reflags")) flags |= *letters;
        if (auto charset = integer_hint("reflags_charset")) flags = with_charset(flags, static_cast<Charset>(*charset));
    }
    return flags;
}

OP* Vesk_newPMOP(I32 type, I32 flags) {
    PMOP* op = new_record<PMOP>(type, flags);
    op->pmflags = lexical_pattern_flags();
    return check_op(op);
}

// ---- Lists

OP* Vesk_op_append_elem(I32 type, OP* first, OP* last) {
    if (!first || !last) return first ? first : last;
    // A parenthesised list stays a unit: appending c to (a, b) makes a new list around both.
    if (first->type != type || (type == OP_LIST && first->has(OpFlag::PARENS))) {
        return Vesk_newLISTOP(type, 0, first, last);
    }
    append_kid(first, last);
    return first;
}

OP* Vesk_op_prepend_elem(I32 type, OP* first, OP* last) {
    if (!first || !last) return first ? first : last;
    if (last->type != type) return Vesk_newLISTOP(type, 0, first, last);

    // The first kid of an OP_LIST is its pushmark, so the new element goes behind it: mark, b, c
    // becomes mark, a, b, c.
    OP*& link = type == OP_LIST ? first_of(last)->sibling : first_of(last);
    first->sibling = last->has(OpFlag::KIDS) ? link : nullptr;
    link = first;
    if (!first->sibling) last_of(last) = first;
    // The parentheses stood around the old elements only.
    if (type == OP_LIST && !first->has(OpFlag::PARENS)) last->flags &= ~OpFlag::PARENS;
    last->flags |= OpFlag::KIDS;
    return last;
}

OP* Vesk_op_append_list(I32 type, OP* first, OP* last) {
    if (!first || !last) return first ? first : last;
    if (first->type != type) return Vesk_op_prepend_elem(type, first, last);
    if (last->type != type) return Vesk_op_append_elem(type, first, last);

    if (last->has(OpFlag::KIDS)) {
        // The first kid brings its whole sibling chain along, so the end of the list has to be set
        // separately.
        append_kid(first, first_of(last));
        last_of(first) = last_of(last);
    }
    // Only the emptied record goes, since its kids now belong to `first`.
    S_op_release(last);
    return first;
}

// A null op gives a list with nothing but its pushmark.
static OP* as_list_op(OP* op) { return op && op->is(OP_LIST) ? op : Vesk_newLISTOP(OP_LIST, 0, op, nullptr); }

// A list whose mark is pushed for the op above it, and which does nothing itself.
OP* S_make_list_op(OP* op) {
    OP* list = as_list_op(op);
    Vesk_op_null(list);
    return list;
}

OP* Vesk_convert(I32 type, I32 flags, OP* list) {
    // A negative type asks for the same op with SPECIAL set.
    if (type < 0) {
        type = -type;
        flags |= OpFlag::SPECIAL;
    }
    OP* op = as_list_op(list);
    // An op that already has a context refuses a new one, so the list's old one is cleared for
    // finish_op.
    op->set_want(GIMME_UNKNOWN);

    OP* mark = first_of(op);
    if (!op_type_has(type, OpArgFlags::MARK)) {
        Vesk_op_null(mark);
    } else if (mark->sibling && mark->sibling->is(OP_COREARGS)) {
        // OP_COREARGS is told to push the mark itself, so the list's own must not run as well.
        Vesk_op_null(mark);
        mark->sibling->private_bits |= OpPrivate::PUSHES_MARK;
    }
    op->retype(static_cast<OpType>(type));
    op->flags |= static_cast<U8>(flags);

    op = check_op(op);
    return op->type == type ? finish_op(op) : op;
}

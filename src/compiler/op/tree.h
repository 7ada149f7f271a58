// What the files that build and check op trees share: ways to reach and replace kids, and to walk a tree of any depth.
// Any of them may die with ops in hand: the parse that is under way frees those (loose_ops.h).
//
// A unary op is given the room of a binary one, so every op with kids but a LOGOP has a `last` to keep up to date.
// An op's `next` is null until its subtree is linked; from then until its parent is linked it holds the first op of
// the subtree.
#pragma once

#include <cstring>
#include <optional>
#include <utility>

#include "compiler/op/loose_ops.h"
#include "vesk/vesk.h"

// ---- Records

OP* allocate_op(OpType type, size_t size);

template <class Record>
Record* new_op_record(OpType type) {
    return static_cast<Record*>(allocate_op(type, sizeof(Record)));
}

// A LOGOP over a chain of kids, not yet linked or checked.
LOGOP* new_logop_record(OpType type, I32 flags, OP* first);
// Honours the operation mask and runs the check routine.
OP* check_op(OP* op);
// Gives a checked op its context, its target and its integer variant, and folds it if it can be folded.
OP* finish_op(OP* op);
void S_op_release(OP* op);
// Frees an op, and builds a unary one of the same type in its place.
OP* rebuilt_over(OP* op, OP* operand, I32 flags = 0);
OP* S_make_list_op(OP* op);
OP* S_new_defsv_op();
OP* new_glob_op(GV* gv);
// The slot of the lexical $_ that is visible here, or 0.
PadOffset lexical_topic_slot();

// ---- Shapes

template <class... Types>
bool is_any(const OP* op, Types... types) {
    return (op->is(types) || ...);
}

inline OP*& first_of(OP* op) { return op->as<UNOP>()->first; }
inline OP*& last_of(OP* op) { return op->as<BINOP>()->last; }
inline SV*& value_of(OP* op) { return op->as<SVOP>()->sv; }
inline GV* glob_of(const OP* op) { return op->as<SVOP>()->gv(); }

inline OP* second_kid(const OP* op) {
    OP* first = op->first_kid();
    return first ? first->sibling : nullptr;
}

inline OP* last_sibling(OP* op) {
    while (op->sibling) op = op->sibling;
    return op;
}

// The statement of a block of one that needs no scope, whose frame is kept only for that statement, which callers see:
// `else { STATEMENT }`. The op of the statement runs after it. Null for a block of any other shape.
inline OP* only_statement_of_frame(OP* block) {
    if (!block->is(OP_LEAVE) || !block->has_private(OpPrivate::FRAME_ONLY)) return nullptr;
    OP* enter = first_of(block);
    OP* statement = enter->sibling;
    bool is_one = enter->is(OP_ENTER) && statement && statement->is(OP_NEXTSTATE) && statement->sibling;
    return is_one && !statement->sibling->sibling ? statement : nullptr;
}

inline bool has_statement_fields(const OP* op) {
    return is_statement(op) || op->was(OP_NEXTSTATE) || op->was(OP_DBSTATE);
}

inline bool is_bareword(const OP* op) { return op->is(OP_CONST) && op->has_private(OpPrivate::BARE); }
inline bool is_array(const OP* op) { return is_any(op, OP_RV2AV, OP_PADAV); }
inline bool is_hash(const OP* op) { return is_any(op, OP_RV2HV, OP_PADHV); }
inline bool is_aggregate(const OP* op) { return is_array(op) || is_hash(op); }
inline bool is_pad_variable(const OP* op) { return between(op->type, OP_PADSV, OP_PADANY); }
inline bool is_dereference(const OP* op) { return is_any(op, OP_RV2SV, OP_RV2AV, OP_RV2HV, OP_RV2GV); }
inline bool is_bindable(const OP* op) { return is_any(op, OP_MATCH, OP_SUBST, OP_TRANS, OP_TRANSR); }
inline bool is_range(const OP* op) { return op->is(OP_NULL) && op->first_kid() && op->first_kid()->is(OP_FLOP); }

inline bool assigns_to_lexical(const OP* op) {
    return op->has_private(OpPrivate::TARGET_MY) && op_type_has(op->type, OpArgFlags::LEXICAL_TARGET);
}

// The glob of a package variable; null when the op dereferences anything else.
inline GV* named_glob(const OP* dereference) {
    OP* kid = dereference->first_kid();
    return kid && kid->is(OP_GV) && glob_of(kid)->is_glob() ? glob_of(kid) : nullptr;
}

inline bool substr_has_replacement(const OP* op) { return (op->private_bits & OpPrivate::SUBSTR_ARG_COUNT) == 4; }

inline bool is_numeric_value(const SV* sv) { return sv->has(SvFlag::INTEGER | SvFlag::NUMBER); }

// The link to an operator's first operand, which may follow a mark.
inline OP*& first_operand(OP* op) {
    OP*& first = first_of(op);
    return first->is(OP_PUSHMARK) || first->was(OP_PUSHMARK) ? first->sibling : first;
}

// Replaces the kid at a link by what change() makes of it. The change sees the kid without its siblings.
template <class Change>
OP* replace_kid(OP* parent, OP*& link, Change change) {
    OP* rest = std::exchange(link->sibling, nullptr);
    link = change(link);
    link->sibling = rest;
    if (!rest) last_of(parent) = link;
    return link;
}

inline void append_kid(OP* list, OP* kid) {
    (list->has(OpFlag::KIDS) ? last_of(list)->sibling : first_of(list)) = kid;
    last_of(list) = kid;
    list->flags |= OpFlag::KIDS;
}

// Takes all the kids away from an op and returns the first.
inline OP* detach_kids(OP* op) {
    if (!op->has(OpFlag::KIDS)) return nullptr;
    op->flags &= ~OpFlag::KIDS;
    return std::exchange(first_of(op), nullptr);
}

// Frees an op, whose place another one takes.
inline OP* superseded(OP* old, OP* replacement) {
    Vesk_op_free(old);
    return replacement;
}

// A growing list of plain records that a die cannot leak: a long one lives in a mortal.
template <class Item>
class Scratch {
public:
    Scratch() = default;
    Scratch(const Scratch&) = delete;

    bool empty() const { return size_ == 0; }
    Item* begin() { return items_; }
    Item* end() { return items_ + size_; }
    Item pop() { return items_[--size_]; }
    void push(Item item) {
        if (size_ == capacity_) [[unlikely]]
            grow();
        items_[size_++] = item;
    }

private:
    static constexpr size_t NEARBY = 48;

    void grow() {
        capacity_ = checked_multiply(capacity_, 2);
        SV* home = mortal(Vesk_newSV(checked_multiply(capacity_, sizeof(Item))));
        items_ = static_cast<Item*>(memcpy(home->pv(), items_, size_ * sizeof(Item)));
    }

    Item nearby_[NEARBY];
    Item* items_ = nearby_;
    size_t size_ = 0;
    size_t capacity_ = NEARBY;
};

// Whether the test holds for an op of the tree. It sees a parent before its kids, and takes no machine stack.
template <class Test>
bool any_op_in(OP* root, Test test) {
    if (test(root)) return true;
    Scratch<OP*> later;
    for (OP* op = root->first_kid(); op || !later.empty();) {
        if (!op) op = later.pop();
        if (test(op)) return true;
        OP* kid = op->first_kid();
        if (kid && op->sibling) later.push(op->sibling);
        op = kid ? kid : op->sibling;
    }
    return false;
}

template <class Visit>
void for_each_op_in(OP* root, Visit visit) {
    any_op_in(root, [&](OP* op) {
        visit(op);
        return false;
    });
}

// ---- Reporting

// Runs warn() at the line where the statement being compiled began, when that is known.
template <class Warn>
void at_statement_line(Warn warn) {
    enter_scope();
    if (VK_parser && VK_parser->statement_line != NO_STATEMENT_LINE) {
        set_for_scope(VK_curcop->line, VK_parser->statement_line);
    }
    warn();
    leave_scope();
}

inline void forget_statement_line() {
    if (VK_parser) VK_parser->statement_line = NO_STATEMENT_LINE;
}

// Queued errors. Those that take an op to report on return it.
OP* S_report_missing_comma(OP* op);
OP* S_report_too_few_args(OP* op, const char* name, U32 flags);
OP* S_report_too_many_args(OP* op, const char* name, U32 flags);
void S_croak_bareword_not_allowed(OP* constant);

// ---- Passes

inline constexpr I32 UNLIMITED_MODCOUNT = 0x3FFFFFFF;

OP* S_boolean_context(OP* op);
OP* S_statement_sequence_context(OP* op);
OP* S_scalar_kids(OP* op);
OP* S_list_kids(OP* op);
OP* S_lvalue_kids(OP* op, I32 type);
OP* S_ref_kids(OP* op, I32 type);
bool S_is_scalar_modifier_type(const OP* op, I32 type);  // the op may be null
bool S_is_handle_constructor(const OP* op, I32 argument);

OP* fold_constants(OP* op);
void S_fold_constant_list(OP* range);
bool is_folded_range(const OP* op);

void S_inplace_sort_reverse(OP* assignment);
// Optimises a chain through VK_peepp. With `sub_is_settled` it is the whole body of a sub that is never cloned.
void optimise_chain(OP* start, bool sub_is_settled = false);
// Makes a counted root of a tree, optimises it and returns its first op.
OP* complete_root(OP* root, bool sub_is_settled);

// ---- Pieces of constructs

// The constant that is all there is to an expression or a block, or null.
OP* S_find_constant_kid(OP* op);
// When a constant condition makes it free one of the operands, it clears the caller's pointer to it.
OP* S_build_logical_op(OpType type, I32 flags, OP** first, OP** other);
// In an assignment from something that gives false values before it ends, like a line "0": that something. Else null.
OP* assigned_iterator(OP* assignment);
OP* S_take_ref_of_aggregate(OP* op);
// The mortal name of an array or hash variable, for a warning; null when it has none.
SV* aggregate_name(OP* aggregate);
OP* S_build_trans_table(OP* op, OP* search, OP* replacement);

// A call of a glob's sub with an op, or a list of them, as its arguments.
OP* new_sub_call(GV* gv, OP* arguments);
OP* new_method_call(I32 flags, OP* invocant, std::string_view method, OP* arguments);

void S_apply_sub_attributes(HV* stash, SV* target, OP* attributes, bool for_my);

// Runs or queues a sub whose name is that of a special block. False when it has run, and may be gone.
bool S_schedule_special_block(std::string_view full_name, GV* gv, CV* cv);
void make_constant_sub(CV* cv, SV* value);
SV* S_glob_full_name(const GV* gv);  // a mortal
// Stores a counted reference to a sub in a glob, and tells the method caches.
void install_sub(GV* gv, CV* cv);
void note_changed_methods(HV* stash);
// The prototype that a sub, or a plain scalar, holds.
std::optional<std::string_view> prototype_of(const SV* holder);

// ---- Statements and their weak links

COP* new_statement_record(OpType type, HV* stash);
void S_statement_op_free(COP* statement);
void S_pmop_unregister(PMOP* op);

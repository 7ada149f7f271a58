// `join '', sort split //, $word`, the key of an anagram: the letters of a word in order, as one string.
// Run one op at a time, the three make a temporary of every letter, compare them as strings and free them again. Of a
// plain string of bytes, sorting the letters as single bytes gives what they give, in the join's target at once: a
// byte compares as the one-byte string it is split into, and equal bytes cannot be told apart, so no order of the
// equal ones shows. Any other word, or a sort by the locale, goes through the three ops as they stand.
#include <algorithm>
#include <array>

#include "ops/operands.h"

// Up to this length, sorting by insertion costs less than clearing a count for every byte.
static constexpr STRLEN SHORT_WORD = 32;

static void sort_bytes(U8* first, STRLEN size) {
    U8* end = first + size;
    if (size <= SHORT_WORD) {
        for (U8* item = first + 1; item < end; item++) {
            U8 moving = *item;
            U8* place = item;
            for (; place > first && place[-1] > moving; place--) *place = place[-1];
            *place = moving;
        }
        return;
    }
    std::array<STRLEN, 256> counts{};
    for (const U8* at = first; at < end; at++) counts[*at]++;
    for (size_t byte = 0; byte < counts.size(); byte++) first = std::fill_n(first, counts[byte], static_cast<U8>(byte));
}

// Writes the word into the target, which needs no care, as join's own empty start would, and sorts it there.
static void put_sorted(SV* target, std::string_view word) {
    if (target->has_plain_room(word.size()) && !target->has(SvFlag::OOK)) {
        copy_bytes(target->pv(), word.data(), word.size());
        target->set_length(word.size());
        target->mark_only(SvFlag::STRING);
    } else {
        target->set_text(word, false);
    }
    sort_bytes(reinterpret_cast<U8*>(target->pv()), word.size());
}

// Run by the split, whose word lies on top of the stack, over its limit, with the pattern under it. The marks of the
// sort and the join are the two on top.
static OP* sorted_letters() {
    constexpr U32 TRAITS = SvFlag::POK | SvFlag::UTF8 | SvFlag::GMG | SvFlag::ROK;
    OP* sort = VK_op->next;
    OP* join = sort->next;
    SV* word = VK_stack_sp[-1];
    const REGEXP* pattern = reinterpret_cast<PMOP*>(VK_stack_sp[-2])->regex;
    SV* target = join->target();
    bool is_plain = (word->FLAGS & TRAITS) == SvFlag::POK && word != target && !target->is_magical();
    if (!is_plain || sort->ppaddr != Vesk_pp_sort || join->ppaddr != Vesk_pp_join || !ops_may_run_at_once() ||
        VK_tainting || VK_curcop->has_hint(Hint::LOCALE) || !pattern || !pattern->has_extflag(RegexFlag::NULL_PATTERN))
        [[unlikely]]
        return Vesk_pp_split();

    put_sorted(target, word->pv_view());
    pop_mark();
    Stack stack;
    stack.cut_to(pop_mark());
    stack.push_reserved(target);
    stack.store();
    return join->next;
}

static bool is_constant(const OP* op, U32 traits, U32 wanted) {
    const SV* sv = op && op->is(OP_CONST) ? op->as<SVOP>()->sv : nullptr;
    return sv && (sv->FLAGS & traits) == wanted;
}

static bool is_empty_joint(const OP* op) {
    constexpr U32 TRAITS = SvFlag::POK | SvFlag::UTF8 | SvFlag::GMG | SvFlag::ROK;
    return is_constant(op, TRAITS, SvFlag::POK) && op->as<SVOP>()->sv->cur() == 0;
}

static bool is_no_limit(const OP* op) {
    return is_constant(op, SvFlag::IOK | SvFlag::GMG | SvFlag::ROK, SvFlag::IOK) && op->as<SVOP>()->sv->iv() == 0;
}

// The split of an empty pattern with no limit into a list, the only item of a plain sort, itself the only item of a
// join with an empty joint.
static bool splits_letters(const OP* split) {
    const OP* pattern = split->first_kid();
    if (!pattern || !pattern->is(OP_PUSHRE) || pattern->has_private(OpPrivate::SPLIT_LEXICAL)) return false;
    const PMOP* pattern_op = pattern->as<PMOP>();
    if (pattern_op->split_target || !pattern_op->regex || !pattern_op->regex->has_extflag(RegexFlag::NULL_PATTERN))
        return false;
    const OP* word = pattern->sibling;
    return split->ppaddr == Vesk_pp_split && split->want() == GIMME_LIST && word && is_no_limit(word->sibling) &&
           !word->sibling->sibling;
}

// The first item of a list op, after its mark.
static const OP* first_item(const OP* list) {
    const OP* mark = list->first_kid();
    return mark && mark->is(OP_PUSHMARK) ? mark->sibling : nullptr;
}

OpFunction sorted_letters_function(const OP* split) {
    constexpr U8 ORDERS = OpPrivate::NUMERIC | OpPrivate::REVERSE | OpPrivate::INPLACE | OpPrivate::DESCEND;
    if (!split->is(OP_SPLIT) || !splits_letters(split)) return nullptr;
    const OP* sort = split->next;
    const OP* join = sort ? sort->next : nullptr;
    if (!join || !sort->is(OP_SORT) || !join->is(OP_JOIN) || sort->ppaddr != Vesk_pp_sort) return nullptr;
    if (sort->has(OpFlag::STACKED) || sort->has_private(ORDERS) || join->ppaddr != Vesk_pp_join) return nullptr;
    if (first_item(sort) != split || split->sibling) return nullptr;
    const OP* joint = first_item(join);
    return is_empty_joint(joint) && joint->sibling == sort && !sort->sibling ? sorted_letters : nullptr;
}

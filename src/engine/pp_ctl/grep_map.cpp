// grep and map work in place on the argument stack, writing their results over the items that they have used.
//
// Their state is on the mark stack: the list's mark, the index of the next result, the index of the item in hand and,
// for map, the top of the list, above which the block leaves its values, and what a join that takes them needs. An
// outer scope holds $_ and the floor of the temporaries, and an inner one is undone after each item. A block of
// statements has a frame above them that serves every turn: its statements cut the stack back to the top of the list,
// and what they leave goes with the item's scope.
#include <algorithm>
#include <cstring>

#include "engine/pp_ctl/control.h"

namespace {

struct GrepMarks {
    I32 list;
    I32 destination;
    I32 source;
};

struct MapMarks : GrepMarks {
    I32 top;
    I32 holder;  // the index of the item's temporary, or NO_HOLDER
    I32 joint;   // the index of the constant joint of the join that takes the results, or NONE
    I32 run;     // the index of the result that the next plain string may be joined onto, or NONE
    IV next;     // of a range handed over, the next item to make
    I32 left;    // and the number of its items still to make
};

constexpr I32 NO_HOLDER = -1, NONE = -1;

// Good until another mark is pushed.
template <class Marks>
Marks& marks_on_top() {
    return reinterpret_cast<Marks*>(VK_markstack_ptr + 1)[-1];
}

// The frame goes first, for it remembers the marks as they were above the list.
template <class Marks>
Marks end_turns(const OP* op) {
    if (op->has_private(OpPrivate::SHARED_FRAME)) pop_frame();
    Marks marks = marks_on_top<Marks>();
    VK_markstack_ptr -= sizeof(Marks) / sizeof(I32);
    return marks;
}

}  // namespace

void localize_topic() {
    Vesk_save_gp(VK_defgv, false);
    VK_defgv->glob_flags() &= ~GvFlag::INTRO;
    save_counted_slot(VK_defgv->sv());
    VK_defgv->sv() = nullptr;
}

static void take_item(const OP* op, I32 index) {
    SV* item = or_undef(VK_stack_base[index]);
    item->clear_flags(SvFlag::TEMP);
    if (op->has_private(OpPrivate::LEXICAL_TOPIC)) {
        VK_curpad[op->targ] = item;
    } else {
        set_topic(item);
    }
}

static void enter_item_scope() {
    enter_scope();
    push_save_entry(SAVE_VPTR, VK_curpm, &VK_curpm);
}

// Between the turns the statement is the construct's own again, for whatever the results and the item's scope let go.
static void resume_construct(const OP* op) {
    if (op->has_private(OpPrivate::SHARED_FRAME)) VK_curcop = top_frame().old_cop;
}

// Leaves the item scope and enters it again, without taking off the entry that both have.
static void restart_item_scope() {
    constexpr I32 ENTRY_WORDS = 3;
    I32 entry = VK_scopestack[VK_scopestack_ix - 1];
    unwind_saves(entry + ENTRY_WORDS);
    VK_curpm = static_cast<PMOP*>(VK_savestack[entry].pointer);
    check_signals();
}

// Where the temporaries that hold the list from `first` up begin, if they are the newest ones, in its order. Those
// below the floor belong to an outer statement, which may still use them: @_ may be the list, and it holds no counts.
// A short list is not worth the look: what it would give back is small.
static I32 first_holder(const OP* op, I32 first) {
    constexpr I32 LONG_LIST = 64;
    I32 count = stack_height() - first + 1;
    I32 start = VK_tmps_ix - count + 1;
    if (count < LONG_LIST || start <= VK_tmps_floor || op->has_private(OpPrivate::LEXICAL_TOPIC)) return NO_HOLDER;
    bool held = std::equal(VK_stack_base + first, VK_stack_sp + 1, VK_tmps_stack + start);
    return held ? start : NO_HOLDER;
}

// Lets the temporary of a finished item go, if the item is plain data. A single plain result of the turn takes over
// the emptied slot, so that the temporaries do not grow by two for every item.
static void let_item_go(MapMarks& marks, I32 kept) {
    if (marks.holder == NO_HOLDER) return;
    SV** slot = VK_tmps_stack + marks.holder++;
    SV* item = *slot;
    if (!is_plain_data(item)) return;
    *slot = nullptr;
    SV** newest = VK_tmps_stack + VK_tmps_ix;
    if (kept == 1 && is_plain_data(*newest)) {
        *slot = std::exchange(*newest, nullptr);
        VK_tmps_floor = --VK_tmps_ix;
    }
    item->clear_flags(SvFlag::TEMP);
    release(item);
}

// A join whose joint is a constant and whose list is all the map's values may take them joined already: a run of plain
// byte strings is joined as it comes into one string, which stands in the list for them all, and the join puts its
// joint between two runs as it would have between their strings. No copy of each value is made, and the copies are
// what a long list mostly costs. A joint that cannot change, and strings read when a copy would be made, give the
// join's result unchanged.
static I32 joint_for(const OP* op, I32 first) {
    const OP* iterator = op->next;
    const OP* join = iterator->next;
    if (!join || !join->is(OP_JOIN) || join->ppaddr != Vesk_pp_join) return NONE;
    if (iterator->want() != GIMME_LIST || VK_tainting) return NONE;
    // The join's mark is the one below the list's, and the joint stands between the two.
    if (VK_markstack_ptr == VK_markstack || VK_markstack_ptr[-1] != first - 2) return NONE;
    const SV* joint = VK_stack_base[first - 1];
    constexpr U32 TRAITS = SvFlag::READONLY | SvFlag::POK | SvFlag::ROK | SvFlag::MAGICAL | SvFlag::UTF8;
    bool is_constant = joint && (joint->FLAGS & TRAITS) == (SvFlag::READONLY | SvFlag::POK);
    return is_constant && joint->type() <= SvType::PVMG ? first - 1 : NONE;
}

static bool is_plain_byte_string(const SV* sv) {
    constexpr U32 TRAITS = SvFlag::POK | SvFlag::ROK | SvFlag::MAGICAL | SvFlag::UTF8;
    return (sv->FLAGS & TRAITS) == SvFlag::POK && sv->type() <= SvType::PVMG;
}

// Past this a run is left as it is and another begins, so that the runs of a long list are never moved whole.
constexpr STRLEN RUN_LIMIT = 16 * 1024 - 8;

// Joins the result onto the run that the last turn left, when there is one with room for it. The run is a plain
// string of the map's own, which grows by at least its size, for the first few strings of a short list to move it
// seldom.
static bool joined_onto_run(const MapMarks& marks, const SV* result) {
    if (marks.run == NONE || marks.run != marks.destination - 1 || !is_plain_byte_string(result)) return false;
    SV* run = VK_stack_base[marks.run];
    std::string_view joint = VK_stack_base[marks.joint]->pv_view();
    STRLEN length = run->cur() + joint.size() + result->cur();
    if (length >= RUN_LIMIT) return false;
    if (length >= run->len()) Vesk_sv_grow(run, std::max(length + 1, 2 * run->len()));
    char* end = run->pv_end();
    copy_bytes(end, joint.data(), joint.size());
    copy_bytes(end + joint.size(), result->pv(), result->cur());
    run->set_length(length);
    return true;
}

// A new run, or the copy that any other result gets.
static SV* first_of_run(MapMarks& marks, SV* result) {
    bool starts_run = marks.joint != NONE && is_plain_byte_string(result);
    marks.run = starts_run ? marks.destination : NONE;
    return starts_run ? Vesk_newSVpvn(result->pv(), result->cur()) : new_copy(result);
}

namespace {
struct HandedRange {
    const OP* map = nullptr;
    IV next = 0;
    I32 left = 0;
} handed_range;
}  // namespace

void hand_range_to_map(const OP* map, IV next, I32 left) { handed_range = {map, next, left}; }

// The range handed to this map, whose first item alone stands in the list. The item's temporary is the newest, and
// the one that it and every item after it are let go through, as first_holder finds for a list made at once.
static HandedRange take_handed_range(const OP* op, I32 first, I32& holder) {
    if (handed_range.map != op) [[likely]]
        return {};
    HandedRange range = std::exchange(handed_range, {});
    if (first != stack_height()) return {};
    bool is_held = VK_tmps_ix > VK_tmps_floor && VK_tmps_stack[VK_tmps_ix] == VK_stack_base[first];
    if (is_held && !op->has_private(OpPrivate::LEXICAL_TOPIC)) holder = VK_tmps_ix;
    return range;
}

// Makes the next item of a handed range, at the end of the list, once the item before it has had its turn. It is one
// of the construct's temporaries below the floor, as the items of a range made at once are.
static bool made_next_item(const OP* op, MapMarks& marks) {
    if (marks.left == 0) return false;
    // The slot that the last item left empty, if nothing has come above it, is taken again, so that the temporaries
    // do not keep one for every turn. It is the construct's own, above the floor that it found.
    if (marks.holder != NO_HOLDER && marks.holder == VK_tmps_ix + 1 && !VK_tmps_stack[VK_tmps_ix])
        VK_tmps_floor = --VK_tmps_ix;
    SV* item = mortal_integer(marks.next);
    if (--marks.left) marks.next++;
    VK_tmps_floor = VK_tmps_ix;
    if (marks.holder != NO_HOLDER) marks.holder = VK_tmps_ix;
    push_item(item);
    marks.top = stack_height();
    if (op->has_private(OpPrivate::SHARED_FRAME)) top_frame().old_sp = marks.top;
    return true;
}

// The marks of a map, written at once above the list's own, which is their first.
static void push_map_marks(const OP* op, I32 first) {
    I32 holder = first_holder(op, first);
    HandedRange range = take_handed_range(op, first, holder);
    MapMarks marks{
        {first - 1, first, first}, stack_height(), holder, joint_for(op, first), NONE, range.next, range.left};
    constexpr I32 ABOVE_LIST = sizeof(MapMarks) / sizeof(I32) - 1;
    while (VK_markstack_max - VK_markstack_ptr <= ABOVE_LIST) Vesk_markstack_grow();
    VK_markstack_ptr += ABOVE_LIST;
    marks_on_top<MapMarks>() = marks;
}

OP* Vesk_pp_grepstart() {
    OP* op = VK_op;
    LOGOP* iterator = op->next->as<LOGOP>();
    I32 first = top_mark() + 1;
    if (first > stack_height()) {
        pop_mark();
        if (op->gimme() == GIMME_SCALAR) push_item(mortal_integer(0));
        return iterator->next;
    }

    if (op->is(OP_MAPSTART)) {
        push_map_marks(op, first);
    } else {
        push_mark(first);
        push_mark(first);
    }
    enter_scope_with_temporaries();
    if (op->has_private(OpPrivate::LEXICAL_TOPIC)) {
        save_variable(VK_curpad[op->targ]);
    } else {
        localize_topic();
    }
    enter_item_scope();
    if (op->has_private(OpPrivate::SHARED_FRAME)) {
        push_frame(FrameType::block, op->is(OP_MAPSTART) ? GIMME_LIST : GIMME_SCALAR, stack_height());
    }
    take_item(op, first);
    return iterator->other;
}

// The item's scope lies within the outer one, so one unwinding to the outer one's floor undoes both, in order.
static void leave_both_scopes() {
    VK_scopestack_ix -= 2;
    unwind_saves(VK_scopestack[VK_scopestack_ix]);
}

static OP* finish_list(OP* op, GrepMarks marks, Gimme gimme) {
    leave_both_scopes();
    I32 count = marks.destination - 1 - marks.list;
    cut_stack_to(gimme == GIMME_LIST ? marks.list + count : marks.list);
    if (gimme == GIMME_SCALAR) {
        bool target_is_topic = op->has_private(OpPrivate::LEXICAL_TOPIC);
        push_item(target_is_topic ? mortal_integer(count) : target_integer(count, op->target()));
    }
    return op->next;
}

OP* Vesk_pp_grepwhile() {
    LOGOP* op = VK_op->as<LOGOP>();
    resume_construct(op);
    bool keeps = is_true_item(*VK_stack_sp--);
    GrepMarks& marks = marks_on_top<GrepMarks>();
    if (keeps) VK_stack_base[marks.destination++] = VK_stack_base[marks.source];
    I32 source = ++marks.source;
    free_temporaries();

    if (source > stack_height()) return finish_list(op, end_turns<GrepMarks>(op), op->gimme());
    restart_item_scope();
    take_item(op, source);
    return op->other;
}

// Moves the unread items and the block's values up. It is by at least their own number, so that all the moving costs no
// more than the results do.
static void make_room_for_results(const OP* op, MapMarks& marks, I32 count) {
    I32 shortfall = count - (marks.source - marks.destination);
    if (shortfall <= 0) return;
    I32 moving = stack_height() - marks.source + 1;
    I32 shift = std::max(shortfall, moving);
    Stack stack;
    stack.reserve(shift);
    SV** unread = VK_stack_base + marks.source;
    std::memmove(unread + shift, unread, moving * sizeof(SV*));
    marks.source += shift;
    marks.top += shift;
    if (op->has_private(OpPrivate::SHARED_FRAME)) top_frame().old_sp = marks.top;
    VK_stack_sp = stack.sp + shift;
}

// Whether the temporaries above the floor are the results themselves, in their order, and no others.
static bool are_all_temporaries(std::span<SV*> results) {
    if (VK_tmps_ix - VK_tmps_floor != static_cast<I32>(results.size())) return false;
    // Mostly a single result, which a call of the library would cost more to compare.
    SV** temporary = VK_tmps_stack + VK_tmps_floor + 1;
    for (SV* result : results) {
        if (result != *temporary++) return false;
    }
    return true;
}

// A single result that is no temporary, the commonest of all, is copied before the block's temporaries go, and the
// copy joins the temporaries after them, without a count taken and given back.
static void keep_copy_of(I32 index) {
    SV* copy = new_copy(or_undef(VK_stack_base[index]));
    VK_stack_base[index] = copy;
    free_temporaries();
    make_temporary(copy);
    VK_tmps_floor = VK_tmps_ix;
}

// Makes the results temporaries of their own below the floor, and frees all the others that the block has made.
// When they are the only ones, as the copies that a block's end makes are, they stay where they are.
static void keep_results(I32 first, I32 count) {
    if (count == 1 && !or_undef(VK_stack_base[first])->has(SvFlag::TEMP)) return keep_copy_of(first);
    for (I32 index = first + count - 1; index >= first; index--) {
        SV* result = or_undef(VK_stack_base[index]);
        if (!result->has(SvFlag::TEMP)) VK_stack_base[index] = Vesk_sv_mortalcopy(result);
    }
    std::span<SV*> results(VK_stack_base + first, count);
    if (are_all_temporaries(results)) {
        VK_tmps_floor = VK_tmps_ix;
        return;
    }
    for (SV* result : results) retain(result);
    free_temporaries();
    for (SV* result : results) {
        push_temporary(result);
        result->set_flags(SvFlag::TEMP);
    }
    VK_tmps_floor = VK_tmps_ix;
}

// Gives the number of results that are now temporaries of their own.
static I32 collect_results(const OP* op, MapMarks& marks, Gimme gimme) {
    I32 count = stack_height() - marks.top;
    if (count <= 0 || gimme == GIMME_VOID) return 0;
    make_room_for_results(op, marks, count);
    I32 first = marks.destination;
    marks.destination += count;
    if (gimme == GIMME_LIST) {
        // Most blocks give one value, for which a call of the library would cost more than the move.
        SV** results = VK_stack_base + marks.top + 1;
        if (count == 1) {
            VK_stack_base[first] = *results;
        } else {
            std::copy_n(results, count, VK_stack_base + first);
        }
        keep_results(first, count);
        return count;
    }
    std::fill_n(VK_stack_base + first, count, &VK_sv_undef);
    return 0;
}

// The commonest turn of all gives a single value in list context that is neither a temporary nor magical, so no script
// code runs while it is copied. The copy takes over the temporary of the item, if the item is plain data that one of
// its own holds, as let_item_go would have it; else it joins the temporaries below the floor, as keep_copy_of does.
// A string that a join takes is joined onto the last run instead, where it can be, and the item goes all the same.
static bool kept_single_copy(MapMarks& marks) {
    bool is_single = stack_height() == marks.top + 1 && marks.destination < marks.source;
    SV* result = is_single ? or_undef(VK_stack_base[marks.top + 1]) : nullptr;
    if (!result || result->has(SvFlag::TEMP) || result->is_magical()) return false;

    SV* copy = nullptr;
    if (!joined_onto_run(marks, result)) {
        copy = first_of_run(marks, result);
        VK_stack_base[marks.destination++] = copy;
    }
    I32 holder = marks.holder == NO_HOLDER ? NO_HOLDER : marks.holder++;
    // The block's temporaries may have destructors, which may move the temporaries or meddle with the item.
    free_temporaries();
    SV** slot = holder == NO_HOLDER ? nullptr : VK_tmps_stack + holder;
    SV* item = slot ? *slot : nullptr;
    bool item_goes = is_plain_data(item);
    if (!copy) {
        if (!item_goes) return true;
        *slot = nullptr;
    } else if (item_goes && is_plain_data(copy)) {
        *slot = copy;
        copy->set_flags(SvFlag::TEMP);
    } else {
        make_temporary(copy);
        VK_tmps_floor = VK_tmps_ix;
        if (!item_goes) return true;
        *slot = nullptr;
    }
    item->clear_flags(SvFlag::TEMP);
    release(item);
    return true;
}

OP* Vesk_pp_mapwhile() {
    LOGOP* op = VK_op->as<LOGOP>();
    Gimme gimme = op->gimme();
    resume_construct(op);
    marks_on_top<MapMarks>().source++;
    if (gimme != GIMME_LIST || !kept_single_copy(marks_on_top<MapMarks>())) {
        I32 kept = collect_results(op, marks_on_top<MapMarks>(), gimme);
        let_item_go(marks_on_top<MapMarks>(), kept);
    }
    cut_stack_to(marks_on_top<MapMarks>().top);
    free_temporaries();
    // Taken after the temporaries' destructors, which may have moved the mark stack.
    MapMarks& marks = marks_on_top<MapMarks>();

    if (marks.source > marks.top && !made_next_item(op, marks)) return finish_list(op, end_turns<MapMarks>(op), gimme);
    I32 source = marks.source;
    restart_item_scope();
    take_item(op, source);
    return op->other;
}

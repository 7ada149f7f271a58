// The sort op: gathering the list, and choosing and calling the comparison.
// The items are always sorted on the argument stack. An array that is sorted in place gets them back only when all has
// gone well, so that a comparison which dies, or meddles with the array, loses nothing.
#include <algorithm>
#include <cmath>

#include "ops/operands.h"
#include "ops/pp_sort/fields.h"
#include "ops/pp_sort/insertion.h"
#include "ops/pp_sort/keyed.h"

OP* VK_sortcop;
HV* VK_sortstash;
GV* VK_firstgv;
GV* VK_secondgv;

static NV sort_number(SV* sv) { return !sv->has(SvFlag::NOK) && sv->is_signed_integer() ? sv->iv() : sv->number(); }

static I32 S_sort_ncmp(SV* a, SV* b) {
    NV first = sort_number(a);
    NV second = sort_number(b);
    if (std::isunordered(first, second)) [[unlikely]]
        warn_if_uninitialized(nullptr);
    return (first > second) - (first < second);
}

static I32 S_sort_i_ncmp(SV* a, SV* b) {
    IV first = a->integer();
    IV second = b->integer();
    return (first > second) - (first < second);
}

static I32 overloaded_order(SV* a, SV* b, Overload method, SvComparison plain) {
    SV* answer = a->is_overloaded() || b->is_overloaded() ? Vesk_amagic_call(a, b, method, 0) : nullptr;
    if (!answer) return plain(a, b);
    NV order = sort_number(answer);
    return order > 0 ? 1 : order == 0 ? 0 : -1;
}

static I32 S_sort_amagic_ncmp(SV* a, SV* b) { return overloaded_order(a, b, Overload::ncmp, S_sort_ncmp); }
static I32 S_sort_amagic_i_ncmp(SV* a, SV* b) { return overloaded_order(a, b, Overload::ncmp, S_sort_i_ncmp); }
static I32 S_sort_amagic_cmp(SV* a, SV* b) { return overloaded_order(a, b, Overload::scmp, Vesk_sv_cmp); }
static I32 S_sort_amagic_cmp_locale(SV* a, SV* b) { return overloaded_order(a, b, Overload::scmp, Vesk_sv_cmp_locale); }

// Converts every item once, so that the comparisons find cached forms, and picks the comparison that fits them.
static SvComparison prepare_builtin_comparison(std::span<SV*> items) {
    bool numeric = VK_op->has_private(OpPrivate::NUMERIC);
    bool integer = numeric && VK_op->has_private(OpPrivate::INTEGER);
    bool all_integers = true, overloads = false;
    constexpr U32 flags = CONV_GET_MAGIC | CONV_SKIP_OVERLOAD;
    for (SV* item : items) {
        if (!numeric) {
            if (!item->is_reference()) item->text(flags);
        } else if (integer) {
            item->integer(flags);
        } else if (!item->is_signed_integer()) {
            item->number(flags);
            all_integers = false;
        }
        overloads |= item->is_overloaded();
    }
    if (numeric && (integer || all_integers)) return overloads ? S_sort_amagic_i_ncmp : S_sort_i_ncmp;
    if (numeric) return overloads ? S_sort_amagic_ncmp : S_sort_ncmp;
    if (VK_curcop->has_hint(Hint::LOCALE)) return overloads ? S_sort_amagic_cmp_locale : Vesk_sv_cmp_locale;
    return overloads ? S_sort_amagic_cmp : Vesk_sv_cmp;
}

// Whether all the items of a string sort are plain strings of one encoding. Each comparison then looks at their bytes
// alone, as Vesk_sv_cmp would, so no script can watch it, and any stable sort gives the order that the engine would.
static bool are_plain_strings(std::span<SV*> items) {
    constexpr U32 TRAITS = SvFlag::POK | SvFlag::UTF8 | SvFlag::GMG | SvFlag::ROK;
    U32 encoding = items.front()->FLAGS & SvFlag::UTF8;
    return std::ranges::all_of(items,
                               [=](const SV* item) { return (item->FLAGS & TRAITS) == (SvFlag::POK | encoding); });
}

static U32 engine_flags() {
    U32 flags = VK_op->has_private(OpPrivate::DESCEND) ? SORT_DESCENDING : 0u;
    if (VK_op->has_private(OpPrivate::QSORT)) flags |= SORT_QUICK;
    return VK_op->has_private(OpPrivate::STABLE) ? flags | SORT_STABLE : flags;
}

// Whether the items are a short list of plain strings in byte order, which is sorted by insertion: that costs less than
// the engine's search for runs, and such items need no conversion first.
static bool is_short_string_sort(std::span<SV*> items, U32 flags) {
    constexpr size_t SHORT_LIST = 10;
    bool is_stable = !(flags & SORT_QUICK) || (flags & SORT_STABLE);
    return is_stable && items.size() >= 2 && items.size() <= SHORT_LIST && !VK_op->has_private(OpPrivate::NUMERIC) &&
           !VK_curcop->has_hint(Hint::LOCALE) && are_plain_strings(items);
}

// The quicksort is left its own order of equal items, and the random numbers that its shuffle draws.
static bool sorts_by_key(std::span<SV*> items, SvComparison compare, U32 flags) {
    if (flags & SORT_QUICK) return false;
    bool descending = flags & SORT_DESCENDING;
    if (compare == S_sort_i_ncmp) return sort_integers_by_key(items, descending);
    if (compare == S_sort_ncmp) return sort_numbers_by_key(items, descending);
    if (compare != Vesk_sv_cmp || !are_plain_strings(items)) return false;
    sort_texts_by_key(items, descending);
    return true;
}

static void sort_by_builtin_comparison(std::span<SV*> items) {
    U32 flags = engine_flags();
    if (!is_short_string_sort(items, flags)) {
        SvComparison compare = prepare_builtin_comparison(items);
        if (items.size() < 2 || sorts_by_key(items, compare, flags)) return;
        return Vesk_sortsv_flags(items.data(), items.size(), compare, flags);
    }
    auto order = [](const SV* left, const SV* right) { return byte_order(left->pv_view(), right->pv_view()); };
    SV** last = &items.back();
    if (flags & SORT_DESCENDING) {
        insertion_sort(items.data(), last, [=](SV* item, SV* other) { return order(other, item) < 0; });
    } else {
        insertion_sort(items.data(), last, [=](SV* item, SV* other) { return order(item, other) < 0; });
    }
}

// Runs a comparison on the sort's own stack, takes its answer, and undoes whatever it left open.
template <class Run>
[[gnu::always_inline]] static inline I32 answer_of(Run run) {
    I32 save_height = VK_savestack_ix;
    I32 scope_depth = VK_scopestack_ix;
    OP* op = VK_op;
    COP* statement = VK_curcop;
    PMOP* captures = VK_curpm;
    VK_stack_sp = VK_stack_base;
    run();
    VK_op = op;
    VK_curcop = statement;

    I32 order = (stack_height() == 1 ? or_undef(*VK_stack_sp) : &VK_sv_undef)->integer();
    VK_scopestack_ix = scope_depth;
    unwind_saves(save_height);
    free_temporaries();
    VK_curpm = captures;
    return order;
}

static void run_comparison_ops() {
    VK_op = VK_sortcop;
    VK_runops();
}

static I32 S_sort_call_block(SV* a, SV* b) {
    VK_firstgv->sv() = a;
    VK_secondgv->sv() = b;
    return answer_of(run_comparison_ops);
}

static I32 S_sort_call_sub_args(SV* a, SV* b) {
    SV* pair[] = {a, b};
    set_arguments(VK_defgv->ensure_av(), pair);
    return answer_of(run_comparison_ops);
}

static I32 S_sort_call_xsub(SV* a, SV* b) {
    return answer_of([=] {
        Stack stack;
        stack.mark();
        stack.push(a);
        stack.push(b);
        stack.store();
        CV* sub = reinterpret_cast<CV*>(VK_sortcop);
        sub->fields().XSUB(sub);
        if (stack_height() != 1) Vesk_croak("Sort subroutine didn't return single value");
    });
}

static CV* autoloaded_sub(GV* gv) {
    hek* name = gv->name();
    GV* autoload = Vesk_gv_autoload_pvn(gv->stash(), name->bytes(), name->length, utf8_flag(name->is_utf8()));
    return autoload ? autoload->own_cv() : nullptr;
}

static CV* find_comparison_sub(SV* name, HV** stash) {
    GV* gv = nullptr;
    CV* sub = Vesk_sv_2cv(name, stash, &gv, LOOKUP_ADD);
    if (sub && sub->has_body()) return sub;
    if (!gv && sub && !sub->has_sub_flag(CvFlag::ANON)) gv = sub->gv();
    if (!gv) Vesk_die("Undefined subroutine in sort");

    sub = autoloaded_sub(gv);
    if (sub && sub->has_body()) return sub;
    SV* full_name = Vesk_sv_newmortal();
    Vesk_gv_efullname4(full_name, gv, nullptr, true);
    Vesk_die("Undefined sort subroutine \"%-p\" called", full_name);
}

// Lends the glob's scalar slot to the sort. The glob and its part are held, so that the slot is there to be put back.
static void borrow_variable(GV*& holder, const char* name) {
    GV* gv = Vesk_gv_fetchpv(name, LOOKUP_ADD | LOOKUP_UNQUALIFIED, SvType::PV);
    set_for_scope(holder, gv);
    Vesk_save_gp(gv, false);
    gv->glob_flags() &= ~GvFlag::INTRO;
    save_variable(gv->sv());
}

static OP* start_of_block() { return VK_op->first_kid()->sibling->first_kid()->first_kid()->next; }

// One frame serves all the calls of the comparison, which is the op's block when the sub is null.
static void sort_by_code(std::span<SV*> items, CV* sub, HV* stash) {
    bool is_native = sub && sub->is_native();
    bool takes_arguments = sub && !is_native && sub->prototype() == "$$";
    SvComparison compare = is_native ? S_sort_call_xsub : takes_arguments ? S_sort_call_sub_args : S_sort_call_block;
    U32 flags = engine_flags();
    if (compare == S_sort_call_block) {
        const OP* start = !sub ? start_of_block() : sub->start();
        const OP* end = !sub ? nullptr : sub->root();
        if (sorted_by_fields(items, start, end, flags)) return;
    }

    check_stack_room();
    enter_scope_with_temporaries();
    save_current_op();
    set_for_scope(VK_sortcop, !sub ? start_of_block() : is_native ? reinterpret_cast<OP*>(sub) : sub->start());
    if (compare == S_sort_call_block) {
        borrow_variable(VK_firstgv, "a");
        borrow_variable(VK_secondgv, "b");
        set_for_scope(VK_sortstash, stash);
    }
    bool old_must_catch = set_must_catch(true);
    Vesk_push_stackinfo(StackinfoType::sort);

    if (!sub) {
        push_frame(FrameType::pseudo_block, GIMME_LIST, 0, FrameFlag::REPEATED_CALL);
    } else {
        CONTEXT& frame = push_sub_frame(sub, GIMME_SCALAR, 0, nullptr, FrameFlag::REPEATED_CALL);
        if (!is_native) use_sub_pad(sub, sub->depth());
        if (takes_arguments) install_argument_array(frame);
    }
    Vesk_sortsv_flags(items.data(), items.size(), compare, flags);

    restore_frame_state(top_frame());
    sub ? void(pop_sub_frame()) : void(pop_frame());
    Vesk_pop_stackinfo();
    set_must_catch(old_must_catch);
    leave_scope();
}

// Pushes the elements of an array that is sorted in place. Until the scope ends they are held, and the array is locked.
static void push_held_elements(Stack& stack, AV* av) {
    if (av->is_readonly()) Vesk_croak_no_modify();
    AV* held = release_at_scope_end(new_array());
    release_at_scope_end(retain(av));
    I32 count = av->size();
    stack.reserve(count);
    Vesk_av_extend(held, count - 1);
    for (I32 i = 0; i < count; i++) {
        SV* element = av->is_magical() ? av->fetch(i) : or_undef(av->array()[i]);
        if (!element) continue;
        if (element->has(SvFlag::GMG) && av->is_magical()) element = Vesk_sv_mortalcopy(element);
        stack.push_reserved(element);
        held->array()[++held->fill()] = retain(element);
    }
    if (av->is_magical()) return;
    Vesk_save_set_svflags(av, SvFlag::READONLY, 0);
    av->set_flags(SvFlag::READONLY);
}

static void store_sorted(AV* av, std::span<SV*> items) {
    av->clear_flags(SvFlag::READONLY);
    bool takes_copies = av->is_magical() || !av->owns_elements();
    if (takes_copies) {
        for (SV*& item : items) item = mortal(Vesk_newSVsv(item));
    }
    Vesk_av_clear(av);
    Vesk_av_extend(av, static_cast<I32>(items.size()) - 1);
    for (I32 index = 0; SV * item : items) {
        if (Vesk_av_store(av, index++, retain(item)) == nullptr) release(item);
        if (takes_copies) item->set_magic();
    }
}

// Closes up the list to begin just above the mark, without null items. An item that is compared many times must not
// have its buffer stolen.
static std::span<SV*> gather_items(Stack& stack, I32 mark, I32 first) {
    std::span<SV*> given = stack.above(first);
    stack.cut_to(mark);
    for (SV* item : given) {
        if (!item) continue;
        item->clear_flags(SvFlag::TEMP);
        stack.push_reserved(item);
    }
    stack.store();
    return stack.above(mark);
}

OP* Vesk_pp_sort() {
    OP* op = VK_op;
    Stack stack;
    I32 mark = pop_mark();
    if (op->gimme() != GIMME_LIST) return stack.finish_list(mark, &VK_sv_undef);

    // The scope holds the sub and the array sorted in place; a plain sort needs none, and the engine has its own.
    HV* stash = VK_curcop->stash;
    bool has_code = op->has(OpFlag::STACKED);
    bool has_sub = has_code && !op->has(OpFlag::SPECIAL);
    bool in_place = op->has_private(OpPrivate::INPLACE);
    if (has_sub || in_place) enter_scope();
    CV* sub = has_sub ? release_at_scope_end(retain(find_comparison_sub(VK_stack_base[mark + 1], &stash))) : nullptr;

    AV* array = nullptr;
    if (in_place) {
        pop_mark();
        array = stack.pop()->as<AV>();
        push_held_elements(stack, array);
    }
    std::span<SV*> items = gather_items(stack, mark, mark + has_sub);

    if (!has_code) {
        sort_by_builtin_comparison(items);
    } else if (items.size() > 1) {
        sort_by_code(items, sub, stash);
    }
    if (op->has_private(OpPrivate::REVERSE)) std::ranges::reverse(items);
    if (array) {
        store_sorted(array, items);
        stack.cut_to(mark);
    }
    stack.store();
    if (has_sub || in_place) leave_scope();
    return op->next;
}

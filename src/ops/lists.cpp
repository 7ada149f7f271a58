// Lists: slicing and reversing them, and making anonymous arrays and hashes of them.
#include <algorithm>

#include "ops/operands.h"
#include "values/sv/internal.h"

OP* Vesk_pp_list() {
    I32 mark = pop_mark();
    return VK_op->gimme() == GIMME_LIST ? VK_op->next : finish_with_last(Stack(), mark);
}

// Null when the index is out of range.
static SV* pick_item(std::span<SV*> items, SV* subscript) {
    I64 index = or_undef(subscript)->integer();
    if (index < 0) index += items.size();
    if (index < 0 || index >= static_cast<I64>(items.size())) return nullptr;
    // An item can be picked twice, so its buffer must not be stolen.
    SV* item = or_undef(items[index]);
    item->clear_flags(SvFlag::TEMP);
    return item;
}

OP* Vesk_pp_lslice() {
    Stack stack;
    I32 items_mark = pop_mark();
    I32 mark = pop_mark();
    std::span<SV*> items = stack.above(items_mark);
    std::span<SV*> indexes = stack.above(mark).first(items_mark - mark);
    if (VK_op->gimme() != GIMME_LIST) {
        return stack.finish_list(mark, indexes.empty() ? &VK_sv_undef : or_undef(pick_item(items, indexes.back())));
    }

    bool found_any = false;
    for (SV*& index : items.empty() ? items : indexes) {
        SV* item = pick_item(items, index);
        found_any |= item != nullptr;
        index = or_undef(item);
    }
    stack.cut_to(found_any ? items_mark : mark);
    return stack.finish();
}

// Makes a new container mortal, and gives what the op returns for it. Neither is immortal.
[[gnu::always_inline]] static inline SV* constructor_result(SV* container) {
    return make_temporary(VK_op->has(OpFlag::SPECIAL) ? new_reference_to(container) : container);
}

OP* Vesk_pp_anonlist() {
    Stack stack;
    I32 mark = pop_mark();
    std::span<SV*> items = stack.above(mark);
    return stack.finish_list(mark, constructor_result(Vesk_av_make(items.size(), items.data())));
}

OP* Vesk_pp_anonhash() {
    Stack stack;
    I32 mark = pop_mark();
    std::span<SV*> items = stack.above(mark);
    HV* hv = new_empty_hash();
    SV* result = constructor_result(hv);
    for (size_t i = 0; i < items.size(); i += 2) {
        SV* key = or_undef(items[i]);
        if (!key->has(SvFlag::PUBLIC_FORMS)) key = mortal_text_of(key, CONV_GET_MAGIC);
        bool has_value = i + 1 < items.size();
        if (!has_value) Vesk_ck_warner(WARN_MISC, "Odd number of elements in anonymous hash");
        hv->store_in_new(key, element_from(has_value ? items[i + 1] : nullptr));
    }
    return stack.finish_list(mark, result);
}

static void assign_element(AV* av, I32 index, SV* value) {
    if (SV** slot = Vesk_av_fetch(av, index, true)) Vesk_sv_setsv_mg(*slot, value);
}

// Through the array's magic; an element that does not exist stays so in its new place.
static void reverse_magical_array(AV* av) {
    bool can_preserve = can_preserve_absence(av);
    auto value_at = [=](I32 index) {
        return can_preserve && !Vesk_av_exists(av, index) ? nullptr : Vesk_sv_mortalcopy(or_undef(av->fetch(index)));
    };
    auto put = [=](I32 index, SV* value) {
        if (value) return assign_element(av, index, value);
        Vesk_av_delete(av, index, AV_DISCARD);
    };
    for (I32 low = 0, high = av->last_index(); low < high; low++, high--) {
        SV* first = value_at(low);
        SV* second = value_at(high);
        if (!first && !second) continue;
        put(low, second);
        put(high, first);
    }
}

static void reverse_array(AV* av) {
    if (av->is_readonly()) Vesk_croak_no_modify();
    if (find_tie(av)) return reverse_magical_array(av);
    std::ranges::reverse(av->elements());
    av->set_magic();
}

static void reverse_string(SV* sv) {
    U8* start = as_bytes(sv->force_string());
    U8* end = start + sv->cur();
    // Each character is turned round first, so that turning the whole round puts its bytes back in order.
    for (U8* character = has_characters(sv) ? start : end; character < end;) {
        STRLEN size = utf8_is_invariant(*character) ? 1 : Vesk_is_utf8_char_buf(character, end);
        if (size == 0) break;
        std::reverse(character, character + size);
        character += size;
    }
    std::reverse(start, end);
    sv->mark_only_string();
}

// A plain byte string is copied into a result that has room the other way round at once.
static bool reversed_into_room(SV* result, const SV* source) {
    if (result == source || (source->FLAGS & (SvFlag::POK | SvFlag::GMG | SvFlag::UTF8)) != SvFlag::POK) return false;
    std::string_view text = source->pv_view();
    if (!result->has_plain_room(text.size())) return false;
    std::reverse_copy(text.begin(), text.end(), result->pv());
    result->set_length(text.size());
    result->mark_only(SvFlag::STRING);
    result->taint_if_needed();
    return true;
}

OP* Vesk_pp_reverse() {
    Stack stack;
    I32 mark = pop_mark();
    if (VK_op->has_private(OpPrivate::INPLACE)) {
        reverse_array(stack.top()->as<AV>());
        stack.cut_to(pop_mark());
        return stack.finish();
    }
    if (VK_op->gimme() == GIMME_LIST) {
        std::ranges::reverse(stack.above(mark));
        return stack.finish();
    }

    if (stack.height() == mark) stack.push(Vesk_find_rundefsv());
    SV* result = VK_op->target();
    if (stack.height() == mark + 1) {
        SV* source = or_undef(stack.top());
        if (!reversed_into_room(result, source)) {
            Vesk_sv_copypv(result, source);
            reverse_string(result);
        }
    } else {
        Vesk_do_join(result, &VK_sv_no, VK_stack_base + mark, stack.sp);
        reverse_string(result);
    }
    return stack.finish_list(mark, with_set_magic(result));
}

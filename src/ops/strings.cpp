// Building, measuring and comparing strings.
#include <algorithm>

#include "ops/operands.h"

OP* Vesk_pp_stringify() {
    Stack stack;
    SV* result = VK_op->target();
    Vesk_sv_copypv(result, stack.top());
    return stack.finish(with_set_magic(result));
}

// Appends a value's string to a plain string, widening whichever of the two is not UTF-8.
static void append_text(SV* string, SV* addition) {
    std::string_view text = addition->text(CONV_NONE);
    if (has_characters(string) != has_characters(addition)) [[unlikely]] {
        if (string->is_utf8()) {
            text = mortal_upgraded(text)->pv_view();
        } else {
            Vesk_sv_utf8_upgrade_flags_grow(string, CONV_NONE, text.size());
        }
    }
    string->append(text);
}

static void prepare_to_append(SV* string, SV* addition) {
    if (!string->is_defined()) [[unlikely]] {
        if (string == addition) warn_if_uninitialized(addition);
        string->set_text("");
    }
    string->force_string(CONV_NONE);
    if (in_bytes()) string->set_utf8(false);
}

[[gnu::noinline]] static OP* general_concatenation() {
    return binary_op(Overload::concat, 0, [](SV* result, SV* left, SV* right) {
        if (result == left) {
            // Making a string of the left operand may free the object that the right one needs for its own.
            if (right->is_reference()) right = mortal_text_of(right, CONV_NONE);
            prepare_to_append(result, right);
        } else {
            if (result == right) right = mortal_text_of(right, CONV_NONE);
            std::string_view text = left->text(CONV_NONE);
            result->set_text(text, has_characters(left));
        }
        append_text(result, right);
    });
}

// A plain number is given the text that the general way would give it, and keeps it as that way would, so that the
// number can be copied as a string. Making it has no other effect, so it may come before the other operand's. An
// operand that may be overloaded or fetched leaves both to the general way, where an overload sees them untouched.
[[gnu::always_inline]] static inline void give_number_text(SV* operand, SV* result) {
    bool is_plain_number = (operand->FLAGS & (SvFlag::IOK | SvFlag::NOK)) && !(operand->FLAGS & SvFlag::pPOK);
    if (is_plain_number && operand != result) operand->text(CONV_NONE);
}
[[gnu::always_inline]] static inline void give_numbers_text(SV* left, SV* right, SV* result) {
    if ((left->FLAGS | right->FLAGS) & (SvFlag::ROK | SvFlag::GMG)) return;
    give_number_text(left, result);
    give_number_text(right, result);
}

// Two strings of one encoding, and a result that has room for them.
OP* Vesk_pp_concat() {
    Stack stack;
    SV* right = stack.pop();
    SV* left = stack.top();
    SV* result = binary_result();
    give_numbers_text(left, right, result);
    bool are_alike = (left->FLAGS & right->FLAGS & result->FLAGS & SvFlag::POK) &&
                     left->is_utf8() == right->is_utf8() && !((left->FLAGS | right->FLAGS) & SvFlag::GMG);
    bool needs_care = result->has(SvFlag::NEEDS_CARE | SvFlag::MAGICAL) || result == right || in_bytes() || VK_tainted;
    if (!are_alike || needs_care || left->cur() + right->cur() >= result->len()) return general_concatenation();

    if (result != left) copy_bytes(result->pv(), left->pv(), left->cur());
    copy_bytes(result->pv() + left->cur(), right->pv(), right->cur());
    result->set_length(left->cur() + right->cur());
    result->mark_only(SvFlag::STRING | utf8_flag(left->is_utf8()));
    return stack.finish(result);
}

// Sizes the target once, from the items whose length can be had for nothing.
static void reserve_for_join(SV* target, STRLEN separator_length, std::span<SV*> items) {
    STRLEN size = checked_multiply(items.size(), separator_length);
    if (target->len() > checked_add(size, items.size())) return;
    for (SV* item : items) {
        if (item && item->has(SvFlag::POK)) size = checked_add(size, item->cur());
    }
    target->reserve(checked_add(size, 1));
}

// Copies a plain string of the target's own encoding into the room that reserve_for_join made. A string that is
// not plain, would widen the target or does not fit goes the general way, which also reads magic.
[[gnu::always_inline]] static inline bool appended_in_place(SV* target, SV* item) {
    if (!item->has(SvFlag::POK) || has_characters(item) != target->is_utf8()) return false;
    std::string_view text = item->pv_view();
    bool fits = target->cur() + text.size() < target->len();
    bool is_apart = text.data() + text.size() <= target->pv() || text.data() >= target->pv() + target->len();
    if (!fits || !is_apart) [[unlikely]]
        return false;
    copy_bytes(target->pv_end(), text.data(), text.size());
    target->set_length(target->cur() + text.size());
    return true;
}

static void append_joined(SV* target, SV* item, bool is_plain_target) {
    if (!is_plain_target || !appended_in_place(target, item)) Vesk_sv_catsv_flags(target, item, CONV_GET_MAGIC);
}

// A joint is mostly a single byte.
[[gnu::always_inline]] static inline void copy_joint(char* to, std::string_view joint) {
    if (joint.size() == 1) {
        *to = joint.front();
    } else {
        copy_bytes(to, joint.data(), joint.size());
    }
}

// A plain integer, as a count or a sum is, joins as its digits. It is converted as the general way would convert it,
// and so keeps them; no code can run.
[[gnu::always_inline]] static inline bool is_plain_integer(const SV* sv) {
    return (sv->FLAGS & (SvFlag::CONTENT | SvFlag::GMG)) == SvFlag::INTEGER;
}

// The commonest join, in one pass: the items that are plain strings of the target's encoding or plain integers, each
// after the joint but the first, are copied into the room that reserve_for_join made. A target of characters takes
// byte strings of ASCII as well, which read the same in either encoding. Gives the first item left to the general
// way. The target is one of characters exactly when CHARACTERS is true.
template <bool CHARACTERS>
static SV** join_plain_items(SV* target, std::string_view joint, std::span<SV*> items, SV** from) {
    // Under `use bytes` every string is bytes, which a target of characters would have to widen.
    bool bytes = in_bytes();
    if (CHARACTERS && bytes) return from;
    U32 traits = SvFlag::POK | (bytes ? 0 : SvFlag::UTF8);
    constexpr U32 plain = SvFlag::POK | (CHARACTERS ? SvFlag::UTF8 : 0);

    char* const start = target->pv();
    char* const limit = start + target->len();
    char* to = start + target->cur();
    SV** item = from;
    SV** const end = items.data() + items.size();
    for (STRLEN before = item == items.data() ? 0 : joint.size(); item != end; item++, before = joint.size()) {
        SV* sv = *item;
        if (!sv || sv == target) break;
        U32 form = sv->FLAGS & traits;
        bool is_plain = form == plain || (CHARACTERS && form == SvFlag::POK && is_all_ascii(sv->pv_view()));
        if (!is_plain && !is_plain_integer(sv)) break;
        std::string_view digits_or_text = is_plain ? sv->pv_view() : sv->text(CONV_CONST_RETURN);
        const char* text = digits_or_text.data();
        STRLEN size = digits_or_text.size();
        bool is_apart = text + size <= start || text >= limit;
        if (before + size >= static_cast<STRLEN>(limit - to) || !is_apart) [[unlikely]]
            break;
        if (before) {
            copy_joint(to, joint);
            to += before;
        }
        copy_bytes(to, text, size);
        to += size;
    }
    target->set_length(to - start);
    return item;
}

// Whether the items from `next` on may be joined as characters into a target of bytes, which then becomes one by its
// flag alone: it holds only ASCII, the next item or the joint before it has characters, and a joint of bytes is ASCII.
// Until a string of characters is appended, the general way too leaves the target bytes.
[[gnu::always_inline]] static inline bool may_widen(SV* target, SV* separator, std::span<SV*> items, SV** next) {
    if (next == items.data() + items.size() || in_bytes()) return false;
    bool item_is_wide = *next && (*next)->has(SvFlag::POK) && (*next)->is_utf8();
    bool joint_is_wide = separator->is_utf8() && next != items.data();
    if (!item_is_wide && !joint_is_wide) return false;
    return is_all_ascii(target->pv_view()) && (separator->is_utf8() || is_all_ascii(separator->pv_view()));
}

// Whether the separator can be copied as it stands between plain items. One of characters is copied only into a target
// that may_widen has let become one of characters.
static bool is_plain_joint(SV* target, SV* separator) {
    std::string_view text = separator->pv_view();
    bool is_apart = text.data() + text.size() <= target->pv() || text.data() >= target->pv() + target->len();
    return separator != target && is_apart;
}

void Vesk_do_join(SV* target, SV* separator, SV** mark, SV** top) {
    std::span<SV*> items(mark + 1, top + 1);
    set_empty_text(target, false);
    if (target->is_magical()) untaint_value(target);

    // An undefined separator warns once; a magical one is asked again for every use.
    bool is_asked_again = separator->has(SvFlag::GMG) || separator->is_overloaded();
    if (!is_asked_again && !separator->has(SvFlag::POK)) separator = mortal_text_of(separator, CONV_NONE);
    reserve_for_join(target, is_asked_again ? 0 : separator->cur(), items);

    bool is_plain_target = !target->is_magical() && !target->has(SvFlag::NEEDS_CARE);
    // An empty separator still widens the result when it is UTF-8.
    bool has_separator = is_asked_again || separator->cur() || has_characters(separator);
    SV** item = items.data();
    if (is_plain_target && !is_asked_again && (!has_separator || is_plain_joint(target, separator))) {
        std::string_view joint = has_separator ? separator->pv_view() : std::string_view();
        if (!has_characters(separator)) item = join_plain_items<false>(target, joint, items, item);
        if (may_widen(target, separator, items, item)) [[unlikely]] {
            target->set_utf8(true);
            item = join_plain_items<true>(target, joint, items, item);
        }
    }
    for (; item != items.data() + items.size(); item++) {
        if (item != items.data() && has_separator) append_joined(target, separator, is_plain_target && !is_asked_again);
        if (*item) append_joined(target, *item, is_plain_target && *item != target);
    }
    target->taint_if_needed();
    target->set_magic();
}

OP* Vesk_pp_join() {
    Stack stack;
    I32 mark = pop_mark();
    SV** separator = VK_stack_base + mark + 1;
    SV* result = VK_op->target();
    Vesk_do_join(result, or_undef(*separator), separator, stack.sp);
    return stack.finish_list(mark, result);
}

[[gnu::always_inline]] static inline IV repeat_count(SV* sv) {
    if (sv->has(SvFlag::pNOK) && !sv->has(SvFlag::pIOK))
        return sv->nv() > 0 ? cast_iv(std::min<NV>(sv->nv(), IV_MAX)) : 0;
    IV count = sv->integer(CONV_NONE);
    return count >= 0 ? count : sv->has(SvFlag::IsUV) ? IV_MAX : 0;
}

static void check_list_extend(I32 length, IV count) {
    if (U64{sizeof(SV*)} * length * count > IV_MAX) Vesk_croak("Out of memory during list extend");
}

// A value that stands in the list several times must not have its buffer stolen by the first who copies it.
static void keep_repeated_buffers(std::span<SV*> items, IV count) {
    if (count < 2) return;
    for (SV* item : items) {
        if (item) item->clear_flags(SvFlag::TEMP);
    }
}

// The items above the mark, count times over. The pointers are copied, never the values.
static void spread_repeated(Stack& stack, I32 mark, IV count) {
    I32 length = stack.height() - mark;
    if (count == 0 || length == 0) return stack.cut_to(mark);
    check_list_extend(length, count);
    keep_repeated_buffers(stack.above(mark), count);
    stack.reserve(length * (count - 1));
    char* first = reinterpret_cast<char*>(stack.above(mark).data());
    Vesk_repeatcpy(first + length * sizeof(SV*), first, length * sizeof(SV*), count - 1);
    stack.cut_to(mark + length * count);
}

static OP* repeat_list() {
    Stack stack;
    stack.top()->get_magic();
    IV count = repeat_count(stack.pop());
    spread_repeated(stack, pop_mark(), count);
    return stack.finish();
}

// `@a = (LIST) x N;` where the two sides share nothing: the repeat leaves its list once, with the count above it in
// its target, and the assignment makes every element from that, so the repeated list never stands on the stack. The
// count is read, and the length refused, where the repeat would do it; the rest is the general assignment's work, done
// in the same order, for an array and items that no magic watches.
OP* repeat_for_array() {
    Stack stack;
    stack.top()->get_magic();
    IV count = repeat_count(stack.top());
    I32 length = stack.height() - 1 - top_mark();
    if (count > 0 && length > 0) check_list_extend(length, count);
    return stack.finish(target_integer(count));
}

static bool fills_by_repetition(const AV* av, std::span<SV*> items) {
    // An array that something else holds too may be one of the items under another name.
    if (av->has(SvFlag::MAGICAL | SvFlag::READONLY) || av->REFCNT > 1) return false;
    return std::none_of(items.begin(), items.end(), [](const SV* item) { return item && item->is_magical(); });
}

[[gnu::cold]] static OP* assign_repetition_generally(Stack& stack, I32 mark, IV count, AV* av) {
    spread_repeated(stack, mark, count);
    stack.mark();
    stack.push(av);
    stack.store();
    return Vesk_pp_aassign();
}

// An array that does not own its elements, or one that a destructor run by the clearing has put elements back into,
// takes each through the general store.
[[gnu::cold]] static void store_repeated(AV* av, std::span<SV*> items, I32 total) {
    for (I32 index = 0; index < total;) {
        for (SV* item : items) {
            SV* element = element_from(item);
            if (av->fill() != index - 1 || !av->append_in_place(element)) Vesk_av_store(av, index, element);
            index++;
        }
    }
}

// Copying an item that no magic watches runs no code, so the elements go straight into the room made for them. The
// array counts each as it comes, and stays whole if a copy croaks.
static void fill_repeated(AV* av, std::span<SV*> items, I32 total) {
    Vesk_av_extend(av, total - 1);
    if (av->fill() >= 0 || !av->owns_elements()) [[unlikely]]
        return store_repeated(av, items, total);
    SV** slots = av->array();
    SV** item = items.data();
    for (I32 index = 0; index < total; index++) {
        slots[index] = element_from(*item);
        av->fill() = index;
        if (++item == items.data() + items.size()) item = items.data();
    }
}

OP* array_from_repetition() {
    Stack stack;
    AV* av = stack.pop()->as<AV>();
    pop_mark();
    IV count = stack.pop()->iv();
    I32 mark = pop_mark();
    std::span<SV*> items = stack.above(mark);
    if (!fills_by_repetition(av, items)) [[unlikely]]
        return assign_repetition_generally(stack, mark, count, av);
    keep_repeated_buffers(items, count);
    stack.store();

    VK_tainted = false;
    bool is_guarded = av->fill() >= 0 || av->array() != av->fields().ALLOC;
    if (is_guarded) {
        enter_scope();
        release_at_scope_end(retain(av));
        Vesk_av_clear(av);
    }
    if (count > 0 && !items.empty()) fill_repeated(av, items, static_cast<I32>(items.size() * count));
    if (is_guarded) leave_scope();
    VK_tainted = false;
    stack.cut_to(pop_mark());
    return stack.finish();
}

// Padding is the commonest repeat: a few bytes in all, which cost less copied here than a call of the library does.
static void repeat_bytes(char* to, std::string_view unit, IV count, STRLEN total) {
    constexpr STRLEN FEW_BYTES = 16;
    if (total > FEW_BYTES) return Vesk_repeatcpy(to, unit.data(), unit.size(), count);
    if (unit.size() == 1) {
        for (STRLEN offset = 0; offset < total; offset++) to[offset] = unit.front();
        return;
    }
    for (STRLEN offset = 0, at = 0; offset < total; offset++) {
        to[offset] = unit[at];
        if (++at == unit.size()) at = 0;
    }
}

// A plain string repeated into a plain target that already has room: the commonest case, written once. It stays out
// of line: in line, it grows the library enough to change what the link-time optimiser inlines elsewhere, which cost
// sprintf more than the call costs here. A length that does not fit is the general way's to refuse.
[[gnu::noinline]] static bool repeated_in_room(SV* result, SV* string, IV count) {
    if (result == string || !string->has(SvFlag::POK)) return false;
    STRLEN total;
    if (__builtin_mul_overflow(string->cur(), count, &total) || !result->has_plain_room(total)) return false;
    repeat_bytes(result->pv(), string->pv_view(), count, total);
    result->set_length(total);
    result->mark_only(SvFlag::STRING | utf8_flag(has_characters(string)));
    result->taint_if_needed();
    return true;
}

[[gnu::cold]] static void repeat_string_generally(SV* result, SV* string, IV count) {
    if (result != string) {
        std::string_view text = string->text(CONV_NONE);
        result->set_text(text, string->is_utf8());
    }
    result->force_string(CONV_NONE);
    result->mark_only(SvFlag::STRING | utf8_flag(has_characters(result)));

    STRLEN length = result->cur();
    U64 total = U64{length} * count;
    if (!fits_string_length(total)) Vesk_croak("Out of memory during string extend");
    if (count > 1 && length > 0) {
        char* bytes = result->reserve(total + 1);
        Vesk_repeatcpy(bytes + length, bytes, length, count - 1);
    }
    result->set_length(total);
}

[[gnu::always_inline]] static inline void repeat_string(SV* result, SV* string, SV* times) {
    IV count = repeat_count(times);
    if (!repeated_in_room(result, string, count)) [[unlikely]]
        repeat_string_generally(result, string, count);
}

OP* Vesk_pp_repeat() {
    if (!VK_op->has_private(OpPrivate::DOLIST)) return binary_op(Overload::repeat, 0, repeat_string);
    if (VK_op->gimme() == GIMME_LIST) return repeat_list();

    // A list that is repeated for one value is its last item.
    Stack stack;
    SV* count = stack.pop();
    finish_with_last(stack, pop_mark());
    stack.reload();
    stack.finish_push(count);
    return binary_op(Overload::repeat, 0, repeat_string);
}

// Most strings that are compared are plain ones of one encoding, whose bytes are compared here.
static I32 string_order(SV* left, SV* right) {
    if (VK_curcop->has_hint(Hint::LOCALE)) [[unlikely]]
        return Vesk_sv_cmp_locale_flags(left, right, CONV_NONE);
    return are_strings_of_one_encoding(left, right) ? byte_order(left->pv_view(), right->pv_view())
                                                    : Vesk_sv_cmp_flags(left, right, CONV_NONE);
}

static bool strings_are_equal(SV* left, SV* right) {
    return are_strings_of_one_encoding(left, right) ? left->pv_view() == right->pv_view()
                                                    : Vesk_sv_eq_flags(left, right, CONV_NONE);
}

template <class Test>
[[gnu::always_inline]] static inline OP* string_test(Overload method, Test test) {
    if (overload_took_binary(method, AMAGIC_SET)) return VK_op->next;
    Stack stack;
    SV* right = stack.pop();
    return stack.finish(boolean_sv(test(stack.top(), right)));
}

OP* Vesk_pp_sle() {
    switch (VK_op->type) {
        case OP_SLT: return string_test(Overload::slt, [](SV* a, SV* b) { return string_order(a, b) < 0; });
        case OP_SGT: return string_test(Overload::sgt, [](SV* a, SV* b) { return string_order(a, b) > 0; });
        case OP_SGE: return string_test(Overload::sge, [](SV* a, SV* b) { return string_order(a, b) >= 0; });
        default: return string_test(Overload::sle, [](SV* a, SV* b) { return string_order(a, b) <= 0; });
    }
}

OP* Vesk_pp_seq() { return string_test(Overload::seq, strings_are_equal); }
OP* Vesk_pp_sne() {
    return string_test(Overload::sne, [](SV* a, SV* b) { return !strings_are_equal(a, b); });
}

OP* Vesk_pp_scmp() {
    return binary_op(Overload::scmp, 0,
                     [](SV* result, SV* left, SV* right) { result->set_integer(string_order(left, right)); });
}

static std::optional<STRLEN> length_of(SV* sv) {
    if (sv->has(SvFlag::POK)) [[likely]]
        return has_characters(sv) ? Vesk_sv_len_utf8(sv) : sv->cur();
    STRLEN length;
    const U8* bytes = as_bytes(Vesk_sv_2pv_flags(sv, &length, CONV_GET_MAGIC | CONV_UNDEF_NULL));
    if (!bytes) return std::nullopt;
    return has_characters(sv) ? Vesk_utf8_length(bytes, bytes + length) : length;
}

OP* Vesk_pp_length() {
    Stack stack;
    if (auto length = length_of(stack.top())) [[likely]]
        return stack.finish(target_unsigned(*length));
    if (!VK_op->has_private(OpPrivate::TARGET_MY)) return stack.finish(&VK_sv_undef);
    Vesk_sv_setsv_mg(VK_op->target(), &VK_sv_undef);
    return stack.finish(VK_op->target());
}

void Vesk_do_sprintf(SV* target, I32 count, SV** items) {
    SV* format = count > 0 ? or_undef(items[0]) : &VK_sv_no;
    std::string_view text = format->text();
    if (VK_tainting && is_tainted(format)) {
        check_taint(!VK_op ? "(unknown)" : VK_op->is(OP_PRTF) ? "printf" : op_name(VK_op));
    }
    // An argument's magic or overloading could change the format under the formatter's feet.
    bool may_run_code = std::any_of(items, items + count, [](SV* sv) { return !sv || !sv->has(SvFlag::PUBLIC_FORMS); });
    if (may_run_code && !format->is_readonly()) text = mortal_string(text)->pv_view();

    bool used_tainted = false;
    target->set_text("", format->is_utf8());
    Vesk_sv_vcatpvfn(target, text.data(), text.size(), nullptr, items + 1, std::max(count - 1, 0), &used_tainted);
    target->set_magic();
    if (used_tainted) taint_value(target);
}

OP* Vesk_pp_sprintf() {
    Stack stack;
    I32 mark = pop_mark();
    std::span<SV*> items = stack.above(mark);
    SV* result = VK_op->target();
    untaint_value(result);
    Vesk_do_sprintf(result, items.size(), items.data());
    if (is_tainted(result)) VK_tainted = true;
    return stack.finish_list(mark, result);
}

OP* Vesk_pp_ord() {
    Stack stack;
    SV* sv = stack.top();
    std::string_view text = sv->text();
    if (VK_encoding && sv->has(SvFlag::POK) && !has_characters(sv)) {
        sv = mortal_string(text);
        Vesk_sv_recode_to_utf8(sv, VK_encoding);
        text = sv->text();
    }
    const U8* first = as_bytes(text.data());
    if (text.empty()) return stack.finish(target_integer(0));
    return stack.finish(
        target_unsigned(has_characters(sv) ? utf8_next(first, first + text.size(), DECODE_ALLOW_ANY) : *first));
}

static UV code_point_of(SV* sv) {
    sv->get_magic();
    if (sv->is_reference()) sv = Vesk_sv_2num(sv);
    UV code = sv->unsigned_integer(CONV_NONE);
    if (in_bytes()) return code;
    bool is_negative = sv->has(SvFlag::pNOK) ? sv->nv() < 0 : sv->has(SvFlag::pIOK) && wide_integer(sv) < 0;
    return is_negative ? UNICODE_REPLACEMENT : code;
}

// Under the encoding pragma a byte stands for the encoding's character, if it has one.
static void decode_byte(SV* result) {
    char byte = *result->pv();
    Vesk_sv_recode_to_utf8(result, VK_encoding);
    const U8* first = as_bytes(result->pv());
    STRLEN length = result->cur();
    bool is_character =
        length && Vesk_is_utf8_string(first, length) && utf8_next(first, first + length) != UNICODE_REPLACEMENT;
    if (!is_character) result->set_text({&byte, 1}, false);
}

OP* Vesk_pp_chr() {
    Stack stack;
    UV code = code_point_of(stack.top());
    char encoded[UTF8_MAX_BYTES] = {static_cast<char>(code)};
    if (code > UINT8_MAX && !in_bytes()) return stack.finish(target_text({encoded, utf8_put(encoded, code)}, true));

    SV* result = VK_op->target();
    result->set_text({encoded, 1}, false);
    if (VK_encoding && !in_bytes()) decode_byte(result);
    return stack.finish(with_set_magic(result));
}

OP* Vesk_pp_crypt() {
    Stack stack;
    SV* salt = stack.pop();
    SV* password = mortal_string(narrow_text(stack.top()));
    SV* result = VK_op->target();
    Vesk_sv_setpv(result, host::crypt(password->pv(), salt->c_str()));
    result->set_utf8(false);
    return stack.finish(with_set_magic(result));
}

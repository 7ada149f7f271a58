// Reading a comparison of fields from its ops, checking that the items are plain records, and comparing their fields.
#include "ops/pp_sort/fields.h"

#include <array>
#include <cmath>

#include "ops/operands.h"

namespace {

// Where a compared field lies: in the record that `$a` refers to, at a constant key or index; the item itself, as in
// `$a cmp $b`; or a lexical hash's value for the item as its key, as in `$count{$a}`.
enum class Source : U8 { record_hash, record_array, item, value_for_item };

// One comparison of a field of `$a` with the same field of `$b`.
struct FieldOrder {
    Source source = Source::item;
    bool numeric = false;   // `<=>`, else `cmp`
    bool reversed = false;  // `$b`'s field is the left operand
    bool utf8 = false;      // the encoding of every item's field, for `cmp`
    const hek* key = nullptr;
    I32 index = 0;
    HV* hash = nullptr;  // of a value for the item

    bool same_field(const FieldOrder& other) const {
        return source == other.source && key == other.key && index == other.index && hash == other.hash;
    }
};

// The most fields that a comparison is read for; a longer one is run as it is.
constexpr size_t MOST_FIELDS = 6;

struct FieldComparison {
    std::array<FieldOrder, MOST_FIELDS> orders;
    size_t count = 0;

    std::span<FieldOrder> used() { return {orders.data(), count}; }
};

// The comparison that the running sort compares by. Nothing runs while it sorts, so no other sort can begin.
FieldComparison* comparing;

}  // namespace

// A statement boundary does nothing that a comparison could see, unless it brings in the locale's order of text.
static const OP* after_statements(const OP* op) {
    while (op && op->is(OP_NEXTSTATE) && op->ppaddr == Vesk_pp_nextstate && !op->as<COP>()->has_hint(Hint::LOCALE)) {
        op = op->next;
    }
    return op;
}

static GV* glob_of(const OP* scalar) { return scalar->as<SVOP>()->gv(); }

// An operand's op as it was compiled, inside the null op that a dereference of a glob leaves around a package scalar.
static const OP* through_null(const OP* op) {
    const OP* kid = op && op->is(OP_NULL) ? op->first_kid() : nullptr;
    return kid && !kid->sibling ? kid : op;
}

static bool is_plain_package_scalar(const OP* op) {
    return op && op->is(OP_GVSV) && op->ppaddr == Vesk_pp_gvsv && !op->has_private(OpPrivate::INTRO);
}

// `$hash{$a}` read, of a lexical hash: its element op, or null.
// The hash's op may be one that would take the element itself, had the key been a lexical or a constant.
static const OP* value_for_item_element(const OP* hash) {
    if (!hash->is(OP_PADHV) || hash->has_private(OpPrivate::INTRO)) return nullptr;
    const OP* key = hash->next;
    const OP* element = is_plain_package_scalar(key) ? key->next : nullptr;
    constexpr U8 SPECIAL_USES = OpPrivate::INTRO | OpPrivate::DEREF | OpPrivate::LVAL_DEFER | OpPrivate::MAYBE_LVSUB;
    if (!element || !element->is(OP_HELEM) || element->ppaddr != Vesk_pp_helem || element->has(OpFlag::MOD) ||
        element->has_private(SPECIAL_USES)) {
        return nullptr;
    }
    if (hash->ppaddr != Vesk_pp_padhv && hash->ppaddr != hash_element_function(element)) return nullptr;
    const OP* subscript = hash->sibling;
    return element->first_kid() == hash && through_null(subscript) == key && !subscript->sibling ? element : nullptr;
}

// Reads one operand of a comparison, from its first op: where its field lies, whose field it is, and its own op,
// which is the last of the operand's ops. False when it is no field of $a or $b.
static bool read_operand(const OP* op, FieldOrder& field, GV*& glob, const OP*& top) {
    if (const OP* element = constant_element_of_package_scalar(op)) {
        const SV* subscript = op->next->next->as<SVOP>()->sv;
        field.source = element->is(OP_AELEM) ? Source::record_array : Source::record_hash;
        field.key = field.source == Source::record_hash ? shared_key_of(subscript) : nullptr;
        field.index = field.source == Source::record_array ? subscript->iv() : 0;
        glob = glob_of(op);
        top = element;
        return true;
    }
    if (const OP* element = value_for_item_element(op)) {
        field.source = Source::value_for_item;
        field.hash = op->target()->as<HV>();
        glob = glob_of(op->next);
        top = element;
        return true;
    }
    if (!is_plain_package_scalar(op)) return false;
    field.source = Source::item;
    glob = glob_of(op);
    top = op;
    return true;
}

// Reads the comparison that the ops from `op` on make, of a field of $a and the same field of $b, into `order`, and
// the op after it into `after`; false when the ops make no such comparison.
static bool read_field_order(const OP* op, FieldOrder& order, GV* first, GV* second, const OP*& after) {
    FieldOrder other;
    GV* left_glob = nullptr;
    GV* right_glob = nullptr;
    const OP* left = nullptr;
    const OP* right = nullptr;
    if (!op || !read_operand(op, order, left_glob, left) || !left->next) return false;
    if (!read_operand(left->next, other, right_glob, right) || !order.same_field(other)) return false;
    const OP* comparison = right->next;
    const OP* first_operand = comparison ? comparison->first_kid() : nullptr;
    const OP* second_operand = first_operand ? first_operand->sibling : nullptr;
    if (through_null(first_operand) != left || through_null(second_operand) != right || second_operand->sibling)
        return false;
    order.numeric = comparison->is(OP_NCMP) && comparison->ppaddr == Vesk_pp_ncmp;
    if (!order.numeric && !(comparison->is(OP_SCMP) && comparison->ppaddr == Vesk_pp_scmp)) return false;

    order.reversed = left_glob == second;
    if (left_glob != (order.reversed ? second : first) || right_glob != (order.reversed ? first : second)) return false;
    after = comparison->next;
    return true;
}

// Whether the op is the end of the comparison, or leads there through ops that do nothing, as a block's own does.
static bool is_end(const OP* op, const OP* end) {
    while (op && op != end && op->ppaddr == Vesk_pp_null) op = op->next;
    return op == end;
}

// Where a true answer of `||` leads: through the other `||` of the chain, to the end.
static bool leads_to_end(const OP* op, const OP* end) {
    while (op && op->is(OP_OR) && op->ppaddr == Vesk_pp_or) op = op->next;
    return is_end(op, end);
}

// Reads the comparisons of the chain from `start` to `end`, joined by `||`; false when it is anything else.
static bool read_comparison(const OP* start, const OP* end, FieldComparison& comparison) {
    GV* first = Vesk_gv_fetchpv("a", LOOKUP_ADD | LOOKUP_UNQUALIFIED, SvType::PV);
    GV* second = Vesk_gv_fetchpv("b", LOOKUP_ADD | LOOKUP_UNQUALIFIED, SvType::PV);
    const OP* op = after_statements(start);
    while (comparison.count < MOST_FIELDS) {
        const OP* after = nullptr;
        FieldOrder& order = comparison.orders[comparison.count++];
        if (!read_field_order(op, order, first, second, after)) return false;
        // A sub's lexical hash is in the sub's own pad, which is not the running one.
        if (order.source == Source::value_for_item && end) return false;
        if (is_end(after, end)) return true;
        if (!after || !after->is(OP_OR) || after->ppaddr != Vesk_pp_or || !leads_to_end(after->next, end)) return false;
        op = after->as<LOGOP>()->other;
    }
    return false;
}

// The value for an item in a hash, when the item is a key that the hash shares, as `keys` gives, and the value is
// there.
static SV* value_for(const SV* item, const HV* hash) {
    if ((item->FLAGS & (SvFlag::POK | SvFlag::ROK | SvFlag::GMG)) != SvFlag::POK || !item->is_shared_key() ||
        item->len() || hash->has(SvFlag::MAGICAL | SvFlag::READONLY)) {
        return nullptr;
    }
    HE* entry = hash->entry_by_address(shared_key_of(item));
    return entry && entry->value && !entry->value->is_immortal() ? entry->value : nullptr;
}

// The field of an item, when the item is a plain reference to a plain container that has it, or a key of a plain hash
// that has a value for it; else null.
static SV* field_of(SV* item, const FieldOrder& order) {
    if (order.source == Source::item) return item;
    if (order.source == Source::value_for_item) return value_for(item, order.hash);
    if ((item->FLAGS & (SvFlag::ROK | SvFlag::GMG)) != SvFlag::ROK) return nullptr;
    const SV* container = item->rv();
    bool in_array = order.source == Source::record_array;
    if (container->type() != (in_array ? SvType::PVAV : SvType::PVHV) || container->has(SvFlag::OVERLOAD) ||
        container->has(SvFlag::MAGICAL | SvFlag::READONLY)) {
        return nullptr;
    }
    if (in_array) {
        std::span<SV*> elements = container->as<AV>()->elements();
        SV* sv = static_cast<size_t>(order.index) < elements.size() ? elements[order.index] : nullptr;
        return sv == &VK_sv_undef ? nullptr : sv;
    }
    HE* entry = container->as<HV>()->entry_by_address(order.key);
    return entry && entry->value && !entry->value->is_immortal() ? entry->value : nullptr;
}

// A number that `<=>` compares as it stands: a float that is no NaN, or a signed integer.
static bool is_ordered_number(const SV* sv) {
    if (sv->has(SvFlag::NOK)) return !std::isnan(sv->nv());
    return sv->is_signed_integer();
}

// Whether every item has the field, of the kind that its comparison takes as it stands. A string field must be of one
// encoding in all, which it notes.
static bool all_have_field(std::span<SV*> items, FieldOrder& order) {
    constexpr U32 STRING_TRAITS = SvFlag::POK | SvFlag::ROK;
    const SV* sample = field_of(items.front(), order);
    order.utf8 = sample && sample->is_utf8();
    for (SV* item : items) {
        const SV* field = field_of(item, order);
        if (!field || field->is_magical()) return false;
        bool is_plain = order.numeric ? is_ordered_number(field)
                                      : (field->FLAGS & STRING_TRAITS) == SvFlag::POK && field->is_utf8() == order.utf8;
        if (!is_plain) return false;
    }
    return true;
}

static I32 numeric_order(const SV* left, const SV* right) {
    if (left->is_signed_integer() && right->is_signed_integer())
        return (left->iv() > right->iv()) - (left->iv() < right->iv());
    NV first = left->has(SvFlag::NOK) ? left->nv() : left->iv();
    NV second = right->has(SvFlag::NOK) ? right->nv() : right->iv();
    return (first > second) - (first < second);
}

// The fields were all found when the sort began, and nothing has changed them since.
template <Source source>
[[gnu::always_inline]] static inline SV* field_of_checked(SV* item, const FieldOrder& order) {
    if constexpr (source == Source::item) return item;
    if constexpr (source == Source::value_for_item) return order.hash->entry_by_address(shared_key_of(item))->value;
    if constexpr (source == Source::record_array) return item->rv()->as<AV>()->elements()[order.index];
    if constexpr (source == Source::record_hash) return item->rv()->as<HV>()->entry_by_address(order.key)->value;
}

template <Source source>
[[gnu::always_inline]] static inline I32 order_of_fields(SV* a, SV* b, const FieldOrder& order) {
    const SV* left = field_of_checked<source>(order.reversed ? b : a, order);
    const SV* right = field_of_checked<source>(order.reversed ? a : b, order);
    return order.numeric ? numeric_order(left, right) : byte_order(left->pv_view(), right->pv_view());
}

static I32 compare_fields(SV* a, SV* b) {
    for (const FieldOrder& order : comparing->used()) {
        I32 answer = 0;
        switch (order.source) {
            case Source::record_hash: answer = order_of_fields<Source::record_hash>(a, b, order); break;
            case Source::record_array: answer = order_of_fields<Source::record_array>(a, b, order); break;
            case Source::value_for_item: answer = order_of_fields<Source::value_for_item>(a, b, order); break;
            case Source::item: answer = order_of_fields<Source::item>(a, b, order); break;
        }
        if (answer) return answer;
    }
    return 0;
}

bool sorted_by_fields(std::span<SV*> items, const OP* start, const OP* end, U32 flags) {
    constexpr size_t FEW_ITEMS = 8;  // fewer are sorted by the block: reading it would cost more than it saves
    if (items.size() < FEW_ITEMS || !ops_may_run_at_once() || VK_curcop->has_hint(Hint::LOCALE)) return false;
    FieldComparison comparison;
    if (!read_comparison(start, end, comparison)) return false;
    for (FieldOrder& order : comparison.used()) {
        if (!all_have_field(items, order)) return false;
    }
    comparing = &comparison;
    Vesk_sortsv_flags(items.data(), items.size(), compare_fields, flags);
    comparing = nullptr;
    return true;
}

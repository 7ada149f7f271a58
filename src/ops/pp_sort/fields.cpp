// Reading a comparison of fields from its ops, checking that the items are plain records, and comparing their fields.
#include "ops/pp_sort/fields.h"

#include <array>
#include <cmath>

#include "ops/operands.h"

namespace {

// One comparison of a field of `$a` with the same field of `$b`.
struct FieldOrder {
    bool in_array;  // `->[INDEX]`, else `->{KEY}`
    bool numeric;   // `<=>`, else `cmp`
    bool reversed;  // `$b`'s field is the left operand
    bool utf8;      // the encoding of every item's field, for `cmp`
    const hek* key;
    I32 index;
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

// Reads the comparison that the ops from `op` on make, of two fields, into `order`; gives the op after it, or null.
static const OP* read_field_order(const OP* op, FieldOrder& order, GV* first, GV* second) {
    const OP* left = op ? constant_element_of_package_scalar(op) : nullptr;
    const OP* right = left ? constant_element_of_package_scalar(left->next) : nullptr;
    const OP* comparison = right ? right->next : nullptr;
    if (!comparison || comparison->first_kid() != left || left->sibling != right) return nullptr;
    order.numeric = comparison->is(OP_NCMP) && comparison->ppaddr == Vesk_pp_ncmp;
    if (!order.numeric && !(comparison->is(OP_SCMP) && comparison->ppaddr == Vesk_pp_scmp)) return nullptr;

    GV* left_glob = glob_of(op);
    GV* right_glob = glob_of(left->next);
    order.reversed = left_glob == second;
    if (left_glob != (order.reversed ? second : first) || right_glob != (order.reversed ? first : second))
        return nullptr;

    order.in_array = left->is(OP_AELEM);
    if (right->is(OP_AELEM) != order.in_array) return nullptr;
    const SV* left_subscript = op->next->next->as<SVOP>()->sv;
    const SV* right_subscript = left->next->next->next->as<SVOP>()->sv;
    if (order.in_array) {
        order.index = left_subscript->iv();
        if (right_subscript->iv() != order.index) return nullptr;
    } else {
        order.key = shared_key_of(left_subscript);
        if (shared_key_of(right_subscript) != order.key) return nullptr;
    }
    return comparison->next;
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
        const OP* after = read_field_order(op, comparison.orders[comparison.count++], first, second);
        if (is_end(after, end)) return true;
        if (!after || !after->is(OP_OR) || after->ppaddr != Vesk_pp_or || !leads_to_end(after->next, end)) return false;
        op = after->as<LOGOP>()->other;
    }
    return false;
}

// The field of an item, when the item is a plain reference to a plain container that has it; else null.
static SV* field_of_record(const SV* item, const FieldOrder& order) {
    if ((item->FLAGS & (SvFlag::ROK | SvFlag::GMG)) != SvFlag::ROK) return nullptr;
    const SV* container = item->rv();
    if (container->type() != (order.in_array ? SvType::PVAV : SvType::PVHV) || container->has(SvFlag::OVERLOAD) ||
        container->has(SvFlag::MAGICAL | SvFlag::READONLY)) {
        return nullptr;
    }
    if (order.in_array) {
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
    const SV* sample = field_of_record(items.front(), order);
    order.utf8 = sample && sample->is_utf8();
    for (const SV* item : items) {
        const SV* field = field_of_record(item, order);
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
static SV* field_of_checked(const SV* item, const FieldOrder& order) {
    const SV* container = item->rv();
    if (order.in_array) return container->as<AV>()->elements()[order.index];
    return container->as<HV>()->entry_by_address(order.key)->value;
}

static I32 compare_fields(SV* a, SV* b) {
    for (const FieldOrder& order : comparing->used()) {
        const SV* left = field_of_checked(order.reversed ? b : a, order);
        const SV* right = field_of_checked(order.reversed ? a : b, order);
        I32 answer = order.numeric ? numeric_order(left, right) : byte_order(left->pv_view(), right->pv_view());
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

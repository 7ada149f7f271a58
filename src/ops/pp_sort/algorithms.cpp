// The two sorting algorithms. A script can watch every comparison, so their order is part of the behaviour; and it can
// answer inconsistently, so no loop relies on an answer to stay inside the vector.
#include <algorithm>
#include <array>

#include "ops/pp_sort/insertion.h"
#include "ops/pp_sort/merge_sort.h"
#include "vesk/vesk.h"

SvComparison VK_sort_RealCmp;

static constexpr size_t SMALL_SORT = 200;  // up to this many, scratch space is on the machine stack

namespace {

// Splits part of a vector around a chunk of equal items, which then never take part again.
class Partition {
public:
    Partition(SV** first, SV** last, SvComparison compare)
        : low(first + (last - first) / 2), high(low), first_(first), last_(last), compare_(compare) {
        SV** left = low - 2;
        SV** right = high + 2;
        order_middle_three();
        while (settle_next(left, right)) {
        }
    }

    SV** low;  // the chunk, inclusive
    SV** high;
    int swaps = 0;

private:
    void order_middle_three();
    bool settle_next(SV**& left, SV**& right);

    void exchange(SV** a, SV** b) {
        swaps += a != b;
        std::swap(*a, *b);
    }

    SV** first_;
    SV** last_;
    SvComparison compare_;
};

}  // namespace

void Partition::order_middle_three() {
    SV** middle = low;
    SV *a = middle[-1], *b = middle[0], *c = middle[1];
    I32 a_to_b = compare_(a, b);
    I32 b_to_c = compare_(b, c);
    auto arrange = [&](SV* least, SV* median, SV* greatest, bool ties_below, bool ties_above) {
        swaps = least != a || median != b;
        std::ranges::copy(std::array{least, median, greatest}, middle - 1);
        low -= ties_below;
        high += ties_above;
    };
    if (a_to_b <= 0 && b_to_c <= 0) return arrange(a, b, c, a_to_b == 0, b_to_c == 0);
    if (a_to_b >= 0 && b_to_c >= 0) return arrange(c, b, a, b_to_c == 0, a_to_b == 0);
    I32 a_to_c = compare_(a, c);
    if (a_to_b < 0) return a_to_c <= 0 ? arrange(a, c, b, a_to_c == 0, false) : arrange(c, a, b, false, false);
    return a_to_c <= 0 ? arrange(b, a, c, false, a_to_c == 0) : arrange(b, c, a, false, false);
}

// Scans outwards for items on the wrong side, and moves them across; false when there are none left.
bool Partition::settle_next(SV**& left, SV**& right) {
    for (I32 order; left >= first_ && (order = compare_(*left, *low)) <= 0; left--) {
        if (order == 0) exchange(left, --low);
    }
    for (I32 order; right <= last_ && (order = compare_(*high, *right)) <= 0; right++) {
        if (order == 0) exchange(++high, right);
    }
    bool left_stopped = left >= first_, right_stopped = right <= last_;
    if (left_stopped && right_stopped) {
        std::swap(*left--, *right++);
    } else if (left_stopped) {
        // Nothing comes back in return, so the chunk shifts to make room.
        std::swap(*left--, *--low);
        std::swap(*low, *high--);
    } else if (right_stopped) {
        std::swap(*right++, *++high);
        std::swap(*high, *low++);
    } else {
        return false;
    }
    swaps++;
    return true;
}

static constexpr ptrdiff_t INSERTION_THRESHOLD = 6;
static constexpr int FEW_SWAPS = 2;

// Recurses into the smaller side only. Data that needed few swaps is left to insertion in ever larger pieces.
static void quick_sort_range(SV** first, SV** last, ptrdiff_t threshold, SvComparison compare) {
    while (last - first >= threshold) {
        Partition chunk(first, last, compare);
        threshold = chunk.swaps > FEW_SWAPS ? INSERTION_THRESHOLD : threshold * 2;
        if (chunk.low - first < last - chunk.high) {
            quick_sort_range(first, chunk.low - 1, threshold, compare);
            first = chunk.high + 1;
        } else {
            quick_sort_range(chunk.high + 1, last, threshold, compare);
            last = chunk.low - 1;
        }
    }
    insertion_sort(first, last, [=](SV* item, SV* other) { return compare(item, other) < 0; });
}

static void S_quick_sort(SV** items, size_t count, SvComparison compare) {
    // Shuffling a large input keeps anyone from choosing the worst case.
    constexpr size_t LARGEST_UNSHUFFLED = 255;
    for (size_t left = count > LARGEST_UNSHUFFLED ? count : 0; left > 1; left--) {
        std::swap(items[static_cast<size_t>(next_random() * left)], items[left - 1]);
    }
    quick_sort_range(items, items + count - 1, INSERTION_THRESHOLD, compare);
}

static I32 opposite(I32 order) { return (order < 0) - (order > 0); }
static I32 S_cmp_reversed(SV* a, SV* b) { return opposite(VK_sort_RealCmp(a, b)); }

// These compare addresses of items; equal items keep the order of their addresses.
static SV* item_at(SV* address) { return *reinterpret_cast<SV**>(address); }
static I32 order_or_place(I32 order, SV* a, SV* b) { return order ? order : (a > b) - (a < b); }
static I32 S_cmp_indirect(SV* a, SV* b) { return order_or_place(VK_sort_RealCmp(item_at(a), item_at(b)), a, b); }
static I32 S_cmp_indirect_reversed(SV* a, SV* b) {
    return order_or_place(S_cmp_reversed(item_at(a), item_at(b)), a, b);
}

static SvComparison directed(SvComparison compare, U32 flags) {
    if (!(flags & SORT_DESCENDING)) return compare;
    set_for_scope(VK_sort_RealCmp, compare);
    return S_cmp_reversed;
}

// The scope frees a large vector, also when a comparison dies.
static SV** scratch_for(size_t count, SV* (&small)[SMALL_SORT]) {
    return count <= SMALL_SORT ? small : free_at_scope_end(allocate<SV*>(count));
}

static void S_merge_sort(SV** items, size_t count, SvComparison compare, U32 flags) {
    SV* small[SMALL_SORT];
    MergeSort<SV*, SvComparison>(items, scratch_for(count, small), count, directed(compare, flags)).sort();
}

static void S_quick_sort_flags(SV** items, size_t count, SvComparison compare, U32 flags) {
    if (!(flags & SORT_STABLE)) return S_quick_sort(items, count, directed(compare, flags));

    SV* small[SMALL_SORT];
    SV** addresses = scratch_for(count, small);
    for (size_t i = 0; i < count; i++) addresses[i] = reinterpret_cast<SV*>(items + i);
    set_for_scope(VK_sort_RealCmp, compare);
    S_quick_sort(addresses, count, flags & SORT_DESCENDING ? S_cmp_indirect_reversed : S_cmp_indirect);
    std::transform(addresses, addresses + count, addresses, item_at);
    std::copy_n(addresses, count, items);
}

void Vesk_sortsv_flags(SV** array, size_t count, SvComparison compare, U32 flags) {
    if (count < 2) return;
    enter_scope();
    auto sort = flags & SORT_QUICK ? S_quick_sort_flags : S_merge_sort;
    sort(array, count, compare, flags);
    leave_scope();
}

void Vesk_sortsv(SV** array, size_t count, SvComparison compare) { Vesk_sortsv_flags(array, count, compare, 0); }

// A stable merge sort that starts from the runs which the input already has. A script can watch every comparison, so
// their order is part of the behaviour; and it can answer inconsistently, so no loop relies on an answer to stay inside
// the vector.
//
// The items are scalars, compared by a function of the interface or by a block; or, where no script can see the
// comparisons, records of a key read out of a scalar once, compared in line. Either way an item type says how the end
// of a run is noted in the scratch vector, at the run's start: `note_run_end` and `noted_run_end`.
#pragma once

#include <algorithm>
#include <type_traits>

#include "vesk/vesk.h"

inline void note_run_end(SV*& slot, size_t end) { slot = reinterpret_cast<SV*>(end); }
inline size_t noted_run_end(const SV* slot) { return reinterpret_cast<size_t>(slot); }

template <class Item, class Compare>
class MergeSort {
public:
    MergeSort(Item* items, Item* scratch, size_t count, Compare compare)
        : items_(items), scratch_(scratch), count_(count), compare_(compare), fetches_ahead_(count >= FETCHED_VECTOR) {}

    void sort() { build(0, S_detect_runs(), items_); }

private:
    static constexpr size_t LONG_RUN = 16;
    static constexpr int STEADY_PROBES = 6;  // a gallop's stride doubles after this many

    // Whether an item and the next go the way that the current stretch does.
    bool keeps_sense(size_t index) const { return (compare_(items_[index], items_[index + 1]) > 0) == descending_; }

    void record_run(size_t start, size_t end) {
        note_run_end(scratch_[start], end);
        if (descending_) std::reverse(items_ + start, items_ + end);
        runs_++;
    }

    size_t S_detect_runs();
    size_t split_stretch(size_t start, size_t end);
    size_t build(size_t start, size_t runs, Item* destination);
    void merge(Item* first, Item* middle, Item* end, Item* out) const;
    Item* place_of(const Item& item, Item* known_before, Item* end, I32 tie) const;

    Item* items_;
    Item* scratch_;
    size_t count_;
    Compare compare_;
    bool fetches_ahead_;
    bool descending_ = false;
    size_t runs_ = 0;
};

// The input falls into stretches of pairs that all ascend or all descend.
template <class Item, class Compare>
size_t MergeSort<Item, Compare>::S_detect_runs() {
    descending_ = compare_(items_[0], items_[1]) > 0;
    for (size_t start = 0; start < count_; descending_ = !descending_) {
        size_t end = start + 2;
        while (end + 1 < count_ && keeps_sense(end)) end += 2;
        start = split_stretch(start, end);
    }
    return runs_;
}

// Pairs whose joints keep the sense too make one long run; the others stay pairs. Looking at the joints from far ahead
// backwards finds out soonest that there is no long run. An odd last item goes with the last stretch.
template <class Item, class Compare>
size_t MergeSort<Item, Compare>::split_stretch(size_t start, size_t end) {
    bool has_odd_item = end + 1 == count_;
    for (size_t joined = start; start < end;) {  // the pairs from start up to the one at `joined` are in order
        size_t probed = std::min(start + LONG_RUN, end);
        size_t settled = probed;
        if (probed < end) {
            while (settled > joined && keeps_sense(settled - 1)) settled -= 2;
            if (settled <= joined) {
                for (joined = probed; joined + 2 < end && keeps_sense(joined + 1);) joined += 2;
                probed = settled = joined + 2;
            }
        }
        if (joined > start) {
            size_t run_end = joined + 2;
            if (run_end == end && has_odd_item && keeps_sense(end - 1)) settled = run_end = count_;
            record_run(start, run_end);
            start = run_end;
        }
        for (; start < settled; start += 2) record_run(start, start + 2);
        joined = probed;
    }
    if (start == end && has_odd_item) record_run(start++, count_);
    return start;
}

// Makes one run of several, in the destination vector, and gives its end. The halves are built in the other vector.
template <class Item, class Compare>
size_t MergeSort<Item, Compare>::build(size_t start, size_t runs, Item* destination) {
    if (runs == 1) {
        size_t end = noted_run_end(scratch_[start]);
        if (destination != items_) std::copy(items_ + start, items_ + end, destination + start);
        return end;
    }
    Item* source = destination == items_ ? scratch_ : items_;
    size_t middle = build(start, runs - runs / 2, source);
    size_t end = build(middle, runs / 2, source);
    merge(source + start, source + middle, source + end, destination + start);
    return end;
}

// Where an item belongs in a run: found by galloping, then by bisection. `tie` decides for which side equals count.
template <class Item, class Compare>
inline Item* MergeSort<Item, Compare>::place_of(const Item& item, Item* known_before, Item* end, I32 tie) const {
    auto precedes = [&](Item* other) { return compare_(item, *other) <= tie; };
    ptrdiff_t stride = 1;
    for (int probes = 1; known_before + 1 < end; probes++) {
        Item* probe = known_before + std::min(stride, end - 1 - known_before);
        if (precedes(probe)) {
            end = probe;
            break;
        }
        known_before = probe;
        if (probes >= STEADY_PROBES) stride *= 2;
    }
    for (Item* low = known_before + 1; low < end;) {
        Item* middle = low + (end - low - 1) / 2;
        if (precedes(middle)) {
            end = middle;
        } else {
            low = middle + 1;
        }
    }
    return end;
}

template <class Item, class Compare>
void MergeSort<Item, Compare>::merge(Item* first, Item* middle, Item* end, Item* out) const {
    Item* second = middle;
    while (first < middle && second < end) {
        if constexpr (std::is_same_v<Item, SV*>) {
            if (fetches_ahead_) {  // the items lie in memory in no order that the merge follows
                fetch_scalars_ahead(first, middle);
                fetch_scalars_ahead(second, end);
            }
        }
        if (compare_(*first, *second) <= 0) {
            for (Item* place = place_of(*second, first, middle, -1); first < place;) *out++ = *first++;
            *out++ = *second++;
        } else {
            for (Item* place = place_of(*first, second, end, 0); second < place;) *out++ = *second++;
            *out++ = *first++;
        }
    }
    std::copy(second, end, std::copy(first, middle, out));
}

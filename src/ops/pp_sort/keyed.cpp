// Integers are dealt out by their digits, as unsigned keys; strings are merged by the first bytes that they begin
// with, which settle most comparisons without a look at the scalars.
#include "ops/pp_sort/keyed.h"

#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "ops/pp_sort/merge_sort.h"

namespace {

struct IntegerKey {
    U32 key;
    SV* sv;
};

struct TextKey {
    U64 head;  // the first bytes in order, padded with zeros
    STRLEN length;
    SV* sv;
};

// The merge sort notes a run's end in the length of a key in its scratch vector.
void note_run_end(TextKey& slot, size_t end) { slot.length = end; }
size_t noted_run_end(const TextKey& slot) { return slot.length; }

}  // namespace

// Fewer items sort faster by comparisons than by counting digits.
static constexpr size_t LEAST_FOR_DIGITS = 64;
static constexpr int DIGIT_BITS = 8;
static constexpr size_t RADIX = size_t{1} << DIGIT_BITS;
static constexpr size_t DIGITS = sizeof(U32) * 8 / DIGIT_BITS;
using DigitCounts = std::array<std::array<U32, RADIX>, DIGITS>;

// As unsigned keys, signed integers keep their order; turned over, the keys order them downwards.
static U32 integer_key(IV value, bool descending) {
    U32 key = static_cast<U32>(value) ^ (U32{1} << 31);
    return descending ? ~key : key;
}

static size_t digit_of(U32 key, size_t place) { return key >> (place * DIGIT_BITS) & (RADIX - 1); }

// Each pass deals the items out by one digit, from the lowest, keeping the order of those with equal digits. A digit
// that all keys share takes no pass. Gives the vector that holds the result.
static IntegerKey* deal_by_digits(IntegerKey* keys, IntegerKey* spare, size_t count, DigitCounts& counts) {
    for (size_t place = 0; place < DIGITS; place++) {
        std::array<U32, RADIX>& next_slot = counts[place];
        if (next_slot[digit_of(keys[0].key, place)] == count) continue;
        U32 slot = 0;
        for (U32& n : next_slot) slot += std::exchange(n, slot);
        for (const IntegerKey& key : std::span(keys, count)) spare[next_slot[digit_of(key.key, place)]++] = key;
        std::swap(keys, spare);
    }
    return keys;
}

bool sort_integers_by_key(std::span<SV*> items, bool descending) {
    if (items.size() < LEAST_FOR_DIGITS || !std::ranges::all_of(items, [](SV* sv) { return sv->has(SvFlag::IOK); }))
        return false;
    size_t count = items.size();
    IntegerKey* keys = allocate<IntegerKey>(checked_multiply(count, 2));
    DigitCounts counts{};
    for (size_t i = 0; i < count; i++) {
        U32 key = integer_key(items[i]->iv(), descending);
        keys[i] = {key, items[i]};
        for (size_t place = 0; place < DIGITS; place++) counts[place][digit_of(key, place)]++;
    }
    IntegerKey* sorted = deal_by_digits(keys, keys + count, count, counts);
    for (size_t i = 0; i < count; i++) items[i] = sorted[i].sv;
    Vesk_mfree(keys);
    return true;
}

static TextKey text_key(SV* sv) {
    std::string_view bytes = sv->pv_view();
    U8 head[sizeof(U64)] = {};
    std::memcpy(head, bytes.data(), std::min(bytes.size(), sizeof head));
    U64 word;
    std::memcpy(&word, head, sizeof word);
    return {__builtin_bswap64(word), bytes.size(), sv};
}

// Equal heads with one string no longer than a head make the shorter string the start of the longer.
static I32 text_order(const TextKey& first, const TextKey& second) {
    constexpr size_t HEAD = sizeof(U64);
    if (first.head != second.head) return first.head < second.head ? -1 : 1;
    if (first.length <= HEAD || second.length <= HEAD)
        return (first.length > second.length) - (first.length < second.length);
    return byte_order(first.sv->pv_view().substr(HEAD), second.sv->pv_view().substr(HEAD));
}

template <class Compare>
static void merge_texts(TextKey* keys, size_t count, Compare compare) {
    MergeSort<TextKey, Compare>(keys, keys + count, count, compare).sort();
}

void sort_texts_by_key(std::span<SV*> items, bool descending) {
    size_t count = items.size();
    TextKey* keys = allocate<TextKey>(checked_multiply(count, 2));
    for (size_t i = 0; i < count; i++) keys[i] = text_key(items[i]);
    if (descending) {
        merge_texts(keys, count, [](const TextKey& first, const TextKey& second) { return text_order(second, first); });
    } else {
        merge_texts(keys, count, [](const TextKey& first, const TextKey& second) { return text_order(first, second); });
    }
    for (size_t i = 0; i < count; i++) items[i] = keys[i].sv;
    Vesk_mfree(keys);
}

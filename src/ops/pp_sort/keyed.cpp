// Each item's key is an unsigned number that orders as the built-in comparison does, or nearly: an integer's value, a
// number's bits, or the first bytes of a string. The items are dealt out by the digits of their keys; strings whose
// first bytes are the same are then merged by the rest.
#include "ops/pp_sort/keyed.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include "ops/pp_sort/merge_sort.h"

namespace {

struct IntegerKey {
    U32 key;
    SV* sv;
};

struct NumberKey {
    U64 key;
    SV* sv;
};

struct TextKey {
    U64 key;  // the first bytes in order, padded with zeros
    STRLEN length;
    SV* sv;
};

// The merge sort notes a run's end in the length of a key in its scratch vector.
void note_run_end(TextKey& slot, size_t end) { slot.length = end; }
size_t noted_run_end(const TextKey& slot) { return slot.length; }

constexpr int DIGIT_BITS = 8;
constexpr size_t RADIX = size_t{1} << DIGIT_BITS;

// How many keys have each digit, at each place.
template <class Key>
struct DigitCounts {
    using Number = decltype(Key::key);
    static constexpr size_t PLACES = sizeof(Number) * 8 / DIGIT_BITS;

    static size_t digit_of(Number key, size_t place) { return key >> (place * DIGIT_BITS) & (RADIX - 1); }

    void add(Number key) {
        for (size_t place = 0; place < PLACES; place++) counts[place][digit_of(key, place)]++;
    }

    std::array<std::array<U32, RADIX>, PLACES> counts{};
};

}  // namespace

// Fewer items sort faster by comparisons than by counting digits.
static constexpr size_t LEAST_FOR_DIGITS = 64;

// Each pass deals the items out by one digit, from the lowest, keeping the order of those with equal digits. A digit
// that all keys share takes no pass. Gives the vector that holds the result.
template <class Key>
static Key* deal_by_digits(Key* keys, Key* spare, size_t count, DigitCounts<Key>& digits) {
    for (size_t place = 0; place < digits.PLACES; place++) {
        std::array<U32, RADIX>& next_slot = digits.counts[place];
        if (next_slot[digits.digit_of(keys[0].key, place)] == count) continue;
        U32 slot = 0;
        for (U32& n : next_slot) slot += std::exchange(n, slot);
        for (const Key& key : std::span(keys, count)) spare[next_slot[digits.digit_of(key.key, place)]++] = key;
        std::swap(keys, spare);
    }
    return keys;
}

// Deals the items out by the keys that `key_of` reads from them; false, with the items untouched, when it finds one
// without a key, or the list is too short to gain.
template <class Key, class KeyOf>
static bool sort_by_digits(std::span<SV*> items, KeyOf key_of) {
    size_t count = items.size();
    if (count < LEAST_FOR_DIGITS) return false;
    Key* keys = allocate<Key>(checked_multiply(count, 2));
    DigitCounts<Key> digits;
    for (size_t i = 0; i < count; i++) {
        std::optional<decltype(Key::key)> key = key_of(items[i]);
        if (!key) {
            Vesk_mfree(keys);
            return false;
        }
        keys[i] = {*key, items[i]};
        digits.add(*key);
    }
    Key* sorted = deal_by_digits(keys, keys + count, count, digits);
    for (size_t i = 0; i < count; i++) items[i] = sorted[i].sv;
    Vesk_mfree(keys);
    return true;
}

// As unsigned keys, signed integers keep their order; turned over, the keys order them downwards.
bool sort_integers_by_key(std::span<SV*> items, bool descending) {
    U32 turn = descending ? ~U32{0} : 0;
    return sort_by_digits<IntegerKey>(items, [=](SV* sv) -> std::optional<U32> {
        if (!sv->has(SvFlag::IOK)) return std::nullopt;
        return (static_cast<U32>(sv->iv()) ^ (U32{1} << 31)) ^ turn;
    });
}

// A number's bits order as an unsigned key when a negative one has them all turned over and a positive one its sign
// bit set. Adding zero gives zero one key whatever its sign. A NaN, or an item that the comparison would convert
// again, has no key.
bool sort_numbers_by_key(std::span<SV*> items, bool descending) {
    U64 turn = descending ? ~U64{0} : 0;
    return sort_by_digits<NumberKey>(items, [=](SV* sv) -> std::optional<U64> {
        if (!sv->has(SvFlag::NOK) && !sv->is_signed_integer()) return std::nullopt;
        NV value = sv->has(SvFlag::NOK) ? sv->nv() : sv->iv();
        if (std::isnan(value)) return std::nullopt;
        U64 bits = std::bit_cast<U64>(value + 0.0);
        return (bits >> 63 ? ~bits : bits | U64{1} << 63) ^ turn;
    });
}

static TextKey text_key(SV* sv, bool descending) {
    std::string_view bytes = sv->pv_view();
    U8 head[sizeof(U64)] = {};
    std::memcpy(head, bytes.data(), std::min(bytes.size(), sizeof head));
    U64 key;
    std::memcpy(&key, head, sizeof key);
    key = __builtin_bswap64(key);
    return {descending ? ~key : key, bytes.size(), sv};
}

// The order of strings with equal keys. One no longer than a key is then the start of the other.
static I32 order_after_key(const TextKey& first, const TextKey& second) {
    constexpr size_t HEAD = sizeof(U64);
    if (first.length <= HEAD || second.length <= HEAD)
        return (first.length > second.length) - (first.length < second.length);
    return byte_order(first.sv->pv_view().substr(HEAD), second.sv->pv_view().substr(HEAD));
}

// Downwards, a key is turned over already, and the rest of a string compares the other way.
template <bool descending>
static I32 text_order(const TextKey& first, const TextKey& second) {
    if (first.key != second.key) return first.key < second.key ? -1 : 1;
    return descending ? order_after_key(second, first) : order_after_key(first, second);
}

static void merge_texts(TextKey* keys, TextKey* scratch, size_t count, bool descending) {
    auto upwards = [](const TextKey& first, const TextKey& second) { return text_order<false>(first, second); };
    auto downwards = [](const TextKey& first, const TextKey& second) { return text_order<true>(first, second); };
    if (count < 2) return;
    if (descending) return MergeSort<TextKey, decltype(downwards)>(keys, scratch, count, downwards).sort();
    MergeSort<TextKey, decltype(upwards)>(keys, scratch, count, upwards).sort();
}

// Items with the same key are the same string, unless one of them is longer than a key or their lengths differ.
static bool settles_alike(const TextKey& first, const TextKey& other) {
    return other.key == first.key && other.length == first.length && first.length <= sizeof(U64);
}

// Merges each stretch of equal keys that the keys do not settle.
static void settle_equal_keys(TextKey* keys, TextKey* scratch, size_t count, bool descending) {
    for (size_t start = 0, end; start < count; start = end) {
        bool is_settled = true;
        for (end = start + 1; end < count && keys[end].key == keys[start].key; end++) {
            is_settled = is_settled && settles_alike(keys[start], keys[end]);
        }
        if (!is_settled) merge_texts(keys + start, scratch + start, end - start, descending);
    }
}

void sort_texts_by_key(std::span<SV*> items, bool descending) {
    size_t count = items.size();
    TextKey* keys = allocate<TextKey>(checked_multiply(count, 2));
    DigitCounts<TextKey> digits;
    for (size_t i = 0; i < count; i++) {
        keys[i] = text_key(items[i], descending);
        digits.add(keys[i].key);
    }
    TextKey* sorted = keys;
    if (count < LEAST_FOR_DIGITS) {
        merge_texts(keys, keys + count, count, descending);
    } else {
        sorted = deal_by_digits(keys, keys + count, count, digits);
        settle_equal_keys(sorted, sorted == keys ? keys + count : keys, count, descending);
    }
    for (size_t i = 0; i < count; i++) items[i] = sorted[i].sv;
    Vesk_mfree(keys);
}

// The allocator's statistics and their printed report.

#include "values/malloc/heap.h"
#include "vesk/vesk.h"

using heap::state;

// Follows the list link by link, so the time a report takes grows with the number of free blocks.
static U32 count_free_blocks(int bucket) {
    U32 count = 0;
    for (const heap::FreeBlock* block = state.free_lists[bucket]; block; block = block->next) count++;
    return count;
}

// Fills arrays that the caller supplies through the pointers in stats. Only buckets from
// MIN_BUCKET up to but not including limit are written there, so lower entries keep what they
// held. The byte totals and top buckets cover every bucket whatever the limit: with a limit of 10,
// bucket 12 still adds to free_bytes.
int Vesk_get_mstats(mstats* stats, int limit, int with_sizes) {
    stats->top_bucket = stats->top_even_bucket = stats->top_odd_bucket = 0;
    stats->free_bytes = stats->carved_bytes = stats->chain_bytes = 0;

    for (int bucket = heap::MIN_BUCKET; bucket < MALLOC_BUCKETS; bucket++) {
        U32 free_blocks = count_free_blocks(bucket);
        U32 carved = state.carved[bucket];
        if (bucket < limit) {
            stats->free_counts[bucket] = free_blocks;
            stats->carved_counts[bucket] = carved;
        }
        if (bucket < limit && with_sizes) {
            stats->extents[bucket] = heap::extent(bucket);
            stats->usable_sizes[bucket] = heap::usable_size(bucket);
        }
        stats->free_bytes += free_blocks * heap::usable_size(bucket);
        stats->carved_bytes += carved * heap::usable_size(bucket);
        // The loop ascends, so the last assignment wins: carved blocks in buckets 10, 12 and 13
        // leave 12 as the even top and 13 as both the odd and the overall top.
        if (carved) stats->top_bucket = (bucket % 2 ? stats->top_odd_bucket : stats->top_even_bucket) = bucket;
    }
    for (const heap::Fragment* piece = state.chain; piece; piece = piece->next) stats->chain_bytes += piece->size;

    stats->region_bytes = state.region_bytes();
    stats->sbrk_calls = state.sbrk_calls;
    stats->goodness = heap::config[MALLOC_GOODNESS];
    stats->slack_bytes = state.slack_bytes;
    stats->start_slack = state.start_slack;
    stats->remains = state.remains;
    stats->minimum_bucket = heap::MIN_BUCKET;
    stats->bucket_count = MALLOC_BUCKETS;
    return 0;
}

// The small buckets hold the most blocks, and get the widest columns.
static int column_width(int bucket) {
    if (bucket <= 15 || bucket == 20) return 5;
    // A width of 0 sets no minimum, so counts of the higher buckets take just the room they need.
    return bucket <= 23 ? 3 : 0;
}

static void print_counts(VeskIO* out, const mstats& stats, const UV* counts) {
    // Steps by two to stay within one parity. If no bucket of that parity has carved blocks, its
    // top is still 0 and the row is empty.
    auto print_row = [&](int first, int last) {
        for (int bucket = first; bucket <= last; bucket += 2) {
            VeskIO_printf(out, " %*ld", column_width(bucket), counts[bucket]);
        }
    };
    print_row(heap::MIN_BUCKET + 2, stats.top_even_bucket);
    VeskIO_printf(out, "\n\t   ");
    print_row(heap::MIN_BUCKET + 1, stats.top_odd_bucket);
}

void Vesk_dump_mstats(const char* title) {
    // Zeroed because the buckets below MIN_BUCKET are never filled in, yet the subtraction runs
    // over all of them.
    UV free_counts[MALLOC_BUCKETS] = {};
    UV used_counts[MALLOC_BUCKETS] = {};
    mstats stats = {free_counts, used_counts};
    // Puts the carved counts into used_counts, which hold used blocks only after the free ones are
    // subtracted below. Sizes are not requested, as stats was given no arrays for them.
    Vesk_get_mstats(&stats, MALLOC_BUCKETS, false);
    for (int bucket = 0; bucket < MALLOC_BUCKETS; bucket++) used_counts[bucket] -= free_counts[bucket];

    VeskIO* out = Vesk_error_stream();
    if (title) {
        VeskIO_printf(out, "Memory allocation statistics %s (buckets %ld(%ld)..%ld(%ld)\n", title,
                      heap::usable_size(heap::MIN_BUCKET), heap::extent(heap::MIN_BUCKET),
                      heap::usable_size(stats.top_bucket), heap::extent(stats.top_bucket));
    }
    VeskIO_printf(out, "%8ld free:", stats.free_bytes);
    print_counts(out, stats, free_counts);
    VeskIO_printf(out, "\n%8ld used:", stats.carved_bytes - stats.free_bytes);
    print_counts(out, stats, used_counts);
    VeskIO_printf(out, "\nTotal sbrk(): %ld/%ld:%ld. Odd ends: pad+heads+chain+tail: %ld+%ld+%ld+%ld.\n",
                  stats.region_bytes, stats.sbrk_calls, stats.goodness, stats.slack_bytes, stats.start_slack,
                  stats.chain_bytes, stats.remains);
}

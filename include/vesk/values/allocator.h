// Tuning and statistics of the bucket allocator behind Vesk_malloc. Requests are rounded up to one of 65 buckets, each
// with a list of free blocks; blocks are cut from chunks, and chunks from regions that the system hands out.
#pragma once

#include "vesk/base.h"

// The words behind MallocCfg_ptr. VESK_MALLOC_OPT sets the first nine by letter, as in "F=65536;M=4096".
enum MallocCfg : U32 {
    MALLOC_FIRST_REGION,      // F: the size of the first region
    MALLOC_MIN_REGION,        // M: regions are multiples of this
    MALLOC_MIN_REGION_SHARE,  // f: the least region, in thousandths of the heap so far
    MALLOC_ALLOWED_FAILURES,  // A: stored only
    MALLOC_FAILURE_PRICE,     // P: what a region out of line costs in goodness
    MALLOC_GOODNESS,          // G: while this is above 0, regions are requested generously
    MALLOC_FILL_DEAD,         // d: stored only
    MALLOC_FILL_ALIVE,        // a: stored only
    MALLOC_FILL_CHECK,        // c: stored only
    MALLOC_SKIP_ENVIRONMENT,  // when set, VESK_MALLOC_OPT is not read
    MALLOC_ENVIRONMENT_READ,  // VESK_MALLOC_OPT changed something
    MALLOC_RESERVE_SIZE,      // bytes left in the emergency reserve
    MALLOC_FAILED_LARGE,      // the smallest large request that has failed since the last good region
    MALLOC_PREPARED_SIZE,     // the size of the prepared emergency buffer
    MALLOC_CFG_WORDS,
};

// The pointers behind MallocCfgP_ptr.
enum MallocCfgP : U32 { MALLOC_RESERVE, MALLOC_PREPARED, MALLOC_CFG_POINTERS };

VESK_API I32* MallocCfg_ptr;
VESK_API char** MallocCfgP_ptr;

inline constexpr int MALLOC_BUCKETS = 65;

// The four arrays are the caller's, and are indexed by bucket.
struct mstats {
    UV* free_counts;
    UV* carved_counts;
    IV top_bucket;
    IV top_even_bucket;
    IV top_odd_bucket;
    IV free_bytes;
    IV carved_bytes;
    IV chain_bytes;   // in spare fragments
    IV region_bytes;  // all that the system has given
    IV sbrk_calls;
    IV goodness;
    IV slack_bytes;  // given, but never usable
    IV start_slack;  // headers and padding inside chunks
    IV remains;      // not yet carved from the latest region
    IV minimum_bucket;
    UV* extents;
    UV* usable_sizes;
    UV bucket_count;
};
static_assert(sizeof(mstats) == 72);

// Fills the arrays for the buckets below limit; the extents and usable sizes only when asked to.
VESK_API int Vesk_get_mstats(mstats* stats, int limit, int with_sizes);
VESK_API void Vesk_dump_mstats(const char* title);

// Prepares memory to report an exhausted heap with. It must start on a 2 KB boundary, else the answer is -1.
VESK_API int set_emergency_buffer(char* buffer, IV size);

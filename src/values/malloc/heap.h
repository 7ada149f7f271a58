// The bucket heap. Every block lies in a chunk that starts on a 2 KB boundary with its bucket number, so a block
// carries no size. Up to bucket 20 a chunk is 2 KB and packed with blocks; from bucket 22 it holds a single block,
// after a header of four bytes. Nothing is ever coalesced or given back to the system.
#pragma once

#include <bit>

#include "vesk/values/allocator.h"
#include "vesk/values/memory.h"

namespace heap {

// Under AddressSanitizer every block, body and hash entry comes from the host's allocator, which the sanitizer watches.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool SANITIZED = true;
#elif defined(__has_feature)
inline constexpr bool SANITIZED = __has_feature(address_sanitizer);
#else
inline constexpr bool SANITIZED = false;
#endif

inline constexpr U32 CHUNK = 2048;
inline constexpr U32 HEADER = 4;
inline constexpr U32 BONUS = 4096;  // big blocks exceed their power of two, which is what callers tend to ask for

inline constexpr int MIN_BUCKET = 4;
inline constexpr int FIRST_MARKED = 12;  // from here on, the chunk's header marks the blocks that were handed out
inline constexpr int FIRST_POWER = 14;   // from here on, only even buckets are used, each twice the one before
inline constexpr int FIRST_WHOLE = 22;   // one block to a chunk
inline constexpr int FIRST_BONUS = 30;
inline constexpr int FIRST_RIDICULOUS = 62;  // more than half the address space

inline constexpr U16 SMALL_SIZES[FIRST_POWER] = {0, 0, 0, 0, 4, 4, 8, 12, 16, 24, 32, 48, 64, 80};

// The bytes that a block occupies.
constexpr U32 extent(int bucket) {
    if (bucket < FIRST_POWER) return SMALL_SIZES[bucket];
    return static_cast<U32>(U64{1} << bucket / 2) + (bucket >= FIRST_BONUS ? BONUS : 0);
}

constexpr U32 usable_size(int bucket) { return bucket < FIRST_POWER ? SMALL_SIZES[bucket] : extent(bucket) - HEADER; }

// Also turns the size into what the block must hold besides its bonus.
inline int S_ajust_size_and_find_bucket(size_t& size) {
    static constexpr U8 by_words[] = {MIN_BUCKET, 5,  6,  7,  8,  9,  9,  10, 10, 11, 11,
                                      11,         11, 12, 12, 12, 12, 13, 13, 13, 13};
    if (size <= usable_size(FIRST_POWER - 1)) [[likely]]
        return by_words[(size + 3) / 4];
    if (size >= usable_size(FIRST_BONUS) - BONUS) size -= BONUS;
    size = (size + HEADER + 3) & ~3u;
    return FIRST_POWER + 2 * std::bit_width((size - 1) / extent(FIRST_POWER));
}

inline int bucket_for(size_t size) { return S_ajust_size_and_find_bucket(size); }

// The usable size of the block that a request gets, without looking at a block.
inline U32 good_size(size_t size) { return usable_size(bucket_for(size)); }

struct FreeBlock {
    FreeBlock* next;
};

// Spare memory that starts on a chunk boundary and belongs to no bucket.
struct Fragment {
    Fragment* next;
    U32 size;
};

struct State {
    FreeBlock* free_lists[MALLOC_BUCKETS];
    U32 carved[MALLOC_BUCKETS];
    U32 borrow_looks[MALLOC_BUCKETS];
    I8 highest_bucket;

    Fragment* chain;
    U32 fragments;

    char* top;         // the end of the latest region, or null if it cannot be continued
    U32 remains;       // uncarved bytes below top
    char* last_chunk;  // the chunk that ends where the remains begin, if it is still whole
    U32 good_bytes;
    U32 slack_bytes;
    U32 start_slack;
    U32 sbrk_calls;

    U32 region_bytes() const { return good_bytes + slack_bytes; }
};

extern State state;
extern I32 config[MALLOC_CFG_WORDS];

// What the Vesk_malloc family does in an ordinary build.
void* allocate(size_t size);
void release(void* block);
void release_of_size(void* block, size_t size);
void* resize(void* block, size_t size);
size_t block_size(const void* block);

inline U8* chunk_of(const void* block) {
    return reinterpret_cast<U8*>(reinterpret_cast<uintptr_t>(block) & ~(CHUNK - 1));
}

// The head of a bucket's free list, which must not be empty.
inline FreeBlock* pop_free(int bucket) {
    FreeBlock* block = state.free_lists[bucket];
    state.free_lists[bucket] = block->next;
    return block;
}

inline void push_free(void* block, int bucket) {
    auto* freed = static_cast<FreeBlock*>(block);
    freed->next = state.free_lists[bucket];
    state.free_lists[bucket] = freed;
}

// Vesk_malloc and Vesk_mfree in line, for the small blocks that bear no mark: a block comes off the head of its
// bucket's free list and goes back there. Anything else, an empty list among it, takes the general way.
[[gnu::always_inline]] inline void* allocate_small(size_t size) {
    if (SANITIZED || size > usable_size(FIRST_MARKED - 1)) return Vesk_malloc(size);
    int bucket = bucket_for(size);
    if (!state.free_lists[bucket]) [[unlikely]]
        return Vesk_malloc(size);
    return pop_free(bucket);
}

[[gnu::always_inline]] inline void release_small(void* block) {
    if (SANITIZED) return Vesk_mfree(block);
    int bucket = *chunk_of(block);
    bucket < FIRST_MARKED ? push_free(block, bucket) : release(block);
}

// The sources of chunks. Each answers null, or false, when it has nothing to give.
char* S_chain_take_best_fit(U32 needed);
void S_chain_add_piece(char* start, U32 size, U32 offset);
char* take_from_remains(U32 needed);
char* S_sbrk_pages(U32 needed);
bool S_sbrk_extend_last(U32 growth);
char* S_sbrk_from_emergency_buffer(U32 size);

void read_options();
void S_write_to_stderr_fd(const char* text);

}  // namespace heap

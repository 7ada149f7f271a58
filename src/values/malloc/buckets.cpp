// Allocating, freeing and resizing blocks, and carving chunks into them.

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "values/malloc/heap.h"
#include "vesk/vesk.h"

// Serves requests from free lists, one to a bucket, where the bucket follows from the size. An
// empty list is refilled by finding a chunk and carving it into blocks, and a release puts the
// block back at the head of its list. The bucket is read back from the first byte of the block's
// chunk, so that byte must stay intact while blocks of the chunk are in use. While VK_nomemok is
// set, a request that cannot be met gives null instead of an error or the end of the process. The
// Vesk_ functions at the end choose between this heap and the host's allocator.
bool VK_nomemok;

namespace heap {

State state;

constexpr U8 IN_USE = 0xFF;

// One byte a block, from byte 1 of the chunk on, since byte 0 is the bucket. Blocks of 64 bytes
// start at offset 64, so the shift alone gives 1 to 31. In the larger buckets the first block
// starts below one shift unit and would give 0, hence the added 1.
static U8& marker_of(const void* block, int bucket) {
    U32 offset = reinterpret_cast<uintptr_t>(block) % CHUNK;
    return chunk_of(block)[(offset >> bucket / 2) + (bucket > FIRST_MARKED)];
}

// Buckets below FIRST_MARKED keep no marks, so a block there passes unchecked. The range is tested
// before the marker is read, because the bucket sets the shift.
static bool was_handed_out(const void* block, int bucket) {
    return bucket < FIRST_MARKED || (bucket < FIRST_RIDICULOUS && marker_of(block, bucket) == IN_USE);
}

static void note_bucket(int bucket) { state.highest_bucket = std::max<I8>(state.highest_bucket, bucket); }

// Turns the first free block of a bucket with one block to a chunk back into a chunk.
static char* reclaim_chunk(int bucket) {
    // The list must not be empty, and the bucket must be FIRST_WHOLE or above: there the block
    // lies HEADER bytes into its chunk. The counters take back what carve() added.
    FreeBlock* block = state.free_lists[bucket];
    state.free_lists[bucket] = block->next;
    state.carved[bucket]--;
    state.start_slack -= HEADER;
    return reinterpret_cast<char*>(block) - HEADER;
}

// A free block is passed over once, in case its own size is wanted again soon.
static char* S_borrow_from_bigger_bucket(int bucket, U32 needed) {
    for (; bucket <= state.highest_bucket; bucket++) {
        if (!state.free_lists[bucket] || state.borrow_looks[bucket]++ == 0) continue;
        state.borrow_looks[bucket] = 0;
        char* chunk = reclaim_chunk(bucket);
        // The chunk is about to be split, so it may no longer be grown in place as the last whole
        // one.
        if (chunk == state.last_chunk) state.last_chunk = nullptr;
        // The first `needed` bytes go to the caller and the rest to the chain: a block of bucket
        // 24, cut for 2048 bytes, leaves another 2048.
        S_chain_add_piece(chunk, extent(bucket), needed);
        return chunk;
    }
    return nullptr;
}

static char* find_chunk(int bucket) {
    int whole = std::max(bucket, FIRST_WHOLE);
    U32 needed = extent(whole);
    // This serves the small buckets, which can carve up a free 2 KB block. A whole bucket gets
    // here with its own list empty.
    if (state.free_lists[whole]) return reclaim_chunk(whole);
    if (char* chunk = S_chain_take_best_fit(needed)) return chunk;
    if (char* chunk = S_borrow_from_bigger_bucket(whole + 1, needed)) return chunk;
    if (char* chunk = take_from_remains(needed)) return chunk;
    return S_sbrk_pages(needed);
}

// The blocks are packed against the end of the chunk; what is left at the start holds the bucket and the markers.
static void carve(char* chunk, int bucket) {
    U32 size = usable_size(bucket);
    U32 count = 1;
    U32 offset = HEADER;
    if (bucket < FIRST_WHOLE) {
        // Small blocks must leave at least one byte for the bucket: 2047 / 16 gives 127 blocks,
        // and the first starts at offset 16. From FIRST_POWER on, each block is 4 bytes short of
        // its extent, which leaves the room: 16 blocks of 124 bytes start at 64.
        count = (bucket < FIRST_POWER ? CHUNK - 1 : CHUNK) / extent(bucket);
        offset = CHUNK - count * size;
    }
    *chunk = static_cast<char>(bucket);
    state.carved[bucket] += count;
    state.start_slack += offset;

    // The list's head is overwritten, so the list must be empty here. Blocks are linked in order
    // of address.
    FreeBlock** link = &state.free_lists[bucket];
    for (U32 i = 0; i < count; i++) {
        char* block = chunk + offset + i * size;
        if (bucket == FIRST_POWER && i == 0) block -= HEADER;
        *link = reinterpret_cast<FreeBlock*>(block);
        link = &(*link)->next;
    }
    *link = nullptr;
}

[[gnu::cold]] static void* refuse_ridiculous_request() {
    if (!VK_nomemok) Vesk_croak("%s", "Out of memory during ridiculously large request");
    return nullptr;
}

static void S_refill_bucket(int bucket) {
    static bool started = false;
    if (!started) {
        // Set before the options are read, so that an allocation made meanwhile does not start a
        // second reading.
        started = true;
        if (!config[MALLOC_SKIP_ENVIRONMENT]) read_options();
    }
    if (bucket >= FIRST_RIDICULOUS) {
        refuse_ridiculous_request();
        return;
    }
    note_bucket(bucket);
    if (char* chunk = find_chunk(bucket)) carve(chunk, bucket);
}

// Goes straight to the descriptor: the stream may have no buffer yet, and could not get one now.
[[gnu::cold]] static void* out_of_memory(size_t size) {
    if (VK_nomemok) return nullptr;
    char message[100];
    snprintf(message, sizeof message, "Out of memory during request for %zu bytes, total sbrk() is %u bytes!\n", size,
             state.region_bytes());
    S_write_to_stderr_fd(message);
    end_for_lack_of_memory();
}

void* allocate(size_t size) {
    int bucket = S_ajust_size_and_find_bucket(size);
    if (!state.free_lists[bucket]) [[unlikely]] {
        S_refill_bucket(bucket);
        // A refill reports failure only by leaving the list empty.
        if (!state.free_lists[bucket]) return out_of_memory(size);
    }
    FreeBlock* block = pop_free(bucket);
    if (bucket >= FIRST_MARKED) marker_of(block, bucket) = IN_USE;
    return block;
}

// `enabled` is -1 until VESK_BADFREE has been read. Without a statement the usual warning machinery cannot run.
[[gnu::cold]] static void ignore_bad_block(int& enabled, const char* message) {
    if (enabled == -1) {
        const char* setting = getenv("VESK_BADFREE");
        enabled = setting ? atoi(setting) : 1;
    }
    if (!enabled || VK_curcop) return;
    S_write_to_stderr_fd(message);
    S_write_to_stderr_fd("\n");
}

void release(void* block) {
    if (!block) return;
    int bucket = *chunk_of(block);
    // A refused block is left as it is and joins no list.
    if (!was_handed_out(block, bucket)) [[unlikely]] {
        static int warn = -1;
        return ignore_bad_block(warn, "Bad free() ignored (VESK_CORE)");
    }
    push_free(block, bucket);
}

// Only blocks without a mark can be given back without a look at their chunk.
void release_of_size(void* block, size_t size) {
    // The size must lead to the bucket that the block came from, or a small block lands on the
    // wrong list: 20 bytes, for one, means bucket 9, of 24.
    int bucket = bucket_for(size);
    bucket < FIRST_MARKED ? push_free(block, bucket) : release(block);
}

static bool grow_in_place(U8* chunk, int new_bucket) {
    int bucket = *chunk;
    if (as_chars(chunk) != state.last_chunk || bucket <= FIRST_WHOLE || new_bucket >= FIRST_RIDICULOUS) return false;
    // Only the difference is added: from bucket 24 to 26, 4096 bytes. The block stays at offset 4
    // and its mark at byte 1, so both hold for the new bucket.
    if (!S_sbrk_extend_last(extent(new_bucket) - extent(bucket))) return false;
    state.carved[bucket]--;
    state.carved[new_bucket]++;
    note_bucket(new_bucket);
    *chunk = static_cast<U8>(new_bucket);
    return true;
}

void* resize(void* block, size_t size) {
    if (!block) return allocate(size);
    int bucket = *chunk_of(block);
    if (!was_handed_out(block, bucket)) [[unlikely]] {
        static int warn = -1;
        ignore_bad_block(warn, "Bad realloc() ignored");
        return nullptr;
    }
    size_t room = usable_size(bucket);
    if (size <= room) {
        // A block stays put unless the next smaller bucket would do. One of 252 bytes is kept for
        // 130, but moves for 100, which fits in 124.
        if (size > usable_size(bucket > FIRST_POWER ? bucket - 2 : bucket - 1)) return block;
    } else if (grow_in_place(chunk_of(block), bucket_for(size))) {
        return block;
    }
    void* moved = allocate(size);
    // The old block is still valid and still the caller's.
    if (!moved) return nullptr;
    memcpy(moved, block, std::min(room, size));
    // Comes after the copy, since the free list's link overwrites the start of the block.
    release(block);
    return moved;
}

size_t block_size(const void* block) { return usable_size(*chunk_of(block)); }

static void* resize_on_host(void* block, size_t size) {
    if (bucket_for(size) >= FIRST_RIDICULOUS) return refuse_ridiculous_request();
    // A null block makes this a plain allocation. Size 0 is raised to 1, because realloc may
    // answer 0 with null, which would pass for exhaustion.
    void* moved = realloc(block, std::max<size_t>(size, 1));
    return moved ? moved : out_of_memory(size);
}

}  // namespace heap

void* Vesk_malloc(size_t size) { return heap::SANITIZED ? heap::resize_on_host(nullptr, size) : heap::allocate(size); }

void Vesk_mfree(void* block) { heap::SANITIZED ? free(block) : heap::release(block); }

void free_block_of_size(void* block, size_t size) {
    heap::SANITIZED ? free(block) : heap::release_of_size(block, size);
}

void* Vesk_realloc(void* block, size_t size) {
    return heap::SANITIZED ? heap::resize_on_host(block, size) : heap::resize(block, size);
}

void* Vesk_calloc(size_t count, size_t size) {
    size_t bytes;
    // A product that wraps would otherwise yield a block far smaller than the caller expects.
    if (__builtin_mul_overflow(count, size, &bytes)) return heap::refuse_ridiculous_request();
    void* block = Vesk_malloc(bytes);
    return block ? memset(block, 0, bytes) : nullptr;
}

size_t Vesk_malloced_size(void* block) { return heap::SANITIZED ? malloc_usable_size(block) : heap::block_size(block); }

size_t Vesk_malloc_good_size(size_t size) { return heap::good_size(size); }

char* Vesk_strdup(const char* text) {
    size_t size = strlen(text) + 1;
    void* copy = Vesk_malloc(size);
    return copy ? static_cast<char*>(memcpy(copy, text, size)) : nullptr;
}

int Vesk_putenv(const char* assignment) {
    const char* equals = strchr(assignment, '=');
    if (!equals) return -1;
    size_t length = equals - assignment;
    char short_name[80];
    // A name of up to 79 bytes fits on the stack with its terminator.
    char* name = length < sizeof short_name ? short_name : static_cast<char*>(Vesk_malloc(length + 1));
    memcpy(name, assignment, length);
    name[length] = '\0';
    Vesk_my_setenv(name, equals + 1);
    if (name != short_name) Vesk_mfree(name);
    return 0;
}

// The emergency reserve: memory set aside, in $^M or by an embedder, so that an exhausted heap can be a die like any
// other.

#include <utility>

#include "values/malloc/heap.h"
#include "vesk/vesk.h"

// Hands out chunks from a reserve when the heap has no other source, and raises an error that the
// program can catch where it can. A buffer starts as prepared by an embedder or as the string in
// $^M, becomes the reserve on renewal, and is then used up from its front. Pointers and sizes live
// in two parallel places, `buffers` and `config`, and must change together.
static char* buffers[MALLOC_CFG_POINTERS];
char** MallocCfgP_ptr = buffers;

namespace heap {

static bool is_chunk_aligned(const char* address) { return reinterpret_cast<uintptr_t>(address) % CHUNK == 0; }

// Clears the pointer and the size as it reads them, so that the same memory cannot be taken twice.
static std::span<char> take_buffer(MallocCfgP pointer, MallocCfg size) {
    return {std::exchange(buffers[pointer], nullptr), static_cast<size_t>(std::exchange(config[size], 0))};
}

static std::span<char> S_take_prepared_emergency_buffer() { return take_buffer(MALLOC_PREPARED, MALLOC_PREPARED_SIZE); }

static void complain_of_alignment() { VeskIO_puts(Vesk_VeskIO_stderr(), "Bad alignment of $^M!\n"); }

static std::span<char> S_emergency_buffer_from_var() {
    if (!VK_defstash) return {};
    SV* glob = VK_defstash->fetch("^M");
    if (!glob) glob = VK_defstash->fetch("\015");
    SV* sv = glob && glob->is_glob() ? glob->as<GV>()->sv() : nullptr;
    if (!sv || !sv->has(SvFlag::POK) || sv->len() < usable_size(FIRST_WHOLE)) return {};

    // A string in a whole block starts HEADER bytes into its chunk, so stepping back must land on
    // a chunk boundary.
    char* chunk = sv->pv() - HEADER;
    if (!is_chunk_aligned(chunk) || sv->has(SvFlag::OOK)) {
        complain_of_alignment();
        return {};
    }
    size_t size = block_size(sv->pv()) + HEADER;
    // The scalar gives up its buffer, which from here on belongs to the heap and must not be freed
    // through it.
    sv->clear_flags(SvFlag::STRING);
    sv->pv() = nullptr;
    sv->cur() = sv->len() = 0;
    return {chunk, size};
}

// Finds the next reserve. True if that has brought any memory into use.
static bool renew_reserve() {
    // The prepared buffer goes first; $^M is left alone as long as there is one.
    std::span<char> fresh = S_take_prepared_emergency_buffer();
    std::span<char> leftover = take_buffer(MALLOC_RESERVE, MALLOC_RESERVE_SIZE);
    // What is left of the old reserve was too small for the request at hand, but can still serve
    // others from the chain.
    if (!leftover.empty()) S_chain_add_piece(leftover.data(), leftover.size(), 0);
    if (fresh.empty()) fresh = S_emergency_buffer_from_var();
    if (fresh.empty()) return !leftover.empty();

    if (!is_chunk_aligned(fresh.data())) {
        complain_of_alignment();
        return false;
    }
    buffers[MALLOC_RESERVE] = fresh.data();
    config[MALLOC_RESERVE_SIZE] = static_cast<I32>(fresh.size());
    return true;
}

char* S_sbrk_from_emergency_buffer(U32 size) {
    constexpr U32 LARGE = 64 * 1024;

    // A caller that can do without the memory gets neither a die nor the reserve.
    if (VK_nomemok) return nullptr;

    // Rounded up to whole chunks, 5000 to 6144, so the reserve's start stays on a chunk boundary.
    auto wanted = static_cast<I32>((size + CHUNK - 1) & ~(CHUNK - 1));
    I32& smallest_failed = config[MALLOC_FAILED_LARGE];
    // A large request dies without touching the reserve if it is the first to fail or smaller than
    // those before. After a failure at 100 KB, one of 80 KB dies here too, while another of 100 KB
    // goes on to the reserve.
    if (wanted >= I32{LARGE} && (!smallest_failed || wanted < smallest_failed)) {
        smallest_failed = wanted;
        Vesk_croak("Out of memory during \"large\" request for %lu bytes, total sbrk() is %lu bytes", wanted,
                   state.region_bytes());
    }
    if (config[MALLOC_RESERVE_SIZE] >= wanted) {
        config[MALLOC_RESERVE_SIZE] -= wanted;
        return std::exchange(buffers[MALLOC_RESERVE], buffers[MALLOC_RESERVE] + wanted);
    }
    if (!renew_reserve()) return nullptr;
    // This request fails even though memory was found, which is left for what runs after the
    // error.
    Vesk_croak("Out of memory during request for %lu bytes, total sbrk() is %lu bytes", wanted, state.region_bytes());
}

}  // namespace heap

int set_emergency_buffer(char* buffer, IV size) {
    if (!heap::is_chunk_aligned(buffer)) return -1;
    std::span<char> old = heap::S_take_prepared_emergency_buffer();
    // An earlier buffer that was never used goes to the chain, not back to the embedder.
    if (!old.empty()) heap::S_chain_add_piece(old.data(), old.size(), 0);
    buffers[MALLOC_PREPARED] = buffer;
    heap::config[MALLOC_PREPARED_SIZE] = size;
    return 0;
}

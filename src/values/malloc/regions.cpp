// Where chunks come from: the chain of spare fragments and the regions that the system hands out, tuned by
// VESK_MALLOC_OPT.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "values/malloc/heap.h"
#include "vesk/vesk.h"

// Hands out chunk memory from the chain of spare fragments, from the unused tail of the newest
// region, and from new regions that sbrk supplies. The tail is the last state.remains bytes below
// state.top, so taking from it leaves the top where it is. A new region that starts at the top
// extends the tail, while one that starts elsewhere sends the old tail to the chain. The goodness
// word rises with the first outcome and falls when an earlier region is broken off. At 0 or below,
// a request asks for just what is needed.
I32 heap::config[MALLOC_CFG_WORDS] = {49152, 2048, 3, 3, 50, 150, 1, 1, 1};
I32* MallocCfg_ptr = heap::config;

namespace heap {

void S_write_to_stderr_fd(const char* text) { host::write_to_stderr(text); }

[[noreturn]] static void give_up(const char* message) {
    S_write_to_stderr_fd(message);
    _exit(2);
}

// Reads items such as "M=4096;d=0", where a letter's position in the list is the index of its
// config word. A number takes effect only if ';' or the end of the string follows it. At the first
// text that fits no item the loop ends, and the rest is printed.
void read_options() {
    constexpr std::string_view letters = "FMfAPGdac";
    const char* text = getenv("VESK_MALLOC_OPT");
    if (!text) return;

    while (*text && text[1] == '=' && letters.find(*text) != letters.npos) {
        I32& word = config[letters.find(*text)];
        I64 value = 0;
        // Capping at every digit keeps the product far inside an I64, however many digits there
        // are.
        for (text += 2; is_digit(*text); text++) value = std::min<I64>(value * 10 + (*text - '0'), INT32_MAX);
        if (*text && *text != ';') continue;
        if (*text) text++;
        if (word != value) config[MALLOC_ENVIRONMENT_READ] = 1;
        word = static_cast<I32>(value);
    }
    if (*text) {
        S_write_to_stderr_fd("Unrecognized part of VESK_MALLOC_OPT: \"");
        S_write_to_stderr_fd(text);
        S_write_to_stderr_fd("\"\n");
    }
}

// Makes a fragment of the memory from start + offset to start + size. A crumb too small to describe itself is lost.
static void link_fragment(Fragment** link, char* start, U32 size, U32 offset) {
    if (size < offset + sizeof(Fragment)) return;
    auto* fragment = reinterpret_cast<Fragment*>(start + offset);
    *fragment = {*link, size - offset};
    *link = fragment;
    state.fragments++;
}

void S_chain_add_piece(char* start, U32 size, U32 offset) { link_fragment(&state.chain, start, size, offset); }

char* S_chain_take_best_fit(U32 needed) {
    Fragment** best = nullptr;
    // Walks links rather than fragments, so that the winner can be unlinked without a second
    // search. An exact fit ends the walk early.
    for (Fragment** link = &state.chain; *link; link = &(*link)->next) {
        U32 size = (*link)->size;
        if (size >= needed && (!best || size < (*best)->size)) best = link;
        if (size == needed) break;
    }
    if (!best) return nullptr;

    Fragment* fragment = *best;
    *best = fragment->next;
    state.fragments--;
    char* chunk = reinterpret_cast<char*>(fragment);
    // The rest takes the fragment's old place in the chain: 100 bytes with 40 needed leave a
    // fragment of 60 that starts at chunk + 40.
    link_fragment(best, chunk, fragment->size, needed);
    return chunk;
}

char* take_from_remains(U32 needed) {
    if (needed > state.remains) return nullptr;
    // Recorded because this chunk ends exactly where the remains now begin, which is what lets
    // S_sbrk_extend_last grow it in place.
    state.last_chunk = state.top - state.remains;
    state.remains -= needed;
    return state.last_chunk;
}

static char* request_region(U64 amount) {
    state.sbrk_calls++;
    if (amount > INT32_MAX) return nullptr;
    void* start = host::sbrk(static_cast<intptr_t>(amount));
    return reinterpret_cast<intptr_t>(start) == -1 ? nullptr : static_cast<char*>(start);
}

// Distance up to the next multiple of CHUNK, 0 if already there. The wrapped negation relies on
// CHUNK being a power of two.
static U32 padding_before_chunk(const char* address) { return -reinterpret_cast<uintptr_t>(address) % CHUNK; }

static void chain_the_remains() {
    if (state.remains) S_chain_add_piece(state.top - state.remains, state.remains, 0);
    state.remains = 0;
}

// While regions have been following one another, the remains will be continued and a surplus will be used.
static U64 generous_amount(U32 needed) {
    I64 missing = needed - state.remains;
    I64 unit = config[MALLOC_MIN_REGION];
    I64 first = config[MALLOC_FIRST_REGION];
    I64 amount = !state.top && missing < first ? first : std::max(missing, unit);
    amount = std::max(amount, I64{config[MALLOC_MIN_REGION_SHARE]} * state.good_bytes / 1000);
    // With a unit of 2048, 4000 missing bytes become 4096. A unit of 0 skips the rounding and so
    // the division.
    return unit > 0 ? (amount + unit - 1) / unit * unit : amount;
}

// A region that does not continue the last one must make up for the remains and for its own alignment.
static bool settle_separate_region(char*& start, U32& amount, U32 needed) {
    // Copied first, because chaining the remains sets them to 0.
    U32 remains = state.remains;
    U32 padding = padding_before_chunk(start);
    chain_the_remains();
    if (remains + padding > 0) {
        state.slack_bytes += remains + padding;
        // The request counted on the old remains, so they are asked for again here. With remains
        // of 1000, padding of 24 and a region of 8000, 1024 more bytes right behind it give 9000
        // usable ones after the padding.
        if (request_region(remains + padding) == start + amount) {
            start += padding;
            amount += remains;
        } else {
            if (padding) give_up("panic: Off-page sbrk\n");
            state.slack_bytes += amount;
            start = request_region(amount = needed);
            if (!start) return false;
            config[MALLOC_GOODNESS] = -1;
        }
    }
    // Here state.top is still the old top. It is null for a first region, which therefore costs no
    // goodness.
    if (state.top) config[MALLOC_GOODNESS] -= config[MALLOC_FAILURE_PRICE];
    if (padding_before_chunk(start)) give_up("Misalignment of sbrk()\n");
    return true;
}

char* S_sbrk_pages(U32 needed) {
    bool generous = config[MALLOC_GOODNESS] > 0;
    if (!generous) {
        // With no top, the new region cannot pass for a continuation and raise goodness.
        state.top = nullptr;
        state.remains = 0;
    }
    U64 wanted = generous ? generous_amount(needed) : needed;
    char* start = request_region(wanted);
    if (!start) {
        char* chunk = S_sbrk_from_emergency_buffer(needed);
        if (chunk > state.last_chunk) state.last_chunk = nullptr;
        return chunk;
    }

    // Nothing is lost in the cast, since request_region refuses amounts above INT32_MAX.
    auto amount = static_cast<U32>(wanted);
    if (start == state.top) {
        if (config[MALLOC_GOODNESS] < INT32_MAX) config[MALLOC_GOODNESS]++;
    } else if (!settle_separate_region(start, amount, needed)) {
        state.last_chunk = nullptr;
        return nullptr;
    }
    state.top = start + amount;
    state.remains += amount;
    state.good_bytes += amount;
    config[MALLOC_FAILED_LARGE] = 0;
    return take_from_remains(needed);
}

// Works only on the chunk at state.last_chunk. A false result leaves that chunk as it was, and the
// caller must find room elsewhere.
bool S_sbrk_extend_last(U32 growth) {
    if (growth <= state.remains) {
        state.remains -= growth;
        return true;
    }
    U32 amount = growth - state.remains;
    char* start = request_region(amount);
    if (!start) return false;

    state.good_bytes += amount;
    if (start == state.top) {
        state.top += amount;
        state.remains = 0;
        return true;
    }
    // Must come before the top is cleared, as the address of the remains is counted back from it.
    chain_the_remains();
    S_chain_add_piece(start, amount, padding_before_chunk(start));
    config[MALLOC_GOODNESS] -= config[MALLOC_FAILURE_PRICE];
    state.top = state.last_chunk = nullptr;
    return false;
}

}  // namespace heap

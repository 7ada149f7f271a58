// The arenas of heads and bodies.

#include "values/sv/arena.h"

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <utility>

// Supplies heads and bodies in bulk and gives them all back at the end. New arenas are threaded
// onto free lists, one for heads and one for each body type, from which the inline functions of
// the header pop. Head arenas are chained through their first slots, which also lets
// S_sv_visit_all find every head, while body arenas are recorded in separate lists so that they
// can be freed.
SV VK_sv_undef;
SV VK_sv_no;
SV VK_sv_yes;
SV VK_sv_placeholder;

SV* VK_sv_root;
SV* VK_sv_arenaroot;
I32 VK_sv_count;
I32 VK_sv_objcount;
void* VK_body_roots[SV_TYPE_COUNT];
void* VK_body_arenas;

namespace {

constexpr size_t ARENA_BYTES = 4080;

// Heads always lie in the bucket heap, whose addresses are positive. The sanitizer wants them on 8-byte boundaries.
constexpr int HEAD_ARENA_SKEW = heap::SANITIZED ? heap::HEADER : 0;

struct body_arena_list {
    struct Arena {
        void* start;
        size_t size;
        U32 type;
    };
    // Chosen to fill ARENA_BYTES exactly: 12 bytes of leading fields and 339 records of 12 bytes
    // make 4080.
    static constexpr U32 CAPACITY = 339;

    body_arena_list* next;
    U32 capacity;
    U32 used;
    Arena arenas[CAPACITY];
};
static_assert(sizeof(body_arena_list) == ARENA_BYTES);

// A ring in which each newly freed head pushes out the oldest. Without the sanitizer it shrinks to
// one slot.
struct Quarantine {
    SV* heads[heap::SANITIZED ? 8192 : 1];
    size_t oldest;
} quarantine;

}  // namespace

// The first slot of an arena is its header: it links to the previous arena and counts the slots.
static void S_sv_head_arena_link(SV* arena, U32 slots) {
    arena[0] = {VK_sv_arenaroot, slots, 0, {}};
    VK_sv_arenaroot = arena;
    // Runs downwards so that heads are later popped in ascending order. Slot 0 stays off the free
    // list.
    for (U32 i = slots - 1; i > 0; i--) {
        arena[i] = {VK_sv_root, 0, static_cast<U32>(SvType::Freed), {}};
        VK_sv_root = arena + i;
    }
}

void S_sv_head_new_arena() {
    void* block = heap::allocate(ARENA_BYTES + HEAD_ARENA_SKEW);
    S_sv_head_arena_link(static_cast<SV*>(displaced(block, HEAD_ARENA_SKEW)), ARENA_BYTES / sizeof(SV));
}

void quarantine_head(SV* sv) {
    sv->body = nullptr;
    ASAN_POISON_MEMORY_REGION(&sv->value, sizeof sv->value);
    // A slot is empty until the ring has gone round once. The head pushed out goes to the free
    // list with its value still poisoned, and new_head lifts that.
    if (SV* rested = std::exchange(quarantine.heads[quarantine.oldest], sv)) {
        rested->body = VK_sv_root;
        VK_sv_root = rested;
    }
    quarantine.oldest = (quarantine.oldest + 1) % std::size(quarantine.heads);
}

void unpoison_head(SV* sv) { ASAN_UNPOISON_MEMORY_REGION(sv, sizeof *sv); }

static void record_body_arena(void* start, size_t size, SvType type) {
    auto* list = static_cast<body_arena_list*>(VK_body_arenas);
    // A full list stays linked behind the new one, so its arenas are still found when everything
    // is freed.
    if (!list || list->used == list->capacity) {
        list = allocate_zeroed<body_arena_list>();
        list->next = static_cast<body_arena_list*>(std::exchange(VK_body_arenas, list));
        list->capacity = body_arena_list::CAPACITY;
    }
    list->arenas[list->used++] = {start, size, static_cast<U32>(type)};
}

void* Vesk_more_bodies(SvType type, size_t body_size, size_t arena_size) {
    size_t size = Vesk_malloc_good_size(arena_size);
    char* arena = allocate<char>(size);
    record_body_arena(arena, size, type);

    void*& root = VK_body_roots[static_cast<U8>(type)];
    // Threads the bodies backwards, so the lowest address ends up first. What is left over after
    // the last whole body stays unused.
    for (size_t i = size / body_size; i > 0; i--) {
        void* body = arena + (i - 1) * body_size;
        *static_cast<void**>(body) = std::exchange(root, body);
    }
    // The body returned is still on the free list, and the caller must pop it, as take_from_arena
    // does.
    return root;
}

I32 S_sv_visit_all(void (*visit)(SV*), U32 wanted, U32 mask) {
    I32 visited = 0;
    for (SV* arena = VK_sv_arenaroot; arena; arena = static_cast<SV*>(arena->body)) {
        // Skips the header slot, whose REFCNT is the number of slots. Arenas added during the walk
        // go in front of the current one and are not visited.
        for (SV& sv : std::span(arena + 1, arena->REFCNT - 1)) {
            if (sv.type() == SvType::Freed || !sv.REFCNT || (sv.FLAGS & mask) != wanted) continue;
            visit(&sv);
            visited++;
        }
    }
    return visited;
}

void Vesk_sv_free_arenas() {
    while (SV* arena = VK_sv_arenaroot) {
        // The link is read before the release, since it lies inside the arena itself.
        VK_sv_arenaroot = static_cast<SV*>(arena->body);
        ASAN_UNPOISON_MEMORY_REGION(arena, ARENA_BYTES);
        heap::release(displaced(arena, -HEAD_ARENA_SKEW));
    }
    // Free heads lay inside the arenas just released, so the list and the quarantine must forget
    // them.
    VK_sv_root = nullptr;
    quarantine = {};

    while (auto* list = static_cast<body_arena_list*>(VK_body_arenas)) {
        VK_body_arenas = list->next;
        // The arenas go first, because their addresses are known only from the list that is freed
        // next.
        for (const body_arena_list::Arena& arena : std::span(list->arenas, list->used)) Vesk_mfree(arena.start);
        Vesk_mfree(list);
    }
    std::ranges::fill(VK_body_roots, nullptr);
}

void Vesk_sv_report_used() {}

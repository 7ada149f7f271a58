// The pointer table.

#include <algorithm>

#include "vesk/vesk.h"

// Maps old pointers to new ones in a hash table with chained buckets. Entries are carved in order
// from chunks of 4096 bytes and are never freed singly: clearing the table releases whole chunks.
// Storing may double the buckets, which relinks entries but does not move them. An empty table
// owns no chunks, which is why clearing can return early when there are no items.
struct ptr_table::Chunk {
    static constexpr size_t BYTES = 4096;

    Chunk* previous;
    ptr_table_entry entries[(BYTES - sizeof(Chunk*)) / sizeof(ptr_table_entry)];
};

static ptr_table_entry*& bucket_of(const ptr_table* table, const void* pointer) {
    auto address = reinterpret_cast<uintptr_t>(pointer);
    // The mask works as a remainder only while max is a power of two less one. Address 0x2468 with
    // a max of 511 gives 0x48D ^ 0x9 = 0x484, masked to bucket 132.
    return table->buckets[(address >> 3 ^ address >> 10 ^ address >> 20) & table->max];
}

static ptr_table_entry* S_ptr_table_lookup(const ptr_table* table, const void* pointer) {
    ptr_table_entry* entry = bucket_of(table, pointer);
    while (entry && entry->old_pointer != pointer) entry = entry->next;
    return entry;
}

static ptr_table_entry* take_entry(ptr_table* table) {
    // Also true for a new or cleared table, where both pointers are null, so the first store
    // allocates the first chunk.
    if (table->next_free == table->chunk_end) {
        auto* chunk = allocate<ptr_table::Chunk>();
        chunk->previous = table->chunks;
        table->chunks = chunk;
        table->next_free = std::begin(chunk->entries);
        table->chunk_end = std::end(chunk->entries);
    }
    return table->next_free++;
}

ptr_table* Vesk_ptr_table_new() {
    constexpr U32 FIRST_BUCKETS = 512;
    auto* table = allocate<ptr_table>();
    *table = {allocate_zeroed<ptr_table_entry*>(FIRST_BUCKETS), FIRST_BUCKETS - 1};
    return table;
}

void* Vesk_ptr_table_fetch(ptr_table* table, const void* old_pointer) {
    ptr_table_entry* entry = S_ptr_table_lookup(table, old_pointer);
    // A null result may mean an unknown pointer or one that was stored with null.
    return entry ? entry->new_pointer : nullptr;
}

void Vesk_ptr_table_store(ptr_table* table, const void* old_pointer, void* new_pointer) {
    if (ptr_table_entry* known = S_ptr_table_lookup(table, old_pointer)) {
        known->new_pointer = new_pointer;
        return;
    }
    ptr_table_entry* entry = take_entry(table);
    ptr_table_entry*& bucket = bucket_of(table, old_pointer);
    *entry = {bucket, old_pointer, new_pointer};
    bucket = entry;
    // Splits only if the new entry also shares its bucket: with 512 buckets that is possible from
    // the 512th item on.
    if (++table->items > table->max && entry->next) Vesk_ptr_table_split(table);
}

void Vesk_ptr_table_split(ptr_table* table) {
    U32 old_count = table->max + 1;
    table->buckets = reallocate(table->buckets, 2 * old_count);
    std::fill_n(table->buckets + old_count, old_count, nullptr);
    // Set before the walk, because bucket_of must already use the wider mask.
    table->max = 2 * old_count - 1;

    // One more bit of the hash counts now, so an entry of bucket i stays or moves to i +
    // old_count. The new half needs no walk of its own.
    for (ptr_table_entry*& bucket : std::span(table->buckets, old_count)) {
        ptr_table_entry** link = &bucket;
        while (ptr_table_entry* entry = *link) {
            ptr_table_entry*& home = bucket_of(table, entry->old_pointer);
            if (&home == &bucket) {
                link = &entry->next;
                continue;
            }
            *link = entry->next;
            entry->next = home;
            home = entry;
        }
    }
}

void Vesk_ptr_table_clear(ptr_table* table) {
    if (!table || !table->items) return;
    while (ptr_table::Chunk* chunk = table->chunks) {
        table->chunks = chunk->previous;
        Vesk_mfree(chunk);
    }
    // The buckets keep their grown size. The assignment below resets the item count and the chunk
    // pointers, which would otherwise point into freed memory.
    std::fill_n(table->buckets, table->max + 1, nullptr);
    *table = {table->buckets, table->max};
}

void Vesk_ptr_table_free(ptr_table* table) {
    if (!table) return;
    Vesk_ptr_table_clear(table);
    Vesk_mfree(table->buckets);
    Vesk_mfree(table);
}

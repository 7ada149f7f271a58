// A map from one address to another, for extensions. Entries are cut from chunks and only ever freed all together.
#pragma once

#include "vesk/base.h"

struct ptr_table_entry {
    ptr_table_entry* next;
    const void* old_pointer;
    void* new_pointer;
};

struct ptr_table {
    struct Chunk;

    ptr_table_entry** buckets;
    U32 max;  // the number of buckets less one
    U32 items;
    Chunk* chunks;
    ptr_table_entry* next_free;
    ptr_table_entry* chunk_end;
};

VESK_API ptr_table* Vesk_ptr_table_new();
VESK_API void* Vesk_ptr_table_fetch(ptr_table* table, const void* old_pointer);
VESK_API void Vesk_ptr_table_store(ptr_table* table, const void* old_pointer, void* new_pointer);
VESK_API void Vesk_ptr_table_split(ptr_table* table);
VESK_API void Vesk_ptr_table_clear(ptr_table* table);
VESK_API void Vesk_ptr_table_free(ptr_table* table);

// The flat-counter context behind the opaque korvun_ctx, and the accessors
// the decoder writes the two caller-visible blocks through. Both blocks are
// single zeroed allocations sized for the full capacity at creation, so they
// never move while the caller holds pointers into them.
#ifndef KORVUN_CONTEXT_H
#define KORVUN_CONTEXT_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ixo/malloc_ptr.h"
#include "korvun/ht_table.h"
#include "korvun/korvun.h"

static_assert(sizeof(korvun_metadata_header) == 48);
static_assert(offsetof(korvun_metadata_header, collection_end_time) == 24);
static_assert(offsetof(korvun_metadata_header, counters_after_message) == 32);
static_assert(offsetof(korvun_metadata_header, counters) == 40);
static_assert(sizeof(korvun_counter_entry) == 928);
static_assert(offsetof(korvun_counter_entry, encoding_path) == 24);
static_assert(offsetof(korvun_counter_entry, n_tags) == 280);
static_assert(offsetof(korvun_counter_entry, tags) == 288);

struct korvun_ctx {
    uint32_t capacity;
    uint32_t last_collection_id;
    uint64_t last_message_timestamp;
    korvun::TablePtr names;                 // flat counter name -> counter index
    ixo::MallocPtr<uint64_t> flat_counters; // capacity + KORVUN_FIRST_VALUE_WORD words
    ixo::MallocPtr<unsigned char> metadata; // header, then capacity entries

    uint32_t counters() const noexcept { return static_cast<uint32_t>(ht_size(names.get())); }
    uint64_t &value_of(uint32_t index) noexcept { return flat_counters.get()[KORVUN_FIRST_VALUE_WORD + index]; }
    korvun_metadata_header &metadata_header() noexcept
    {
        return *reinterpret_cast<korvun_metadata_header *>(metadata.get());
    }
    korvun_counter_entry &entry_of(uint32_t index) noexcept
    {
        return reinterpret_cast<korvun_counter_entry *>(metadata.get() + sizeof(korvun_metadata_header))[index];
    }
};

#endif

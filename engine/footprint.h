// The bytes a feature store holds, part by part (internal).
//
// For benchmarks that say where a store's memory goes: each figure is what the
// part has allocated (arrays at their capacity, tables at their bucket count,
// arena blocks at their size with their headers), not what the system made
// resident of it.
#ifndef IXO_FOOTPRINT_H
#define IXO_FOOTPRINT_H

#include <cstdint>

#include "fstore.h"

struct fstore_footprint {
    uint64_t arrays;        // features, values and timestamps at capacity
    uint64_t feature_table; // buckets and their flags
    uint64_t string_table;  // buckets and their flags (the texts are in the arena)
    uint64_t encpath_table; // buckets with their epdata records, and their flags
    uint64_t arena_blocks;  // every block with its header
    uint64_t arena_used;    // bytes handed out: records and interned texts
    uint64_t arena_texts;   // of which interned texts with their terminators
    uint32_t feature_buckets;
    uint32_t texts;
};

fstore_footprint fstore_measure_footprint(const fstore *store) noexcept;

#endif

// The feature table: feature record -> feature index (internal).
//
// Open addressing over a power-of-two number of buckets, probed, grown and
// marked on removal as the store's khash tables are (growth or rehash when the
// occupied buckets reach 0.77 of them, the first bucket from the mixed full
// hash, triangular steps), with one difference in representation: a bucket is
// one 32-bit word instead of a record pointer, an index and two flag bits, so
// a million features take 8 MB of buckets instead of 26. A rebuild places the
// features again in the order they were created, where khash shuffles them in
// place: which bucket holds which feature may then differ from khash, which
// nothing reads (the table is never walked in bucket order), and of features
// that share full hash and leaf the first created stays the one found. The key of a bucket
// is its feature's record, read from the store's features array by index. The
// word holds index + 1 in its low log2(buckets) bits (the growth bound keeps
// every index below that), 0 when empty, only the top bit when removed, and a
// tag from the full hash in the bits between: a probe that meets another
// feature's bucket rejects it by the tag alone, without reading its record.
// It is written here rather than as one more khash table because khash keeps
// each key in its bucket and hashes and compares a key alone, while this
// key is an index whose hash and text live in the store's arrays.
// Not thread-safe; the store owns its table.
#ifndef IXO_FEATURE_TABLE_H
#define IXO_FEATURE_TABLE_H

#include <cstdint>

#include "fstore.h"

struct feature_table {
    uint32_t n_buckets;   // 0, or a power of two and at least 4
    uint32_t size;        // live buckets: the store's features
    uint32_t n_occupied;  // live and removed buckets
    uint32_t upper_bound; // n_occupied at which the next insertion grows or rehashes
    uint32_t index_bits;  // log2(n_buckets): the bits of index + 1
    uint32_t *buckets;
};

// An empty table without buckets, or null.
feature_table *feature_table_new() noexcept;
void feature_table_delete(feature_table *table) noexcept;

// Index of the feature with that full hash and leaf (the entry count is not
// compared), or -1.
int32_t feature_table_find(const feature_table *table, const feature_hkey *const *features, uint64_t full_hash,
                           const char *leaf) noexcept;

// Inserts the candidate under index, which must be the table's size: features
// are numbered in the order they enter, and features[i] is the record of every
// i below it. 1 when inserted, with *bucket set for feature_table_remove; 0
// when a feature equal to the candidate is present; -1 when the table could
// not grow.
int feature_table_insert(feature_table *table, const feature_hkey *const *features, const feature_hkey *candidate,
                         uint32_t index, uint32_t *bucket) noexcept;

// How many features ahead a bulk insertion fetches buckets: enough misses in
// flight to cover a memory latency.
constexpr uint32_t kFeatureTablePrefetchAhead = 16;

// Starts fetching the bucket where a feature with that full hash is looked
// for first, so that a caller that knows its next features ahead (a copy of
// a store) overlaps their cache misses.
void feature_table_prefetch(const feature_table *table, uint64_t full_hash) noexcept;

// Marks the bucket of the newest insertion removed again.
void feature_table_remove(feature_table *table, uint32_t bucket) noexcept;

// Rebuilds the table over the power of two at or above n_buckets (at least 4),
// unless that many buckets would not keep the live features under the growth
// bound; it may shrink. 0, or -1 without memory (the table then unchanged).
int feature_table_resize(feature_table *table, const feature_hkey *const *features, uint32_t n_buckets) noexcept;

#endif

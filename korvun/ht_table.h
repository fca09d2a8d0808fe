// Inside view of the string hash table behind ht_*: its layout, an insertion
// that tells an allocation failure apart from success, and release, which the
// exported interface lacks but a context needs to give back everything it owns.
//
// Layout: one allocation holds the header and the bucket array right after
// it; each node and each key copy is an allocation of its own (malloc, so
// that tests can fail any one of them). Chains keep insertion order.
#ifndef KORVUN_HT_TABLE_H
#define KORVUN_HT_TABLE_H

#include <cstdint>
#include <memory>
#include <span>

#include "korvun/korvun.h"

struct ht_node {
    char *key;
    uint64_t value;
    ht_node *next;
};

struct ht_bucket {
    ht_node *head;
    ht_node *tail;
};

struct ht_table {
    int32_t size;
    int32_t capacity;
    // capacity ht_bucket follow
};

namespace korvun {

std::span<ht_bucket> buckets_of(ht_table &table) noexcept;
std::span<const ht_bucket> buckets_of(const ht_table &table) noexcept;

// The bucket rule's hash: djb2 from its seed over the key's bytes. Callers
// that build keys piece by piece can keep it as they go and pass it below.
uint64_t key_hash(const char *key) noexcept;

// The node holding key, or null; hash is key_hash(key).
const ht_node *find_key(const ht_table &table, const char *key, uint64_t hash) noexcept;

enum class InsertOutcome { added, present, out_of_memory };

// ht_insert with the three outcomes kept apart (and the same load message);
// hash is key_hash(key).
InsertOutcome insert_key(ht_table &table, const char *key, uint64_t hash, uint64_t value) noexcept;

// Frees every key copy, every node and the table; null does nothing.
void release_table(ht_table *table) noexcept;

struct TableRelease {
    void operator()(ht_table *table) const noexcept { release_table(table); }
};
using TablePtr = std::unique_ptr<ht_table, TableRelease>;

} // namespace korvun

#endif

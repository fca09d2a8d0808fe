// The string hash table: djb2 buckets (signed bytes, the engine's rule),
// chains in insertion order, first value wins. It never resizes: the caller
// picks the bucket count, and past a load of 0.75 every insertion says so on
// standard output so that an undersized table is visible in the logs.
#include "korvun/ht_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ixo/djb2.h"
#include "ixo/malloc_ptr.h"

namespace korvun {

namespace {

constexpr uint32_t kMaxCapacity = INT32_MAX; // the bucket count is a signed 32-bit field

size_t bucket_index(const ht_table &table, uint64_t hash) noexcept
{
    return static_cast<size_t>(hash % static_cast<uint64_t>(table.capacity));
}

// A node with its own copy of key, or null when either allocation fails.
ht_node *new_node(const char *key, uint64_t value) noexcept
{
    ixo::MallocPtr<ht_node> node(static_cast<ht_node *>(std::malloc(sizeof(ht_node))));
    if (!node) return nullptr;
    const size_t len = std::strlen(key);
    char *copy = static_cast<char *>(std::malloc(len + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, key, len + 1);
    *node = ht_node{copy, value, nullptr};
    return node.release();
}

void report_load(const ht_table &table) noexcept
{
    const auto load = static_cast<float>(static_cast<double>(table.size) / table.capacity);
    if (load >= 0.75f) std::printf("need to rehash!\n");
}

} // namespace

uint64_t key_hash(const char *key) noexcept
{
    uint64_t h = IXO_DJB2_SEED;
    for (const char *p = key; *p; ++p) h = djb2_step(h, *p);
    return h;
}

const ht_node *find_key(const ht_table &table, const char *key, uint64_t hash) noexcept
{
    const ht_bucket &bucket = buckets_of(table)[bucket_index(table, hash)];
    for (const ht_node *n = bucket.head; n; n = n->next)
        if (std::strcmp(n->key, key) == 0) return n;
    return nullptr;
}

std::span<ht_bucket> buckets_of(ht_table &table) noexcept
{
    return {reinterpret_cast<ht_bucket *>(&table + 1), static_cast<size_t>(table.capacity)};
}

std::span<const ht_bucket> buckets_of(const ht_table &table) noexcept
{
    return {reinterpret_cast<const ht_bucket *>(&table + 1), static_cast<size_t>(table.capacity)};
}

InsertOutcome insert_key(ht_table &table, const char *key, uint64_t hash, uint64_t value) noexcept
{
    InsertOutcome outcome = InsertOutcome::present;
    if (!find_key(table, key, hash)) {
        ht_bucket &bucket = buckets_of(table)[bucket_index(table, hash)];
        ht_node *node = new_node(key, value);
        if (!node) {
            outcome = InsertOutcome::out_of_memory;
        } else {
            if (bucket.tail)
                bucket.tail->next = node;
            else
                bucket.head = node;
            bucket.tail = node;
            table.size += 1;
            outcome = InsertOutcome::added;
        }
    }
    report_load(table);
    return outcome;
}

void release_table(ht_table *table) noexcept
{
    if (!table) return;
    for (ht_bucket &bucket : buckets_of(*table)) {
        for (ht_node *n = bucket.head; n;) {
            ht_node *next = n->next;
            std::free(n->key);
            std::free(n);
            n = next;
        }
    }
    std::free(table);
}

} // namespace korvun

extern "C" {

ht_table *ht_create(uint32_t capacity) noexcept
{
    if (capacity == 0 || capacity > korvun::kMaxCapacity) return nullptr;
    void *block = std::calloc(1, sizeof(ht_table) + size_t{capacity} * sizeof(ht_bucket));
    if (!block) return nullptr;
    auto *table = static_cast<ht_table *>(block);
    table->capacity = static_cast<int32_t>(capacity);
    return table;
}

bool ht_insert(ht_table *table, const char *key, uint64_t value) noexcept
{
    if (!table || !key) return false;
    return korvun::insert_key(*table, key, korvun::key_hash(key), value) == korvun::InsertOutcome::present;
}

bool ht_key_to_value(const ht_table *table, const char *key, uint64_t *value) noexcept
{
    if (!table || !key) return false;
    const ht_node *node = korvun::find_key(*table, key, korvun::key_hash(key));
    if (!node) return false;
    if (value) *value = node->value;
    return true;
}

int32_t ht_size(const ht_table *table) noexcept { return table ? table->size : 0; }

} // extern "C"

// The bytes a feature store holds, part by part: read from the store's arrays,
// tables and arena without changing them.
#include "footprint.h"

#include <cstring>

#include "feature_table.h"
#include "store_tables.h"

namespace {

// A khash table's buckets: keys, values and two flag bits per bucket.
template <typename Table> uint64_t khash_bytes(const Table *t, size_t key_and_value) noexcept
{
    const uint64_t buckets = t->n_buckets;
    return buckets * key_and_value + (buckets < 16 ? 1 : buckets / 16) * sizeof(khint32_t);
}

} // namespace

fstore_footprint fstore_measure_footprint(const fstore *store) noexcept
{
    fstore_footprint f{};
    f.arrays =
        uint64_t{store->capacity} * (sizeof *store->features + sizeof *store->values + sizeof *store->timestamps);
    f.feature_table = uint64_t{store->feature_table->n_buckets} * sizeof *store->feature_table->buckets;
    f.feature_buckets = store->feature_table->n_buckets;
    f.string_table = khash_bytes(store->string_table, sizeof(const char *));
    f.encpath_table = khash_bytes(store->encpath_table, sizeof(const char *) + sizeof(epdata));
    for (const arena_block *b = store->arena.head; b; b = b->next) {
        f.arena_blocks += sizeof *b + b->capacity;
        f.arena_used += b->used;
    }
    const kh_ixo_strings_t *t = store->string_table;
    for (khint_t i = 0; i < t->n_buckets; ++i)
        if (kh_exist(t, i)) f.arena_texts += std::strlen(t->keys[i]) + 1;
    f.texts = kh_size(t);
    return f;
}

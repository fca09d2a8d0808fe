// The feature table; see feature_table.h for its shape. Insertion follows
// khash's kh_put step for step (the same growth test, probe sequence and reuse
// of a removed bucket), so the table fills and grows as a khash table with
// the same hash and equality would, and answers alike.
#include "feature_table.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "store_tables.h"

namespace {

constexpr uint32_t kEmpty = 0;
constexpr uint32_t kRemoved = 0x80000000u;
constexpr uint32_t kMaxBuckets = 0x80000000u;

uint32_t upper_bound_of(uint32_t n_buckets) noexcept { return static_cast<uint32_t>(n_buckets * 0.77 + 0.5); }

// The bits above the index: the top bits of the full hash, which the first
// bucket does not depend on, as many as fit below the top bit.
uint32_t tag_of(uint64_t full_hash, uint32_t index_bits) noexcept
{
    const uint32_t width = 31 - index_bits;
    return width ? static_cast<uint32_t>(full_hash >> (64 - width)) << index_bits : 0;
}

// Probing state over one table: the mask is also the index field's.
struct Probe {
    uint32_t mask;
    uint32_t tag;
    uint32_t i;
    uint32_t step = 0;

    Probe(const feature_table *t, uint64_t full_hash) noexcept
        : mask(t->n_buckets - 1), tag(tag_of(full_hash, t->index_bits)), i(mix_hash(full_hash) & mask)
    {
    }
    void next() noexcept { i = (i + ++step) & mask; }
    // A removed bucket's tag field is the top bit, which no live tag has.
    bool tag_matches(uint32_t bucket) const noexcept { return (bucket & ~mask) == tag; }
    uint32_t index_in(uint32_t bucket) const noexcept { return (bucket & mask) - 1; }
};

} // namespace

feature_table *feature_table_new() noexcept
{
    return static_cast<feature_table *>(std::calloc(1, sizeof(feature_table)));
}

void feature_table_delete(feature_table *table) noexcept
{
    if (!table) return;
    std::free(table->buckets);
    std::free(table);
}

int32_t feature_table_find(const feature_table *table, const feature_hkey *const *features, uint64_t full_hash,
                           const char *leaf) noexcept
{
    if (table->n_buckets == 0) return -1;
    Probe p(table, full_hash);
    const uint32_t first = p.i;
    for (uint32_t b; (b = table->buckets[p.i]) != kEmpty;) {
        if (p.tag_matches(b)) {
            const uint32_t index = p.index_in(b);
            const feature_hkey *r = features[index];
            if (r->full_hash == full_hash && std::strcmp(r->leaf, leaf) == 0) return static_cast<int32_t>(index);
        }
        p.next();
        if (p.i == first) break;
    }
    return -1;
}

int feature_table_insert(feature_table *table, const feature_hkey *const *features, const feature_hkey *candidate,
                         uint32_t index, uint32_t *bucket) noexcept
{
    if (table->n_occupied >= table->upper_bound) {
        // Many removed buckets: rehash at the same size; else double.
        const uint32_t n = table->n_buckets;
        const uint32_t want = n > (table->size << 1) ? n - 1 : n + 1;
        if (feature_table_resize(table, features, want) != 0) return -1;
    }
    const uint32_t n = table->n_buckets;
    uint32_t *buckets = table->buckets;
    Probe p(table, candidate->full_hash);
    const auto holds_candidate = [&](uint32_t b) {
        return p.tag_matches(b) && feature_hkey_is_equal(features[p.index_in(b)], candidate);
    };
    uint32_t x = n, site = n;
    if (buckets[p.i] == kEmpty) {
        x = p.i;
    } else {
        const uint32_t last = p.i;
        while (buckets[p.i] != kEmpty && (buckets[p.i] == kRemoved || !holds_candidate(buckets[p.i]))) {
            if (buckets[p.i] == kRemoved) site = p.i;
            p.next();
            if (p.i == last) {
                x = site;
                break;
            }
        }
        if (x == n) x = buckets[p.i] == kEmpty && site != n ? site : p.i;
    }
    if (x == n) return -1; // every bucket live: unreachable under the growth bound
    if (buckets[x] == kEmpty)
        table->n_occupied += 1;
    else if (buckets[x] != kRemoved)
        return 0;
    buckets[x] = p.tag | (index + 1);
    table->size += 1;
    *bucket = x;
    return 1;
}

void feature_table_prefetch(const feature_table *table, uint64_t full_hash) noexcept
{
    if (table->n_buckets) __builtin_prefetch(&table->buckets[mix_hash(full_hash) & (table->n_buckets - 1)], 1);
}

void feature_table_remove(feature_table *table, uint32_t bucket) noexcept
{
    if (bucket >= table->n_buckets) return;
    const uint32_t b = table->buckets[bucket];
    if (b == kEmpty || b == kRemoved) return;
    table->buckets[bucket] = kRemoved;
    table->size -= 1;
}

int feature_table_resize(feature_table *table, const feature_hkey *const *features, uint32_t n_buckets) noexcept
{
    if (n_buckets > kMaxBuckets) return -1;
    const uint32_t n = std::bit_ceil(std::max(n_buckets, 4u));
    if (table->size >= upper_bound_of(n)) return 0;
    auto *fresh = static_cast<uint32_t *>(std::calloc(n, sizeof(uint32_t)));
    if (!fresh) return -1;
    feature_table rebuilt{n,    table->size, table->size, upper_bound_of(n), static_cast<uint32_t>(std::countr_zero(n)),
                          fresh};
    // The live features are features 0 to size - 1: reading them in index
    // order walks the records in the order the arena holds them. Their buckets
    // are scattered, so the bucket of a feature some way ahead is fetched
    // while this one is placed: on a table larger than the cache the misses
    // then overlap instead of following one another.
    const uint32_t size = table->size;
    for (uint32_t index = 0; index < size; ++index) {
        if (index + kFeatureTablePrefetchAhead < size)
            feature_table_prefetch(&rebuilt, features[index + kFeatureTablePrefetchAhead]->full_hash);
        Probe p(&rebuilt, features[index]->full_hash);
        while (fresh[p.i] != kEmpty) p.next();
        fresh[p.i] = p.tag | (index + 1);
    }
    std::free(table->buckets);
    *table = rebuilt;
    return 0;
}

// Store construction, deletion and growth of the three parallel arrays.
#include <cstdio>
#include <cstdlib>

#include "feature_table.h"
#include "hashes.h"
#include "store_tables.h"

namespace {

// Must stay above zero: create_feature grows a full store to twice its size, and doubling zero
// would never make room.
constexpr uint32_t kInitialCapacity = 16;

template <typename T> bool grow_array(T *&array, uint32_t entries) noexcept
{
    // A failed realloc leaves the old block alive, so array is overwritten only after the check.
    // Added entries are uninitialised; create_feature fills a slot in all three arrays before size
    // covers it.
    void *p = std::realloc(array, sizeof(T) * entries);
    if (!p) return false;
    array = static_cast<T *>(p);
    return true;
}

} // namespace

extern "C" {

fstore *ixo_feature_store_new(void) noexcept
{
    // Zeroed memory leaves members not yet made as null, which lets the failure path below hand a
    // half-built store to the delete function.
    auto *s = static_cast<fstore *>(std::calloc(1, sizeof(fstore)));
    if (s) {
        arena_init(&s->arena, IXO_ARENA_BLOCK_SIZE);
        s->generation = IXO_DJB2_SEED;
        s->capacity = kInitialCapacity;
        s->feature_table = feature_table_new();
        s->encpath_table = kh_init(ixo_encpaths);
        s->string_table = kh_init(ixo_strings);
        s->features = static_cast<feature_hkey **>(std::calloc(kInitialCapacity, sizeof(feature_hkey *)));
        s->values = static_cast<uint64_t *>(std::calloc(kInitialCapacity, sizeof(uint64_t)));
        s->timestamps = static_cast<uint64_t *>(std::calloc(kInitialCapacity, sizeof(uint64_t)));
        if (s->feature_table && s->encpath_table && s->string_table && s->features && s->values && s->timestamps)
            return s;
    }
    std::printf("ixo_feature_store_new failed. OOM?\n");
    ixo_feature_store_delete(s);
    return nullptr;
}

void ixo_feature_store_delete(fstore *store) noexcept
{
    if (!store) return;
    feature_table_delete(store->feature_table);
    kh_destroy(ixo_encpaths, store->encpath_table);
    kh_destroy(ixo_strings, store->string_table);
    std::free(store->features);
    std::free(store->values);
    std::free(store->timestamps);
    // Releases the records and interned texts together; destroying the khash tables freed only
    // their buckets, not the texts their keys point to.
    arena_destroy(&store->arena);
    std::free(store);
}

int feature_store_reserve(fstore *store, uint32_t n) noexcept
{
    // The largest of n, size and capacity wins, so a call never shrinks: at capacity 16, asking
    // for 10 keeps 16 and asking for 32 gives 32.
    uint32_t want = n;
    if (store->size > want) want = store->size;
    if (store->capacity > want) want = store->capacity;
    // Each array keeps a successful reallocation even when a later one fails.
    bool ok = grow_array(store->features, want);
    ok = ok && grow_array(store->values, want);
    ok = ok && grow_array(store->timestamps, want);
    if (!ok) {
        std::printf("Not enough memory to relocate feature vector\n");
        return 1;
    }
    // Raised only once all three arrays have want entries, since capacity bounds the index into
    // each of them.
    store->capacity = want;
    return 0;
}

} // extern "C"

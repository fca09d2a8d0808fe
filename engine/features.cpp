// Feature records: creation, identity and lookup by full hash and leaf.
//
// A record is one packed arena chunk (fixed fields, kind bytes, text pointers)
// that never changes after creation. Lookup is the decoder's per-leaf hot path:
// it allocates nothing and compares texts only when the full hashes agree.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "feature_create.h"
#include "feature_table.h"
#include "hashes.h"
#include "ixo_ctx.h"

namespace {

// Creates feature records and finds them again. Creation builds a candidate on the stack with
// interned texts, lets the feature table decide whether it is new, and only then copies it into
// the arena and appends it to the three parallel arrays. The table maps each record to its array
// index, which is what both creation and lookup return. Lookup walks the same table by hand, so
// its hash and probe order must stay in step with khash's.
constexpr size_t kRecordHeader = offsetof(feature_hkey, kinds);
constexpr size_t record_size(unsigned count) { return kRecordHeader + count * (1 + sizeof(const char *)); }
// count is a uint8_t, so 25 + 255 * 9 = 2320 bytes hold the largest record and the stack buffer
// cannot be overrun.
constexpr size_t kMaxRecordSize = record_size(UINT8_MAX);

// The text pointers start right after the last kind byte, so count must be set before this is
// called.
unsigned char *record_texts(feature_hkey *r) noexcept { return r->kinds + r->count; }

void store_text(feature_hkey *r, unsigned i, const char *text) noexcept
{
    std::memcpy(record_texts(r) + i * sizeof text, &text, sizeof text);
}

const char *intern_in_store(void *store, const char *text) noexcept
{
    return feature_store_intern_str(static_cast<fstore *>(store), text);
}

// The store's copy of text. The features of one row come one after another
// and share their encoding path and every entry, so the newest feature's text
// at the same place is tried first: when it is the same text it is the
// store's one copy, and hashing it and probing the string table are saved.
const char *intern_like(const char *newest, const char *text, TextInterner intern, void *state) noexcept
{
    if (newest && text && std::strcmp(newest, text) == 0) return newest;
    return intern(state, text);
}

} // namespace

int32_t create_feature(fstore *store, uint64_t full_hash, epdata *ep, const char *encoding_path, const char *leaf,
                       const feature_path *path, TextInterner intern, void *state) noexcept
{
    if (store->size == store->capacity) {
        if (store->size > UINT32_MAX / 2 || feature_store_reserve(store, store->size * 2) != 0) return -1;
    }
    if (!ep) return -1;

    feature_path newest{};
    if (store->size > 0) fp_unpack_feature_path(store->features[store->size - 1], &newest);
    alignas(8) unsigned char candidate_buf[kMaxRecordSize];
    const unsigned count = path ? path->count : 0;
    const size_t size = record_size(count);
    std::memset(candidate_buf, 0, size);
    auto *candidate = reinterpret_cast<feature_hkey *>(candidate_buf);
    candidate->full_hash = full_hash;
    candidate->count = static_cast<uint8_t>(count);
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t kind = path->kinds[i];
        candidate->kinds[i] = kind;
        if ((kind & IXO_KIND_ENCODING_MASK) == IXO_KIND_TEXT) {
            const char *text =
                intern_like(i < newest.count ? fp_text(&newest, i) : nullptr, fp_text(path, i), intern, state);
            if (!text) return -1;
            store_text(candidate, i, text);
        } else {
            std::printf("%s:%s,unknown encoding %u\n", encoding_path, leaf, kind & IXO_KIND_ENCODING_MASK);
        }
    }
    candidate->leaf = intern(state, leaf);
    if (!candidate->leaf) return -1;
    const char *newest_path = store->size > 0 ? store->features[store->size - 1]->encoding_path : nullptr;
    candidate->encoding_path = intern_like(newest_path, encoding_path, intern, state);
    if (!candidate->encoding_path) return -1;

    const uint32_t index = store->size;
    uint32_t bucket;
    if (feature_table_insert(store->feature_table, store->features, candidate, index, &bucket) <= 0)
        return -1; // no room to grow, or the feature exists
    auto *record = static_cast<feature_hkey *>(arena_malloc(&store->arena, static_cast<uint32_t>(size)));
    if (!record) {
        feature_table_remove(store->feature_table, bucket);
        return -1;
    }
    std::memcpy(static_cast<void *>(record), candidate_buf, size);

    store->features[index] = record;
    store->values[index] = UINT64_MAX;
    store->timestamps[index] = 0;
    store->size = index + 1;

    unsigned char le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(full_hash >> (8 * i));
    djb2_add(&store->generation, le, sizeof le);

    ep->features += 1;
    ep->last_changes |= 1;
    return static_cast<int32_t>(index);
}

extern "C" {

void fp_unpack_feature_path(const feature_hkey *record, feature_path *path) noexcept
{
    path->count = record->count;
    path->kinds = record->kinds;
    path->texts = reinterpret_cast<const char *const *>(record->kinds + record->count);
}

// This decides what counts as a duplicate in the feature table: kinds, entry texts and encoding
// path are not compared.
int feature_hkey_is_equal(const feature_hkey *a, const feature_hkey *b) noexcept
{
    return a->full_hash == b->full_hash && a->count == b->count && std::strcmp(a->leaf, b->leaf) == 0;
}

int32_t fstore_create_feature(fstore *store, uint64_t full_hash, epdata *ep, const char *encoding_path,
                              const char *leaf, const feature_path *path) noexcept
{
    return create_feature(store, full_hash, ep, encoding_path, leaf, path, intern_in_store, store);
}

int32_t ixo_find_feature_by_full_hash_and_leaf(ixo_ctx *ctx, uint64_t full_hash, const char *leaf) noexcept
{
    const fstore *s = ctx->store;
    return feature_table_find(s->feature_table, s->features, full_hash, leaf);
}

} // extern "C"

// Small helpers shared by the engine and decoder tests: owning pointers for
// contexts and stores, features made directly in a store with chosen entries,
// reading a feature's entries and texts back, and a reference djb2 chain
// written out independently of the engine's own.
#ifndef IXO_TEST_ENGINE_FIXTURES_H
#define IXO_TEST_ENGINE_FIXTURES_H

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/accessors.h"
#include "engine/fstore.h"
#include "engine/ixo_ctx.h"

namespace ixotest {

struct CtxDeleter {
    void operator()(ixo_ctx *ctx) const noexcept { ixo_delete_ctx(ctx); }
};
using CtxPtr = std::unique_ptr<ixo_ctx, CtxDeleter>;
inline CtxPtr new_ctx() { return CtxPtr(ixo_create_ctx()); }

struct StoreDeleter {
    void operator()(fstore *s) const noexcept { ixo_feature_store_delete(s); }
};
using StorePtr = std::unique_ptr<fstore, StoreDeleter>;
inline StorePtr new_store() { return StorePtr(ixo_feature_store_new()); }

// One feature path entry: its kind byte and its text.
struct Entry {
    uint8_t kind;
    std::string text;
    bool operator==(const Entry &) const = default;
};
inline Entry key_entry(std::string t) { return {IXO_KIND_KEY_ENTRY, std::move(t)}; }
inline Entry value_entry(std::string t) { return {IXO_KIND_VALUE_ENTRY, std::move(t)}; }
inline Entry container_entry(std::string t) { return {IXO_KIND_CONTAINER_ENTRY, std::move(t)}; }

// Creates a feature in the store (touching the path's record first) with the
// given entries; the texts handed over are temporaries, as the decoder's are.
inline int32_t add_feature(fstore *store, const std::string &path, const std::string &leaf, uint64_t full_hash,
                           const std::vector<Entry> &entries = {})
{
    std::vector<uint8_t> kinds;
    std::vector<const char *> texts;
    for (const Entry &e : entries) {
        kinds.push_back(e.kind);
        texts.push_back(e.text.c_str());
    }
    const feature_path fp{static_cast<uint8_t>(entries.size()), kinds.data(), texts.data()};
    epdata *ep = ixo_feature_store_touch_encpath_data(store, path.c_str());
    return fstore_create_feature(store, full_hash, ep, path.c_str(), leaf.c_str(), &fp);
}

// The stored entries of a feature; an entry without a text reads as "(null)".
inline std::vector<Entry> entries_of(const fstore *store, uint32_t index)
{
    feature_path fp;
    fp_unpack_feature_path(store->features[index], &fp);
    std::vector<Entry> out;
    for (unsigned i = 0; i < fp.count; ++i) {
        const char *t = fp_text(&fp, i);
        out.push_back({fp.kinds[i], t ? t : "(null)"});
    }
    return out;
}
inline std::vector<Entry> entries_of(const ixo_ctx *ctx, uint32_t index) { return entries_of(ctx->store, index); }

// One of the five feature texts, read through a buffer of ample size.
inline std::string text_of(ixo_ctx *ctx, uint32_t index, int32_t kind)
{
    std::vector<char> buf(1 << 16);
    const int32_t n = ixo_get_feature_string_property(ctx, index, kind, buf.data(), static_cast<uint32_t>(buf.size()));
    return n < 0 ? std::string("<error>") : std::string(buf.data(), static_cast<size_t>(n));
}
inline std::string flat_name(ixo_ctx *ctx, uint32_t index) { return text_of(ctx, index, IXO_TEXT_FLAT_NAME); }

inline std::vector<std::string> flat_names(ixo_ctx *ctx)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; i < ixo_num_features(ctx); ++i) out.push_back(flat_name(ctx, i));
    return out;
}

// Index of the feature with that flat name, or -1.
inline int32_t index_of(ixo_ctx *ctx, std::string_view name)
{
    for (uint32_t i = 0; i < ixo_num_features(ctx); ++i) {
        if (flat_name(ctx, i) == name) return static_cast<int32_t>(i);
    }
    return -1;
}

inline uint64_t value_at(const ixo_ctx *ctx, int32_t index) { return ctx->store->values[index]; }
inline uint64_t timestamp_at(const ixo_ctx *ctx, int32_t index) { return ctx->store->timestamps[index]; }

// djb2 from 5381 over the texts back to back, bytes taken as signed chars.
inline uint64_t djb2(std::initializer_list<std::string_view> texts, uint64_t h = 5381)
{
    for (std::string_view t : texts)
        for (char c : t) h = h * 33 ^ static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)));
    return h;
}

// djb2 from 5381 over the eight bytes of each full hash, least significant first.
inline uint64_t generation_of(std::initializer_list<uint64_t> full_hashes)
{
    uint64_t h = 5381;
    for (uint64_t fh : full_hashes) {
        for (int i = 0; i < 8; ++i) {
            const auto byte = static_cast<signed char>(static_cast<uint8_t>(fh >> (8 * i)));
            h = h * 33 ^ static_cast<uint64_t>(static_cast<int64_t>(byte));
        }
    }
    return h;
}

// The encoding paths of a store in iteration order.
inline std::vector<std::string> encpaths_in_order(fstore *store)
{
    std::vector<std::string> out;
    ixo_encpath_stats_iterate(store, &out, [](void *user, const char *path, epdata *) noexcept {
        static_cast<std::vector<std::string> *>(user)->push_back(path);
        return 0;
    });
    return out;
}

} // namespace ixotest

#endif

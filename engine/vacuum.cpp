// Rounds, vacuum and compaction.
//
// The vacuum selects full or unstable encoding paths (at most 1000, in the
// encoding-path table's bucket order), marks expired features and the features
// of selected paths, and, when anything goes, copies the survivors into a new
// store in their old order. The copy is all or nothing: a caller realigns its
// own per-feature data by the mask, so a mask must never claim a feature that
// is gone or drop one that stayed.
#include "vacuum.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "feature_create.h"
#include "feature_table.h"
#include "hashes.h"
#include "store_tables.h"

namespace {

struct Selection {
    int32_t count;
    const char *paths[IXO_VACUUM_MAX_PATHS];
    flattener_settings settings;
};

int select_path(void *user, const char *path, epdata *ep) noexcept
{
    auto *sel = static_cast<Selection *>(user);
    if (sel->count >= IXO_VACUUM_MAX_PATHS) {
        std::printf("too many encpaths to vacuum\n");
        return 0;
    }
    if (ep->features == 0) return 0;
    const flattener_settings &s = sel->settings;
    const bool full = s.delete_full_feature_buckets &&
                      (ep->features >= s.max_features_per_path || ep->features >= ep->features_limit);
    const uint32_t t = s.autoexclude_unstable_encpaths;
    const bool unstable = t != 0 && ixo_countbits(ep->last_changes) > t;
    if (full || unstable) sel->paths[sel->count++] = path;
    return 0;
}

inline khint_t hash_pointer(const char *p) noexcept { return mix_hash(reinterpret_cast<uintptr_t>(p)); }
inline bool same_pointer(const char *a, const char *b) noexcept { return a == b; }

} // namespace

KHASH_INIT(ixo_text_map, const char *, const char *, 1, hash_pointer, same_pointer)

namespace {

// Buckets for n entries without growing past the occupancy bound.
khint_t buckets_for(uint32_t n) noexcept { return static_cast<khint_t>(n / 0.77) + 1; }

// Interns texts of the source store into the target store, each distinct
// source text once: source texts are interned, so their address names them.
// The target's string table ends up exactly as interning every text would
// leave it; the map only saves the hashing and comparing, and without one
// (no memory for it) every text is simply interned.
struct TextTranslation {
    fstore *target;
    kh_ixo_text_map_t *map;

    static const char *intern(void *state, const char *text) noexcept
    {
        auto *t = static_cast<TextTranslation *>(state);
        if (!t->map) return feature_store_intern_str(t->target, text);
        khint_t k = kh_get(ixo_text_map, t->map, text);
        if (k != kh_end(t->map)) return kh_val(t->map, k);
        const char *copy = feature_store_intern_str(t->target, text);
        if (!copy) return nullptr;
        int ret;
        k = kh_put(ixo_text_map, t->map, text, &ret);
        if (ret >= 0) kh_val(t->map, k) = copy; // without room the text is just not remembered
        return copy;
    }
};

// Copies the masked features; returns how many of them could not be copied.
uint32_t copy_masked_features(fstore *source, fstore *target, const uint8_t *mask) noexcept
{
    const uint32_t n = source->size;
    uint32_t keep = 0;
    for (uint32_t i = 0; i < n; ++i) keep += mask[i] != 0;
    const uint64_t want = uint64_t{target->size} + keep;
    if (want > UINT32_MAX || feature_store_reserve(target, static_cast<uint32_t>(want)) != 0)
        std::printf("failed to pre-allocate new fstore\n");
    // Sizing the tables up front saves rehashing them as they fill; when it
    // cannot be done they grow as usual.
    if (want <= UINT32_MAX)
        feature_table_resize(target->feature_table, target->features, buckets_for(static_cast<uint32_t>(want)));
    const uint32_t texts = kh_size(source->string_table);
    kh_resize(ixo_strings, target->string_table, buckets_for(texts));
    TextTranslation translation{target, kh_init(ixo_text_map)};
    if (translation.map) kh_resize(ixo_text_map, translation.map, buckets_for(texts));

    // Features of one path come in runs: the target's record is looked up
    // once per run. Only touching a path adds one, so the record held stays
    // valid until the next lookup.
    const char *run_path = nullptr;
    epdata *ep = nullptr;
    uint32_t failed = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (i + kFeatureTablePrefetchAhead < n)
            feature_table_prefetch(target->feature_table, source->features[i + kFeatureTablePrefetchAhead]->full_hash);
        if (!mask[i]) continue;
        const feature_hkey *record = source->features[i];
        feature_path path;
        fp_unpack_feature_path(record, &path);
        if (record->encoding_path != run_path || !ep) {
            run_path = record->encoding_path;
            ep = ixo_feature_store_touch_encpath_data(target, run_path);
        }
        const int32_t j = create_feature(target, record->full_hash, ep, record->encoding_path, record->leaf, &path,
                                         TextTranslation::intern, &translation);
        if (j < 0) {
            ++failed;
            continue;
        }
        target->timestamps[j] = source->timestamps[i];
        target->values[j] = source->values[i];
    }
    kh_destroy(ixo_text_map, translation.map);
    return failed;
}

struct EpdataCopy {
    fstore *target;
    bool complete;
};

int copy_one_epdata(void *user, const char *path, epdata *ep) noexcept
{
    auto *copy = static_cast<EpdataCopy *>(user);
    epdata *dst = ixo_feature_store_touch_encpath_data(copy->target, path);
    if (!dst) {
        copy->complete = false;
        return 0;
    }
    dst->features_limit = ep->features_limit;
    dst->last_changes = ep->last_changes;
    return 0;
}

bool copy_epdata_state(fstore *source, fstore *target) noexcept
{
    EpdataCopy copy{target, true};
    ixo_encpath_stats_iterate(source, &copy, copy_one_epdata);
    return copy.complete;
}

// The replacement store with the survivors, the copied path states and the
// selected paths switched off; null when any part of it could not be made.
fstore *build_replacement(fstore *old, const uint8_t *mask, int32_t path_count, const char *const *paths) noexcept
{
    fstore *fresh = ixo_feature_store_new();
    if (!fresh) return nullptr;
    bool ok = copy_masked_features(old, fresh, mask) == 0 && copy_epdata_state(old, fresh);
    for (int32_t p = 0; ok && p < path_count; ++p) {
        epdata *ep = ixo_feature_store_touch_encpath_data(fresh, paths[p]);
        if (ep)
            ep->features_limit = 0;
        else
            ok = false;
    }
    if (ok) return fresh;
    ixo_feature_store_delete(fresh);
    return nullptr;
}

// Membership of an interned path text in the selection, by address. Features
// of one path tend to come in runs, so the last answer is kept.
class PathSet {
  public:
    PathSet(int32_t count, const char *const *paths) noexcept : count_(count > 0 ? count : 0)
    {
        std::copy(paths, paths + count_, sorted_);
        std::sort(sorted_, sorted_ + count_);
    }
    bool contains(const char *path) noexcept
    {
        if (path != last_) {
            last_ = path;
            last_found_ = std::binary_search(sorted_, sorted_ + count_, path);
        }
        return last_found_;
    }

  private:
    int32_t count_;
    const char *sorted_[IXO_VACUUM_MAX_PATHS];
    const char *last_ = nullptr;
    bool last_found_ = false;
};

} // namespace

extern "C" {

void ixo_new_round(ixo_ctx *ctx) noexcept
{
    if (!ctx) return;
    ctx->last_round_timestamp = ctx->last_message_timestamp;
    ctx->rounds += 1;
    ixo_encpath_stats_iterate(ctx->store, nullptr, [](void *, const char *, epdata *ep) noexcept {
        ep->last_changes = static_cast<uint16_t>(ep->last_changes << 1);
        return 0;
    });
}

void ixo_vacuum_ex(ixo_ctx *ctx, ixo_vacuum_ctx *result) noexcept
{
    if (!result) return;
    if (!ctx) {
        result->status = -1;
        return;
    }
    const flattener_settings &s = ctx->settings;
    if (s.feature_timeout == 0 && !s.delete_full_feature_buckets && s.autoexclude_unstable_encpaths == 0) {
        result->status = 0;
        return;
    }
    uint64_t threshold = 0;
    if (s.feature_timeout != 0 && ctx->last_message_timestamp > s.feature_timeout)
        threshold = ctx->last_message_timestamp - s.feature_timeout;

    Selection sel{};
    sel.settings = s;
    ixo_encpath_stats_iterate(ctx->store, &sel, select_path);
    ixo_cleanup_feature_store(ctx, threshold, sel.count, sel.paths, result);
}

int32_t ixo_vacuum(ixo_ctx *ctx) noexcept
{
    ixo_vacuum_ctx result{};
    ixo_vacuum_ex(ctx, &result);
    ixo_vacuum_ctx_free(&result);
    return result.status;
}

void ixo_vacuum_ctx_free(ixo_vacuum_ctx *result) noexcept
{
    if (!result) return;
    std::free(result->mask);
    result->mask = nullptr;
}

uint32_t ixo_cleanup_feature_store(ixo_ctx *ctx, uint64_t threshold, int32_t path_count, const char *const *paths,
                                   ixo_vacuum_ctx *result) noexcept
{
    if (!result) return 0;
    if (!ctx || (path_count > 0 && !paths) || path_count > IXO_VACUUM_MAX_PATHS) {
        result->status = -1;
        return 0;
    }
    fstore *old = ctx->store;
    const uint32_t n = old->size;
    auto *mask = static_cast<uint8_t *>(std::calloc(n ? n : 1, 1));
    if (!mask) {
        result->status = -1;
        return 0;
    }

    PathSet selected(path_count, paths);
    uint32_t expired = 0, removed = 0;
    for (uint32_t i = 0; i < n; ++i) {
        mask[i] = 1;
        if (old->timestamps[i] < threshold) {
            mask[i] = 0;
            ++expired;
            ++removed;
        } else if (selected.contains(old->features[i]->encoding_path)) {
            mask[i] = 0;
            ++removed;
        }
    }

    if (removed == 0) {
        result->mask = mask;
        result->mask_length = n;
        result->deleted_count = 0;
        result->status = 0;
        return 0;
    }

    fstore *fresh = build_replacement(old, mask, path_count, paths);
    if (!fresh) {
        std::free(mask);
        result->status = -1;
        return 0;
    }
    ixo_feature_store_delete(old);
    ctx->store = fresh;
    ctx->fstore_replaced += 1;
    ctx->encpath_autoremove += static_cast<uint64_t>(path_count);
    ctx->feature_timeout += expired;

    result->mask = mask;
    result->mask_length = n;
    result->deleted_count = removed;
    result->status = 0;
    return removed;
}

int ixo_feature_store_copy_features(fstore *source, fstore *target, const uint8_t *mask) noexcept
{
    if (!source || !target || !mask) return -1;
    copy_masked_features(source, target, mask);
    return 0;
}

void feature_store_copy_epdata_state(fstore *source, fstore *target) noexcept
{
    if (!source || !target) return;
    copy_epdata_state(source, target);
}

} // extern "C"

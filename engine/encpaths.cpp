// Encoding-path records: one epdata per path, kept inside the encoding-path
// table (so adding a path may move every record), with the path's feature
// count, its allowance and its 16-round history of feature creations.
#include "ixo_ctx.h"
#include "store_tables.h"

extern "C" {

epdata *ixo_feature_store_get_encpath_data(fstore *store, const char *path) noexcept
{
    if (!store || !path) return nullptr;
    kh_ixo_encpaths_t *t = store->encpath_table;
    khint_t bucket = kh_get(ixo_encpaths, t, path);
    return bucket == kh_end(t) ? nullptr : &kh_val(t, bucket);
}

epdata *ixo_feature_store_touch_encpath_data(fstore *store, const char *path) noexcept
{
    if (!store || !path) return nullptr;
    kh_ixo_encpaths_t *t = store->encpath_table;
    khint_t bucket = kh_get(ixo_encpaths, t, path);
    if (bucket != kh_end(t)) return &kh_val(t, bucket);
    const char *interned = feature_store_intern_str(store, path);
    if (!interned) return nullptr;
    int ret;
    bucket = kh_put(ixo_encpaths, t, interned, &ret);
    if (ret < 0) return nullptr;
    epdata &ep = kh_val(t, bucket);
    ep.features = 0;
    ep.features_limit = IXO_EPDATA_NO_LIMIT;
    ep.last_changes = 0;
    return &ep;
}

int ixo_check_epdata_limits(ixo_ctx *ctx, const epdata *ep) noexcept
{
    if (!ctx) return 1;
    const flattener_settings &s = ctx->settings;
    if (ctx->store->size >= s.max_features) return 1;
    if (!ep) return 0;
    if (ep->features >= s.max_features_per_path) return 1;
    if (ep->features >= ep->features_limit) return 1;
    return 0;
}

uint32_t ixo_encpath_number(ixo_ctx *ctx) noexcept { return ctx ? kh_size(ctx->store->encpath_table) : 0; }

void ixo_encpath_stats_iterate(fstore *store, void *user, ixo_encpath_visitor fn) noexcept
{
    if (!store || !fn) return;
    kh_ixo_encpaths_t *t = store->encpath_table;
    // The bucket count is read again after every call, as the visitor may act.
    for (khint_t i = kh_begin(t); i != kh_end(t); ++i) {
        if (kh_exist(t, i)) fn(user, kh_key(t, i), &kh_val(t, i));
    }
}

void ixo_format_u16_last_changes_bitset(uint16_t history, char out[17]) noexcept
{
    for (int i = 0; i < 16; ++i) out[i] = (history >> i) & 1 ? 'X' : '_';
    out[16] = '\0';
}

} // extern "C"

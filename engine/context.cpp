// The extraction context: lifecycle, settings and the simple getters.
#include "ixo_ctx.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr uint64_t kDefaultMaxFeatures = 1000000;
constexpr uint64_t kDefaultMaxFeaturesPerPath = 100000;

// A failed reservation is tolerated here and the store is returned anyway, whereas
// ixo_clear_features treats it as an error.
fstore *new_reserved_store() noexcept
{
    fstore *s = ixo_feature_store_new();
    if (s) feature_store_reserve(s, IXO_INITIAL_FEATURE_RESERVE);
    return s;
}

// Keys of ixo_configure, tried in this order.
using Setter = void (*)(flattener_settings &, int32_t);
// The setters capture nothing, so they convert to plain function pointers and the table can be
// constexpr.
struct ConfigKey {
    std::string_view name;
    Setter apply;
};
// Each setter decides what odd values become. The two limits sign-extend, so -1 is stored as
// 18446744073709551615; a negative timeout becomes 0; autoexclude_unstable_encpaths keeps the low
// byte, so 256 stores 0; the remaining flags store 0 or 1.
constexpr ConfigKey kConfigKeys[] = {
    {"max_features", [](flattener_settings &s, int32_t v) { s.max_features = static_cast<uint64_t>(int64_t{v}); }},
    {"max_features_per_path",
     [](flattener_settings &s, int32_t v) { s.max_features_per_path = static_cast<uint64_t>(int64_t{v}); }},
    {"feature_timeout", [](flattener_settings &s, int32_t v) { s.feature_timeout = v < 0 ? 0 : uint64_t(v); }},
    {"autoexclude_unstable_encpaths",
     [](flattener_settings &s, int32_t v) { s.autoexclude_unstable_encpaths = static_cast<uint8_t>(v & 0xFF); }},
    {"implicit_keys", [](flattener_settings &s, int32_t v) { s.implicit_keys = v != 0; }},
    {"float_features", [](flattener_settings &s, int32_t v) { s.float_features = v != 0; }},
    {"bool_features", [](flattener_settings &s, int32_t v) { s.bool_features = v != 0; }},
    {"delete_full_feature_buckets", [](flattener_settings &s, int32_t v) { s.delete_full_feature_buckets = v != 0; }},
};

} // namespace

extern "C" {

ixo_ctx *ixo_create_ctx(void) noexcept
{
    // calloc starts the counters and timestamps at zero; only the settings and the store need
    // setting up afterwards.
    auto *ctx = static_cast<ixo_ctx *>(std::calloc(1, sizeof(ixo_ctx)));
    if (!ctx) return nullptr;
    flattener_settings_defaults(&ctx->settings);
    ctx->store = new_reserved_store();
    // No context is returned without a store: the getters dereference ctx->store after testing ctx
    // alone.
    if (!ctx->store) {
        std::free(ctx);
        return nullptr;
    }
    return ctx;
}

void ixo_delete_ctx(ixo_ctx *ctx) noexcept
{
    if (!ctx) return;
    ixo_feature_store_delete(ctx->store);
    std::free(ctx);
}

// Settings, rounds and timestamps in the context survive; feature indexes and array pointers taken
// from the old store do not. Returns 0 on success or for a null context, 1 when memory runs out.
int ixo_clear_features(ixo_ctx *ctx) noexcept
{
    if (!ctx) return 0;
    // Build the replacement first: on failure the old store stays in use.
    fstore *fresh = ixo_feature_store_new();
    if (!fresh) return 1;
    if (feature_store_reserve(fresh, IXO_INITIAL_FEATURE_RESERVE) != 0) {
        ixo_feature_store_delete(fresh);
        return 1;
    }
    ixo_feature_store_delete(ctx->store);
    ctx->store = fresh;
    return 0;
}

void flattener_settings_defaults(flattener_settings *settings) noexcept
{
    // Settings not assigned below start at 0, including fields added later.
    std::memset(settings, 0, sizeof *settings);
    settings->max_features = kDefaultMaxFeatures;
    settings->max_features_per_path = kDefaultMaxFeaturesPerPath;
    settings->delete_full_feature_buckets = 1;
}

int ixo_configure(ixo_ctx *ctx, const char *key, int32_t value) noexcept
{
    if (!ctx || !key) return -1;
    for (const ConfigKey &k : kConfigKeys) {
        // Compares the whole text, so "max_features" does not match "max_features_per_path". A
        // known key succeeds whatever the value.
        if (k.name == key) {
            k.apply(ctx->settings, value);
            return 0;
        }
    }
    return -1;
}

int ixo_set_max_features_total(ixo_ctx *ctx, int32_t n) noexcept
{
    // Negative limits are refused here, unlike the "max_features" key of ixo_configure, which
    // stores them sign-extended.
    if (!ctx || n < 0) return -1;
    ctx->settings.max_features = static_cast<uint64_t>(n);
    return 0;
}

int ixo_set_max_features_per_path(ixo_ctx *ctx, int32_t n) noexcept
{
    if (!ctx || n < 0) return -1;
    ctx->settings.max_features_per_path = static_cast<uint64_t>(n);
    return 0;
}

uint64_t ixo_last_collection_id(ixo_ctx *ctx) noexcept { return ctx ? ctx->last_collection_id : 0; }
uint64_t ixo_last_message_timestamp(ixo_ctx *ctx) noexcept { return ctx ? ctx->last_message_timestamp : 0; }
uint64_t ixo_last_round_timestamp(ixo_ctx *ctx) noexcept { return ctx ? ctx->last_round_timestamp : 0; }
uint64_t ixo_round_duration(ixo_ctx *ctx) noexcept
{
    // Unsigned subtraction, meaningful while the message timestamp is not behind the round's: 1500
    // - 1000 gives 500.
    return ctx ? ctx->last_message_timestamp - ctx->last_round_timestamp : 0;
}
uint64_t ixo_rounds(ixo_ctx *ctx) noexcept { return ctx ? ctx->rounds : 0; }
uint32_t ixo_num_features(ixo_ctx *ctx) noexcept { return ctx ? ctx->store->size : 0; }

// Releases malloc memory handed to callers, such as the result of ixo_get_flat_counters_packed,
// with the library's own allocator. Store arrays must not be passed here.
void ixo_free(void *p) noexcept { std::free(p); }

// Only reports and returns, so the caller continues after a failed check. Null texts are replaced
// because passing null to %s is undefined.
void ixo_assert_failed(const char *condition, const char *file, int32_t line) noexcept
{
    std::fprintf(stderr, "IXO check failed: %s on %s:%d\n", condition ? condition : "(null)", file ? file : "(null)",
                 line);
}

} // extern "C"

// The two operator reports on standard output: context counters, and one
// block per encoding path in the table's bucket order.
#include <cstdio>

#include "accessors.h"

extern "C" {

void ixo_print_stats(ixo_ctx *ctx) noexcept
{
    if (!ctx) {
        std::printf("NULL!\n");
        return;
    }
    // 64-bit counters are shown as their low 32 bits.
    auto low = [](uint64_t v) { return static_cast<unsigned>(v); };
    std::printf("total messages processed(ctx): %u\n", low(ctx->messages_decoded));
    std::printf("rounds: %u\n", low(ctx->rounds));
    std::printf("replaced_fstore: %u\n", low(ctx->fstore_replaced));
    std::printf("internal_errors: %u\n", low(ctx->internal_errors));
    std::printf("unnamed_fields: %u\n", low(ctx->unnamed_fields));
    std::printf("feature_timeout: %u\n", low(ctx->feature_timeout));
    std::printf("encpath_autoremove: %u\n", low(ctx->encpath_autoremove));
    std::printf("unknown_structures: %u\n", low(ctx->unknown_structures));
    std::printf("total features: %u\n", ctx->store->size);
    std::printf("total interned strings: %u\n", ixo_feature_store_strings_count(ctx->store));
}

void ixo_print_encpath_stats(ixo_ctx *ctx) noexcept
{
    if (!ctx) return;
    std::printf("total encoding paths: %u\n", ixo_encpath_number(ctx));
    ixo_encpath_stats_iterate(ctx->store, nullptr, [](void *, const char *path, epdata *ep) noexcept {
        char history[17];
        ixo_format_u16_last_changes_bitset(ep->last_changes, history);
        std::printf("  %s\n", path);
        std::printf("    features: %d\n", static_cast<int>(ep->features));
        std::printf("    last_changes(X/_): %s\n", history);
        return 0;
    });
}

} // extern "C"

// Creation, release and the plain getters of a flat-counter context. Every
// allocation goes through malloc/calloc so that a failure at any one of them
// can be injected; a failed creation frees what it already had.
#include <cstddef>
#include <new>

#include "korvun/context.h"

extern "C" {

korvun_ctx *korvun_create_memory_ctx(uint32_t capacity) noexcept
{
    korvun::TablePtr names(ht_create(capacity));
    if (!names) return nullptr; // also refuses 0 and sizes the table cannot hold
    ixo::MallocPtr<uint64_t> counters(
        static_cast<uint64_t *>(std::calloc(size_t{capacity} + KORVUN_FIRST_VALUE_WORD, sizeof(uint64_t))));
    ixo::MallocPtr<unsigned char> metadata(static_cast<unsigned char *>(
        std::calloc(1, sizeof(korvun_metadata_header) + size_t{capacity} * sizeof(korvun_counter_entry))));
    void *storage = std::malloc(sizeof(korvun_ctx));
    if (!counters || !metadata || !storage) {
        std::free(storage);
        return nullptr;
    }
    return new (storage) korvun_ctx{capacity, 0, 0, std::move(names), std::move(counters), std::move(metadata)};
}

void korvun_delete_ctx(korvun_ctx *ctx) noexcept
{
    if (!ctx) return;
    ctx->~korvun_ctx();
    std::free(ctx);
}

uint64_t *korvun_get_flat_counters(korvun_ctx *ctx) noexcept { return ctx ? ctx->flat_counters.get() : nullptr; }

void *korvun_get_counters_metadata(korvun_ctx *ctx) noexcept { return ctx ? ctx->metadata.get() : nullptr; }

uint32_t korvun_last_collection_id(const korvun_ctx *ctx) noexcept { return ctx ? ctx->last_collection_id : 0; }

uint64_t korvun_last_message_timestamp(const korvun_ctx *ctx) noexcept { return ctx ? ctx->last_message_timestamp : 0; }

} // extern "C"

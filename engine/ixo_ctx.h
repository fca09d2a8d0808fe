/* The extraction context: the root object of the engine.
 *
 * It holds the running counters that the decoder and the vacuum keep, the
 * timestamps of the last message and of the last round, the settings, and the
 * one feature store it owns. The caller owns the context (ixo_create_ctx /
 * ixo_delete_ctx). Every operation accepts a null context and then does
 * nothing (getters return 0). Not thread-safe: one thread at a time. */
#ifndef IXO_CTX_H
#define IXO_CTX_H

#include "fstore.h"
#include "ixo/c_api.h"
#include <stdint.h>

IXO_BEGIN_DECLS

/* A name filter: check_fn(name, check_arg) == -1 rejects, anything else
 * accepts; an empty filter (null check_fn) accepts everything. The context
 * does not own check_arg. */
typedef int32_t (*ixo_check_fn)(const char *name, void *arg);
typedef struct ixo_filter {
    ixo_check_fn check_fn;
    void *check_arg;
} ixo_filter;

typedef struct flattener_settings {
    uint64_t max_features;
    uint64_t max_features_per_path;
    uint8_t float_features;
    uint8_t bool_features;
    uint8_t implicit_keys; /* stored only; nothing depends on it */
    uint8_t delete_full_feature_buckets;
    uint8_t autoexclude_unstable_encpaths;
    uint64_t feature_timeout; /* age after which a feature expires; 0 = never */
    ixo_filter encoding_path_filter;
    ixo_filter feature_key_filter;
} flattener_settings;

struct ixo_ctx {
    uint64_t messages_decoded;
    uint64_t internal_errors;
    uint64_t unnamed_fields;
    uint64_t unknown_structures;
    uint64_t last_collection_id;
    uint64_t last_message_timestamp;
    uint64_t last_round_timestamp;
    uint64_t feature_timeout; /* features expired by the vacuum (a counter) */
    uint64_t encpath_autoremove;
    uint64_t fstore_replaced;
    uint64_t rounds;
    flattener_settings settings;
    fstore *store; /* owned; replaced whole by clear and compaction */
};

/* Room reserved in a new or cleared store. */
#define IXO_INITIAL_FEATURE_RESERVE 16384u

IXO_API ixo_ctx *ixo_create_ctx(void) IXO_NOEXCEPT;
IXO_API void ixo_delete_ctx(ixo_ctx *ctx) IXO_NOEXCEPT;
/* Replaces the store by an empty one: 0 on success, 1 when the new store could
 * not be made (the old one then stays, untouched). */
IXO_API int ixo_clear_features(ixo_ctx *ctx) IXO_NOEXCEPT;
IXO_API void flattener_settings_defaults(flattener_settings *settings) IXO_NOEXCEPT;

/* 0 when the key was applied; -1 for a null ctx or key, or an unknown key. */
IXO_API int ixo_configure(ixo_ctx *ctx, const char *key, int32_t value) IXO_NOEXCEPT;
IXO_API int ixo_set_max_features_total(ixo_ctx *ctx, int32_t n) IXO_NOEXCEPT;
IXO_API int ixo_set_max_features_per_path(ixo_ctx *ctx, int32_t n) IXO_NOEXCEPT;

IXO_API uint64_t ixo_last_collection_id(ixo_ctx *ctx) IXO_NOEXCEPT;
IXO_API uint64_t ixo_last_message_timestamp(ixo_ctx *ctx) IXO_NOEXCEPT;
IXO_API uint64_t ixo_last_round_timestamp(ixo_ctx *ctx) IXO_NOEXCEPT;
IXO_API uint64_t ixo_round_duration(ixo_ctx *ctx) IXO_NOEXCEPT;
IXO_API uint64_t ixo_rounds(ixo_ctx *ctx) IXO_NOEXCEPT;
IXO_API uint32_t ixo_num_features(ixo_ctx *ctx) IXO_NOEXCEPT;

/* Releases a block the engine allocated for the caller; null does nothing. */
IXO_API void ixo_free(void *p) IXO_NOEXCEPT;
/* Writes "IXO check failed: ..." to standard error and returns. */
IXO_API void ixo_assert_failed(const char *condition, const char *file, int32_t line) IXO_NOEXCEPT;

IXO_END_DECLS

#endif

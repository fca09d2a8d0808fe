/* Rounds, vacuum and compaction.
 *
 * A round ages every encoding path's change history. The vacuum removes
 * expired features and switches off full or unstable encoding paths; since a
 * store never deletes in place, removal copies the survivors into a new store
 * under dense new indices and reports, by old index, which features survived.
 * The replacement is built completely before the old store goes: when it
 * cannot be built, nothing is removed and the old store stays. */
#ifndef IXO_VACUUM_H
#define IXO_VACUUM_H

#include "ixo_ctx.h"
#include <stdint.h>

IXO_BEGIN_DECLS

/* Filled by the vacuum; the caller zeroes it first and releases the mask with
 * ixo_vacuum_ctx_free. */
typedef struct ixo_vacuum_ctx {
    uint8_t *mask;          /* by old index: 1 kept, 0 removed */
    int32_t status;         /* 0 success (also when nothing was done), -1 failure */
    uint32_t mask_length;   /* feature count before the vacuum */
    uint32_t deleted_count; /* features removed */
} ixo_vacuum_ctx;

/* Most encoding paths one vacuum switches off. */
#define IXO_VACUUM_MAX_PATHS 1000

IXO_API void ixo_new_round(ixo_ctx *ctx) IXO_NOEXCEPT;
IXO_API void ixo_vacuum_ex(ixo_ctx *ctx, ixo_vacuum_ctx *result) IXO_NOEXCEPT;
IXO_API int32_t ixo_vacuum(ixo_ctx *ctx) IXO_NOEXCEPT;
IXO_API void ixo_vacuum_ctx_free(ixo_vacuum_ctx *result) IXO_NOEXCEPT;
/* Removes features older than threshold and every feature of the given paths
 * (interned texts of the current store), switching those paths off. Returns
 * the number removed. */
IXO_API uint32_t ixo_cleanup_feature_store(ixo_ctx *ctx, uint64_t threshold, int32_t path_count,
                                           const char *const *paths, ixo_vacuum_ctx *result) IXO_NOEXCEPT;
/* Copies every feature whose mask byte is not 0; 0, or -1 for a null argument. */
IXO_API int ixo_feature_store_copy_features(fstore *source, fstore *target, const uint8_t *mask) IXO_NOEXCEPT;
IXO_API void feature_store_copy_epdata_state(fstore *source, fstore *target) IXO_NOEXCEPT;

IXO_END_DECLS

#endif

/* Reading and writing features by index, and the two text reports.
 *
 * A feature index is valid from 0 to the feature count - 1 until the store is
 * replaced. Array pointers returned here are views into the store: they move
 * when the arrays grow and die with the store. */
#ifndef IXO_ACCESSORS_H
#define IXO_ACCESSORS_H

#include "ixo_ctx.h"
#include <stdint.h>

IXO_BEGIN_DECLS

/* Property kinds of ixo_get_feature_string_property. */
enum ixo_feature_text {
    IXO_TEXT_FLAT_NAME = 1,
    IXO_TEXT_ENCODING_PATH = 2,
    IXO_TEXT_KEY_VALUE_PATH = 3,
    IXO_TEXT_LEAF_PATH = 4,
    IXO_TEXT_LEAF = 5,
};

/* Writes the text NUL-terminated into buf and returns the bytes written
 * (terminator not counted); -1 for a null ctx, an index out of range, an
 * unknown kind or a buffer with no room. A text that does not fit is cut at a
 * UTF-8 character boundary. */
IXO_API int32_t ixo_get_feature_string_property(ixo_ctx *ctx, uint32_t index, int32_t kind, char *buf,
                                                uint32_t size) IXO_NOEXCEPT;
IXO_API int32_t ixo_get_feature_flat_name(ixo_ctx *ctx, uint32_t index, char *buf, uint32_t size) IXO_NOEXCEPT;

IXO_API int ixo_get_counter(ixo_ctx *ctx, int32_t index, uint64_t *out) IXO_NOEXCEPT;
IXO_API int ixo_set_counter(ixo_ctx *ctx, int32_t index, uint64_t value, uint64_t timestamp) IXO_NOEXCEPT;
IXO_API uint64_t ixo_get_feature_hash(ixo_ctx *ctx, int32_t index) IXO_NOEXCEPT;
IXO_API uint64_t ixo_get_generation(ixo_ctx *ctx) IXO_NOEXCEPT;
IXO_API uint64_t *ixo_flat_counters(ixo_ctx *ctx) IXO_NOEXCEPT;
IXO_API uint64_t *ixo_feature_timestamps(ixo_ctx *ctx) IXO_NOEXCEPT;
/* count + 1 words: the count, then the values; release with ixo_free. */
IXO_API uint64_t *ixo_get_flat_counters_packed(ixo_ctx *ctx) IXO_NOEXCEPT;

IXO_API void ixo_print_stats(ixo_ctx *ctx) IXO_NOEXCEPT;
IXO_API void ixo_print_encpath_stats(ixo_ctx *ctx) IXO_NOEXCEPT;

IXO_END_DECLS

#endif

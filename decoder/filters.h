/* Name filters: the encoding-path filter is asked once per message about its
 * encoding path, the feature-key filter about every key name and every mapped
 * leaf that would become a tag. The filter record itself is part of the
 * context's settings (engine/ixo_ctx.h). */
#ifndef IXO_FILTERS_H
#define IXO_FILTERS_H

#include "engine/ixo_ctx.h"
#include <stdint.h>

IXO_BEGIN_DECLS

#define IXO_FILTER_REJECT (-1)

/* 0 after storing the filter; -1 for a null ctx. A null check_fn empties it. */
IXO_API int ixo_set_encoding_path_filter(ixo_ctx *ctx, ixo_check_fn check_fn, void *check_arg) IXO_NOEXCEPT;
IXO_API int ixo_set_feature_key_filter(ixo_ctx *ctx, ixo_check_fn check_fn, void *check_arg) IXO_NOEXCEPT;
/* check_fn's result unchanged; 0 (accept) for an empty filter or a null name. */
IXO_API int32_t ixo_checkfilter(const ixo_filter *filter, const char *name) IXO_NOEXCEPT;

IXO_END_DECLS

#endif

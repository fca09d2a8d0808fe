// Name filters: plain function pointers with an opaque argument, consulted by
// the decoder. -1 rejects; every other result accepts.
#include "decoder/filters.h"

extern "C" {

int ixo_set_encoding_path_filter(ixo_ctx *ctx, ixo_check_fn check_fn, void *check_arg) noexcept
{
    if (!ctx) return -1;
    ctx->settings.encoding_path_filter = ixo_filter{check_fn, check_arg};
    return 0;
}

int ixo_set_feature_key_filter(ixo_ctx *ctx, ixo_check_fn check_fn, void *check_arg) noexcept
{
    if (!ctx) return -1;
    ctx->settings.feature_key_filter = ixo_filter{check_fn, check_arg};
    return 0;
}

int32_t ixo_checkfilter(const ixo_filter *filter, const char *name) noexcept
{
    if (!filter || !filter->check_fn || !name) return 0;
    return filter->check_fn(name, filter->check_arg);
}

} // extern "C"

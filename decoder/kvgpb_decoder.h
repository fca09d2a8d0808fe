/* The key-value telemetry decoder: one packed telemetry.Telemetry message in,
 * feature values and timestamps in the context's store out.
 *
 * Each numeric leaf of each row becomes a feature identified by the encoding
 * path, the row's tags (keys and mapped leaves), the enclosing containers and
 * the leaf's name. The bytes are walked where they lie (messages the walk
 * leaves to protobuf-c are unpacked instead); the call keeps no state of its
 * own, its copies live in a per-call arena released on return. Runs on the
 * caller's thread; filters are called synchronously from inside it. */
#ifndef IXO_KVGPB_DECODER_H
#define IXO_KVGPB_DECODER_H

#include "engine/ixo_ctx.h"
#include <stdint.h>

IXO_BEGIN_DECLS

/* A negative length is a message that does not unpack: the buffer is not read. */
IXO_API void ixo_kvgpb_decode(ixo_ctx *ctx, int32_t length, const uint8_t *buffer) IXO_NOEXCEPT;

IXO_END_DECLS

#endif

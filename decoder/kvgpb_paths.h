// The two ways ixo_kvgpb_decode takes a message, each callable alone for the
// differential fuzz target, the tests and the benchmarks (internal, hidden:
// the exported interface is kvgpb_decoder.h alone).
//
// The wire walk (kvgpb_wire.cpp) is the normal path: it reads the packed
// bytes where they are. The unpacked path (kvgpb_decoder.cpp) has protobuf-c
// build the message tree in a per-call arena and walks that; it is the
// reference the wire walk must equal, and it takes every message the wire
// walk declines (telemetry/wire_walker.h lists them). Both are the one walk
// of kvgpb_walk.h.
#ifndef IXO_KVGPB_PATHS_H
#define IXO_KVGPB_PATHS_H

#include <cstdint>

#include "engine/ixo_ctx.h"

namespace ixo_kvgpb {

// Decodes through protobuf-c. ctx must not be null.
void decode_unpacked(ixo_ctx *ctx, int32_t length, const uint8_t *buffer) noexcept;

// Decodes by walking the bytes; false, before anything is changed or any
// filter is asked, when the message is one the walk leaves to protobuf-c.
// ctx must not be null.
bool decode_wire(ixo_ctx *ctx, int32_t length, const uint8_t *buffer) noexcept;

} // namespace ixo_kvgpb

#endif

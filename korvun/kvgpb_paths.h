// The two ways korvun_kvgpb_decode takes a message, each callable alone for
// the differential fuzz target, the tests and the benchmarks (internal,
// hidden: the library exports korvun.h alone).
//
// The wire walk (kvgpb_wire.cpp) is the normal path: it reads the packed
// bytes where they are. The unpacked path (kvgpb_decode.cpp) has protobuf-c
// build the message tree and walks that; it is the reference the wire walk
// must equal, and it takes every message the wire walk declines
// (telemetry/wire_walker.h lists them).
#ifndef KORVUN_KVGPB_PATHS_H
#define KORVUN_KVGPB_PATHS_H

#include <cstdint>

#include "korvun/korvun.h"

namespace korvun {

// Decodes through protobuf-c. ctx must not be null.
void decode_unpacked(korvun_ctx *ctx, int32_t length, const uint8_t *bytes) noexcept;

// Decodes by walking the bytes; false, before anything is changed, when the
// message is one the walk leaves to protobuf-c. ctx must not be null.
bool decode_wire(korvun_ctx *ctx, int32_t length, const uint8_t *bytes) noexcept;

} // namespace korvun

#endif

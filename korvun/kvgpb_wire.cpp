// The wire walk of korvun_kvgpb_decode: the naming walk (name_walk.h) over
// the packed bytes (telemetry/wire_tree.h), for every message the walker
// takes; the unpacked path (kvgpb_decode.cpp) takes the others. The
// differential fuzz target holds the two against each other.
#include "korvun/kvgpb_paths.h"
#include "korvun/name_walk.h"
#include "telemetry/wire_tree.h"

bool korvun::decode_wire(korvun_ctx *ctx, int32_t length, const uint8_t *bytes) noexcept
{
    return telemetry_tree::with_wire_tree(
        length, bytes, [ctx](const telemetry_tree::WireTree &tree) noexcept { name_message(*ctx, tree); });
}

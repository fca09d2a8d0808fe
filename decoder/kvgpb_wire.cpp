// The wire walk of ixo_kvgpb_decode: the feature walk (kvgpb_walk.h) over the
// packed bytes (telemetry/wire_tree.h), for every message the walker takes;
// the unpacked path (kvgpb_decoder.cpp) takes the others.
#include "decoder/kvgpb_paths.h"
#include "decoder/kvgpb_walk.h"
#include "engine/arena.h"
#include "telemetry/wire_tree.h"

namespace {

// The wire tree as a type of this file's own, so that the walk's
// instantiation is local to the file and the compiler folds its steps into
// the loop over a node's children as it does for the file's own functions.
struct LocalWireTree : telemetry_tree::WireTree {};

} // namespace

bool ixo_kvgpb::decode_wire(ixo_ctx *ctx, int32_t length, const uint8_t *buffer) noexcept
{
    return telemetry_tree::with_wire_tree(length, buffer, [ctx](const telemetry_tree::WireTree &tree) noexcept {
        ctx->messages_decoded += 1;
        arena message_arena;
        arena_init(&message_arena, IXO_ARENA_BLOCK_SIZE);
        const LocalWireTree local{tree};
        FeatureWalk<LocalWireTree>(ctx, local, message_arena).run();
        arena_destroy(&message_arena);
    });
}

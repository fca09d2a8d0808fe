// The key-value telemetry decoder, and its unpacked path.
//
// ixo_kvgpb_decode takes a message through the wire walk (kvgpb_wire.cpp),
// or through this file's path when the walk declines it (kvgpb_paths.h).
// This path unpacks the message into a per-call arena and walks the tree; it
// is the reference that the wire walk reproduces, and both are the one walk
// of kvgpb_walk.h.
#include "decoder/kvgpb_decoder.h"

#include "decoder/kvgpb_paths.h"
#include "decoder/kvgpb_walk.h"
#include "engine/arena.h"
#include "telemetry/message_tree.h"
#include "telemetry/unpacked_tree.h"

namespace {

// The protobuf runtime allocates the whole message from the arena. Lengths are
// rounded so that every structure it builds there is aligned.
void *arena_alloc_for_protobuf(void *data, size_t size) noexcept
{
    const size_t rounded = (size + 7) & ~size_t{7};
    if (rounded > UINT32_MAX || rounded < size) return nullptr;
    return arena_malloc(static_cast<arena *>(data), static_cast<uint32_t>(rounded));
}
void arena_free_for_protobuf(void *, void *) noexcept {}

} // namespace

void ixo_kvgpb::decode_unpacked(ixo_ctx *ctx, int32_t length, const uint8_t *buffer) noexcept
{
    ctx->messages_decoded += 1;

    arena message_arena;
    arena_init(&message_arena, IXO_ARENA_BLOCK_SIZE);
    ProtobufCAllocator allocator{arena_alloc_for_protobuf, arena_free_for_protobuf, &message_arena};
    if (const Telemetry__Telemetry *msg = telemetry_tree::unpack_message(length, buffer, &allocator)) {
        const telemetry_tree::UnpackedTree tree{*msg};
        FeatureWalk<telemetry_tree::UnpackedTree>(ctx, tree, message_arena).run();
    }
    // Everything the runtime built lives in the arena: releasing the arena
    // releases the message without walking it.
    arena_destroy(&message_arena);
}

extern "C" void ixo_kvgpb_decode(ixo_ctx *ctx, int32_t length, const uint8_t *buffer) noexcept
{
    telemetry_tree::decode_message<ixo_kvgpb::decode_wire, ixo_kvgpb::decode_unpacked>(ctx, length, buffer);
}

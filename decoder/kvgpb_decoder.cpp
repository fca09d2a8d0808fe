// The key-value telemetry decoder, and its unpacked path.
//
// ixo_kvgpb_decode takes a message through the wire walk (kvgpb_wire.cpp),
// or through this file's path when the walk declines it (kvgpb_paths.h).
// This path unpacks the message into a per-call arena and walks the tree; it
// is the reference that the wire walk reproduces, and both are the one walk
// of kvgpb_walk.h.
#include "kvgpb_decoder.h"

#include <cstdio>
#include <string_view>

#include "../engine/arena.h"
#include "kvgpb_paths.h"
#include "kvgpb_walk.h"
#include "telemetry.pb-c.h"
#include "telemetry_limits.h"
#include "wire_walker.h"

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

// The unpacked message as the feature walk reads it. Its strings are never
// null (protobuf-c gives a missing one as the empty string), so every text it
// gives is a whole C string already.
struct UnpackedTree {
    using Node = Telemetry__TelemetryField;
    static constexpr bool kCStrings = true;
    const Telemetry__Telemetry &message;

    std::string_view encoding_path() const noexcept { return message.encoding_path; }
    template <typename Fn> void each_row(Fn &&fn) const
    {
        for (size_t r = 0; r < message.n_data_gpbkv; ++r) fn(*message.data_gpbkv[r]);
    }
    template <typename Fn> void each_child(const Node &node, Fn &&fn) const
    {
        for (size_t i = 0; i < node.n_fields; ++i)
            if (!fn(*node.fields[i])) return;
    }
    static std::string_view name(const Node &node) noexcept { return node.name; }
    static bool is_leaf(const Node &node) noexcept { return node.n_fields == 0; }
    static telemetry_wire::Value value(const Node &node) noexcept { return telemetry_wire::value_of(node); }
};

} // namespace

void ixo_kvgpb::decode_unpacked(ixo_ctx *ctx, int32_t length, const uint8_t *buffer) noexcept
{
    ctx->messages_decoded += 1;

    arena message_arena;
    arena_init(&message_arena, IXO_ARENA_BLOCK_SIZE);
    ProtobufCAllocator allocator{arena_alloc_for_protobuf, arena_free_for_protobuf, &message_arena};
    Telemetry__Telemetry *msg = nullptr;
    if (length >= 0 && (buffer || length == 0) && telemetry_nesting_within_limit(buffer, static_cast<size_t>(length)))
        msg = telemetry__telemetry__unpack(&allocator, static_cast<size_t>(length), buffer);
    if (!msg) {
        std::printf("telemetry unpack gives NULL pointer \n");
    } else {
        const UnpackedTree tree{*msg};
        FeatureWalk<UnpackedTree>(ctx, tree, message_arena).run();
    }
    // Everything the runtime built lives in the arena: releasing the arena
    // releases the message without walking it.
    arena_destroy(&message_arena);
}

extern "C" void ixo_kvgpb_decode(ixo_ctx *ctx, int32_t length, const uint8_t *buffer) noexcept
{
    if (!ctx) return;
    if (!ixo_kvgpb::decode_wire(ctx, length, buffer)) ixo_kvgpb::decode_unpacked(ctx, length, buffer);
}

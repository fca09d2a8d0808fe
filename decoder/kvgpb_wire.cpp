// The wire walk of ixo_kvgpb_decode: the feature walk (kvgpb_walk.h) over the
// packed bytes, read where they lie through telemetry/wire_walker.h, for
// every message the walker takes; the unpacked path (kvgpb_decoder.cpp) takes
// the others.
//
// Texts are views into the message, with no NUL after them: a C string is
// made where the walk hands one on, in a stack room for one use (the encoding
// path, a key's name for the key filter, a leaf's name for the feature
// lookup), in the per-call arena for a new feature's entries or a longer text.
#include <cstring>
#include <string_view>

#include "../engine/arena.h"
#include "kvgpb_paths.h"
#include "kvgpb_walk.h"
#include "wire_walker.h"

namespace {

using ixo_kvgpb::kRoom;

// The walker's reading of a message as the feature walk reads it.
struct WireTree {
    using Node = telemetry_wire::Node;
    static constexpr bool kCStrings = false;
    const telemetry_wire::Message &message;
    arena &copies;

    std::string_view encoding_path() const noexcept { return message.encoding_path; }
    // A row's node carries its bytes alone: the walk asks a row only for its
    // children, which are read from there.
    template <typename Fn> void each_row(Fn &&fn) const
    {
        telemetry_wire::FieldList rows = message.rows();
        Node row;
        row.has_children = true;
        for (telemetry_wire::Span bytes; rows.next(bytes);) {
            row.body = bytes;
            fn(row);
        }
    }
    template <typename Fn> void each_child(const Node &node, Fn &&fn) const
    {
        Node child;
        for (telemetry_wire::Children children(message, node); children.next(child);)
            if (!fn(child)) return;
    }
    static std::string_view name(const Node &node) noexcept { return node.name; }
    static bool is_leaf(const Node &node) noexcept { return node.is_leaf(); }
    static const telemetry_wire::Value &value(const Node &node) noexcept { return node.value; }

    // A text of 1 to 31 bytes is copied as a fixed 32 bytes when the message
    // has that many from its start (two moves, not a call), then terminated.
    const char *c_string(std::string_view text, char (&room)[kRoom]) const noexcept
    {
        const auto *from = reinterpret_cast<const uint8_t *>(text.data());
        if (text.size() - 1 < 31 && message.body.end - from >= 32) {
            std::memcpy(room, from, 32);
            room[text.size()] = '\0';
            return room;
        }
        if (text.size() >= kRoom) return ixo_kvgpb::arena_copy(copies, text);
        if (!text.empty()) std::memcpy(room, text.data(), text.size());
        room[text.size()] = '\0';
        return room;
    }
    const char *c_string(std::string_view text) const noexcept { return ixo_kvgpb::arena_copy(copies, text); }
};

} // namespace

bool ixo_kvgpb::decode_wire(ixo_ctx *ctx, int32_t length, const uint8_t *buffer) noexcept
{
    telemetry_wire::Message msg;
    if (length < 0 || !telemetry_wire::read_message(buffer, static_cast<size_t>(length), msg)) return false;
    ctx->messages_decoded += 1;
    arena message_arena;
    arena_init(&message_arena, IXO_ARENA_BLOCK_SIZE);
    const WireTree tree{msg, message_arena};
    FeatureWalk<WireTree>(ctx, tree, message_arena).run();
    arena_destroy(&message_arena);
    return true;
}

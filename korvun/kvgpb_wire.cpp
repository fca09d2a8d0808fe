// The wire walk of korvun_kvgpb_decode: the naming walk (name_walk.h) over
// the packed bytes, read where they lie through telemetry/wire_walker.h, for
// every message the walker takes; the unpacked path (kvgpb_decode.cpp) takes
// the others. The differential fuzz target holds the two against each other.
#include <string_view>

#include "kvgpb_paths.h"
#include "name_walk.h"
#include "wire_walker.h"

namespace korvun {

namespace {

// The walker's reading of a message as the naming walk reads it. Rows are
// opened as nodes too, so that their children come as any node's do.
struct WireTree {
    using Node = telemetry_wire::Node;
    const telemetry_wire::Message &message;

    template <typename Fn> void each_row(Fn &&fn) const
    {
        telemetry_wire::FieldList rows = message.rows();
        Node row;
        for (telemetry_wire::Span bytes; rows.next(bytes);) {
            message.open(bytes, row);
            fn(row);
        }
    }
    template <typename Fn> void each_child(const Node &node, Fn &&fn) const
    {
        Node child;
        for (telemetry_wire::Children children(message, node); children.next(child);) fn(child);
    }
    static std::string_view name(const Node &node) noexcept { return node.name; }
    static bool is_leaf(const Node &node) noexcept { return node.is_leaf(); }
    static telemetry_wire::Value value(const Node &node) noexcept { return node.value; }
};

} // namespace

bool decode_wire(korvun_ctx *ctx, int32_t length, const uint8_t *bytes) noexcept
{
    telemetry_wire::Message message;
    if (length < 0 || !telemetry_wire::read_message(bytes, static_cast<size_t>(length), message)) return false;
    record_message_times(*ctx, message);
    name_message(*ctx, WireTree{message}, message.encoding_path);
    return true;
}

} // namespace korvun

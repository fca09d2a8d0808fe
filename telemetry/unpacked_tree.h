// An unpacked message as a MessageTree (telemetry/message_tree.h): the tree
// protobuf-c builds, for the messages the wire walker declines and as the
// reference the wire walk must equal.
//
// unpack_message() is the one way the decoders unpack: it refuses what they
// refuse (a negative length, a length without bytes, nesting deeper than
// kMaxFieldNesting) before the runtime is asked, and says on stdout when a
// message does not unpack. Who passes the allocator owns the message.
#ifndef IXO_UNPACKED_TREE_H
#define IXO_UNPACKED_TREE_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "telemetry/message_tree.h"
#include "telemetry/telemetry.pb-c.h"
#include "telemetry/wire_walker.h"

namespace telemetry_tree {

struct UnpackedTree {
    using Node = Telemetry__TelemetryField;
    // protobuf-c gives a missing string as the empty C string; a null one
    // is read as that too.
    static constexpr bool kCStrings = true;
    const Telemetry__Telemetry &message;

    static std::string_view text_of(const char *s) noexcept { return s ? std::string_view(s) : std::string_view(""); }

    std::string_view encoding_path() const noexcept { return text_of(message.encoding_path); }
    template <typename Fn> void each_row(Fn &&fn) const
    {
        for (size_t r = 0; r < message.n_data_gpbkv; ++r) fn(static_cast<const Node &>(*message.data_gpbkv[r]));
    }
    template <typename Fn> void each_child(const Node &node, Fn &&fn) const
    {
        for (size_t i = 0; i < node.n_fields; ++i)
            if (!fn(static_cast<const Node &>(*node.fields[i]))) return;
    }
    static std::string_view name(const Node &node) noexcept { return text_of(node.name); }
    static bool is_leaf(const Node &node) noexcept { return node.n_fields == 0; }
    static telemetry_wire::Value value(const Node &node) noexcept { return telemetry_wire::value_of(node); }
};

static_assert(MessageTree<UnpackedTree>);

// The message in the bytes, built through allocator (null for the
// runtime's own); null, said on stdout, when it does not unpack.
Telemetry__Telemetry *unpack_message(int32_t length, const uint8_t *bytes, ProtobufCAllocator *allocator) noexcept;

// What a decoder says when it has no tree of a message to walk.
void report_not_unpacked() noexcept;

} // namespace telemetry_tree

#endif

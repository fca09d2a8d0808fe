// A packed message as a MessageTree (telemetry/message_tree.h): the wire
// walker's reading of the bytes where they lie, for every message
// read_message() takes. Nothing is copied; texts are views into the caller's
// bytes, with no NUL after them.
//
// with_wire_tree() is the one entry: it reads the message and hands its tree
// on, or declines it before anything is called.
#ifndef IXO_WIRE_TREE_H
#define IXO_WIRE_TREE_H

#include <cstdint>
#include <string_view>

#include "telemetry/message_tree.h"
#include "telemetry/wire_walker.h"

namespace telemetry_tree {

struct WireTree {
    using Node = telemetry_wire::Node;
    static constexpr bool kCStrings = false;
    const telemetry_wire::Message &message;

    std::string_view encoding_path() const noexcept { return message.encoding_path; }

    // A row's node carries its bytes alone: walks ask a row only for its
    // children, which are read from there, so the row is not opened.
    template <typename Fn> void each_row(Fn &&fn) const
    {
        telemetry_wire::FieldList rows = message.rows();
        Node row;
        row.has_children = true;
        for (telemetry_wire::Span bytes; rows.next(bytes);) {
            row.body = bytes;
            fn(static_cast<const Node &>(row));
        }
    }
    template <typename Fn> void each_child(const Node &node, Fn &&fn) const
    {
        Node child;
        for (telemetry_wire::Children children(message, node); children.next(child);)
            if (!fn(static_cast<const Node &>(child))) return;
    }
    static std::string_view name(const Node &node) noexcept { return node.name; }
    static bool is_leaf(const Node &node) noexcept { return node.is_leaf(); }
    static const telemetry_wire::Value &value(const Node &node) noexcept { return node.value; }
};

static_assert(MessageTree<WireTree>);

// When the walker takes the message: calls fn(const WireTree &) and returns
// true. Otherwise false, without calling fn.
template <typename Fn> bool with_wire_tree(int32_t length, const uint8_t *bytes, Fn &&fn)
{
    telemetry_wire::Message message;
    if (length < 0 || !telemetry_wire::read_message(bytes, static_cast<size_t>(length), message)) return false;
    fn(static_cast<const WireTree &>(WireTree{message}));
    return true;
}

} // namespace telemetry_tree

#endif

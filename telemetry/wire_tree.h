// A packed message as a MessageTree (telemetry/message_tree.h): the list of
// nodes that read_message() made of the bytes, for every message it takes.
// No text is copied; texts are views into the caller's bytes, with no NUL
// after them.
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

    template <typename Fn> void each_row(Fn &&fn) const
    {
        const Node *const end = message.nodes.end();
        for (const Node *row = message.nodes.begin(); row != end; row = row->end()) fn(*row);
    }
    template <typename Fn> void each_child(const Node &node, Fn &&fn) const
    {
        const Node *const end = node.end();
        for (const Node *child = node.first_child(); child != end; child = child->end())
            if (!fn(*child)) return;
    }
    static std::string_view name(const Node &node) noexcept { return node.name; }
    static bool is_leaf(const Node &node) noexcept { return node.is_leaf(); }
    static const telemetry_wire::Value &value(const Node &node) noexcept { return node.value; }
};

static_assert(MessageTree<WireTree>);

// When the walker takes the message: calls fn(const WireTree &) and returns
// true. Otherwise false, without calling fn.
//
// Each thread keeps its message, and so the room of its node list, from one
// message to the next, so that a steady stream allocates nothing; a message
// decoded while another is walked on the same thread (from a filter) is
// read into a message of its own.
template <typename Fn> bool with_wire_tree(int32_t length, const uint8_t *bytes, Fn &&fn)
{
    thread_local telemetry_wire::Message kept;
    thread_local bool kept_in_use = false;
    if (length < 0) return false;
    if (kept_in_use) {
        telemetry_wire::Message own;
        if (!telemetry_wire::read_message(bytes, static_cast<size_t>(length), own)) return false;
        fn(static_cast<const WireTree &>(WireTree{own}));
        return true;
    }
    if (!telemetry_wire::read_message(bytes, static_cast<size_t>(length), kept)) return false;
    struct InUse {
        bool &flag;
        explicit InUse(bool &f) noexcept : flag(f) { flag = true; }
        ~InUse() { flag = false; }
    } in_use(kept_in_use);
    fn(static_cast<const WireTree &>(WireTree{kept}));
    return true;
}

} // namespace telemetry_tree

#endif

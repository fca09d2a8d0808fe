// The tree of one telemetry message as the decoders' walks read it, stated
// once as a concept, and what the walks share around it: the names of the
// nodes a row is made of, and the order in which a message is tried.
//
// Two adapters give a message as a MessageTree, resolved at compile time (no
// cost at run time): telemetry/wire_tree.h over the packed bytes, read where
// they lie, and telemetry/unpacked_tree.h over the tree protobuf-c builds. A
// walk is written once, as a template over the concept, and each decoder
// instantiates it for both; the differential fuzz target holds the two
// readings against each other.
//
// A decoder takes a message over its bytes whenever the wire walker takes
// it (telemetry/wire_walker.h lists what it declines, and declines before
// anything is changed), and over its unpacked tree otherwise:
// decode_message() is that choice.
#ifndef IXO_MESSAGE_TREE_H
#define IXO_MESSAGE_TREE_H

#include <concepts>
#include <cstdint>
#include <string_view>

#include "telemetry/wire_walker.h"

namespace telemetry_tree {

// The children of a row that the walks read: its key leaves and its content
// tree. A key or leaf named kProcessId has a meaning of its own to each.
inline constexpr std::string_view kKeysNode = "keys";
inline constexpr std::string_view kContentNode = "content";
inline constexpr std::string_view kProcessId = "process-id";

// What a walk reads of the message itself.
template <typename M>
concept MessageHeader = requires(const M &m)
{
    {
        m.collection_id
        } -> std::convertible_to<uint64_t>;
    {
        m.collection_start_time
        } -> std::convertible_to<uint64_t>;
    {
        m.msg_timestamp
        } -> std::convertible_to<uint64_t>;
    {
        m.collection_end_time
        } -> std::convertible_to<uint64_t>;
};

// A message as a tree of nodes:
//   - Node, a node; `message`, the message's own fields;
//   - encoding_path(), the message's path (empty when absent);
//   - each_row(fn): fn(const Node &) for each row, in order; a walk asks a
//     row only for its children;
//   - each_child(node, fn): fn(const Node &) for the children of a node, in
//     order, while fn returns true;
//   - name(node), the empty text when absent; is_leaf(node), true without
//     children; value(node), its typed_value;
//   - kCStrings: true when every text it gives is the whole of a C string
//     (text.data() is NUL-terminated at text.size()).
// Texts are views into the message, which outlives the walk.
template <typename T>
concept MessageTree = requires(const T &tree, const typename T::Node &node, void (*on_row)(const typename T::Node &),
                               bool (*on_child)(const typename T::Node &))
{
    {
        T::kCStrings
        } -> std::convertible_to<bool>;
    requires MessageHeader<decltype(tree.message)>;
    {
        tree.encoding_path()
        } -> std::same_as<std::string_view>;
    tree.each_row(on_row);
    tree.each_child(node, on_child);
    {
        T::name(node)
        } -> std::same_as<std::string_view>;
    {
        T::is_leaf(node)
        } -> std::same_as<bool>;
    {
        T::value(node)
        } -> std::convertible_to<const telemetry_wire::Value &>;
};

// The one way a decoder takes a message: over the bytes when wire() takes
// it (it returns false, having changed nothing, for a message the walker
// declines), else over the unpacked tree. Nothing happens without a context.
template <auto wire, auto unpacked, typename Context>
inline void decode_message(Context *ctx, int32_t length, const uint8_t *bytes) noexcept
{
    if (!ctx) return;
    if (!wire(ctx, length, bytes)) unpacked(ctx, length, bytes);
}

} // namespace telemetry_tree

#endif

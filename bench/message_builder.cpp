// Owning builder of protobuf-c key-value trees; see message_builder.h.
#include "message_builder.h"

// Builds a tree of protobuf-c fields from the leaves up and turns it into bytes. Leaf and
// container calls append nodes and hand out plain pointers, which the caller passes on as children
// and finally as rows to pack(). Nodes and texts live in deques because appending to a deque
// leaves earlier elements where they are, so these pointers stay valid while the tree grows. They
// all die at the next pack(), which empties both deques.
char *MessageBuilder::keep(const std::string &text) { return texts_.emplace_back(text).data(); }

MessageBuilder::Field *MessageBuilder::new_field(const std::string &name)
{
    Node &n = nodes_.emplace_back();
    telemetry__telemetry_field__init(&n.field);
    // An empty name leaves the field's initial name in place, which is how row() gets its nameless
    // node.
    if (!name.empty()) n.field.name = keep(name);
    return &n.field;
}

MessageBuilder::Field *MessageBuilder::leaf_u64(const std::string &name, uint64_t value)
{
    Field *f = new_field(name);
    f->typed_value_case = TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_UINT64_VALUE;
    f->uint64_value = value;
    ++numeric_leaves_in_tree_;
    return f;
}

MessageBuilder::Field *MessageBuilder::leaf_u32(const std::string &name, uint32_t value)
{
    Field *f = new_field(name);
    f->typed_value_case = TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_UINT32_VALUE;
    f->uint32_value = value;
    ++numeric_leaves_in_tree_;
    return f;
}

MessageBuilder::Field *MessageBuilder::leaf_string(const std::string &name, const std::string &value)
{
    Field *f = new_field(name);
    f->typed_value_case = TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_STRING_VALUE;
    f->string_value = keep(value);
    return f;
}

MessageBuilder::Field *MessageBuilder::container(const std::string &name, std::vector<Field *> children)
{
    Field *f = new_field(name);
    // new_field() has just appended this node, so back() is the one f points into. The children
    // move in before their address is taken, since f->fields must point at the node's own vector.
    Node &n = nodes_.back();
    n.children = std::move(children);
    f->n_fields = n.children.size();
    f->fields = n.children.data();
    return f;
}

MessageBuilder::Field *MessageBuilder::row(uint64_t timestamp, std::vector<Field *> keys, std::vector<Field *> content)
{
    Field *r = container("", {container("keys", std::move(keys)), container("content", std::move(content))});
    r->timestamp = timestamp;
    return r;
}

PackedMessage MessageBuilder::pack(const std::string &encoding_path, uint64_t collection_id, uint64_t msg_timestamp,
                                   const std::vector<Field *> &rows)
{
    Telemetry__Telemetry msg;
    telemetry__telemetry__init(&msg);
    msg.node_identifier_case = TELEMETRY__TELEMETRY__NODE_IDENTIFIER_NODE_ID_STR;
    msg.node_id_str = keep("bench-node");
    msg.subscription_identifier_case = TELEMETRY__TELEMETRY__SUBSCRIPTION_IDENTIFIER_SUBSCRIPTION_ID_STR;
    msg.subscription_id_str = keep("bench");
    msg.encoding_path = keep(encoding_path);
    msg.collection_id = collection_id;
    msg.collection_start_time = msg_timestamp;
    msg.msg_timestamp = msg_timestamp;
    msg.collection_end_time = msg_timestamp;
    msg.n_data_gpbkv = rows.size();
    // The message borrows the caller's array; the cast only satisfies the non-const struct member,
    // as packing reads it.
    msg.data_gpbkv = const_cast<Field **>(rows.data());

    // The packer does not check the buffer's length, so the exact size is computed first.
    PackedMessage out(telemetry__telemetry__get_packed_size(&msg));
    telemetry__telemetry__pack(&msg, out.data());
    // Only now can the tree go, because msg points into both deques until it is packed.
    nodes_.clear();
    texts_.clear();
    numeric_leaves_packed_ += numeric_leaves_in_tree_;
    numeric_leaves_in_tree_ = 0;
    return out;
}

// Builds packed telemetry.Telemetry messages out of key-value rows.
//
// The protobuf-c structures point at each other and at their texts, so the
// builder owns every node and text until the message is packed; pack() hands
// back plain bytes and forgets the tree. Not thread-safe.
#ifndef IXO_BENCH_MESSAGE_BUILDER_H
#define IXO_BENCH_MESSAGE_BUILDER_H

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "telemetry/telemetry.pb-c.h"

using PackedMessage = std::vector<uint8_t>;

class MessageBuilder {
  public:
    using Field = Telemetry__TelemetryField;

    Field *leaf_u64(const std::string &name, uint64_t value);
    Field *leaf_u32(const std::string &name, uint32_t value);
    Field *leaf_string(const std::string &name, const std::string &value);
    Field *container(const std::string &name, std::vector<Field *> children);
    // A row as the device sends it: a nameless node with a "keys" and a
    // "content" child, stamped with the row's collection time.
    Field *row(uint64_t timestamp, std::vector<Field *> keys, std::vector<Field *> content);

    PackedMessage pack(const std::string &encoding_path, uint64_t collection_id, uint64_t msg_timestamp,
                       const std::vector<Field *> &rows);
    // Integer leaves in every message packed so far: the features they make.
    uint64_t numeric_leaves_packed() const { return numeric_leaves_packed_; }

  private:
    struct Node {
        Field field;
        std::vector<Field *> children;
    };
    Field *new_field(const std::string &name);
    char *keep(const std::string &text);

    std::deque<Node> nodes_;
    std::deque<std::string> texts_;
    uint64_t numeric_leaves_in_tree_ = 0;
    uint64_t numeric_leaves_packed_ = 0;
};

#endif

// Wire-level scan of the nesting depth of a packed telemetry.Telemetry, on
// the wire reader at its lenient strictness: iterative, with the end of every
// open level on a fixed stack; only the fields that hold TelemetryField
// messages (the rows, and the children of a node) are entered, everything
// else is skipped.
// And the search of an unpacked tree for unknown fields numbered 0, through
// the runtime's descriptors, so that it sees every message type.
#include "telemetry/telemetry_limits.h"

#include "telemetry/wire_reader.h"

bool telemetry_nesting_within_limit(const uint8_t *data, size_t len) noexcept
{
    using namespace telemetry_wire;
    // Each level costs at least two bytes (a tag and a length).
    if (len / 2 < kMaxFieldNesting) return true;
    Levels levels; // depth 0: inside Telemetry; n: inside the n-th TelemetryField
    Reader<kLenient> r{data, data + len, data + len};
    for (;;) {
        if (r.at_end()) {
            if (levels.depth() == 0) return true;
            levels.leave(r);
            continue;
        }
        // Tags are read whole, as protobuf-c reads them: a number the
        // schema holds may come in a longer tag too.
        uint64_t tag;
        if (!r.varint(tag)) return true;
        if ((tag & 7) != schema::kLength) {
            if (!r.skip_value(tag & 7)) return true;
            continue;
        }
        size_t n;
        if (!r.length(n)) return true;
        const uint64_t field = tag >> 3;
        const schema::Field &nested = levels.depth() == 0 ? schema::message::data_gpbkv : schema::node::fields;
        // A child of n bytes holds at most n / 2 further levels: one that
        // cannot reach the limit is skipped whole.
        const bool could_reach_limit = levels.depth() + 1 + n / 2 > kMaxFieldNesting;
        if (could_reach_limit && field == nested.number) {
            if (levels.full()) return false;
            levels.enter(r, n);
        } else {
            r.p += n;
        }
    }
}

namespace {

template <typename T> const T &member(const ProtobufCMessage *m, unsigned offset) noexcept
{
    return *reinterpret_cast<const T *>(reinterpret_cast<const char *>(m) + offset);
}

} // namespace

// Recursion is bounded: the tree passed the nesting limit before unpacking.
bool telemetry_has_field_number_zero(const ProtobufCMessage *message) noexcept
{
    for (unsigned i = 0; i < message->n_unknown_fields; ++i) {
        if (message->unknown_fields[i].tag == 0) return true;
    }
    const ProtobufCMessageDescriptor *d = message->descriptor;
    for (unsigned i = 0; i < d->n_fields; ++i) {
        const ProtobufCFieldDescriptor &f = d->fields[i];
        if (f.type != PROTOBUF_C_TYPE_MESSAGE) continue;
        if (f.label == PROTOBUF_C_LABEL_REPEATED) {
            const size_t n = member<size_t>(message, f.quantifier_offset);
            ProtobufCMessage *const *children = member<ProtobufCMessage **>(message, f.offset);
            for (size_t k = 0; k < n; ++k) {
                if (telemetry_has_field_number_zero(children[k])) return true;
            }
            continue;
        }
        // A member of a oneof holds a message only while it is the case set.
        if ((f.flags & PROTOBUF_C_FIELD_FLAG_ONEOF) && member<uint32_t>(message, f.quantifier_offset) != f.id) continue;
        const ProtobufCMessage *child = member<const ProtobufCMessage *>(message, f.offset);
        if (child && telemetry_has_field_number_zero(child)) return true;
    }
    return false;
}

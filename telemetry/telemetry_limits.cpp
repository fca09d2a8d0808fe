// Wire-level scan of the nesting depth of a packed telemetry.Telemetry.
// Iterative, with the end offset of every open level on a fixed stack; only
// the fields that hold TelemetryField messages (Telemetry.data_gpbkv = 11,
// TelemetryField.fields = 15) are entered, everything else is skipped.
// And the search of an unpacked tree for unknown fields numbered 0, through
// the runtime's descriptors, so that it sees every message type.
#include "telemetry_limits.h"

namespace {

constexpr uint32_t kDataGpbkv = 11;
constexpr uint32_t kChildFields = 15;

enum WireType : uint32_t { varint = 0, fixed64 = 1, length_delimited = 2, fixed32 = 5 };

bool read_varint(const uint8_t *data, size_t end, size_t &pos, uint64_t &out) noexcept
{
    out = 0;
    for (unsigned shift = 0; shift < 64 && pos < end; shift += 7) {
        const uint8_t b = data[pos++];
        out |= uint64_t{b & 0x7Fu} << shift;
        if (!(b & 0x80)) return true;
    }
    return false;
}

} // namespace

bool telemetry_nesting_within_limit(const uint8_t *data, size_t len) noexcept
{
    // Each level costs at least two bytes (a tag and a length).
    if (len / 2 < kMaxFieldNesting) return true;
    size_t ends[kMaxFieldNesting];
    unsigned depth = 0; // 0: inside Telemetry; n: inside the n-th TelemetryField
    size_t end = len, pos = 0;
    for (;;) {
        if (pos >= end) {
            if (depth == 0) return true;
            end = ends[--depth];
            continue;
        }
        uint64_t tag, n;
        if (!read_varint(data, end, pos, tag)) return true;
        switch (tag & 7) {
        case varint:
            if (!read_varint(data, end, pos, n)) return true;
            break;
        case fixed64:
            pos += 8;
            break;
        case fixed32:
            pos += 4;
            break;
        case length_delimited: {
            if (!read_varint(data, end, pos, n) || n > end - pos) return true;
            const uint64_t field = tag >> 3;
            // A child of n bytes holds at most n / 2 further levels: one that
            // cannot reach the limit is skipped whole.
            const bool could_reach_limit = depth + 1 + n / 2 > kMaxFieldNesting;
            if (could_reach_limit && field == (depth == 0 ? kDataGpbkv : kChildFields)) {
                if (depth == kMaxFieldNesting) return false;
                ends[depth++] = end;
                end = pos + n;
            } else {
                pos += n;
            }
            break;
        }
        default:
            return true;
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

// The fields of telemetry.proto as the wire readers see them: each field's
// number and wire type, written once here for every reader (the nesting scan,
// the wire walker, the stream filter's pass-through). A test holds them
// against the descriptors protoc-c generates from the .proto.
//
// The readers dispatch on a tag's first byte, so each field also gives its
// tag as protobuf-c packs it: the shortest varint of number << 3 | wire type,
// one byte below field number 16 and two from there up to 2047.
#ifndef IXO_TELEMETRY_WIRE_SCHEMA_H
#define IXO_TELEMETRY_WIRE_SCHEMA_H

#include <cstdint>

namespace telemetry_wire::schema {

enum Wire : uint8_t { kVarint = 0, kFixed64 = 1, kLength = 2, kFixed32 = 5 };

struct Field {
    uint32_t number;
    Wire wire;

    constexpr uint32_t key() const noexcept { return number << 3 | wire; }
    constexpr unsigned tag_size() const noexcept { return key() < 0x80 ? 1 : 2; }
    // Byte i (0 or 1) of the tag.
    constexpr uint8_t tag_byte(unsigned i) const noexcept
    {
        const uint32_t group = (key() >> (7 * i)) & 0x7F;
        return static_cast<uint8_t>(i + 1 < tag_size() ? group | 0x80 : group);
    }
    constexpr uint8_t tag() const noexcept { return tag_byte(0); }
};

// Telemetry.
namespace message {
inline constexpr Field node_id_str{1, kLength};         // oneof node_identifier
inline constexpr Field subscription_id_str{3, kLength}; // oneof subscription_identifier
inline constexpr Field encoding_path{6, kLength};
inline constexpr Field model_version{7, kLength};
inline constexpr Field collection_id{8, kVarint};
inline constexpr Field collection_start_time{9, kVarint};
inline constexpr Field msg_timestamp{10, kVarint};
inline constexpr Field data_gpbkv{11, kLength}; // repeated TelemetryField: the rows
inline constexpr Field data_gpb{12, kLength};   // TelemetryGPBTable
inline constexpr Field collection_end_time{13, kVarint};
} // namespace message

// TelemetryField. The typed_value oneof holds the numbers from bytes_value
// to float_value.
namespace node {
inline constexpr Field timestamp{1, kVarint};
inline constexpr Field name{2, kLength};
inline constexpr Field bytes_value{4, kLength};
inline constexpr Field string_value{5, kLength};
inline constexpr Field bool_value{6, kVarint};
inline constexpr Field uint32_value{7, kVarint};
inline constexpr Field uint64_value{8, kVarint};
inline constexpr Field sint32_value{9, kVarint};  // zigzag
inline constexpr Field sint64_value{10, kVarint}; // zigzag
inline constexpr Field double_value{11, kFixed64};
inline constexpr Field float_value{12, kFixed32};
inline constexpr Field fields{15, kLength};  // repeated TelemetryField: the children
inline constexpr Field deleted{16, kVarint}; // "delete", a bool
} // namespace node

// TelemetryGPBTable.
namespace gpb_table {
inline constexpr Field row{1, kLength}; // repeated TelemetryRowGPB
} // namespace gpb_table

// TelemetryRowGPB.
namespace gpb_row {
inline constexpr Field timestamp{1, kVarint};
inline constexpr Field keys{10, kLength};
inline constexpr Field content{11, kLength};
} // namespace gpb_row

} // namespace telemetry_wire::schema

#endif

// A zero-copy reading of packed telemetry.Telemetry messages, for decoders
// that walk rows without having protobuf-c build the message tree.
//
// read_message() checks the whole message first and says whether a walk
// over the bytes gives exactly what telemetry__telemetry__unpack followed by
// a walk of the unpacked tree gives. Only then do the decoders walk: the
// check comes before anything a decoder changes (counters, features, filter
// calls), so a message it declines goes to the protobuf-c path whole.
//
// The check is the one reading of the bytes' structure: as it goes, it
// lists the message's nodes (NodeList), each with its name and value, and a
// walk reads that list, never the fields again. A node takes 56 bytes of the
// list (a message's node takes at least two bytes, a leaf mostly 20 to 40),
// held by the Message (sized for the message's bytes once) and reused for
// the next message read into it.
//
// A walk sees what the unpacked tree shows:
//   - fields in wire order: rows, and the children of each node;
//   - a node's name and value before its children, wherever they sit on the
//     wire (a name after the children, a "keys" node after "content");
//   - of a string or a value set more than once (also across members of the
//     typed_value oneof) the last one;
//   - texts as the unpacked C strings read: cut at their first NUL byte;
//     bytes values whole;
//   - a missing name as the empty text, never as "no name";
//   - values as protobuf-c reads them: varints of up to ten bytes with the
//     bits past 64 dropped, uint32 and sint32 from the low 32 bits (sint32 as
//     their zigzag), bools true when any byte of the varint has a value bit.
// Texts are views into the caller's bytes; none is copied.
//
// The walk does not take, and the decoders unpack instead, messages with:
//   - bytes protobuf-c refuses: a varint longer than ten bytes or cut short,
//     a length or a fixed-size value that runs past its message, wire types
//     3, 4, 6 and 7, a field number 0 in a one-byte tag;
//   - a length in more than five bytes or above INT_MAX (refused too);
//   - any field number the schema does not know, at any level: protobuf-c
//     keeps those as unknown fields under rules of its own (it takes a field
//     number 0 when the tag has more than one byte, and reads the high bits
//     of a five-byte tag its own way);
//   - a known field with another wire type than the schema's, also where
//     protobuf-c reads it anyway (a bool field in any wire type, with its
//     own reading of the bytes);
//   - a tag in more bytes than it needs;
//   - data_gpb (field 12) present: a sub-message the decoders never read,
//     whose contents protobuf-c still checks, and merges when it repeats
//     (the one non-repeated sub-message field of the schema, so nothing the
//     walk takes is ever merged);
//   - TelemetryField nesting deeper than kMaxFieldNesting levels, which the
//     decoders refuse (telemetry_nesting_within_limit);
//   - more than kMaxWalkedBytes bytes, where protobuf-c's own limit on the
//     fields of one message level could be reached.
//
// The reading is the project's own (wire_reader.h, at protobuf-c's
// strictness) rather than protozero's pbf_reader. Measured on the benchmark
// workload (7 messages, 93 KB), a check of every level with pbf_reader, each
// field read by its typed getter, took 945,000 instructions a pass
// (callgrind) against this check's 366,000 (before it listed the nodes),
// and 87 against 20 microseconds:
// on its own it would lift the steady decode from about half of bare
// unpacking to about three quarters. Its generic work (tag range checks,
// out-of-line varints, exceptions) is what the table-driven check
// (wire_walker.cpp) does once per tag byte. protobuf-c's own limits (lengths
// and tags of at most five bytes) would have to be checked around it anyway,
// and its get_bool and get_sint32 read differently from protobuf-c (the first
// byte only; the zigzag before the cut to 32 bits).
//
// A walk reads no structure from the bytes, only the texts the list points
// at: should the bytes change between the check and the walk (a filter
// writing into the caller's buffer), a walk still reads nothing outside them.
#ifndef IXO_WIRE_WALKER_H
#define IXO_WIRE_WALKER_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "telemetry/telemetry.pb-c.h"
#include "telemetry/value_text.h"
#include "telemetry/wire_reader.h"

namespace telemetry_wire {

// Messages above this size are unpacked: protobuf-c refuses a message level
// of more than about 134 million fields, which takes over 256 MiB.
inline constexpr size_t kMaxWalkedBytes = size_t{1} << 27;

using ValueCase = Telemetry__TelemetryField__TypedValueCase;

// The typed_value oneof of a node: the member last set and its value.
struct Value {
    ValueCase which = TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE__NOT_SET;
    union {
        bool boolean;
        uint32_t u32;
        uint64_t u64;
        int32_t s32;
        int64_t s64;
        double f64;
        float f32;
    };
    std::string_view text; // string_value cut at its first NUL, bytes_value whole

    Value() noexcept : u64(0) {}
};

// The field as protobuf-c unpacks it, value only (an empty name, no
// children, no string_value pointer): what the renderings and conversions
// shared with the unpacked paths take.
inline Telemetry__TelemetryField as_field(const Value &value) noexcept
{
    Telemetry__TelemetryField f{};
    f.base.descriptor = &telemetry__telemetry_field__descriptor;
    f.name = const_cast<char *>(protobuf_c_empty_string);
    f.typed_value_case = value.which;
    switch (value.which) {
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_BOOL_VALUE: f.bool_value = value.boolean; break;
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_UINT32_VALUE: f.uint32_value = value.u32; break;
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_UINT64_VALUE: f.uint64_value = value.u64; break;
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_SINT32_VALUE: f.sint32_value = value.s32; break;
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_SINT64_VALUE: f.sint64_value = value.s64; break;
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_DOUBLE_VALUE: f.double_value = value.f64; break;
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_FLOAT_VALUE: f.float_value = value.f32; break;
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_BYTES_VALUE:
        f.bytes_value.len = value.text.size();
        f.bytes_value.data = reinterpret_cast<uint8_t *>(const_cast<char *>(value.text.data()));
        break;
    default: break; // a string has no C string to point at here
    }
    return f;
}

// The value of an unpacked field, as a walk of the bytes reads it: for code
// written once over both readings.
inline Value value_of(const Telemetry__TelemetryField &f) noexcept
{
    Value v;
    v.which = f.typed_value_case;
    switch (f.typed_value_case) {
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_BOOL_VALUE: v.boolean = f.bool_value != 0; break;
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_UINT32_VALUE: v.u32 = f.uint32_value; break;
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_UINT64_VALUE: v.u64 = f.uint64_value; break;
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_SINT32_VALUE: v.s32 = f.sint32_value; break;
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_SINT64_VALUE: v.s64 = f.sint64_value; break;
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_DOUBLE_VALUE: v.f64 = f.double_value; break;
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_FLOAT_VALUE: v.f32 = f.float_value; break;
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_STRING_VALUE:
        if (f.string_value) v.text = f.string_value;
        break;
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_BYTES_VALUE:
        v.text = std::string_view(reinterpret_cast<const char *>(f.bytes_value.data), f.bytes_value.len);
        break;
    default: break;
    }
    return v;
}

// render_scalar_value() of the value.
int render_scalar(const Value &value, char (&buf)[kScalarTextMax]) noexcept;

// The bytes of one message level.
struct Span {
    const uint8_t *begin = nullptr;
    const uint8_t *end = nullptr;
};

// One TelemetryField, as the check read it: its name and value, and the
// nodes of its subtree, which follow it in the message's node list.
struct Node {
    std::string_view name; // empty when absent
    Value value;
    uint32_t size = 1; // this node and all below it

    bool is_leaf() const noexcept { return size == 1; }
    const Node *first_child() const noexcept { return this + 1; }
    const Node *end() const noexcept { return this + size; }
};

static_assert(sizeof(Node) == 56);

// The nodes of one message in wire order, depth first: a node, then its
// subtree. Grown by doubling; owned, released with it.
class NodeList {
  public:
    NodeList() noexcept = default;
    NodeList(const NodeList &) = delete;
    NodeList &operator=(const NodeList &) = delete;
    ~NodeList();

    // Room for at least the nodes of a message of size bytes, as they
    // mostly are (16 bytes or more a node), so that a list seldom grows;
    // false without memory.
    bool reserve_for(size_t size) noexcept;

    // A new node at the end, its index in index, left for the caller to
    // set whole; false without memory.
    bool add(uint32_t &index) noexcept
    {
        if (count_ == capacity_ && !grow()) return false;
        index = count_++;
        return true;
    }
    Node &operator[](uint32_t i) noexcept { return nodes_[i]; }
    uint32_t count() const noexcept { return count_; }
    void clear() noexcept { count_ = 0; }
    const Node *begin() const noexcept { return nodes_; }
    const Node *end() const noexcept { return nodes_ + count_; }

  private:
    bool grow() noexcept { return resize(capacity_ ? 2 * capacity_ : 256); }
    bool resize(uint32_t capacity) noexcept;

    Node *nodes_ = nullptr;
    uint32_t count_ = 0;
    uint32_t capacity_ = 0;
};

// A message read_message() took: what a walk needs of the message itself,
// and its nodes (the rows at the top).
struct Message {
    std::string_view encoding_path; // cut at its first NUL
    uint64_t collection_id = 0;
    uint64_t collection_start_time = 0;
    uint64_t msg_timestamp = 0;
    uint64_t collection_end_time = 0;
    Span body;
    NodeList nodes;
};

// True, with msg filled, when the bytes can be walked (see above); false for
// everything the protobuf-c path has to settle, malformed bytes included.
bool read_message(const uint8_t *data, size_t size, Message &msg) noexcept;

} // namespace telemetry_wire

#endif

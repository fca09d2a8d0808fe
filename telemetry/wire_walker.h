// A zero-copy reading of packed telemetry.Telemetry messages, for decoders
// that walk rows without having protobuf-c build the message tree.
//
// read_message() checks the whole message first and says whether a walk
// over the bytes gives exactly what telemetry__telemetry__unpack followed by
// a walk of the unpacked tree gives. Only then do the decoders walk: the
// check comes before anything a decoder changes (counters, features, filter
// calls), so a message it declines goes to the protobuf-c path whole.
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
// Texts are views into the caller's bytes; nothing is allocated or copied.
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
// (callgrind) against this check's 366,000, and 87 against 20 microseconds:
// on its own it would lift the steady decode from about half of bare
// unpacking to about three quarters. Its generic work (tag range checks,
// out-of-line varints, exceptions) is what the table-driven check
// (wire_walker.cpp) does once per tag byte. protobuf-c's own limits (lengths
// and tags of at most five bytes) would have to be checked around it anyway,
// and its get_bool and get_sint32 read differently from protobuf-c (the first
// byte only; the zigzag before the cut to 32 bits).
//
// Every read stays within the bytes, also during the walk: should they
// change between the check and the walk (a filter writing into the caller's
// buffer), a walk ends early instead of reading outside them.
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

// One TelemetryField, read at its own level.
struct Node {
    std::string_view name; // empty when absent
    Value value;
    bool has_children = false; // any child field (field 15)
    Span body;                 // the node's bytes, or those from its first child on

    bool is_leaf() const noexcept { return !has_children; }
};

namespace detail {

// The walk reads what protobuf-c reads.
using WalkReader = Reader<kProtobufC>;

// First tag bytes of the fields the walk reads.
inline constexpr uint8_t kNameTag = schema::node::name.tag();
inline constexpr uint8_t kUint32Tag = schema::node::uint32_value.tag();
inline constexpr uint8_t kUint64Tag = schema::node::uint64_value.tag();
inline constexpr uint8_t kChildTag = schema::node::fields.tag();
inline constexpr uint8_t kRowTag = schema::message::data_gpbkv.tag();

// Reads the field whose first tag byte was read at p: a typed_value member
// into v, any other field skipped. The position after it, or null. Out of
// line, and with the position passed by value, so that the callers' reading
// stays in registers.
const uint8_t *value_or_skip(uint8_t tag, const uint8_t *p, const uint8_t *end, const uint8_t *readable,
                             Value &v) noexcept;

} // namespace detail

// The fields of one level that hold TelemetryField messages, in wire order:
// the rows of a message, the children of a node.
class FieldList {
  public:
    FieldList(Span level, uint8_t tag) noexcept : p_(level.begin), end_(level.end), tag_(tag) {}

    // The bytes of the next one; false after the last.
    bool next(Span &field) noexcept
    {
        detail::WalkReader r{p_, end_, end_};
        while (!r.at_end()) {
            const uint8_t tag = *r.p++;
            if (tag == tag_) {
                size_t n;
                if (!r.length(n)) break;
                field = {r.p, r.p + n};
                p_ = r.p + n;
                return true;
            }
            if (!r.skip_field(tag)) break;
        }
        p_ = end_;
        return false;
    }

  private:
    const uint8_t *p_;
    const uint8_t *end_;
    uint8_t tag_;
};

class Children;

// A message read_message() took: what a walk needs of the message itself,
// and the reading of its nodes.
struct Message {
    std::string_view encoding_path; // cut at its first NUL
    uint64_t collection_id = 0;
    uint64_t collection_start_time = 0;
    uint64_t msg_timestamp = 0;
    uint64_t collection_end_time = 0;
    Span body;
    // No node has its name or value after its first child (as every writer
    // puts them), so a node's reading stops at its first child.
    bool ordered = false;

    FieldList rows() const noexcept { return {body, detail::kRowTag}; }

    // Most leaves are a short name, then a uint64 or uint32 in at most
    // eight bytes that ends the field: such a node in the bytes is read
    // whole here (its name and value set; true). For any other, nothing is
    // read and open() is needed.
    bool plain_leaf(Span bytes, std::string_view &name, Value &value) const noexcept
    {
        using namespace detail;
        const uint8_t *p = bytes.begin;
        const auto size = static_cast<size_t>(bytes.end - p);
        if (size < 4 || p[0] != kNameTag || p[1] >= 0x80 || size_t{p[1]} + 4 > size) return false;
        const uint8_t *v = p + 2 + p[1];
        const size_t varint_size = static_cast<size_t>(bytes.end - v) - 1;
        if ((v[0] != kUint64Tag && v[0] != kUint32Tag) || varint_size > 8 || body.end - v < 9) return false;
        const uint64_t word = word_at(v + 1);
        if (varint_size_in(word) != varint_size) return false;
        name = c_text(p + 2, p[1]);
        const uint64_t bits = packed_groups(word, static_cast<unsigned>(varint_size));
        if (v[0] == kUint64Tag) {
            value.which = TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_UINT64_VALUE;
            value.u64 = bits;
        } else {
            value.which = TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_UINT32_VALUE;
            value.u32 = static_cast<uint32_t>(bits);
        }
        return true;
    }

    // The node in the bytes: its name, its value, whether it has children.
    void open(Span bytes, Node &node) const noexcept
    {
        using namespace detail;
        const bool stop_at_child = ordered;
        node.name = {};
        node.value.which = TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE__NOT_SET;
        node.has_children = false;
        node.body = bytes;
        if (plain_leaf(bytes, node.name, node.value)) return;
        WalkReader r{bytes.begin, bytes.end, body.end};
        while (!r.at_end()) {
            const uint8_t *field = r.p;
            const uint8_t tag = *r.p++;
            size_t n;
            if (tag == kNameTag) {
                if (!r.length(n)) break;
                node.name = r.c_text(n);
                r.p += n;
            } else if (tag == kUint64Tag) {
                uint64_t bits;
                if (!r.varint(bits)) break;
                node.value.which = TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_UINT64_VALUE;
                node.value.u64 = bits;
            } else if (tag == kChildTag) {
                node.has_children = true;
                if (stop_at_child) {
                    node.body.begin = field;
                    break;
                }
                if (!r.length(n) || !r.skip(n)) break;
            } else {
                r.p = value_or_skip(tag, r.p, r.end, r.readable, node.value);
                if (!r.p) break;
            }
        }
    }
    Node open(Span bytes) const noexcept
    {
        Node node;
        open(bytes, node);
        return node;
    }
};

inline FieldList children_of(const Node &node) noexcept { return {node.body, detail::kChildTag}; }

// The children of a node or of a row, opened one after the other in wire
// order.
class Children {
  public:
    Children(const Message &msg, Span level) noexcept : msg_(msg), list_(level, detail::kChildTag) {}
    Children(const Message &msg, const Node &node) noexcept : Children(msg, node.body) {}

    bool next(Node &child) noexcept
    {
        Span bytes;
        if (!list_.next(bytes)) return false;
        msg_.open(bytes, child);
        return true;
    }

  private:
    const Message &msg_;
    FieldList list_;
};

// True, with msg filled, when the bytes can be walked (see above); false for
// everything the protobuf-c path has to settle, malformed bytes included.
bool read_message(const uint8_t *data, size_t size, Message &msg) noexcept;

} // namespace telemetry_wire

#endif

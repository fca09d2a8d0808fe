// The check of wire_walker.h: one pass over every level of the message,
// iterative, with the end of every open level on a fixed stack. Each field
// costs a table lookup on its first tag byte and the read of its varint or
// length; what the walk does not take is refused at its first byte. On the
// way it lists the nodes, each with its name and value, so that a walk reads
// the list and never the bytes' structure again.
#include "telemetry/wire_walker.h"

#include <cstdlib>
#include <cstring>

#include "telemetry/telemetry_limits.h"

namespace telemetry_wire {

namespace {

namespace message = schema::message;
namespace node = schema::node;

// The check reads what protobuf-c reads.
using WalkReader = Reader<kProtobufC>;

inline constexpr uint8_t kNameTag = node::name.tag();
inline constexpr uint8_t kUint32Tag = node::uint32_value.tag();
inline constexpr uint8_t kUint64Tag = node::uint64_value.tag();

// What the check does with a field, by its first tag byte: bits, so that
// the loop tests bits rather than jumping through a table. 0 refuses the
// field: an unknown number, another wire type, data_gpb, a longer tag.
enum Action : uint8_t {
    kLength = 0x01,     // a length and its bytes
    kEnter = 0x02,      // with kLength: a TelemetryField, whose level comes next
    kVarint = 0x04,     // a varint
    kFixed64 = 0x08,    // 8 bytes
    kFixed32 = 0x10,    // 4 bytes
    kNodeValue = 0x20,  // a node's name or value, read into its node
    kMessage = 0x40,    // a field of the message itself (message_field)
    kSecondByte = 0x80, // a tag in two bytes: the second must be the schema's
};

struct Actions {
    uint8_t of[256] = {};
};

// The reading of a field of the schema, by its wire type.
constexpr uint8_t read_action(schema::Field f)
{
    const uint8_t second = f.tag_size() == 2 ? kSecondByte : 0;
    switch (f.wire) {
    case schema::kVarint: return second | kVarint;
    case schema::kFixed64: return second | kFixed64;
    case schema::kFixed32: return second | kFixed32;
    case schema::kLength: return second | kLength;
    }
    return 0;
}

// Telemetry: the strings, the uint64s and the rows. The walk reads some of
// them (message_field) and skips the others.
constexpr Actions message_actions()
{
    Actions a;
    for (const schema::Field f :
         {message::node_id_str, message::subscription_id_str, message::encoding_path, message::model_version,
          message::collection_id, message::collection_start_time, message::msg_timestamp, message::collection_end_time})
        a.of[f.tag()] = kMessage;
    a.of[message::data_gpbkv.tag()] = kLength | kEnter;
    return a;
}

// TelemetryField: timestamp, name, the typed_value members, children, delete.
constexpr Actions field_actions()
{
    Actions a;
    for (const schema::Field f : {node::timestamp, node::deleted}) a.of[f.tag()] = read_action(f);
    for (const schema::Field f :
         {node::name, node::bytes_value, node::string_value, node::bool_value, node::uint32_value, node::uint64_value,
          node::sint32_value, node::sint64_value, node::double_value, node::float_value})
        a.of[f.tag()] = read_action(f) | kNodeValue;
    a.of[node::fields.tag()] = kLength | kEnter;
    return a;
}

constexpr Actions kMessageActions = message_actions();
constexpr Actions kFieldActions = field_actions();

// The check reads a tag's second byte only before a varint, and knows one
// field with a two-byte tag: delete.
constexpr uint8_t kDeleteSecondByte = node::deleted.tag_byte(1);

bool read_message_field(uint8_t tag, WalkReader &r, Message &msg) noexcept;

// A field of the message itself, its tag read at `at`: the position after
// it, or null. Out of line with the position passed by value, so that the
// check's reading stays in registers.
const uint8_t *message_field(uint8_t tag, const uint8_t *at, const uint8_t *end, Message &msg) noexcept
{
    WalkReader r{at, end, msg.body.end};
    return read_message_field(tag, r, msg) ? r.p : nullptr;
}

bool read_message_field(uint8_t tag, WalkReader &r, Message &msg) noexcept
{
    size_t n;
    uint64_t value;
    switch (tag) {
    case message::encoding_path.tag():
        if (!r.length(n)) return false;
        msg.encoding_path = r.c_text(n);
        r.p += n;
        return true;
    case message::collection_id.tag():
    case message::collection_start_time.tag():
    case message::msg_timestamp.tag():
    case message::collection_end_time.tag():
        if (!r.varint(value)) return false;
        (tag == message::collection_id.tag()           ? msg.collection_id
         : tag == message::collection_start_time.tag() ? msg.collection_start_time
         : tag == message::msg_timestamp.tag()         ? msg.msg_timestamp
                                                       : msg.collection_end_time) = value;
        return true;
    default: // strings nobody reads
        return r.length(n) && r.skip(n);
    }
}

// A varint value member of typed_value, its bits read, into v.
inline void set_varint_value(uint8_t tag, uint64_t bits, Value &v) noexcept
{
    if (tag == node::uint64_value.tag()) { // most counters
        v.which = TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_UINT64_VALUE;
        v.u64 = bits;
        return;
    }
    switch (tag) {
    case node::uint32_value.tag():
        v.which = TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_UINT32_VALUE;
        v.u32 = static_cast<uint32_t>(bits);
        return;
    case node::sint32_value.tag(): {
        const auto low = static_cast<uint32_t>(bits);
        v.which = TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_SINT32_VALUE;
        v.s32 = static_cast<int32_t>((low >> 1) ^ (0u - (low & 1)));
        return;
    }
    case node::sint64_value.tag():
        v.which = TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_SINT64_VALUE;
        v.s64 = static_cast<int64_t>((bits >> 1) ^ (uint64_t{0} - (bits & 1)));
        return;
    case node::bool_value.tag(): // true when any byte has a value bit
        v.which = TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_BOOL_VALUE;
        v.boolean = bits != 0;
        return;
    default:
        v.which = TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_UINT64_VALUE;
        v.u64 = bits;
        return;
    }
}

// Whether the n bytes at p are a TelemetryField of the usual leaf shape,
// which the check then reads whole into leaf (every member set): a name
// shorter than 128 bytes, then nothing, a varint value of up to eight bytes
// or a string value shorter than 128 bytes that ends the field. Anything
// else is read field by field, and leaf is to be set anew.
bool plain_leaf(const uint8_t *p, size_t n, const uint8_t *readable, Node &leaf) noexcept
{
    const uint8_t *const end = p + n;
    if (n < 2 || p[0] != kNameTag || p[1] >= 0x80 || p[1] > n - 2) return false;
    const uint8_t *const name = p + 2;
    const uint8_t name_size = p[1];
    p = name + name_size;
    Value &value = leaf.value;
    value.text = {};
    if (p == end) {
        value.which = TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE__NOT_SET;
    } else {
        const uint8_t tag = *p++;
        const auto left = static_cast<size_t>(end - p);
        if (tag == kUint64Tag || tag == kUint32Tag || tag == node::sint64_value.tag() ||
            tag == node::sint32_value.tag() || tag == node::bool_value.tag()) {
            if (left == 0 || left > 8 || readable - p < 8) return false;
            const uint64_t word = word_at(p);
            if (varint_size_in(word) != left) return false;
            set_varint_value(tag, packed_groups(word, static_cast<unsigned>(left)), value);
        } else if (tag == node::string_value.tag() && left >= 1 && p[0] < 0x80 && p[0] == left - 1) {
            value.which = TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_STRING_VALUE;
            value.text = c_text(p + 1, p[0], readable);
        } else {
            return false;
        }
    }
    leaf.name = c_text(name, name_size, readable);
    leaf.size = 1;
    return true;
}

// A node's name or typed_value member, its first tag byte read, into the
// node.
bool read_node_field(WalkReader &r, uint8_t tag, Node &to) noexcept
{
    Value &v = to.value;
    uint64_t bits;
    size_t n;
    switch (tag) {
    case node::name.tag():
        if (!r.length(n)) return false;
        to.name = r.c_text(n);
        r.p += n;
        return true;
    case node::string_value.tag():
        if (!r.length(n)) return false;
        v.which = TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_STRING_VALUE;
        v.text = r.c_text(n);
        r.p += n;
        return true;
    case node::bytes_value.tag():
        if (!r.length(n)) return false;
        v.which = TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_BYTES_VALUE;
        v.text = std::string_view(reinterpret_cast<const char *>(r.p), n);
        r.p += n;
        return true;
    case node::bool_value.tag(): {
        // Value bits past the tenth byte's are dropped, as the varint drops them.
        const uint8_t *first = r.p;
        if (!r.skip_varint()) return false;
        bool set = false;
        for (const uint8_t *b = first; b != r.p; ++b) set = set || (*b & 0x7F);
        set_varint_value(tag, set, v);
        return true;
    }
    case node::double_value.tag():
        if (r.left() < 8) return false;
        v.which = TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_DOUBLE_VALUE;
        std::memcpy(&v.f64, r.p, 8);
        r.p += 8;
        return true;
    case node::float_value.tag():
        if (r.left() < 4) return false;
        v.which = TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_FLOAT_VALUE;
        std::memcpy(&v.f32, r.p, 4);
        r.p += 4;
        return true;
    default: // the other varint members
        if (!r.varint(bits)) return false;
        set_varint_value(tag, bits, v);
        return true;
    }
}

// read_node_field() with the position passed by value and returned (null
// when refused), out of line, so that the check's reading stays in
// registers.
const uint8_t *node_field(uint8_t tag, const uint8_t *at, const uint8_t *end, const uint8_t *readable,
                          Node &to) noexcept
{
    WalkReader r{at, end, readable};
    return read_node_field(r, tag, to) ? r.p : nullptr;
}

bool check(Message &msg) noexcept
{
    Levels levels;                   // depth 0: the message; n: inside the n-th TelemetryField level
    uint32_t open[kMaxFieldNesting]; // the node whose fields each level holds
    NodeList &nodes = msg.nodes;
    const Actions *actions = &kMessageActions;
    WalkReader r{msg.body.begin, msg.body.end, msg.body.end};
    for (;;) {
        if (r.at_end()) {
            if (levels.depth() == 0) break;
            levels.leave(r);
            const uint32_t closed = open[levels.depth()];
            nodes[closed].size = nodes.count() - closed;
            if (levels.depth() == 0) actions = &kMessageActions;
            continue;
        }
        const uint8_t tag = *r.p++;
        const uint8_t action = actions->of[tag];
        size_t n;
        if (action & kNodeValue) {
            if (!(r.p = node_field(tag, r.p, r.end, r.readable, nodes[open[levels.depth() - 1]]))) return false;
        } else if (action & kLength) {
            if (!r.length(n)) return false;
            if (action & kEnter) {
                uint32_t index;
                if (levels.full() || !nodes.add(index)) return false;
                if (plain_leaf(r.p, n, r.readable, nodes[index])) {
                    r.p += n;
                    continue;
                }
                nodes[index] = Node{};
                open[levels.depth()] = index;
                levels.enter(r, n);
                actions = &kFieldActions;
            } else {
                r.p += n;
            }
        } else if (action & kVarint) {
            if ((action & kSecondByte) && (r.at_end() || *r.p++ != kDeleteSecondByte)) return false;
            if (!r.skip_varint()) return false;
        } else if (action & (kFixed64 | kFixed32)) {
            if (!r.skip(action & kFixed64 ? 8 : 4)) return false;
        } else if (!(action & kMessage) || !(r.p = message_field(tag, r.p, r.end, msg))) {
            return false;
        }
    }
    return true;
}

} // namespace

NodeList::~NodeList() { std::free(nodes_); }

bool NodeList::resize(uint32_t capacity) noexcept
{
    auto *grown = static_cast<Node *>(std::realloc(static_cast<void *>(nodes_), size_t{capacity} * sizeof(Node)));
    if (!grown) return false;
    nodes_ = grown;
    capacity_ = capacity;
    return true;
}

bool NodeList::reserve_for(size_t size) noexcept
{
    // A node takes at least two bytes of a message of at most kMaxWalkedBytes.
    static_assert(kMaxWalkedBytes / 2 <= UINT32_MAX / 2);
    const auto wanted = static_cast<uint32_t>(size / 16);
    return wanted <= capacity_ || resize(wanted);
}

bool read_message(const uint8_t *data, size_t size, Message &msg) noexcept
{
    if ((!data && size > 0) || size > kMaxWalkedBytes) return false;
    msg.encoding_path = {};
    msg.collection_id = msg.collection_start_time = msg.msg_timestamp = msg.collection_end_time = 0;
    msg.body = {data, data + size};
    msg.nodes.clear();
    return msg.nodes.reserve_for(size) && check(msg);
}

int render_scalar(const Value &value, char (&buf)[kScalarTextMax]) noexcept
{
    return render_scalar_value(as_field(value), buf);
}

} // namespace telemetry_wire

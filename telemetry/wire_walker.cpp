// The check of wire_walker.h: one pass over every level of the message,
// iterative, with the end of every open level on a fixed stack. Each field
// costs a table lookup on its first tag byte and the read of its varint or
// length; what the walk does not take is refused at its first byte. On the
// way it notes whether any node has its name or value after a child.
#include "wire_walker.h"

#include <bit>

#include "telemetry_limits.h"

// Fixed-size values are copied as they lie, as protobuf-c does on such hosts.
static_assert(std::endian::native == std::endian::little);

namespace telemetry_wire {

namespace {

using namespace detail;

// What the check does with a field, by its first tag byte: bits, so that
// the loop tests bits rather than jumping through a table. 0 refuses the
// field: an unknown number, another wire type, data_gpb, a longer tag.
enum Action : uint8_t {
    kLength = 0x01,     // a length and its bytes
    kEnter = 0x02,      // with kLength: a TelemetryField, whose level comes next
    kVarint = 0x04,     // a varint
    kFixed64 = 0x08,    // 8 bytes
    kFixed32 = 0x10,    // 4 bytes
    kNodeValue = 0x20,  // a node's name or value (see Message::ordered)
    kMessage = 0x40,    // a field of the message itself (message_field)
    kSecondByte = 0x80, // field 16: its tag's second byte must be 0x01
};

struct Actions {
    uint8_t of[256] = {};
};

// Telemetry: node_id_str 1, subscription_id_str 3, encoding_path 6,
// model_version 7, the uint64s 8, 9, 10 and 13, and the rows (11).
constexpr Actions message_actions()
{
    Actions a;
    for (const uint8_t tag : {0x0A, 0x1A, 0x32, 0x3A, 0x40, 0x48, 0x50, 0x68}) a.of[tag] = kMessage;
    a.of[kRowTag] = kLength | kEnter;
    return a;
}

// TelemetryField: timestamp, name, the typed_value members, children, delete.
constexpr Actions field_actions()
{
    Actions a;
    a.of[kTimestampTag] = kVarint;
    for (const uint8_t tag : {kNameTag, kBytesTag, kStringTag}) a.of[tag] = kLength | kNodeValue;
    for (const uint8_t tag : {kBoolTag, kUint32Tag, kUint64Tag, kSint32Tag, kSint64Tag}) a.of[tag] = kVarint | kNodeValue;
    a.of[kDoubleTag] = kFixed64 | kNodeValue;
    a.of[kFloatTag] = kFixed32 | kNodeValue;
    a.of[kChildTag] = kLength | kEnter;
    a.of[kDeleteTag] = kSecondByte | kVarint;
    return a;
}

constexpr Actions kMessageActions = message_actions();
constexpr Actions kFieldActions = field_actions();

bool read_message_field(uint8_t tag, Reader &r, Message &msg) noexcept;

// A field of the message itself, its tag read at `at`: the position after
// it, or null. Out of line with the position passed by value, so that the
// check's reading stays in registers.
const uint8_t *message_field(uint8_t tag, const uint8_t *at, const uint8_t *end, Message &msg) noexcept
{
    Reader r({at, end}, msg.body.end);
    return read_message_field(tag, r, msg) ? r.p : nullptr;
}

bool read_message_field(uint8_t tag, Reader &r, Message &msg) noexcept
{
    size_t n;
    uint64_t value;
    switch (tag) {
    case 0x32: // encoding_path
        if (!r.length(n)) return false;
        msg.encoding_path = r.c_text(n);
        r.p += n;
        return true;
    case 0x40: // collection_id
    case 0x48: // collection_start_time
    case 0x50: // msg_timestamp
    case 0x68: // collection_end_time
        if (!r.varint(value)) return false;
        (tag == 0x40 ? msg.collection_id
         : tag == 0x48 ? msg.collection_start_time
         : tag == 0x50 ? msg.msg_timestamp
                       : msg.collection_end_time) = value;
        return true;
    default: // strings nobody reads
        return r.length(n) && r.skip(n);
    }
}

// Whether the n bytes at p are a TelemetryField of the usual leaf shape, which
// the check then takes whole: a name shorter than 128 bytes, then nothing, a
// varint value of up to eight bytes or a string value shorter than 128 bytes
// that ends the field. Anything else is checked field by field.
bool plain_leaf(const uint8_t *p, size_t n, const uint8_t *readable) noexcept
{
    const uint8_t *const end = p + n;
    if (n < 2 || p[0] != kNameTag || p[1] >= 0x80 || p[1] > n - 2) return false;
    p += 2 + p[1];
    if (p == end) return true;
    const uint8_t tag = *p++;
    const auto left = static_cast<size_t>(end - p);
    if (tag == kUint64Tag || tag == kUint32Tag || tag == kSint64Tag || tag == kSint32Tag || tag == kBoolTag) {
        if (left == 0 || left > 8 || readable - p < 8) return false;
        const uint64_t stops = ~word_at(p) & kHighBits;
        return stops && static_cast<unsigned>(std::countr_zero(stops)) / 8 + 1 == left;
    }
    return tag == kStringTag && left >= 1 && p[0] < 0x80 && p[0] == left - 1;
}

bool check(Message &msg) noexcept
{
    // Each enclosing level: where it ends, and whether a child came yet.
    struct Enclosing {
        const uint8_t *end;
        bool child_seen;
    };
    Enclosing enclosing[kMaxFieldNesting];
    unsigned depth = 0; // 0: the message; n: inside the n-th TelemetryField level
    const Actions *actions = &kMessageActions;
    bool child_seen = false;
    bool unordered = false;
    Reader r(msg.body, msg.body.end);
    for (;;) {
        if (r.at_end()) {
            if (depth == 0) break;
            --depth;
            r.end = enclosing[depth].end;
            child_seen = enclosing[depth].child_seen;
            if (depth == 0) actions = &kMessageActions;
            continue;
        }
        const uint8_t tag = *r.p++;
        const uint8_t action = actions->of[tag];
        unordered |= child_seen && (action & kNodeValue);
        size_t n;
        if (action & kLength) {
            if (!r.length(n)) return false;
            if (action & kEnter) {
                if (depth == kMaxFieldNesting) return false;
                if (plain_leaf(r.p, n, r.readable)) {
                    r.p += n;
                    child_seen = true;
                    continue;
                }
                enclosing[depth++] = {r.end, true};
                r.end = r.p + n;
                actions = &kFieldActions;
                child_seen = false;
            } else {
                r.p += n;
            }
        } else if (action & kVarint) {
            if ((action & kSecondByte) && (r.at_end() || *r.p++ != 0x01)) return false;
            if (!r.skip_varint()) return false;
        } else if (action & (kFixed64 | kFixed32)) {
            if (!r.skip(action & kFixed64 ? 8 : 4)) return false;
        } else if (!(action & kMessage) || !(r.p = message_field(tag, r.p, r.end, msg))) {
            return false;
        }
    }
    msg.ordered = !unordered;
    return true;
}

} // namespace

bool read_message(const uint8_t *data, size_t size, Message &msg) noexcept
{
    if ((!data && size > 0) || size > kMaxWalkedBytes) return false;
    msg = Message{};
    msg.body = {data, data + size};
    return check(msg);
}

const uint8_t *detail::value_or_skip(uint8_t tag, const uint8_t *at, const uint8_t *end, const uint8_t *readable,
                                     Value &v) noexcept
{
    Reader r({at, end}, readable);
    return r.value(tag, v) ? r.p : nullptr;
}

bool detail::Reader::value(uint8_t tag, Value &v) noexcept
{
    uint64_t bits;
    size_t n;
    switch (tag) {
    case kUint32Tag:
        if (!varint(bits)) return false;
        v.which = TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_UINT32_VALUE;
        v.u32 = static_cast<uint32_t>(bits);
        return true;
    case kStringTag:
        if (!length(n)) return false;
        v.which = TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_STRING_VALUE;
        v.text = c_text(n);
        p += n;
        return true;
    case kSint32Tag: {
        if (!varint(bits)) return false;
        const auto low = static_cast<uint32_t>(bits);
        v.which = TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_SINT32_VALUE;
        v.s32 = static_cast<int32_t>((low >> 1) ^ (0u - (low & 1)));
        return true;
    }
    case kSint64Tag:
        if (!varint(bits)) return false;
        v.which = TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_SINT64_VALUE;
        v.s64 = static_cast<int64_t>((bits >> 1) ^ (uint64_t{0} - (bits & 1)));
        return true;
    case kBoolTag: {
        const uint8_t *first = p;
        if (!skip_varint()) return false;
        bool set = false;
        for (const uint8_t *b = first; b != p; ++b) set = set || (*b & 0x7F);
        v.which = TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_BOOL_VALUE;
        v.boolean = set;
        return true;
    }
    case kDoubleTag:
        if (left() < 8) return false;
        v.which = TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_DOUBLE_VALUE;
        std::memcpy(&v.f64, p, 8);
        p += 8;
        return true;
    case kFloatTag:
        if (left() < 4) return false;
        v.which = TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_FLOAT_VALUE;
        std::memcpy(&v.f32, p, 4);
        p += 4;
        return true;
    case kBytesTag:
        if (!length(n)) return false;
        v.which = TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_BYTES_VALUE;
        v.text = std::string_view(reinterpret_cast<const char *>(p), n);
        p += n;
        return true;
    case kUint64Tag: // Message::open reads these itself
        if (!varint(bits)) return false;
        v.which = TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_UINT64_VALUE;
        v.u64 = bits;
        return true;
    default: // timestamp, delete: nothing a walk reads
        return skip_field(tag);
    }
}

int render_scalar(const Value &value, char (&buf)[kScalarTextMax]) noexcept
{
    return render_scalar_value(as_field(value), buf);
}

} // namespace telemetry_wire

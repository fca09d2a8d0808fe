// Telemetry messages written byte by byte, in wire forms the generated packer
// never produces but protobuf-c reads (or refuses): for the tests of the
// decoders' two paths, the wire walk and the unpacked path. Header-only, so
// that both test programs (the engine's and libkorvun's) take the same table.
//
// cases() is the table: each message, and whether the wire walk takes it
// (telemetry/wire_walker.h lists what it leaves to protobuf-c and why).
#ifndef IXO_TEST_WIRE_CASES_H
#define IXO_TEST_WIRE_CASES_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wirecase {

using Bytes = std::string;

// Wire types as they stand in the low three bits of a tag. Type 3 has no enumerator, so the case
// for it spells its tag by hand: 0x0b is field 1 with type 3.
enum Wire : unsigned { kVarint = 0, kFixed64 = 1, kLength = 2, kFixed32 = 5 };

inline Bytes varint(uint64_t n)
{
    // Seven bits go out at a time, lowest group first, with the high bit set on each byte that has
    // another after it: 300 becomes 0xAC 0x02. Zero skips the loop and still gives one byte. The
    // result is the shortest form, so cases that need padded varints write their bytes as
    // literals.
    Bytes out;
    while (n > 0x7F) {
        out += static_cast<char>((n & 0x7F) | 0x80);
        n >>= 7;
    }
    out += static_cast<char>(n);
    return out;
}

// The field is widened to 64 bits before the shift, and the tag itself is a varint: field 15 with
// kLength fits in one byte (0x7A), while field 16 with kVarint takes two (0x80 0x01).
inline Bytes tag(unsigned field, Wire wire) { return varint(uint64_t{field} << 3 | wire); }
inline Bytes with_length(unsigned field, const Bytes &payload)
{
    // The payload goes in unchecked, and an empty one still yields a tag and a zero length, so a
    // field can be present on the wire and empty.
    return tag(field, kLength) + varint(payload.size()) + payload;
}
// A zero value is written out like any other; nothing is dropped for being the default.
inline Bytes u64_field(unsigned field, uint64_t v) { return tag(field, kVarint) + varint(v); }

// TelemetryField parts.
inline Bytes name(std::string_view n) { return with_length(2, Bytes(n)); }
// Text and bytes share one wire type and differ in the field number alone. A value with a NUL
// inside needs a string_view with an explicit length, since one made from a bare literal ends at
// the first NUL.
inline Bytes string_value(std::string_view v) { return with_length(5, Bytes(v)); }
inline Bytes bytes_value(std::string_view v) { return with_length(4, Bytes(v)); }
inline Bytes uint64_value(uint64_t v) { return u64_field(8, v); }
// The parameter is 64 bits wide so that a case can put bits above the low 32 on the wire, as (1 <<
// 40) + 17 does.
inline Bytes uint32_value(uint64_t wire_value) { return u64_field(7, wire_value); }
// Takes the number as it stands on the wire: no zigzag step is applied here, so passing 5 writes
// 5, which the sint32 rule reads as -3.
inline Bytes sint32_value(uint64_t wire_value) { return u64_field(9, wire_value); }
inline Bytes child(const Bytes &field) { return with_length(15, field); }

// Gives the inside of a field, without the tag and length that make it a child; container(), row()
// or child() adds those. Passing a leaf already wrapped in child() to container() would add a
// level.
inline Bytes leaf(std::string_view n, uint64_t v) { return name(n) + uint64_value(v); }
inline Bytes text_leaf(std::string_view n, std::string_view v) { return name(n) + string_value(v); }
inline Bytes container(std::string_view n, const std::vector<Bytes> &children)
{
    // The name is written first, even when empty, so container("", ...) has a name field of length
    // zero. Cases that want the name after the children join child() and name() themselves.
    Bytes out = name(n);
    for (const Bytes &c : children) out += child(c);
    return out;
}
// A row: its children as given, in order.
inline Bytes row(const std::vector<Bytes> &children)
{
    Bytes out;
    for (const Bytes &c : children) out += child(c);
    return out;
}
inline Bytes keyed_row(const std::vector<Bytes> &keys, const std::vector<Bytes> &content)
{
    // An empty vector still produces its node, with a name and no children. The row itself gets no
    // name field.
    return row({container("keys", keys), container("content", content)});
}

// A message: encoding path, timestamp 1000, collection id 7, the rows, then
// whatever extra top-level bytes.
inline Bytes message(const std::vector<Bytes> &rows, std::string_view path = "P", const Bytes &extra = {})
{
    // Path, timestamp and collection id are fields 6, 10 and 8, so they are not in field number
    // order. Since extra comes last, a single-valued field repeated there overrides the one
    // written here: path "Q" with an extra "P" reads as "P".
    Bytes out = with_length(6, Bytes(path)) + u64_field(10, 1000) + u64_field(8, 7);
    for (const Bytes &r : rows) out += with_length(11, r);
    return out + extra;
}

// Counts the row as level 1, its content node as level 2 and the leaf as the last level. For 512
// the loop adds 509 containers between content and leaf: 2 + 509 + 1. Three is the smallest depth
// it can build; lower arguments give the same message as 3.
inline Bytes nested(int levels)
{
    Bytes inner = leaf("x", 1);
    for (int i = 0; i < levels - 3; ++i) inner = container("c", {inner});
    return message({keyed_row({}, {inner})});
}

// The flag tells which path reads the message, not whether it is valid: an unknown field, for one,
// is left to protobuf-c although protobuf-c accepts it.
struct Case {
    const char *what;
    Bytes bytes;
    bool walked; // the wire walk takes it
};

inline std::vector<Case> cases()
{
    // Both are unwrapped field contents shared by many cases, so a change to either alters the
    // bytes of nearly the whole table, including where substr(0, 20) cuts the message in "length
    // past the end".
    const Bytes key = text_leaf("if", "eth0");
    const Bytes rx = leaf("rx", 5);
    // Several cases sit on a limit and come in pairs: a length of 2 padded to five bytes is taken
    // and one padded to six is not; 512 levels are taken and 513 are not. In the ten-byte bool,
    // nine 0x80 bytes carry no value bits and the final 0x02 lands on bit 64, outside a 64-bit
    // value. Literals holding a NUL are given their size, or the bytes from the NUL on would be
    // lost.
    return {
        // Taken by the walk: wire forms it reads as the unpacked tree shows them.
        {"canonical", message({keyed_row({key}, {rx, container("q", {leaf("drops", 6)})})}), true},
        {"empty message", Bytes(), true},
        {"name after the children",
         message({keyed_row({key}, {child(leaf("drops", 6)) + child(leaf("errors", 1)) + name("q")})}), true},
        {"keys after content", message({row({container("content", {rx}), container("keys", {key})})}), true},
        {"two keys nodes and two contents",
         message({row({container("content", {rx}), container("keys", {key}), container("content", {leaf("tx", 2)}),
                       container("keys", {text_leaf("unit", "7")}), container("content", {leaf("tx", 3)})})}),
         true},
        {"name set twice", message({keyed_row({key}, {name("first") + uint64_value(1) + name("second")})}), true},
        {"value set twice, number last", message({keyed_row({key}, {name("a") + string_value("t") + uint64_value(4)})}),
         true},
        {"value set twice, text last", message({keyed_row({key}, {name("a") + uint64_value(4) + string_value("t")})}),
         true},
        {"key value set twice", message({keyed_row({name("if") + uint64_value(3) + string_value("eth1")}, {rx})}),
         true},
        {"NUL in a leaf name", message({keyed_row({key}, {leaf(std::string_view("rx\0tail", 7), 5)})}), true},
        {"NUL in a key text", message({keyed_row({text_leaf("if", std::string_view("eth\0x", 5))}, {rx})}), true},
        {"NUL first in a name", message({keyed_row({key}, {leaf(std::string_view("\0rx", 3), 5), rx})}), true},
        {"NUL in the encoding path", message({keyed_row({key}, {rx})}, std::string_view("P\0Q", 3)), true},
        {"bytes value with NUL", message({keyed_row({key}, {name("raw") + bytes_value(std::string_view("a\0b", 3))})}),
         true},
        {"invalid UTF-8 in names and texts (protobuf-c does not check it)",
         message({keyed_row({text_leaf("if\xff", "\xc3\x28")}, {leaf("rx\x80", 5)})}, "P\xfe"), true},
        {"encoding path twice", message({keyed_row({key}, {rx})}, "Q", with_length(6, "P")), true},
        {"collection id twice", message({keyed_row({key}, {rx})}, "P", u64_field(8, 9)), true},
        {"bool in ten bytes, value bits past 64 only",
         message({keyed_row({key}, {name("up") + tag(6, kVarint) + Bytes(9, '\x80') + "\x02"})}), true},
        {"sint32 with bits past 32", message({keyed_row({key}, {name("s") + sint32_value((uint64_t{1} << 32) | 5)})}),
         true},
        {"uint32 with bits past 32", message({keyed_row({key}, {name("u") + uint32_value((uint64_t{1} << 40) + 17)})}),
         true},
        {"uint64 in ten bytes", message({keyed_row({key}, {name("u") + tag(8, kVarint) + Bytes(9, '\xff') + "\x7f"})}),
         true},
        {"length in five bytes",
         message({keyed_row({key}, {Bytes("\x12\x82\x80\x80\x80\x00rx", 8) + uint64_value(1)})}), true},
        {"timestamp and delete after the children",
         message({keyed_row({key}, {container("q", {rx}) + u64_field(1, 9) + u64_field(16, 1)})}), true},
        {"value after the children of a key",
         message({keyed_row({name("if") + child(leaf("inner", 1)) + string_value("eth0")}, {rx})}), true},
        {"unnamed rows and nameless nodes",
         message({keyed_row({key}, {leaf("", 1), container("", {rx}), rx}), row({container("", {rx})})}), true},
        {"512 levels", nested(512), true},

        // Left to protobuf-c.
        {"length past the end", message({keyed_row({key}, {rx})}).substr(0, 20), false},
        {"varint cut short", message({}) + "\x40\x80", false},
        {"wire type 3", message({keyed_row({key}, {rx})}, "P", "\x0b"), false},
        {"field number 0", message({keyed_row({key}, {rx})}, "P", Bytes("\x00\x01", 2)), false},
        {"unknown field in a leaf", message({keyed_row({key}, {rx + u64_field(14, 1)})}), false},
        {"unknown field in the message", message({keyed_row({key}, {rx})}, "P", u64_field(20, 1)), false},
        {"field number 0 in a two-byte tag", message({keyed_row({key}, {rx + Bytes("\x80\x00\x01", 3)})}), false},
        {"name as a varint", message({keyed_row({key}, {u64_field(2, 1) + uint64_value(3)})}), false},
        {"uint64 as fixed64", message({keyed_row({key}, {name("rx") + tag(8, kFixed64) + Bytes(8, '\1')})}), false},
        {"bool as fixed64", message({keyed_row({key}, {name("up") + tag(6, kFixed64) + Bytes(8, '\0')})}), false},
        {"name with a longer tag", message({keyed_row({key}, {Bytes("\x92\x00\x02rx", 5) + uint64_value(1)})}), false},
        {"length in six bytes", message({keyed_row({key}, {Bytes("\x12\x82\x80\x80\x80\x80\x00rx", 9)})}), false},
        {"varint in eleven bytes",
         message({keyed_row({key}, {name("u") + tag(8, kVarint) + Bytes(10, '\x80') + "\x01"})}), false},
        {"data_gpb", message({keyed_row({key}, {rx})}, "P", with_length(12, with_length(1, u64_field(1, 5)))), false},
        {"data_gpb twice", message({keyed_row({key}, {rx})}, "P", with_length(12, "") + with_length(12, "")), false},
        {"513 levels", nested(513), false},
    };
}

} // namespace wirecase

#endif

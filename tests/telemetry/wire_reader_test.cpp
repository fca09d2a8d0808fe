// The wire reader's varints, lengths and skipped fields at its strictness
// levels: each case read at each level, both where a word can be read past
// the bytes (the word-at-a-time path) and where the bytes end right after
// them (short ones are then read a byte at a time), which must agree. The
// scans built on the reader have their own tests (the walker's, the
// filter's, the nesting check's); these pin the rules that tell the levels
// apart.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "telemetry/wire_reader.h"

namespace {

using namespace telemetry_wire;
using Bytes = std::string;
using Read = std::optional<uint64_t>; // the value read, or nothing when refused

constexpr size_t kPadding = 16; // bytes readable past the level

// The bytes as a level of their own, then `tail` bytes more that the reader
// may read words from: what a read gives, and that it ends the level.
template <Strictness S, typename ReadFn> Read read_level(const Bytes &bytes, size_t tail, ReadFn fn)
{
    Bytes buffer = bytes + Bytes(tail, '\xff');
    const auto *p = reinterpret_cast<const uint8_t *>(buffer.data());
    Reader<S> r{p, p + bytes.size(), p + buffer.size()};
    uint64_t v = 0;
    if (!fn(r, v)) return std::nullopt;
    EXPECT_TRUE(r.at_end()) << "the read stops before the end of the level";
    return v;
}

template <Strictness S> Read varint(const Bytes &bytes, size_t tail)
{
    const Read value = read_level<S>(bytes, tail, [](Reader<S> &r, uint64_t &v) { return r.varint(v); });
    const Read skipped = read_level<S>(bytes, tail, [](Reader<S> &r, uint64_t &) { return r.skip_varint(); });
    EXPECT_EQ(value.has_value(), skipped.has_value()) << "varint() and skip_varint() disagree";
    return value;
}

// A length prefix and the bytes it counts, which must all be in the level.
template <Strictness S> Read length(const Bytes &bytes, size_t tail)
{
    return read_level<S>(bytes, tail, [](Reader<S> &r, uint64_t &v) {
        size_t n;
        if (!r.length(n) || !r.skip(n)) return false;
        v = n;
        return true;
    });
}

struct Case {
    const char *what;
    Bytes bytes;
    Read lenient, protobuf_c, canonical;
};

constexpr Read kRefused = std::nullopt;

TEST(WireReader, VarintsAtEachStrictness)
{
    const Case cases[] = {
        {"zero", Bytes(1, '\0'), 0, 0, 0},
        {"two bytes", "\x96\x01", 150, 150, 150},
        {"eight bytes, the most one word holds", "\xff\xff\xff\xff\xff\xff\xff\x7f", (uint64_t{1} << 56) - 1,
         (uint64_t{1} << 56) - 1, (uint64_t{1} << 56) - 1},
        {"ten bytes, all 64 bits", Bytes(9, '\xff') + "\x01", UINT64_MAX, UINT64_MAX, UINT64_MAX},
        {"zero in two bytes", Bytes("\x80\x00", 2), 0, 0, kRefused},
        {"five in eight bytes", Bytes("\x85\x80\x80\x80\x80\x80\x80\x00", 8), 5, 5, kRefused},
        {"ten bytes, bits past 64 dropped", Bytes(9, '\xff') + "\x7f", UINT64_MAX, UINT64_MAX, kRefused},
        {"ten bytes, only bits past 64", Bytes(9, '\x80') + "\x02", 0, 0, kRefused},
        {"eleven bytes", Bytes(10, '\x80') + "\x01", kRefused, kRefused, kRefused},
        {"cut short", "\x80\x80", kRefused, kRefused, kRefused},
        {"nothing", "", kRefused, kRefused, kRefused},
    };
    for (const Case &c : cases) {
        for (const size_t tail : {size_t{0}, kPadding}) {
            SCOPED_TRACE(std::string(c.what) + (tail ? ", bytes readable after" : ", nothing readable after"));
            EXPECT_EQ(varint<kLenient>(c.bytes, tail), c.lenient);
            EXPECT_EQ(varint<kProtobufC>(c.bytes, tail), c.protobuf_c);
            EXPECT_EQ(varint<kCanonical>(c.bytes, tail), c.canonical);
        }
    }
}

TEST(WireReader, LengthsAtEachStrictness)
{
    const Bytes five = "abcde";
    const Case cases[] = {
        {"one byte", "\x05" + five, 5, 5, 5},
        {"two bytes", "\x81\x01" + Bytes(129, 'x'), 129, 129, 129},
        {"empty", Bytes(1, '\0'), 0, 0, 0},
        {"past the level", "\x06" + five, kRefused, kRefused, kRefused},
        {"two-byte length past the level", "\x81\x01" + five, kRefused, kRefused, kRefused},
        {"in two bytes, one needed", Bytes("\x85\x00", 2) + five, 5, 5, kRefused},
        {"in five bytes", Bytes("\x85\x80\x80\x80\x00", 5) + five, 5, 5, kRefused},
        {"in six bytes", Bytes("\x85\x80\x80\x80\x80\x00", 6) + five, 5, kRefused, kRefused},
        {"ten bytes, only bits past 64", Bytes(9, '\x80') + "\x02", 0, kRefused, kRefused},
        {"cut short", "\x85", kRefused, kRefused, kRefused},
    };
    for (const Case &c : cases) {
        for (const size_t tail : {size_t{0}, kPadding}) {
            SCOPED_TRACE(std::string(c.what) + (tail ? ", bytes readable after" : ", nothing readable after"));
            EXPECT_EQ(length<kLenient>(c.bytes, tail), c.lenient);
            EXPECT_EQ(length<kProtobufC>(c.bytes, tail), c.protobuf_c);
            EXPECT_EQ(length<kCanonical>(c.bytes, tail), c.canonical);
        }
    }
}

// Values of every wire type, skipped whole by their tag; the wire types
// protobuf-c refuses (groups, 6 and 7) are refused at every strictness.
TEST(WireReader, SkipsAFieldByItsTag)
{
    const struct {
        const char *what;
        Bytes field; // tag byte, then the rest
        bool skipped;
    } cases[] = {
        {"varint", "\x08\x96\x01", true},       {"fixed64", "\x09" + Bytes(8, 'x'), true},
        {"length", "\x0a\x02xy", true},         {"fixed32", "\x0d" + Bytes(4, 'x'), true},
        {"two-byte tag", "\x80\x01\x01", true}, {"fixed64 past the level", "\x09" + Bytes(7, 'x'), false},
        {"start group", "\x0b", false},         {"end group", "\x0c", false},
        {"wire type 6", "\x0e\x00", false},     {"wire type 7", "\x0f\x00", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto skip = [](Reader<kProtobufC> &r, uint64_t &) { return r.skip_field(*r.p++); };
        EXPECT_EQ(read_level<kProtobufC>(c.field, kPadding, skip).has_value(), c.skipped);
    }
}

// A text as the unpacked C string reads it: cut at its first NUL, whatever
// follows (bytes that the word search could take for a NUL: 0x01 and 0x80
// after it, a NUL or none just past the text), at every length around the inline
// search's words and the memchr path past them, both where 16 bytes can be
// read from the text and where the bytes end with it.
TEST(WireReader, TextsAreCutAtTheirFirstNul)
{
    for (size_t n = 0; n <= 40; ++n) {
        for (size_t nul = 0; nul <= n; ++nul) { // nul == n: no NUL in the text
            Bytes text(n, 'a');
            for (size_t i = nul + 1; i < n; ++i) text[i] = (i % 2) ? '\x01' : '\x80';
            if (nul < n) text[nul] = '\0';
            for (const Bytes &tail : {Bytes(), Bytes(kPadding, '\0'), Bytes(kPadding, 'b')}) {
                SCOPED_TRACE("length " + std::to_string(n) + ", NUL at " + std::to_string(nul) + ", tail " +
                             std::to_string(tail.size()));
                const Bytes buffer = text + tail;
                const auto *p = reinterpret_cast<const uint8_t *>(buffer.data());
                const std::string_view cut = c_text(p, n, p + buffer.size());
                EXPECT_EQ(static_cast<const void *>(cut.data()), static_cast<const void *>(buffer.data()));
                EXPECT_EQ(cut.size(), nul);
            }
        }
    }
}

} // namespace

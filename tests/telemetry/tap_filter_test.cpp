// Filter mode's pass-through against the re-packing path it stands in for.
//
// Each payload below goes through parse_block (which copies a message when
// the scan says re-packing would not change it) and through
// tap_parse_block_repacking (always unpack, strip, re-pack); the written
// blocks and the log lines must be the same. What each case shows about
// re-packing is checked too, so that the table stays honest: a message the
// scan passes must re-pack to itself, and one it refuses either re-packs to
// other bytes (passing it would have been wrong), re-packs to itself (the
// scan is cautious there), or does not unpack at all.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/tap_filter_run.h"
#include "telemetry/tap_filter.h"
#include "telemetry/tap_stream.h"
#include "test_messages.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Protobuf wire bytes, written by hand so that non-canonical forms can be too.
Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes varint(uint64_t v)
{
    Bytes out;
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
    return out;
}

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }
Bytes key(unsigned field, unsigned wire_type) { return varint(field << 3 | wire_type); }
Bytes num(unsigned field, uint64_t v) { return key(field, 0) + varint(v); }
Bytes delimited(unsigned field, const Bytes &body) { return key(field, 2) + varint(body.size()) + body; }
Bytes str(unsigned field, const std::string &s) { return delimited(field, text(s)); }
Bytes fixed(unsigned field, uint64_t bits, unsigned size)
{
    Bytes out = key(field, size == 8 ? 1 : 5);
    for (unsigned i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    return out;
}

// TelemetryField and Telemetry pieces, in canonical form.
Bytes name(const std::string &s) { return str(2, s); }
Bytes child(const Bytes &field) { return delimited(15, field); }
Bytes row(const Bytes &field) { return delimited(11, field); }
Bytes counter(const std::string &n, uint64_t v) { return child(name(n) + num(8, v)); }
Bytes path(const std::string &p) { return str(6, p); }
const Bytes kDelete = {0x80, 0x01, 0x01}; // field 16, true

// A row holding one nested field of the given content, `levels` deep in all
// (the row is level 1).
Bytes nested_row(unsigned levels, const Bytes &innermost)
{
    Bytes inner = innermost;
    for (unsigned i = 1; i < levels; ++i) inner = child(inner);
    return row(inner);
}

using tap_filter_run::Output;

// One block through fn in filter mode. The payload sits in a block of exactly
// its length, so that reading past it is a sanitizer report.
Output filter_block(tap_filter_run::BlockFn fn, const Bytes &payload)
{
    std::unique_ptr<uint8_t[]> exact(new uint8_t[payload.size()]);
    if (!payload.empty()) std::memcpy(exact.get(), payload.data(), payload.size());
    const tap_header header{{9, 8, 7, 6}, static_cast<uint32_t>(payload.size())};
    return tap_filter_run::filter_block(fn, header, exact.get());
}

std::string block_of(const Bytes &payload)
{
    return tap_filter_run::block_of(static_cast<uint32_t>(payload.size()), payload.data());
}

enum class Repacking {
    same,      // re-packs to the same bytes, and the scan passes it
    cautious,  // re-packs to the same bytes, but the scan does not pass it
    different, // re-packs to other bytes: must not pass
    fails,     // does not unpack (or is refused): no block written
};

struct Case {
    const char *name;
    Bytes payload;
    Repacking repacking;
};

const Bytes kLeaves = counter("in-octets", 1234567890123) + child(name("state") + str(5, "up")) +
                      child(name("cpu") + num(7, 42)) + child(name("delta") + num(10, 7));
const Bytes kGpbRow = num(1, 5) + str(10, std::string("k\0y", 3)) + str(11, "c"); // bytes may hold zeros

std::vector<Case> cases()
{
    const Bytes every_value =
        child(name("s") + str(5, "text")) + child(name("empty") + str(5, "")) + child(name("f") + num(6, 0)) +
        child(name("t") + num(6, 1)) + child(name("u32-0") + num(7, 0)) + child(name("u32-max") + num(7, 0xFFFFFFFF)) +
        child(name("u64-0") + num(8, 0)) + child(name("u64-max") + num(8, UINT64_MAX)) +
        child(name("s32-min") + num(9, 0xFFFFFFFF)) + child(name("s64-min") + num(10, UINT64_MAX)) +
        child(name("d-neg-zero") + fixed(11, 0x8000000000000000u, 8)) +
        child(name("d-nan") + fixed(11, 0x7FF8DEADBEEF0001u, 8)) + child(name("f-zero") + fixed(12, 0, 4)) +
        child(name("f-inf") + fixed(12, 0x7F800000u, 4));
    const Bytes long_name = counter(std::string(40, 'n'), 1);
    Bytes wide_row;
    for (int i = 0; i < 200; ++i) wide_row = wide_row + counter("c" + std::to_string(i), 1000 + i);

    return {
        // Canonical and free of bytes-valued fields: copied.
        {"empty message", {}, Repacking::same},
        {"every Telemetry field",
         str(1, "node") + str(3, "sub") + path("a/b") + str(7, "v1") + num(8, 1) + num(9, 2) + num(10, 3) +
             row(name("r") + kLeaves) + delimited(12, delimited(1, kGpbRow)) + num(13, 4),
         Repacking::same},
        {"empty oneof strings are packed", str(1, "") + str(3, ""), Repacking::same},
        {"empty row and empty table are packed", row({}) + row({}) + delimited(12, {}), Repacking::same},
        {"empty rows of the table are packed", delimited(12, delimited(1, {}) + delimited(1, kGpbRow)),
         Repacking::same},
        {"every value type, zero values included", path("p") + row(every_value), Repacking::same},
        {"field timestamp and delete", row(num(1, 99) + name("r") + num(8, 5) + child(name("x") + kDelete) + kDelete),
         Repacking::same},
        {"a nameless leaf and a childless node", row(child(num(8, 1)) + child(name("n"))), Repacking::same},
        {"names of 8, 16 and 17 bytes",
         row(counter("12345678", 1) + counter("0123456789abcdef", 2) + counter("0123456789abcdefg", 3)),
         Repacking::same},
        {"long name at the end of the payload", row(long_name), Repacking::same},
        {"short name at the end of the payload", row(child(name("ab"))), Repacking::same},
        // The scan tests short names and finds varint ends a word at a time,
        // looking at bytes past the value where the payload has them.
        {"zero bytes after short names, 16 bytes or more left",
         row(child(name("ab") + num(6, 0)) + child(name("cd") + num(7, 0)) + kLeaves), Repacking::same},
        {"zero bytes after a short name, 8 to 15 bytes left", row(child(name("ab") + num(6, 0)) + counter("x", 1)),
         Repacking::same},
        {"texts that are not UTF-8", path("p\xe9\xff") + row(child(name("n\xff") + str(5, "\x80"))), Repacking::same},
        {"row of two-byte length", path("p") + row(wide_row), Repacking::same},
        {"nesting at the limit", nested_row(512, name("deep") + num(8, 1)), Repacking::same},

        // Forms that unpacking forgets: re-packing writes other bytes.
        {"tag longer than needed", Bytes{0xB2, 0x00, 1, 'p'}, Repacking::different},
        {"length longer than needed", Bytes{0x32, 0x81, 0x00, 'p'}, Repacking::different},
        {"value longer than needed", path("p") + Bytes{0x50, 0x83, 0x00}, Repacking::different},
        {"leaf value longer than needed", row(child(name("n") + Bytes{0x40, 0x81, 0x80, 0x00})), Repacking::different},
        {"leaf value longer than needed, more after it",
         row(child(name("n") + Bytes{0x40, 0x81, 0x80, 0x00}) + kLeaves), Repacking::different},
        {"varint running past its field", row(child(name("n") + Bytes{0x40, 0x81}) + kLeaves), Repacking::fails},
        {"zero collection_id written", path("p") + num(8, 0), Repacking::different},
        {"empty encoding path written", path("") + num(8, 1), Repacking::different},
        {"empty name written", row(child(name("") + num(8, 1))), Repacking::different},
        {"zero field timestamp written", row(num(1, 0) + name("n")), Repacking::different},
        {"delete false written", row(name("n") + Bytes{0x80, 0x01, 0x00}), Repacking::different},
        {"delete as 2", row(name("n") + Bytes{0x80, 0x01, 0x02}), Repacking::different},
        {"delete as a length-delimited field", row(name("n") + Bytes{0x82, 0x01, 0x01, 0x01}), Repacking::different},
        {"bool value as 2", row(child(name("b") + num(6, 2))), Repacking::different},
        {"uint32 beyond 32 bits", row(child(name("n") + num(7, uint64_t{1} << 32))), Repacking::different},
        {"sint32 beyond 32 bits", row(child(name("n") + num(9, uint64_t{1} << 35))), Repacking::different},
        {"uint64 beyond 64 bits",
         row(child(name("n") + Bytes{0x40, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F})),
         Repacking::different},
        {"fields out of order", num(10, 3) + path("p"), Repacking::different},
        {"leaf fields out of order", row(child(num(8, 1) + name("n"))), Repacking::different},
        {"encoding path twice", path("a") + path("b"), Repacking::different},
        {"two members of a oneof", row(child(name("n") + str(5, "s") + num(8, 1))), Repacking::different},
        {"one oneof member twice", row(child(name("n") + num(8, 1) + num(8, 2))), Repacking::different},
        {"rows apart", row(name("a")) + delimited(12, {}) + row(name("b")), Repacking::different},
        {"children apart", row(child(name("a")) + name("r") + child(name("b"))), Repacking::different},
        {"data_gpb twice", delimited(12, delimited(1, num(1, 1))) + delimited(12, delimited(1, num(1, 2))),
         Repacking::different},
        {"zero byte inside a string", path(std::string("a\0b", 3)), Repacking::different},
        {"zero byte late in a long name", row(child(name(std::string("0123456789\0x", 12)) + num(8, 1)) + kLeaves),
         Repacking::different},
        {"zero byte late in a longer text", path(std::string("0123456789abcdef\0gh", 19)) + row(kLeaves),
         Repacking::different},
        {"name starting with a zero byte", row(child(name(std::string("\0n", 2)) + num(8, 1))), Repacking::different},
        {"bytes value below a row", path("p") + row(name("r") + child(name("raw") + str(4, "xyz")) + kLeaves),
         Repacking::different},
        {"bytes value deep down", nested_row(6, name("raw") + str(4, "")), Repacking::different},
        {"empty keys written", delimited(12, delimited(1, num(1, 5) + str(10, ""))), Repacking::different},
        {"zero table row timestamp written", delimited(12, delimited(1, num(1, 0))), Repacking::different},

        // Re-packed unchanged, but not passed: the scan does not go that far.
        {"unknown field at the end", path("q") + num(101, 42), Repacking::cautious},
        {"unknown field at the end of a leaf", row(child(name("n") + num(8, 1) + num(20, 1))), Repacking::cautious},
        {"bytes value on the row itself", row(name("r") + str(4, "kept")), Repacking::cautious},

        // Does not unpack: no block either way.
        {"length past the end", Bytes{0x32, 0x05, 'p'}, Repacking::fails},
        {"string field as a varint", num(6, 1), Repacking::fails},
        {"varint of eleven bytes", Bytes{0x40, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
         Repacking::fails},
        {"field numbered 0 in a two-byte tag", Bytes{0x85, 0x00, 1, 2, 3, 4}, Repacking::fails},
        {"wire type 7", Bytes{0x37, 0x00}, Repacking::fails},
        {"nesting past the limit", nested_row(513, name("deep") + num(8, 1)), Repacking::fails},
    };
}

TEST(TapFilterPassThrough, WritesAndLogsWhatRepackingDoes)
{
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        const Output fast = filter_block(parse_block, c.payload);
        const Output repacked = filter_block(tap_parse_block_repacking, c.payload);
        EXPECT_EQ(fast.written, repacked.written);
        EXPECT_EQ(fast.log, repacked.log);

        TapPassThrough facts;
        const bool passes = tap_payload_passes_unchanged(c.payload.data(), c.payload.size(), &facts);
        EXPECT_EQ(passes, c.repacking == Repacking::same);
        switch (c.repacking) {
        case Repacking::same:
        case Repacking::cautious: EXPECT_EQ(repacked.written, block_of(c.payload)); break;
        case Repacking::different:
            ASSERT_GE(repacked.written.size(), size_t{TAP_HEADER_SIZE});
            EXPECT_NE(repacked.written, block_of(c.payload));
            break;
        case Repacking::fails:
            EXPECT_EQ(repacked.written, "");
            EXPECT_NE(repacked.log.find("telemetry unpack gives NULL pointer"), std::string::npos);
            break;
        }
    }
}

// The progress lines name the encoding path and the rows as the unpacked
// message would, also for a path longer than the copy kept on the stack.
TEST(TapFilterPassThrough, LogsPathAndRows)
{
    const std::string long_path(300, 'x');
    const struct {
        Bytes payload;
        std::string line;
    } cases[] = {
        {path("sys/cpu") + row(kLeaves) + row(kLeaves), "encoding_path sys/cpu (2 fields)\n"},
        {row(kLeaves), "encoding_path  (1 fields)\n"},
        {path(long_path), "encoding_path " + long_path + " (0 fields)\n"},
    };
    for (const auto &c : cases) {
        TapPassThrough facts;
        ASSERT_TRUE(tap_payload_passes_unchanged(c.payload.data(), c.payload.size(), &facts));
        const Output out = filter_block(parse_block, c.payload);
        EXPECT_EQ(out.log, "Data block #1 received. size=" + std::to_string(c.payload.size()) + "\n" + c.line);
        EXPECT_EQ(out.written, block_of(c.payload));
    }
}

// Only the standard callback may be skipped: another one sees every row of a
// canonical message, and what it changes is written.
TEST(TapFilterPassThrough, OtherCallbacksSeeTheRows)
{
    static int rows_seen;
    rows_seen = 0;
    const auto zero_timestamps = [](tap_processor *, Telemetry__TelemetryField *r) {
        ++rows_seen;
        r->timestamp = 0;
    };
    const Bytes payload = path("p") + row(num(1, 77) + kLeaves) + row(num(1, 78));
    TapPassThrough facts;
    ASSERT_TRUE(tap_payload_passes_unchanged(payload.data(), payload.size(), &facts));
    tap_processor processor{0, 0, noop_printf, zero_timestamps};
    const tap_header header{{1, 4, 1, 0}, static_cast<uint32_t>(payload.size())};
    const std::string written = ixotest::capture_stdout([&] { parse_block(&processor, &header, payload.data()); });
    EXPECT_EQ(rows_seen, 2);
    EXPECT_EQ(written, block_of(path("p") + row(kLeaves) + row({})));
}

// A whole stream, blocks of each kind in turn, through the stream reader:
// one buffer serves every block, so a pass-through must not write bytes of
// an earlier, longer block.
TEST(TapFilterPassThrough, StreamOfMixedBlocks)
{
    const Bytes canonical = path("p") + row(name("r") + kLeaves);
    const Bytes with_bytes = path("p") + row(name("r") + child(name("raw") + str(4, "zz")) + kLeaves);
    const Bytes broken = {0x32, 0x05, 'p'};
    std::string stream;
    for (const Bytes *b : {&with_bytes, &canonical, &broken, &canonical}) stream += block_of(*b);

    std::FILE *in = std::tmpfile();
    ASSERT_NE(in, nullptr);
    std::fwrite(stream.data(), 1, stream.size(), in);
    std::rewind(in);
    tap_processor processor{0, 0, noop_printf, test_proc};
    const std::string written = ixotest::capture_stdout([&] { parse_stream(&processor, in); });
    std::fclose(in);
    EXPECT_EQ(processor.blocks_received, 4);
    EXPECT_EQ(written, block_of(canonical) + block_of(canonical) + block_of(canonical));
}

} // namespace

// The recorded-stream block codec, the block reader and the bytes stripper.
// End-to-end stream runs are tested through the ixo_tap tool.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "tap_stream.h"
#include "test_messages.h"

namespace {

using namespace ixotest;

// Checks the conversion of tap headers to and from bytes, the result codes of the block reader,
// the removal of nested bytes fields, and what the module prints. The reader is fed literal bytes
// through a temporary file, while the stripper gets a tree unpacked from a packed message. Each
// test builds its own input, so their order does not matter.
TEST(TapHeader, BigEndianRoundTrip)
{
    // The bytes within 0x0102 and 0x01020304 differ, so a wrong byte order cannot pass.
    const tap_header h{{1, 4, 0x0102, 0xFFFF}, 0x01020304};
    uint8_t raw[TAP_HEADER_SIZE];
    tap_header_to_buf(&h, raw);
    const uint8_t expected[] = {0, 1, 0, 4, 1, 2, 0xFF, 0xFF, 1, 2, 3, 4};
    EXPECT_EQ(0, std::memcmp(raw, expected, sizeof raw));
    tap_header back{};
    tap_header_from_buf(&back, raw);
    EXPECT_EQ(back.length, h.length);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(back.words[i], h.words[i]);
}

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};

// The rewind is needed twice over: the position is at the end after writing, and C wants a
// repositioning between a write and a read on one stream.
std::unique_ptr<FILE, FileCloser> file_with(const std::vector<uint8_t> &bytes)
{
    std::unique_ptr<FILE, FileCloser> f(std::tmpfile());
    std::fwrite(bytes.data(), 1, bytes.size(), f.get());
    std::rewind(f.get());
    return f;
}

TEST(TapReadBlock, Results)
{
    // The first eight bytes are the four words, the next four the payload length, here 2 in the
    // cases with a payload.
    const struct {
        std::vector<uint8_t> bytes;
        uint32_t buffer_size;
        int result;
    } cases[] = {
        {{0, 1, 0, 4, 0, 1, 0, 0, 0, 0, 0, 2, 0xAA, 0xBB}, 16, 0},
        {{0, 1, 0, 4, 0, 1, 0, 0, 0, 0, 0, 2, 0xAA, 0xBB}, 1, 1},  // longer than the buffer
        {{0, 1, 0, 4, 0, 1, 0, 0, 0, 0, 0, 2, 0xAA}, 16, 2},       // short payload
        {{0, 1, 0, 4, 0, 1, 0, 0, 0, 0, 0, 0}, 16, 2},             // empty payload
        {{0, 1, 0, 4, 0}, 16, 2},                                   // short header
    };
    for (const auto &c : cases) {
        auto f = file_with(c.bytes);
        tap_header h{};
        uint8_t buf[16] = {};
        EXPECT_EQ(tap_read_block(f.get(), &h, buf, c.buffer_size), c.result);
        if (c.result == 0) {
            // The second payload byte shows that the payload was read to its end.
            EXPECT_EQ(buf[1], 0xBB);
        }
        if (c.result == 1) {
            EXPECT_EQ(std::ftell(f.get()), TAP_HEADER_SIZE); // payload left unread
        }
    }
}

TEST(RemoveLargeBlocks, KeepsOrderAndStripsNestedBytes)
{
    // The row holds a (bytes), b with c (bytes) and e, then d, so bytes fields occur at two
    // depths.
    Field b = u32("b", 1);
    b.children = {bytes("c", "xyz"), u32("e", 2)};
    Field top = bytes("row-bytes", "kept");
    top.children = {bytes("a", "ab"), b, str("d", "s")};
    auto packed = pack(Message{"p", 0, 0, {top}});
    Telemetry__Telemetry *m = telemetry__telemetry__unpack(nullptr, packed.size(), packed.data());
    ASSERT_NE(m, nullptr);
    Telemetry__TelemetryField *row_node = m->data_gpbkv[0];
    remove_large_blocks(row_node);
    // a and c are gone and b and d have moved up in order; the row's own bytes value stays, as
    // only its descendants are stripped.
    ASSERT_EQ(row_node->n_fields, 2u);
    EXPECT_STREQ(row_node->fields[0]->name, "b");
    ASSERT_EQ(row_node->fields[0]->n_fields, 1u);
    EXPECT_STREQ(row_node->fields[0]->fields[0]->name, "e");
    EXPECT_STREQ(row_node->fields[1]->name, "d");
    EXPECT_EQ(row_node->typed_value_case, TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_BYTES_VALUE);
    // The ordinary free runs on the stripped tree, so n_fields and fields have to agree after the
    // removal.
    telemetry__telemetry__free_unpacked(m, nullptr);
}

TEST(TapLog, NoopPrintfPrintsNothing)
{
    EXPECT_EQ(capture_stdout([] { EXPECT_EQ(noop_printf("%s %d", "x", 1), 0); }), "");
}

TEST(ParseFile, UnreadableFileIsReportedOnStdout)
{
    tap_processor p{0, 1, noop_printf, test_proc};
    EXPECT_EQ(capture_stdout([&] { parse_file(&p, "/nonexistent/rec.tap"); }),
              "failed to read file /nonexistent/rec.tap\n");
    // A file that cannot be read adds nothing to the block count.
    EXPECT_EQ(p.blocks_received, 0);
}

} // namespace

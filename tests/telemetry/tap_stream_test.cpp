// The recorded-stream block codec, the block reader and the bytes stripper.
// End-to-end stream runs are tested through the ixo_tap tool.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "telemetry/tap_block_read.h"
#include "telemetry/tap_stream.h"
#include "test_messages.h"

namespace {

using namespace ixotest;

TEST(TapHeader, BigEndianRoundTrip)
{
    // The bytes within 0x0102 and within the length all differ, so a swapped byte order cannot go
    // unnoticed; 0xFFFF covers the top of the 16-bit range.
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

// Lets unique_ptr close the stream, so that each case's temporary file is released at the end of
// its loop pass.
struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};

std::unique_ptr<FILE, FileCloser> file_with(const std::vector<uint8_t> &bytes)
{
    std::unique_ptr<FILE, FileCloser> f(std::tmpfile());
    std::fwrite(bytes.data(), 1, bytes.size(), f.get());
    // A stream open for update needs a repositioning call between writing and reading; this one
    // also puts the reader at the first header byte.
    std::rewind(f.get());
    return f;
}

TEST(TapReadBlock, Results)
{
    // Each header is 12 bytes with the payload length in the last four, high byte first, so 0, 0,
    // 0, 2 announces two bytes. Result 1 means the payload exceeds buffer_size; result 2 covers a
    // short header, a short payload and a zero length alike.
    const struct {
        std::vector<uint8_t> bytes;
        uint32_t buffer_size;
        int result;
    } cases[] = {
        {{0, 1, 0, 4, 0, 1, 0, 0, 0, 0, 0, 2, 0xAA, 0xBB}, 16, 0},
        {{0, 1, 0, 4, 0, 1, 0, 0, 0, 0, 0, 2, 0xAA, 0xBB}, 1, 1}, // longer than the buffer
        {{0, 1, 0, 4, 0, 1, 0, 0, 0, 0, 0, 2, 0xAA}, 16, 2},      // short payload
        {{0, 1, 0, 4, 0, 1, 0, 0, 0, 0, 0, 0}, 16, 2},            // empty payload
        {{0, 1, 0, 4, 0}, 16, 2},                                 // short header
    };
    for (const auto &c : cases) {
        auto f = file_with(c.bytes);
        tap_header h{};
        uint8_t buf[16] = {};
        EXPECT_EQ(tap_read_block(f.get(), &h, buf, c.buffer_size), c.result);
        if (c.result == 0) {
            // The second and last payload byte, so the whole payload must have arrived.
            EXPECT_EQ(buf[1], 0xBB);
        }
        if (c.result == 1) {
            EXPECT_EQ(std::ftell(f.get()), TAP_HEADER_SIZE); // payload left unread
        }
    }
}

TEST(RemoveLargeBlocks, KeepsOrderAndStripsNestedBytes)
{
    // Bytes values sit at three depths: on the row itself, in its child "a" and in the grandchild
    // "c". Only the last two may go. Since "a" and "c" come first among their siblings, the
    // survivors must move down to close the gap.
    Field b = u32("b", 1);
    b.children = {bytes("c", "xyz"), u32("e", 2)};
    Field top = bytes("row-bytes", "kept");
    top.children = {bytes("a", "ab"), b, str("d", "s")};
    auto packed = pack(Message{"p", 0, 0, {top}});
    Telemetry__Telemetry *m = telemetry__telemetry__unpack(nullptr, packed.size(), packed.data());
    ASSERT_NE(m, nullptr);
    // Points into m, which stays the owner; the row is stripped in place.
    Telemetry__TelemetryField *row_node = m->data_gpbkv[0];
    remove_large_blocks(row_node);
    ASSERT_EQ(row_node->n_fields, 2u);
    EXPECT_STREQ(row_node->fields[0]->name, "b");
    ASSERT_EQ(row_node->fields[0]->n_fields, 1u);
    EXPECT_STREQ(row_node->fields[0]->fields[0]->name, "e");
    EXPECT_STREQ(row_node->fields[1]->name, "d");
    // The row's own value is kept: stripping looks at children, not at the field it is handed.
    EXPECT_EQ(row_node->typed_value_case, TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_BYTES_VALUE);
    telemetry__telemetry__free_unpacked(m, nullptr);
}

// A field numbered 0 whose tag is written in two bytes unpacks, but would be
// re-packed in one byte, which nothing reads back: the block counts as one
// that does not unpack, in both modes. Other unknown fields pass through.
TEST(ParseBlock, FieldNumberZeroDoesNotUnpack)
{
    // The tag's low seven bits are 5 and the second byte adds nothing, so the tag is 5: field 0
    // with wire type 5. The four bytes after it are the fixed32 value.
    const std::vector<uint8_t> zero_field = {0x85, 0x00, 1, 2, 3, 4}; // field 0, fixed32, two-byte tag
    // Here the tag is 0x1d + 6 * 128 = 797, which is 99 * 8 + 5.
    const std::vector<uint8_t> field_99 = {0x9d, 0x06, 1, 2, 3, 4};   // field 99, fixed32
    // Wraps the bytes in a named row by hand, since Field cannot express unknown fields. The
    // length is written as a single byte, which is a valid varint only below 128; the rows here
    // are 3 + 6 = 9 bytes long.
    const auto with_row = [](std::vector<uint8_t> inner) {
        std::vector<uint8_t> row = {0x12, 0x01, 'r'}; // TelemetryField.name = "r"
        row.insert(row.end(), inner.begin(), inner.end());
        std::vector<uint8_t> out = {0x5a, static_cast<uint8_t>(row.size())}; // data_gpbkv
        out.insert(out.end(), row.begin(), row.end());
        return out;
    };
    const struct {
        const char *name;
        std::vector<uint8_t> payload;
        bool unpacks;
    } cases[] = {
        {"top level", zero_field, false},
        {"inside a row", with_row(zero_field), false},
        {"other unknown field, top level", field_99, true},
        {"other unknown field, inside a row", with_row(field_99), true},
    };
    for (const auto &c : cases) {
        for (int print_mode : {0, 1}) {
            // Logs through the real printf, so that the unpack failure message lands in the
            // captured output. The processor is made anew for each run, so no block count carries
            // over.
            tap_processor p{0, print_mode, std::printf, test_proc};
            const tap_header h{{1, 4, 1, 0}, static_cast<uint32_t>(c.payload.size())};
            const std::string out = capture_stdout([&] { parse_block(&p, &h, c.payload.data()); });
            EXPECT_EQ(out.find("telemetry unpack gives NULL pointer") == std::string::npos, c.unpacks)
                << c.name << " mode " << print_mode;
            if (print_mode == 0 && c.unpacks) { // the re-emitted block reads back
                // In mode 0 log lines and the binary block share standard output, so the payload
                // is taken from the tail. This counts on re-packing to keep the payload's length,
                // which holds for these inputs.
                const size_t at = out.size() - c.payload.size();
                Telemetry__Telemetry *m = telemetry__telemetry__unpack(
                    nullptr, c.payload.size(), reinterpret_cast<const uint8_t *>(out.data() + at));
                EXPECT_NE(m, nullptr) << c.name;
                if (m) telemetry__telemetry__free_unpacked(m, nullptr);
            }
        }
    }
}

TEST(TapLog, NoopPrintfPrintsNothing)
{
    // The inner check runs while output is being captured and covers the return value; the outer
    // one covers the silence.
    EXPECT_EQ(capture_stdout([] { EXPECT_EQ(noop_printf("%s %d", "x", 1), 0); }), "");
}

TEST(ParseFile, UnreadableFileIsReportedOnStdout)
{
    // The log function is the silent one, so the expected message can only have been printed
    // directly, not through the processor.
    tap_processor p{0, 1, noop_printf, test_proc};
    EXPECT_EQ(capture_stdout([&] { parse_file(&p, "/nonexistent/rec.tap"); }),
              "failed to read file /nonexistent/rec.tap\n");
    EXPECT_EQ(p.blocks_received, 0);
}

} // namespace

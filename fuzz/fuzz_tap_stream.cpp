// Fuzz target: the recorded-stream reader, in both modes.
//
// The input is read as a whole recorded stream. Print mode runs with its
// output thrown away; filter mode writes into memory, and that output must
// itself be a clean stream: headers 1, 4, 1, 0, each payload a message that
// unpacks, no bytes-valued field below any row, and no more blocks than went
// in. Both modes must take exactly the blocks that a plain walk of the input
// finds. Standard output is swapped for the run, as the reader writes there.
//
// The stream is driven through the reader's per-block entry points
// (tap_read_block, then parse_block) in parse_stream's loop, not through
// parse_stream itself: that one allocates a 64 MiB buffer per stream, and
// under AddressSanitizer poisoning it costs about ten milliseconds per call.
// The buffer here is also one per stream, as long as the input (no longer
// block can be read whole); each payload is then handed over in a block of
// exactly its length, so that reading past it is a report.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "telemetry/tap_block_read.h"
#include "telemetry/tap_stream.h"

namespace {

FILE *g_sink = nullptr; // print mode's output, opened once
int g_blocks_logged = 0;

int count_blocks(const char *format, ...)
{
    // Only the per-block progress line starts with this text.
    g_blocks_logged += std::string_view(format).starts_with("Data block #");
    return 0;
}

// Whole blocks at the start of the input, by the stream's framing alone: the
// walk stops at a short header, an empty payload or a short payload.
int blocks_in_stream(const uint8_t *data, size_t size)
{
    int blocks = 0;
    while (size >= TAP_HEADER_SIZE) {
        tap_header h;
        tap_header_from_buf(&h, data);
        if (h.length == 0 || h.length > size - TAP_HEADER_SIZE) break;
        data += TAP_HEADER_SIZE + h.length;
        size -= TAP_HEADER_SIZE + h.length;
        ++blocks;
    }
    return blocks;
}

bool has_bytes_below(const Telemetry__TelemetryField *node)
{
    for (size_t i = 0; i < node->n_fields; ++i) {
        const Telemetry__TelemetryField *c = node->fields[i];
        if (c->typed_value_case == TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_BYTES_VALUE || has_bytes_below(c))
            return true;
    }
    return false;
}

void check_filtered_stream(const uint8_t *data, size_t size, int blocks_in)
{
    int blocks_out = 0;
    while (size > 0) {
        FUZZ_CHECK(size >= TAP_HEADER_SIZE);
        tap_header h;
        tap_header_from_buf(&h, data);
        FUZZ_CHECK(h.words[0] == 1 && h.words[1] == 4 && h.words[2] == 1 && h.words[3] == 0);
        FUZZ_CHECK(h.length <= size - TAP_HEADER_SIZE);
        Telemetry__Telemetry *m = telemetry__telemetry__unpack(nullptr, h.length, data + TAP_HEADER_SIZE);
        FUZZ_CHECK(m != nullptr);
        for (size_t r = 0; r < m->n_data_gpbkv; ++r) FUZZ_CHECK(!has_bytes_below(m->data_gpbkv[r]));
        telemetry__telemetry__free_unpacked(m, nullptr);
        data += TAP_HEADER_SIZE + h.length;
        size -= TAP_HEADER_SIZE + h.length;
        ++blocks_out;
    }
    FUZZ_CHECK(blocks_out <= blocks_in);
}

// Runs the reader over the input with standard output sent to out.
void run_reader(const uint8_t *data, size_t size, tap_processor &processor, FILE *out)
{
    FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    FUZZ_CHECK(in != nullptr);
    std::vector<uint8_t> buffer(size);
    FILE *saved = stdout;
    stdout = out;
    tap_header header;
    while (tap_read_block(in, &header, buffer.data(), static_cast<uint32_t>(buffer.size())) == 0) {
        const std::vector<uint8_t> payload(buffer.begin(), buffer.begin() + header.length);
        parse_block(&processor, &header, payload.data());
    }
    std::fflush(stdout);
    stdout = saved;
    std::fclose(in);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_sink = std::fopen("/dev/null", "w");
    FUZZ_CHECK(g_sink != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0; // fmemopen refuses an empty buffer
    const int blocks = blocks_in_stream(data, size);

    tap_processor print{0, 1, noop_printf, test_proc};
    run_reader(data, size, print, g_sink);
    FUZZ_CHECK(print.blocks_received == blocks);

    char *filtered = nullptr;
    size_t filtered_size = 0;
    FILE *memory = open_memstream(&filtered, &filtered_size);
    FUZZ_CHECK(memory != nullptr);
    g_blocks_logged = 0;
    tap_processor filter{0, 0, count_blocks, test_proc};
    run_reader(data, size, filter, memory);
    std::fclose(memory);
    FUZZ_CHECK(filter.blocks_received == g_blocks_logged && filter.blocks_received == blocks);
    check_filtered_stream(reinterpret_cast<const uint8_t *>(filtered), filtered_size, blocks);
    std::free(filtered);
    return 0;
}

// Fuzz target: the recorded-stream reader, in both modes.
//
// The input is read as a whole recorded stream. Print mode runs with its
// output thrown away; filter mode writes into memory, and that output must
// itself be a clean stream: headers 1, 4, 1, 0, each payload a message that
// unpacks, no bytes-valued field below any row, and no more blocks than went
// in. Standard output is swapped for the run, as the reader writes there.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz_check.h"
#include "tap_stream.h"

namespace {

int g_blocks_logged = 0;

int count_blocks(const char *format, ...)
{
    // Only the per-block progress line starts with this text.
    g_blocks_logged += std::string_view(format).starts_with("Data block #");
    return 0;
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

// Runs the reader on the input with standard output sent to out.
void run_reader(const uint8_t *data, size_t size, tap_processor &processor, FILE *out)
{
    FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (!in) return;
    FILE *saved = stdout;
    stdout = out;
    parse_stream(&processor, in);
    std::fflush(stdout);
    stdout = saved;
    std::fclose(in);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0; // fmemopen refuses an empty buffer

    FILE *sink = std::fopen("/dev/null", "w");
    if (!sink) return 0;
    tap_processor print{0, 1, noop_printf, test_proc};
    run_reader(data, size, print, sink);
    std::fclose(sink);

    char *filtered = nullptr;
    size_t filtered_size = 0;
    FILE *memory = open_memstream(&filtered, &filtered_size);
    if (!memory) return 0;
    g_blocks_logged = 0;
    tap_processor filter{0, 0, count_blocks, test_proc};
    run_reader(data, size, filter, memory);
    std::fclose(memory);
    FUZZ_CHECK(filter.blocks_received == g_blocks_logged && filter.blocks_received == print.blocks_received);
    check_filtered_stream(reinterpret_cast<const uint8_t *>(filtered), filtered_size, filter.blocks_received);
    std::free(filtered);
    return 0;
}

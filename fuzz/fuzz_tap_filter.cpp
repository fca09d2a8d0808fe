// Fuzz target: filter mode's pass-through against the re-packing path.
//
// The input is read as a whole recorded stream. Every block goes through
// parse_block, which copies a message that the scan says re-packing would
// not change, and through tap_parse_block_repacking, which always unpacks,
// strips and re-packs. The two must write the same bytes and log the same
// lines, block for block; any difference aborts. The scan itself also runs on
// each payload alone, and a message it passes must come out exactly as it
// went in.
//
// Blocks are read as in fuzz_tap_stream (tap_read_block into one buffer as
// long as the input), and each payload is handed over in a block of exactly
// its length, so that the scan reading past it is a report. Standard output
// is swapped for a memory stream while a path runs, as the reader writes
// there.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "stdout_capture.h"
#include "tap_filter.h"
#include "tap_stream.h"

namespace {

std::string g_log;

__attribute__((format(printf, 1, 2))) int record_log(const char *format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    g_log += line;
    return n;
}

struct Output {
    std::string written;
    std::string log;
    int blocks = 0;
};

using BlockFn = void (*)(tap_processor *, const tap_header *, const uint8_t *);

// One block through fn in filter mode with the standard callback.
Output filter_block(BlockFn fn, const tap_header &header, const uint8_t *payload)
{
    g_log.clear();
    tap_processor processor{0, 0, record_log, test_proc};
    std::string written = printed([&] { fn(&processor, &header, payload); });
    return {std::move(written), g_log, processor.blocks_received};
}

std::string block_of(const tap_header &header, const uint8_t *payload)
{
    const tap_header out{{1, 4, 1, 0}, header.length};
    uint8_t raw[TAP_HEADER_SIZE];
    tap_header_to_buf(&out, raw);
    return std::string(raw, raw + sizeof raw) + std::string(payload, payload + header.length);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0; // fmemopen refuses an empty buffer
    FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    FUZZ_CHECK(in != nullptr);
    std::vector<uint8_t> buffer(size);
    tap_header header;
    while (tap_read_block(in, &header, buffer.data(), static_cast<uint32_t>(buffer.size())) == 0) {
        const std::vector<uint8_t> payload(buffer.begin(), buffer.begin() + header.length);
        const Output fast = filter_block(parse_block, header, payload.data());
        const Output repacked = filter_block(tap_parse_block_repacking, header, payload.data());
        if (fast.written != repacked.written || fast.log != repacked.log) {
            std::fprintf(stderr, "pass-through and re-packing differ\n  log: %s  vs: %s", fast.log.c_str(),
                         repacked.log.c_str());
            std::abort();
        }
        FUZZ_CHECK(fast.blocks == 1 && repacked.blocks == 1);

        TapPassThrough facts;
        if (tap_payload_passes_unchanged(payload.data(), payload.size(), &facts)) {
            FUZZ_CHECK(fast.written == block_of(header, payload.data()));
            FUZZ_CHECK(facts.encoding_path_size == 0 ||
                       (facts.encoding_path >= payload.data() &&
                        facts.encoding_path + facts.encoding_path_size <= payload.data() + payload.size()));
        }
    }
    std::fclose(in);
    return 0;
}

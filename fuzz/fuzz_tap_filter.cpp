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
// its length, so that the scan reading past it is a report. What a path
// writes and logs is captured (tap_filter_run.h).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz_check.h"
#include "tap_filter_run.h"
#include "telemetry/tap_block_read.h"
#include "telemetry/tap_filter.h"

using tap_filter_run::block_of;
using tap_filter_run::filter_block;
using tap_filter_run::Output;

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
            FUZZ_CHECK(fast.written == block_of(header.length, payload.data()));
            FUZZ_CHECK(facts.encoding_path_size == 0 ||
                       (facts.encoding_path >= payload.data() &&
                        facts.encoding_path + facts.encoding_path_size <= payload.data() + payload.size()));
        }
    }
    std::fclose(in);
    return 0;
}

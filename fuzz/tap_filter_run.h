// One block through a filter-mode path, with what it wrote on standard
// output and what it logged: what the fuzz target and the tests of the
// recorded-stream filter compare between the pass-through and the
// re-packing path.
#ifndef IXO_FUZZ_TAP_FILTER_RUN_H
#define IXO_FUZZ_TAP_FILTER_RUN_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "stdout_capture.h"
#include "telemetry/tap_stream.h"

namespace tap_filter_run {

// The log lines of the block being run.
inline std::string g_log;

__attribute__((format(printf, 1, 2))) inline int record_log(const char *format, ...)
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

// The block through fn in filter mode with the standard callback.
inline Output filter_block(BlockFn fn, const tap_header &header, const uint8_t *payload)
{
    g_log.clear();
    tap_processor processor{0, 0, record_log, test_proc};
    std::string written = printed([&] { fn(&processor, &header, payload); });
    return {std::move(written), g_log, processor.blocks_received};
}

// The block as filter mode writes a payload it keeps: the writer's header
// with the payload's length, then the payload.
inline std::string block_of(uint32_t length, const uint8_t *payload)
{
    const tap_header out{{1, 4, 1, 0}, length};
    uint8_t raw[TAP_HEADER_SIZE];
    tap_header_to_buf(&out, raw);
    return std::string(raw, raw + sizeof raw) + std::string(payload, payload + length);
}

} // namespace tap_filter_run

#endif

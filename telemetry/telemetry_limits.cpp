// Wire-level scan of the nesting depth of a packed telemetry.Telemetry.
// Iterative, with the end offset of every open level on a fixed stack; only
// the fields that hold TelemetryField messages (Telemetry.data_gpbkv = 11,
// TelemetryField.fields = 15) are entered, everything else is skipped.
#include "telemetry_limits.h"

namespace {

constexpr uint32_t kDataGpbkv = 11;
constexpr uint32_t kChildFields = 15;

enum WireType : uint32_t { varint = 0, fixed64 = 1, length_delimited = 2, fixed32 = 5 };

bool read_varint(const uint8_t *data, size_t end, size_t &pos, uint64_t &out) noexcept
{
    out = 0;
    for (unsigned shift = 0; shift < 64 && pos < end; shift += 7) {
        const uint8_t b = data[pos++];
        out |= uint64_t{b & 0x7Fu} << shift;
        if (!(b & 0x80)) return true;
    }
    return false;
}

} // namespace

bool telemetry_nesting_within_limit(const uint8_t *data, size_t len) noexcept
{
    // Each level costs at least two bytes (a tag and a length).
    if (len / 2 < kMaxFieldNesting) return true;
    size_t ends[kMaxFieldNesting];
    unsigned depth = 0; // 0: inside Telemetry; n: inside the n-th TelemetryField
    size_t end = len, pos = 0;
    for (;;) {
        if (pos >= end) {
            if (depth == 0) return true;
            end = ends[--depth];
            continue;
        }
        uint64_t tag, n;
        if (!read_varint(data, end, pos, tag)) return true;
        switch (tag & 7) {
        case varint:
            if (!read_varint(data, end, pos, n)) return true;
            break;
        case fixed64:
            pos += 8;
            break;
        case fixed32:
            pos += 4;
            break;
        case length_delimited: {
            if (!read_varint(data, end, pos, n) || n > end - pos) return true;
            const uint64_t field = tag >> 3;
            // A child of n bytes holds at most n / 2 further levels: one that
            // cannot reach the limit is skipped whole.
            const bool could_reach_limit = depth + 1 + n / 2 > kMaxFieldNesting;
            if (could_reach_limit && field == (depth == 0 ? kDataGpbkv : kChildFields)) {
                if (depth == kMaxFieldNesting) return false;
                ends[depth++] = end;
                end = pos + n;
            } else {
                pos += n;
            }
            break;
        }
        default:
            return true;
        }
    }
}

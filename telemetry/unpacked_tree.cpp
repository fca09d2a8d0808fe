// The decoders' unpacking (unpacked_tree.h).
#include "telemetry/unpacked_tree.h"

#include <cstdio>

#include "telemetry/telemetry_limits.h"

namespace telemetry_tree {

Telemetry__Telemetry *unpack_message(int32_t length, const uint8_t *bytes, ProtobufCAllocator *allocator) noexcept
{
    Telemetry__Telemetry *message = nullptr;
    // A negative length wraps to a huge size here, so the sign test below has to come before any
    // use of size.
    const auto size = static_cast<size_t>(length);
    // Length 0 passes even with null bytes, since the scan returns before reading input that
    // short.
    if (length >= 0 && (bytes || length == 0) && telemetry_nesting_within_limit(bytes, size))
        message = telemetry__telemetry__unpack(allocator, size, bytes);
    if (!message) report_not_unpacked();
    return message;
}

void report_not_unpacked() noexcept { std::printf("telemetry unpack gives NULL pointer \n"); }

} // namespace telemetry_tree

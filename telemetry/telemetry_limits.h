// Bounds on what a telemetry message may be before it is unpacked.
//
// The protobuf runtime unpacks nested messages by recursion with no bound of
// its own, using about 900 bytes of stack per level: a hostile message of some
// tens of kilobytes nests deeply enough to overflow the stack. Every decoder
// asks this scan first and treats a message nested deeper than the limit as
// one that does not unpack. Real telemetry nests a few dozen levels.
#ifndef IXO_TELEMETRY_LIMITS_H
#define IXO_TELEMETRY_LIMITS_H

#include <cstddef>
#include <cstdint>

inline constexpr unsigned kMaxFieldNesting = 512;

// False when the bytes nest TelemetryField messages deeper than the limit.
// Malformed bytes pass: the runtime rejects them itself.
bool telemetry_nesting_within_limit(const uint8_t *data, size_t len) noexcept;

#endif

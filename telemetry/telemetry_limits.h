// Bounds on what a telemetry message may be before it is unpacked.
//
// The protobuf runtime unpacks nested messages by recursion with no bound of
// its own, using about 900 bytes of stack per level: a hostile message of some
// tens of kilobytes nests deeply enough to overflow the stack. Every decoder
// asks this scan first and treats a message nested deeper than the limit as
// one that does not unpack. Real telemetry nests a few dozen levels.
#ifndef IXO_TELEMETRY_LIMITS_H
#define IXO_TELEMETRY_LIMITS_H

#include <protobuf-c/protobuf-c.h>

#include <cstddef>
#include <cstdint>

inline constexpr unsigned kMaxFieldNesting = 512;

// False when the bytes nest TelemetryField messages deeper than the limit.
// Malformed bytes pass: the runtime rejects them itself.
bool telemetry_nesting_within_limit(const uint8_t *data, size_t len) noexcept;

// True when an unpacked message, at any level, kept an unknown field
// numbered 0. The runtime refuses field 0 in its one-byte tag but keeps it
// when the tag is written in more bytes, and packs it back in one byte: a
// stream writer that re-packed such a message would write a block nothing
// can read. The stream reader treats these messages as ones that do not
// unpack.
bool telemetry_has_field_number_zero(const ProtobufCMessage *message) noexcept;

#endif

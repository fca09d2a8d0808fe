// The 64-bit counter value of a telemetry leaf: integers as their (two's-
// complement) bits, floating point truncated toward zero, and a marker for
// everything that is not a number.
#ifndef KORVUN_COUNTER_VALUE_H
#define KORVUN_COUNTER_VALUE_H

#include <cstdint>

#include "telemetry/telemetry.pb-c.h"

namespace korvun {

// Floating-point values outside the 64-bit ranges saturate: at UINT64_MAX
// from 2^64 up (and +inf), at the bits of INT64_MIN from -2^63 down (and
// -inf). NaN, like strings, bools, bytes and missing values, gives
// KORVUN_NOT_A_NUMBER.
uint64_t counter_value_of(const Telemetry__TelemetryField &leaf) noexcept;

} // namespace korvun

#endif

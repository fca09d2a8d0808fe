// Text of a telemetry field's scalar value, the one rendering that every part
// of the system uses: "true"/"false" for bools, decimal for integers (with the
// sign for the signed cases), six decimals for doubles and floats.
#ifndef IXO_VALUE_TEXT_H
#define IXO_VALUE_TEXT_H

#include <cstddef>

#include "telemetry/telemetry.pb-c.h"

// Room for the longest text: "%f" of -DBL_MAX takes 317 characters.
inline constexpr std::size_t kScalarTextMax = 320;

// Writes the text of a bool, integer or floating-point value with its NUL and
// returns its length; -1 (buf untouched) when the field holds no such value.
int render_scalar_value(const Telemetry__TelemetryField &field, char (&buf)[kScalarTextMax]) noexcept;

#endif

// Counter values by value case. Out-of-range floating point saturates rather
// than wrapping or taking the not-a-number marker: the counter then still
// says "very large" with the right sign, which is what a reader plotting or
// thresholding it needs; NaN has no magnitude at all, so it takes the marker.
#include "korvun/counter_value.h"

#include <cmath>
#include <limits>

#include "korvun/korvun.h"

namespace korvun {

namespace {

constexpr double kTwoTo64 = 0x1p64;
constexpr double kMinusTwoTo63 = -0x1p63;

uint64_t truncated(double v) noexcept
{
    if (std::isnan(v)) return KORVUN_NOT_A_NUMBER;
    if (v >= 0) return v < kTwoTo64 ? static_cast<uint64_t>(v) : std::numeric_limits<uint64_t>::max();
    const int64_t signed_value = v > kMinusTwoTo63 ? static_cast<int64_t>(v) : std::numeric_limits<int64_t>::min();
    return static_cast<uint64_t>(signed_value);
}

} // namespace

uint64_t counter_value_of(const Telemetry__TelemetryField &leaf) noexcept
{
    switch (leaf.typed_value_case) {
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_UINT32_VALUE: return leaf.uint32_value;
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_UINT64_VALUE: return leaf.uint64_value;
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_SINT32_VALUE: return static_cast<uint64_t>(int64_t{leaf.sint32_value});
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_SINT64_VALUE: return static_cast<uint64_t>(leaf.sint64_value);
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_DOUBLE_VALUE: return truncated(leaf.double_value);
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_FLOAT_VALUE: return truncated(static_cast<double>(leaf.float_value));
    default: return KORVUN_NOT_A_NUMBER;
    }
}

} // namespace korvun

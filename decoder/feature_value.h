// The feature value of a leaf: the one rule by which a telemetry value becomes
// a feature's unsigned 64-bit value. Over the value as both readings give it
// (telemetry_wire::Value), inline, so that the walk's test of the value case
// is this switch alone.
#ifndef IXO_FEATURE_VALUE_H
#define IXO_FEATURE_VALUE_H

#include <cmath>
#include <cstdint>

#include "engine/ixo_ctx.h"
#include "telemetry/wire_walker.h"

namespace ixo_kvgpb {

// False when the leaf's value gives no feature under the settings.
inline bool feature_value(const flattener_settings &s, const telemetry_wire::Value &v, uint64_t &out) noexcept
{
    if (v.which == TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_UINT64_VALUE) { // most counters
        out = v.u64;
        return true;
    }
    double d;
    switch (v.which) {
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_BOOL_VALUE:
        if (!s.bool_features) return false;
        out = v.boolean ? 1 : 0;
        return true;
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_UINT32_VALUE: out = v.u32; return true;
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_UINT64_VALUE: out = v.u64; return true;
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_SINT32_VALUE:
        out = static_cast<uint64_t>(static_cast<int64_t>(v.s32));
        return true;
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_SINT64_VALUE: out = static_cast<uint64_t>(v.s64); return true;
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_DOUBLE_VALUE: d = v.f64; break;
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_FLOAT_VALUE: d = static_cast<double>(v.f32); break;
    default: return false;
    }
    if (!s.float_features) return false;
    if (std::isnan(d)) {
        out = uint64_t{1} << 63;
    } else {
        d = std::fabs(d);
        out = d < 18446744073709551616.0 ? static_cast<uint64_t>(d) : 0; // 2^64 and infinities give 0
    }
    return true;
}

} // namespace ixo_kvgpb

#endif

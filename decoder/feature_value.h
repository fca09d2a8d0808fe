// The feature value of a leaf: the one rule by which a telemetry value becomes
// a feature's unsigned 64-bit value. Inline, so that the wire reading's
// conversion of its value into a field folds away.
#ifndef IXO_FEATURE_VALUE_H
#define IXO_FEATURE_VALUE_H

#include <cmath>
#include <cstdint>

#include "engine/ixo_ctx.h"
#include "telemetry/telemetry.pb-c.h"

namespace ixo_kvgpb {

// False when the leaf's value gives no feature under the settings.
inline bool feature_value(const flattener_settings &s, const Telemetry__TelemetryField &f, uint64_t &out) noexcept
{
    double d;
    switch (f.typed_value_case) {
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_BOOL_VALUE:
        if (!s.bool_features) return false;
        out = f.bool_value ? 1 : 0;
        return true;
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_UINT32_VALUE: out = f.uint32_value; return true;
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_UINT64_VALUE: out = f.uint64_value; return true;
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_SINT32_VALUE:
        out = static_cast<uint64_t>(static_cast<int64_t>(f.sint32_value));
        return true;
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_SINT64_VALUE: out = static_cast<uint64_t>(f.sint64_value); return true;
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_DOUBLE_VALUE: d = f.double_value; break;
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_FLOAT_VALUE: d = static_cast<double>(f.float_value); break;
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

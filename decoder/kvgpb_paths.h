// The two ways ixo_kvgpb_decode takes a message, each callable alone for the
// differential fuzz target, the tests and the benchmarks (internal, hidden:
// the exported interface is kvgpb_decoder.h alone).
//
// The wire walk (kvgpb_wire.cpp) is the normal path: it reads the packed
// bytes where they are. The unpacked path (kvgpb_decoder.cpp) has protobuf-c
// build the message tree in a per-call arena and walks that; it is the
// reference the wire walk must equal, and it takes every message the wire
// walk declines (telemetry/wire_walker.h lists them).
#ifndef IXO_KVGPB_PATHS_H
#define IXO_KVGPB_PATHS_H

#include <cmath>
#include <cstdint>

#include "../engine/ixo_ctx.h"
#include "telemetry.pb-c.h"

namespace ixo_kvgpb {

// What both paths walk with: the entries of a feature's path (containers,
// keys and their values) number at most kMaxEntries; a Level is the walk's
// position in them and the identity hash so far.
constexpr unsigned kMaxEntries = 128;

struct Level {
    unsigned position;
    uint64_t hash;
};

// What became of a key or mapped leaf.
enum class TagResult { added, skipped, drop_row };

// Decodes through protobuf-c. ctx must not be null.
void decode_unpacked(ixo_ctx *ctx, int32_t length, const uint8_t *buffer) noexcept;

// Decodes by walking the bytes; false, before anything is changed or any
// filter is asked, when the message is one the walk leaves to protobuf-c.
// ctx must not be null.
bool decode_wire(ixo_ctx *ctx, int32_t length, const uint8_t *buffer) noexcept;

// The unsigned 64-bit feature value of a leaf's value; false when it gives
// none under the settings. One rule for both paths, inline so that the wire
// walk's conversion of its value into a field folds away.
inline bool feature_value(const flattener_settings &s, const Telemetry__TelemetryField &f, uint64_t &out) noexcept
{
    double d;
    switch (f.typed_value_case) {
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_BOOL_VALUE:
        if (!s.bool_features) return false;
        out = f.bool_value ? 1 : 0;
        return true;
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_UINT32_VALUE:
        out = f.uint32_value;
        return true;
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_UINT64_VALUE:
        out = f.uint64_value;
        return true;
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_SINT32_VALUE:
        out = static_cast<uint64_t>(static_cast<int64_t>(f.sint32_value));
        return true;
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_SINT64_VALUE:
        out = static_cast<uint64_t>(f.sint64_value);
        return true;
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_DOUBLE_VALUE:
        d = f.double_value;
        break;
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_FLOAT_VALUE:
        d = static_cast<double>(f.float_value);
        break;
    default:
        return false;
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

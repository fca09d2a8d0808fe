// Scalar value rendering shared by the feature decoder and the field printer.
#include "telemetry/value_text.h"

#include <charconv>
#include <cstdio>
#include <cstring>

namespace {

template <typename Int> int integer_text(Int v, char (&buf)[kScalarTextMax]) noexcept
{
    // The range stops one byte short of the buffer to keep room for the NUL: -42 ends at buf + 3,
    // where the NUL goes, and 3 is returned.
    auto [end, ec] = std::to_chars(buf, buf + kScalarTextMax - 1, v);
    (void)ec; // 20 digits always fit
    *end = '\0';
    return static_cast<int>(end - buf);
}

int literal(const char *text, char (&buf)[kScalarTextMax]) noexcept
{
    const size_t n = std::strlen(text);
    // The extra byte is the NUL, so "false" copies 6 bytes and returns 5; nothing checks the size,
    // so a text must stay shorter than kScalarTextMax.
    std::memcpy(buf, text, n + 1);
    return static_cast<int>(n);
}

} // namespace

int render_scalar_value(const Telemetry__TelemetryField &f, char (&buf)[kScalarTextMax]) noexcept
{
    // The case says which value member is set, so no other may be read.
    switch (f.typed_value_case) {
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_BOOL_VALUE: return literal(f.bool_value ? "true" : "false", buf);
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_UINT32_VALUE: return integer_text(f.uint32_value, buf);
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_UINT64_VALUE: return integer_text(f.uint64_value, buf);
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_SINT32_VALUE: return integer_text(f.sint32_value, buf);
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_SINT64_VALUE: return integer_text(f.sint64_value, buf);
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_DOUBLE_VALUE:
        // snprintf returns the length without the NUL, as the helpers do: 1.5 gives "1.500000" and
        // 8. Its decimal point follows the C locale setting.
        return std::snprintf(buf, kScalarTextMax, "%lf", f.double_value);
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_FLOAT_VALUE:
        return std::snprintf(buf, kScalarTextMax, "%f", static_cast<double>(f.float_value));
    default: return -1;
    }
}

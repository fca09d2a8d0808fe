// The telemetry field printer. Values are rendered by the shared scalar value
// text; strings and names are always arguments, never formats.
#include "telemetry/field_printer.h"

#include <cstdio>

#include "telemetry/value_text.h"

namespace {

// Longest value text a printed line shows.
constexpr size_t kPrintedValueSize = 256;

// A null name prints as empty text, because a null argument for %s is undefined.
const char *name_of(const Telemetry__TelemetryField *node) noexcept { return node->name ? node->name : ""; }

} // namespace

extern "C" {

int tel_field_value_to_readable_string(const Telemetry__TelemetryField *node, char *buf, size_t size) noexcept
{
    switch (node->typed_value_case) {
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE__NOT_SET: return std::snprintf(buf, size, "%s", "<type not set>");
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_BYTES_VALUE:
        // Only the length is shown, so binary content never reaches the terminal.
        return std::snprintf(buf, size, "<%u bytes buf>", static_cast<unsigned>(node->bytes_value.len));
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_STRING_VALUE:
        return std::snprintf(buf, size, "%s", node->string_value ? node->string_value : "");
    default: {
        char text[kScalarTextMax];
        // A negative result means the case has no scalar rendering, so its number is printed
        // instead.
        if (render_scalar_value(*node, text) < 0)
            return std::snprintf(buf, size, "<unknown type %d>", static_cast<int>(node->typed_value_case));
        return std::snprintf(buf, size, "%s", text);
    }
    }
}

void print_field_structure_indent(const Telemetry__TelemetryField *node, int depth) noexcept
{
    // The precision picks how many of the ten blanks are written: depth 2 gives 4, while depth 7
    // asks for 14 and gets 10.
    std::printf("%.*s", 2 * depth, "          ");
    std::printf("%s:", name_of(node));
    // An unset value, as on a pure container node, ends the line after the colon, so "<type not
    // set>" is never printed here.
    if (node->typed_value_case != TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE__NOT_SET) {
        char value[kPrintedValueSize];
        // The returned length is ignored: a longer value is cut to 255 bytes.
        tel_field_value_to_readable_string(node, value, sizeof value);
        std::printf(" %s\n", value);
    } else {
        std::printf("\n");
    }
    // Recursion goes as deep as the tree, whose nesting unpack_and_process checks before
    // unpacking.
    for (size_t i = 0; i < node->n_fields; ++i) print_field_structure_indent(node->fields[i], depth + 1);
}

void print_field_structure(const Telemetry__TelemetryField *node) noexcept { print_field_structure_indent(node, 0); }

} // extern "C"

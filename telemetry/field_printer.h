/* The telemetry field printer: one TelemetryField tree as indented text on
 * standard output, one line per node, and a node's typed value as a short
 * text. Stateless; writes only to standard output. */
#ifndef IXO_FIELD_PRINTER_H
#define IXO_FIELD_PRINTER_H

#include <stddef.h>

#include "ixo/c_api.h"
#include "telemetry/telemetry.pb-c.h"

IXO_BEGIN_DECLS

/* Writes the value text, cut to fit and NUL-terminated when size >= 1;
 * returns the length the whole text has (the snprintf convention). */
IXO_API int tel_field_value_to_readable_string(const Telemetry__TelemetryField *node, char *buf,
                                               size_t size) IXO_NOEXCEPT;
/* Prints the node and its subtree; depth 0 at the top, indentation is two
 * blanks a level up to ten blanks. */
IXO_API void print_field_structure_indent(const Telemetry__TelemetryField *node, int depth) IXO_NOEXCEPT;
IXO_API void print_field_structure(const Telemetry__TelemetryField *node) IXO_NOEXCEPT;

IXO_END_DECLS

#endif

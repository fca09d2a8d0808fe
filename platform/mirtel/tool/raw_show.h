/* The tool's raw listing of a buffer, for debugging writers: every word of
 * every readable record, without a decode callback. */
#ifndef MIRTEL_TOOL_RAW_SHOW_H
#define MIRTEL_TOOL_RAW_SHOW_H

#include <cstdint>
#include <cstdio>

namespace mirtel_tool {

// Prints one line per record:
//   <time text> #<seq> id=0x<hex> pid=<pid> [args: <arg> ...]
// an integer argument as "<signed decimal> (0x<hex>)", a string argument
// quoted with \" \\ and \xNN escapes; then "<buffer>: <n> unreadable records
// skipped" when there were any. 0 or a MIRTEL_E_* code.
int32_t raw_show(const char *name, FILE *out);

} // namespace mirtel_tool

#endif

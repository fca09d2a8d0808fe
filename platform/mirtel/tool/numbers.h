/* Numbers on the tool's command line: identifiers and integer arguments in
 * decimal or 0x hex, whole text only, range-checked. */
#ifndef MIRTEL_TOOL_NUMBERS_H
#define MIRTEL_TOOL_NUMBERS_H

#include <cstdint>

namespace mirtel_tool {

// An unsigned 64-bit number: decimal or 0x hex.
bool parse_unsigned(const char *text, uint64_t &out);

// An integer argument: an unsigned number as above, or "-" and one of at
// most 2^63, stored as its 64-bit two's complement word.
bool parse_integer(const char *text, uint64_t &out);

} // namespace mirtel_tool

#endif

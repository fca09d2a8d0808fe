/* How the tool shows bytes: a hex dump of an item, and paths escaped by the
 * platform's one escaping of outside text (cext.h: controls and bytes that
 * are not printable UTF-8 as \xHH), so that what a database holds never
 * drives the terminal. */
#ifndef QUARN_TOOL_TEXT_OUT_H
#define QUARN_TOOL_TEXT_OUT_H

#include <cstddef>
#include <string>

namespace quarn_tool {

// Lines of "OFFSET  16 hex bytes  |ASCII|", offsets in hex; "" for no bytes.
std::string hex_dump(const unsigned char *bytes, size_t len);

std::string printable(const char *text);

} // namespace quarn_tool

#endif

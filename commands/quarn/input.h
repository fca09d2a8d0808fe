/* Reading a whole input file (or standard input for "-") into memory, up to a
 * bound, for the tool's JSON documents. */
#ifndef QUARN_TOOL_INPUT_H
#define QUARN_TOOL_INPUT_H

#include <cstddef>
#include <string>

namespace quarn_tool {

constexpr size_t kMaxInput = 16u << 20;

// true with the bytes in out; false with a readable reason in error.
bool read_input(const std::string &file, std::string &out, std::string &error);

} // namespace quarn_tool

#endif

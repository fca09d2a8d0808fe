/* The tool's four commands. Each returns the process exit status: 0 done,
 * 1 failed (with a message on standard error naming the platform error code
 * and its text, or the JSON member at fault). Arguments are checked by the
 * caller. */
#ifndef QUARN_TOOL_COMMANDS_H
#define QUARN_TOOL_COMMANDS_H

#include <string>

#include "qob.h"

namespace quarn_tool {

int set_record(const std::string &path, const qob_descriptor &type, const std::string &file);
int get_item(const std::string &path, const qob_descriptor *type);
int list_items(const std::string &prefix);
int delete_item(const std::string &path);

} // namespace quarn_tool

#endif

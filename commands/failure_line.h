// The one line a database command writes on standard error when the
// platform reports a failure the command has no text of its own for:
// "<command>: <what>: error 0x<code>: <platform text>", the form the quarn
// tool uses too, so an operator reads every such failure alike.
#ifndef IXO_COMMANDS_FAILURE_LINE_H
#define IXO_COMMANDS_FAILURE_LINE_H

#include <cstdint>

namespace ixo_commands {

void print_failure(const char *command, const char *what, int32_t code) noexcept;

} // namespace ixo_commands

#endif

// Failure lines of the database commands.
#include "failure_line.h"

#include <cstdio>

#include "platform/plok/plok.h"

namespace ixo_commands {

void print_failure(const char *command, const char *what, int32_t code) noexcept
{
    std::fprintf(stderr, "%s: %s: error 0x%08x: %s\n", command, what, static_cast<uint32_t>(code), plok_strerror(code));
}

} // namespace ixo_commands

// Reading one item of the system database the way every command does: the
// name built into a zeroed 513-byte buffer (at most 512 characters), the kind
// mask set to 7 before the call.
#ifndef IXO_COMMANDS_ITEM_READ_H
#define IXO_COMMANDS_ITEM_READ_H

#include <cstdint>

#include "ixo/malloc_ptr.h"
#include "platform/quarn/quarn.h"

namespace ixo_commands {

using ItemBuffer = ixo::MallocPtr<void>;

// "<prefix>/<name>" read into buf; the result of quarn_item_get. A buffer
// the database hands back is the caller's, even with a non-zero result.
int32_t read_item(quarn_conn *conn, const char *prefix, const char *name, ItemBuffer &buf, uint32_t &len) noexcept;

// The name alone, without a prefix.
int32_t read_item(quarn_conn *conn, const char *name, ItemBuffer &buf, uint32_t &len) noexcept;

} // namespace ixo_commands

#endif

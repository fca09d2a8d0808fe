/* The mapping from SQLite's result codes: a lock that outlasted the wait is
 * QUARN_E_BUSY; a file that is damaged, not a database or not openable is
 * QUARN_E_UNREADABLE; everything without a closer code is QUARN_E_IO.
 * SQLite also says "read-only" when a read cannot start: a WAL database whose
 * WAL index or journal cannot be made or recovered in a folder or on a file
 * the process may not write. No write was asked for, so those are
 * QUARN_E_UNREADABLE; only a refused write is QUARN_E_READ_ONLY. The
 * connection asks for extended codes, which tell the two apart. */
#include "result_codes.h"

#include <sqlite3.h>

#include "plok.h"

namespace quarn {

int32_t from_sqlite(int rc) noexcept
{
    switch (rc) {
    case SQLITE_READONLY_RECOVERY:
    case SQLITE_READONLY_CANTLOCK:
    case SQLITE_READONLY_ROLLBACK:
    case SQLITE_READONLY_CANTINIT:
    case SQLITE_READONLY_DIRECTORY: return code(QUARN_E_UNREADABLE);
    default: break;
    }
    switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE: return 0;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return code(QUARN_E_BUSY);
    case SQLITE_NOMEM: return code(QUARN_E_NO_MEMORY);
    case SQLITE_READONLY: return code(QUARN_E_READ_ONLY);
    case SQLITE_TOOBIG: return code(QUARN_E_TOO_LARGE);
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_SCHEMA: return code(QUARN_E_UNREADABLE);
    default: return code(QUARN_E_IO);
    }
}

} // namespace quarn

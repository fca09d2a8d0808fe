/* The mapping from SQLite's primary result codes: a lock that outlasted the
 * wait is QUARN_E_BUSY; a file that is damaged, not a database or not
 * openable is QUARN_E_UNREADABLE; everything without a closer code is
 * QUARN_E_IO. */
#include "result_codes.h"

#include <sqlite3.h>

#include "plok.h"

namespace quarn {

int32_t from_sqlite(int rc) noexcept
{
    switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
        return 0;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return code(QUARN_E_BUSY);
    case SQLITE_NOMEM:
        return code(QUARN_E_NO_MEMORY);
    case SQLITE_READONLY:
        return code(QUARN_E_READ_ONLY);
    case SQLITE_TOOBIG:
        return code(QUARN_E_TOO_LARGE);
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_SCHEMA:
        return code(QUARN_E_UNREADABLE);
    default:
        return code(QUARN_E_IO);
    }
}

} // namespace quarn

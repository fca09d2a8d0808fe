/* A bound connection: the SQLite handle, the bound path, whether writes are
 * refused, and the statements every get, set and delete reuse (prepared at
 * bind, which also proves the file holds the items table). Listing prepares
 * its own statement, since its visitor may call back into the connection. */
#ifndef QUARN_CONNECTION_H
#define QUARN_CONNECTION_H

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>

namespace quarn {

struct CloseDb {
    void operator()(sqlite3 *db) const noexcept { sqlite3_close_v2(db); }
};
struct FinalizeStmt {
    void operator()(sqlite3_stmt *s) const noexcept { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
using Stmt = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

// Prepares sql on db; 0 or a QUARN_E_* code.
int32_t prepare(sqlite3 *db, const char *sql, Stmt &out) noexcept;

} // namespace quarn

struct quarn_conn {
    quarn::Db db; // first member: closed after the statements below are finalized
    std::string bound;
    bool read_only = false;
    quarn::Stmt get, set, erase;
};

namespace quarn {

// Opens the database for a binding to path with the bind options, creating
// and initialising it when asked; 0 with out set, or a QUARN_E_* code.
int32_t bind(const char *path, uint32_t options, std::unique_ptr<quarn_conn> &out);

} // namespace quarn

#endif

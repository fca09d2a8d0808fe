/* Checking and creating the database layout. The file is put in WAL mode at
 * creation (the mode is kept in the file), so that readers never wait for a
 * writer and always see whole items. Creation takes the write lock first and
 * checks again, so two processes creating one file at once make it once. */
#include "schema.h"

#include <string>

#include "connection.h"
#include "plok.h"
#include "result_codes.h"

namespace quarn {
namespace {

// The single integer that sql yields.
int32_t query_int(sqlite3 *db, const char *sql, int64_t &out) noexcept
{
    Stmt s;
    if (int32_t rc = prepare(db, sql, s)) return rc;
    int step = sqlite3_step(s.get());
    if (step != SQLITE_ROW) return step == SQLITE_DONE ? code(QUARN_E_UNREADABLE) : from_sqlite(step);
    out = sqlite3_column_int64(s.get(), 0);
    return 0;
}

int32_t exec(sqlite3 *db, const char *sql) noexcept
{
    return from_sqlite(sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
}

// The schema statements, run inside the creating transaction.
int32_t create_items(sqlite3 *db) noexcept
{
    const std::string sql = "CREATE TABLE items(path TEXT PRIMARY KEY NOT NULL, kind INTEGER NOT NULL, "
                            "value BLOB NOT NULL) WITHOUT ROWID;"
                            "PRAGMA application_id=" +
                            std::to_string(kApplicationId) + ";PRAGMA user_version=" + std::to_string(kSchemaVersion) +
                            ";";
    return exec(db, sql.c_str());
}

} // namespace

int32_t check_schema(sqlite3 *db, bool *empty) noexcept
{
    *empty = false;
    int64_t app = 0, version = 0, objects = 0;
    if (int32_t rc = query_int(db, "PRAGMA application_id", app)) return rc;
    if (int32_t rc = query_int(db, "PRAGMA user_version", version)) return rc;
    if (app == kApplicationId && version == kSchemaVersion) return 0;
    // Not the page count: setting WAL mode already writes the first page.
    if (int32_t rc = query_int(db, "SELECT count(*) FROM sqlite_schema", objects)) return rc;
    *empty = app == 0 && version == 0 && objects == 0;
    return code(QUARN_E_UNREADABLE);
}

int32_t initialise_schema(sqlite3 *db) noexcept
{
    Stmt mode;
    if (int32_t rc = prepare(db, "PRAGMA journal_mode=WAL", mode)) return rc;
    int step = sqlite3_step(mode.get());
    if (step != SQLITE_ROW) return from_sqlite(step);
    auto text = reinterpret_cast<const char *>(sqlite3_column_text(mode.get(), 0));
    if (text == nullptr || std::string(text) != "wal") return code(QUARN_E_IO);
    mode.reset();
    if (int32_t rc = exec(db, "BEGIN IMMEDIATE")) return rc;
    bool empty = false;
    int32_t rc = check_schema(db, &empty);
    if (rc != 0 && empty) rc = create_items(db);
    if (rc == 0) rc = exec(db, "COMMIT");
    if (rc != 0) exec(db, "ROLLBACK");
    return rc;
}

} // namespace quarn

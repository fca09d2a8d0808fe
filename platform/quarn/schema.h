/* The shape of a quarn database file: one table of items keyed by full path,
 * marked with an application id and a schema version in the file header so
 * that any other SQLite file, or any other file at all, is refused. */
#ifndef QUARN_SCHEMA_H
#define QUARN_SCHEMA_H

#include <sqlite3.h>

#include <cstdint>

namespace quarn {

constexpr int32_t kApplicationId = 0x5155524E; // "QURN"
constexpr int32_t kSchemaVersion = 1;

// Whether db is a quarn database: 0 yes, QUARN_E_UNREADABLE for any other
// file, another code when the file could not be read. *empty is set when the
// file is a database with nothing in it yet (so it may be initialised).
int32_t check_schema(sqlite3 *db, bool *empty) noexcept;

// Turns an empty database into a quarn database in WAL mode. Safe against
// another process doing the same at the same time.
int32_t initialise_schema(sqlite3 *db) noexcept;

} // namespace quarn

#endif

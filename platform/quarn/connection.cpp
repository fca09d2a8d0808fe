/* Binding: the path is checked, the database file found (and made, with
 * its folders, when asked), opened read-only or read-write, checked to be a
 * quarn database and the item statements prepared. A missing file is told
 * apart from an unusable one before SQLite sees it, because SQLite reports
 * both as "cannot open". The file is made here, never by SQLite, so that it
 * is the owner's alone (0600): SQLite gives the -wal and -shm files it makes
 * the database file's mode. A process-wide umask could do the same only by
 * racing every other thread's file creation. The file name handed to SQLite
 * is always absolute and URI names are never enabled, so it is only ever a
 * file name. */
#include "connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "plok.h"
#include "quarn.h"
#include "result_codes.h"
#include "schema.h"
#include "settings.h"

namespace quarn {
namespace {

constexpr uint32_t kKnownOptions = QUARN_BIND_READ_ONLY | QUARN_BIND_CREATE;

// Makes every missing folder above file, each mode 0700: the database is
// this user's unless they choose otherwise.
int32_t make_folders(const std::string &file)
{
    for (size_t slash = file.find('/', 1); slash != std::string::npos; slash = file.find('/', slash + 1)) {
        std::string folder = file.substr(0, slash);
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return code(QUARN_E_UNREADABLE);
    }
    return 0;
}

// Makes the empty database file, mode 0600 whatever the umask. A file that
// another process made first is used as it is; a symbolic link in its place
// is not followed (SQLite, not allowed to create, then refuses a dangling one).
int32_t make_file(const std::string &file)
{
    if (int32_t rc = make_folders(file)) return rc;
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EEXIST ? 0 : code(QUARN_E_UNREADABLE);
    const bool owners_only = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    return owners_only ? 0 : code(QUARN_E_UNREADABLE);
}

// Whether the file is there to open (made when asked): 0,
// QUARN_E_NO_DATABASE, or QUARN_E_UNREADABLE for something that is not a
// regular file or cannot be looked at.
int32_t find_file(const std::string &file, bool create)
{
    struct stat st;
    if (stat(file.c_str(), &st) == 0) return S_ISREG(st.st_mode) ? 0 : code(QUARN_E_UNREADABLE);
    if (errno != ENOENT) return code(QUARN_E_UNREADABLE);
    return create ? make_file(file) : code(QUARN_E_NO_DATABASE);
}

int32_t open_db(const std::string &file, uint32_t options, Db &out)
{
    int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    if (options & QUARN_BIND_READ_ONLY)
        flags |= SQLITE_OPEN_READONLY;
    else
        flags |= SQLITE_OPEN_READWRITE; // never SQLITE_OPEN_CREATE: find_file made the file
    sqlite3 *raw = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
    out.reset(raw); // closed on every path, failed opens included
    if (rc != SQLITE_OK) return raw == nullptr ? code(QUARN_E_NO_MEMORY) : from_sqlite(rc);
    sqlite3_busy_timeout(raw, busy_wait_ms());
    // The file may come from anyone: no schema tricks, no functions called
    // from views or triggers it might define.
    sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    return 0;
}

// Read-write settings: commits wait for the WAL write only, and the WAL
// files stay after the last connection closes, so that a read-only binding
// in a folder it cannot write still finds them.
int32_t tune_for_writing(sqlite3 *db)
{
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    return from_sqlite(
        sqlite3_exec(db, "PRAGMA synchronous=NORMAL;PRAGMA journal_size_limit=4194304", nullptr, nullptr, nullptr));
}

int32_t prepare_items(quarn_conn &c)
{
    // A file with the quarn marks but without the table is not usable.
    auto unusable = [](int32_t rc) { return rc == code(QUARN_E_IO) ? code(QUARN_E_UNREADABLE) : rc; };
    if (int32_t rc = prepare(c.db.get(), "SELECT kind, value FROM items WHERE path = ?1", c.get)) return unusable(rc);
    if (int32_t rc = prepare(c.db.get(),
                             "INSERT INTO items(path, kind, value) VALUES(?1, ?2, ?3) "
                             "ON CONFLICT(path) DO UPDATE SET kind = excluded.kind, value = excluded.value",
                             c.set))
        return unusable(rc);
    if (int32_t rc = prepare(c.db.get(), "DELETE FROM items WHERE path = ?1", c.erase)) return unusable(rc);
    return 0;
}

} // namespace

int32_t prepare(sqlite3 *db, const char *sql, Stmt &out) noexcept
{
    sqlite3_stmt *raw = nullptr;
    int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    out.reset(raw);
    return rc == SQLITE_OK ? 0 : from_sqlite(rc);
}

int32_t bind(const char *path, uint32_t options, std::unique_ptr<quarn_conn> &out)
{
    if (path == nullptr || path[0] != '/' || (options & ~kKnownOptions) != 0 ||
        (options & kKnownOptions) == kKnownOptions)
        return code(QUARN_E_INVALID);
    if (strnlen(path, QUARN_MAX_PATH + 1) > QUARN_MAX_PATH) return code(QUARN_E_TOO_LARGE);
    std::string file = database_path();
    if (file.empty()) return code(QUARN_E_NO_DATABASE);
    if (int32_t rc = find_file(file, options & QUARN_BIND_CREATE)) return rc;
    auto c = std::make_unique<quarn_conn>();
    c->bound = path;
    c->read_only = options & QUARN_BIND_READ_ONLY;
    if (int32_t rc = open_db(file, options, c->db)) return rc;
    bool empty = false;
    int32_t rc = check_schema(c->db.get(), &empty);
    if (rc != 0 && empty && (options & QUARN_BIND_CREATE)) rc = initialise_schema(c->db.get());
    if (rc == 0 && !c->read_only) rc = tune_for_writing(c->db.get());
    if (rc == 0) rc = prepare_items(*c);
    if (rc == 0) out = std::move(c);
    return rc;
}

} // namespace quarn

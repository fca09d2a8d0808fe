/* Get, set, delete and list. The full path is the bound path followed by the
 * name, byte for byte: nothing in a name is interpreted, so "..", "." and
 * "//" are just characters of one more item path under the binding. Paths
 * and values reach SQL only as bound parameters. Listing asks SQLite for the
 * key range of the prefix, so it reads the matching items only. */
#include "items.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "plok.h"
#include "result_codes.h"

namespace quarn {
namespace {

// Resets a reused statement however the call ends.
struct Reset {
    sqlite3_stmt *s;
    ~Reset()
    {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
};

int32_t full_path(const quarn_conn &c, const char *name, std::string &out)
{
    size_t n = strnlen(name, QUARN_MAX_PATH + 1);
    if (c.bound.size() + n > QUARN_MAX_PATH) return code(QUARN_E_TOO_LARGE);
    out.reserve(c.bound.size() + n);
    out.assign(c.bound).append(name, n);
    return 0;
}

int bind_text(sqlite3_stmt *s, int i, const std::string &text)
{
    return sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// The first path after every path that starts with prefix, or "" when there
// is none (a prefix of 0xFF bytes only).
std::string after_prefix(std::string prefix)
{
    while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
    if (!prefix.empty()) prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
    return prefix;
}

} // namespace

int32_t get_item(quarn_conn &c, const char *name, uint32_t kinds, void **buf, uint32_t *len)
{
    std::string path;
    if (int32_t rc = full_path(c, name, path)) return rc;
    sqlite3_stmt *s = c.get.get();
    Reset reset{s};
    if (int rc = bind_text(s, 1, path)) return from_sqlite(rc);
    int step = sqlite3_step(s);
    if (step == SQLITE_DONE) return code(QUARN_E_NOT_FOUND);
    if (step != SQLITE_ROW) return from_sqlite(step);
    auto kind = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
    if ((kind & kinds) == 0 || kind > QUARN_KIND_ANY) return code(QUARN_E_NOT_FOUND);
    const void *bytes = sqlite3_column_blob(s, 1);
    int n = sqlite3_column_bytes(s, 1);
    if (n < 0 || static_cast<uint32_t>(n) > QUARN_MAX_VALUE) return code(QUARN_E_TOO_LARGE);
    if (n > 0 && bytes == nullptr) return code(QUARN_E_NO_MEMORY);
    void *copy = std::malloc(n > 0 ? static_cast<size_t>(n) : 1);
    if (copy == nullptr) return code(QUARN_E_NO_MEMORY);
    if (n > 0) std::memcpy(copy, bytes, static_cast<size_t>(n));
    *buf = copy;
    *len = static_cast<uint32_t>(n);
    return 0;
}

int32_t set_item(quarn_conn &c, const char *name, uint32_t kind, const void *value, uint32_t len)
{
    if (len > QUARN_MAX_VALUE) return code(QUARN_E_TOO_LARGE);
    std::string path;
    if (int32_t rc = full_path(c, name, path)) return rc;
    sqlite3_stmt *s = c.set.get();
    Reset reset{s};
    int rc = bind_text(s, 1, path);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, 2, kind);
    if (rc == SQLITE_OK) // a null pointer would bind NULL; an empty item is a zero-length blob
        rc = sqlite3_bind_blob(s, 3, len > 0 ? value : "", static_cast<int>(len), SQLITE_STATIC);
    if (rc == SQLITE_OK) rc = sqlite3_step(s);
    return from_sqlite(rc);
}

int32_t delete_item(quarn_conn &c, const char *name)
{
    std::string path;
    if (int32_t rc = full_path(c, name, path)) return rc;
    sqlite3_stmt *s = c.erase.get();
    Reset reset{s};
    int rc = bind_text(s, 1, path);
    if (rc == SQLITE_OK) rc = sqlite3_step(s);
    if (rc != SQLITE_DONE) return from_sqlite(rc);
    return sqlite3_changes(c.db.get()) == 0 ? code(QUARN_E_NOT_FOUND) : 0;
}

int32_t list_items(quarn_conn &c, const char *prefix, quarn_visit_fn visit, void *arg)
{
    std::string from;
    if (int32_t rc = full_path(c, prefix, from)) return rc;
    std::string to = after_prefix(from);
    Stmt s;
    if (int32_t rc = prepare(c.db.get(),
                             "SELECT path, kind, length(value) FROM items "
                             "WHERE path >= ?1 AND (?2 IS NULL OR path < ?2) ORDER BY path",
                             s))
        return rc;
    int rc = bind_text(s.get(), 1, from);
    if (rc == SQLITE_OK && !to.empty()) rc = bind_text(s.get(), 2, to);
    if (rc != SQLITE_OK) return from_sqlite(rc);
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        auto path = reinterpret_cast<const char *>(sqlite3_column_text(s.get(), 0));
        int path_len = sqlite3_column_bytes(s.get(), 0);
        if (path == nullptr || static_cast<size_t>(path_len) < from.size() ||
            std::memcmp(path, from.data(), from.size()) != 0)
            continue; // the range holds only matching paths; this guards a damaged index
        auto kind = static_cast<uint32_t>(sqlite3_column_int64(s.get(), 1));
        auto n = static_cast<uint32_t>(sqlite3_column_int64(s.get(), 2));
        if (int32_t stop = visit(path, kind, n, arg)) return stop;
    }
    return from_sqlite(rc);
}

} // namespace quarn

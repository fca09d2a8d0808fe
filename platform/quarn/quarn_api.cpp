/* The C interface of libquarn: argument checks, then the C++ inside. No
 * exception leaves: the only ones possible are failed allocations, which
 * become QUARN_E_NO_MEMORY. */
#include "quarn.h"

#include <cstring>
#include <new>
#include <string>

#include "connection.h"
#include "items.h"
#include "plok.h"
#include "result_codes.h"
#include "settings.h"

using quarn::code;

namespace {

// Runs f and passes its result through unchanged. Callers check their arguments before entering,
// so f may dereference what they checked.
template <typename F> int32_t guarded(F &&f) noexcept
{
    try {
        return f();
    } catch (...) {
        return code(QUARN_E_NO_MEMORY);
    }
}

// Takes exactly one kind, not a mask: 3 (both bits) and QUARN_KIND_ANY are refused, since a stored
// item has a single kind that get_item tests against the caller's mask.
bool valid_kind(uint32_t kind) { return kind == QUARN_KIND_VALUE || kind == QUARN_KIND_RECORD; }

} // namespace

int32_t _quarn_bind(quarn_conn **conn, const char *path, uint32_t options) noexcept
{
    // A non-null *conn is refused because overwriting it would lose the connection it holds.
    if (conn == nullptr || *conn != nullptr) return code(QUARN_E_INVALID);
    return guarded([&] {
        std::unique_ptr<quarn_conn> c;
        int32_t rc = quarn::bind(path, options, c);
        // Ownership passes to the caller only on success; otherwise c frees whatever it holds and
        // *conn stays null.
        if (rc == 0) *conn = c.release();
        return rc;
    });
}

int32_t quarn_item_get(quarn_conn *conn, const char *name, uint32_t *kinds, void **buf, uint32_t *len,
                       uint32_t flags) noexcept
{
    // Cleared before the checks, so even a refused call leaves no stale pointer or length;
    // get_item writes both only once it succeeds.
    if (buf != nullptr) *buf = nullptr;
    if (len != nullptr) *len = 0;
    if (conn == nullptr || name == nullptr || kinds == nullptr || buf == nullptr || len == nullptr || flags != 0)
        return code(QUARN_E_INVALID);
    return guarded([&] { return quarn::get_item(*conn, name, *kinds, buf, len); });
}

int32_t quarn_item_set(quarn_conn *conn, const char *name, uint32_t kind, const void *value, uint32_t len,
                       uint32_t flags) noexcept
{
    // A null value is accepted with len 0, which set_item stores as a zero-length blob.
    if (conn == nullptr || name == nullptr || !valid_kind(kind) || (value == nullptr && len > 0) || flags != 0)
        return code(QUARN_E_INVALID);
    if (conn->read_only) return code(QUARN_E_READ_ONLY);
    return guarded([&] { return quarn::set_item(*conn, name, kind, value, len); });
}

int32_t quarn_item_delete(quarn_conn *conn, const char *name) noexcept
{
    if (conn == nullptr || name == nullptr) return code(QUARN_E_INVALID);
    if (conn->read_only) return code(QUARN_E_READ_ONLY);
    return guarded([&] { return quarn::delete_item(*conn, name); });
}

int32_t quarn_item_list(quarn_conn *conn, const char *prefix, quarn_visit_fn visit, void *arg) noexcept
{
    if (conn == nullptr || prefix == nullptr || visit == nullptr) return code(QUARN_E_INVALID);
    // A non-zero return from visit comes back through here as the result.
    return guarded([&] { return quarn::list_items(*conn, prefix, visit, arg); });
}

int32_t quarn_database_file(char *buf, uint32_t size) noexcept
{
    if (buf == nullptr || size == 0) return code(QUARN_E_INVALID);
    return guarded([&] {
        const std::string file = quarn::database_path();
        // The terminator needs a byte too: a 10-byte path fits only from size 11.
        if (file.size() >= size) return code(QUARN_E_TOO_LARGE);
        // With no location set, this copies just the terminator, leaving "" in buf.
        std::memcpy(buf, file.c_str(), file.size() + 1);
        return file.empty() ? code(QUARN_E_NO_DATABASE) : 0;
    });
}

int32_t _quarn_unbind(quarn_conn *conn) noexcept
{
    if (conn == nullptr) return code(QUARN_E_INVALID);
    // Statements are finalized first; the close then always succeeds (a
    // handle still busy would close once its last statement ended).
    quarn::Db db = std::move(conn->db);
    delete conn;
    // Closing by hand yields a result to return, which CloseDb discards; release() keeps db from
    // closing the handle again.
    int rc = sqlite3_close_v2(db.release());
    return quarn::from_sqlite(rc);
}

/* quarn: the system database. Items, each an encoded record or a plain value,
 * keyed by absolute slash-separated path.
 *
 * The items live in one SQLite database in WAL mode, so that one process can
 * write while others read and a reader never sees a torn item: every get and
 * set is one transaction. The file is a setting of this layer alone: the
 * environment variable QUARN_DB, else $XDG_STATE_HOME/quarn/quarn.db, else
 * $HOME/.local/state/quarn/quarn.db (a set-user-ID or set-group-ID process
 * ignores these variables). A file this layer creates is mode 0600 in
 * folders it creates 0700, and SQLite's -wal and -shm files take the file's
 * mode: the items are the owner's alone unless the owner widens the mode of
 * the file. A database that stays locked waits at most
 * QUARN_BUSY_MS milliseconds (a number up to 600000; anything else gives the
 * default, 2000), then the call fails with QUARN_E_BUSY. A set survives the
 * writing process's crash; the last few may be lost on a power failure (WAL
 * with synchronous=NORMAL: commits do not wait for the disk).
 *
 * A connection is bound to a path: an absolute path ending in "/" (a folder)
 * or an item path. An item name given to a call is appended to the bound path
 * literally, without any normalisation of "..", "." or "//", so no name
 * reaches outside the path the connection is bound to; the empty name is the
 * bound path itself. Paths and names reach SQL only as bound parameters.
 *
 * Results are 0 or a platform error code (plok.h, QUARN_E_*), returned as a
 * signed 32-bit value. A connection is used by one thread at a time, and in
 * the process that bound it (a child made by fork binds its own).
 * Bind, get, set and unbind are what the operator commands use; delete and
 * list serve tools. */
#ifndef QUARN_H
#define QUARN_H

#include <stdint.h>

#include "ixo/c_api.h"

IXO_BEGIN_DECLS

typedef struct quarn_conn quarn_conn;

/* Bind options (bits). */
#define QUARN_BIND_READ_ONLY 2u /* writes fail with QUARN_E_READ_ONLY */
#define QUARN_BIND_CREATE 4u    /* create the database file (and its folder) when missing */

/* Limits: a full item path (bound path + name) of at most QUARN_MAX_PATH
 * bytes, an item of at most QUARN_MAX_VALUE bytes; beyond them a call fails
 * with QUARN_E_TOO_LARGE. */
#define QUARN_MAX_PATH 4096u
#define QUARN_MAX_VALUE (64u << 20)

/* Item kinds: what an item holds. quarn_item_get takes a mask of the kinds it
 * accepts (QUARN_KIND_ANY, 7, for any); an item of another kind reads as
 * QUARN_E_NOT_FOUND. */
#define QUARN_KIND_VALUE 1u  /* a plain value, such as a 4-byte integer */
#define QUARN_KIND_RECORD 2u /* an encoded record (qob.h) */
#define QUARN_KIND_ANY 7u

/* Binds *conn (which must be null beforehand) to path with the options.
 * Without QUARN_BIND_CREATE a missing database file is QUARN_E_NO_DATABASE;
 * an unreadable one, or one that is not a quarn database, QUARN_E_UNREADABLE
 * (also a file SQLite cannot read because it may not make the WAL files
 * beside it). QUARN_E_READ_ONLY is only ever the result of a write. On
 * failure *conn stays null. */
IXO_API int32_t _quarn_bind(quarn_conn **conn, const char *path, uint32_t options) IXO_NOEXCEPT;

/* Reads the item bound path + name. *kinds is the mask of acceptable kinds on
 * entry and is not changed. On success *buf is a new malloc'd buffer holding
 * the item's bytes (the caller frees it with free) and *len their number; an
 * empty item gives a non-null buffer of length 0. On failure *buf is null and
 * *len 0. flags must be 0. */
IXO_API int32_t quarn_item_get(quarn_conn *conn, const char *name, uint32_t *kinds, void **buf, uint32_t *len,
                               uint32_t flags) IXO_NOEXCEPT;

/* Writes (creates or replaces) the item bound path + name with len bytes of
 * value, of the given kind. flags must be 0. */
IXO_API int32_t quarn_item_set(quarn_conn *conn, const char *name, uint32_t kind, const void *value, uint32_t len,
                               uint32_t flags) IXO_NOEXCEPT;

/* Removes the item; QUARN_E_NOT_FOUND when there was none. */
IXO_API int32_t quarn_item_delete(quarn_conn *conn, const char *name) IXO_NOEXCEPT;

/* Calls visit(path, kind, len, arg) for each item whose full path starts with
 * bound path + prefix, in path order; a non-zero return of visit stops the
 * listing and is returned. path is valid during the call only; visit may use
 * the connection. */
typedef int32_t (*quarn_visit_fn)(const char *path, uint32_t kind, uint32_t len, void *arg);
IXO_API int32_t quarn_item_list(quarn_conn *conn, const char *prefix, quarn_visit_fn visit, void *arg) IXO_NOEXCEPT;

/* Writes into buf (size bytes) the absolute path of the database file that a
 * bind would use now, NUL-terminated, for what must sit beside it (a lock
 * file). QUARN_E_NO_DATABASE when no setting names one (buf then holds ""),
 * QUARN_E_TOO_LARGE when it does not fit (nothing written), QUARN_E_INVALID
 * for a null buf or a size of 0. The file need not exist. */
IXO_API int32_t quarn_database_file(char *buf, uint32_t size) IXO_NOEXCEPT;

/* Releases the connection (null is accepted and gives QUARN_E_INVALID). */
IXO_API int32_t _quarn_unbind(quarn_conn *conn) IXO_NOEXCEPT;

IXO_END_DECLS

#endif

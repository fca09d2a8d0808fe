/* plok: platform error codes and their texts.
 *
 * A platform error code is 32 bits: bit 31 set, bits 16 to 30 the number of
 * the module that owns it, bits 0 to 15 the module's own code. 0 is success.
 * Module 0x81 is the platform itself; its codes are listed below, one block
 * per layer. Other modules register an error table: a shared library that
 * exports `plok_data` (struct plok_module below) and the table it points to;
 * entry k of a module numbered M is the code PLOK_CODE(M, k).
 *
 * plok_strerror finds registered tables through the setting PLOK_TABLES, a
 * colon-separated list of shared-library paths, read once per process; unset
 * (or in a set-user-ID or set-group-ID process), it is the list the build
 * configured (the error tables this build makes). A library that is missing,
 * or whose plok_data is malformed, is skipped; of two tables for one module
 * number the first listed is used.
 *
 * Thread-safe. Returned texts are static, except the generic text of an
 * unknown code, which lives in a thread-local buffer until the next call on
 * that thread. */
#ifndef PLOK_H
#define PLOK_H

#include <stdint.h>

#include "ixo/c_api.h"

IXO_BEGIN_DECLS

#define PLOK_CODE(module, n) (0x80000000u | ((uint32_t)(module) << 16) | (uint32_t)(n))
#define PLOK_MODULE_OF(code) (((uint32_t)(code) >> 16) & 0x7FFFu)
#define PLOK_MODULE_PLATFORM 0x81u

/* System database (quarn). */
#define QUARN_E_LIBRARY_ABSENT 0x8081C200u /* the database library is not installed */
#define QUARN_E_INVALID 0x8081C201u        /* invalid argument (null connection, bad path, bad flags) */
#define QUARN_E_NO_DATABASE 0x8081C202u    /* the database file does not exist */
#define QUARN_E_UNREADABLE 0x8081C203u     /* the database file cannot be opened or is not a database */
#define QUARN_E_BUSY 0x8081C204u           /* the database stayed locked longer than the wait allows */
#define QUARN_E_NOT_FOUND 0x8081C205u      /* no such item */
#define QUARN_E_NO_MEMORY 0x8081C206u
#define QUARN_E_READ_ONLY 0x8081C207u /* a write through a read-only binding */
#define QUARN_E_IO 0x8081C208u        /* any other failure of the database */
#define QUARN_E_TOO_LARGE 0x8081C209u /* an item or name larger than the database takes */

/* Record codec (qob). */
#define QOB_E_INVALID 0x8081C301u       /* invalid argument */
#define QOB_E_TRUNCATED 0x8081C302u     /* the item ends inside a value */
#define QOB_E_NOT_A_RECORD 0x8081C303u  /* no record header, or a format version this codec does not read */
#define QOB_E_WRONG_TYPE 0x8081C304u    /* the item holds a record of another type */
#define QOB_E_WRONG_VERSION 0x8081C305u /* the item's major version differs from the descriptor's */
#define QOB_E_BAD_VALUE 0x8081C306u     /* unknown discriminator, absurd count or length, bad string */
#define QOB_E_TRAILING 0x8081C307u      /* bytes after the record */
#define QOB_E_NO_MEMORY 0x8081C308u
#define QOB_E_BAD_SCHEMA 0x8081C309u /* a descriptor whose texts or layout do not agree */
#define QOB_E_BAD_JSON 0x8081C30Au   /* a JSON form (record_json.h) that is malformed or does not fit its type */

/* Trace buffers (mirtel): 0x8081C4xx. */
#define MIRTEL_E_INVALID 0x8081C401u   /* invalid argument (null, bad buffer name, bad identifier, flags) */
#define MIRTEL_E_NO_FOLDER 0x8081C402u /* no trace folder: MIRTEL_DIR, XDG_STATE_HOME and HOME all unset */
#define MIRTEL_E_IO 0x8081C403u        /* a buffer file or folder cannot be created, opened or mapped */
#define MIRTEL_E_DAMAGED 0x8081C404u   /* not a trace buffer file: bad magic, absurd sizes, truncated */
#define MIRTEL_E_VERSION 0x8081C405u   /* a trace buffer file of a format version this library does not read */
#define MIRTEL_E_NO_MEMORY 0x8081C406u
#define MIRTEL_E_NO_SPACE 0x8081C407u /* no room for a buffer file's blocks: disk full, quota, file size limit */

/* Entry of a registered error table. */
typedef struct plok_entry {
    uint64_t code; /* the module's own code, 0 to 65535, in a 64-bit slot */
    const char *message;
} plok_entry;

/* The record a registered error table exports as `plok_data`. */
typedef struct plok_module {
    uint64_t format;         /* 2: the layout of this record */
    const char *name;        /* module name, e.g. "IXO" */
    uint32_t number;         /* module number, 1 to 32767 */
    uint32_t count;          /* entries in table */
    const plok_entry *table; /* entries in code order */
    uint32_t major, minor;   /* version of the table: 1 and 1 */
    uint64_t reserved;       /* 0 */
} plok_module;

/* A printable text for the code, never null: "Success" for 0, the platform's
 * own text, a registered table's text, or "Unknown error 0x%08x (module %u,
 * code %u)". */
IXO_API const char *plok_strerror(int32_t code) IXO_NOEXCEPT;

IXO_END_DECLS

#endif

/* Helpers for the schema libraries, shared objects that hold texts, names,
 * versions and annotation tables for the record codec to read: the export
 * marker, an annotation entry with its key hash computed at compile time,
 * and a fetch function that serves one table through qob_fetch_string. */
#ifndef IXO_SCHEMA_LIBRARY_H
#define IXO_SCHEMA_LIBRARY_H

#include <cstdint>
#include <iterator>

#include "platform/qob/key_hash.h"
#include "platform/qob/qob.h"

#define SCHEMA_EXPORT extern "C" IXO_API

#define SCHEMA_ANNOTATION(key, text)                                                                                   \
    qob_annotation { qob::key_hash(key), key, text }

/* fn(key, table, count, length, reserved1, reserved2) looks key up in its own
 * table of count entries; the second and third arguments are ignored. */
#define SCHEMA_FETCH(fn, table, count)                                                                                 \
    SCHEMA_EXPORT const char *fn(const char *key, const void *, uint32_t, uint32_t *length, void *reserved1,           \
                                 void *reserved2)                                                                      \
    {                                                                                                                  \
        return qob_fetch_string(key, table, count, length, reserved1, reserved2);                                      \
    }

#endif

/* The leaf-to-key mapping: per encoding path, leaves of the content tree that
 * are tagged onto the identity of every feature at their level and below.
 *
 * The table is process-wide, independent of any context, and replaced whole
 * by every load. File format: lines of "|"-separated fields, the first an
 * encoding path, the others leaf names; empty fields do not count; nothing but
 * the trailing line feed is trimmed. At most 64 encoding paths of 32 leaves
 * each; fields longer than 65535 bytes are ignored. Not thread-safe: a load
 * must not run beside a decode. */
#ifndef IXO_L2KMAP_H
#define IXO_L2KMAP_H

#include "ixo/c_api.h"
#include <stdint.h>

IXO_BEGIN_DECLS

#define L2KMAP_MAX_ENCPATHS 64
#define L2KMAP_MAX_LEAVES 32

/* A text as the table keeps it: simple_hash over its bytes (seed 0), length,
 * then the bytes and a NUL. */
typedef struct L2KMap_HashedText {
    uint64_t hash;
    uint16_t length;
    char text[];
} L2KMap_HashedText;

typedef struct L2KMap_EncPathCxt {
    L2KMap_HashedText *encoding_path;
    L2KMap_HashedText *leaves[L2KMAP_MAX_LEAVES]; /* filled from the first; null ends */
} L2KMap_EncPathCxt;

/* Empties the table, then loads the file; a missing or unreadable file (or a
 * null path) leaves the table empty. Only a regular file is read: a device, a
 * FIFO or a directory counts as unreadable. Memory stays bounded whatever the
 * length of a line. */
IXO_API void L2KMap_LoadConfigFile(const char *path) IXO_NOEXCEPT;
/* The context of the encoding path, or null. Valid until the next load. */
IXO_API L2KMap_EncPathCxt *L2KMap_GetEncPathCxt(const char *encoding_path) IXO_NOEXCEPT;
/* 1 when name is a mapped leaf of the context; 0 otherwise or for null. */
IXO_API int L2KMap_IsLeafMappedToKey(const L2KMap_EncPathCxt *cxt, const char *name) IXO_NOEXCEPT;

IXO_END_DECLS

#endif

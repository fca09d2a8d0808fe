/* The feature store: everything one extraction context knows about features.
 *
 * Three parallel arrays indexed by feature index (records, values, timestamps),
 * three hash tables (features, encoding paths, interned texts), the generation
 * hash, and the arena that holds every interned text and feature record. The
 * store owns all of it; every text pointer found in a record or in the
 * encoding-path table lives exactly as long as the store. A store never shrinks
 * and is never edited to remove features: removal builds a new store.
 * Not thread-safe. */
#ifndef IXO_FSTORE_H
#define IXO_FSTORE_H

#include "arena.h"
#include "ixo/c_api.h"
#include <stdint.h>

IXO_BEGIN_DECLS

typedef struct ixo_ctx ixo_ctx;

/* Kind byte of a feature path entry: low four bits the encoding (1 = the entry
 * carries a text), top two bits the role. */
#define IXO_KIND_ENCODING_MASK 0x0Fu
#define IXO_KIND_TEXT 0x01u
#define IXO_KIND_ROLE_MASK 0xC0u
#define IXO_ROLE_VALUE 0x00u
#define IXO_ROLE_KEY 0x40u
#define IXO_ROLE_CONTAINER 0x80u
#define IXO_KIND_KEY_ENTRY 0x41u
#define IXO_KIND_VALUE_ENTRY 0x01u
#define IXO_KIND_CONTAINER_ENTRY 0x81u

/* One feature, packed in a single arena chunk and never changed after creation:
 * the fixed fields, then count kind bytes, then count text pointers (25 + 9n
 * bytes). The record is packed (alignment 1); its text pointers are read
 * through a feature_path. */
typedef struct __attribute__((packed)) feature_hkey {
    const char *encoding_path;
    const char *leaf;
    uint64_t full_hash;
    uint8_t count;
    uint8_t kinds[]; /* count bytes, then count unaligned text pointers */
} feature_hkey;

/* A view of a feature's entries. texts may be unaligned: read it with
 * fp_text(). */
typedef struct feature_path {
    uint8_t count;
    const uint8_t *kinds;
    const char *const *texts;
} feature_path;

/* Per-encoding-path record, kept inside the encoding-path table: a pointer to
 * it stays valid only until the next path is added to the same store. */
typedef struct epdata {
    uint32_t features;       /* features of this path created in this store */
    uint32_t features_limit; /* 0 = the path is switched off */
    uint16_t last_changes;   /* bit k: a feature was created k rounds back */
} epdata;

#define IXO_EPDATA_NO_LIMIT 0xFFFFFFFFu

struct feature_table;
struct kh_ixo_encpaths_s;
struct kh_ixo_strings_s;

typedef struct fstore {
    arena arena;
    uint64_t generation; /* djb2 over the full hashes of created features */
    uint32_t size;
    uint32_t capacity;
    feature_hkey **features;
    uint64_t *values;
    uint64_t *timestamps;
    struct feature_table *feature_table;     /* record -> feature index */
    struct kh_ixo_encpaths_s *encpath_table; /* interned path -> epdata */
    struct kh_ixo_strings_s *string_table;   /* interned texts */
} fstore;

/* Store lifecycle. */
IXO_API fstore *ixo_feature_store_new(void) IXO_NOEXCEPT;
IXO_API void ixo_feature_store_delete(fstore *store) IXO_NOEXCEPT;
/* 0 on success, 1 when the arrays cannot grow (capacity then unchanged). */
IXO_API int feature_store_reserve(fstore *store, uint32_t n) IXO_NOEXCEPT;

/* Interning: the store's one copy of a text, or null (null text, no memory). */
IXO_API const char *feature_store_intern_str(fstore *store, const char *text) IXO_NOEXCEPT;
IXO_API uint32_t ixo_feature_store_strings_count(fstore *store) IXO_NOEXCEPT;

/* Feature records. */
IXO_API void fp_unpack_feature_path(const feature_hkey *record, feature_path *path) IXO_NOEXCEPT;
IXO_API int feature_hkey_is_equal(const feature_hkey *a, const feature_hkey *b) IXO_NOEXCEPT;
/* Index of the new feature, or -1 (null epdata, duplicate, no memory). Texts
 * may be transient: the store interns them. Checks no limit. */
IXO_API int32_t fstore_create_feature(fstore *store, uint64_t full_hash, epdata *ep, const char *encoding_path,
                                      const char *leaf, const feature_path *path) IXO_NOEXCEPT;
/* Index of the feature with that full hash and leaf, or -1. ctx must exist. */
IXO_API int32_t ixo_find_feature_by_full_hash_and_leaf(ixo_ctx *ctx, uint64_t full_hash, const char *leaf) IXO_NOEXCEPT;

/* Encoding-path records. */
IXO_API epdata *ixo_feature_store_get_encpath_data(fstore *store, const char *path) IXO_NOEXCEPT;
IXO_API epdata *ixo_feature_store_touch_encpath_data(fstore *store, const char *path) IXO_NOEXCEPT;
/* 1 when no feature may be created for the path now, else 0. */
IXO_API int ixo_check_epdata_limits(ixo_ctx *ctx, const epdata *ep) IXO_NOEXCEPT;
IXO_API uint32_t ixo_encpath_number(ixo_ctx *ctx) IXO_NOEXCEPT;
/* Visits every path in bucket order; the visitor's result is ignored. The
 * visitor may change the record but must not add paths to this store. */
typedef int (*ixo_encpath_visitor)(void *user, const char *path, epdata *ep);
IXO_API void ixo_encpath_stats_iterate(fstore *store, void *user, ixo_encpath_visitor fn) IXO_NOEXCEPT;
/* 16 characters ("X" set, "_" clear, current round first) and a NUL. */
IXO_API void ixo_format_u16_last_changes_bitset(uint16_t history, char out[17]) IXO_NOEXCEPT;

IXO_END_DECLS

#ifdef __cplusplus
#include <cstring>
/* Text i of a feature path, read without assuming alignment. */
inline const char *fp_text(const feature_path *fp, unsigned i) noexcept
{
    const char *p;
    std::memcpy(&p, reinterpret_cast<const unsigned char *>(fp->texts) + i * sizeof p, sizeof p);
    return p;
}
#endif

#endif

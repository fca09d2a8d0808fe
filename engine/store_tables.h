/* The store's three khash tables (internal).
 *
 * khash iterates live buckets in ascending order, and that order is visible in
 * the encoding-path statistics and in the vacuum's selection, so the tables
 * are khash itself with the hash functions below: the X31 text hash (bytes as
 * signed chars) for texts, and a 64-bit mix of the full hash for features. */
#ifndef IXO_STORE_TABLES_H
#define IXO_STORE_TABLES_H

#include "fstore.h"
#include <htslib/khash.h>

// The bucket hash of a 64-bit key: a feature's full hash here, an interned
// text's address in the vacuum's translation map.
inline khint_t mix_hash(uint64_t key) noexcept { return static_cast<khint_t>((key >> 33) ^ key ^ (key << 11)); }
inline khint_t hash_feature_record(const feature_hkey *r) noexcept { return mix_hash(r->full_hash); }
inline bool feature_records_equal(const feature_hkey *a, const feature_hkey *b) noexcept
{
    return feature_hkey_is_equal(a, b) != 0;
}

KHASH_INIT(ixo_features, feature_hkey *, int32_t, 1, hash_feature_record, feature_records_equal)
KHASH_INIT(ixo_encpaths, const char *, epdata, 1, kh_str_hash_func, kh_str_hash_equal)
KHASH_INIT(ixo_strings, const char *, char, 0, kh_str_hash_func, kh_str_hash_equal)

#endif

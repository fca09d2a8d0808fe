/* The store's two khash tables, and the hash of its third (internal).
 *
 * khash iterates live buckets in ascending order, and that order is visible in
 * the encoding-path statistics and in the vacuum's selection, so the text
 * tables are khash itself with the X31 text hash (bytes as signed chars). The
 * feature table (feature_table.h) buckets a 64-bit mix of the full hash. */
#ifndef IXO_STORE_TABLES_H
#define IXO_STORE_TABLES_H

#include "fstore.h"
#include <htslib/khash.h>

// The bucket hash of a 64-bit key: a feature's full hash here, an interned
// text's address in the vacuum's translation map.
inline khint_t mix_hash(uint64_t key) noexcept { return static_cast<khint_t>((key >> 33) ^ key ^ (key << 11)); }
KHASH_INIT(ixo_encpaths, const char *, epdata, 1, kh_str_hash_func, kh_str_hash_equal)
KHASH_INIT(ixo_strings, const char *, char, 0, kh_str_hash_func, kh_str_hash_equal)

#endif

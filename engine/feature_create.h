// Feature creation with a caller-chosen way of interning texts (internal).
//
// The exported fstore_create_feature interns through the store's string
// table. Compaction copies features whose texts are already interned in the
// old store, and maps each old text to its new copy once instead of hashing
// and comparing it again for every feature that uses it.
#ifndef IXO_FEATURE_CREATE_H
#define IXO_FEATURE_CREATE_H

#include "fstore.h"

// Returns the store's copy of text, or null on failure.
using TextInterner = const char *(*)(void *state, const char *text) noexcept;

int32_t create_feature(fstore *store, uint64_t full_hash, epdata *ep, const char *encoding_path, const char *leaf,
                       const feature_path *path, TextInterner intern, void *state) noexcept;

#endif

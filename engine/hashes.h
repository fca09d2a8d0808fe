/* The engine's identity and bookkeeping hashes.
 *
 * djb2 (acc = acc * 33 ^ c, bytes taken as signed chars) builds feature
 * identities and the store's generation; every chain starts at IXO_DJB2_SEED.
 * simple_hash (one-at-a-time in 64-bit arithmetic) keys the leaf-to-key map.
 * All functions are pure apart from the accumulator they are handed. */
#ifndef IXO_HASHES_H
#define IXO_HASHES_H

#include "ixo/c_api.h"
#include "ixo/djb2.h"
#include <stdint.h>

IXO_BEGIN_DECLS

/* Continues *hash over a NUL-terminated text; null text leaves it unchanged. */
IXO_API uint64_t strdjb2_add(uint64_t *hash, const char *text) IXO_NOEXCEPT;
/* Continues *hash over exactly len bytes. */
IXO_API uint64_t djb2_add(uint64_t *hash, const void *data, uint32_t len) IXO_NOEXCEPT;
IXO_API uint64_t simple_hash(const void *data, uint16_t len, uint64_t seed) IXO_NOEXCEPT;
IXO_API uint32_t ixo_countbits(uint64_t x) IXO_NOEXCEPT;

IXO_END_DECLS

#endif

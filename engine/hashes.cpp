// djb2 and one-at-a-time hashes. djb2 takes each byte as a signed char widened
// with its sign: the identities of stored features depend on that exact rule.
#include "hashes.h"

#include <bit>

extern "C" {

uint64_t strdjb2_add(uint64_t *hash, const char *text) noexcept
{
    uint64_t h = *hash;
    if (!text) return h;
    for (const char *p = text; *p; ++p) h = djb2_step(h, *p);
    *hash = h;
    return h;
}

uint64_t djb2_add(uint64_t *hash, const void *data, uint32_t len) noexcept
{
    uint64_t h = *hash;
    const auto *p = static_cast<const char *>(data);
    for (uint32_t i = 0; i < len; ++i) h = djb2_step(h, p[i]);
    *hash = h;
    return h;
}

uint64_t simple_hash(const void *data, uint16_t len, uint64_t seed) noexcept
{
    const auto *p = static_cast<const unsigned char *>(data);
    uint64_t h = seed;
    for (uint16_t i = 0; i < len; ++i) {
        h += p[i];
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

uint32_t ixo_countbits(uint64_t x) noexcept { return static_cast<uint32_t>(std::popcount(x)); }

} // extern "C"

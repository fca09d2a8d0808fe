/* The djb2 step: acc = acc * 33 ^ byte, the byte taken as a signed char
 * widened with its sign (bytes 0x80..0xFF set every upper bit). Feature
 * identities and libkorvun's name buckets both depend on this exact rule, so
 * it lives here, header-only, for libraries that do not link the engine. */
#ifndef IXO_DJB2_H
#define IXO_DJB2_H

#include <stdint.h>

#define IXO_DJB2_SEED 5381u

static inline uint64_t djb2_step(uint64_t hash, char byte)
{
    return (hash * 33) ^ (uint64_t)(int64_t)(signed char)byte;
}

#endif

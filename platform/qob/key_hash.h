/* The hash of an annotation key, h = h * 33 + byte from 0 (modulo 2^32).
 * constexpr so that schema libraries compute their tables' hashes at compile
 * time with the very function qob_key_hash runs. */
#ifndef QOB_KEY_HASH_H
#define QOB_KEY_HASH_H

#include <cstdint>
#include <string_view>

namespace qob {

constexpr uint32_t key_hash(std::string_view key) noexcept
{
    uint32_t h = 0;
    for (char c : key) h = h * 33u + static_cast<unsigned char>(c);
    return h;
}

} // namespace qob

#endif

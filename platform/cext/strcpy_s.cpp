/* strcpy_s with the runtime constraints of C11 Annex K: a refused copy
 * writes nothing when there is no usable destination, and otherwise leaves
 * dest an empty string, so a caller that ignores the result never reads a
 * truncated or unterminated text. src is read at most destsz bytes far. */
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "cext.h"

namespace {

// The copy would touch dest[0..n] and src[0..n]; ranges that share a byte
// overlap. Compared as integers: the two need not be in one object.
bool overlaps(const char *dest, const char *src, size_t n)
{
    auto d = reinterpret_cast<uintptr_t>(dest);
    auto s = reinterpret_cast<uintptr_t>(src);
    return d < s + n + 1 && s < d + n + 1;
}

} // namespace

int strcpy_s(char *dest, size_t destsz, const char *src) noexcept
{
    if (dest == nullptr || destsz == 0 || destsz > RSIZE_MAX) return EINVAL;
    if (src == nullptr) {
        dest[0] = '\0';
        return EINVAL;
    }
    size_t n = strnlen(src, destsz);
    if (n == destsz) { // no NUL within destsz bytes: src with its NUL does not fit
        dest[0] = '\0';
        return ERANGE;
    }
    if (overlaps(dest, src, n)) {
        dest[0] = '\0';
        return EINVAL;
    }
    std::memcpy(dest, src, n + 1);
    return 0;
}

/* cext: the option parser and the bounded string copy of the platform.
 *
 * _getopt is POSIX getopt: options end at the first operand or at "--", the
 * argument of an option is left in the C library's `optarg`, the index in
 * `optind`, and an unknown option or a missing argument gives '?' (':' for a
 * missing argument when optstring starts with ':') with the usual complaint
 * on standard error unless `opterr` is 0. A null optstring ends parsing
 * (-1). Not thread-safe (it keeps the C library's parser state).
 *
 * strcpy_s behaves as C11 Annex K: it copies src with its terminating NUL
 * into dest of destsz bytes and returns 0. It returns non-zero and writes
 * nothing when dest is null or destsz is 0 or above RSIZE_MAX; it returns
 * non-zero and sets dest[0] to NUL when src is null, when src (with its NUL)
 * does not fit, or when the two overlap. Nothing is ever written beyond
 * dest[destsz - 1]. Thread-safe. */
#ifndef CEXT_H
#define CEXT_H

#include <stddef.h>

#include "../platform_api.h"

PLATFORM_BEGIN_DECLS

#ifndef RSIZE_MAX
#define RSIZE_MAX (~(size_t)0 >> 1)
#endif

PLATFORM_API int _getopt(int argc, char *const argv[], const char *optstring) PLATFORM_NOEXCEPT;
PLATFORM_API int strcpy_s(char *dest, size_t destsz, const char *src) PLATFORM_NOEXCEPT;

PLATFORM_END_DECLS

#endif

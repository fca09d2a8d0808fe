/* cext: the option parser, the bounded string copy and the escaping of
 * outside text of the platform.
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
 * dest[destsz - 1]. Thread-safe.
 *
 * cext_escape_controls makes text from outside (records, trace buffers,
 * database paths) safe to print on a terminal. Printable ASCII and
 * well-formed UTF-8 characters from U+00A0 up are copied as they are; every
 * other byte is written as \xHH (two lowercase hex digits): the C0 controls
 * 0x00-0x1F, DEL 0x7F, both bytes of a C1 control U+0080-U+009F, and each
 * byte that is not part of a well-formed UTF-8 character (a terminal that
 * does not read UTF-8 takes 0x80-0x9F as C1 controls, 0x9B as CSI). A
 * backslash is written \x5c, so that every backslash of the result starts an
 * escape and the original bytes can be told back. Only whole escapes and
 * whole characters are written: the result is cut before the first one that
 * does not fit in destsz - 1 bytes and is NUL-terminated whenever dest is not
 * null and destsz is not 0. Returns the length of the whole escaped text
 * (without its NUL), so a result of destsz or more means it was cut; a null
 * dest with destsz 0 only measures. A null src is the empty text.
 * Thread-safe. */
#ifndef CEXT_H
#define CEXT_H

#include <stddef.h>

#include "ixo/c_api.h"

IXO_BEGIN_DECLS

#ifndef RSIZE_MAX
#define RSIZE_MAX (~(size_t)0 >> 1)
#endif

IXO_API int _getopt(int argc, char *const argv[], const char *optstring) IXO_NOEXCEPT;
IXO_API int strcpy_s(char *dest, size_t destsz, const char *src) IXO_NOEXCEPT;
IXO_API size_t cext_escape_controls(char *dest, size_t destsz, const char *src) IXO_NOEXCEPT;

IXO_END_DECLS

#endif

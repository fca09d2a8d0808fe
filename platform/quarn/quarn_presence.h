/* The library presence check the operator commands run before their first
 * bind: is the system database library installed? The file tested is a build
 * setting (QUARN_LIBRARY_PATH: an absolute path, or one relative to the
 * running program's folder; CMake sets it, see CMakeLists.txt). Linked statically into each command, outside
 * libquarn: it must work when libquarn is absent.
 *
 * Thread-safe. Once the library has been found, later calls return 0 without
 * looking again; an absent library is looked for again on the next call. */
#ifndef QUARN_PRESENCE_H
#define QUARN_PRESENCE_H

#include <stdint.h>

#include "ixo/c_api.h"

IXO_BEGIN_DECLS

/* 0 when the library file is readable, else QUARN_E_LIBRARY_ABSENT (plok.h)
 * as a signed value. */
int32_t quarn_presence_check(void) IXO_NOEXCEPT;

IXO_END_DECLS

#endif

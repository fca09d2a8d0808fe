/* The list of error-table libraries used when PLOK_TABLES is unset. Alone in
 * its file because it is the one thing that differs between the library this
 * build tree runs (tables in the build tree) and the one it installs (tables
 * in the installed library folder): CMake compiles it once for each. */
#include "registry.h"

#ifndef PLOK_DEFAULT_TABLES
#define PLOK_DEFAULT_TABLES ""
#endif

const char *plok::default_tables() noexcept
{
    return PLOK_DEFAULT_TABLES;
}

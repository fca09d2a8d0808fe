/* The presence check: access() with read permission on the library path,
 * remembered process-wide once it succeeds. The path is a compile definition
 * (QUARN_LIBRARY_PATH) so that an image can fix it and a test can build the
 * check against a file of its own; a relative path is taken from the folder
 * of the running program, so that an installation (and the build tree, laid
 * out the same way) checks the library installed beside its programs. */
#include "quarn_presence.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

#include "../plok/plok.h"

#ifndef QUARN_LIBRARY_PATH
#define QUARN_LIBRARY_PATH "/pkg/lib/libquarn.so"
#endif

namespace {

std::atomic<bool> library_seen{false};

// Whether the library file is readable. A relative path that cannot be
// placed (no program path, or too long) counts as absent.
bool library_readable() noexcept
{
    const char *path = QUARN_LIBRARY_PATH;
    if (path[0] == '/') return access(path, R_OK) == 0;
    char full[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", full, sizeof full);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof full) return false;
    char *slash = static_cast<char *>(memrchr(full, '/', static_cast<size_t>(n)));
    if (slash == nullptr) return false;
    size_t folder = static_cast<size_t>(slash - full) + 1;
    size_t rest = std::strlen(path);
    if (folder + rest >= sizeof full) return false;
    std::memcpy(full + folder, path, rest + 1);
    return access(full, R_OK) == 0;
}

} // namespace

int32_t quarn_presence_check(void) noexcept
{
    if (library_seen.load(std::memory_order_acquire)) return 0;
    if (!library_readable()) return static_cast<int32_t>(QUARN_E_LIBRARY_ABSENT);
    library_seen.store(true, std::memory_order_release);
    return 0;
}

/* The presence check: access() with read permission on the configured
 * library path, remembered process-wide once it succeeds. The path is a
 * compile definition so that a test can build the check against a file of
 * its own. */
#include "quarn_presence.h"

#include <unistd.h>

#include <atomic>

#include "../plok/plok.h"

#ifndef QUARN_LIBRARY_PATH
#define QUARN_LIBRARY_PATH "/pkg/lib/libquarn.so"
#endif

namespace {
std::atomic<bool> library_seen{false};
}

int32_t quarn_presence_check(void) noexcept
{
    if (library_seen.load(std::memory_order_acquire))
        return 0;
    if (access(QUARN_LIBRARY_PATH, R_OK) != 0)
        return static_cast<int32_t>(QUARN_E_LIBRARY_ABSENT);
    library_seen.store(true, std::memory_order_release);
    return 0;
}

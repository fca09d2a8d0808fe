/* The database location and the busy wait. Relative locations are made
 * absolute so that the file named to SQLite always starts with "/" and can
 * never be taken for anything but a plain file name. */
#include "settings.h"

#include <cstdlib>
#include <filesystem>

namespace quarn {
namespace {

const char *setting(const char *name)
{
    const char *v = secure_getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

} // namespace

std::string database_path()
{
    std::string path;
    if (const char *db = setting("QUARN_DB"))
        path = db;
    else if (const char *state = setting("XDG_STATE_HOME"))
        path = std::string(state) + "/quarn/quarn.db";
    else if (const char *home = setting("HOME"))
        path = std::string(home) + "/.local/state/quarn/quarn.db";
    else
        return {};
    if (path[0] != '/') {
        std::error_code ec;
        auto abs = std::filesystem::absolute(path, ec);
        return ec ? std::string() : abs.string();
    }
    return path;
}

int busy_wait_ms() noexcept
{
    const char *v = setting("QUARN_BUSY_MS");
    if (v == nullptr)
        return kDefaultBusyMs;
    long ms = 0;
    for (const char *p = v; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return kDefaultBusyMs;
        ms = ms * 10 + (*p - '0');
        if (ms > kMaxBusyMs)
            return kDefaultBusyMs;
    }
    return static_cast<int>(ms);
}

} // namespace quarn

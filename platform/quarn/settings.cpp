/* The database location and the busy wait. Relative locations are made
 * absolute so that the file named to SQLite always starts with "/" and can
 * never be taken for anything but a plain file name. */
#include "settings.h"

#include <filesystem>

#include "platform/platform_settings.h"

namespace quarn {

std::string database_path()
{
    std::string path;
    if (const char *db = platform_settings::setting("QUARN_DB"))
        path = db;
    else if (std::string folder = platform_settings::state_folder("quarn"); !folder.empty())
        path = folder + "/quarn.db";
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
    const auto ms = platform_settings::decimal_setting("QUARN_BUSY_MS", kMaxBusyMs);
    return ms ? static_cast<int>(*ms) : kDefaultBusyMs;
}

} // namespace quarn

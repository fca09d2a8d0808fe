/* The trace folder and the slot count of new buffers. */
#include "settings.h"

#include "layout.h"
#include "platform/platform_settings.h"

namespace mirtel {

using platform_settings::setting;

std::string trace_folder()
{
    if (const char *dir = setting("MIRTEL_DIR")) return dir;
    return platform_settings::state_folder("mirtel");
}

uint32_t slots_for_new_buffer() noexcept
{
    const auto n = platform_settings::decimal_setting("MIRTEL_SLOTS", kMaxSlots);
    return n && *n != 0 ? static_cast<uint32_t>(*n) : kDefaultSlots;
}

} // namespace mirtel

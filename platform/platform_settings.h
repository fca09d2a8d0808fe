// Settings of the platform layers, read from the environment the same way by
// each: a setting is a non-empty variable, ignored in set-user-ID and
// set-group-ID programs (secure_getenv); a layer's files default to its own
// folder under the user's state folder. Internal to the layers' C++ code.
#ifndef PLATFORM_SETTINGS_H
#define PLATFORM_SETTINGS_H

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace platform_settings {

// The variable's value, or null when it is unset or empty.
inline const char *setting(const char *name) noexcept
{
    const char *v = secure_getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

// $XDG_STATE_HOME/<layer>, else $HOME/.local/state/<layer>; empty when
// neither is set.
inline std::string state_folder(const char *layer)
{
    if (const char *state = setting("XDG_STATE_HOME")) return std::string(state) + "/" + layer;
    if (const char *home = setting("HOME")) return std::string(home) + "/.local/state/" + layer;
    return {};
}

// The variable as a plain decimal number up to max; nothing when it is
// unset, not all digits, or larger.
inline std::optional<uint64_t> decimal_setting(const char *name, uint64_t max) noexcept
{
    const char *v = setting(name);
    if (v == nullptr) return std::nullopt;
    uint64_t n = 0;
    for (const char *p = v; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(*p - '0');
        if (n > max) return std::nullopt;
    }
    return n;
}

} // namespace platform_settings

#endif

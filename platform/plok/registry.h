/* The registered error tables: the shared libraries named by PLOK_TABLES (or
 * the build's default list), each checked before any of its texts is used.
 * Loaded once per process on first use; afterwards read-only, so lookups from
 * any thread need no lock. The libraries stay loaded for the process's life,
 * which keeps the returned texts valid. */
#ifndef PLOK_REGISTRY_H
#define PLOK_REGISTRY_H

#include <cstdint>
#include <string_view>

#include "plok.h"

namespace plok {

// Whether a module record may be used: format 2, a name, a module number
// other than the platform's, 1 to 65536 entries in strictly ascending code
// order with codes below 65536 and a message each.
bool module_is_valid(const plok_module &m) noexcept;

// The registered text of code n of module number, or null.
const char *registered_text(uint32_t module, uint32_t n) noexcept;

// The colon-separated list the build configured (default_tables.cpp).
const char *default_tables() noexcept;

// fn(entry) for each non-empty entry of a colon-separated list of tables.
template <typename Fn> void each_table(std::string_view list, Fn &&fn)
{
    while (!list.empty()) {
        const size_t colon = list.find(':');
        const std::string_view entry = list.substr(0, colon);
        if (!entry.empty()) fn(entry);
        list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    }
}

} // namespace plok

#endif

/* The list of error-table libraries used when PLOK_TABLES is unset, as the
 * build names it (PLOK_DEFAULT_TABLES). An entry without a slash is a file in
 * the folder this library was loaded from, so that an installation finds its
 * tables wherever it was put, and the build tree (which lays its libraries
 * out the same way) finds its own. */
#include "registry.h"

#include <dlfcn.h>

#include <string>
#include <string_view>

#ifndef PLOK_DEFAULT_TABLES
#define PLOK_DEFAULT_TABLES ""
#endif

namespace {

// The folder of the object that holds this code, with a trailing slash, or
// empty when the loader cannot say.
std::string own_folder()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&plok::default_tables), &info) == 0 || info.dli_fname == nullptr) return {};
    std::string_view path = info.dli_fname;
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

std::string resolved_list() noexcept
{
    try {
        const std::string folder = own_folder();
        std::string out;
        plok::each_table(PLOK_DEFAULT_TABLES, [&](std::string_view entry) {
            if (!out.empty()) out += ':';
            if (entry.find('/') == std::string_view::npos) out += folder;
            out += entry;
        });
        return out;
    } catch (...) { // out of memory: no default tables, the platform's own texts still serve
        return {};
    }
}

} // namespace

const char *plok::default_tables() noexcept
{
    static const std::string list = resolved_list(); // thread-safe one-time initialisation
    return list.c_str();
}

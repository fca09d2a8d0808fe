/* Loading and searching the registered error tables. Every library on the
 * list is opened with RTLD_LOCAL so that the tables' symbols do not meet each
 * other, and its plok_data is checked in full before it joins the registry;
 * a library that is missing or malformed is skipped silently, as a missing
 * text only makes plok_strerror print the generic one. The setting is read
 * with secure_getenv: a privileged program does not load libraries named by
 * its caller's environment. */
#include "registry.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace plok {
namespace {

constexpr uint64_t kFormat = 2;
constexpr uint32_t kMaxEntries = 65536;

struct Registry {
    std::vector<const plok_module *> modules; // valid ones, first of each number
};

void load_library(const std::string &path, Registry &r)
{
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    auto *m = static_cast<const plok_module *>(dlsym(handle, "plok_data"));
    if (m == nullptr || !module_is_valid(*m)) {
        dlclose(handle);
        return;
    }
    for (const plok_module *known : r.modules) {
        if (known->number == m->number) { // the first table of a module number wins
            dlclose(handle);
            return;
        }
    }
    r.modules.push_back(m);
}

Registry load()
{
    Registry r;
    try {
        const char *setting = secure_getenv("PLOK_TABLES");
        each_table(setting != nullptr ? setting : default_tables(),
                   [&r](std::string_view path) { load_library(std::string(path), r); });
    } catch (...) { // out of memory while loading: the tables read so far serve
    }
    return r;
}

const Registry &registry()
{
    static const Registry r = load(); // thread-safe one-time initialisation
    return r;
}

} // namespace

bool module_is_valid(const plok_module &m) noexcept
{
    if (m.format != kFormat || m.name == nullptr || m.table == nullptr) return false;
    if (m.number == 0 || m.number > 0x7FFF || m.number == PLOK_MODULE_PLATFORM) return false;
    if (m.count == 0 || m.count > kMaxEntries) return false;
    for (uint32_t i = 0; i < m.count; ++i) {
        const plok_entry &e = m.table[i];
        if (e.code > 0xFFFF || e.message == nullptr) return false;
        if (i > 0 && e.code <= m.table[i - 1].code) return false;
    }
    return true;
}

const char *registered_text(uint32_t module, uint32_t n) noexcept
{
    const Registry *r;
    try {
        r = &registry();
    } catch (...) {
        return nullptr;
    }
    for (const plok_module *m : r->modules) {
        if (m->number != module) continue;
        // Entries are in strictly ascending code order (checked at load).
        uint32_t lo = 0, hi = m->count;
        while (lo < hi) {
            uint32_t mid = lo + (hi - lo) / 2;
            if (m->table[mid].code < n)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo < m->count && m->table[lo].code == n ? m->table[lo].message : nullptr;
    }
    return nullptr;
}

} // namespace plok

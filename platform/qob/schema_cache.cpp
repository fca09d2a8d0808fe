/* The cache of parsed descriptors. A descriptor is checked and parsed the
 * first time it is used: its compact text must be the one derived from its
 * named text, and its layout must fit the text. The result, good or bad, is
 * kept for the life of the process under the descriptor's address and field
 * values, so a descriptor rebuilt at a reused address is parsed afresh while
 * models already handed out stay valid. One mutex guards the map; the
 * lookup under it is a single tree search, small next to any decode. */
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "compact_text.h"
#include "schema.h"

namespace qob {
namespace {

struct Key {
    const qob_descriptor *address;
    qob_descriptor value;
    bool operator<(const Key &other) const
    {
        if (address != other.address) return address < other.address;
        return std::memcmp(&value, &other.value, sizeof value) < 0;
    }
};

std::unique_ptr<Schema> build(const qob_descriptor &d)
{
    if (d.format != 1 || !d.name || !d.library || !d.layout || !d.named_text || !d.compact_text) return nullptr;
    auto schema = std::make_unique<Schema>();
    const std::string_view named(d.named_text);
    if (!parse_named(named, *schema)) return nullptr;
    std::string compact(2 * named.size() + 1, '\0');
    const int32_t n = derive_compact(named, compact.data(), compact.size());
    if (n < 0 || std::string_view(compact.data(), static_cast<size_t>(n)) != d.compact_text) return nullptr;
    if (!apply_layout(*d.layout, *schema)) return nullptr;
    return schema;
}

} // namespace

const Schema *schema_of(const qob_descriptor *descriptor) noexcept
{
    if (!descriptor) return nullptr;
    static std::mutex mutex;
    static std::map<Key, std::unique_ptr<Schema>> cache;
    Key key{descriptor, {}};
    std::memcpy(&key.value, descriptor, sizeof key.value);
    try {
        const std::lock_guard<std::mutex> lock(mutex);
        auto it = cache.find(key);
        if (it == cache.end()) it = cache.emplace(key, build(*descriptor)).first;
        return it->second.get();
    } catch (...) { /* out of memory: the descriptor cannot be used now */
        return nullptr;
    }
}

} // namespace qob

// The process-wide leaf-to-key mapping table and its file loader.
//
// Lookups are linear scans over at most 64 encoding paths of 32 leaves each:
// the probe is hashed once and candidates are compared by length, then hash,
// then bytes (last byte first, where paths sharing a prefix differ).
#include "l2kmap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "../engine/hashes.h"

namespace {

L2KMap_EncPathCxt *g_table[L2KMAP_MAX_ENCPATHS];

struct Probe {
    std::string_view text;
    uint64_t hash;
};

// Texts longer than a 16-bit length are never stored, so they never match.
bool make_probe(std::string_view text, Probe &probe) noexcept
{
    if (text.size() > UINT16_MAX) return false;
    probe.text = text;
    probe.hash = simple_hash(text.data(), static_cast<uint16_t>(text.size()), 0);
    return true;
}

bool matches(const L2KMap_HashedText *t, const Probe &p) noexcept
{
    if (t->length != p.text.size() || t->hash != p.hash) return false;
    for (size_t i = t->length; i-- > 0;) {
        if (static_cast<unsigned char>(t->text[i]) != static_cast<unsigned char>(p.text[i])) return false;
    }
    return true;
}

L2KMap_HashedText *hashed_copy(const Probe &p) noexcept
{
    auto *t = static_cast<L2KMap_HashedText *>(std::malloc(sizeof(L2KMap_HashedText) + p.text.size() + 1));
    if (!t) return nullptr;
    t->hash = p.hash;
    t->length = static_cast<uint16_t>(p.text.size());
    std::memcpy(t->text, p.text.data(), p.text.size());
    t->text[p.text.size()] = '\0';
    return t;
}

L2KMap_EncPathCxt *find_or_create(const Probe &p, bool create) noexcept
{
    for (L2KMap_EncPathCxt *&slot : g_table) {
        if (!slot) {
            if (!create) return nullptr;
            auto *cxt = static_cast<L2KMap_EncPathCxt *>(std::calloc(1, sizeof(L2KMap_EncPathCxt)));
            if (!cxt) return nullptr;
            cxt->encoding_path = hashed_copy(p);
            if (!cxt->encoding_path) {
                std::free(cxt);
                return nullptr;
            }
            slot = cxt;
            return cxt;
        }
        if (matches(slot->encoding_path, p)) return slot;
    }
    return nullptr;
}

void add_leaf(L2KMap_EncPathCxt *cxt, const Probe &p) noexcept
{
    for (L2KMap_HashedText *&slot : cxt->leaves) {
        if (!slot) {
            slot = hashed_copy(p);
            return;
        }
        if (matches(slot, p)) return;
    }
}

void clear_table() noexcept
{
    for (L2KMap_EncPathCxt *&slot : g_table) {
        if (!slot) continue;
        std::free(slot->encoding_path);
        for (L2KMap_HashedText *leaf : slot->leaves) std::free(leaf);
        std::free(slot);
        slot = nullptr;
    }
}

void load_line(std::string_view line) noexcept
{
    L2KMap_EncPathCxt *cxt = nullptr;
    bool first = true;
    while (!line.empty()) {
        const size_t bar = line.find('|');
        const std::string_view field = line.substr(0, bar);
        line = bar == std::string_view::npos ? std::string_view() : line.substr(bar + 1);
        if (field.empty()) continue;
        Probe p;
        const bool storable = make_probe(field, p);
        if (first) {
            first = false;
            cxt = storable ? find_or_create(p, true) : nullptr;
            if (!cxt) return; // table full, or a path too long to keep
        } else if (storable) {
            add_leaf(cxt, p);
        }
    }
}

} // namespace

extern "C" {

void L2KMap_LoadConfigFile(const char *path) noexcept
{
    clear_table();
    if (!path) return;
    std::FILE *f = std::fopen(path, "r");
    if (!f) return;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, f)) >= 0) {
        std::string_view text(line, static_cast<size_t>(n));
        if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        load_line(text);
    }
    std::free(line);
    std::fclose(f);
}

L2KMap_EncPathCxt *L2KMap_GetEncPathCxt(const char *encoding_path) noexcept
{
    if (!encoding_path) return nullptr;
    Probe p;
    if (!make_probe(encoding_path, p)) return nullptr;
    return find_or_create(p, false);
}

int L2KMap_IsLeafMappedToKey(const L2KMap_EncPathCxt *cxt, const char *name) noexcept
{
    if (!cxt || !name) return 0;
    Probe p;
    if (!make_probe(name, p)) return 0;
    for (const L2KMap_HashedText *slot : cxt->leaves) {
        if (!slot) return 0;
        if (matches(slot, p)) return 1;
    }
    return 0;
}

} // extern "C"

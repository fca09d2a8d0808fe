// The process-wide leaf-to-key mapping table and its file loader.
//
// Lookups are linear scans over at most 64 encoding paths of 32 leaves each:
// the probe is hashed once and candidates are compared by length, then hash,
// then bytes (last byte first, where paths sharing a prefix differ).
#include "decoder/l2kmap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "decoder/l2kmap_view.h"
#include "engine/hashes.h"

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

// Splits the file into lines and fields as its bytes arrive, so memory stays
// bounded whatever the length of a line: a field holds at most the 65535 bytes
// a length can record, and the bytes of a longer one are skipped, not kept.
class MappingReader {
  public:
    void feed(std::string_view bytes)
    {
        while (!bytes.empty()) {
            const size_t stop = bytes.find_first_of("|\n");
            take(bytes.substr(0, stop));
            if (stop == std::string_view::npos) return;
            end_field();
            if (bytes[stop] == '\n') end_line();
            bytes.remove_prefix(stop + 1);
        }
    }

    // The last line needs no line feed.
    void finish()
    {
        end_field();
        end_line();
    }

  private:
    void take(std::string_view part)
    {
        if (part.empty() || skip_line_) return;
        if (overlong_ || field_.size() + part.size() > UINT16_MAX) {
            overlong_ = true;
            field_.clear();
            return;
        }
        field_.append(part);
    }

    void end_field()
    {
        const bool present = overlong_ || !field_.empty();
        if (present && !skip_line_) {
            Probe p;
            const bool storable = !overlong_ && make_probe(field_, p);
            if (first_) {
                cxt_ = storable ? find_or_create(p, true) : nullptr;
                skip_line_ = !cxt_; // table full, or a path too long to keep
            } else if (storable) {
                add_leaf(cxt_, p);
            }
            first_ = false;
        }
        field_.clear();
        overlong_ = false;
    }

    void end_line()
    {
        first_ = true;
        skip_line_ = false;
        cxt_ = nullptr;
    }

    std::string field_;
    bool overlong_ = false;
    bool first_ = true;
    bool skip_line_ = false;
    L2KMap_EncPathCxt *cxt_ = nullptr;
};

// Only a regular file is a mapping: a device, a FIFO or a directory could
// block or never end. O_NONBLOCK keeps the open itself from waiting for a
// FIFO's writer.
int open_regular_file(const char *path) noexcept
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

// False when the file could not be read to its end.
bool read_mapping(int fd) noexcept
{
    try {
        MappingReader reader;
        char chunk[1 << 14];
        for (;;) {
            const ssize_t n = read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) break;
            reader.feed(std::string_view(chunk, static_cast<size_t>(n)));
        }
        reader.finish();
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

} // namespace

extern "C" {

void L2KMap_LoadConfigFile(const char *path) noexcept
{
    clear_table();
    if (!path) return;
    const int fd = open_regular_file(path);
    if (fd < 0) return;
    // A file that cannot be read to its end is unreadable: no half mapping.
    if (!read_mapping(fd)) clear_table();
    close(fd);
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
    if (!name) return 0;
    return ixo_l2kmap::leaf_is_mapped(cxt, name) ? 1 : 0;
}

} // extern "C"

bool ixo_l2kmap::leaf_is_mapped(const L2KMap_EncPathCxt *cxt, std::string_view name) noexcept
{
    if (!cxt) return false;
    Probe p;
    if (!make_probe(name, p)) return false;
    for (const L2KMap_HashedText *slot : cxt->leaves) {
        if (!slot) return false;
        if (matches(slot, p)) return true;
    }
    return false;
}

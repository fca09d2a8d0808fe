// Helpers for the libkorvun tests: an owning context pointer, decoding a test
// Message, the counter index of a flat name, and the two blocks read back as
// raw bytes at their fixed offsets (written out here independently of the
// library's own layout structs), so that a test compares whole entries.
#ifndef IXO_TEST_KORVUN_FIXTURES_H
#define IXO_TEST_KORVUN_FIXTURES_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvun/context.h"
#include "korvun/korvun.h"
#include "test_messages.h"

namespace korvuntest {

struct CtxDeleter {
    void operator()(korvun_ctx *ctx) const noexcept { korvun_delete_ctx(ctx); }
};
using CtxPtr = std::unique_ptr<korvun_ctx, CtxDeleter>;
inline CtxPtr new_ctx(uint32_t capacity) { return CtxPtr(korvun_create_memory_ctx(capacity)); }

inline void decode(korvun_ctx *ctx, const ixotest::Message &message)
{
    const std::vector<uint8_t> packed = ixotest::pack(message);
    korvun_kvgpb_decode(ctx, static_cast<int32_t>(packed.size()), packed.data());
}

// Counter index registered for a flat name, if any.
inline std::optional<uint64_t> index_of(const korvun_ctx *ctx, const std::string &name)
{
    uint64_t index;
    if (!ht_key_to_value(ctx->names.get(), name.c_str(), &index)) return std::nullopt;
    return index;
}

// ---- fixed layout of the blocks ----
inline constexpr size_t kHeaderBytes = 48;
inline constexpr size_t kEntryBytes = 928;
inline constexpr size_t kPathOffset = 24;
inline constexpr size_t kPathBytes = 256;
inline constexpr size_t kTagCountOffset = 280;
inline constexpr size_t kTagsOffset = 288;
inline constexpr size_t kTagBytes = 64;

inline uint64_t word_at(const void *block, size_t offset)
{
    uint64_t w;
    std::memcpy(&w, static_cast<const unsigned char *>(block) + offset, sizeof w);
    return w;
}

inline uint64_t counter_word(korvun_ctx *ctx, size_t word) { return korvun_get_flat_counters(ctx)[word]; }
inline uint64_t value_of(korvun_ctx *ctx, size_t index) { return counter_word(ctx, 6 + index); }
inline uint64_t metadata_word(korvun_ctx *ctx, size_t offset)
{
    return word_at(korvun_get_counters_metadata(ctx), offset);
}

inline std::string metadata_bytes(korvun_ctx *ctx, size_t offset, size_t length)
{
    return {static_cast<const char *>(korvun_get_counters_metadata(ctx)) + offset, length};
}
inline std::string entry_bytes(korvun_ctx *ctx, size_t index)
{
    return metadata_bytes(ctx, kHeaderBytes + kEntryBytes * index, kEntryBytes);
}

// The 928 bytes an entry with this path and these tags must hold.
inline std::string expected_entry(std::string_view path, const std::vector<std::string> &tags)
{
    std::string e(kEntryBytes, '\0');
    const std::string_view p = path.substr(0, kPathBytes - 1);
    e.replace(kPathOffset, p.size(), p);
    const uint64_t n = tags.size();
    std::memcpy(e.data() + kTagCountOffset, &n, sizeof n);
    for (size_t j = 0; j < tags.size(); ++j) {
        const std::string_view t = std::string_view(tags[j]).substr(0, kTagBytes);
        e.replace(kTagsOffset + kTagBytes * j, t.size(), t);
    }
    return e;
}

} // namespace korvuntest

#endif

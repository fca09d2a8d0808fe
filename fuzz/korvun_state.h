// The whole observable state of a libkorvun context: both caller-visible
// blocks byte for byte, and the last message's collection id and timestamp.
// What the differential fuzz target (and the tests of the decoder's two
// paths) compare between contexts fed the same messages through different
// paths.
#ifndef IXO_FUZZ_KORVUN_STATE_H
#define IXO_FUZZ_KORVUN_STATE_H

#include <cstdint>
#include <string>

#include "korvun/korvun.h"

namespace korvun_state {

// ctx must have been created with the given capacity.
inline std::string of(korvun_ctx *ctx, uint32_t capacity)
{
    const auto *words = reinterpret_cast<const char *>(korvun_get_flat_counters(ctx));
    const auto *metadata = static_cast<const char *>(korvun_get_counters_metadata(ctx));
    std::string out(words, (KORVUN_FIRST_VALUE_WORD + capacity) * sizeof(uint64_t));
    out.append(metadata, sizeof(korvun_metadata_header) + capacity * sizeof(korvun_counter_entry));
    const uint32_t id = korvun_last_collection_id(ctx);
    const uint64_t timestamp = korvun_last_message_timestamp(ctx);
    out.append(reinterpret_cast<const char *>(&id), sizeof id);
    out.append(reinterpret_cast<const char *>(&timestamp), sizeof timestamp);
    return out;
}

} // namespace korvun_state

#endif

// Fuzz target: libkorvun's flat-counter decoder.
//
// An input is one or more packed telemetry messages joined by
// kMessageSeparator (the same format as fuzz_kvgpb_decode, whose seeds serve
// here too). Every input gets a fresh context of small capacity, so that the
// full-table path is reached and a finding reproduces from its input alone.
// After each message the target reads both blocks whole (they are exact-size
// heap blocks, so a write past them is a sanitizer report) and checks what
// the caller relies on: the counter count in its three places, the zero
// words, every entry's tag count and NUL-terminated path, untouched entries.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "korvun/korvun.h"
#include "message_split.h"

namespace {

constexpr uint32_t kCapacity = 12;

// A comparison with a zero block, not a byte loop: the loop, instrumented for
// coverage in this file, cost seven times the decoding it checks.
bool all_zero(const void *p, size_t n)
{
    static const unsigned char zeros[sizeof(korvun_counter_entry)] = {};
    FUZZ_CHECK(n <= sizeof zeros);
    return std::memcmp(p, zeros, n) == 0;
}

void check_blocks(korvun_ctx *ctx, uint64_t counters_before)
{
    const uint64_t *words = korvun_get_flat_counters(ctx);
    const auto *header = static_cast<const korvun_metadata_header *>(korvun_get_counters_metadata(ctx));
    const auto *entries = reinterpret_cast<const korvun_counter_entry *>(header + 1);
    const uint64_t count = words[KORVUN_WORD_COUNTERS];
    FUZZ_CHECK(count >= counters_before && count <= kCapacity);
    FUZZ_CHECK(header->counters == count && header->counters_after_message == count);
    FUZZ_CHECK(words[0] == 0 && words[1] == 0 && words[2] == 0);
    FUZZ_CHECK(all_zero(header->zero, sizeof header->zero));
    for (uint64_t i = 0; i < kCapacity; ++i) {
        const korvun_counter_entry &e = entries[i];
        if (i >= count) {
            FUZZ_CHECK(all_zero(&e, sizeof e));
            continue;
        }
        FUZZ_CHECK(all_zero(e.zero, sizeof e.zero));
        FUZZ_CHECK(std::memchr(e.encoding_path, '\0', sizeof e.encoding_path) != nullptr);
        FUZZ_CHECK(e.n_tags >= 1 && e.n_tags <= KORVUN_MAX_TAGS && e.n_tags % 2 == 1);
        FUZZ_CHECK(all_zero(e.tags[e.n_tags], (KORVUN_MAX_TAGS - e.n_tags) * KORVUN_TAG_SIZE));
    }
    // Counter values are free-form; reading them is the check.
    volatile uint64_t sum = 0;
    for (uint64_t i = 0; i < kCapacity; ++i) sum = sum + words[KORVUN_FIRST_VALUE_WORD + i];
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The decoder reports malformed messages and full tables on standard output.
    FUZZ_CHECK(std::freopen("/dev/null", "w", stdout) != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    korvun_ctx *ctx = korvun_create_memory_ctx(kCapacity);
    FUZZ_CHECK(ctx != nullptr);
    const std::vector<std::string_view> messages =
        split_messages(std::string_view(reinterpret_cast<const char *>(data), size));
    for (const std::string_view msg : messages) {
        // A copy of exactly the message's bytes, so that reading past it is a report.
        const std::vector<uint8_t> bytes(msg.begin(), msg.end());
        const uint64_t before = korvun_get_flat_counters(ctx)[KORVUN_WORD_COUNTERS];
        korvun_kvgpb_decode(ctx, static_cast<int32_t>(bytes.size()), bytes.data());
        check_blocks(ctx, before);
    }
    korvun_delete_ctx(ctx);
    return 0;
}

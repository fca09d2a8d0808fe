// Fuzz target: the key-value decoder and the engine behind it.
//
// An input is one or more packed telemetry messages joined by
// kMessageSeparator. Every input gets a fresh context, so that a finding
// reproduces from its input alone. The context has both name filters, float
// and bool features, small limits (so that they are hit) and every vacuum rule
// on; the leaf-to-key mapping is loaded once. After each message the target
// clears a store that grew past kClearAbove features and starts a round; after
// every second message it vacuums and checks the survivors against the store
// as it was; at the end it reads every feature's texts into small buffers and
// checks them against the full texts.
//
// The text buffers are allocated once for the process, not per input (64 KiB)
// and per read (thousands of small blocks), which under AddressSanitizer is
// work of its own. Each stays an exact-size heap block, and is refilled with a
// non-NUL byte after use, so that a missing terminator still shows. Most of
// what remains per input is the engine's own: a fresh store and a message
// arena per message, large blocks that the sanitizer maps and unmaps.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "decoder/filters.h"
#include "decoder/kvgpb_decoder.h"
#include "decoder/l2kmap.h"
#include "engine/accessors.h"
#include "engine/ixo_ctx.h"
#include "engine/vacuum.h"
#include "fuzz_check.h"
#include "message_split.h"
#include "temp_file.h"

namespace {

constexpr uint32_t kClearAbove = 96;

// Encoding paths and leaf names that the seeds use.
constexpr std::string_view kMapping = "ixo-demo-interfaces:interfaces/interface/counters|state|speed\n"
                                      "ixo-demo-routing:neighbors/neighbor|peer-as|xrejected\n";

int filter_cookie;

// Names starting with 'x' are rejected; other results than -1 must accept.
int32_t reject_x_paths(const char *name, void *arg)
{
    FUZZ_CHECK(arg == &filter_cookie);
    return name[0] == 'x' ? -1 : 0;
}
int32_t reject_x_keys(const char *name, void *arg)
{
    FUZZ_CHECK(arg == &filter_cookie);
    return name[0] == 'x' ? -1 : 1;
}

ixo_ctx *fuzz_context()
{
    ixo_ctx *ctx = ixo_create_ctx();
    FUZZ_CHECK(ctx != nullptr);
    FUZZ_CHECK(ixo_set_encoding_path_filter(ctx, reject_x_paths, &filter_cookie) == 0);
    FUZZ_CHECK(ixo_set_feature_key_filter(ctx, reject_x_keys, &filter_cookie) == 0);
    const struct {
        const char *key;
        int32_t value;
    } settings[] = {{"float_features", 1},
                    {"bool_features", 1},
                    {"max_features", 128},
                    {"max_features_per_path", 48},
                    {"feature_timeout", 1000},
                    {"autoexclude_unstable_encpaths", 2},
                    {"delete_full_feature_buckets", 1}};
    for (const auto &s : settings) FUZZ_CHECK(ixo_configure(ctx, s.key, s.value) == 0);
    return ctx;
}

struct FeatureSnapshot {
    uint64_t hash;
    uint64_t value;
};

std::vector<FeatureSnapshot> snapshot(ixo_ctx *ctx)
{
    std::vector<FeatureSnapshot> features(ixo_num_features(ctx));
    for (size_t i = 0; i < features.size(); ++i) {
        const auto index = static_cast<int32_t>(i);
        features[i].hash = ixo_get_feature_hash(ctx, index);
        FUZZ_CHECK(ixo_get_counter(ctx, index, &features[i].value) == 0);
    }
    return features;
}

// The mask must account for every feature, and the survivors must keep their
// order, identities and values under their new dense indices.
void vacuum_and_check(ixo_ctx *ctx)
{
    const std::vector<FeatureSnapshot> before = snapshot(ctx);
    ixo_vacuum_ctx result{};
    ixo_vacuum_ex(ctx, &result);
    FUZZ_CHECK(result.status == 0);
    FUZZ_CHECK(result.mask != nullptr);
    FUZZ_CHECK(result.mask_length == before.size());
    const std::vector<FeatureSnapshot> after = snapshot(ctx);
    FUZZ_CHECK(after.size() == before.size() - result.deleted_count);
    size_t next = 0;
    for (size_t i = 0; i < before.size(); ++i) {
        if (!result.mask[i]) continue;
        FUZZ_CHECK(next < after.size());
        FUZZ_CHECK(after[next].hash == before[i].hash && after[next].value == before[i].value);
        ++next;
    }
    FUZZ_CHECK(next == after.size());
    ixo_vacuum_ctx_free(&result);
}

constexpr char kUnwritten = '#';

// Buffers the texts are read into; each refilled with kUnwritten after use.
struct TextRoom {
    std::vector<char> whole = std::vector<char>(1 << 16, kUnwritten);
    std::vector<std::vector<char>> small;
    TextRoom()
    {
        for (size_t size : {1u, 2u, 7u, 40u}) small.emplace_back(size, kUnwritten);
    }
};

std::string text_of(ixo_ctx *ctx, uint32_t index, int32_t kind, std::vector<char> &room)
{
    const int32_t n =
        ixo_get_feature_string_property(ctx, index, kind, room.data(), static_cast<uint32_t>(room.size()));
    FUZZ_CHECK(n >= 0 && static_cast<size_t>(n) < room.size() && std::strlen(room.data()) == static_cast<size_t>(n));
    std::string text(room.data(), static_cast<size_t>(n));
    std::memset(room.data(), kUnwritten, static_cast<size_t>(n) + 1);
    return text;
}

// Reads each text of each feature whole and into buffers too small for it: a
// cut text is a prefix of the whole one, written within its buffer (the
// buffers are exact-size heap blocks, so an overrun is a sanitizer report).
void read_texts(ixo_ctx *ctx)
{
    static TextRoom room;
    const uint32_t count = ixo_num_features(ctx);
    for (uint32_t i = 0; i < count; ++i) {
        std::string texts[IXO_TEXT_LEAF + 1];
        for (int32_t kind = IXO_TEXT_FLAT_NAME; kind <= IXO_TEXT_LEAF; ++kind) {
            texts[kind] = text_of(ctx, i, kind, room.whole);
            for (std::vector<char> &small : room.small) {
                const std::string cut = text_of(ctx, i, kind, small);
                FUZZ_CHECK(texts[kind].compare(0, cut.size(), cut) == 0);
            }
        }
        if (texts[IXO_TEXT_FLAT_NAME].size() + 1 < room.whole.size())
            FUZZ_CHECK(texts[IXO_TEXT_FLAT_NAME] == texts[IXO_TEXT_ENCODING_PATH] + "[" +
                                                        texts[IXO_TEXT_KEY_VALUE_PATH] + "]" +
                                                        texts[IXO_TEXT_LEAF_PATH]);
        for (int32_t bad_kind : {0, IXO_TEXT_LEAF + 1}) {
            char buf[8] = "unset";
            FUZZ_CHECK(ixo_get_feature_string_property(ctx, i, bad_kind, buf, sizeof buf) == -1 && buf[0] == '\0');
        }
    }
    char buf[8] = "unset";
    FUZZ_CHECK(ixo_get_feature_string_property(ctx, count, IXO_TEXT_LEAF, buf, sizeof buf) == -1 && buf[0] == '\0');
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The decoder reports every malformed message on standard output.
    FUZZ_CHECK(std::freopen("/dev/null", "w", stdout) != nullptr);
    static const TempFile mapping("ixo-fuzz-mapping");
    mapping.write(kMapping.data(), kMapping.size());
    L2KMap_LoadConfigFile(mapping.path());
    FUZZ_CHECK(L2KMap_GetEncPathCxt("ixo-demo-routing:neighbors/neighbor") != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ixo_ctx *ctx = fuzz_context();
    const std::vector<std::string_view> messages =
        split_messages(std::string_view(reinterpret_cast<const char *>(data), size));
    for (size_t m = 0; m < messages.size(); ++m) {
        const std::string_view msg = messages[m];
        // A copy of exactly the message's bytes, so that reading past it is a report.
        const std::vector<uint8_t> bytes(msg.begin(), msg.end());
        ixo_kvgpb_decode(ctx, static_cast<int32_t>(bytes.size()), bytes.data());
        if (ixo_num_features(ctx) > kClearAbove) {
            FUZZ_CHECK(ixo_clear_features(ctx) == 0 && ixo_num_features(ctx) == 0);
        }
        ixo_new_round(ctx);
        if (m % 2 == 1) vacuum_and_check(ctx);
    }
    FUZZ_CHECK(ixo_num_features(ctx) <= 128);
    read_texts(ctx);
    ixo_delete_ctx(ctx);
    return 0;
}

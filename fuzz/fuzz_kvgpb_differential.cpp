// Differential fuzz target: both decoders' wire walk against their unpacked
// path, which is the reference it must equal.
//
// An input is one or more packed telemetry messages joined by
// kMessageSeparator (the format of fuzz_kvgpb_decode, whose seeds and corpus
// serve here too). Every input gets four fresh contexts: two extraction
// contexts, one decoding through ixo_kvgpb_decode (the wire walk, or the
// unpacked path where the walk declines) and one through the unpacked path
// alone, and two libkorvun contexts likewise. The extraction contexts have
// float and bool features, small store limits and both name filters, each
// filter logging its calls (and rejecting names that start with 'x'); a
// leaf-to-key mapping is loaded once, for the seeds' encoding paths and a
// short one. The messages are decoded in order, then once more after a
// round, so that both first and steady-state decoding are compared. After
// every decode the target compares, between the two contexts of each pair,
// what the decode printed, the filter calls it made and the whole state
// (ixo_state.h, korvun_state.h), and aborts on any difference. Feature
// records never change once made, so each is compared once, when new; the
// rest (counters, values, timestamps, path records, libkorvun's blocks) is
// compared whole every time.
//
// What each decode prints is captured (stdout_capture.h) and compared;
// nothing reaches the terminal.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "decoder/filters.h"
#include "decoder/kvgpb_decoder.h"
#include "decoder/kvgpb_paths.h"
#include "decoder/l2kmap.h"
#include "engine/ixo_ctx.h"
#include "engine/vacuum.h"
#include "fuzz_check.h"
#include "ixo_state.h"
#include "korvun/korvun.h"
#include "korvun/kvgpb_paths.h"
#include "korvun_state.h"
#include "message_split.h"
#include "stdout_capture.h"
#include "temp_file.h"

namespace {

constexpr uint32_t kKorvunCapacity = 24;

constexpr std::string_view kMapping = "ixo-demo-interfaces:interfaces/interface/counters|state|speed\n"
                                      "ixo-demo-routing:neighbors/neighbor|peer-as|xrejected\n"
                                      "P|m|unit|xkey|process-id\n";

struct FeatureSide {
    ixo_ctx *ctx;
    uint32_t compared = 0; // features whose records were compared
    ixo_state::FilterLog paths;
    ixo_state::FilterLog keys;

    FeatureSide() : ctx(ixo_create_ctx())
    {
        FUZZ_CHECK(ctx != nullptr);
        FUZZ_CHECK(ixo_set_encoding_path_filter(ctx, ixo_state::log_path_filter, &paths) == 0);
        FUZZ_CHECK(ixo_set_feature_key_filter(ctx, ixo_state::log_key_filter, &keys) == 0);
        const struct {
            const char *key;
            int32_t value;
        } settings[] = {
            {"float_features", 1}, {"bool_features", 1}, {"max_features", 128}, {"max_features_per_path", 48}};
        for (const auto &s : settings) FUZZ_CHECK(ixo_configure(ctx, s.key, s.value) == 0);
    }
    ~FeatureSide() { ixo_delete_ctx(ctx); }
    FeatureSide(const FeatureSide &) = delete;
    FeatureSide &operator=(const FeatureSide &) = delete;

    std::string state() const
    {
        return ixo_state::of(ctx) + "path filter:\n" + paths.calls + "key filter:\n" + keys.calls;
    }
    // The filter logs of the last decode only.
    void clear_logs()
    {
        paths.calls.clear();
        keys.calls.clear();
    }
};

struct KorvunSide {
    korvun_ctx *ctx = korvun_create_memory_ctx(kKorvunCapacity);

    KorvunSide() { FUZZ_CHECK(ctx != nullptr); }
    ~KorvunSide() { korvun_delete_ctx(ctx); }
    KorvunSide(const KorvunSide &) = delete;
    KorvunSide &operator=(const KorvunSide &) = delete;

    std::string state() const { return korvun_state::of(ctx, kKorvunCapacity); }
};

void report_difference(const char *what, const std::string &walked, const std::string &reference)
{
    size_t at = 0;
    while (at < walked.size() && at < reference.size() && walked[at] == reference[at]) ++at;
    std::fprintf(stderr, "%s differ at byte %zu\n--- decoded:\n%s\n--- unpacked path:\n%s\n", what, at,
                 walked.substr(0, 4096).c_str(), reference.substr(0, 4096).c_str());
}

#define SAME(what, walked, reference)                                                                                  \
    do {                                                                                                               \
        const std::string walked_ = (walked), reference_ = (reference);                                                \
        if (walked_ != reference_) {                                                                                   \
            report_difference(what, walked_, reference_);                                                              \
            FUZZ_CHECK(!"the decoders' two paths differ");                                                             \
        }                                                                                                              \
    } while (0)

void decode_both(FeatureSide &walked, FeatureSide &reference, KorvunSide &k_walked, KorvunSide &k_reference,
                 const std::vector<uint8_t> &bytes)
{
    const auto length = static_cast<int32_t>(bytes.size());
    SAME("printed lines", printed([&] { ixo_kvgpb_decode(walked.ctx, length, bytes.data()); }),
         printed([&] { ixo_kvgpb::decode_unpacked(reference.ctx, length, bytes.data()); }));
    uint32_t known = walked.compared;
    if (!ixo_state::same(walked.ctx, reference.ctx, known) || walked.paths.calls != reference.paths.calls ||
        walked.keys.calls != reference.keys.calls) {
        report_difference("extraction contexts", walked.state(), reference.state());
        FUZZ_CHECK(!"the decoders' two paths differ");
    }
    walked.compared = known;
    walked.clear_logs();
    reference.clear_logs();
    SAME("libkorvun printed lines", printed([&] { korvun_kvgpb_decode(k_walked.ctx, length, bytes.data()); }),
         printed([&] { korvun::decode_unpacked(k_reference.ctx, length, bytes.data()); }));
    SAME("libkorvun contexts", k_walked.state(), k_reference.state());
}

} // namespace

// The feature decoder's reference path allocates a 256 KiB arena block per
// message, which the address sanitizer maps and unmaps each time; its default
// 256 MiB quarantine of freed blocks costs this target a third of its rate.
// 16 MiB still holds the blocks of the last few dozen decodes, so that a use
// of one freed by an earlier decode of the same input is still reported.
extern "C" const char *__asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static const TempFile mapping("ixo-fuzz-differential-mapping");
    mapping.write(kMapping.data(), kMapping.size());
    L2KMap_LoadConfigFile(mapping.path());
    FUZZ_CHECK(L2KMap_GetEncPathCxt("P") != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FeatureSide walked, reference;
    KorvunSide k_walked, k_reference;
    std::vector<std::vector<uint8_t>> messages;
    for (const std::string_view m : split_messages(std::string_view(reinterpret_cast<const char *>(data), size)))
        messages.emplace_back(m.begin(), m.end()); // exactly the message's bytes, so that reading past them is a report
    for (int pass = 0; pass < 2; ++pass) {
        for (const std::vector<uint8_t> &bytes : messages) decode_both(walked, reference, k_walked, k_reference, bytes);
        ixo_new_round(walked.ctx);
        ixo_new_round(reference.ctx);
    }
    return 0;
}

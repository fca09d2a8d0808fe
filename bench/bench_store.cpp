// The feature store at a million features: memory per feature, and the cost
// of a vacuum that expires a tenth of them against the cost of creating them.
//
// Features are created the way production creates them, by decoding: the
// workload is scaled until it holds about a million numeric leaves, and every
// tenth message carries a timestamp older than the feature timeout. The
// vacuum then removes those features and copies the other nine tenths into a
// new store, which is the work compared with the creation.
//
//   bench_store [--repetitions R] [--scale F]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "decoder/kvgpb_decoder.h"
#include "engine/ixo_ctx.h"
#include "engine/vacuum.h"
#include "process_memory.h"
#include "stopwatch.h"
#include "workload.h"

namespace {

constexpr uint64_t kRecentTimestamp = 1700000600000; // ms, as devices stamp messages
constexpr uint64_t kOldTimestamp = kRecentTimestamp - 600000;
constexpr int32_t kFeatureTimeout = 300000;
constexpr unsigned kOldMessageEvery = 10;

struct Options {
    unsigned repetitions = 3;
    unsigned scale = 329; // 329 default sets: 1,000,160 features
};

bool parse_options(int argc, char **argv, Options &o)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const unsigned value = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        if (arg == "--repetitions")
            o.repetitions = value;
        else if (arg == "--scale")
            o.scale = value;
        else
            return false;
    }
    return argc % 2 == 1 && o.repetitions > 0 && o.scale > 0;
}

// A context that keeps every feature of the workload until the vacuum, and
// whose vacuum only expires.
ixo_ctx *unbounded_context()
{
    ixo_ctx *ctx = ixo_create_ctx();
    if (!ctx) return nullptr;
    ixo_configure(ctx, "max_features", -1);
    ixo_configure(ctx, "max_features_per_path", -1);
    ixo_configure(ctx, "delete_full_feature_buckets", 0);
    ixo_configure(ctx, "feature_timeout", kFeatureTimeout);
    return ctx;
}

// Out of line so that callgrind can collect inside it alone.
[[gnu::noinline]] void decode_all(ixo_ctx *ctx, const Workload &w)
{
    for (const PackedMessage &m : w.messages) ixo_kvgpb_decode(ctx, static_cast<int32_t>(m.size()), m.data());
}

struct Run {
    double create_seconds;
    double vacuum_seconds;
    uint32_t features;
    uint32_t removed;
    uint64_t peak_growth;     // bytes, from before the context to the end of creation
    uint64_t resident_growth; // bytes still resident after creation
    bool peak_reset;
};

bool run_once(const Workload &w, Run &run)
{
    run.peak_reset = start_peak_measurement();
    const uint64_t resident_before = resident_bytes();
    ixo_ctx *ctx = unbounded_context();
    if (!ctx) return false;
    run.create_seconds = seconds_of([&] { decode_all(ctx, w); });
    run.peak_growth = peak_resident_bytes() - resident_before;
    run.resident_growth = resident_bytes() - resident_before;
    run.features = ixo_num_features(ctx);

    ixo_vacuum_ctx result{};
    run.vacuum_seconds = seconds_of([&] { ixo_vacuum_ex(ctx, &result); });
    run.removed = result.deleted_count;
    const bool ok = result.status == 0 && ixo_num_features(ctx) == run.features - run.removed;
    ixo_vacuum_ctx_free(&result);
    ixo_delete_ctx(ctx);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!parse_options(argc, argv, o)) {
        std::fprintf(stderr, "usage: %s [--repetitions R] [--scale F]\n", argv[0]);
        return 2;
    }
    const Workload w = build_workload(WorkloadShape{}.scaled(o.scale), [](size_t i) {
        return i % kOldMessageEvery == 0 ? kOldTimestamp : kRecentTimestamp;
    });

    MinimumTime create, vacuum;
    Run first{};
    for (unsigned r = 0; r < o.repetitions; ++r) {
        Run run{};
        if (!run_once(w, run) || run.features != w.numeric_leaves) {
            std::fprintf(stderr, "run %u: %u features, %u removed, expected %llu features\n", r, run.features,
                         run.removed, static_cast<unsigned long long>(w.numeric_leaves));
            return 1;
        }
        if (r == 0) first = run;
        create.add(run.create_seconds);
        vacuum.add(run.vacuum_seconds);
    }

    std::printf("workload: %zu messages, %llu bytes, %u features\n", w.messages.size(),
                static_cast<unsigned long long>(w.bytes), first.features);
    std::printf("memory (first run%s): peak growth %.1f MB = %.1f bytes/feature; resident after creation %.1f "
                "bytes/feature\n",
                first.peak_reset ? "" : ", peak mark NOT reset", first.peak_growth / 1e6,
                static_cast<double>(first.peak_growth) / first.features,
                static_cast<double>(first.resident_growth) / first.features);
    std::printf("minimum of %u repetitions:\n", o.repetitions);
    std::printf("  create by decoding: %8.1f ms\n", create.seconds() * 1e3);
    std::printf("  vacuum, %u of %u expired (%.1f%%): %8.1f ms\n", first.removed, first.features,
                100.0 * first.removed / first.features, vacuum.seconds() * 1e3);
    std::printf("vacuum / create: %.2f\n", vacuum.seconds() / create.seconds());
    return 0;
}

// The feature store at a million features: memory per feature and where it
// goes, how the cost of creating a feature grows with the store, and the cost
// of a vacuum that expires a tenth of the features against the cost of
// creating them; and what a round costs once every feature exists.
//
// Features are created the way production creates them, by decoding: the
// workload is scaled until it holds about a million numeric leaves, and every
// tenth message carries a timestamp older than the feature timeout. The
// vacuum then removes those features and copies the other nine tenths into a
// new store, which is the work compared with the creation. The same workload
// at a hundredth and a tenth of the scale, timed in the same repetitions,
// shows whether creation stays linear.
//
//   bench_store [--repetitions R] [--scale F]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "decoder/kvgpb_decoder.h"
#include "engine/footprint.h"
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
    double update_seconds; // decoding the same messages again: every feature known
    double vacuum_seconds;
    uint32_t features;
    uint32_t removed;
    uint64_t peak_growth;     // bytes, from before the context to the end of creation
    uint64_t resident_growth; // bytes still resident after creation
    bool peak_reset;
    fstore_footprint footprint; // of the store at the end of creation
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
    run.footprint = fstore_measure_footprint(ctx->store);
    run.update_seconds = seconds_of([&] { decode_all(ctx, w); });

    ixo_vacuum_ctx result{};
    run.vacuum_seconds = seconds_of([&] { ixo_vacuum_ex(ctx, &result); });
    run.removed = result.deleted_count;
    const bool ok = result.status == 0 && ixo_num_features(ctx) == run.features - run.removed;
    ixo_vacuum_ctx_free(&result);
    ixo_delete_ctx(ctx);
    return ok;
}

// One scale of the workload with the fastest times seen for it.
struct Scale {
    unsigned sets;
    Workload workload;
    MinimumTime create, update, vacuum;
    Run first{};
};

// One line of the breakdown: what the part is, and its bytes per feature.
void print_part(const std::string &what, double bytes, double features)
{
    std::printf("    %-62s %6.1f\n", what.c_str(), bytes / features);
}

void print_memory(const Run &run)
{
    const double n = run.features;
    const fstore_footprint &f = run.footprint;
    const uint64_t records = f.arena_used - f.arena_texts;
    const uint64_t parts = f.arrays + f.feature_table + f.string_table + f.encpath_table + f.arena_blocks;
    std::printf("memory (first run%s): peak growth %.1f MB = %.1f bytes/feature; resident after creation %.1f "
                "bytes/feature\n",
                run.peak_reset ? "" : ", peak mark NOT reset", run.peak_growth / 1e6, run.peak_growth / n,
                run.resident_growth / n);
    std::printf("  store parts, bytes/feature (allocated; the arrays are resident only up to their size):\n");
    char what[96];
    std::snprintf(what, sizeof what, "arrays (features, values, timestamps; capacity %.2f x size)",
                  static_cast<double>(run.footprint.arrays) / 24.0 / n);
    print_part(what, f.arrays, n);
    std::snprintf(what, sizeof what, "feature table (%u buckets, %.2f full)", f.feature_buckets, n / f.feature_buckets);
    print_part(what, f.feature_table, n);
    print_part("feature records", records, n);
    std::snprintf(what, sizeof what, "interned texts (%u) and the string table", f.texts);
    print_part(what, f.arena_texts + f.string_table, n);
    print_part("encoding-path table", f.encpath_table, n);
    print_part("arena blocks not handed out", f.arena_blocks - f.arena_used, n);
    print_part("sum of the parts", parts, n);
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!parse_options(argc, argv, o)) {
        std::fprintf(stderr, "usage: %s [--repetitions R] [--scale F]\n", argv[0]);
        return 2;
    }
    const auto timestamp_of = [](size_t i) { return i % kOldMessageEvery == 0 ? kOldTimestamp : kRecentTimestamp; };
    std::vector<Scale> scales;
    for (unsigned divisor : {100u, 10u, 1u}) {
        const unsigned sets = (o.scale + divisor / 2) / divisor;
        if (sets == 0 || (!scales.empty() && scales.back().sets == sets)) continue;
        scales.push_back({sets, build_workload(WorkloadShape{}.scaled(sets), timestamp_of), {}, {}, {}, {}});
    }

    // The scales take turns within each repetition, so that the load of the
    // machine falls on all of them alike.
    for (unsigned r = 0; r < o.repetitions; ++r) {
        for (Scale &s : scales) {
            Run run{};
            if (!run_once(s.workload, run) || run.features != s.workload.numeric_leaves) {
                std::fprintf(stderr, "run %u at scale %u: %u features, %u removed, expected %llu features\n", r, s.sets,
                             run.features, run.removed, static_cast<unsigned long long>(s.workload.numeric_leaves));
                return 1;
            }
            if (r == 0) s.first = run;
            s.create.add(run.create_seconds);
            s.update.add(run.update_seconds);
            s.vacuum.add(run.vacuum_seconds);
        }
    }

    const Scale &full = scales.back();
    std::printf("workload: %zu messages, %llu bytes, %u features\n", full.workload.messages.size(),
                static_cast<unsigned long long>(full.workload.bytes), full.first.features);
    print_memory(full.first);
    std::printf("minimum of %u repetitions:\n", o.repetitions);
    const double base_ns = scales.front().create.seconds() * 1e9 / scales.front().first.features;
    for (const Scale &s : scales) {
        const double ns = s.create.seconds() * 1e9 / s.first.features;
        std::printf("  create by decoding, %8u features: %8.1f ms = %6.1f ns/feature (%.2fx the smallest)\n",
                    s.first.features, s.create.seconds() * 1e3, ns, ns / base_ns);
    }
    for (const Scale &s : scales)
        std::printf("  update by decoding, %8u features: %8.1f ms = %6.1f ns/feature\n", s.first.features,
                    s.update.seconds() * 1e3, s.update.seconds() * 1e9 / s.first.features);
    std::printf("  vacuum, %u of %u expired (%.1f%%): %8.1f ms\n", full.first.removed, full.first.features,
                100.0 * full.first.removed / full.first.features, full.vacuum.seconds() * 1e3);
    std::printf("vacuum / create: %.2f\n", full.vacuum.seconds() / full.create.seconds());
    return 0;
}

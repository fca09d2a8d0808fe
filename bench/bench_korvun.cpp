// Steady-state libkorvun decoding against bare unpacking of the same bytes.
//
// korvun_kvgpb_decode unpacks with the process allocator and frees the
// message when it is done, so the baseline does exactly that and nothing
// more; the ratio then shows the decoder's own work: the nesting scan, the
// walk, the names and their lookups. Every name already has its counter when
// timing starts, the path each message takes once a device is known. The
// program links the shared library, as outside callers do. "Counters/s" is
// the distinct counters a pass keeps current, per second (a few leaves of the
// workload share a counter, so leaves/s is slightly higher).
//
//   bench_korvun [--repetitions R] [--passes K]
//       both arms, interleaved; minimum of R repetitions of K passes each.
//   bench_korvun --only decode|unpack --passes N
//       N passes of one arm inside run_passes(), for instruction counts.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "decode_vs_unpack.h"
#include "korvun/korvun.h"
#include "telemetry/telemetry.pb-c.h"
#include "workload.h"

namespace {

bool unpack_and_free(const PackedMessage &m)
{
    Telemetry__Telemetry *msg = telemetry__telemetry__unpack(nullptr, m.size(), m.data());
    telemetry__telemetry__free_unpacked(msg, nullptr);
    return msg != nullptr;
}

enum class Path { unpack, decode };

[[gnu::noinline]] void run_passes(Path path, korvun_ctx *ctx, const Workload &w, unsigned passes)
{
    for (unsigned p = 0; p < passes; ++p) {
        for (const PackedMessage &m : w.messages) {
            if (path == Path::decode) {
                korvun_kvgpb_decode(ctx, static_cast<int32_t>(m.size()), m.data());
            } else if (!unpack_and_free(m)) {
                std::fprintf(stderr, "workload message does not unpack\n");
                std::exit(1);
            }
        }
    }
}

uint64_t counters_of(korvun_ctx *ctx) { return korvun_get_flat_counters(ctx)[KORVUN_WORD_COUNTERS]; }

// A context in which every name of the workload has its counter, sized as a
// caller would size it: the name table stays below three quarters full.
korvun_ctx *warmed_context(const Workload &w)
{
    korvun_ctx *probe = korvun_create_memory_ctx(static_cast<uint32_t>(4 * w.numeric_leaves));
    if (!probe) return nullptr;
    run_passes(Path::decode, probe, w, 1);
    const uint64_t names = counters_of(probe);
    korvun_delete_ctx(probe);

    korvun_ctx *ctx = korvun_create_memory_ctx(static_cast<uint32_t>(names * 3 / 2));
    if (!ctx) return nullptr;
    run_passes(Path::decode, ctx, w, 1);
    if (counters_of(ctx) != names) {
        std::fprintf(stderr, "workload made %llu counters, then %llu\n", static_cast<unsigned long long>(names),
                     static_cast<unsigned long long>(counters_of(ctx)));
        korvun_delete_ctx(ctx);
        return nullptr;
    }
    return ctx;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!parse_options(argc, argv, o, false)) return 2;
    const Workload w = build_workload(WorkloadShape{}, [](size_t) { return uint64_t{1700000000000}; });
    korvun_ctx *ctx = warmed_context(w);
    if (!ctx) return 1;
    const auto arm = [&](Path path) {
        return [&, path](unsigned passes) {
            const auto start = std::chrono::steady_clock::now();
            run_passes(path, ctx, w, passes);
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        };
    };
    run_arms(o, {w.messages.size(), counters_of(ctx), w.bytes, "counters", "counters"},
             {{"unpack", "bare unpack", arm(Path::unpack)}, {"decode", "decode", arm(Path::decode)}}, {{1, 0}});
    korvun_delete_ctx(ctx);
    return 0;
}

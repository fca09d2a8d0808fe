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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korvun.h"
#include "stopwatch.h"
#include "telemetry.pb-c.h"
#include "workload.h"

namespace {

enum class Arm { decode, unpack };

struct Options {
    unsigned repetitions = 9;
    unsigned passes = 0; // 0: chosen so that one repetition of unpacking takes about 0.1 s
    bool only = false;
    Arm only_arm = Arm::decode;
};

bool unpack_and_free(const PackedMessage &m)
{
    Telemetry__Telemetry *msg = telemetry__telemetry__unpack(nullptr, m.size(), m.data());
    telemetry__telemetry__free_unpacked(msg, nullptr);
    return msg != nullptr;
}

[[gnu::noinline]] void run_passes(Arm arm, korvun_ctx *ctx, const Workload &w, unsigned passes)
{
    for (unsigned p = 0; p < passes; ++p) {
        for (const PackedMessage &m : w.messages) {
            if (arm == Arm::decode) {
                korvun_kvgpb_decode(ctx, static_cast<int32_t>(m.size()), m.data());
            } else if (!unpack_and_free(m)) {
                std::fprintf(stderr, "workload message does not unpack\n");
                std::exit(1);
            }
        }
    }
}

bool parse_options(int argc, char **argv, Options &o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return false;
        const char *value = argv[++i];
        if (arg == "--repetitions") {
            o.repetitions = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
        } else if (arg == "--passes") {
            o.passes = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
        } else if (arg == "--only" && (std::strcmp(value, "decode") == 0 || std::strcmp(value, "unpack") == 0)) {
            o.only = true;
            o.only_arm = std::strcmp(value, "decode") == 0 ? Arm::decode : Arm::unpack;
        } else {
            return false;
        }
    }
    return o.repetitions > 0;
}

uint64_t counters_of(korvun_ctx *ctx) { return korvun_get_flat_counters(ctx)[KORVUN_WORD_COUNTERS]; }

// A context in which every name of the workload has its counter, sized as a
// caller would size it: the name table stays below three quarters full.
korvun_ctx *warmed_context(const Workload &w)
{
    korvun_ctx *probe = korvun_create_memory_ctx(static_cast<uint32_t>(4 * w.numeric_leaves));
    if (!probe) return nullptr;
    run_passes(Arm::decode, probe, w, 1);
    const uint64_t names = counters_of(probe);
    korvun_delete_ctx(probe);

    korvun_ctx *ctx = korvun_create_memory_ctx(static_cast<uint32_t>(names * 3 / 2));
    if (!ctx) return nullptr;
    run_passes(Arm::decode, ctx, w, 1);
    if (counters_of(ctx) != names) {
        std::fprintf(stderr, "workload made %llu counters, then %llu\n", static_cast<unsigned long long>(names),
                     static_cast<unsigned long long>(counters_of(ctx)));
        korvun_delete_ctx(ctx);
        return nullptr;
    }
    return ctx;
}

void print_arm(const char *label, double seconds, unsigned passes, uint64_t counters, const Workload &w)
{
    const double per_pass = seconds / passes;
    std::printf("%-12s %9.1f us/pass  %7.2f M counters/s  %7.1f MB/s\n", label, per_pass * 1e6,
                static_cast<double>(counters) / per_pass / 1e6, static_cast<double>(w.bytes) / per_pass / 1e6);
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!parse_options(argc, argv, o)) {
        std::fprintf(stderr, "usage: %s [--repetitions R] [--passes K] [--only decode|unpack]\n", argv[0]);
        return 2;
    }
    const Workload w = build_workload(WorkloadShape{}, [](size_t) { return uint64_t{1700000000000}; });
    korvun_ctx *ctx = warmed_context(w);
    if (!ctx) return 1;
    const uint64_t counters = counters_of(ctx);

    if (o.only) {
        run_passes(o.only_arm, ctx, w, o.passes ? o.passes : 100);
        korvun_delete_ctx(ctx);
        return 0;
    }

    unsigned passes = o.passes;
    if (passes == 0) {
        const double one = seconds_of([&] { run_passes(Arm::unpack, ctx, w, 1); });
        passes = static_cast<unsigned>(0.1 / one) + 1;
    }
    MinimumTime decode, unpack;
    for (unsigned r = 0; r < o.repetitions; ++r) {
        unpack.add(seconds_of([&] { run_passes(Arm::unpack, ctx, w, passes); }));
        decode.add(seconds_of([&] { run_passes(Arm::decode, ctx, w, passes); }));
    }
    std::printf("workload: %zu messages, %llu counters, %llu bytes per pass\n", w.messages.size(),
                static_cast<unsigned long long>(counters), static_cast<unsigned long long>(w.bytes));
    std::printf("minimum of %u repetitions of %u passes each\n", o.repetitions, passes);
    print_arm("bare unpack", unpack.seconds(), passes, counters, w);
    print_arm("decode", decode.seconds(), passes, counters, w);
    std::printf("decode / unpack: %.2f\n", decode.seconds() / unpack.seconds());
    korvun_delete_ctx(ctx);
    return 0;
}

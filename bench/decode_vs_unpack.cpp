// Command line, timing and report of the decoder-against-unpacking benchmarks.
#include "decode_vs_unpack.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "stopwatch.h"

namespace {

bool read_options(int argc, char **argv, Options &o)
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

void print_arm(const char *label, double seconds, unsigned passes, const PassContents &pass)
{
    const double per_pass = seconds / passes;
    std::printf("%-12s %9.1f us/pass  %7.2f M %s/s  %7.1f MB/s\n", label, per_pass * 1e6,
                static_cast<double>(pass.items) / per_pass / 1e6, pass.rate_name,
                static_cast<double>(pass.bytes) / per_pass / 1e6);
}

} // namespace

bool parse_options(int argc, char **argv, Options &o)
{
    if (read_options(argc, argv, o)) return true;
    std::fprintf(stderr, "usage: %s [--repetitions R] [--passes K] [--only decode|unpack]\n", argv[0]);
    return false;
}

void run_arms(const Options &o, const PassContents &pass, const std::function<void(Arm, unsigned)> &run_passes)
{
    if (o.only) {
        run_passes(o.only_arm, o.passes ? o.passes : 100);
        return;
    }

    unsigned passes = o.passes;
    if (passes == 0) {
        const double one = seconds_of([&] { run_passes(Arm::unpack, 1); });
        passes = static_cast<unsigned>(0.1 / one) + 1;
    }
    MinimumTime decode, unpack;
    for (unsigned r = 0; r < o.repetitions; ++r) {
        unpack.add(seconds_of([&] { run_passes(Arm::unpack, passes); }));
        decode.add(seconds_of([&] { run_passes(Arm::decode, passes); }));
    }
    std::printf("workload: %zu messages, %llu %s, %llu bytes per pass\n", pass.messages,
                static_cast<unsigned long long>(pass.items), pass.items_name,
                static_cast<unsigned long long>(pass.bytes));
    std::printf("minimum of %u repetitions of %u passes each\n", o.repetitions, passes);
    print_arm("bare unpack", unpack.seconds(), passes, pass);
    print_arm("decode", decode.seconds(), passes, pass);
    std::printf("decode / unpack: %.2f\n", decode.seconds() / unpack.seconds());
}

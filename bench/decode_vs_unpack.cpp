// Command line, timing and report of the decoder-against-unpacking benchmarks.
#include "decode_vs_unpack.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "stopwatch.h"

namespace {

// Fills o from the command line and returns false on an unknown option, an option without its
// value, or zero repetitions. Values parsed before the failure stay in o. The two decoder-only
// options count as unknown unless decoder_options is set.
bool read_options(int argc, char **argv, Options &o, bool decoder_options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // This flag takes no value, so it is matched before the check below, which would reject it
        // as the last argument.
        if (decoder_options && arg == "--first") {
            o.first = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const char *value = argv[++i];
        if (arg == "--repetitions") {
            // strtoul gives 0 for text that is not a number, so such a count fails the final
            // check, while for --passes it means automatic.
            o.repetitions = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
        } else if (arg == "--passes") {
            o.passes = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
        } else if (arg == "--only") {
            o.only = value;
        } else if (decoder_options && arg == "--write-messages") {
            o.write_messages = value;
        } else {
            return false;
        }
    }
    return o.repetitions > 0;
}

void print_arm(const char *label, double seconds, unsigned passes, const PassContents &pass)
{
    const double per_pass = seconds / passes;
    std::printf("%-16s %9.1f us/pass  %7.2f M %s/s  %7.1f MB/s\n", label, per_pass * 1e6,
                static_cast<double>(pass.items) / per_pass / 1e6, pass.rate_name,
                static_cast<double>(pass.bytes) / per_pass / 1e6);
}

} // namespace

bool parse_options(int argc, char **argv, Options &o, bool decoder_options)
{
    if (read_options(argc, argv, o, decoder_options)) return true;
    std::fprintf(stderr, "usage: %s [--repetitions R] [--passes K] [--only ARM]%s\n", argv[0],
                 decoder_options ? " [--first] [--write-messages DIR]" : "");
    return false;
}

void run_arms(const Options &o, const PassContents &pass, const std::vector<Arm> &arms,
              const std::vector<Ratio> &ratios)
{
    if (!o.only.empty()) {
        for (const Arm &arm : arms) {
            if (o.only == arm.key) {
                // The first arm with this key runs alone, for 100 passes unless --passes was
                // given, and its time is dropped.
                arm.run(o.passes ? o.passes : 100);
                return;
            }
        }
        std::fprintf(stderr, "no arm '%s'; the arms are:", o.only.c_str());
        for (const Arm &arm : arms) std::fprintf(stderr, " %s", arm.key);
        std::fprintf(stderr, "\n");
        std::exit(2);
    }

    unsigned passes = o.passes;
    // One trial pass of the first arm sets the count for every arm: at 0.003 s it gives 33 + 1 =
    // 34 passes. Adding 1 keeps the count above zero when a single pass takes longer than 0.1 s.
    // The list of arms must not be empty.
    if (passes == 0) passes = static_cast<unsigned>(0.1 / arms.front().run(1)) + 1;
    std::vector<MinimumTime> best(arms.size());
    for (unsigned r = 0; r < o.repetitions; ++r) {
        for (size_t a = 0; a < arms.size(); ++a) best[a].add(arms[a].run(passes));
    }
    std::printf("workload: %zu messages, %llu %s, %llu bytes per pass\n", pass.messages,
                static_cast<unsigned long long>(pass.items), pass.items_name,
                static_cast<unsigned long long>(pass.bytes));
    std::printf("minimum of %u repetitions of %u passes each\n", o.repetitions, passes);
    for (size_t a = 0; a < arms.size(); ++a) print_arm(arms[a].label, best[a].seconds(), passes, pass);
    // The indexes address both arms and best, which run in parallel; a quotient above 1 means the
    // numerator arm was slower.
    for (const Ratio &q : ratios) {
        std::printf("%s / %s: %.2f\n", arms[q.numerator].key, arms[q.denominator].key,
                    best[q.numerator].seconds() / best[q.denominator].seconds());
    }
}

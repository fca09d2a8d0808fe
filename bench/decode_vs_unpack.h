// The run shared by the benchmarks that time a decoder against bare unpacking
// of the same bytes: their command line, the choice of pass count, the
// interleaved timing of the two arms and the printed comparison.
#ifndef IXO_BENCH_DECODE_VS_UNPACK_H
#define IXO_BENCH_DECODE_VS_UNPACK_H

#include <cstddef>
#include <cstdint>
#include <functional>

enum class Arm { decode, unpack };

struct Options {
    unsigned repetitions = 9;
    unsigned passes = 0; // 0: chosen so that one repetition of unpacking takes about 0.1 s
    bool only = false;
    Arm only_arm = Arm::decode;
};

// [--repetitions R] [--passes K] [--only decode|unpack]; false, after
// printing the usage, when the command line is not understood.
bool parse_options(int argc, char **argv, Options &o);

// What one pass covers, for the printed rates. The rate counts `items`, named
// `items_name` in the workload line and `rate_name` in each arm's line.
struct PassContents {
    size_t messages;
    uint64_t items;
    uint64_t bytes;
    const char *items_name;
    const char *rate_name;
};

// run_passes(arm, K) runs K passes of one arm. With --only, runs one arm's
// passes and prints nothing; otherwise times both arms, alternating within
// each repetition so that both see the same machine load, and prints the
// minimum of each and their ratio.
void run_arms(const Options &o, const PassContents &pass, const std::function<void(Arm, unsigned)> &run_passes);

#endif

// The run shared by the benchmarks that time a decoder against bare unpacking
// of the same bytes: their command line, the choice of pass count, the
// interleaved timing of the arms and the printed comparison.
#ifndef IXO_BENCH_DECODE_VS_UNPACK_H
#define IXO_BENCH_DECODE_VS_UNPACK_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct Options {
    unsigned repetitions = 9;
    unsigned passes = 0;        // 0: chosen so that one repetition of the first arm takes about 0.1 s
    std::string only;           // the key of the one arm to run, for instruction counts
    bool first = false;         // --first: decoding into fresh contexts (bench_decode)
    std::string write_messages; // --write-messages DIR (bench_decode)
};

// [--repetitions R] [--passes K] [--only ARM] and, where the program takes
// them, [--first] [--write-messages DIR]; false, after printing the usage,
// when the command line is not understood.
bool parse_options(int argc, char **argv, Options &o, bool decoder_options);

// What one pass covers, for the printed rates. The rate counts `items`, named
// `items_name` in the workload line and `rate_name` in each arm's line.
struct PassContents {
    size_t messages;
    uint64_t items;
    uint64_t bytes;
    const char *items_name;
    const char *rate_name;
};

// One arm: run(K) runs K passes and returns the seconds they took (an arm
// may leave out work that is not its to time, such as making contexts).
struct Arm {
    const char *key;   // for --only
    const char *label; // in the printed lines
    std::function<double(unsigned)> run;
};

// A printed quotient of two arms' times, by index.
struct Ratio {
    size_t numerator;
    size_t denominator;
};

// With --only, runs that arm's passes and prints nothing; otherwise times
// every arm, in turn within each repetition so that all see the same machine
// load, and prints the minimum of each and the ratios.
void run_arms(const Options &o, const PassContents &pass, const std::vector<Arm> &arms,
              const std::vector<Ratio> &ratios);

#endif

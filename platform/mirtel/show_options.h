/* The library's own options on a trace command's line. mirtel_options hands
 * the letters to the command, which adds them in front of its own; mirtel_show
 * parses the same argv again for them, passing over the command's letters. */
#ifndef MIRTEL_SHOW_OPTIONS_H
#define MIRTEL_SHOW_OPTIONS_H

#include <cstdint>

namespace mirtel {

// -L N: show only the newest N records of each buffer.
constexpr const char *kOptionLetters = "L:";

struct ShowOptions {
    uint64_t last = UINT64_MAX;
};

// Parses argv with the C library's getopt, leaving its state (optind,
// opterr, optopt, optarg) as it found it. 0, or MIRTEL_E_INVALID after a
// message on standard error when an option of the library has a bad value.
int32_t parse_show_options(int argc, char **argv, const char *command_options, ShowOptions &out);

} // namespace mirtel

#endif

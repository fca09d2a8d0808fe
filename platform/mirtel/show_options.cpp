/* Option parsing for mirtel_show. The command has already run getopt over the
 * same argv, so its state is saved and restored around ours; the option
 * string starts with "+" so the C library parses as POSIX does (stopping at
 * the first operand, never permuting the caller's argv), and the command's
 * own leading "+", "-" or ":" flags are dropped so that its letters keep
 * their meaning after ours. */
#include "show_options.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "plok.h"

namespace mirtel {
namespace {

struct SavedGetopt {
    int index = optind, err = opterr, opt = optopt;
    char *arg = optarg;
    ~SavedGetopt()
    {
        optind = index;
        opterr = err;
        optopt = opt;
        optarg = arg;
    }
};

bool parse_count(const char *text, uint64_t &out)
{
    if (text == nullptr || *text == '\0') return false;
    uint64_t n = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || n > (UINT64_MAX - 9) / 10) return false;
        n = n * 10 + static_cast<uint64_t>(*p - '0');
    }
    out = n;
    return true;
}

} // namespace

int32_t parse_show_options(int argc, char **argv, const char *command_options, ShowOptions &out)
{
    if (argc < 1 || argv == nullptr) return 0;
    std::string letters = std::string("+") + kOptionLetters;
    if (command_options != nullptr) {
        const char *own = command_options;
        while (*own == '+' || *own == '-' || *own == ':') ++own;
        letters += own;
    }
    SavedGetopt saved;
    optind = 0; // 0 makes the C library start afresh, forgetting the command's parse
    opterr = 0;
    for (int c; (c = getopt(argc, argv, letters.c_str())) != -1;) {
        if (c != 'L') continue;
        if (!parse_count(optarg, out.last)) {
            std::fprintf(stderr, "mirtel: -L wants a number of records, not \"%s\"\n", optarg ? optarg : "");
            return static_cast<int32_t>(MIRTEL_E_INVALID);
        }
    }
    return 0;
}

} // namespace mirtel

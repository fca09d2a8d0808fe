// ixo_tap: runs a recorded telemetry stream through the stream processor.
//
//   ixo_tap print [FILE]   progress lines and every row as an indented tree
//   ixo_tap MODE [FILE]    any other mode re-emits the stream on standard
//                          output with nested bytes-valued fields removed
//
// In filter mode standard output carries only the stream, so the processor's
// error messages go to standard error instead, and make the exit status 1.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "telemetry/tap_stream.h"

namespace {

constexpr const char *kUsage = "usage: ixo_tap MODE [FILE]\n"
                               "\n"
                               "Reads a recorded telemetry stream (12-byte header + packed message per block)\n"
                               "from FILE, or from standard input when FILE is absent or \"-\".\n"
                               "\n"
                               "  MODE \"print\"   write the progress lines and every row as an indented tree\n"
                               "  any other MODE write the stream back to standard output with every nested\n"
                               "                 bytes-valued field removed, header words 1, 4, 1, 0 and\n"
                               "                 recomputed lengths\n"
                               "\n"
                               "Exit status: 0 on success, 1 when the file cannot be read or the stream is\n"
                               "damaged (filter mode), 2 on a usage error.\n";

bool g_stream_failed = false;

// Filter mode: progress lines are dropped, errors reported on standard error.
int report_errors(const char *format, ...)
{
    const std::string_view f(format);
    if (f.starts_with("Data block #") || f.starts_with("encoding_path ") || f.starts_with("reading file ")) return 0;
    g_stream_failed = true;
    std::fputs("ixo_tap: ", stderr);
    va_list args;
    va_start(args, format);
    const int n = std::vfprintf(stderr, format, args);
    va_end(args);
    if (!f.ends_with('\n')) std::fputc('\n', stderr);
    return n;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc < 2 || argc > 3) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const char *path = argc == 3 ? argv[2] : nullptr;
    if (path && std::strcmp(path, "-") != 0) {
        std::FILE *probe = std::fopen(path, "rb");
        if (!probe) {
            std::fprintf(stderr, "ixo_tap: cannot read %s: %s\n", path, std::strerror(errno));
            return 1;
        }
        std::fclose(probe);
    }
    const bool print = std::strcmp(argv[1], "print") == 0;
    tap_processor processor{0, print ? 1 : 0, print ? std::printf : report_errors, test_proc};
    parse_file(&processor, path);
    return g_stream_failed ? 1 : 0;
}

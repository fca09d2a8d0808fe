// ixo_tap's filter mode against cat, both moving the same page-cached
// recording from standard input to /dev/null.
//
// The recording is the benchmark workload (counter-heavy rows, no bytes-valued
// field) repeated with fresh timestamps until it reaches the wanted size, one
// block per message. A second recording holds the same messages with a share
// of them carrying one extra row with a bytes-valued leaf, which the filter
// must strip: those take the unpack, filter and re-pack path, and show what
// it costs. Each repetition runs the four commands once; the figure of each
// is its minimum over the repetitions.
//
//   bench_tap_filter [--megabytes 100] [--repetitions 5] [--bytes-share 0.1]
//                    [--tool PATH] [--dir DIR]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "stopwatch.h"
#include "telemetry/tap_filter.h"
#include "telemetry/tap_stream.h"
#include "workload.h"

extern char **environ;

namespace {

struct Options {
    double megabytes = 100;
    unsigned repetitions = 5;
    double bytes_share = 0.1;
    std::string tool = IXO_TAP_PATH;
    std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
};

[[noreturn]] void usage(const char *argv0)
{
    std::fprintf(
        stderr, "usage: %s [--megabytes 100] [--repetitions 5] [--bytes-share 0.1] [--tool PATH] [--dir DIR]\n", argv0);
    std::exit(2);
}

Options parse_options(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) usage(argv[0]);
        const char *value = argv[++i];
        if (arg == "--megabytes")
            o.megabytes = std::atof(value);
        else if (arg == "--repetitions")
            o.repetitions = static_cast<unsigned>(std::atoi(value));
        else if (arg == "--bytes-share")
            o.bytes_share = std::atof(value);
        else if (arg == "--tool")
            o.tool = value;
        else if (arg == "--dir")
            o.dir = value;
        else
            usage(argv[0]);
    }
    if (o.megabytes <= 0 || o.repetitions == 0 || o.bytes_share < 0 || o.bytes_share > 1) usage(argv[0]);
    return o;
}

void put_varint(std::vector<uint8_t> &out, uint64_t v)
{
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

void put_delimited(std::vector<uint8_t> &out, uint8_t tag, const std::vector<uint8_t> &body)
{
    out.push_back(tag);
    put_varint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
}

// One more data_gpbkv row, appended to a packed message (which the reader
// merges into it): a node "dump" with a 64-byte bytes-valued leaf "raw".
std::vector<uint8_t> row_with_bytes()
{
    std::vector<uint8_t> leaf = {0x12, 3, 'r', 'a', 'w'};
    put_delimited(leaf, 0x22, std::vector<uint8_t>(64, 0xA5)); // bytes_value
    std::vector<uint8_t> row = {0x12, 4, 'd', 'u', 'm', 'p'};
    put_delimited(row, 0x7A, leaf); // fields
    std::vector<uint8_t> out;
    put_delimited(out, 0x5A, row); // data_gpbkv
    return out;
}

struct Recording {
    std::string path;
    uint64_t bytes = 0;
    size_t blocks = 0;
    size_t passed_through = 0; // blocks the filter copies as they are
};

void append_block(std::FILE *f, const std::vector<uint8_t> &payload, Recording &r)
{
    const tap_header h{{1, 4, 1, 0}, static_cast<uint32_t>(payload.size())};
    uint8_t raw[TAP_HEADER_SIZE];
    tap_header_to_buf(&h, raw);
    if (std::fwrite(raw, sizeof raw, 1, f) != 1 || std::fwrite(payload.data(), payload.size(), 1, f) != 1) {
        std::fprintf(stderr, "cannot write %s\n", r.path.c_str());
        std::exit(1);
    }
    TapPassThrough facts;
    r.passed_through += tap_payload_passes_unchanged(payload.data(), payload.size(), &facts);
    r.bytes += sizeof raw + payload.size();
    ++r.blocks;
}

// Writes both recordings: every message as packed, and the same messages with
// about bytes_share of them given a bytes-valued row.
void write_recordings(const Options &o, Recording &clean, Recording &mixed)
{
    std::FILE *c = std::fopen(clean.path.c_str(), "wb");
    std::FILE *m = std::fopen(mixed.path.c_str(), "wb");
    if (!c || !m) {
        std::fprintf(stderr, "cannot create the recordings in %s\n", o.dir.c_str());
        std::exit(1);
    }
    const std::vector<uint8_t> extra = row_with_bytes();
    const uint64_t target = static_cast<uint64_t>(o.megabytes * 1e6);
    double owed = 0; // bytes-valued rows due so far, spread evenly
    for (uint64_t set = 0; clean.bytes < target; ++set) {
        const Workload w =
            build_workload(WorkloadShape{}, [set](size_t i) { return uint64_t{1700000000000} + set * 10000 + i; });
        for (const PackedMessage &message : w.messages) {
            if (clean.bytes >= target) break;
            append_block(c, message, clean);
            owed += o.bytes_share;
            if (owed >= 1) {
                owed -= 1;
                std::vector<uint8_t> with_bytes = message;
                with_bytes.insert(with_bytes.end(), extra.begin(), extra.end());
                append_block(m, with_bytes, mixed);
            } else {
                append_block(m, message, mixed);
            }
        }
    }
    if (std::fclose(c) != 0 || std::fclose(m) != 0) {
        std::fprintf(stderr, "cannot write the recordings in %s\n", o.dir.c_str());
        std::exit(1);
    }
}

// Runs argv with standard input from the file and standard output to
// /dev/null; the wall time in seconds. Exits when the command fails.
double run_command(const std::vector<std::string> &args, const std::string &input)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = 0;
    const double seconds = seconds_of([&] {
        if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0 ||
            waitpid(pid, &status, 0) != pid)
            status = -1;
    });
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) {
        std::fprintf(stderr, "%s failed on %s (status %d)\n", args[0].c_str(), input.c_str(), status);
        std::exit(1);
    }
    return seconds;
}

struct Arm {
    const char *name;
    std::vector<std::string> command;
    const Recording *recording;
    MinimumTime time;
};

} // namespace

int main(int argc, char **argv)
{
    const Options o = parse_options(argc, argv);
    Recording clean{o.dir + "/bench_tap_filter." + std::to_string(getpid()) + ".clean.tap"};
    Recording mixed{o.dir + "/bench_tap_filter." + std::to_string(getpid()) + ".mixed.tap"};
    write_recordings(o, clean, mixed);
    for (const Recording *r : {&clean, &mixed}) {
        std::printf("%-6s recording: %.1f MB, %zu blocks, %zu (%.1f%%) in the form re-packing keeps\n",
                    r == &clean ? "clean" : "mixed", r->bytes / 1e6, r->blocks, r->passed_through,
                    100.0 * static_cast<double>(r->passed_through) / static_cast<double>(r->blocks));
    }

    Arm arms[] = {
        {"cat", {"cat"}, &clean, {}},
        {"ixo_tap filter", {o.tool, "filter"}, &clean, {}},
        {"cat", {"cat"}, &mixed, {}},
        {"ixo_tap filter", {o.tool, "filter"}, &mixed, {}},
    };
    for (Arm &a : arms) run_command(a.command, a.recording->path); // page cache, and a check that it runs
    for (unsigned rep = 0; rep < o.repetitions; ++rep) {
        for (Arm &a : arms) a.time.add(run_command(a.command, a.recording->path));
    }

    std::printf("minimum of %u repetitions, standard input from the page-cached file, output to /dev/null\n",
                o.repetitions);
    for (const Arm &a : arms) {
        std::printf("  %-15s %-6s %8.1f ms %9.1f MB/s\n", a.name, a.recording == &clean ? "clean" : "mixed",
                    a.time.seconds() * 1e3, a.recording->bytes / 1e6 / a.time.seconds());
    }
    std::printf("ratio filter/cat, no bytes-valued fields:          %.3f\n",
                arms[0].time.seconds() / arms[1].time.seconds());
    std::printf("ratio filter/cat, %.0f%% of blocks with bytes fields: %.3f\n", o.bytes_share * 100,
                arms[2].time.seconds() / arms[3].time.seconds());
    std::remove(clean.path.c_str());
    std::remove(mixed.path.c_str());
    return 0;
}

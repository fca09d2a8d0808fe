// libmirtel's throughput: records written per second by one writer, by two
// processes writing one buffer at the same time (the figure is both
// processes' records over the wall time of the pair), and records shown per
// second by mirtel_show with a callback that formats each record, output
// going to /dev/null. Records carry two integers and one short string, as a
// typical trace point does. Buffers live in a fresh temporary folder (TMPDIR,
// else /tmp). Each figure is the best of several repetitions.
//
//   bench_mirtel [--records N] [--repetitions R]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/mirtel/mirtel.h"
#include "stopwatch.h"

namespace {

constexpr uint64_t kId = uint64_t{0b100} << 40 | uint64_t{3} << 32 | 1;
constexpr unsigned kSlots = 65536;

struct Options {
    unsigned records = 1000000;
    unsigned repetitions = 3;
};

Options parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const unsigned long v = std::strtoul(argv[i + 1], nullptr, 10);
        if (flag == "--records" && v > 0 && v <= 100000000)
            o.records = static_cast<unsigned>(v);
        else if (flag == "--repetitions" && v > 0 && v <= 100)
            o.repetitions = static_cast<unsigned>(v);
        else {
            std::fprintf(stderr, "usage: bench_mirtel [--records N] [--repetitions R]\n");
            std::exit(2);
        }
    }
    return o;
}

[[noreturn]] void die(const char *what, int32_t rc)
{
    std::fprintf(stderr, "bench_mirtel: %s failed: 0x%08x\n", what, static_cast<uint32_t>(rc));
    std::exit(1);
}

void write_records(const char *name, unsigned count)
{
    mirtel_buffer *buffer = nullptr;
    if (const int32_t rc = mirtel_open(name, &buffer)) die("mirtel_open", rc);
    uint64_t a[3] = {0, 7, reinterpret_cast<uintptr_t>("interface eth0")};
    for (unsigned i = 0; i < count; ++i) {
        a[0] = i;
        if (const int32_t rc = mirtel_write(buffer, kId, a)) die("mirtel_write", rc);
    }
    mirtel_close(buffer);
}

double two_writers(const char *name, unsigned count)
{
    return seconds_of([&] {
        pid_t pids[2];
        for (pid_t &pid : pids) {
            pid = fork();
            if (pid == 0) {
                write_records(name, count);
                _exit(0);
            }
        }
        for (pid_t pid : pids) {
            int status = 0;
            waitpid(pid, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a writer process", -1);
        }
    });
}

int format_record(const uint64_t *record, void *, char *out, int32_t out_size)
{
    std::snprintf(out, static_cast<size_t>(out_size), "Inputdata:%u rc:%u name:%s", static_cast<unsigned>(record[4]),
                  static_cast<unsigned>(record[5]), reinterpret_cast<const char *>(record[6]));
    return 0;
}

double show(const char *name)
{
    const char *list[] = {name, nullptr};
    char arg0[] = "bench";
    char *argv[] = {arg0, nullptr};
    return seconds_of([&] {
        if (const int32_t rc = mirtel_show(1, argv, "", 0, format_record, list)) die("mirtel_show", rc);
    });
}

} // namespace

int main(int argc, char **argv)
{
    const Options o = parse(argc, argv);
    const char *tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_mirtel.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) die("mkdtemp", -1);
    setenv("MIRTEL_DIR", dir.c_str(), 1);
    setenv("MIRTEL_SLOTS", std::to_string(kSlots).c_str(), 1);

    MinimumTime one, pair, shown;
    for (unsigned r = 0; r < o.repetitions; ++r) {
        one.add(seconds_of([&] { write_records("bench/one", o.records); }));
        pair.add(two_writers("bench/two", o.records / 2));
    }
    // mirtel_show prints on standard output; the figure is taken with it on
    // /dev/null, and reported on standard error.
    if (!std::freopen("/dev/null", "w", stdout)) die("freopen", -1);
    for (unsigned r = 0; r < o.repetitions; ++r) shown.add(show("bench/one"));

    std::fprintf(stderr, "records of 2 integers and a 14-byte string, ring of %u slots\n", kSlots);
    std::fprintf(stderr, "one writer:            %10.0f records/s (%u records)\n", o.records / one.seconds(),
                 o.records);
    std::fprintf(stderr, "two writer processes:  %10.0f records/s (%u records each)\n",
                 (o.records / 2 * 2) / pair.seconds(), o.records / 2);
    const unsigned kept = std::min(o.records, kSlots);
    std::fprintf(stderr, "mirtel_show:           %10.0f records/s (%u records, to /dev/null)\n", kept / shown.seconds(),
                 kept);
    std::filesystem::remove_all(dir);
    return 0;
}

// libquarn's throughput: items set and got per second through one binding
// in one process, then one writer process and one reader process on the same
// database at the same time (each value one byte repeated, the reader
// checking every value it gets is whole). Every set and get is its own
// transaction, as the commands and the detection process use them. The
// database lives in a fresh temporary folder (TMPDIR, else /tmp), so the
// figures include that file system's sync costs.
//
//   bench_quarn [--items N] [--bytes B] [--repetitions R] [--seconds S]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/quarn/quarn.h"
#include "stopwatch.h"

namespace {

struct Options {
    unsigned items = 5000;
    unsigned bytes = 256;
    unsigned repetitions = 3;
    double seconds = 2.0;
};

Options parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        unsigned long v = std::strtoul(argv[i + 1], nullptr, 10);
        if (flag == "--items" && v > 0 && v <= 10000000)
            o.items = static_cast<unsigned>(v);
        else if (flag == "--bytes" && v > 0 && v <= QUARN_MAX_VALUE)
            o.bytes = static_cast<unsigned>(v);
        else if (flag == "--repetitions" && v > 0 && v <= 100)
            o.repetitions = static_cast<unsigned>(v);
        else if (flag == "--seconds" && v > 0 && v <= 600)
            o.seconds = static_cast<double>(v);
        else {
            std::fprintf(stderr, "usage: bench_quarn [--items N] [--bytes B] [--repetitions R] [--seconds S]\n");
            std::exit(2);
        }
    }
    return o;
}

[[noreturn]] void die(const char *what, int32_t rc)
{
    std::fprintf(stderr, "bench_quarn: %s failed: 0x%08x\n", what, static_cast<uint32_t>(rc));
    std::exit(1);
}

quarn_conn *bind(const char *path, uint32_t options)
{
    quarn_conn *c = nullptr;
    if (int32_t rc = _quarn_bind(&c, path, options)) die("bind", rc);
    return c;
}

std::string name_of(unsigned i) { return "item_" + std::to_string(i); }

// Sets and gets in one process: the best items per second of each.
void single_process(const Options &o)
{
    quarn_conn *c = bind("/bench/", QUARN_BIND_CREATE);
    std::vector<std::string> names;
    for (unsigned i = 0; i < o.items; ++i) names.push_back(name_of(i));
    std::string value(o.bytes, 'v');
    MinimumTime set_time, get_time;
    for (unsigned r = 0; r < o.repetitions; ++r) {
        value.assign(o.bytes, static_cast<char>('a' + r % 26));
        set_time.add(seconds_of([&] {
            for (const std::string &n : names)
                if (int32_t rc = quarn_item_set(c, n.c_str(), QUARN_KIND_RECORD, value.data(), o.bytes, 0))
                    die("set", rc);
        }));
        get_time.add(seconds_of([&] {
            for (const std::string &n : names) {
                void *buf = nullptr;
                uint32_t len = 0, kinds = QUARN_KIND_ANY;
                if (int32_t rc = quarn_item_get(c, n.c_str(), &kinds, &buf, &len, 0)) die("get", rc);
                std::free(buf);
            }
        }));
    }
    _quarn_unbind(c);
    std::printf("one process, %u items of %u bytes (best of %u):\n", o.items, o.bytes, o.repetitions);
    std::printf("  set  %10.0f items/s\n", o.items / set_time.seconds());
    std::printf("  get  %10.0f items/s\n", o.items / get_time.seconds());
}

// Runs fn in a child process, which reports its count through a pipe; the
// read end is returned in *from.
pid_t spawn(long (*fn)(const Options &), const Options &o, int *from)
{
    int fds[2];
    if (pipe(fds) != 0) die("pipe", 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        long n = fn(o);
        _exit(write(fds[1], &n, sizeof n) == sizeof n ? 0 : 1);
    }
    close(fds[1]);
    *from = fds[0];
    return pid;
}

// The count a child reported, after it ended well.
long collect(pid_t pid, int from)
{
    long n = 0;
    ssize_t got = read(from, &n, sizeof n);
    close(from);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got != static_cast<ssize_t>(sizeof n) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("child process", status);
    return n;
}

long writer(const Options &o)
{
    quarn_conn *c = bind("/bench/", 0);
    long writes = 0;
    std::string value;
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < o.seconds) {
        value.assign(o.bytes, static_cast<char>(1 + writes % 251));
        if (int32_t rc = quarn_item_set(c, name_of(static_cast<unsigned>(writes % o.items)).c_str(), QUARN_KIND_RECORD,
                                        value.data(), o.bytes, 0))
            die("concurrent set", rc);
        ++writes;
    }
    _quarn_unbind(c);
    return writes;
}

long reader(const Options &o)
{
    quarn_conn *c = bind("/bench/", QUARN_BIND_READ_ONLY);
    long reads = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < o.seconds) {
        void *buf = nullptr;
        uint32_t len = 0, kinds = QUARN_KIND_ANY;
        if (int32_t rc =
                quarn_item_get(c, name_of(static_cast<unsigned>(reads % o.items)).c_str(), &kinds, &buf, &len, 0))
            die("concurrent get", rc);
        auto *bytes = static_cast<unsigned char *>(buf);
        for (uint32_t i = 1; i < len; ++i)
            if (bytes[i] != bytes[0]) {
                std::fprintf(stderr, "bench_quarn: torn value\n");
                std::exit(1);
            }
        std::free(buf);
        ++reads;
    }
    _quarn_unbind(c);
    return reads;
}

void writer_and_reader(const Options &o)
{
    int from_writer = -1, from_reader = -1;
    pid_t w = spawn(writer, o, &from_writer);
    pid_t r = spawn(reader, o, &from_reader);
    long writes = collect(w, from_writer);
    long reads = collect(r, from_reader);
    std::printf("one writer and one reader process at once, %.0f s, %u items of %u bytes:\n", o.seconds, o.items,
                o.bytes);
    std::printf("  set  %10.0f items/s\n", writes / o.seconds);
    std::printf("  get  %10.0f items/s (every value checked whole)\n", reads / o.seconds);
}

} // namespace

int main(int argc, char **argv)
{
    Options o = parse(argc, argv);
    const char *tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/bench_quarn.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) die("mkdtemp", 0);
    setenv("QUARN_DB", (dir + "/quarn.db").c_str(), 1);
    single_process(o);
    writer_and_reader(o);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}

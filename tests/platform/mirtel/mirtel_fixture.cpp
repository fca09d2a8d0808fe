// The mirtel test fixture.
#include "mirtel_fixture.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

namespace mirtel_test {

// Returning -1 makes mirtel_show print its "unknown trace point" line instead of this text. A word
// marked in the string mask holds the address of a text, which is followed here; any other word is
// printed as a signed number.
int render(const uint64_t *record, void *, char *out, int32_t out_size)
{
    const uint64_t id = record[2];
    if (id == kRefusedId) return -1;
    std::string text;
    char word[40];
    std::snprintf(word, sizeof word, "0x%" PRIx64, id);
    text = word;
    // The second bound matters because the count in an identifier has 8 bits and can claim more
    // arguments than a record has words for.
    for (unsigned i = 0; i < MIRTEL_ID_ARG_COUNT(id) && i < MIRTEL_MAX_ARGS; ++i) {
        if (MIRTEL_ID_STRING_MASK(id) & (1u << i)) {
            text += " \"" + std::string(reinterpret_cast<const char *>(record[4 + i])) + "\"";
        } else {
            std::snprintf(word, sizeof word, " %" PRId64, static_cast<int64_t>(record[4 + i]));
            text += word;
        }
    }
    // A text longer than out_size is cut and still ends in a NUL.
    std::snprintf(out, static_cast<size_t>(out_size), "%s", text.c_str());
    return 0;
}

void MirtelTest::SetUp()
{
    // An array and not a pointer to a literal, since mkdtemp writes the chosen name into it.
    char templ[] = "/tmp/mirtel_test.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    setenv("MIRTEL_DIR", dir_.c_str(), 1);
    // A value inherited from the shell would otherwise change the default slot count that some
    // tests depend on.
    unsetenv("MIRTEL_SLOTS");
}

void MirtelTest::TearDown()
{
    std::filesystem::remove_all(dir_);
    unsetenv("MIRTEL_DIR");
    unsetenv("MIRTEL_SLOTS");
}

// An empty list just creates the buffer. A record without arguments may pass a null data pointer,
// which mirtel_write accepts when the count is 0.
void MirtelTest::write(const char *name, std::initializer_list<std::pair<uint64_t, std::vector<uint64_t>>> records)
{
    mirtel_buffer *buffer = nullptr;
    ASSERT_EQ(mirtel_open(name, &buffer), 0) << name;
    for (const auto &[id, args] : records) ASSERT_EQ(mirtel_write(buffer, id, args.data()), 0);
    mirtel_close(buffer);
}

namespace {

std::string read_file(const std::string &file)
{
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

// Redirects the descriptors 1 and 2 themselves, so output is caught whether it goes through stdio
// or straight to the descriptor.
void capture(const std::function<void()> &fn, std::string &out, std::string &err)
{
    char out_name[] = "/tmp/mirtel_out.XXXXXX";
    char err_name[] = "/tmp/mirtel_err.XXXXXX";
    const int out_fd = mkstemp(out_name);
    const int err_fd = mkstemp(err_name);
    // Text still buffered from before would otherwise be flushed into the capture files.
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved_out = dup(1);
    const int saved_err = dup(2);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    fn();
    // Must happen before the descriptors are put back, or the tail of the output of fn would go to
    // the real streams.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    for (int fd : {out_fd, err_fd, saved_out, saved_err}) close(fd);
    out = read_file(out_name);
    err = read_file(err_name);
    unlink(out_name);
    unlink(err_name);
}

// The result passes through an exit status, which keeps 8 bits, so bodies return small codes below
// 128 to stay apart from the signal range.
pid_t spawn(const std::function<int()> &body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        std::fflush(stdout);
        _exit(body());
    }
    return pid;
}

int exit_status(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    // Without WUNTRACED, waitpid reports only children that ended, so one that did not exit was
    // killed by a signal: SIGABRT, number 6, gives 134.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Shown MirtelTest::show(std::vector<const char *> buffers, std::vector<std::string> args, mirtel_decode_fn decode)
{
    // Has to precede the loop that takes addresses: inserting later would move the strings and
    // leave argv pointing at the wrong storage.
    args.insert(args.begin(), "cmd");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    buffers.push_back(nullptr);
    Shown shown{};
    std::string out;
    capture(
        [&] { shown.rc = mirtel_show(static_cast<int>(args.size()), argv.data(), "EIA", 0, decode, buffers.data()); },
        out, shown.err);
    // Lines without a time, such as the summary of unreadable records, do not match and stay as
    // they are.
    static const std::regex time_prefix(R"(^[A-Z][a-z]{2} \d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} )");
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) shown.lines.push_back(std::regex_replace(line, time_prefix, ""));
    return shown;
}

} // namespace mirtel_test

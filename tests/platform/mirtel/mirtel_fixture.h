// The fixture of the mirtel tests: a fresh trace folder per test (MIRTEL_DIR),
// a decode callback that renders every word so that output shows exactly what
// was stored, mirtel_show run with its standard output and error caught, and
// child processes for the cases where the fault being tested is a signal.
#ifndef MIRTEL_TESTS_FIXTURE_H
#define MIRTEL_TESTS_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "mirtel.h"

namespace mirtel_test {

// Identifiers: bits 32-39 the argument count, bits 40-47 the string mask.
constexpr uint64_t make_id(unsigned number, unsigned count, unsigned strings)
{
    return uint64_t{strings} << 40 | uint64_t{count} << 32 | number;
}
// The identifier render() refuses.
constexpr uint64_t kRefusedId = make_id(0xDEAD, 0, 0);

// "0x<id> <arg> ..." with integers in decimal and strings quoted; -1 for
// kRefusedId.
int render(const uint64_t *record, void *unused, char *out, int32_t out_size);

struct Shown {
    int32_t rc;
    std::vector<std::string> lines; // standard output, time text removed where a line starts with one
    std::string err;
};

class MirtelTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    std::string path(const std::string &relative) const { return dir_ + "/" + relative; }
    // Opens name, writes the records, closes; fails the test on any error.
    void write(const char *name, std::initializer_list<std::pair<uint64_t, std::vector<uint64_t>>> records);
    // mirtel_show with argv {"cmd", args...} and the command letters "EIA".
    Shown show(std::vector<const char *> buffers, std::vector<std::string> args = {}, mirtel_decode_fn decode = render);

    std::string dir_;
};

// Runs fn with standard output and error sent to files; returns what each got.
void capture(const std::function<void()> &fn, std::string &out, std::string &err);

// Runs body in a child process, which exits with its result.
pid_t spawn(const std::function<int()> &body);
// The child's exit status, or 128 + the signal that ended it.
int exit_status(pid_t pid);

} // namespace mirtel_test

#endif

// Several processes on one buffer: two writers at once while a third reads,
// and several processes creating the same missing buffer at once.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mirtel_fixture.h"

namespace mirtel_test {
namespace {

using MirtelConcurrency = MirtelTest;

// Arguments: writer, index, writer*1000003+index, and the two as text: a
// record torn between writers would not agree with itself.
constexpr uint64_t kId = make_id(9, 4, 0b1000);
// Two writers make 40000 records, fewer than the 65536 slots the test sets, so the ring never laps
// and the final count can demand every one of them.
constexpr uint64_t kPerWriter = 20000;

// Both the writer and check_record build the text from the same two numbers, so a record can be
// checked without keeping what was written: writer 1, index 7 gives "w1-7".
std::string text_of(uint64_t writer, uint64_t index)
{
    return "w" + std::to_string(writer) + "-" + std::to_string(index);
}

// A set, so a record shown twice does not raise its size. A child fills its own copy after the
// fork, and what the reader process collects never reaches the parent.
std::set<std::pair<uint64_t, uint64_t>> g_seen;
bool g_consistent = true;
// The four arguments start at word 4; bit 3 of the mask in kId makes the last one a pointer to
// text. A mismatch is kept in g_consistent rather than returned, and the empty text with result 0
// still yields one output line per record, which the line count at the end of the test relies on.
int check_record(const uint64_t *record, void *, char *out, int32_t)
{
    const uint64_t w = record[4], i = record[5];
    if (record[2] != kId || record[6] != w * 1000003 + i || text_of(w, i) != reinterpret_cast<const char *>(record[7]))
        g_consistent = false;
    g_seen.emplace(w, i);
    out[0] = '\0';
    return 0;
}

TEST_F(MirtelConcurrency, TwoWritersAndAReaderKeepEveryRecordWhole)
{
    // Must come before the buffer is created: the slot count is fixed in the file from then on.
    setenv("MIRTEL_SLOTS", "65536", 1);
    // Creates the file before any child starts. A missing buffer is shown as nothing with result
    // 0, so without this the reader's first rounds could pass without reading a file.
    write("c", {});
    auto writer = [](uint64_t w) {
        // w is captured by value because the returned lambda runs after the outer call has ended.
        return [w] {
            mirtel_buffer *buffer = nullptr;
            if (mirtel_open("c", &buffer) != 0) return 1;
            for (uint64_t i = 0; i < kPerWriter; ++i) {
                // The argument array holds only the address of this text, so it has to live until
                // mirtel_write returns.
                const std::string text = text_of(w, i);
                const uint64_t args[4] = {w, i, w * 1000003 + i, reinterpret_cast<uintptr_t>(text.c_str())};
                if (mirtel_write(buffer, kId, args) != 0) return 1;
            }
            mirtel_close(buffer);
            return 0;
        };
    };
    const pid_t reader = spawn([] {
        if (!freopen("/dev/null", "w", stdout)) return 3;
        const char *list[] = {"c", nullptr};
        char arg0[] = "reader";
        char *argv[] = {arg0, nullptr};
        // Repeated rounds make it likely that some of them overlap the writers; g_consistent stays
        // false once a bad record was met, so no later round can hide it.
        for (int round = 0; round < 50; ++round)
            if (mirtel_show(1, argv, "", 0, check_record, list) != 0 || !g_consistent) return 2;
        return 0;
    });
    const pid_t first = spawn(writer(1));
    const pid_t second = spawn(writer(2));
    EXPECT_EQ(exit_status(first), 0);
    EXPECT_EQ(exit_status(second), 0);
    EXPECT_EQ(exit_status(reader), 0) << "the reader met a record that does not agree with itself";

    g_seen.clear();
    g_consistent = true;
    // Both writers have exited by now, so this pass sees a buffer at rest and can require the full
    // count, which the rounds of the reader could not.
    const Shown shown = show({"c"}, {}, check_record);
    EXPECT_EQ(shown.rc, 0);
    EXPECT_TRUE(g_consistent);
    EXPECT_EQ(g_seen.size(), 2 * kPerWriter) << "every record present and distinct";
    EXPECT_EQ(shown.lines.size(), 2 * kPerWriter) << "no unreadable-records line";
}

TEST_F(MirtelConcurrency, ProcessesCreatingOneBufferAtOnceShareOneFile)
{
    constexpr int kProcesses = 8;
    // A pipe used as a starting gate: nobody writes to it, and read returns 0 only when the last
    // write end is closed.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p)
        children.push_back(spawn([&go, p] {
            // Each child inherits a write end. Left open here, it would keep the child's own read,
            // and those of the others, from ever seeing the end of the pipe.
            close(go[1]);
            char byte;
            if (read(go[0], &byte, 1) != 0) // released together when the pipe closes
                return 2;
            mirtel_buffer *buffer = nullptr;
            if (mirtel_open("race/buf", &buffer) != 0) return 1;
            const uint64_t arg = static_cast<uint64_t>(p);
            const int rc = mirtel_write(buffer, make_id(1, 1, 0), &arg);
            mirtel_close(buffer);
            return rc == 0 ? 0 : 1;
        }));
    close(go[0]);
    // Once the children have closed their copies, this is the last write end, and closing it wakes
    // those waiting in read.
    close(go[1]);
    for (pid_t child : children) EXPECT_EQ(exit_status(child), 0);
    const Shown shown = show({"race/buf"});
    EXPECT_EQ(shown.rc, 0);
    EXPECT_EQ(shown.lines.size(), static_cast<size_t>(kProcesses)) << "no creator replaced another's file";
    std::vector<std::string> entries;
    for (const auto &entry : std::filesystem::directory_iterator(path("race")))
        entries.push_back(entry.path().filename());
    EXPECT_EQ(entries, std::vector<std::string>{"buf"}) << "no temporary file left";
}

} // namespace
} // namespace mirtel_test

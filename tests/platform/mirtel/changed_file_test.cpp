// Buffer files changed under an open writer or reader by another process
// that can write them: a rewritten header or a truncated file. Whoever holds
// the buffer open keeps working from the header it checked at open, and a
// file that lost its size is an error code to a reader, never a signal. Each
// case runs in a child so that a signal shows as a failed exit status.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "layout.h"
#include "mirtel_fixture.h"
#include "plok.h"

namespace mirtel_test {
namespace {

using mirtel::FileHeader;

class MirtelChangedFile : public MirtelTest {};

constexpr uint64_t kCounted = make_id(1, 1, 0);
constexpr int32_t kDamaged = static_cast<int32_t>(MIRTEL_E_DAMAGED);

bool put_word(const std::string &file, size_t at, uint64_t value, size_t size)
{
    const int fd = open(file.c_str(), O_WRONLY);
    const bool done = fd >= 0 && pwrite(fd, &value, size, static_cast<off_t>(at)) == static_cast<ssize_t>(size);
    if (fd >= 0) close(fd);
    return done;
}

bool set_slot_count(const std::string &file, uint32_t count)
{
    return put_word(file, offsetof(FileHeader, slot_count), count, sizeof count);
}

bool set_next_seq(const std::string &file, uint64_t seq)
{
    return put_word(file, offsetof(FileHeader, next_seq), seq, sizeof seq);
}

// Writes records counting from first; 0, or the first failure's code.
int32_t write_counted(mirtel_buffer *buffer, uint64_t first, uint64_t count)
{
    for (uint64_t i = first; i < first + count; ++i)
        if (const int32_t rc = mirtel_write(buffer, kCounted, &i)) return rc;
    return 0;
}

std::vector<std::string> counted_lines(const char *name, uint64_t first, uint64_t end)
{
    std::vector<std::string> lines;
    for (uint64_t i = first; i < end; ++i) lines.push_back(std::string(name) + ": 0x100000001 " + std::to_string(i));
    return lines;
}

struct HeaderChange {
    const char *what;
    uint32_t slot_count;
    uint64_t next_seq;
};

TEST_F(MirtelChangedFile, WriterKeepsTheSlotCountItCheckedAtOpen)
{
    const HeaderChange cases[] = {
        {"slot count 0", 0, 0},
        {"slot count 2^20, writing at 1000", 1u << 20, 1000},
        {"slot count 2^32-1, writing at 1000", 0xFFFFFFFFu, 1000},
    };
    for (const HeaderChange &c : cases) {
        SCOPED_TRACE(c.what);
        setenv("MIRTEL_SLOTS", "4", 1);
        const std::string name = "w" + std::to_string(&c - cases);
        const std::string file = path(name);
        write(name.c_str(), {});
        const int status = exit_status(spawn([&] {
            mirtel_buffer *buffer = nullptr;
            if (mirtel_open(name.c_str(), &buffer) != 0) return 1;
            if (!set_slot_count(file, c.slot_count) || !set_next_seq(file, c.next_seq)) return 2;
            const int32_t rc = write_counted(buffer, 0, 8);
            mirtel_close(buffer);
            return rc == 0 ? 0 : 3;
        }));
        EXPECT_EQ(status, 0) << "1, 2: fixture, 3: a write failed, 128+: a signal";
        if (status != 0) continue;

        // With the header put back, the records are where a ring of 4 puts them.
        ASSERT_TRUE(set_slot_count(file, 4));
        const Shown shown = show({name.c_str()});
        EXPECT_EQ(shown.rc, 0);
        EXPECT_EQ(shown.lines, counted_lines(name.c_str(), 4, 8));
    }
}

// A decode callback that changes the file under the show in progress, once.
std::function<void()> g_change;
int change_then_render(const uint64_t *record, void *unused, char *out, int32_t out_size)
{
    if (g_change) {
        g_change();
        g_change = nullptr;
    }
    return render(record, unused, out, out_size);
}

TEST_F(MirtelChangedFile, ReaderKeepsTheSlotCountItCheckedAtOpen)
{
    setenv("MIRTEL_SLOTS", "4", 1);
    mirtel_buffer *buffer = nullptr;
    ASSERT_EQ(mirtel_open("r", &buffer), 0);
    ASSERT_EQ(write_counted(buffer, 0, 20), 0);
    mirtel_close(buffer);
    const std::string file = path("r");
    const int status = exit_status(spawn([&] {
        g_change = [&] { set_slot_count(file, 1u << 20); };
        const Shown shown = show({"r"}, {}, change_then_render);
        return shown.rc == 0 && shown.lines == counted_lines("r", 16, 20) ? 0 : 1;
    }));
    EXPECT_EQ(status, 0) << "1: other records than the ring's last four, 128+: a signal";
}

struct Truncation {
    const char *what;
    off_t size;
};

// 64 slots: a file of five pages, so that a cut to one page leaves most
// slots outside the file but inside the mapping.
const Truncation kTruncations[] = {{"to nothing", 0}, {"to its first page", 4096}};

TEST_F(MirtelChangedFile, ReaderOfATruncatedFileStopsWithAnError)
{
    for (const Truncation &c : kTruncations) {
        SCOPED_TRACE(c.what);
        // More records than a reader takes from the file at once, so that it
        // goes back to the file after the cut.
        setenv("MIRTEL_SLOTS", "1024", 1);
        const std::string name = "tr" + std::to_string(&c - kTruncations);
        const std::string file = path(name);
        mirtel_buffer *buffer = nullptr;
        ASSERT_EQ(mirtel_open(name.c_str(), &buffer), 0);
        ASSERT_EQ(write_counted(buffer, 0, 1024), 0);
        mirtel_close(buffer);
        const int status = exit_status(spawn([&] {
            g_change = [&] {
                if (truncate(file.c_str(), c.size) != 0) std::abort();
            };
            const Shown shown = show({name.c_str()}, {}, change_then_render);
            const std::vector<std::string> oldest = counted_lines(name.c_str(), 0, shown.lines.size());
            const std::string message = "mirtel: " + name + ": " + plok_strerror(kDamaged) + "\n";
            if (shown.rc != kDamaged || shown.err != message) return 1;
            return !shown.lines.empty() && shown.lines.size() < 1024 && shown.lines == oldest ? 0 : 2;
        }));
        EXPECT_EQ(status, 0) << "1: not MIRTEL_E_DAMAGED reported, 2: not the oldest records, 128+: a signal";
    }
}

} // namespace
} // namespace mirtel_test

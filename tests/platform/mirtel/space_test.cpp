// Disk space of buffer files: a writer stores into its mapping, where a page
// that has no block behind it faults when the disk is full. So every block
// of a buffer is reserved before a writer gets it, and no room is an error
// of mirtel_open, never a signal later.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "layout.h"
#include "mirtel_fixture.h"
#include "plok.h"

namespace mirtel_test {
namespace {

using MirtelSpace = MirtelTest;

// Bytes the file has on disk short of its size; 0 when fully allocated.
off_t unallocated(const std::string &file)
{
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) return -1;
    const off_t allocated = static_cast<off_t>(st.st_blocks) * 512;
    return allocated >= st.st_size ? 0 : st.st_size - allocated;
}

TEST_F(MirtelSpace, NewBuffersHaveEveryBlockAllocated)
{
    write("fresh", {}); // the default slot count: a file of about a megabyte
    EXPECT_EQ(unallocated(path("fresh")), 0);
}

TEST_F(MirtelSpace, WriterAllocatesTheBlocksOfASparseFileMadeBefore)
{
    setenv("MIRTEL_SLOTS", "4096", 1);
    write("old", {});
    // The same file as a creator that only set its size would have left it.
    const std::string file = path("old");
    mirtel::FileHeader header{};
    const int in = open(file.c_str(), O_RDONLY);
    ASSERT_EQ(pread(in, &header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
    close(in);
    ASSERT_EQ(unlink(file.c_str()), 0);
    const int out = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(out, 0);
    ASSERT_EQ(ftruncate(out, static_cast<off_t>(mirtel::file_size(4096))), 0);
    ASSERT_EQ(pwrite(out, &header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
    close(out);
    ASSERT_GT(unallocated(file), 0) << "the fixture must be sparse";

    write("old", {{make_id(1, 0, 0), {}}});
    EXPECT_EQ(unallocated(file), 0);
}

// No room, without root: a file size limit below the buffer's size (the
// signal it raises ignored, as a daemon would) makes the reservation fail
// as a full disk does.
TEST_F(MirtelSpace, NoRoomIsAnErrorOfOpenAndLeavesNoFile)
{
    setenv("MIRTEL_SLOTS", "4096", 1);
    const pid_t child = spawn([] {
        std::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {64 * 1024, 64 * 1024};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        mirtel_buffer *buffer = nullptr;
        const int32_t rc = mirtel_open("full/buf", &buffer);
        if (buffer != nullptr) return 11;
        return rc == static_cast<int32_t>(MIRTEL_E_NO_SPACE) ? 0 : 12;
    });
    EXPECT_EQ(exit_status(child), 0) << "10: no limit, 11: a handle, 12: another code, 128+: a signal";

    std::vector<std::string> left;
    for (const auto &entry : std::filesystem::directory_iterator(path("full"))) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{}) << "neither the buffer nor its temporary file";
    EXPECT_EQ(std::string(plok_strerror(static_cast<int32_t>(MIRTEL_E_NO_SPACE))).rfind("Unknown error", 0),
              std::string::npos);
}

} // namespace
} // namespace mirtel_test

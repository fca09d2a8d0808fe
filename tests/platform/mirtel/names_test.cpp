// Buffer names: which are taken, where their files go, and that a refused
// name or a planted link never leads outside the trace folder.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "mirtel_fixture.h"
#include "plok.h"

namespace mirtel_test {
namespace {

using MirtelNames = MirtelTest;

// Names starting with a dot count as entries too, so a forgotten temporary file makes this false.
bool folder_is_empty(const std::string &dir) { return std::filesystem::is_empty(dir); }

TEST_F(MirtelNames, ValidNamesBecomeFilesUnderTheFolder)
{
    struct Case {
        const char *name;
        const char *file;
    };
    // Each file name equals its buffer name: nothing is escaped or added, and a slash becomes a
    // folder level.
    const Case cases[] = {
        {"single", "single"}, {"a/b", "a/b"},         {"ixo/errors", "ixo/errors"},
        {"x.y", "x.y"},       {"A-Z_0-9", "A-Z_0-9"}, {"x/y/c.d/e", "x/y/c.d/e"},
    };
    for (const Case &c : cases) {
        // Opening alone creates the file, so no record is needed for the checks below.
        mirtel_buffer *buffer = nullptr;
        ASSERT_EQ(mirtel_open(c.name, &buffer), 0) << c.name;
        mirtel_close(buffer);
        struct stat st;
        ASSERT_EQ(stat(path(c.file).c_str(), &st), 0) << c.name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    }
    struct stat st;
    // A folder made only on the way to x/y/c.d/e, not named by any case of its own.
    ASSERT_EQ(stat(path("x/y/c.d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "folders are the owner's alone";
    // Searches all levels, since a temporary file may lie beside its buffer in a subfolder. No
    // accepted name here has a part starting with a dot, so such an entry can only be a leftover.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir_))
        EXPECT_NE(entry.path().filename().string()[0], '.') << "no temporary file left: " << entry.path();
}

TEST_F(MirtelNames, InvalidNamesAreRefusedBeforeAnythingIsCreated)
{
    // Made of a permitted letter, so that the length alone is the reason for refusal.
    const std::string too_long(201, 'a');
    // Covers absolute paths, dot and empty components, a trailing slash, hidden names, and
    // characters outside the permitted set, among them blanks, control characters and non-ASCII
    // letters.
    const char *bad[] = {"",     "/abs", "../x", "a/../b", "a/./b", "a//b",          "a/",  ".hidden",
                         "a/.b", "..",   ".",    "a b",    "a\tb",  "a\\b",          "a:b", "é",
                         "a\nb", "a/b/", "*",    "a?",     "~x",    too_long.c_str()};
    for (const char *name : bad) {
        mirtel_buffer *buffer = nullptr;
        EXPECT_EQ(mirtel_open(name, &buffer), static_cast<int32_t>(MIRTEL_E_INVALID)) << '"' << name << '"';
        EXPECT_EQ(buffer, nullptr);
        // The reader has to refuse the name as well: a merely missing buffer would give result 0.
        const Shown shown = show({name});
        EXPECT_EQ(shown.rc, static_cast<int32_t>(MIRTEL_E_INVALID)) << '"' << name << '"';
    }
    mirtel_buffer *buffer = nullptr;
    EXPECT_EQ(mirtel_open(nullptr, &buffer), static_cast<int32_t>(MIRTEL_E_INVALID));
    // Checked after all the names, as a path such as "a/../b" could leave its folder "a" behind
    // even when the open fails in the end.
    EXPECT_TRUE(folder_is_empty(dir_));
}

TEST_F(MirtelNames, LinksInsideTheFolderAreNotFollowed)
{
    // A valid buffer outside the trace folder, reachable through links.
    const std::string outside = dir_ + ".outside";
    // The setting is read again at each open, so switching it puts a real buffer into the other
    // folder and then returns to the test's own.
    setenv("MIRTEL_DIR", outside.c_str(), 1);
    write("sub/buf", {{make_id(1, 0, 0), {}}});
    setenv("MIRTEL_DIR", dir_.c_str(), 1);
    // Two kinds of link: one in place of a folder on the way to the file, one in place of the file
    // itself.
    ASSERT_EQ(symlink((outside + "/sub").c_str(), path("sub").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/sub/buf").c_str(), path("buf").c_str()), 0);

    for (const char *name : {"sub/buf", "buf"}) {
        const Shown shown = show({name});
        // Only a nonzero result is required, not a particular code. It still tells a refused link
        // from a missing buffer, which gives 0.
        EXPECT_NE(shown.rc, 0) << name;
        EXPECT_TRUE(shown.lines.empty()) << name;
        mirtel_buffer *buffer = nullptr;
        EXPECT_NE(mirtel_open(name, &buffer), 0) << name;
    }
    // This folder lies beside dir_, not in it, so TearDown would leave it behind.
    std::filesystem::remove_all(outside);
}

} // namespace
} // namespace mirtel_test

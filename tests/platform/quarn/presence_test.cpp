/* The presence check built against a file this test controls: absent until
 * the file appears (and asked again each time), then found, and remembered
 * for the rest of the process even when the file goes away. One test, since
 * the memory is process-wide. */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "plok.h"
#include "quarn_presence.h"

namespace {

TEST(Presence, AbsentThenFoundThenRemembered)
{
    namespace fs = std::filesystem;
    const fs::path lib = QUARN_LIBRARY_PATH;
    fs::remove(lib);
    const auto absent = static_cast<int32_t>(QUARN_E_LIBRARY_ABSENT);
    EXPECT_EQ(quarn_presence_check(), absent);
    EXPECT_EQ(quarn_presence_check(), absent);
    fs::create_directories(lib.parent_path());
    std::ofstream(lib) << "stand-in";
    EXPECT_EQ(quarn_presence_check(), 0);
    fs::remove(lib);
    EXPECT_EQ(quarn_presence_check(), 0);
    EXPECT_EQ(absent, -2138979840); // the value the commands print as a signed number
}

} // namespace

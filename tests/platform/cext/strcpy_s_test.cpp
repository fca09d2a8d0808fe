/* strcpy_s against its runtime constraints: each row places dest inside a
 * buffer of guard bytes and checks the result, what dest holds, and that no
 * guard byte changed. Sources without a NUL in reach show (under the
 * sanitizers) that src is not read past destsz bytes. */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "cext.h"

namespace {

constexpr char kGuard = 0x5A;
constexpr size_t kLead = 8;

struct CopyCase {
    const char *name;
    size_t destsz;
    std::string src; // copied into its own exact-size buffer unless null_src
    bool null_src;
    bool src_terminated; // false: src is its bytes with no NUL after them
    bool ok;
    std::string expect; // dest text after a successful copy
};

class StrcpySCase : public testing::TestWithParam<CopyCase> {};

TEST_P(StrcpySCase, ResultDestAndGuards)
{
    const CopyCase &c = GetParam();
    std::vector<char> area(kLead + c.destsz + 16, kGuard);
    char *dest = area.data() + kLead;
    std::vector<char> src(c.src.begin(), c.src.end());
    if (c.src_terminated) src.push_back('\0');
    int rc = strcpy_s(dest, c.destsz, c.null_src ? nullptr : src.data());
    if (c.ok) {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(std::string(dest), c.expect);
    } else {
        EXPECT_NE(rc, 0);
        EXPECT_EQ(dest[0], '\0');
    }
    for (size_t i = 0; i < area.size(); ++i) {
        if (i < kLead || i >= kLead + c.destsz) {
            ASSERT_EQ(area[i], kGuard) << "byte " << i << " outside dest written";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StrcpySCase,
                         testing::Values(CopyCase{"fits_exactly", 4, "abc", false, true, true, "abc"},
                                         CopyCase{"shorter", 8, "ab", false, true, true, "ab"},
                                         CopyCase{"empty_into_one_byte", 1, "", false, true, true, ""},
                                         CopyCase{"one_too_long", 3, "abc", false, true, false, ""},
                                         CopyCase{"far_too_long", 2, "abcdefghijklmnop", false, true, false, ""},
                                         CopyCase{"unterminated_source_as_long_as_dest", 4, "abcd", false, false, false,
                                                  ""},
                                         CopyCase{"null_source", 4, "", true, true, false, ""}),
                         [](const testing::TestParamInfo<CopyCase> &i) { return std::string(i.param.name); });

TEST(StrcpyS, NoUsableDestinationWritesNothing)
{
    std::array<char, 8> dest;
    dest.fill(kGuard);
    EXPECT_NE(strcpy_s(nullptr, 8, "abc"), 0);
    EXPECT_NE(strcpy_s(dest.data(), 0, "abc"), 0);
    EXPECT_NE(strcpy_s(dest.data(), RSIZE_MAX + 1, "abc"), 0);
    for (char b : dest) EXPECT_EQ(b, kGuard);
}

TEST(StrcpyS, OverlappingCopiesAreRefused)
{
    struct Overlap {
        size_t dest_at, src_at, destsz;
    };
    // In "abcdef": src inside dest, dest inside src, and src starting on dest.
    for (Overlap o : {Overlap{0, 2, 7}, Overlap{2, 0, 5}, Overlap{1, 1, 6}}) {
        char buf[8] = "abcdef";
        EXPECT_NE(strcpy_s(buf + o.dest_at, o.destsz, buf + o.src_at), 0) << o.dest_at << "," << o.src_at;
        EXPECT_EQ(buf[o.dest_at], '\0');
    }
}

TEST(StrcpyS, NeighboursThatDoNotOverlapCopy)
{
    // dest takes buf[0..3], the copy reads buf[4..7]: adjacent, not shared.
    char buf[8] = {'-', '-', '-', '-', 'x', 'y', 'z', '\0'};
    EXPECT_EQ(strcpy_s(buf, 4, buf + 4), 0);
    EXPECT_STREQ(buf, "xyz");
}

} // namespace

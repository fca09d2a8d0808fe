// The leaf-to-key mapping file: field splitting (empty fields, blanks and
// carriage returns kept), lines adding up per encoding path, the 64-path and
// 32-leaf limits, reloading, files that are not regular, and the hashed texts
// the table keeps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "alloc_failure.h"
#include "decoder/l2kmap.h"
#include "engine/hashes.h"
#include "temp_file.h"

namespace {

using ixotest::TempFile;

// Each test writes mapping text to a temporary file, loads it, and then reads the resulting table
// through lookups by path and by leaf. The load function takes no handle, so the table is state
// shared by the whole process, and a load replaces what the one before it left. Helpers turn a
// lookup into a list of strings or a yes/no answer, which lets most checks compare plain values.
// Lookups work on the table in memory, so the file has to exist only during the load.
class L2KMap : public ::testing::Test {
  protected:
    // A null path empties the table; without this the last test's mapping would stay in place for
    // whatever runs next in the process.
    void TearDown() override { L2KMap_LoadConfigFile(nullptr); }

    static void load(std::string_view bytes)
    {
        const TempFile f(bytes);
        L2KMap_LoadConfigFile(f.path());
    }
    // The mapped leaves of an encoding path, in slot order.
    static std::vector<std::string> leaves(const char *path)
    {
        // An unknown path gives the marker "<no path>", while a known path without leaves gives an
        // empty list, so a comparison with {} also proves that the path was stored.
        std::vector<std::string> out;
        const L2KMap_EncPathCxt *cxt = L2KMap_GetEncPathCxt(path);
        if (!cxt) return {"<no path>"};
        for (const L2KMap_HashedText *t : cxt->leaves) {
            // The first null slot ends the list. A path with all 32 slots taken has no null slot,
            // and there the end of the array stops the loop.
            if (!t) break;
            out.emplace_back(t->text, t->length);
        }
        return out;
    }
    // An unknown path passes null on to the leaf lookup, which answers 0, so false can mean either
    // an unknown path or an unknown leaf.
    static bool mapped(const char *path, const char *leaf)
    {
        return L2KMap_IsLeafMappedToKey(L2KMap_GetEncPathCxt(path), leaf) == 1;
    }
};

using Leaves = std::vector<std::string>;

TEST_F(L2KMap, LinesForOnePathAddUp)
{
    // The leaf b stands on both lines but is stored once, in the slot of its first appearance: a,
    // b, c and not a, b, b, c.
    load("P|a|b\nP|b|c\n");
    EXPECT_EQ(leaves("P"), (Leaves{"a", "b", "c"}));
    EXPECT_TRUE(mapped("P", "a"));
    EXPECT_TRUE(mapped("P", "c"));
    EXPECT_FALSE(mapped("P", "d"));
    EXPECT_FALSE(mapped("P", "P"));
}

// The path is spelled as the splitter keeps it, blanks and carriage returns included, and the
// leaves are listed in slot order.
struct SplitCase {
    const char *what;
    const char *file;
    const char *path;
    Leaves leaves;
};

TEST_F(L2KMap, FieldSplitting)
{
    // In the first case "|P||a|" splits into empty, P, empty, a, empty. Empty fields are dropped,
    // so the first field with text is the path and the next one its leaf.
    const SplitCase cases[] = {
        {"separators at both ends and doubled", "|P||a|\n", "P", {"a"}},
        {"blanks belong to the fields", "P | a\n", "P ", {" a"}},
        {"tabs belong to the fields", "P\t|\ta\t\n", "P\t", {"\ta\t"}},
        {"carriage return stays on the last field", "P|a\r\nP|b\r\n", "P", {"a\r", "b\r"}},
        {"carriage return on a path-only line", "Q\r\n", "Q\r", {}},
        {"last line without a line feed keeps every character", "P|a\nP|bc", "P", {"a", "bc"}},
        {"empty and separator-only lines are skipped", "\n|||\n\nP|a\n\n", "P", {"a"}},
        {"a line with only a path", "P\n", "P", {}},
        {"the same leaf twice is stored once", "P|a|a|b|a\n", "P", {"a", "b"}},
        {"bytes above 0x7F", "p\xC3\xA9|\xE2\x82\xAC|\xFF\n", "p\xC3\xA9", {"\xE2\x82\xAC", "\xFF"}},
        {"no comment syntax", "#P|a\n", "#P", {"a"}},
    };
    for (const SplitCase &c : cases) {
        load(c.file);
        EXPECT_EQ(leaves(c.path), c.leaves) << c.what;
        // This adds nothing for cases without leaves; those rest on the list comparison, which
        // tells {} from an unknown path.
        for (const std::string &leaf : c.leaves) EXPECT_TRUE(mapped(c.path, leaf.c_str())) << c.what << ": " << leaf;
    }
}

TEST_F(L2KMap, CarriageReturnMakesADifferentName)
{
    load("P|a\r\n");
    EXPECT_FALSE(mapped("P", "a"));
    EXPECT_TRUE(mapped("P", "a\r"));
}

TEST_F(L2KMap, PathOnlyLineMapsNothing)
{
    load("P\n");
    const L2KMap_EncPathCxt *cxt = L2KMap_GetEncPathCxt("P");
    // Without this stop the loop would pass for the wrong reason, since a null mapping also
    // answers 0.
    ASSERT_NE(cxt, nullptr);
    for (const char *name : {"", "P", "a"}) EXPECT_EQ(L2KMap_IsLeafMappedToKey(cxt, name), 0) << name;
}

TEST_F(L2KMap, MatchingIsExact)
{
    load("path/one|leaf\n");
    EXPECT_NE(L2KMap_GetEncPathCxt("path/one"), nullptr);
    // "path/onf" has the same length as "path/one" and differs in its last byte, so comparing
    // lengths or a prefix would not be enough to reject it; "leag" does the same for the leaf.
    for (const char *other : {"path/on", "path/one/", "Path/one", "path/onf", ""})
        EXPECT_EQ(L2KMap_GetEncPathCxt(other), nullptr) << other;
    for (const char *other : {"lea", "leaf ", "Leaf", "leag"}) EXPECT_FALSE(mapped("path/one", other)) << other;
    EXPECT_EQ(L2KMap_GetEncPathCxt(nullptr), nullptr);
    EXPECT_EQ(L2KMap_IsLeafMappedToKey(nullptr, "leaf"), 0);
    EXPECT_EQ(L2KMap_IsLeafMappedToKey(L2KMap_GetEncPathCxt("path/one"), nullptr), 0);
}

TEST_F(L2KMap, TextsAreKeptHashed)
{
    load("P|abc\n");
    const L2KMap_EncPathCxt *cxt = L2KMap_GetEncPathCxt("P");
    ASSERT_NE(cxt, nullptr);
    EXPECT_EQ(cxt->encoding_path->length, 1u);
    EXPECT_EQ(cxt->encoding_path->hash, simple_hash("P", 1, 0));
    EXPECT_STREQ(cxt->encoding_path->text, "P");
    ASSERT_NE(cxt->leaves[0], nullptr);
    // A literal pins the hash value itself, whereas the path's expectation calls simple_hash and
    // would follow any change made there.
    EXPECT_EQ(cxt->leaves[0]->hash, 30667607145652059u);
    EXPECT_EQ(cxt->leaves[0]->length, 3u);
    EXPECT_STREQ(cxt->leaves[0]->text, "abc");
    EXPECT_EQ(cxt->leaves[1], nullptr);
}

TEST_F(L2KMap, ReloadForgetsTheOldTable)
{
    load("P|a\nQ|b\n");
    ASSERT_NE(L2KMap_GetEncPathCxt("Q"), nullptr);
    load("P|c\n");
    EXPECT_EQ(leaves("P"), Leaves{"c"});
    EXPECT_EQ(L2KMap_GetEncPathCxt("Q"), nullptr);

    // A file that can't be opened empties the table too; the previous mapping does not survive a
    // failed load.
    L2KMap_LoadConfigFile("/nonexistent/ixo/mapping");
    EXPECT_EQ(L2KMap_GetEncPathCxt("P"), nullptr);
    // Fills the table again, so that the null load has something to clear.
    load("P|a\n");
    L2KMap_LoadConfigFile(nullptr);
    EXPECT_EQ(L2KMap_GetEncPathCxt("P"), nullptr);
}

// Only regular files are read: the others could block or never end, and
// count as unreadable (the table is left empty).
TEST_F(L2KMap, OnlyRegularFilesAreRead)
{
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char dir_template[] = "/tmp/ixo-l2kmap-XXXXXX";
    const char *dir = mkdtemp(dir_template);
    ASSERT_NE(dir, nullptr);
    const std::string fifo = std::string(dir) + "/fifo"; // no writer: opening it would wait
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const char *path : {dir, fifo.c_str(), "/dev/zero", "/dev/urandom"}) {
        // A good load before each path makes the null lookup prove that the table was emptied, not
        // that it had been empty already.
        load("P|a\n");
        L2KMap_LoadConfigFile(path);
        EXPECT_EQ(L2KMap_GetEncPathCxt("P"), nullptr) << path;
    }
    std::remove(fifo.c_str());
    rmdir(dir);
}

// The file is read in pieces: a separator, a field or a line feed falling on
// either side of a piece boundary splits the same way.
TEST_F(L2KMap, FieldsAcrossReadBoundaries)
{
    // Offset 16384 falls on the second of the doubled separators at 16380, on the first at 16381,
    // then on b, on a and on the separator before them at 16384; from 16385 on it lies in the
    // filler.
    for (size_t at = 16380; at <= 16390; ++at) {
        const std::string filler(at - 2, 'f'); // the "|" after it lands at offset at
        load("P|" + filler + "|ab||c\nQ|d");
        EXPECT_EQ(leaves("P"), (Leaves{filler, "ab", "c"})) << at;
        EXPECT_EQ(leaves("Q"), Leaves{"d"}) << at;
    }
}

TEST_F(L2KMap, AtMostSixtyFourPaths)
{
    std::string file;
    for (int i = 0; i < 64; ++i) file += "path" + std::to_string(i) + "|a\n";
    file += "path64|a\n"; // a 65th path: ignored
    // The limit counts distinct paths, not lines, so the first and the last stored path can still
    // grow when the table is full.
    file += "path0|b\n";  // known paths still add leaves
    file += "path63|c|d\n";
    load(file);
    for (int i = 0; i < 64; ++i) EXPECT_NE(L2KMap_GetEncPathCxt(("path" + std::to_string(i)).c_str()), nullptr) << i;
    EXPECT_EQ(L2KMap_GetEncPathCxt("path64"), nullptr);
    EXPECT_EQ(leaves("path0"), (Leaves{"a", "b"}));
    EXPECT_EQ(leaves("path63"), (Leaves{"a", "c", "d"}));
}

TEST_F(L2KMap, AtMostThirtyTwoLeavesPerPath)
{
    std::string line = "P";
    Leaves expected;
    for (int i = 0; i < 32; ++i) {
        line += "|leaf" + std::to_string(i);
        expected.push_back("leaf" + std::to_string(i));
    }
    // With 32 leaves stored, leaf32 and leaf33 find no slot, while leaf0 and leaf5 are repeats and
    // change nothing.
    load(line + "|leaf0|leaf32\nP|leaf33|leaf5\n");
    EXPECT_EQ(leaves("P"), expected);
    EXPECT_TRUE(mapped("P", "leaf31"));
    EXPECT_TRUE(mapped("P", "leaf5"));
    EXPECT_FALSE(mapped("P", "leaf32"));
    EXPECT_FALSE(mapped("P", "leaf33"));
}

TEST_F(L2KMap, LinesOfAnyLength)
{
    const std::string long_leaf(10000, 'x');
    std::string file = "P";
    for (int i = 0; i < 20; ++i) file += "|" + std::string(300, static_cast<char>('a' + i));
    file += "|" + long_leaf + "\nQ|b\n";
    load(file);
    EXPECT_TRUE(mapped("P", std::string(300, 'a').c_str()));
    EXPECT_TRUE(mapped("P", long_leaf.c_str()));
    // Twenty leaves of 300 bytes and the long one, from a line of 16022 bytes.
    EXPECT_EQ(leaves("P").size(), 21u);
    EXPECT_EQ(leaves("Q"), Leaves{"b"});
}

// A length is kept in 16 bits: longer fields are ignored (and their line too,
// when it is the path), never cut into a shorter name that would match.
TEST_F(L2KMap, FieldsLongerThan65535BytesAreIgnored)
{
    const std::string longest(65535, 'y'), too_long(65536, 'z');
    // The second line's path is too long, so its leaf a must not end up under P, whose count stays
    // at 2.
    load("P|" + longest + "|" + too_long + "|after\n" + too_long + "|a\nQ|b\n");
    EXPECT_EQ(leaves("P").size(), 2u);
    EXPECT_TRUE(mapped("P", longest.c_str()));
    EXPECT_FALSE(mapped("P", too_long.c_str()));
    EXPECT_FALSE(mapped("P", too_long.substr(0, 65535).c_str()));
    EXPECT_TRUE(mapped("P", "after"));
    EXPECT_EQ(L2KMap_GetEncPathCxt(too_long.c_str()), nullptr);
    EXPECT_EQ(leaves("Q"), Leaves{"b"});
}

// Each failed allocation loses the path or leaf being stored and nothing else.
TEST_F(L2KMap, LoadingWithoutMemoryLosesOnlyWhatCouldNotBeStored)
{
    const TempFile f("P|a|b\nQ|c\n");
    // Walks the whole list once and moves j on at each match: {b} fits into {a, b}, {b, a} does
    // not. The size test comes first so that part[j] stays in range.
    const auto is_subsequence = [](const Leaves &part, const Leaves &whole) {
        size_t j = 0;
        for (const std::string &w : whole) j += j < part.size() && part[j] == w;
        return j == part.size();
    };
    // Each round passes a larger n to the failure helper, until a load finishes without a failed
    // allocation.
    for (unsigned n = 1;; ++n) {
        unsigned failed;
        {
            // The inner block ends the helper's life before the checks below allocate strings of
            // their own.
            ixotest::FailingAllocations fail(n);
            L2KMap_LoadConfigFile(f.path());
            failed = fail.failed();
        }
        if (failed == 0) break;
        // A lost path counts as an empty list here, because the "<no path>" marker would fail the
        // subsequence check.
        const Leaves p = L2KMap_GetEncPathCxt("P") ? leaves("P") : Leaves{};
        const Leaves q = L2KMap_GetEncPathCxt("Q") ? leaves("Q") : Leaves{};
        EXPECT_TRUE(is_subsequence(p, {"a", "b"})) << n;
        EXPECT_TRUE(is_subsequence(q, {"c"})) << n;
        EXPECT_LT(p.size() + q.size(), 3u) << n;
        // The path that survived whole still has every leaf of its line.
        if (L2KMap_GetEncPathCxt("P") && L2KMap_GetEncPathCxt("Q")) {
            EXPECT_EQ(p.size() + q.size(), 2u) << n;
        }
        for (const std::string &leaf : p) EXPECT_TRUE(mapped("P", leaf.c_str())) << n;
        ASSERT_LT(n, 50u);
    }
    // The loop ended on a load without failures, and its table is still in place, now complete.
    EXPECT_EQ(leaves("P"), (Leaves{"a", "b"}));
    EXPECT_EQ(leaves("Q"), Leaves{"c"});
}

} // namespace

// Records written and shown back: every word, inline strings and their cut,
// the ring keeping the newest records, refused records, the -L option, and
// the arguments mirtel_show and mirtel_write refuse.
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "mirtel_fixture.h"
#include "plok.h"

namespace mirtel_test {
namespace {

using Lines = std::vector<std::string>;

// A string argument travels as its address in a 64-bit word, so the text must outlive the call to
// mirtel_write.
uint64_t str(const char *text) { return reinterpret_cast<uintptr_t>(text); }

// Fractions of a millisecond are dropped: 12 s and 1999999 ns give 12001.
uint64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// The words of each record shown, and the texts of its string arguments
// (their pointers are valid only during the callback).
std::vector<std::vector<uint64_t>> g_records;
// Gets an entry for every record, even one without strings, so that an index here means the same
// record as in g_records.
std::vector<std::vector<std::string>> g_strings;
// Copies the words and texts out, then lets render produce the usual output. The loop follows the
// mask and not the argument count, so a marked argument past the count is collected as well.
int keep_words(const uint64_t *record, void *, char *out, int32_t out_size)
{
    g_records.emplace_back(record, record + MIRTEL_RECORD_WORDS);
    g_strings.emplace_back();
    for (unsigned i = 0; i < MIRTEL_MAX_ARGS; ++i)
        if (MIRTEL_ID_STRING_MASK(record[2]) & (1u << i))
            g_strings.back().push_back(reinterpret_cast<const char *>(record[4 + i]));
    return render(record, nullptr, out, out_size);
}

using MirtelWriteShow = MirtelTest;

TEST_F(MirtelWriteShow, RecordsComeBackOldestFirstWithEveryArgumentKind)
{
    // The five records go from no argument to four, with integers and strings mixed in the fourth.
    // The third checks that all 64 bits survive: render prints its words as signed, hence -7 and
    // -1.
    write("ixo/errors", {{make_id(1, 0, 0), {}},
                         {make_id(2, 1, 0), {42}},
                         {make_id(3, 2, 0), {static_cast<uint64_t>(-7), 0xFFFFFFFFFFFFFFFFu}},
                         {make_id(4, 3, 0b101), {str("first"), 5, str("third")}},
                         {make_id(5, 4, 0b1111), {str("a"), str(""), str("c d"), str("e")}}});
    const Shown shown = show({"ixo/errors"});
    EXPECT_EQ(shown.rc, 0);
    EXPECT_EQ(shown.err, "");
    // The identifier shows its fields in hexadecimal: mask 0b101 and count 3 with number 4 give
    // 0x50300000004.
    EXPECT_EQ(shown.lines, (Lines{"ixo/errors: 0x1", "ixo/errors: 0x100000002 42", "ixo/errors: 0x200000003 -7 -1",
                                  "ixo/errors: 0x50300000004 \"first\" 5 \"third\"",
                                  "ixo/errors: 0xf0400000005 \"a\" \"\" \"c d\" \"e\""}));
}

TEST_F(MirtelWriteShow, RecordWordsHoldTimeSequenceIdentifierAndPid)
{
    // The two clock readings enclose the writes, so each record's time must lie between them, both
    // ends included.
    const uint64_t before = now_ms();
    write("t", {{make_id(1, 1, 0), {10}}, {make_id(2, 1, 0), {20}}});
    const uint64_t after = now_ms();
    // The records are global and outlast a test, so each test that counts them empties them first.
    g_records.clear();
    ASSERT_EQ(show({"t"}, {}, keep_words).rc, 0);
    ASSERT_EQ(g_records.size(), 2u);
    for (uint64_t seq = 0; seq < 2; ++seq) {
        const std::vector<uint64_t> &r = g_records[seq];
        EXPECT_GE(r[0], before);
        EXPECT_LE(r[0], after);
        // Sequence numbers of a new buffer start at 0.
        EXPECT_EQ(r[1], seq);
        EXPECT_EQ(r[2], make_id(static_cast<unsigned>(seq + 1), 1, 0));
        // The test writes from its own process, without a child, so the pid must be its own.
        EXPECT_EQ(r[3], static_cast<uint64_t>(getpid()));
        EXPECT_EQ(r[4], 10 * (seq + 1));
        EXPECT_EQ(r[5], 0u) << "arguments past the count are 0";
    }
}

TEST_F(MirtelWriteShow, StringsAreCutToTheSharedAreaAtCharacterBoundaries)
{
    const std::string long_text(300, 'x');
    const std::string half(150, 'y');
    // Two-byte characters make the limit fall inside one: 199 bytes are left for text, an odd
    // number, so the cut has to step back to 198 bytes, or 99 characters.
    std::string accented;
    for (int i = 0; i < 150; ++i) accented += "\xc3\xa9"; // 300 bytes, 2 per character
    write("cut", {{make_id(1, 1, 1), {str(long_text.c_str())}},
                  {make_id(2, 2, 3), {str(half.c_str()), str(half.c_str())}},
                  {make_id(3, 1, 1), {str(accented.c_str())}},
                  {make_id(4, 3, 0b111), {str(long_text.c_str()), str("b"), str("c")}}});
    const Shown shown = show({"cut"});
    ASSERT_EQ(shown.lines.size(), 4u);
    // MIRTEL_MAX_STRING bytes in all, each string's NUL included.
    EXPECT_EQ(shown.lines[0], "cut: 0x10100000001 \"" + std::string(199, 'x') + "\"");
    // The first string takes 150 bytes and its NUL, 151 of 200. The 49 left hold 48 characters and
    // the second NUL.
    EXPECT_EQ(shown.lines[1], "cut: 0x30200000002 \"" + half + "\" \"" + std::string(48, 'y') + "\"");
    EXPECT_EQ(shown.lines[2], "cut: 0x10100000003 \"" + accented.substr(0, 198) + "\"");
    // The first string uses up the whole area, and the two after it become empty texts instead of
    // making the write fail.
    EXPECT_EQ(shown.lines[3], "cut: 0x70300000004 \"" + std::string(199, 'x') + "\" \"\" \"\"");
}

TEST_F(MirtelWriteShow, NullStringsAndMaskBitsPastTheCountGiveEmptyText)
{
    // The second record has one argument but marks the arguments 1 and 2 as strings. Its array has
    // a single element, so those marks must not be followed as pointers.
    write("n", {{make_id(1, 1, 1), {0}}, {make_id(2, 1, 0b110), {7}}});
    g_records.clear();
    g_strings.clear();
    ASSERT_EQ(show({"n"}, {}, keep_words).rc, 0);
    ASSERT_EQ(g_records.size(), 2u);
    EXPECT_EQ(g_strings[0], std::vector<std::string>{""}) << "a null string pointer is stored as \"\"";
    // The unmarked argument 0 stays an integer although the bits beside it are set.
    EXPECT_EQ(g_records[1][4], 7u);
    EXPECT_EQ(g_strings[1], (std::vector<std::string>{"", ""})) << "a marked argument always gets a text";
}

TEST_F(MirtelWriteShow, RingKeepsTheNewestRecords)
{
    setenv("MIRTEL_SLOTS", "8", 1);
    mirtel_buffer *buffer = nullptr;
    ASSERT_EQ(mirtel_open("ring", &buffer), 0);
    for (uint64_t i = 0; i < 20; ++i) ASSERT_EQ(mirtel_write(buffer, make_id(1, 1, 0), &i), 0);
    mirtel_close(buffer);
    // The reader has to take the slot count from the file; the setting is gone by the time it
    // opens it.
    unsetenv("MIRTEL_SLOTS");
    g_records.clear();
    const Shown shown = show({"ring"}, {}, keep_words);
    ASSERT_EQ(shown.rc, 0);
    ASSERT_EQ(g_records.size(), 8u);
    // 20 records in 8 slots leave the numbers 12 to 19. The sequence and the argument are equal
    // because the loop wrote its own counter.
    for (uint64_t k = 0; k < 8; ++k) {
        EXPECT_EQ(g_records[k][1], 12 + k);
        EXPECT_EQ(g_records[k][4], 12 + k);
    }
}

TEST_F(MirtelWriteShow, SlotCountIsTheFilesNotTheSettingOnceCreated)
{
    setenv("MIRTEL_SLOTS", "4", 1);
    write("fixed", {});
    // Different from the 4 in the file, so the result tells which was used: with 100 slots all ten
    // records would be shown, with 4 only 6 to 9.
    setenv("MIRTEL_SLOTS", "100", 1);
    mirtel_buffer *buffer = nullptr;
    ASSERT_EQ(mirtel_open("fixed", &buffer), 0);
    for (uint64_t i = 0; i < 10; ++i) ASSERT_EQ(mirtel_write(buffer, make_id(1, 1, 0), &i), 0);
    mirtel_close(buffer);
    EXPECT_EQ(show({"fixed"}).lines,
              (Lines{"fixed: 0x100000001 6", "fixed: 0x100000001 7", "fixed: 0x100000001 8", "fixed: 0x100000001 9"}));
}

TEST_F(MirtelWriteShow, RefusedRecordsAreReportedWithTheirIdentifier)
{
    write("r", {{make_id(1, 0, 0), {}}, {kRefusedId, {}}, {make_id(2, 0, 0), {}}});
    const Shown shown = show({"r"});
    // A record the callback refuses is no error of the show, and the records after it still
    // appear.
    EXPECT_EQ(shown.rc, 0);
    EXPECT_EQ(shown.lines, (Lines{"r: 0x1", "r: unknown trace point 0xdead", "r: 0x2"}));
}

TEST_F(MirtelWriteShow, BuffersAreShownInListOrderAndMissingOnesShowNothing)
{
    write("b/one", {{make_id(1, 0, 0), {}}});
    write("b/two", {{make_id(2, 0, 0), {}}});
    // The list order differs from the order of writing. One missing buffer lies in an existing
    // folder and the other in a folder that does not exist; both are passed over without a
    // message.
    const Shown shown = show({"b/two", "b/never", "nofolder/x", "b/one"});
    EXPECT_EQ(shown.rc, 0);
    EXPECT_EQ(shown.err, "");
    EXPECT_EQ(shown.lines, (Lines{"b/two: 0x2", "b/one: 0x1"}));
}

TEST_F(MirtelWriteShow, LastOptionKeepsTheNewestRecordsOfEachBuffer)
{
    mirtel_buffer *buffer = nullptr;
    ASSERT_EQ(mirtel_open("l", &buffer), 0);
    for (uint64_t i = 0; i < 10; ++i) ASSERT_EQ(mirtel_write(buffer, make_id(1, 1, 0), &i), 0);
    mirtel_close(buffer);
    struct Case {
        std::vector<std::string> args;
        Lines lines;
    };
    // The value may be separate, attached as in -L1, or follow grouped letters as in -EL. 0 shows
    // nothing, and a value beyond 32 bits that exceeds the record count shows everything.
    const Case cases[] = {
        {{"-L", "2"}, {"l: 0x100000001 8", "l: 0x100000001 9"}},
        {{"-E", "-L1", "-A"}, {"l: 0x100000001 9"}},
        {{"-EL", "1"}, {"l: 0x100000001 9"}},
        {{"-L", "0"}, {}},
        {{"-L", "99999999999"}, {}}, // all ten, checked by size below
    };
    for (const Case &c : cases) {
        const Shown shown = show({"l"}, c.args);
        EXPECT_EQ(shown.rc, 0) << c.args[0];
        // The row for the large value has an empty list only as a filler, so it is picked out by
        // its argument and compared by size.
        if (c.args.back() == "99999999999")
            EXPECT_EQ(shown.lines.size(), 10u);
        else
            EXPECT_EQ(shown.lines, c.lines) << c.args[0];
    }
}

TEST_F(MirtelWriteShow, BadLastValuesAreRefused)
{
    write("l", {{make_id(1, 0, 0), {}}});
    // Not a number, negative, empty, with trailing text, and too large for 64 bits.
    for (const char *bad : {"x", "-1", "", "3a", "99999999999999999999999"}) {
        const Shown shown = show({"l"}, {"-L", bad});
        EXPECT_EQ(shown.rc, static_cast<int32_t>(MIRTEL_E_INVALID)) << bad;
        EXPECT_NE(shown.err.find("-L"), std::string::npos) << bad;
        // The option is checked before any buffer is shown, so no record comes out ahead of the
        // error.
        EXPECT_TRUE(shown.lines.empty()) << bad;
    }
}

TEST_F(MirtelWriteShow, ParsingLeavesTheCallersGetoptStateAlone)
{
    write("g", {{make_id(1, 0, 0), {}}});
    // A value other than the usual 1 stands for a caller in the middle of its own parsing, and a
    // parser that merely reset it would be noticed.
    optind = 3;
    opterr = 1;
    EXPECT_EQ(show({"g"}, {"-L", "1", "-E"}).lines, (Lines{"g: 0x1"}));
    EXPECT_EQ(optind, 3);
    EXPECT_EQ(opterr, 1);
}

TEST_F(MirtelWriteShow, ParsingStopsAtTheFirstOperandAndKeepsArgvOrder)
{
    mirtel_buffer *buffer = nullptr;
    ASSERT_EQ(mirtel_open("p", &buffer), 0);
    for (uint64_t i = 0; i < 3; ++i) ASSERT_EQ(mirtel_write(buffer, make_id(1, 1, 0), &i), 0);
    mirtel_close(buffer);
    // GNU getopt by default moves operands behind the options and would find the -L here, leaving
    // one line. Three lines mean that parsing ended at "word".
    EXPECT_EQ(show({"p"}, {"word", "-L", "1"}).lines.size(), 3u) << "an -L after an operand is not an option";
}

TEST_F(MirtelWriteShow, ShowRefusesBadArguments)
{
    const char *list[] = {"x", nullptr};
    char arg0[] = "cmd";
    char *argv[] = {arg0, nullptr};
    std::string out, err;
    int32_t rc_flags = 0, rc_decode = 0, rc_list = 0;
    // Calls mirtel_show directly, since the fixture's show passes 0 as the fourth argument and a
    // list that is never null.
    capture(
        [&] {
            rc_flags = mirtel_show(1, argv, "EIA", 1, render, list);
            rc_decode = mirtel_show(1, argv, "EIA", 0, nullptr, list);
            rc_list = mirtel_show(1, argv, "EIA", 0, render, nullptr);
        },
        out, err);
    // Compared after the capture has ended, as a failure message printed inside it would go to the
    // capture file. The codes start at 0, so a call that did not set its own would fail here.
    for (int32_t rc : {rc_flags, rc_decode, rc_list}) EXPECT_EQ(rc, static_cast<int32_t>(MIRTEL_E_INVALID));
    EXPECT_NE(err.find(plok_strerror(static_cast<int32_t>(MIRTEL_E_INVALID))), std::string::npos);
}

TEST_F(MirtelWriteShow, WriteAndOpenRefuseBadArguments)
{
    mirtel_buffer *buffer = nullptr;
    EXPECT_EQ(mirtel_open("w", nullptr), static_cast<int32_t>(MIRTEL_E_INVALID));
    ASSERT_EQ(mirtel_open("w", &buffer), 0);
    // Five words are really there, so a count of 5 is refused for exceeding the limit and not for
    // a short array.
    const uint64_t args[5] = {};
    EXPECT_EQ(mirtel_write(buffer, make_id(1, 5, 0), args), static_cast<int32_t>(MIRTEL_E_INVALID));
    EXPECT_EQ(mirtel_write(buffer, make_id(1, 1, 0), nullptr), static_cast<int32_t>(MIRTEL_E_INVALID));
    EXPECT_EQ(mirtel_write(nullptr, make_id(1, 0, 0), nullptr), static_cast<int32_t>(MIRTEL_E_INVALID));
    EXPECT_EQ(mirtel_write(buffer, make_id(1, 0, 0), nullptr), 0) << "no arguments need no array";
    mirtel_close(buffer);
    mirtel_close(nullptr);
    // Only the one accepted write left a record; the refused ones used no visible place in the
    // buffer.
    EXPECT_EQ(show({"w"}).lines, (Lines{"w: 0x1"}));
}

TEST_F(MirtelWriteShow, NoFolderSettingIsAnError)
{
    const char *home = getenv("HOME");
    // A copy, because the pointer from getenv may no longer be valid once the variable is removed.
    const std::string saved_home = home ? home : "";
    // All three have to be absent for the error to come up, as any one of them could supply a
    // folder.
    unsetenv("MIRTEL_DIR");
    unsetenv("XDG_STATE_HOME");
    unsetenv("HOME");
    mirtel_buffer *buffer = nullptr;
    EXPECT_EQ(mirtel_open("x", &buffer), static_cast<int32_t>(MIRTEL_E_NO_FOLDER));
    EXPECT_EQ(buffer, nullptr);
    // The environment belongs to the whole test process, so later tests would otherwise run
    // without HOME.
    if (home) setenv("HOME", saved_home.c_str(), 1);
}

// In getopt notation the colon says that -L takes a value. The command's letters, such as "EIA",
// are passed to mirtel_show separately.
TEST_F(MirtelWriteShow, OptionLettersAreTheLibrarysOwn) { EXPECT_STREQ(mirtel_options(0, nullptr), "L:"); }

} // namespace
} // namespace mirtel_test

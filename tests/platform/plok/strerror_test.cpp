/* plok_strerror as programs see it, with the error tables this build makes:
 * a table of codes and their texts (platform codes, the detection service's
 * table, unknown codes), the generic text kept per thread, and the tables'
 * loading on first use from several threads at once. */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plok.h"

namespace {

// The code is unsigned because PLOK_CODE values have bit 31 set; the cast to int32_t happens at
// the call.
struct Text {
    uint32_t code;
    const char *text;
};

class CodeText : public testing::TestWithParam<Text> {};

// Test names must be unique within a suite and made of letters, digits or underscores, which the
// texts are not. The code in hex fits, for example x9ede0004, but listing one code twice in a
// suite would clash.
std::string code_name(const testing::TestParamInfo<Text> &i)
{
    char name[16];
    // The name takes 9 characters and a terminating NUL, within the 16 bytes.
    std::snprintf(name, sizeof name, "x%08x", i.param.code);
    return name;
}

TEST_P(CodeText, Matches) { EXPECT_STREQ(plok_strerror(static_cast<int32_t>(GetParam().code)), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Platform, CodeText,
    testing::Values(Text{0, "Success"}, Text{QUARN_E_LIBRARY_ABSENT, "System database library not installed"},
                    Text{QUARN_E_NO_DATABASE, "System database file does not exist"},
                    Text{QUARN_E_BUSY, "System database stayed locked longer than the wait allows"},
                    Text{QUARN_E_NOT_FOUND, "No such item in the system database"},
                    Text{QUARN_E_TOO_LARGE, "Item or name too large for the system database"},
                    Text{QOB_E_INVALID, "Invalid argument to the record codec"},
                    Text{QOB_E_BAD_SCHEMA, "Record descriptor texts and layout do not agree"},
                    Text{QOB_E_BAD_JSON, "JSON form of a record is malformed or does not fit its record type"}),
    code_name);

// A module's code 0 is not the plain 0 of the platform rows: PLOK_CODE(7902, 0) is 0x9ede0000,
// since 7902 is 0x1ede and bit 31 is added. Its "Success" therefore needs an entry of its own.
INSTANTIATE_TEST_SUITE_P(
    IxoTable, CodeText,
    testing::Values(Text{PLOK_CODE(7902, 0), "Success"},
                    Text{PLOK_CODE(7902, 1), "An invalid argument (perhaps a NULL pointer) was passed"},
                    Text{PLOK_CODE(7902, 2), "Not enough memory was available to complete the operation"},
                    Text{PLOK_CODE(7902, 3), "INTERNAL ERROR"},
                    Text{PLOK_CODE(7902, 4), "Requested entity was not found"},
                    Text{PLOK_CODE(7902, 5), "Requested operation was not supported"},
                    Text{PLOK_CODE(7902, 6), "Requested module is not Initialised yet"}),
    code_name);

// The generic text splits the value: bits 16 to 30 are the module and the low 16 bits the code, so
// 0x8081c2ff gives 0x81 = 129 and 0xc2ff = 49919. Code 7 is one past the last entry tested for
// module 7902. In 0x1ede0004 the module and code are ones the table knows, yet without bit 31 the
// value must not be looked up there.
INSTANTIATE_TEST_SUITE_P(Unknown, CodeText,
                         testing::Values(Text{PLOK_CODE(7902, 7), "Unknown error 0x9ede0007 (module 7902, code 7)"},
                                         Text{0x8081C2FFu, "Unknown error 0x8081c2ff (module 129, code 49919)"},
                                         Text{0x8081C300u, "Unknown error 0x8081c300 (module 129, code 49920)"},
                                         Text{PLOK_CODE(1, 0), "Unknown error 0x80010000 (module 1, code 0)"},
                                         Text{5, "Unknown error 0x00000005 (module 0, code 5)"},
                                         Text{0x1EDE0004u,
                                              "Unknown error 0x1ede0004 (module 7902, code 4)"}, // bit 31 clear
                                         Text{0xFFFFFFFFu, "Unknown error 0xffffffff (module 32767, code 65535)"}),
                         code_name);

// Every platform code in plok.h has a text of its own.
TEST(PlatformCodes, EachHasItsOwnText)
{
    // The list is kept by hand: a code added to plok.h is checked only once it is added here too.
    const uint32_t codes[] = {
        QUARN_E_LIBRARY_ABSENT, QUARN_E_INVALID,   QUARN_E_NO_DATABASE, QUARN_E_UNREADABLE, QUARN_E_BUSY,
        QUARN_E_NOT_FOUND,      QUARN_E_NO_MEMORY, QUARN_E_READ_ONLY,   QUARN_E_IO,         QUARN_E_TOO_LARGE,
        QOB_E_INVALID,          QOB_E_TRUNCATED,   QOB_E_NOT_A_RECORD,  QOB_E_WRONG_TYPE,   QOB_E_WRONG_VERSION,
        QOB_E_BAD_VALUE,        QOB_E_TRAILING,    QOB_E_NO_MEMORY,     QOB_E_BAD_SCHEMA,   QOB_E_BAD_JSON};
    std::set<std::string> texts;
    for (uint32_t c : codes) {
        std::string t = plok_strerror(static_cast<int32_t>(c));
        // With a start position of 0, rfind matches only at the beginning of the text, so npos
        // means it is not the generic one.
        EXPECT_EQ(t.rfind("Unknown error", 0), std::string::npos) << std::hex << c;
        // The set drops duplicates, so two codes sharing a text leave it smaller than the array
        // and fail the size check below.
        texts.insert(t);
    }
    EXPECT_EQ(texts.size(), std::size(codes));
}

// A generic text stays the caller's until its thread calls again, whatever
// other threads ask meanwhile.
TEST(UnknownText, IsKeptPerThread)
{
    // The pointer is kept as returned, not copied into a string. A copy would hide another thread
    // overwriting the text.
    const char *mine = plok_strerror(static_cast<int32_t>(PLOK_CODE(1, 1)));
    std::string other;
    std::thread t([&] {
        // Assigning to a string copies each text before the next call replaces it, and keeps the
        // last one after the thread has ended. The last i is 999, or 0x3e7, hence 0x800203e7
        // below.
        for (int i = 0; i < 1000; ++i) other = plok_strerror(static_cast<int32_t>(PLOK_CODE(2, i)));
    });
    // Joining first makes it well defined to read other, which the thread writes without a lock.
    t.join();
    EXPECT_STREQ(mine, "Unknown error 0x80010001 (module 1, code 1)");
    EXPECT_EQ(other, "Unknown error 0x800203e7 (module 2, code 999)");
}

// The first lookups of a process, from several threads at once, all see
// the loaded tables.
TEST(RegisteredTables, FirstUseFromManyThreads)
{
    // The race on loading needs a process in which no earlier lookup has loaded the tables, so
    // this test shows most when it is run by itself.
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // Each mismatch adds 1 to the atomic counter, and the main thread asserts once at the
            // end. The 8 threads make 1600 lookups between them, and a thread that saw tables half
            // loaded would get the generic text and be counted.
            for (int i = 0; i < 200; ++i)
                wrong += std::string(plok_strerror(static_cast<int32_t>(PLOK_CODE(7902, 4)))) !=
                         "Requested entity was not found";
        });
    // Every thread must be joined before the vector is destroyed, since destroying a joinable
    // std::thread ends the process. It also makes the count final.
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace

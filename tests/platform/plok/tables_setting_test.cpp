/* The PLOK_TABLES setting. It is read once per process, so each row runs in
 * a child process that sets it, asks for texts and writes them back through a
 * pipe. Rows mix the fixture tables of module 4242 with a missing file, a
 * file that is not a library and a library without plok_data: those are
 * skipped without harm, a malformed table is refused whole, and of two
 * tables for one module the first listed wins. */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "plok.h"

namespace {

const std::string kFixtures = PLOK_FIXTURE_DIR;
const std::string kFirst = kFixtures + "/libplok_fixture_first.so";
const std::string kSecond = kFixtures + "/libplok_fixture_second.so";
const std::string kUnsorted = kFixtures + "/libplok_fixture_unsorted.so";

// The texts of PLOK_CODE(4242, 1) and PLOK_CODE(7902, 4), "|"-joined, in a
// child whose PLOK_TABLES is tables (unset when null).
std::string texts_in_child(const char *tables)
{
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (tables != nullptr)
            setenv("PLOK_TABLES", tables, 1);
        else
            unsetenv("PLOK_TABLES");
        // One call at a time: a generic text lives only until the next call.
        std::string out = plok_strerror(static_cast<int32_t>(PLOK_CODE(4242, 1)));
        out += "|";
        out += plok_strerror(static_cast<int32_t>(PLOK_CODE(7902, 4)));
        ssize_t w = write(fds[1], out.data(), out.size());
        _exit(w == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed with status " + std::to_string(status);
    return got;
}

const std::string kNo4242 = "Unknown error 0x90920001 (module 4242, code 1)";
const std::string kNoIxo = "Unknown error 0x9ede0004 (module 7902, code 4)";
const std::string kIxo = "Requested entity was not found";

struct SettingCase {
    const char *name;
    std::string tables; // "<unset>" leaves the setting out
    std::string expect;
};

class TablesSetting : public testing::TestWithParam<SettingCase> {};

TEST_P(TablesSetting, GivesTexts)
{
    const SettingCase &c = GetParam();
    EXPECT_EQ(texts_in_child(c.tables == "<unset>" ? nullptr : c.tables.c_str()), c.expect);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TablesSetting,
    testing::Values(SettingCase{"unset_reads_the_build_tables", "<unset>", kNo4242 + "|" + kIxo},
                    SettingCase{"empty_reads_none", "", kNo4242 + "|" + kNoIxo},
                    SettingCase{"fixture_alone", kFirst, "first one|" + kNoIxo},
                    SettingCase{"missing_file_skipped", "/nonexistent/libnothing.so:" + kFirst, "first one|" + kNoIxo},
                    SettingCase{"missing_file_alone", "/nonexistent/libnothing.so", kNo4242 + "|" + kNoIxo},
                    SettingCase{"not_a_library_skipped", std::string(PLOK_GARBAGE_FILE) + ":" + kFirst,
                                "first one|" + kNoIxo},
                    SettingCase{"library_without_table_skipped", std::string(PLOK_NO_TABLE_LIBRARY) + ":" + kFirst,
                                "first one|" + kNoIxo},
                    SettingCase{"empty_entries_skipped", "::" + kFirst + "::", "first one|" + kNoIxo},
                    SettingCase{"malformed_table_refused", kUnsorted, kNo4242 + "|" + kNoIxo},
                    SettingCase{"malformed_then_valid", kUnsorted + ":" + kSecond, "second one|" + kNoIxo},
                    SettingCase{"first_of_one_module_wins", kFirst + ":" + kSecond, "first one|" + kNoIxo},
                    SettingCase{"order_decides", kSecond + ":" + kFirst, "second one|" + kNoIxo},
                    SettingCase{"with_the_ixo_table", kFirst + ":" + PLOK_IXO_TABLE, "first one|" + kIxo}),
    [](const testing::TestParamInfo<SettingCase> &i) { return std::string(i.param.name); });

} // namespace

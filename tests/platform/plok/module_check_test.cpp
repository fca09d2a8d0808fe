/* The checks a module record passes before plok uses it: one valid record,
 * then each row breaks exactly one thing about it. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registry.h"

namespace {

// The codes rise with a gap before 7. That lets a row change one entry without disturbing the
// rest: setting e[2].code to 65536 keeps the order 0, 1, 65536, so only the 16-bit range is
// broken.
const plok_entry kEntries[] = {{0, "zero"}, {1, "one"}, {7, "seven"}};

// Each call builds a fresh record, so one row's edits can't reach the next. All records share
// kEntries, which is const; edits to entries go to a copy.
plok_module valid() { return plok_module{2, "TEST", 4242, 3, kEntries, 1, 1, 0}; }

struct Defect {
    const char *name;
    // The lambdas in the table capture nothing, so they convert to this plain function pointer. A
    // row may change the record, the entries or both.
    void (*apply)(plok_module &m, std::vector<plok_entry> &entries);
};

class ModuleDefect : public testing::TestWithParam<Defect> {};

TEST(ModuleCheck, ValidRecordPasses)
{
    EXPECT_TRUE(plok::module_is_valid(valid()));
    plok_module single = valid();
    single.count = 1; // the table may hold more than count says; only count is read
    EXPECT_TRUE(plok::module_is_valid(single));
}

TEST_P(ModuleDefect, IsRefused)
{
    plok_module m = valid();
    std::vector<plok_entry> entries(std::begin(kEntries), std::end(kEntries));
    GetParam().apply(m, entries);
    // A row that set its own table pointer, such as null_table, must keep it; without this test
    // the copy would replace the null.
    if (m.table == kEntries) // rows that edit entries point the record at the copy
        m.table = entries.data();
    EXPECT_FALSE(plok::module_is_valid(m));
}

// Limits are probed just past their edge: 0x8000 is one above the largest 15-bit module, 32767,
// and 65537 exceeds the 65536 codes that 16 bits can hold. That row still has three entries, so
// count has to be refused before the table is walked. Setting e[1].code to 9 gives 0, 9, 7;
// setting it to 0 gives 0, 0, 7.
INSTANTIATE_TEST_SUITE_P(
    Table, ModuleDefect,
    testing::Values(Defect{"format_1", [](plok_module &m, auto &) { m.format = 1; }},
                    Defect{"format_3", [](plok_module &m, auto &) { m.format = 3; }},
                    Defect{"null_name", [](plok_module &m, auto &) { m.name = nullptr; }},
                    Defect{"null_table", [](plok_module &m, auto &) { m.table = nullptr; }},
                    Defect{"module_zero", [](plok_module &m, auto &) { m.number = 0; }},
                    Defect{"module_is_the_platform", [](plok_module &m, auto &) { m.number = PLOK_MODULE_PLATFORM; }},
                    Defect{"module_beyond_15_bits", [](plok_module &m, auto &) { m.number = 0x8000; }},
                    Defect{"count_zero", [](plok_module &m, auto &) { m.count = 0; }},
                    Defect{"count_beyond_code_space", [](plok_module &m, auto &) { m.count = 65537; }},
                    Defect{"code_beyond_16_bits", [](plok_module &, auto &e) { e[2].code = 65536; }},
                    Defect{"null_message", [](plok_module &, auto &e) { e[1].message = nullptr; }},
                    Defect{"codes_out_of_order", [](plok_module &, auto &e) { e[1].code = 9; }},
                    Defect{"code_repeated", [](plok_module &, auto &e) { e[1].code = 0; }}),
    [](const testing::TestParamInfo<Defect> &i) { return std::string(i.param.name); });

} // namespace

/* libixo_errors loaded as plok loads it, with dlopen: both symbols are there,
 * the module record holds the agreed values, the count matches the table, and
 * entry k holds code k with the agreed text. */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/plok/plok.h"

namespace {

const char *const kTexts[] = {
    "Success",
    "An invalid argument (perhaps a NULL pointer) was passed",
    "Not enough memory was available to complete the operation",
    "INTERNAL ERROR",
    "Requested entity was not found",
    "Requested operation was not supported",
    "Requested module is not Initialised yet",
};

class IxoErrors : public testing::Test {
  protected:
    void SetUp() override
    {
        handle_ = dlopen(IXO_ERRORS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
    }
    void TearDown() override
    {
        if (handle_ != nullptr) dlclose(handle_);
    }
    template <typename T> const T *symbol(const char *name) { return static_cast<const T *>(dlsym(handle_, name)); }
    void *handle_ = nullptr;
};

TEST_F(IxoErrors, ModuleRecord)
{
    const auto *m = symbol<plok_module>("plok_data");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->format, 2u);
    ASSERT_NE(m->name, nullptr);
    EXPECT_STREQ(m->name, "IXO");
    EXPECT_EQ(m->number, 7902u);
    EXPECT_EQ(m->count, 7u);
    EXPECT_EQ(m->table, symbol<plok_entry>("ixo_plok_info"));
    EXPECT_EQ(m->major, 1u);
    EXPECT_EQ(m->minor, 1u);
    EXPECT_EQ(m->reserved, 0u);
}

TEST_F(IxoErrors, EntryKHoldsCodeK)
{
    const auto *m = symbol<plok_module>("plok_data");
    const auto *table = symbol<plok_entry>("ixo_plok_info");
    ASSERT_NE(m, nullptr);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(m->count, std::size(kTexts));
    for (uint32_t k = 0; k < m->count; ++k) {
        EXPECT_EQ(table[k].code, k);
        ASSERT_NE(table[k].message, nullptr);
        EXPECT_STREQ(table[k].message, kTexts[k]) << "entry " << k;
    }
}

// The layout plok reads: 8-byte code slots and the members of the module
// record at their natural offsets.
TEST(IxoErrorsLayout, MatchesTheRecordPlokReads)
{
    EXPECT_EQ(sizeof(plok_entry), 16u);
    EXPECT_EQ(offsetof(plok_module, name), 8u);
    EXPECT_EQ(offsetof(plok_module, number), 16u);
    EXPECT_EQ(offsetof(plok_module, count), 20u);
    EXPECT_EQ(offsetof(plok_module, table), 24u);
    EXPECT_EQ(offsetof(plok_module, major), 32u);
    EXPECT_EQ(offsetof(plok_module, minor), 36u);
    EXPECT_EQ(offsetof(plok_module, reserved), 40u);
    EXPECT_EQ(sizeof(plok_module), 48u);
}

} // namespace

// Encoding-path records: creation on touch, the limit check, iteration order
// (bucket order of the text hash) and the history text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_failure.h"
#include "engine_fixtures.h"

namespace {

using ixotest::add_feature;
using ixotest::new_ctx;

TEST(EncPath, TouchCreatesOneRecordPerPath)
{
    auto ctx = new_ctx();
    fstore *s = ctx->store;
    EXPECT_EQ(ixo_encpath_number(ctx.get()), 0u);
    epdata *ep = ixo_feature_store_touch_encpath_data(s, "data-model:system/stats");
    ASSERT_NE(ep, nullptr);
    EXPECT_EQ(ep->features, 0u);
    // The largest 32-bit value, which leaves the path without a limit of its own. 0 would be the
    // opposite and switch the path off.
    EXPECT_EQ(ep->features_limit, 4294967295u);
    EXPECT_EQ(ep->last_changes, 0u);
    // The same text at another address: the lookup must compare contents, as a comparison of
    // pointers would create a second record.
    std::string again = "data-model:system/stats";
    EXPECT_EQ(ixo_feature_store_touch_encpath_data(s, again.c_str()), ep);
    EXPECT_EQ(ixo_encpath_number(ctx.get()), 1u);
    EXPECT_EQ(ixo_feature_store_get_encpath_data(s, again.c_str()), ep);
    // The key is the store's interned copy.
    EXPECT_EQ(ixo_feature_store_strings_count(s), 1u);
    EXPECT_EQ(ixotest::encpaths_in_order(s), std::vector<std::string>{"data-model:system/stats"});
}

TEST(EncPath, GetOfAnUnknownPathAddsNothing)
{
    auto ctx = new_ctx();
    // Unlike touching, getting must not intern the text it is asked about; otherwise queries for
    // unknown paths would make the store grow.
    EXPECT_EQ(ixo_feature_store_get_encpath_data(ctx->store, "unknown"), nullptr);
    EXPECT_EQ(ixo_encpath_number(ctx.get()), 0u);
    EXPECT_EQ(ixo_feature_store_strings_count(ctx->store), 0u);
    EXPECT_EQ(ixo_feature_store_get_encpath_data(ctx->store, nullptr), nullptr);
    // Touching null gives null, the same result as running out of memory.
    EXPECT_EQ(ixo_feature_store_touch_encpath_data(ctx->store, nullptr), nullptr);
    EXPECT_EQ(ixo_encpath_number(nullptr), 0u);
}

TEST(EncPath, IterationFollowsBucketOrder)
{
    // "a" and "b" hash to buckets 1 and 2 of the initial four.
    auto ctx = new_ctx();
    // Touched in reverse, so that iteration in order of insertion would give "b", "a" and fail.
    ixo_feature_store_touch_encpath_data(ctx->store, "b");
    ixo_feature_store_touch_encpath_data(ctx->store, "a");
    EXPECT_EQ(ixotest::encpaths_in_order(ctx->store), (std::vector<std::string>{"a", "b"}));
}

TEST(EncPath, IterationVisitsEveryPathOnceAndMayChangeRecords)
{
    auto ctx = new_ctx();
    for (int i = 0; i < 100; ++i)
        ixo_feature_store_touch_encpath_data(ctx->store, ("path/" + std::to_string(i)).c_str());
    // The callback gets the record itself, not a copy, so its writes last. It returns 1 each time,
    // and the lookups below show that all 100 records were still reached.
    ixo_encpath_stats_iterate(ctx->store, nullptr, [](void *, const char *, epdata *ep) noexcept {
        ep->last_changes = 0xABCD;
        return 1; // ignored
    });
    std::vector<std::string> seen = ixotest::encpaths_in_order(ctx->store);
    EXPECT_EQ(seen.size(), 100u);
    // Bucket order is not the order of the names, and std::unique only finds duplicates that are
    // neighbours, so the names are sorted first.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(ixo_feature_store_get_encpath_data(ctx->store, ("path/" + std::to_string(i)).c_str())->last_changes,
                  0xABCD);
    // With a null store the callback is not reached, so it may be null as well.
    ixo_encpath_stats_iterate(nullptr, nullptr, nullptr);
}

TEST(EncPath, TouchFailureLeavesNoRecord)
{
    auto ctx = new_ctx();
    {
        ixotest::FailingAllocations fail(1, 0);
        EXPECT_EQ(ixo_feature_store_touch_encpath_data(ctx->store, "P"), nullptr);
    }
    EXPECT_EQ(ixo_encpath_number(ctx.get()), 0u);
    // Touching the same path again must work. A key left behind by the failed attempt would make
    // it look present without a usable record.
    EXPECT_NE(ixo_feature_store_touch_encpath_data(ctx->store, "P"), nullptr);
    EXPECT_EQ(ixo_encpath_number(ctx.get()), 1u);
}

TEST(EncPath, LimitCheck)
{
    auto ctx = new_ctx();
    epdata ep{};
    ep.features_limit = IXO_EPDATA_NO_LIMIT;
    // One row sets up both bounds of the context and both numbers of the record. null_record
    // passes no record at all, and then only the bound of the store counts.
    struct Case {
        const char *what;
        uint64_t max_features;
        uint64_t per_path;
        uint32_t features;
        uint32_t limit;
        bool null_record;
        int expected;
    };
    // The store holds one feature throughout.
    ASSERT_EQ(add_feature(ctx->store, "P", "l", 1), 0);
    // A bound is reached at equality. The store holds 1 feature, so a maximum of 1 refuses and 2
    // allows. A path with 3 features is refused at 3 and allowed at 4, and its own limit works the
    // same way: 2 features at a limit of 2 are refused. One bound reached is enough to refuse.
    const Case cases[] = {
        {"room everywhere", 10, 10, 3, IXO_EPDATA_NO_LIMIT, false, 0},
        {"store at its bound", 1, 10, 0, IXO_EPDATA_NO_LIMIT, false, 1},
        {"store at its bound, no record", 1, 10, 0, 0, true, 1},
        {"store below its bound, no record", 2, 10, 0, 0, true, 0},
        {"path at the per-path bound", 10, 3, 3, IXO_EPDATA_NO_LIMIT, false, 1},
        {"path below the per-path bound", 10, 4, 3, IXO_EPDATA_NO_LIMIT, false, 0},
        {"path at its own limit", 10, 10, 2, 2, false, 1},
        {"path switched off", 10, 10, 0, 0, false, 1},
        {"bounds lifted by a negative setting", UINT64_MAX, UINT64_MAX, 5000, IXO_EPDATA_NO_LIMIT, false, 0},
    };
    for (const Case &c : cases) {
        // Written straight into the settings so that the full 64-bit range can be used; UINT64_MAX
        // is what ixo_configure stores for -1.
        ctx->settings.max_features = c.max_features;
        ctx->settings.max_features_per_path = c.per_path;
        ep.features = c.features;
        ep.features_limit = c.limit;
        EXPECT_EQ(ixo_check_epdata_limits(ctx.get(), c.null_record ? nullptr : &ep), c.expected) << c.what;
    }
}

TEST(EncPath, LimitCheckWithMaxFeaturesZeroAndAnEmptyStore)
{
    auto ctx = new_ctx();
    epdata ep{0, IXO_EPDATA_NO_LIMIT, 0};
    EXPECT_EQ(ixo_check_epdata_limits(ctx.get(), &ep), 0);
    ep.features_limit = 0; // switched off: even an empty store makes no feature for it
    EXPECT_EQ(ixo_check_epdata_limits(ctx.get(), &ep), 1);
    // With a maximum of 0 the empty store is already at its bound, since 0 features reach 0. This
    // holds with or without a record.
    ctx->settings.max_features = 0;
    EXPECT_EQ(ixo_check_epdata_limits(ctx.get(), nullptr), 1);
    ep.features_limit = IXO_EPDATA_NO_LIMIT;
    EXPECT_EQ(ixo_check_epdata_limits(ctx.get(), &ep), 1);
    // Without a context nothing may be created.
    EXPECT_EQ(ixo_check_epdata_limits(nullptr, &ep), 1);
}

// The lowest bit is printed first, so the text runs opposite to the usual way of writing a number.
// 0x0006 has bits 1 and 2 set and gives an underscore, two X and 13 underscores.
TEST(EncPath, HistoryText)
{
    const struct {
        uint16_t history;
        const char *text;
    } cases[] = {
        {0x0000, "________________"}, {0x0001, "X_______________"}, {0x8000, "_______________X"},
        {0xFFFF, "XXXXXXXXXXXXXXXX"}, {0x8001, "X______________X"}, {0x0006, "_XX_____________"},
    };
    for (const auto &c : cases) {
        // 16 marks and the terminator. The function has to write all 17 characters, as a question
        // mark left from the fill would show in the comparison.
        char out[17];
        std::memset(out, '?', sizeof out);
        ixo_format_u16_last_changes_bitset(c.history, out);
        EXPECT_STREQ(out, c.text) << std::hex << c.history;
    }
}

} // namespace

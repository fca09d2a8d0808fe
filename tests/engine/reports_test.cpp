// The two operator reports, checked line for line.
#include <gtest/gtest.h>

#include <string>

#include "engine_fixtures.h"
#include "test_messages.h"

namespace {

using ixotest::add_feature;
using ixotest::capture_stdout;
using ixotest::new_ctx;

// The whole output is compared as one string, so the order of the lines, their labels and the
// final newline are fixed along with the zeros.
TEST(StatsReport, NewContextPrintsZeros)
{
    auto ctx = new_ctx();
    EXPECT_EQ(capture_stdout([&] { ixo_print_stats(ctx.get()); }), "total messages processed(ctx): 0\n"
                                                                   "rounds: 0\n"
                                                                   "replaced_fstore: 0\n"
                                                                   "internal_errors: 0\n"
                                                                   "unnamed_fields: 0\n"
                                                                   "feature_timeout: 0\n"
                                                                   "encpath_autoremove: 0\n"
                                                                   "unknown_structures: 0\n"
                                                                   "total features: 0\n"
                                                                   "total interned strings: 0\n");
}

// The counters hold values that differ from one another, so a line that printed its neighbour's
// counter would fail the comparison.
TEST(StatsReport, EachLineShowsItsOwnCounterAsLow32Bits)
{
    auto ctx = new_ctx();
    // Bit 32 is cut off when the counter is printed: 4294967301 appears as 5.
    ctx->messages_decoded = (1ull << 32) + 5;
    ctx->rounds = 2;
    ctx->fstore_replaced = 3;
    ctx->internal_errors = 4;
    ctx->unnamed_fields = 6;
    ctx->feature_timeout = 7;
    ctx->encpath_autoremove = 8;
    // All 32 low bits set must print as 4294967295, not as -1, so these counters are shown
    // unsigned.
    ctx->unknown_structures = 0xFFFFFFFFull;
    ctx->settings.feature_timeout = 999; // the setting is not what the report shows
    // This one feature brings four distinct texts into the store, "P", "l", "k" and "v", which
    // gives the 4 in the last line of the report.
    ASSERT_EQ(add_feature(ctx->store, "P", "l", 1, {ixotest::key_entry("k"), ixotest::value_entry("v")}), 0);
    EXPECT_EQ(capture_stdout([&] { ixo_print_stats(ctx.get()); }), "total messages processed(ctx): 5\n"
                                                                   "rounds: 2\n"
                                                                   "replaced_fstore: 3\n"
                                                                   "internal_errors: 4\n"
                                                                   "unnamed_fields: 6\n"
                                                                   "feature_timeout: 7\n"
                                                                   "encpath_autoremove: 8\n"
                                                                   "unknown_structures: 4294967295\n"
                                                                   "total features: 1\n"
                                                                   "total interned strings: 4\n");
}

// A null context gets a line of its own here, while the encoding path report prints nothing at all
// for it.
TEST(StatsReport, NullContext)
{
    EXPECT_EQ(capture_stdout([] { ixo_print_stats(nullptr); }), "NULL!\n");
}

TEST(EncPathReport, EmptyStoreAndNullContext)
{
    auto ctx = new_ctx();
    EXPECT_EQ(capture_stdout([&] { ixo_print_encpath_stats(ctx.get()); }), "total encoding paths: 0\n");
    EXPECT_EQ(capture_stdout([] { ixo_print_encpath_stats(nullptr); }), "");
}

TEST(EncPathReport, OneBlockPerPathInBucketOrder)
{
    auto ctx = new_ctx();
    // Three features share path "b", so its block shows 3. Creating the path through a feature
    // also sets bit 0 of its history, the single X at the left.
    for (int i = 0; i < 3; ++i) ASSERT_GE(add_feature(ctx->store, "b", "l" + std::to_string(i), i), 0);
    // Touching creates a record without features. 0x8002 has bits 1 and 15 set, and the report
    // prints bit 0 first, so the X marks stand in the second and the sixteenth column. Although
    // "a" is added after "b", it is printed first, because the order is that of the buckets.
    ixo_feature_store_touch_encpath_data(ctx->store, "a")->last_changes = 0x8002;
    const std::string before = capture_stdout([&] { ixo_print_encpath_stats(ctx.get()); });
    EXPECT_EQ(before, "total encoding paths: 2\n"
                      "  a\n"
                      "    features: 0\n"
                      "    last_changes(X/_): _X_____________X\n"
                      "  b\n"
                      "    features: 3\n"
                      "    last_changes(X/_): X_______________\n");
    // Printing changes nothing.
    EXPECT_EQ(capture_stdout([&] { ixo_print_encpath_stats(ctx.get()); }), before);
}

TEST(EncPathReport, FeatureCountPrintsSigned)
{
    auto ctx = new_ctx();
    // The count is an unsigned field but is printed signed, so 0xFFFFFFFF appears as -1. The
    // history line is blank because touching a path, unlike adding a feature to it, sets no
    // history bit.
    ixo_feature_store_touch_encpath_data(ctx->store, "p")->features = 0xFFFFFFFFu;
    EXPECT_EQ(capture_stdout([&] { ixo_print_encpath_stats(ctx.get()); }), "total encoding paths: 1\n"
                                                                           "  p\n"
                                                                           "    features: -1\n"
                                                                           "    last_changes(X/_): ________________\n");
}

} // namespace

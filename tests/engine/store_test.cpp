// The feature store: construction, array reservation, and string interning,
// including what each of them leaves behind when memory runs out.
#include <gtest/gtest.h>

#include <string>

#include "alloc_failure.h"
#include "engine_fixtures.h"
#include "test_messages.h"

namespace {

using ixotest::capture_stdout;
using ixotest::FailingAllocations;
using ixotest::new_store;
using ixotest::StorePtr;

// A fresh store already has arrays for 16 features, all zeroed. Its generation starts at 5381, and
// its arena has a block size but no block yet.
TEST(Store, NewStoreIsEmpty)
{
    StorePtr s = new_store();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->size, 0u);
    EXPECT_EQ(s->capacity, 16u);
    EXPECT_EQ(s->generation, 5381u);
    EXPECT_EQ(ixo_feature_store_strings_count(s.get()), 0u);
    EXPECT_EQ(s->arena.block_size, 262080u);
    EXPECT_EQ(s->arena.head, nullptr);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(s->features[i], nullptr);
        EXPECT_EQ(s->values[i], 0u);
        EXPECT_EQ(s->timestamps[i], 0u);
    }
}

TEST(Store, DeleteAcceptsNull) { ixo_feature_store_delete(nullptr); }

// A request at or below the current capacity succeeds without doing anything: after growing to
// 16384, asking for 100 returns 0 and leaves 16384.
TEST(Store, ReserveNeverShrinks)
{
    StorePtr s = new_store();
    EXPECT_EQ(feature_store_reserve(s.get(), 0), 0);
    EXPECT_EQ(s->capacity, 16u);
    EXPECT_EQ(feature_store_reserve(s.get(), 16384), 0);
    EXPECT_EQ(s->capacity, 16384u);
    EXPECT_EQ(feature_store_reserve(s.get(), 100), 0);
    EXPECT_EQ(s->capacity, 16384u);
}

TEST(Store, ReserveKeepsTheEntriesInUse)
{
    StorePtr s = new_store();
    for (uint64_t i = 0; i < 3; ++i) {
        ASSERT_EQ(ixotest::add_feature(s.get(), "P", "l" + std::to_string(i), 100 + i), static_cast<int32_t>(i));
        // The factors 10 and 20 keep values and timestamps apart, so mixed-up arrays would be
        // noticed.
        s->values[i] = 10 * i;
        s->timestamps[i] = 20 * i;
    }
    // Growing may move the array of pointers but not the records they point to, so a feature_hkey
    // address taken earlier must still match afterwards.
    feature_hkey *first = s->features[0];
    ASSERT_EQ(feature_store_reserve(s.get(), 1000), 0);
    EXPECT_EQ(s->features[0], first);
    for (uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(s->values[i], 10 * i);
        EXPECT_EQ(s->timestamps[i], 20 * i);
    }
}

TEST(Store, ReserveFailureKeepsTheOldCapacityAndTheStoreUsable)
{
    StorePtr s = new_store();
    ASSERT_EQ(ixotest::add_feature(s.get(), "P", "l", 1), 0);
    s->values[0] = 42;
    // Fail each of the three array reallocations in turn.
    for (unsigned which = 1; which <= 3; ++which) {
        // Starts at -1, which is neither the success value 0 nor the failure value 1, so the call
        // must have set it.
        int result = -1;
        const std::string out = capture_stdout([&] {
            // The guard lives inside the lambda, so the checks that follow can allocate normally.
            FailingAllocations fail(which);
            result = feature_store_reserve(s.get(), 4096);
        });
        EXPECT_EQ(result, 1) << which;
        EXPECT_EQ(out, "Not enough memory to relocate feature vector\n");
        EXPECT_EQ(s->capacity, 16u) << which;
        // When the second or third reallocation fails, earlier arrays have already been enlarged.
        // The capacity must still say 16, and the stored value must still be readable.
        EXPECT_EQ(s->values[0], 42u);
    }
    // Still usable: fill the old capacity and grow past it.
    for (uint64_t i = 1; i < 17; ++i)
        ASSERT_EQ(ixotest::add_feature(s.get(), "P", "l", 1 + i), static_cast<int32_t>(i));
    // The loop brings the store to 17 features. The seventeenth, at index 16, does not fit into 16
    // places and doubles the capacity to 32.
    EXPECT_EQ(s->capacity, 32u);
    EXPECT_EQ(s->values[0], 42u);
}

TEST(Store, ConstructorFailureReportsAndLeavesNothing)
{
    // The number of allocations is measured on a run that succeeds, so the loop below reaches each
    // of them without a fixed count to maintain.
    const unsigned allocations = ixotest::count_allocations([] { ixo_feature_store_delete(ixo_feature_store_new()); });
    ASSERT_GE(allocations, 7u); // record, three tables, three arrays
    for (unsigned n = 1; n <= allocations; ++n) {
        // A non-null marker, so that the nullptr checked below must come from the failed
        // constructor.
        fstore *s = reinterpret_cast<fstore *>(1);
        const std::string out = capture_stdout([&] {
            FailingAllocations fail(n);
            s = ixo_feature_store_new();
        });
        EXPECT_EQ(s, nullptr) << "allocation " << n;
        EXPECT_EQ(out, "ixo_feature_store_new failed. OOM?\n") << "allocation " << n;
    }
}

// Interning.

TEST(Intern, SameTextFromTwoBuffersIsOneCopy)
{
    StorePtr s = new_store();
    // Two strings with equal text but separate buffers: a match by address alone would store the
    // text twice.
    std::string first = "port-0/1", second = "port-0/1";
    const char *a = feature_store_intern_str(s.get(), first.c_str());
    const char *b = feature_store_intern_str(s.get(), second.c_str());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, first.c_str());
    EXPECT_STREQ(a, "port-0/1");
    EXPECT_EQ(ixo_feature_store_strings_count(s.get()), 1u);
    // Overwriting the caller's buffer must not reach the interned copy, so callers may pass
    // short-lived strings.
    first.assign("overwritten");
    EXPECT_STREQ(a, "port-0/1");
}

TEST(Intern, DistinctTextsAreDistinctCopies)
{
    StorePtr s = new_store();
    const char *a = feature_store_intern_str(s.get(), "a");
    const char *b = feature_store_intern_str(s.get(), "b");
    const char *ab = feature_store_intern_str(s.get(), "ab");
    EXPECT_NE(a, b);
    EXPECT_NE(a, ab);
    EXPECT_STREQ(ab, "ab");
    EXPECT_EQ(ixo_feature_store_strings_count(s.get()), 3u);
}

TEST(Intern, EmptyTextIsInternedLikeAnyOther)
{
    StorePtr s = new_store();
    const char *e1 = feature_store_intern_str(s.get(), "");
    ASSERT_NE(e1, nullptr);
    EXPECT_STREQ(e1, "");
    // The empty string takes a place in the count and has one fixed address, unlike a null
    // pointer, which is passed through as null and not counted.
    EXPECT_EQ(feature_store_intern_str(s.get(), ""), e1);
    EXPECT_EQ(ixo_feature_store_strings_count(s.get()), 1u);
}

TEST(Intern, NullGivesNullAndCountsNothing)
{
    StorePtr s = new_store();
    EXPECT_EQ(feature_store_intern_str(s.get(), nullptr), nullptr);
    EXPECT_EQ(ixo_feature_store_strings_count(s.get()), 0u);
    EXPECT_EQ(ixo_feature_store_strings_count(nullptr), 0u);
}

TEST(Intern, ManyTextsSurviveTableGrowth)
{
    StorePtr s = new_store();
    std::vector<const char *> copies;
    for (int i = 0; i < 2000; ++i) copies.push_back(feature_store_intern_str(s.get(), std::to_string(i).c_str()));
    EXPECT_EQ(ixo_feature_store_strings_count(s.get()), 2000u);
    // The second pass runs after the table has grown. The addresses handed out earlier must still
    // be valid and must be found again, since features compare and keep these pointers.
    for (int i = 0; i < 2000; ++i) {
        EXPECT_STREQ(copies[i], std::to_string(i).c_str());
        EXPECT_EQ(feature_store_intern_str(s.get(), std::to_string(i).c_str()), copies[i]);
    }
    EXPECT_EQ(ixo_feature_store_strings_count(s.get()), 2000u);
}

TEST(Intern, FailureWhenTheTableCannotGrowChangesNothing)
{
    StorePtr s = new_store();
    {
        // In a fresh store the first allocation of an intern call is the one that makes room in
        // the table, so failing it stops the call before any text is copied.
        FailingAllocations fail(1, 0);
        EXPECT_EQ(feature_store_intern_str(s.get(), "text"), nullptr);
    }
    EXPECT_EQ(ixo_feature_store_strings_count(s.get()), 0u);
    EXPECT_NE(feature_store_intern_str(s.get(), "text"), nullptr);
    EXPECT_EQ(ixo_feature_store_strings_count(s.get()), 1u);
}

TEST(Intern, FailureOfTheArenaCopyGivesTheBucketBack)
{
    StorePtr s = new_store();
    const char *kept = feature_store_intern_str(s.get(), "kept"); // the table has room for more now
    ASSERT_NE(kept, nullptr);
    const std::string big(300000, 'x'); // needs a block of its own
    {
        FailingAllocations fail(1, 0);
        EXPECT_EQ(feature_store_intern_str(s.get(), big.c_str()), nullptr);
        EXPECT_EQ(fail.failed(), 1u); // the block is sized to the request: no second try
    }
    // The bucket for the big text is taken before the copy is made. If it stayed behind after the
    // failure, the count would be 2 and a later lookup could meet an entry without a text.
    EXPECT_EQ(ixo_feature_store_strings_count(s.get()), 1u);
    EXPECT_EQ(feature_store_intern_str(s.get(), "kept"), kept);

    // The same text goes in once memory is available, which shows that the failed attempt left
    // nothing in its way.
    const char *copy = feature_store_intern_str(s.get(), big.c_str());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy, std::string_view(big));
    EXPECT_EQ(ixo_feature_store_strings_count(s.get()), 2u);
    EXPECT_EQ(feature_store_intern_str(s.get(), big.c_str()), copy);
}

} // namespace

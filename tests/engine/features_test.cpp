// Feature records: creation (index, initial value, generation, the path's
// record), identity (full hash + entry count + leaf), lookup by full hash and
// leaf, the packed record layout, and the failure paths of creation.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "alloc_failure.h"
#include "engine_fixtures.h"
#include "test_messages.h"

namespace {

using ixotest::add_feature;
using ixotest::container_entry;
using ixotest::entries_of;
using ixotest::Entry;
using ixotest::FailingAllocations;
using ixotest::key_entry;
using ixotest::new_ctx;
using ixotest::value_entry;

// The new feature takes index 0, its value starts at all ones rather than zero, and its timestamp
// starts at 0.
TEST(Feature, FirstFeatureOfAnEmptyStore)
{
    auto ctx = new_ctx();
    fstore *s = ctx->store;
    ASSERT_EQ(add_feature(s, "P", "leaf", 193409669, {key_entry("k"), value_entry("v")}), 0);
    EXPECT_EQ(s->size, 1u);
    EXPECT_EQ(s->values[0], 0xFFFFFFFFFFFFFFFFu);
    EXPECT_EQ(s->timestamps[0], 0u);
    // The literal pins the result of the generation rule, and the next check compares the same
    // value with the helper that the other tests rely on. Changing the rule in both the store and
    // the helper would still fail here.
    EXPECT_EQ(s->generation, 7570418880395646u);
    EXPECT_EQ(s->generation, ixotest::generation_of({193409669}));
    const epdata *ep = ixo_feature_store_get_encpath_data(s, "P");
    ASSERT_NE(ep, nullptr);
    EXPECT_EQ(ep->features, 1u);
    EXPECT_EQ(ep->last_changes, 1u);
    EXPECT_EQ(ixo_num_features(ctx.get()), 1u);
}

// Interning a text that the store already holds returns the same pointer, so the comparisons with
// feature_store_intern_str below test pointer identity, not merely equal characters.
TEST(Feature, RecordKeepsInternedCopiesOfEveryText)
{
    auto ctx = new_ctx();
    fstore *s = ctx->store;
    ASSERT_EQ(add_feature(s, "P", "leaf", 77, {key_entry("k"), value_entry("v"), container_entry("c")}), 0);
    const feature_hkey *r = s->features[0];
    EXPECT_EQ(r->full_hash, 77u);
    EXPECT_EQ(r->count, 3u);
    EXPECT_EQ(r->encoding_path, feature_store_intern_str(s, "P"));
    EXPECT_EQ(r->leaf, feature_store_intern_str(s, "leaf"));
    feature_path fp;
    fp_unpack_feature_path(r, &fp);
    EXPECT_EQ(fp.count, 3u);
    // Unpacking copies nothing: the kinds pointer of the unpacked path points into the record
    // itself, so the path is usable only as long as the record is.
    EXPECT_EQ(fp.kinds, r->kinds);
    // The packed layout: kind bytes right after the count, text pointers right after them.
    EXPECT_EQ(offsetof(feature_hkey, kinds), 25u);
    // With three entries the text pointers begin at byte 25 + 3 = 28 of the record, which is not a
    // multiple of eight. Code that reads them must not assume pointer alignment; fp_text is the
    // way to read them here.
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(fp.texts), r->kinds + 3);
    EXPECT_EQ(fp_text(&fp, 0), feature_store_intern_str(s, "k"));
    EXPECT_EQ(fp_text(&fp, 1), feature_store_intern_str(s, "v"));
    EXPECT_EQ(fp_text(&fp, 2), feature_store_intern_str(s, "c"));
    EXPECT_EQ(entries_of(s, 0), (std::vector<Entry>{key_entry("k"), value_entry("v"), container_entry("c")}));
    // Counted after all the intern calls above, so it also shows that none of them added a text.
    EXPECT_EQ(ixo_feature_store_strings_count(s), 5u); // P, leaf, k, v, c
}

TEST(Feature, TextsSharedWithTheNewestFeatureAreTheStoresOneCopy)
{
    // A feature after another: its texts are this store's interned copies
    // whether or not they are the newest feature's at the same place, and
    // only the texts not seen before are added.
    const Entry unknown{0x02, "dropped"}; // keeps no text
    // new_texts includes the leaf "other", which is new in each case. For "another key value" that
    // leaf and "w" make 2; for "texts at other places" both entry texts are already known, so only
    // the leaf is added and the count is 1.
    const struct {
        const char *what;
        std::string second_path;
        std::vector<Entry> first, second;
        uint32_t new_texts;
    } cases[] = {
        {"the same row", "P", {key_entry("k"), value_entry("v")}, {key_entry("k"), value_entry("v")}, 1},
        {"another key value", "P", {key_entry("k"), value_entry("v")}, {key_entry("k"), value_entry("w")}, 2},
        {"texts at other places", "P", {key_entry("k"), value_entry("v")}, {key_entry("v"), value_entry("k")}, 1},
        {"more entries", "P", {key_entry("k")}, {key_entry("k"), container_entry("c")}, 2},
        {"fewer entries", "P", {key_entry("k"), container_entry("c")}, {key_entry("k")}, 1},
        {"an entry without text before", "P", {unknown, value_entry("v")}, {key_entry("k"), value_entry("v")}, 2},
        {"another path", "Q", {key_entry("k")}, {key_entry("k")}, 2},
    };
    // Each case gets its own store, since texts left over from an earlier case would change the
    // number of new ones.
    for (const auto &c : cases) {
        auto ctx = new_ctx();
        fstore *s = ctx->store;
        // The case that starts with an unknown encoding prints a message, which is captured here
        // to keep it out of the test output. The ASSERT inside the lambda leaves only the lambda,
        // not the test.
        ixotest::capture_stdout([&] { ASSERT_EQ(add_feature(s, "P", "leaf", 1, c.first), 0); });
        const uint32_t texts = ixo_feature_store_strings_count(s);
        ASSERT_EQ(add_feature(s, c.second_path, "other", 2, c.second), 1) << c.what;
        // This check must come before the intern calls below, because interning a missing text
        // would add it and hide the error. The same count is checked again at the end, to show
        // that those calls found every text already there.
        EXPECT_EQ(ixo_feature_store_strings_count(s), texts + c.new_texts) << c.what;
        EXPECT_EQ(entries_of(s, 1), c.second) << c.what;
        const feature_hkey *r = s->features[1];
        feature_path fp;
        fp_unpack_feature_path(r, &fp);
        for (unsigned i = 0; i < fp.count; ++i)
            EXPECT_EQ(fp_text(&fp, i), feature_store_intern_str(s, c.second[i].text.c_str())) << c.what << ", " << i;
        EXPECT_EQ(r->encoding_path, feature_store_intern_str(s, c.second_path.c_str())) << c.what;
        EXPECT_EQ(r->leaf, feature_store_intern_str(s, "other")) << c.what;
        EXPECT_EQ(ixo_feature_store_strings_count(s), texts + c.new_texts) << c.what;
    }
}

// Neither the path nor the entries' kinds and texts belong to the identity; only their number
// does. The second call differs in path and in both texts but still has hash 42, two entries and
// the same leaf, so it is refused with -1, the same result a failed creation gives.
TEST(Feature, SameHashCountAndLeafIsTheSameFeatureWhateverThePath)
{
    auto ctx = new_ctx();
    fstore *s = ctx->store;
    ASSERT_EQ(add_feature(s, "P", "leaf", 42, {key_entry("k"), value_entry("v")}), 0);
    const uint64_t generation = s->generation;
    EXPECT_EQ(add_feature(s, "Q", "leaf", 42, {key_entry("x"), value_entry("y")}), -1);
    EXPECT_EQ(s->size, 1u);
    EXPECT_EQ(s->generation, generation);
    // The refused feature must be counted neither for the path that owns the existing feature nor
    // for the path it was offered under.
    EXPECT_EQ(ixo_feature_store_get_encpath_data(s, "P")->features, 1u);
    EXPECT_EQ(ixo_feature_store_get_encpath_data(s, "Q")->features, 0u);
}

// Each creation after the first changes one part of the identity: the entry count (0 instead of
// 2), then the leaf, then the hash.
TEST(Feature, DifferentCountOrLeafOrHashIsAnotherFeature)
{
    auto ctx = new_ctx();
    fstore *s = ctx->store;
    ASSERT_EQ(add_feature(s, "P", "leaf", 42, {key_entry("k"), value_entry("v")}), 0);
    EXPECT_EQ(add_feature(s, "P", "leaf", 42, {}), 1);
    EXPECT_EQ(add_feature(s, "P", "other", 42, {key_entry("k"), value_entry("v")}), 2);
    EXPECT_EQ(add_feature(s, "P", "leaf", 43, {key_entry("k"), value_entry("v")}), 3);
    EXPECT_EQ(s->size, 4u);
    EXPECT_EQ(ixo_feature_store_get_encpath_data(s, "P")->features, 4u);
    // The generation covers one hash per created feature, so 42 is listed three times, in order of
    // creation.
    EXPECT_EQ(s->generation, ixotest::generation_of({42, 42, 42, 43}));

    // Both records of hash 42 and leaf "leaf" answer the lookup; the first one
    // created holds the bucket the probe starts at.
    EXPECT_EQ(ixo_find_feature_by_full_hash_and_leaf(ctx.get(), 42, "leaf"), 0);
    // The lookup takes no entry count, so feature 1, which shares hash 42 and "leaf" with feature
    // 0, is not reachable through it here.
    EXPECT_EQ(ixo_find_feature_by_full_hash_and_leaf(ctx.get(), 42, "other"), 2);
    EXPECT_EQ(ixo_find_feature_by_full_hash_and_leaf(ctx.get(), 43, "leaf"), 3);
}

TEST(Feature, IdentityRule)
{
    auto ctx = new_ctx();
    fstore *s = ctx->store;
    ASSERT_EQ(add_feature(s, "P", "leaf", 1, {key_entry("k"), value_entry("v")}), 0);
    ASSERT_EQ(add_feature(s, "P", "leaf", 1, {container_entry("c")}), 1);
    ASSERT_EQ(add_feature(s, "P", "leaf", 2, {key_entry("k"), value_entry("v")}), 2);
    ASSERT_EQ(add_feature(s, "P", "other", 1, {key_entry("k"), value_entry("v")}), 3);
    // Same hash, entry count and leaf as feature 0 under another path: the store's refusal has to
    // agree with what feature_hkey_is_equal says about the records.
    ASSERT_EQ(add_feature(s, "Q", "leaf", 1, {key_entry("a"), value_entry("b")}), -1);
    // Taken after the last creation, because growing the store may move this array.
    const feature_hkey *const *f = s->features;
    EXPECT_EQ(feature_hkey_is_equal(f[0], f[0]), 1);
    EXPECT_EQ(feature_hkey_is_equal(f[0], f[1]), 0); // count differs
    EXPECT_EQ(feature_hkey_is_equal(f[0], f[2]), 0); // hash differs
    EXPECT_EQ(feature_hkey_is_equal(f[0], f[3]), 0); // leaf differs
}

TEST(Feature, LookupMissesOnEmptyStoreAndUnknownFeatures)
{
    auto ctx = new_ctx();
    EXPECT_EQ(ixo_find_feature_by_full_hash_and_leaf(ctx.get(), 42, "leaf"), -1);
    ASSERT_EQ(add_feature(ctx->store, "P", "leaf", 42), 0);
    EXPECT_EQ(ixo_find_feature_by_full_hash_and_leaf(ctx.get(), 42, "leaf"), 0);
    // The hash matches but the leaf is only a prefix of the stored one, so the leaf has to be
    // compared as a whole text.
    EXPECT_EQ(ixo_find_feature_by_full_hash_and_leaf(ctx.get(), 42, "lea"), -1);
    EXPECT_EQ(ixo_find_feature_by_full_hash_and_leaf(ctx.get(), 41, "leaf"), -1);
}

// The low 40 bits of every hash are zero, so a table that took its bucket straight from them would
// put all 3000 features in one place. The first hash is 0, which must work as an ordinary key.
TEST(Feature, LookupFindsEveryFeatureOfALargeStore)
{
    auto ctx = new_ctx();
    // Full hashes chosen to collide in the table's low bits.
    for (uint64_t i = 0; i < 3000; ++i) ASSERT_EQ(add_feature(ctx->store, "P", "l", i << 40), static_cast<int32_t>(i));
    // Looking everything up only after the last insertion shows that the indices survive each
    // growth of the table on the way.
    for (uint64_t i = 0; i < 3000; ++i)
        ASSERT_EQ(ixo_find_feature_by_full_hash_and_leaf(ctx.get(), i << 40, "l"), static_cast<int32_t>(i));
    EXPECT_EQ(ixo_find_feature_by_full_hash_and_leaf(ctx.get(), 3000ull << 40, "l"), -1);
}

// An unknown encoding does not stop the creation. The entry still counts and keeps its kind byte,
// but its text is not interned and reads back as "(null)".
TEST(Feature, UnknownEncodingIsReportedAndTheEntryKeepsNoText)
{
    auto ctx = new_ctx();
    // Neither an index nor the failure result -1, so a creation that never ran cannot pass for
    // either.
    int32_t index = -2;
    const std::string out = ixotest::capture_stdout([&] {
        index = add_feature(ctx->store, "P", "leaf", 5, {key_entry("k"), {0x02, "dropped"}});
    });
    ASSERT_EQ(index, 0);
    EXPECT_EQ(out, "P:leaf,unknown encoding 2\n");
    EXPECT_EQ(entries_of(ctx.get(), 0), (std::vector<Entry>{key_entry("k"), {0x02, "(null)"}}));
    EXPECT_EQ(ixo_feature_store_strings_count(ctx->store), 3u); // P, leaf, k
}

// The arrays grow when a feature finds them full, not when the last free place is taken: the
// sixteenth leaves the capacity at 16 and the seventeenth makes it 32. The place gained must
// receive the same initial value as any other.
TEST(Feature, SeventeenthFeatureDoublesTheCapacity)
{
    ixotest::StorePtr s = ixotest::new_store();
    for (uint64_t i = 0; i < 16; ++i) ASSERT_EQ(add_feature(s.get(), "P", "l", i), static_cast<int32_t>(i));
    EXPECT_EQ(s->capacity, 16u);
    ASSERT_EQ(add_feature(s.get(), "P", "l", 16), 16);
    EXPECT_EQ(s->capacity, 32u);
    EXPECT_EQ(s->values[16], UINT64_MAX);
}

// The null third argument stands for a path record that could not be had. The creation must stop
// before it changes anything: 5381 is the generation of a store without features.
TEST(Feature, NullRecordOfThePathCreatesNothing)
{
    ixotest::StorePtr s = ixotest::new_store();
    const feature_path fp{0, nullptr, nullptr};
    EXPECT_EQ(fstore_create_feature(s.get(), 42, nullptr, "P", "leaf", &fp), -1);
    EXPECT_EQ(s->size, 0u);
    EXPECT_EQ(s->generation, 5381u);
}

// Sixteen features fill the arrays, so the next creation has to grow them first. The failure must
// leave size, capacity, generation and the path's count as they were.
TEST(Feature, FailedGrowthOfTheArraysCreatesNothing)
{
    ixotest::StorePtr s = ixotest::new_store();
    for (uint64_t i = 0; i < 16; ++i) ASSERT_EQ(add_feature(s.get(), "P", "l", i), static_cast<int32_t>(i));
    const uint64_t generation = s->generation;
    int32_t index = 0;
    const std::string out = ixotest::capture_stdout([&] {
        // The second argument 0 makes every allocation from the first one on fail, for as long as
        // this object lives.
        FailingAllocations fail(1, 0);
        index = add_feature(s.get(), "P", "l", 99);
    });
    EXPECT_EQ(index, -1);
    EXPECT_EQ(out, "Not enough memory to relocate feature vector\n");
    EXPECT_EQ(s->size, 16u);
    EXPECT_EQ(s->capacity, 16u);
    EXPECT_EQ(s->generation, generation);
    EXPECT_EQ(ixo_feature_store_get_encpath_data(s.get(), "P")->features, 16u);
}

TEST(Feature, FailedRecordCopyGivesTheBucketBackForALaterCreation)
{
    auto ctx = new_ctx();
    fstore *s = ctx->store;
    ASSERT_EQ(add_feature(s, "P", "first", 1), 0); // every text interned, feature table sized
    ASSERT_EQ(add_feature(s, "P", "leaf", 2), 1);
    // The second feature took its path from the first without interning it;
    // interning it now grows the string table, which was at its bound.
    ASSERT_NE(feature_store_intern_str(s, "P"), nullptr);
    // The feature enters the table before its record is copied, so a failed copy must take it out
    // again; otherwise a lookup would return an index past the end of the store.
    const uint64_t generation = s->generation;
    // Use up the arena's block so that the record needs a new one.
    ASSERT_NE(arena_malloc(&s->arena, s->arena.head->capacity - s->arena.head->used), nullptr);
    {
        FailingAllocations fail(1, 0);
        EXPECT_EQ(add_feature(s, "P", "leaf", 3), -1);
        EXPECT_EQ(fail.failed(), 2u); // the arena tried a full block, then an exact one
    }
    EXPECT_EQ(s->size, 2u);
    EXPECT_EQ(s->generation, generation);
    EXPECT_EQ(ixo_find_feature_by_full_hash_and_leaf(ctx.get(), 3, "leaf"), -1);
    EXPECT_EQ(ixo_feature_store_get_encpath_data(s, "P")->features, 2u);

    // The retry gets index 2, the one the failed attempt would have had, and the generation then
    // covers the hashes 1, 2 and 3 once each, as if that attempt had never been made.
    ASSERT_EQ(add_feature(s, "P", "leaf", 3), 2);
    EXPECT_EQ(ixo_find_feature_by_full_hash_and_leaf(ctx.get(), 3, "leaf"), 2);
    EXPECT_EQ(s->generation, ixotest::generation_of({1, 2, 3}));
}

TEST(Feature, EveryFailingAllocationLeavesTheStoreAsItWas)
{
    // Creation in a fresh store allocates texts, table and record; whichever
    // allocation fails, the store has no feature, or (when none failed) one.
    const std::vector<Entry> entries{key_entry("k"), value_entry("v"), container_entry("c")};
    // Each round fails a later allocation in a new store, and the loop ends with the first round
    // in which creation needs fewer than n allocations. The store is made before the failures are
    // armed, so its own allocations are not counted.
    for (unsigned n = 1;; ++n) {
        ixotest::StorePtr s = ixotest::new_store();
        int32_t index;
        unsigned failed;
        {
            FailingAllocations fail(n);
            index = add_feature(s.get(), "P", "leaf", 9, entries);
            failed = fail.failed();
        }
        if (failed == 0) {
            EXPECT_EQ(index, 0);
            // At least three allocations must have been failed in turn before a round went
            // through; a lower number would mean that the failures did not reach the creation.
            EXPECT_GT(n, 3u);
            break;
        }
        if (index == -1) {
            EXPECT_EQ(s->size, 0u) << n;
            EXPECT_EQ(s->generation, 5381u) << n;
            // A later attempt succeeds and the record is whole.
            ASSERT_EQ(add_feature(s.get(), "P", "leaf", 9, entries), 0) << n;
        } else {
            EXPECT_EQ(index, 0) << n; // a failure the arena absorbed
        }
        // Reached both after a retry and after an absorbed failure: in either case the record must
        // be complete and its hash counted once in the generation.
        EXPECT_EQ(entries_of(s.get(), 0), entries) << n;
        EXPECT_EQ(s->generation, ixotest::generation_of({9})) << n;
        // Ends the test if creation keeps meeting failures, since the loop has no other bound.
        ASSERT_LT(n, 100u);
    }
}

} // namespace

// Rounds, the three vacuum rules (expiry, full paths, unstable paths), the
// survivors' mask and renumbering, the counters, the selection cap, and the
// vacuum's behaviour when memory runs out in the middle of a compaction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "alloc_failure.h"
#include "engine/vacuum.h"
#include "engine_fixtures.h"
#include "test_messages.h"

namespace {

using ixotest::add_feature;
using ixotest::CtxPtr;
using ixotest::Entry;
using ixotest::key_entry;
using ixotest::new_ctx;
using ixotest::timestamp_at;
using ixotest::value_at;
using ixotest::value_entry;

// The two pointers select the vector's range constructor, so the bytes are copied and outlive the
// mask. A null mask with length 0 gives an empty vector.
std::vector<uint8_t> mask_of(const ixo_vacuum_ctx &r) { return {r.mask, r.mask + r.mask_length}; }

// Runs one vacuum and keeps its result; the mask is released with the object.
struct Vacuum : ixo_vacuum_ctx {
    // The base is zeroed first, then the vacuum runs inside the constructor, so creating the
    // object is what changes the context. Pointers into the old store may be stale from that line
    // on.
    explicit Vacuum(ixo_ctx *ctx) : ixo_vacuum_ctx{} { ixo_vacuum_ex(ctx, this); }
    ~Vacuum() { ixo_vacuum_ctx_free(this); }
};

// A snapshot of the three counters a vacuum can move, taken by value. Comparing it with the
// snapshot of a new context means "nothing was counted".
struct Counters {
    uint64_t feature_timeout, encpath_autoremove, fstore_replaced;
    explicit Counters(const ixo_ctx *c)
        : feature_timeout(c->feature_timeout), encpath_autoremove(c->encpath_autoremove),
          fstore_replaced(c->fstore_replaced)
    {
    }
    bool operator==(const Counters &) const = default;
};

// Switches off the rule for full paths and sets the expiry timeout, where 0 switches expiry off
// too. The assertions return from this helper alone, so a failure here marks the test as failed
// but does not stop it.
void only_expiry(ixo_ctx *ctx, int32_t timeout)
{
    ASSERT_EQ(ixo_configure(ctx, "delete_full_feature_buckets", 0), 0);
    ASSERT_EQ(ixo_configure(ctx, "feature_timeout", timeout), 0);
}

// Features on path P with leaf "l<i>", full hash 100 + i, value 10 * i and the given timestamps.
void add_timed_features(ixo_ctx *ctx, const std::vector<uint64_t> &timestamps)
{
    for (size_t i = 0; i < timestamps.size(); ++i) {
        const int32_t index = add_feature(ctx->store, "P", "l" + std::to_string(i), 100 + i,
                                          {key_entry("if"), value_entry("e" + std::to_string(i))});
        // The index must equal the position in the list, because the tests read the mask and the
        // renumbering by that position. The store therefore has to be empty when this is called.
        ASSERT_EQ(index, static_cast<int32_t>(i));
        ASSERT_EQ(ixo_set_counter(ctx, index, 10 * i, timestamps[i]), 0);
    }
}

TEST(Round, ShiftsEveryHistoryAndMovesTheRoundTimestamp)
{
    auto ctx = new_ctx();
    ASSERT_EQ(add_feature(ctx->store, "P", "l", 1), 0);
    ixo_set_counter(ctx.get(), 0, 5, 6);
    // Overwrites the bit that adding the feature has set. One round shifts 0x8001 left by one: bit
    // 15 falls out of the 16-bit history and bit 0 moves up, which leaves 0x0002.
    ixo_feature_store_get_encpath_data(ctx->store, "P")->last_changes = 0x8001;
    ixo_feature_store_touch_encpath_data(ctx->store, "Q")->last_changes = 0x4000;
    ctx->last_message_timestamp = 700;

    ixo_new_round(ctx.get());
    EXPECT_EQ(ixo_feature_store_get_encpath_data(ctx->store, "P")->last_changes, 0x0002);
    EXPECT_EQ(ixo_feature_store_get_encpath_data(ctx->store, "Q")->last_changes, 0x8000);
    EXPECT_EQ(ixo_rounds(ctx.get()), 1u);
    EXPECT_EQ(ixo_last_round_timestamp(ctx.get()), 700u);
    EXPECT_EQ(ixo_round_duration(ctx.get()), 0u);
    // A round touches the path histories and the round data; features, values and timestamps stay
    // as they were.
    EXPECT_EQ(ixo_num_features(ctx.get()), 1u);
    EXPECT_EQ(value_at(ctx.get(), 0), 5u);
    EXPECT_EQ(timestamp_at(ctx.get(), 0), 6u);

    // With the first round this makes sixteen shifts, enough to empty a 16-bit history whatever it
    // held: the bit at 0x0002 leaves on the last one.
    for (int i = 0; i < 15; ++i) ixo_new_round(ctx.get());
    EXPECT_EQ(ixo_feature_store_get_encpath_data(ctx->store, "P")->last_changes, 0u);
    EXPECT_EQ(ixo_rounds(ctx.get()), 16u);
    ixo_new_round(nullptr);
}

TEST(Vacuum, NullContextFails)
{
    ixo_vacuum_ctx r{};
    // The result object is filled in even when there is no context, so a caller can rely on status
    // alone.
    ixo_vacuum_ex(nullptr, &r);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.mask, nullptr);
    EXPECT_EQ(ixo_vacuum(nullptr), -1);
}

TEST(Vacuum, WithEveryRuleOffDoesNothing)
{
    auto ctx = new_ctx();
    only_expiry(ctx.get(), 0);
    add_timed_features(ctx.get(), {0, 1});
    ctx->last_message_timestamp = 1000000;
    fstore *store = ctx->store;
    Vacuum r(ctx.get());
    EXPECT_EQ(r.status, 0);
    // With no rule on, the vacuum returns before it builds a mask. That differs from a run with a
    // rule on that finds nothing to delete, which gives a mask of ones.
    EXPECT_EQ(r.mask, nullptr);
    EXPECT_EQ(r.mask_length, 0u);
    EXPECT_EQ(r.deleted_count, 0u);
    EXPECT_EQ(ctx->store, store);
    EXPECT_EQ(Counters(ctx.get()), Counters(new_ctx().get()));
}

TEST(Vacuum, ExpiryBoundary)
{
    auto ctx = new_ctx();
    only_expiry(ctx.get(), 100);
    // The cutoff is 500 - 100 = 400. A feature expires when its timestamp is below it, so 399 goes
    // and 400 stays.
    add_timed_features(ctx.get(), {399, 400, 500});
    ctx->last_message_timestamp = 500;
    Vacuum r(ctx.get());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(mask_of(r), (std::vector<uint8_t>{0, 1, 1}));
    EXPECT_EQ(r.deleted_count, 1u);
    ASSERT_EQ(ixo_num_features(ctx.get()), 2u);
    EXPECT_EQ(timestamp_at(ctx.get(), 0), 400u);
    EXPECT_EQ(timestamp_at(ctx.get(), 1), 500u);
    // feature_timeout counts expired features, while fstore_replaced counts compactions, so the
    // two differ as soon as one run deletes several features.
    EXPECT_EQ(ctx->feature_timeout, 1u);
    EXPECT_EQ(ctx->fstore_replaced, 1u);
    EXPECT_EQ(ctx->encpath_autoremove, 0u);
}

TEST(Vacuum, NothingExpiresWhileTheTimeoutIsNotBelowTheLastMessage)
{
    // At 500 the cutoff would be 0, which no timestamp is below. At 499 and 0 an unsigned
    // subtraction would wrap to a huge cutoff and expire everything, so the timeout has to be
    // compared with the last message first.
    for (uint64_t last : {500u, 499u, 0u}) {
        auto ctx = new_ctx();
        only_expiry(ctx.get(), 500);
        add_timed_features(ctx.get(), {0, 1, 2});
        ctx->last_message_timestamp = last;
        fstore *store = ctx->store;
        const uint64_t generation = ixo_get_generation(ctx.get());
        Vacuum r(ctx.get());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(mask_of(r), (std::vector<uint8_t>{1, 1, 1})) << last;
        EXPECT_EQ(r.deleted_count, 0u);
        // Nothing to delete means no compaction: the store pointer, the generation and the
        // counters all stay the same.
        EXPECT_EQ(ctx->store, store);
        EXPECT_EQ(ixo_get_generation(ctx.get()), generation);
        EXPECT_EQ(Counters(ctx.get()), Counters(new_ctx().get()));
    }
}

TEST(Vacuum, SurvivorsAreRenumberedInTheirOldOrder)
{
    auto ctx = new_ctx();
    only_expiry(ctx.get(), 100);
    // With the cutoff at 1000 - 100 = 900, the features at 10 and 20 expire and the one at exactly
    // 900 survives.
    add_timed_features(ctx.get(), {900, 10, 950, 20, 990});
    ctx->last_message_timestamp = 1000;
    ixo_new_round(ctx.get()); // history 0b10 from here on
    // The names are read before the vacuum, because the indices and the store behind them are
    // replaced by it.
    const std::vector<std::string> names = ixotest::flat_names(ctx.get());

    Vacuum r(ctx.get());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(mask_of(r), (std::vector<uint8_t>{1, 0, 1, 0, 1}));
    EXPECT_EQ(r.deleted_count, 2u);
    EXPECT_EQ(ctx->feature_timeout, 2u);
    EXPECT_EQ(ctx->fstore_replaced, 1u);
    EXPECT_EQ(ctx->encpath_autoremove, 0u);

    ASSERT_EQ(ixo_num_features(ctx.get()), 3u);
    // Maps new index to old. New index 1 was 2, for example, so its value must be 20 and its full
    // hash 102.
    const size_t old_index[] = {0, 2, 4};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(ixotest::flat_name(ctx.get(), i), names[old_index[i]]);
        EXPECT_EQ(value_at(ctx.get(), i), 10 * old_index[i]);
        EXPECT_EQ(ixo_get_feature_hash(ctx.get(), i), 100 + old_index[i]);
        // The lookup must return the new index, which proves that the hash table was rebuilt with
        // the renumbering and does not still hold old positions.
        EXPECT_EQ(ixo_find_feature_by_full_hash_and_leaf(ctx.get(), 100 + old_index[i],
                                                         ("l" + std::to_string(old_index[i])).c_str()),
                  static_cast<int32_t>(i));
    }
    EXPECT_EQ(timestamp_at(ctx.get(), 0), 900u);
    EXPECT_EQ(timestamp_at(ctx.get(), 1), 950u);
    EXPECT_EQ(timestamp_at(ctx.get(), 2), 990u);
    // The generation depends on the surviving hashes in their new order, so anyone who cached
    // indices can see that they have changed.
    EXPECT_EQ(ixo_get_generation(ctx.get()), ixotest::generation_of({100, 102, 104}));

    // The new store interned its own texts, counted the survivors and kept the
    // old history (without the creation bit the copy set).
    const epdata *ep = ixo_feature_store_get_encpath_data(ctx->store, "P");
    ASSERT_NE(ep, nullptr);
    EXPECT_EQ(ep->features, 3u);
    EXPECT_EQ(ep->features_limit, IXO_EPDATA_NO_LIMIT);
    EXPECT_EQ(ep->last_changes, 0x0002);
    // Interning "l0" again in the new store gives the address the feature already holds, so the
    // leaf belongs to this store and does not point into the replaced one.
    EXPECT_EQ(ctx->store->features[0]->leaf, feature_store_intern_str(ctx->store, "l0"));
    EXPECT_EQ(ixotest::entries_of(ctx.get(), 1), (std::vector<Entry>{key_entry("if"), value_entry("e2")}));
}

TEST(Vacuum, FullPathIsSwitchedOffAndItsMessagesCreateNothing)
{
    using namespace ixotest;
    auto ctx = new_ctx();
    // P receives three fields and Q one, so P just reaches the limit of 3. Reaching it is enough
    // to count as full.
    ASSERT_EQ(ixo_configure(ctx.get(), "max_features_per_path", 3), 0);
    decode(ctx.get(), {"P", 1, 10, {keyed_row({}, {u64("a", 1), u64("b", 2), u64("c", 3)})}});
    decode(ctx.get(), {"Q", 2, 11, {keyed_row({}, {u64("a", 4)})}});
    ASSERT_EQ(flat_names(ctx.get()), (std::vector<std::string>{"P[]a", "P[]b", "P[]c", "Q[]a"}));

    Vacuum r(ctx.get());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(mask_of(r), (std::vector<uint8_t>{0, 0, 0, 1}));
    EXPECT_EQ(r.deleted_count, 3u);
    // Three features went, but this counter goes by paths, so it rises by 1.
    EXPECT_EQ(ctx->encpath_autoremove, 1u);
    EXPECT_EQ(ctx->fstore_replaced, 1u);
    EXPECT_EQ(ctx->feature_timeout, 0u);
    EXPECT_EQ(flat_names(ctx.get()), std::vector<std::string>{"Q[]a"});
    EXPECT_EQ(value_at(ctx.get(), 0), 4u);
    const epdata *p = ixo_feature_store_get_encpath_data(ctx->store, "P");
    ASSERT_NE(p, nullptr);
    // The record of P outlives its features. Its limit of 0 is what keeps the path off, so losing
    // the record in the copy would let the path fill up again.
    EXPECT_EQ(p->features, 0u);
    EXPECT_EQ(p->features_limit, 0u);

    // "a" existed before and "z" is new, but with a limit of 0 neither is created.
    decode(ctx.get(), {"P", 3, 12, {keyed_row({}, {u64("a", 1), u64("z", 2)})}});
    EXPECT_EQ(flat_names(ctx.get()), std::vector<std::string>{"Q[]a"});

    // Never selected again: it has no features.
    Vacuum again(ctx.get());
    EXPECT_EQ(again.deleted_count, 0u);
    EXPECT_EQ(ctx->encpath_autoremove, 1u);
}

TEST(Vacuum, PathAtItsOwnLimitCountsAsFull)
{
    auto ctx = new_ctx();
    ASSERT_EQ(add_feature(ctx->store, "P", "a", 1), 0);
    ASSERT_EQ(add_feature(ctx->store, "P", "b", 2), 1);
    ASSERT_EQ(add_feature(ctx->store, "Q", "a", 3), 2);
    // This is the limit in the path's own record, not the context setting. P has two features and
    // is full at 2; Q keeps the default and stays.
    ixo_feature_store_get_encpath_data(ctx->store, "P")->features_limit = 2;
    Vacuum r(ctx.get());
    EXPECT_EQ(mask_of(r), (std::vector<uint8_t>{0, 0, 1}));
    EXPECT_EQ(ctx->encpath_autoremove, 1u);

    // With the rule off the same path stays.
    auto off = new_ctx();
    ASSERT_EQ(ixo_configure(off.get(), "delete_full_feature_buckets", 0), 0);
    ASSERT_EQ(ixo_configure(off.get(), "feature_timeout", 1), 0); // some rule must be on
    ASSERT_EQ(add_feature(off->store, "P", "a", 1), 0);
    // One feature at a limit of 1 would be full, but the rule is off, so the mask keeps it and
    // nothing is counted.
    ixo_feature_store_get_encpath_data(off->store, "P")->features_limit = 1;
    Vacuum kept(off.get());
    EXPECT_EQ(mask_of(kept), std::vector<uint8_t>{1});
    EXPECT_EQ(off->encpath_autoremove, 0u);
}

TEST(Vacuum, UnstablePathsAreSwitchedOffAboveTheThreshold)
{
    auto ctx = new_ctx();
    ASSERT_EQ(ixo_configure(ctx.get(), "delete_full_feature_buckets", 0), 0);
    ASSERT_EQ(ixo_configure(ctx.get(), "autoexclude_unstable_encpaths", 3), 0);
    ASSERT_EQ(add_feature(ctx->store, "four", "l", 1), 0);
    ASSERT_EQ(add_feature(ctx->store, "three", "l", 2), 1);
    // 0x0F00 has four bits set and 0x8003 has three. With a threshold of 3 only the first is above
    // it; which rounds the bits stand for makes no difference.
    ixo_feature_store_get_encpath_data(ctx->store, "four")->last_changes = 0x0F00;
    ixo_feature_store_get_encpath_data(ctx->store, "three")->last_changes = 0x8003;

    Vacuum r(ctx.get());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(mask_of(r), (std::vector<uint8_t>{0, 1}));
    EXPECT_EQ(ctx->encpath_autoremove, 1u);
    const epdata *four = ixo_feature_store_get_encpath_data(ctx->store, "four");
    const epdata *three = ixo_feature_store_get_encpath_data(ctx->store, "three");
    EXPECT_EQ(four->features_limit, 0u);
    EXPECT_EQ(four->features, 0u);
    // The switched-off path keeps its history and loses only its features and its limit.
    EXPECT_EQ(four->last_changes, 0x0F00);
    EXPECT_EQ(three->features_limit, IXO_EPDATA_NO_LIMIT);
    EXPECT_EQ(three->features, 1u);
    EXPECT_EQ(three->last_changes, 0x8003);
}

TEST(Vacuum, PathWithoutFeaturesIsNeverSelected)
{
    auto ctx = new_ctx();
    ASSERT_EQ(ixo_configure(ctx.get(), "autoexclude_unstable_encpaths", 1), 0);
    ASSERT_EQ(ixo_configure(ctx.get(), "max_features_per_path", 0), 0);
    epdata *empty = ixo_feature_store_touch_encpath_data(ctx->store, "empty");
    // The record meets both rules, with 16 changes above 1 and 0 features at a limit of 0. It is
    // still passed over because there is nothing to delete, and so the store is not replaced.
    empty->last_changes = 0xFFFF;
    empty->features_limit = 0;
    Vacuum r(ctx.get());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.mask_length, 0u);
    EXPECT_EQ(r.deleted_count, 0u);
    EXPECT_EQ(ctx->encpath_autoremove, 0u);
    EXPECT_EQ(ctx->fstore_replaced, 0u);
}

TEST(Vacuum, PathsWithoutSurvivorsKeepTheirRecords)
{
    auto ctx = new_ctx();
    only_expiry(ctx.get(), 10);
    ASSERT_EQ(add_feature(ctx->store, "old", "l", 1), 0);
    ASSERT_EQ(add_feature(ctx->store, "new", "l", 2), 1);
    ixo_feature_store_touch_encpath_data(ctx->store, "never")->last_changes = 0x0100;
    ixo_set_counter(ctx.get(), 0, 1, 5);
    ixo_set_counter(ctx.get(), 1, 1, 95);
    ctx->last_message_timestamp = 100;
    Vacuum r(ctx.get());
    ASSERT_EQ(mask_of(r), (std::vector<uint8_t>{0, 1}));
    // All three records are carried over, including "old", which lost its last feature, and
    // "never", which had none. Copying features alone would create a record for "new" only.
    EXPECT_EQ(ixo_encpath_number(ctx.get()), 3u);
    const epdata *old_path = ixo_feature_store_get_encpath_data(ctx->store, "old");
    ASSERT_NE(old_path, nullptr);
    EXPECT_EQ(old_path->features, 0u);
    EXPECT_EQ(old_path->features_limit, IXO_EPDATA_NO_LIMIT); // expiry switches nothing off
    // The 1 is the creation bit set when the feature was added to the old store.
    EXPECT_EQ(old_path->last_changes, 1u);
    EXPECT_EQ(ixo_feature_store_get_encpath_data(ctx->store, "never")->last_changes, 0x0100);
}

TEST(Vacuum, ExpiryAndSwitchingOffCombine)
{
    auto ctx = new_ctx();
    ASSERT_EQ(ixo_configure(ctx.get(), "feature_timeout", 50), 0);
    ASSERT_EQ(ixo_configure(ctx.get(), "max_features_per_path", 2), 0);
    ASSERT_EQ(add_feature(ctx->store, "full", "a", 1), 0);
    ASSERT_EQ(add_feature(ctx->store, "full", "b", 2), 1);
    ASSERT_EQ(add_feature(ctx->store, "other", "a", 3), 2);
    ASSERT_EQ(add_feature(ctx->store, "fresh", "a", 4), 3);
    ixo_set_counter(ctx.get(), 0, 0, 10); // expired and on a full path: counts as expired
    // The cutoff is 50, so features 0 and 2 expire. Feature 1 is recent and goes because its path
    // is full; feature 3 is the one that stays.
    ixo_set_counter(ctx.get(), 1, 0, 90);
    ixo_set_counter(ctx.get(), 2, 0, 10);
    ixo_set_counter(ctx.get(), 3, 0, 90);
    ctx->last_message_timestamp = 100;
    Vacuum r(ctx.get());
    EXPECT_EQ(mask_of(r), (std::vector<uint8_t>{0, 0, 0, 1}));
    EXPECT_EQ(r.deleted_count, 3u);
    EXPECT_EQ(ctx->feature_timeout, 2u);
    // The path counts as full by its two features from before the run. Had the expired one been
    // taken off first, one would be left, the path would be under its limit and feature 1 would
    // survive.
    EXPECT_EQ(ctx->encpath_autoremove, 1u);
    EXPECT_EQ(ixotest::flat_names(ctx.get()), std::vector<std::string>{"fresh[]a"});
    EXPECT_EQ(ixo_get_generation(ctx.get()), ixotest::generation_of({4}));
    EXPECT_EQ(ixo_feature_store_get_encpath_data(ctx->store, "full")->features_limit, 0u);
    // "other" also lost its last feature, but by expiry, so it can take new ones.
    EXPECT_EQ(ixo_feature_store_get_encpath_data(ctx->store, "other")->features_limit, IXO_EPDATA_NO_LIMIT);
}

TEST(Vacuum, SelectionStopsAtOneThousandPaths)
{
    auto ctx = new_ctx();
    ASSERT_EQ(ixo_configure(ctx.get(), "max_features_per_path", 1), 0); // one feature fills a path
    for (uint64_t i = 0; i < 1003; ++i)
        ASSERT_EQ(add_feature(ctx->store, "path/" + std::to_string(i), "l", i), static_cast<int32_t>(i));
    for (int i = 0; i < 5; ++i)
        ixo_feature_store_touch_encpath_data(ctx->store, ("empty/" + std::to_string(i)).c_str());

    // Every path visited after the selection is full is reported, qualifying or not.
    const std::vector<std::string> order = ixotest::encpaths_in_order(ctx->store);
    size_t selected = 0, reported = 0;
    std::vector<std::string> left;
    // Repeats the selection by hand in bucket order: paths with features fill the 1000 places, and
    // after that each path visited costs one message, even an empty one.
    for (const std::string &p : order) {
        const bool has_features = ixo_feature_store_get_encpath_data(ctx->store, p.c_str())->features > 0;
        if (selected == 1000) {
            ++reported;
            if (has_features) left.push_back(p);
        } else if (has_features) {
            ++selected;
        }
    }
    // 1003 paths with features minus 1000 selected leaves 3. The number of messages depends on
    // where the five empty paths fall in the order.
    ASSERT_EQ(left.size(), 3u);

    int32_t status = -1;
    uint32_t deleted = 0;
    // The result object is destroyed at the end of the lambda, so status and count are copied out
    // first.
    const std::string out = ixotest::capture_stdout([&] {
        Vacuum r(ctx.get());
        status = r.status;
        deleted = r.deleted_count;
    });
    EXPECT_EQ(status, 0);
    std::string expected;
    for (size_t i = 0; i < reported; ++i) expected += "too many encpaths to vacuum\n";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(deleted, 1000u);
    EXPECT_EQ(ctx->encpath_autoremove, 1000u);
    ASSERT_EQ(ixo_num_features(ctx.get()), 3u);
    std::vector<std::string> kept;
    for (uint32_t i = 0; i < 3; ++i) kept.push_back(ixotest::text_of(ctx.get(), i, IXO_TEXT_ENCODING_PATH));
    // Survivors come in index order and the prediction in bucket order, so both are sorted before
    // they are compared.
    std::sort(kept.begin(), kept.end());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(kept, left);

    // The rest wait for the next vacuum.
    const std::string next = ixotest::capture_stdout([&] { Vacuum r(ctx.get()); });
    EXPECT_EQ(next, "");
    EXPECT_EQ(ixo_num_features(ctx.get()), 0u);
    // The second run takes the remaining 3, and the counter adds up over both runs: 1000 + 3.
    EXPECT_EQ(ctx->encpath_autoremove, 1003u);
}

TEST(Vacuum, VacuumReturnsTheStatusWithoutTheMask)
{
    auto ctx = new_ctx();
    only_expiry(ctx.get(), 10);
    add_timed_features(ctx.get(), {1, 99});
    ctx->last_message_timestamp = 100;
    // The cutoff is 90: the feature at 1 expires, the one at 99 stays. This form returns the
    // status alone and leaves the caller no mask to release.
    EXPECT_EQ(ixo_vacuum(ctx.get()), 0);
    EXPECT_EQ(ixo_num_features(ctx.get()), 1u);
    EXPECT_EQ(ctx->feature_timeout, 1u);
}

TEST(Vacuum, MaskFreeClearsThePointer)
{
    ixo_vacuum_ctx r{};
    // Releasing a result that has no mask is allowed, and since the pointer is cleared afterwards,
    // a second release of the same object finds null again.
    ixo_vacuum_ctx_free(&r);
    EXPECT_EQ(r.mask, nullptr);
    r.mask = static_cast<uint8_t *>(std::malloc(4));
    ixo_vacuum_ctx_free(&r);
    EXPECT_EQ(r.mask, nullptr);
    ixo_vacuum_ctx_free(nullptr);
}

TEST(Vacuum, CompactionReportsUnknownEncodingsAgain)
{
    auto ctx = new_ctx();
    only_expiry(ctx.get(), 10);
    int32_t odd = -1;
    std::string out = ixotest::capture_stdout([&] {
        odd = add_feature(ctx->store, "P", "odd", 1, {key_entry("k"), {0x03, "x"}});
    });
    ASSERT_EQ(odd, 0);
    // Its counter is left unset, so its timestamp is 0 and below the cutoff of 90. Its deletion is
    // what forces the compaction that copies "odd".
    ASSERT_EQ(add_feature(ctx->store, "P", "gone", 2), 1);
    EXPECT_EQ(out, "P:odd,unknown encoding 3\n");
    ixo_set_counter(ctx.get(), 0, 1, 100);
    ctx->last_message_timestamp = 100;
    out = ixotest::capture_stdout([&] { ixo_vacuum(ctx.get()); });
    // Survivors are created anew in the new store, so an entry with an unknown encoding is
    // reported a second time.
    EXPECT_EQ(out, "P:odd,unknown encoding 3\n");
    ASSERT_EQ(ixo_num_features(ctx.get()), 1u);
    // The encoding number is kept, but the text "x" is not: the entry reads "(null)" in place of
    // it.
    EXPECT_EQ(ixotest::entries_of(ctx.get(), 0), (std::vector<Entry>{key_entry("k"), {0x03, "(null)"}}));
}

// The exported pieces of the compaction, called directly.

TEST(Cleanup, RemovesExpiredFeaturesAndTheGivenPaths)
{
    auto ctx = new_ctx();
    ASSERT_EQ(add_feature(ctx->store, "A", "l", 1), 0);
    ASSERT_EQ(add_feature(ctx->store, "B", "l", 2), 1);
    ASSERT_EQ(add_feature(ctx->store, "C", "l", 3), 2);
    ixo_set_counter(ctx.get(), 0, 0, 50);
    ixo_set_counter(ctx.get(), 1, 0, 500);
    ixo_set_counter(ctx.get(), 2, 0, 500);
    // The path is taken from the store's own copy before the call. The argument 100 below is a
    // cutoff timestamp, not a timeout: A at 50 expires, B goes by its path, C at 500 stays.
    const char *paths[] = {ctx->store->features[1]->encoding_path};
    ixo_vacuum_ctx r{};
    EXPECT_EQ(ixo_cleanup_feature_store(ctx.get(), 100, 1, paths, &r), 2u);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(mask_of(r), (std::vector<uint8_t>{0, 0, 1}));
    EXPECT_EQ(r.deleted_count, 2u);
    EXPECT_EQ(ctx->feature_timeout, 1u);
    EXPECT_EQ(ctx->encpath_autoremove, 1u);
    EXPECT_EQ(ixo_feature_store_get_encpath_data(ctx->store, "B")->features_limit, 0u);
    EXPECT_EQ(ixo_feature_store_get_encpath_data(ctx->store, "A")->features_limit, IXO_EPDATA_NO_LIMIT);
    // This result is a plain ixo_vacuum_ctx, so its mask has to be released by hand.
    ixo_vacuum_ctx_free(&r);
}

TEST(Cleanup, PathsMatchByInternedAddressOnly)
{
    auto ctx = new_ctx();
    ASSERT_EQ(add_feature(ctx->store, "A", "l", 1), 0);
    const std::string same_text = "A"; // equal text, not the store's copy
    const char *paths[] = {same_text.c_str()};
    ixo_vacuum_ctx r{};
    // A cutoff of 0 expires nothing, so a deletion could come only from the path list, and the
    // foreign pointer matches no feature.
    EXPECT_EQ(ixo_cleanup_feature_store(ctx.get(), 0, 1, paths, &r), 0u);
    EXPECT_EQ(mask_of(r), std::vector<uint8_t>{1});
    EXPECT_EQ(ctx->encpath_autoremove, 0u);
    ixo_vacuum_ctx_free(&r);
}

TEST(Cleanup, RejectsBadArguments)
{
    auto ctx = new_ctx();
    ixo_vacuum_ctx r{};
    EXPECT_EQ(ixo_cleanup_feature_store(nullptr, 0, 0, nullptr, &r), 0u);
    EXPECT_EQ(r.status, -1);
    // The result is reset, so the next -1 cannot be left over from the call before.
    r = {};
    // A path count of 1 with no list is refused. With no result object there is nowhere to put a
    // status, and 0 is returned.
    EXPECT_EQ(ixo_cleanup_feature_store(ctx.get(), 0, 1, nullptr, &r), 0u);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(ixo_cleanup_feature_store(ctx.get(), 0, 0, nullptr, nullptr), 0u);
}

TEST(Copy, CopiesMaskedFeaturesWithValuesAndFreshTexts)
{
    auto src = new_ctx();
    ASSERT_EQ(add_feature(src->store, "P", "a", 1, {key_entry("k"), value_entry("v")}), 0);
    ASSERT_EQ(add_feature(src->store, "Q", "b", 2), 1);
    ASSERT_EQ(add_feature(src->store, "P", "c", 3), 2);
    for (int i = 0; i < 3; ++i) ixo_set_counter(src.get(), i, 10 + i, 20 + i);
    ixotest::StorePtr target = ixotest::new_store();
    // Any non-zero byte keeps a feature, as the 7 shows. Features 0 and 2 become 0 and 1 and take
    // their values and timestamps along.
    const uint8_t mask[] = {1, 0, 7};
    EXPECT_EQ(ixo_feature_store_copy_features(src->store, target.get(), mask), 0);
    ASSERT_EQ(target->size, 2u);
    EXPECT_EQ(target->values[0], 10u);
    EXPECT_EQ(target->timestamps[0], 20u);
    EXPECT_EQ(target->values[1], 12u);
    EXPECT_EQ(target->timestamps[1], 22u);
    EXPECT_EQ(target->generation, ixotest::generation_of({1, 3}));
    EXPECT_EQ(ixotest::entries_of(target.get(), 0), (std::vector<Entry>{key_entry("k"), value_entry("v")}));
    // The target has its own copy of the text, so it does not depend on the source staying alive.
    EXPECT_NE(target->features[0]->leaf, src->store->features[0]->leaf);
    EXPECT_EQ(target->features[0]->leaf, feature_store_intern_str(target.get(), "a"));
    EXPECT_EQ(ixo_feature_store_get_encpath_data(target.get(), "P")->features, 2u);
    // A path whose features are all masked out gets no record here; carrying such records over is
    // the work of feature_store_copy_epdata_state.
    EXPECT_EQ(ixo_feature_store_get_encpath_data(target.get(), "Q"), nullptr);

    EXPECT_EQ(ixo_feature_store_copy_features(nullptr, target.get(), mask), -1);
    EXPECT_EQ(ixo_feature_store_copy_features(src->store, nullptr, mask), -1);
    EXPECT_EQ(ixo_feature_store_copy_features(src->store, target.get(), nullptr), -1);
}

TEST(Copy, EpdataStateCopiesLimitAndHistoryButNotTheCount)
{
    auto src = new_ctx();
    ASSERT_EQ(add_feature(src->store, "P", "a", 1), 0);
    epdata *p = ixo_feature_store_get_encpath_data(src->store, "P");
    p->features_limit = 5;
    p->last_changes = 0x1234;
    ixo_feature_store_touch_encpath_data(src->store, "Q")->features_limit = 0;
    ixotest::StorePtr target = ixotest::new_store();
    // The target has two features on P and the source one. Copying the count too would turn the 2
    // into a wrong 1.
    ASSERT_EQ(add_feature(target.get(), "P", "x", 8), 0);
    ASSERT_EQ(add_feature(target.get(), "P", "y", 9), 1);
    feature_store_copy_epdata_state(src->store, target.get());
    const epdata *tp = ixo_feature_store_get_encpath_data(target.get(), "P");
    EXPECT_EQ(tp->features, 2u);
    EXPECT_EQ(tp->features_limit, 5u);
    EXPECT_EQ(tp->last_changes, 0x1234);
    const epdata *tq = ixo_feature_store_get_encpath_data(target.get(), "Q");
    // Q has no features in either store, yet its record is created in the target, because a limit
    // of 0 must survive a compaction.
    ASSERT_NE(tq, nullptr);
    EXPECT_EQ(tq->features, 0u);
    EXPECT_EQ(tq->features_limit, 0u);
    feature_store_copy_epdata_state(nullptr, target.get());
    feature_store_copy_epdata_state(src->store, nullptr);
}

// Memory running out anywhere in a compaction: either the vacuum fails and
// the old store stays exactly as it was, or it succeeds completely.
TEST(Vacuum, CompactionIsAllOrNothingWhenMemoryRunsOut)
{
    const auto fill = [](ixo_ctx *ctx) {
        only_expiry(ctx, 100);
        ASSERT_EQ(ixo_configure(ctx, "max_features_per_path", 6), 0);
        for (uint64_t i = 0; i < 20; ++i) {
            // The first six features fill "full" to its limit of 6. The other 14 spread over four
            // paths with three or four each, so none of those is full.
            const std::string path = i < 6 ? "full" : "path/" + std::to_string(i % 4);
            ASSERT_GE(add_feature(ctx->store, path, "l" + std::to_string(i), 1000 + i,
                                  {key_entry("k"), value_entry("v" + std::to_string(i))}),
                      0);
            // Features 0, 5, 10 and 15 get timestamp 1 and expire at the cutoff of 900. Together
            // with the rest of "full" that makes 8 deletions and leaves 12, so both rules take
            // part.
            ixo_set_counter(ctx, static_cast<int32_t>(i), i, i % 5 == 0 ? 1 : 950);
        }
        // only_expiry switched this rule off, so it is switched on again after filling.
        ASSERT_EQ(ixo_configure(ctx, "delete_full_feature_buckets", 1), 0);
        ctx->last_message_timestamp = 1000;
    };
    // The reference result without failures.
    auto reference = new_ctx();
    fill(reference.get());
    std::vector<uint8_t> reference_mask;
    {
        Vacuum r(reference.get());
        reference_mask = mask_of(r);
    }
    const std::vector<std::string> reference_names = ixotest::flat_names(reference.get());
    ASSERT_GT(ixo_num_features(reference.get()), 0u);
    ASSERT_LT(ixo_num_features(reference.get()), 20u);

    unsigned failures_seen = 0;
    // The loop has no fixed end: a later allocation fails in each round, until a run completes
    // without meeting a failure.
    for (unsigned n = 1;; ++n) {
        auto ctx = new_ctx();
        fill(ctx.get());
        // These are taken before the vacuum as the picture the context must still match if the run
        // fails.
        fstore *old = ctx->store;
        const uint64_t generation = ixo_get_generation(ctx.get());
        const std::vector<std::string> names = ixotest::flat_names(ctx.get());
        ixo_vacuum_ctx r{};
        unsigned failed = 0;
        ixotest::capture_stdout([&] {
            ixotest::FailingAllocations fail(n);
            ixo_vacuum_ex(ctx.get(), &r);
            // Read while the guard still exists; the loop needs it afterwards to decide whether to
            // stop.
            failed = fail.failed();
        });
        if (r.status == -1) {
            ++failures_seen;
            EXPECT_EQ(r.mask, nullptr) << n;
            EXPECT_EQ(ctx->store, old) << n;
            EXPECT_EQ(ixo_get_generation(ctx.get()), generation) << n;
            EXPECT_EQ(ixotest::flat_names(ctx.get()), names) << n;
            EXPECT_EQ(Counters(ctx.get()), Counters(new_ctx().get())) << n;
        } else {
            // A run can meet a failed allocation and still succeed. In that case mask, names,
            // generation and counters must equal the reference in full.
            EXPECT_EQ(r.status, 0) << n;
            EXPECT_EQ(mask_of(r), reference_mask) << n;
            EXPECT_EQ(ixotest::flat_names(ctx.get()), reference_names) << n;
            EXPECT_EQ(ixo_get_generation(ctx.get()), ixo_get_generation(reference.get())) << n;
            EXPECT_EQ(Counters(ctx.get()), Counters(reference.get())) << n;
        }
        ixo_vacuum_ctx_free(&r);
        if (failed == 0) break;
        // Stops the test if the failures never end.
        ASSERT_LT(n, 2000u);
    }
    // Makes sure that the failure branch was really taken several times, since the loop would also
    // pass if no run had ended with -1.
    EXPECT_GT(failures_seen, 5u);
}

} // namespace

// Name filters: setting, emptying and consulting them (only -1 rejects), and
// what the decoder shows them: the encoding path once per message, key names
// and mapped leaf names, never leaf names, container names or values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoder/filters.h"
#include "decoder/l2kmap.h"
#include "engine_fixtures.h"
#include "temp_file.h"
#include "test_messages.h"

namespace {

using namespace ixotest;

// A filter that records every name it is asked about and answers from a
// fixed rule: `answer` for names equal to `target`, 0 otherwise.
struct Recorder {
    // Names in the order they were asked, repeats kept, so a comparison checks both the sequence
    // and the number of calls.
    std::vector<std::string> asked;
    std::string target;
    // With the default 0 the recorder accepts whatever it is shown and only observes; a test that
    // wants a rejection sets both target and answer.
    int32_t answer = 0;
};

// arg must point to a live Recorder for as long as the filter is installed, and name must not be
// null because a std::string is built from it.
int32_t record(const char *name, void *arg)
{
    auto *r = static_cast<Recorder *>(arg);
    r->asked.push_back(name);
    return name == r->target ? r->answer : 0;
}

int32_t always(const char *, void *arg) { return *static_cast<int32_t *>(arg); }

// The check passes the number through without turning it into yes or no: -2 comes back as -2.
// Deciding that only -1 rejects is left to the decoder, which AnythingButMinusOneAccepts covers.
TEST(Filter, CheckReturnsTheFilterResultUnchanged)
{
    for (int32_t answer : {0, 1, -1, -2, INT32_MAX, INT32_MIN}) {
        const ixo_filter f{always, &answer};
        EXPECT_EQ(ixo_checkfilter(&f, "name"), answer);
    }
}

TEST(Filter, EmptyFilterOrNullNameAccepts)
{
    Recorder r;
    // The argument is set while the function is null, so the missing function alone makes the
    // filter empty.
    const ixo_filter empty{nullptr, &r};
    EXPECT_EQ(ixo_checkfilter(&empty, "name"), 0);
    const ixo_filter f{record, &r};
    EXPECT_EQ(ixo_checkfilter(&f, nullptr), 0);
    EXPECT_TRUE(r.asked.empty()); // never called for a null name
    EXPECT_EQ(ixo_checkfilter(nullptr, "name"), 0);
}

// Two recorders are used so that a setter writing into the other filter's slot would show up as
// the wrong check_arg.
TEST(Filter, SettersStoreAndReplace)
{
    auto ctx = new_ctx();
    Recorder a, b;
    EXPECT_EQ(ixo_set_encoding_path_filter(ctx.get(), record, &a), 0);
    EXPECT_EQ(ixo_set_feature_key_filter(ctx.get(), record, &b), 0);
    EXPECT_EQ(ctx->settings.encoding_path_filter.check_fn, record);
    EXPECT_EQ(ctx->settings.encoding_path_filter.check_arg, &a);
    EXPECT_EQ(ctx->settings.feature_key_filter.check_arg, &b);

    // A null function empties the filter even though an argument comes with it, and the setter
    // still reports success.
    EXPECT_EQ(ixo_set_feature_key_filter(ctx.get(), nullptr, &a), 0);
    EXPECT_EQ(ctx->settings.feature_key_filter.check_fn, nullptr);
    EXPECT_EQ(ixo_checkfilter(&ctx->settings.feature_key_filter, "anything"), 0);
    EXPECT_TRUE(a.asked.empty());
    EXPECT_TRUE(b.asked.empty()); // setting calls nothing

    // A null context is refused with -1, and the path filter stored earlier stays in place.
    EXPECT_EQ(ixo_set_feature_key_filter(nullptr, record, &a), -1);
    EXPECT_EQ(ixo_set_encoding_path_filter(nullptr, record, &a), -1);
    EXPECT_EQ(ctx->settings.encoding_path_filter.check_arg, &a);
}

// One row with two keys and three leaves, of which two become features: rx and the nested drops.
// The string leaf mode makes none.
Message interface_message(uint64_t ts = 100)
{
    return {"if/stats",
            1,
            ts,
            {keyed_row({str("name", "eth0"), u32("unit", 3)},
                       {u64("rx", 5), node("queue", {u64("drops", 1), str("mode", "fifo")})})}};
}

TEST(FilterInDecoder, NoFiltersAcceptEverything)
{
    auto ctx = new_ctx();
    decode(ctx.get(), interface_message());
    // A flat name is the path, the row's keys in brackets, then the leaf, with nested levels
    // joined by a double underscore.
    EXPECT_EQ(flat_names(ctx.get()),
              (std::vector<std::string>{"if/stats[name=eth0 unit=3]rx", "if/stats[name=eth0 unit=3]queue__drops"}));
}

// The same message is decoded twice: the path is asked once per message and the two keys once per
// row, with no answer remembered from the first round. The feature count stays at 2 because the
// second message updates the same features.
TEST(FilterInDecoder, KeyFilterSeesKeyNamesOnly)
{
    auto ctx = new_ctx();
    Recorder paths, keys;
    ixo_set_encoding_path_filter(ctx.get(), record, &paths);
    ixo_set_feature_key_filter(ctx.get(), record, &keys);
    decode(ctx.get(), interface_message());
    decode(ctx.get(), interface_message());
    EXPECT_EQ(paths.asked, (std::vector<std::string>{"if/stats", "if/stats"}));
    EXPECT_EQ(keys.asked, (std::vector<std::string>{"name", "unit", "name", "unit"}));
    EXPECT_EQ(ixo_num_features(ctx.get()), 2u);
}

TEST(FilterInDecoder, AnythingButMinusOneAccepts)
{
    for (int32_t answer : {0, 1, -2, 100}) {
        // A fresh context per answer keeps features from an earlier round from satisfying the
        // count.
        auto ctx = new_ctx();
        Recorder paths{{}, "if/stats", answer}, keys{{}, "unit", answer};
        ixo_set_encoding_path_filter(ctx.get(), record, &paths);
        ixo_set_feature_key_filter(ctx.get(), record, &keys);
        decode(ctx.get(), interface_message());
        EXPECT_EQ(ixo_num_features(ctx.get()), 2u) << answer;
    }
}

// The path is checked before any row is read, so the key filter is never asked. The message still
// counts: it advances the decoded counter, the collection id and the last timestamp, and its path
// is listed with 0 features.
TEST(FilterInDecoder, RejectedEncodingPathKeepsItsRecordButMakesNoFeature)
{
    auto ctx = new_ctx();
    Recorder paths{{}, "if/stats", -1}, keys;
    ixo_set_encoding_path_filter(ctx.get(), record, &paths);
    ixo_set_feature_key_filter(ctx.get(), record, &keys);
    decode(ctx.get(), interface_message(250));
    EXPECT_EQ(ixo_num_features(ctx.get()), 0u);
    EXPECT_TRUE(keys.asked.empty());
    EXPECT_EQ(ctx->messages_decoded, 1u);
    EXPECT_EQ(ixo_last_collection_id(ctx.get()), 1u);
    EXPECT_EQ(ixo_last_message_timestamp(ctx.get()), 250u);
    EXPECT_EQ(capture_stdout([&] { ixo_print_encpath_stats(ctx.get()); }), "total encoding paths: 1\n"
                                                                           "  if/stats\n"
                                                                           "    features: 0\n"
                                                                           "    last_changes(X/_): ________________\n");

    // Emptying the filter lets the next message through.
    ixo_set_encoding_path_filter(ctx.get(), nullptr, nullptr);
    // The features appear although this message's timestamp, 100, is older than the 250 of the
    // rejected one.
    decode(ctx.get(), interface_message());
    EXPECT_EQ(ixo_num_features(ctx.get()), 2u);
}

TEST(FilterInDecoder, RejectedKeyDropsTheRestOfTheRow)
{
    auto ctx = new_ctx();
    // name is accepted first and then unit is rejected, which loses both rx and queue__drops of
    // eth0, not just the unit key.
    Recorder keys{{}, "unit", -1};
    ixo_set_feature_key_filter(ctx.get(), record, &keys);
    Message m = interface_message();
    m.rows.push_back(keyed_row({str("name", "eth1")}, {u64("rx", 7)})); // the next row is not affected
    decode(ctx.get(), m);
    EXPECT_EQ(flat_names(ctx.get()), std::vector<std::string>{"if/stats[name=eth1]rx"});
    EXPECT_EQ(keys.asked, (std::vector<std::string>{"name", "unit", "name"}));
}

TEST(FilterInDecoder, SwitchedOffPathIsNotShownToTheFilter)
{
    auto ctx = new_ctx();
    // The limit has to be in place before decoding, since a limit of 0 is what switches the path
    // off, ahead of the filter.
    ixo_feature_store_touch_encpath_data(ctx->store, "if/stats")->features_limit = 0;
    Recorder paths;
    ixo_set_encoding_path_filter(ctx.get(), record, &paths);
    decode(ctx.get(), interface_message());
    EXPECT_TRUE(paths.asked.empty());
    EXPECT_EQ(ixo_num_features(ctx.get()), 0u);
}

// The key map is loaded without a context, so it is shared by the whole process and must be reset
// after each test, or later tests would see mode and slot as mapped.
class MappedLeafFilter : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The load must happen within this scope, as the temporary file object is gone once SetUp
        // returns.
        const TempFile map("if/stats|mode|slot\n");
        L2KMap_LoadConfigFile(map.path());
    }
    void TearDown() override { L2KMap_LoadConfigFile(nullptr); }
};

// Unlike a rejected row key, a rejected mapped leaf does not drop the row. slot is refused as a
// tag yet still becomes a numeric feature, while mode is accepted and tags queue__drops with
// mode=fifo. The unmapped leaf drops is never asked about.
TEST_F(MappedLeafFilter, MappedLeavesAreAskedAndARejectionOnlyLosesTheTag)
{
    auto ctx = new_ctx();
    Recorder keys{{}, "slot", -1};
    ixo_set_feature_key_filter(ctx.get(), record, &keys);
    decode(ctx.get(), {"if/stats",
                       1,
                       100,
                       {keyed_row({str("name", "eth0")},
                                  {u32("slot", 2), node("queue", {str("mode", "fifo"), u64("drops", 1)})})}});
    EXPECT_EQ(keys.asked, (std::vector<std::string>{"name", "slot", "mode"}));
    EXPECT_EQ(flat_names(ctx.get()),
              (std::vector<std::string>{"if/stats[name=eth0]slot", "if/stats[name=eth0 mode=fifo]queue__drops"}));
}

} // namespace

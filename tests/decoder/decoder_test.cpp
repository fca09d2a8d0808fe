// The key-value decoder, fed packed telemetry.Telemetry bytes: feature
// identity (full hash and entries) from keys, containers and mapped leaves;
// value conversions; rows dropped by keys; depth and entry limits; nameless
// nodes; store limits; the nesting guard; and allocation failures mid-message.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "alloc_failure.h"
#include "decoder/kvgpb_decoder.h"
#include "decoder/l2kmap.h"
#include "engine_fixtures.h"
#include "telemetry/telemetry_limits.h"
#include "temp_file.h"
#include "test_messages.h"

namespace {

using namespace ixotest;
using Names = std::vector<std::string>;

// The parameters and the returned Message name the timestamp and the collection id in opposite
// orders: here ts comes third and collection fourth. So message(rows, "P", 1000, 7) is a message
// with timestamp 1000 and collection id 7, and a call that sets the collection id has to give the
// path and the timestamp first.
Message message(std::vector<Field> rows, std::string path = "P", uint64_t ts = 1000, uint64_t collection = 1)
{
    return {std::move(path), collection, ts, std::move(rows)};
}

// One row with an empty key list and the leaf as its only content, so a feature made from it has
// the path and the leaf name as its whole identity.
Message leaf_message(Field leaf) { return message({keyed_row({}, {std::move(leaf)})}); }

// Each test starts with an empty context, and the table-driven tests replace ctx for each case so
// that index 0 and the feature count belong to that case alone. The leaf map is loaded by a call
// that takes no context, so a new ctx does not reset it; TearDown calls the loader again so that
// one test's map is not carried into the next.
class Decoder : public ::testing::Test {
  protected:
    void TearDown() override { L2KMap_LoadConfigFile(nullptr); }
    void decode(const Message &m) { ixotest::decode(ctx.get(), m); }
    uint64_t hash(uint32_t index) { return ixo_get_feature_hash(ctx.get(), static_cast<int32_t>(index)); }
    CtxPtr ctx = new_ctx();
};

TEST_F(Decoder, OneKeyAndOneLeafMakeOneFeature)
{
    decode(message({keyed_row({str("K", "V")}, {u64("L", 5)})}, "P", 1000, 7));
    ASSERT_EQ(ixo_num_features(ctx.get()), 1u);
    EXPECT_EQ(value_at(ctx.get(), 0), 5u);
    EXPECT_EQ(timestamp_at(ctx.get(), 0), 1000u);
    EXPECT_EQ(entries_of(ctx.get(), 0), (std::vector<Entry>{key_entry("K"), value_entry("V")}));
    // The hash runs over the path, each key's name and value, and the leaf name, in that order.
    // The entries checked above hold the key and value only: path and leaf are part of the
    // identity without being entries.
    EXPECT_EQ(hash(0), djb2({"P", "K", "V", "L"}));
    EXPECT_EQ(flat_name(ctx.get(), 0), "P[K=V]L");
    EXPECT_EQ(ctx->messages_decoded, 1u);
    EXPECT_EQ(ixo_last_collection_id(ctx.get()), 7u);
    EXPECT_EQ(ixo_last_message_timestamp(ctx.get()), 1000u);
    EXPECT_EQ(ixo_feature_store_get_encpath_data(ctx->store, "P")->features, 1u);
    EXPECT_EQ(ctx->internal_errors, 0u);
}

// The second message has the same path, key, value and leaf name, so it hashes to the same
// feature. Value and timestamp are overwritten, no second feature appears, and the generation
// stays as it was because the set of features did not change.
TEST_F(Decoder, KnownFeatureIsUpdatedInPlace)
{
    decode(message({keyed_row({str("K", "V")}, {u64("L", 5)})}, "P", 1000, 7));
    const uint64_t generation = ixo_get_generation(ctx.get());
    decode(message({keyed_row({str("K", "V")}, {u64("L", 9)})}, "P", 2000, 8));
    ASSERT_EQ(ixo_num_features(ctx.get()), 1u);
    EXPECT_EQ(value_at(ctx.get(), 0), 9u);
    EXPECT_EQ(timestamp_at(ctx.get(), 0), 2000u);
    EXPECT_EQ(ixo_get_generation(ctx.get()), generation);

    // An older message still writes its own timestamp; the context keeps the newest.
    decode(message({keyed_row({str("K", "V")}, {u64("L", 3)})}, "P", 1500, 9));
    EXPECT_EQ(value_at(ctx.get(), 0), 3u);
    EXPECT_EQ(timestamp_at(ctx.get(), 0), 1500u);
    EXPECT_EQ(ixo_last_message_timestamp(ctx.get()), 2000u);
    // Unlike the message timestamp, the collection id is not a maximum: it follows the message
    // decoded last, even when that message is the older one.
    EXPECT_EQ(ixo_last_collection_id(ctx.get()), 9u);
    EXPECT_EQ(ctx->messages_decoded, 3u);
}

// The leaf carries 777 and its message 1000; the feature takes the message's time.
TEST_F(Decoder, LeafTimestampIsNotUsed)
{
    Field leaf = u64("L", 1);
    leaf.timestamp = 777;
    decode(leaf_message(leaf));
    EXPECT_EQ(timestamp_at(ctx.get(), 0), 1000u);
}

TEST_F(Decoder, BytesThatDoNotUnpackOnlyCountTheMessage)
{
    // 0x0A is field 1 with a length (1 << 3 | 2), and 0xFF 0x01 is the varint 127 + (1 << 7) =
    // 255, with no byte left to follow it.
    const uint8_t garbage[] = {0x0A, 0xFF, 0x01}; // a length running past the end
    const std::string out = capture_stdout([&] { ixo_kvgpb_decode(ctx.get(), sizeof garbage, garbage); });
    EXPECT_EQ(out, "telemetry unpack gives NULL pointer \n");
    EXPECT_EQ(ctx->messages_decoded, 1u);
    // Collection id, path records and features all stay at their initial state: the message
    // counter is the one thing a failed message moves.
    EXPECT_EQ(ixo_last_collection_id(ctx.get()), 0u);
    EXPECT_EQ(ixo_encpath_number(ctx.get()), 0u);
    EXPECT_EQ(ixo_num_features(ctx.get()), 0u);
}

// The bytes themselves are a valid message, so the length alone is what makes the decode fail.
// with_wire_tree() declines a negative length before it casts it to size_t, where -1 would become
// the largest size there is.
TEST_F(Decoder, NegativeLengthIsAMessageThatDoesNotUnpack)
{
    const std::vector<uint8_t> packed = pack(leaf_message(u64("L", 1)));
    for (int32_t length : {-1, INT32_MIN}) {
        const std::string out = capture_stdout([&] { ixo_kvgpb_decode(ctx.get(), length, packed.data()); });
        EXPECT_EQ(out, "telemetry unpack gives NULL pointer \n") << length;
    }
    EXPECT_EQ(ctx->messages_decoded, 2u);
    EXPECT_EQ(ixo_num_features(ctx.get()), 0u);
}

// read_message() accepts null data when the size is 0, and its check ends at once with no rows and
// an empty path. The decoder treats that as a real message: nothing is printed, and a record is
// made for the empty path.
TEST_F(Decoder, ZeroBytesAreAnEmptyMessage)
{
    const std::string out = capture_stdout([&] { ixo_kvgpb_decode(ctx.get(), 0, nullptr); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(ctx->messages_decoded, 1u);
    EXPECT_EQ(ixo_num_features(ctx.get()), 0u);
    EXPECT_NE(ixo_feature_store_get_encpath_data(ctx->store, ""), nullptr);
}

// The bytes would decode with a context, so the silent return is due to the null context alone.
TEST(DecoderWithoutContext, DoesNothing)
{
    const std::vector<uint8_t> packed = pack(leaf_message(u64("L", 1)));
    EXPECT_EQ(capture_stdout([&] { ixo_kvgpb_decode(nullptr, static_cast<int32_t>(packed.size()), packed.data()); }),
              "");
}

// Keys: rendering, skipping, and rows they drop.

struct KeyCase {
    // The expected text is used twice, once in the rendered path and once in the hash, so that
    // what is shown and what identifies the feature cannot drift apart.
    const char *what;
    Field key;
    std::string text;
};

TEST_F(Decoder, KeyValuesAreRenderedAsText)
{
    char huge[400];
    // "%f" writes 1e300 as 301 digits, a point and six decimals: 308 characters and the NUL, which
    // fit the 400 bytes. A rendering cut to a smaller buffer would differ in both the text and the
    // hash.
    std::snprintf(huge, sizeof huge, "%f", 1e300);
    Field key_with_children = str("K", "v");
    key_with_children.children = {u64("ignored", 1)};
    // Floats and doubles are rendered with six decimals. 0.1f widened to double is about
    // 0.1000000015, which still reads 0.100000 after rounding.
    const KeyCase cases[] = {
        {"string", str("K", "port-0/1"), "port-0/1"},
        {"empty string", str("K", ""), ""},
        {"true", boolean("K", true), "true"},
        {"false", boolean("K", false), "false"},
        {"uint32", u32("K", 4294967295u), "4294967295"},
        {"uint64", u64("K", UINT64_MAX), "18446744073709551615"},
        {"sint32", s32("K", -1), "-1"},
        {"sint32 min", s32("K", INT32_MIN), "-2147483648"},
        {"sint64 min", s64("K", INT64_MIN), "-9223372036854775808"},
        {"double", f64("K", -3.7), "-3.700000"},
        {"float", f32("K", 1.5f), "1.500000"},
        {"float widened", f32("K", 0.1f), "0.100000"},
        {"huge double kept whole", f64("K", 1e300), huge},
        {"key's own children are not looked at", key_with_children, "v"},
    };
    for (const KeyCase &c : cases) {
        ctx = new_ctx();
        decode(message({keyed_row({c.key}, {u64("L", 1)})}));
        ASSERT_EQ(ixo_num_features(ctx.get()), 1u) << c.what;
        EXPECT_EQ(text_of(ctx.get(), 0, IXO_TEXT_KEY_VALUE_PATH), "K=" + c.text) << c.what;
        EXPECT_EQ(hash(0), djb2({"P", "K", c.text, "L"})) << c.what;
    }
}

// K1 has no value and K3 has only a child, so neither has a text to contribute. They leave no
// entry and nothing in the hash, and the row goes on with K2; compare the bytes and process-id
// keys below, which end the row.
TEST_F(Decoder, KeyWithoutValueIsSkipped)
{
    decode(message({keyed_row({novalue("K1"), str("K2", "v"), node("K3", {u64("x", 1)})}, {u64("L", 1)})}));
    ASSERT_EQ(ixo_num_features(ctx.get()), 1u);
    EXPECT_EQ(entries_of(ctx.get(), 0), (std::vector<Entry>{key_entry("K2"), value_entry("v")}));
    EXPECT_EQ(hash(0), djb2({"P", "K2", "v", "L"}));
}

struct DropCase {
    const char *what;
    Field row;
    // The features the row itself must leave behind; the loop adds the one from the row that
    // follows.
    Names names;
};

// The drop takes effect when the key is reached, not for the row as a whole. In the case with two
// content nodes, "early" comes before the keys node and is already stored, while "late" comes
// after it and is lost. The process-id2 case is the control: a name that merely starts the same
// way is an ordinary key.
TEST_F(Decoder, KeysThatDropTheRestOfTheRow)
{
    const DropCase cases[] = {
        {"process-id key", keyed_row({str("process-id", "12"), str("K", "V")}, {u64("L", 1)}), {}},
        {"process-id key holding a number", keyed_row({u32("process-id", 12)}, {u64("L", 1)}), {}},
        {"bytes key", keyed_row({str("K", "V"), bytes("B", "\x01\x02")}, {u64("L", 1)}), {}},
        {"empty bytes key", keyed_row({bytes("B", "")}, {u64("L", 1)}), {}},
        {"values written before the drop stay",
         row({content({u64("early", 1)}), keys({str("process-id", "9")}), content({u64("late", 2)})}),
         {"P[]early"}},
        {"only a key named exactly process-id",
         keyed_row({str("process-id2", "9")}, {u64("L", 1)}),
         {"P[process-id2=9]L"}},
    };
    for (const DropCase &c : cases) {
        ctx = new_ctx();
        decode(message({c.row, keyed_row({str("next", "row")}, {u64("L", 2)})}));
        Names expected = c.names;
        expected.push_back("P[next=row]L"); // the following row is not affected
        EXPECT_EQ(flat_names(ctx.get()), expected) << c.what;
    }
}

// K=V is read before process-id, so at that point the row still matches the known feature. The
// drop must come before the content is written, or the value would become 2 and the timestamp
// 2000.
TEST_F(Decoder, DroppedRowDoesNotUpdateKnownFeatures)
{
    decode(message({keyed_row({str("K", "V")}, {u64("L", 1)})}));
    decode(message({keyed_row({str("K", "V"), str("process-id", "1")}, {u64("L", 2)})}, "P", 2000));
    EXPECT_EQ(value_at(ctx.get(), 0), 1u);
    EXPECT_EQ(timestamp_at(ctx.get(), 0), 1000u);
}

// Leaf values.

struct ValueCase {
    const char *what;
    Field leaf;
    bool float_features;
    bool bool_features;
    // When false, the case expects no feature at all and its value is not looked at.
    bool makes_feature;
    uint64_t value;
};

// Values are stored as 64 unsigned bits. Negative integers are sign-extended, so sint32 -1 becomes
// 2^64 - 1. Floating values lose their sign and their fraction, so -3.7 becomes 3. A magnitude of
// 2^64 or more, infinity included, becomes 0, and NaN becomes 2^63.
TEST_F(Decoder, LeafValueConversions)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const float fnan = std::numeric_limits<float>::quiet_NaN();
    const float finf = std::numeric_limits<float>::infinity();
    // Both powers of two are exact as doubles, so nextafter() gives the true neighbour below the
    // limit: 2^64 - 2048 for a double. The float neighbour is 2^64 - 2^40, since a float has 24
    // significant bits.
    const double two63 = 9223372036854775808.0, two64 = 18446744073709551616.0;
    const uint64_t u63 = 1ull << 63;
    const ValueCase cases[] = {
        {"uint32", u32("L", 4294967295u), false, false, true, 4294967295u},
        {"uint64", u64("L", UINT64_MAX), false, false, true, UINT64_MAX},
        {"sint32 -1", s32("L", -1), false, false, true, 18446744073709551615u},
        {"sint32 min", s32("L", INT32_MIN), false, false, true, 0xFFFFFFFF80000000u},
        {"sint64 -2", s64("L", -2), false, false, true, 18446744073709551614u},
        {"sint64 max", s64("L", INT64_MAX), false, false, true, 9223372036854775807u},
        {"double without float_features", f64("L", -3.7), false, true, false, 0},
        {"double -3.7", f64("L", -3.7), true, false, true, 3},
        {"double 0.999", f64("L", 0.999), true, false, true, 0},
        {"double -0", f64("L", -0.0), true, false, true, 0},
        {"double 1e19", f64("L", 1e19), true, false, true, 10000000000000000000u},
        {"double 2^63", f64("L", two63), true, false, true, u63},
        {"double -2^63", f64("L", -two63), true, false, true, u63},
        {"largest double below 2^64", f64("L", std::nextafter(two64, 0.0)), true, false, true, 18446744073709549568u},
        {"double 2^64", f64("L", two64), true, false, true, 0},
        {"double max", f64("L", DBL_MAX), true, false, true, 0},
        {"double smallest subnormal", f64("L", std::numeric_limits<double>::denorm_min()), true, false, true, 0},
        {"double +inf", f64("L", inf), true, false, true, 0},
        {"double -inf", f64("L", -inf), true, false, true, 0},
        {"double NaN", f64("L", nan), true, false, true, u63},
        {"double -NaN", f64("L", -nan), true, false, true, u63},
        {"float without float_features", f32("L", 2.5f), false, true, false, 0},
        {"float -2.5", f32("L", -2.5f), true, false, true, 2},
        {"float -0", f32("L", -0.0f), true, false, true, 0},
        {"largest float below 2^64", f32("L", std::nextafter(18446744073709551616.0f, 0.0f)), true, false, true,
         18446742974197923840u},
        {"float 2^64", f32("L", 18446744073709551616.0f), true, false, true, 0},
        {"float inf", f32("L", finf), true, false, true, 0},
        {"float NaN", f32("L", fnan), true, false, true, u63},
        {"bool without bool_features", boolean("L", true), true, false, false, 0},
        {"bool true", boolean("L", true), false, true, true, 1},
        {"bool false", boolean("L", false), false, true, true, 0},
        {"string", str("L", "12"), true, true, false, 0},
        {"bytes", bytes("L", "\x01"), true, true, false, 0},
        {"no value", novalue("L"), true, true, false, 0},
    };
    for (const ValueCase &c : cases) {
        ctx = new_ctx();
        // Cases that expect no feature for want of one switch have the other one on, which shows
        // that the switches do not stand in for each other. Strings, bytes and missing values have
        // both on and still make no feature.
        ixo_configure(ctx.get(), "float_features", c.float_features);
        ixo_configure(ctx.get(), "bool_features", c.bool_features);
        decode(leaf_message(c.leaf));
        if (!c.makes_feature) {
            EXPECT_EQ(ixo_num_features(ctx.get()), 0u) << c.what;
            continue;
        }
        ASSERT_EQ(ixo_num_features(ctx.get()), 1u) << c.what;
        EXPECT_EQ(value_at(ctx.get(), 0), c.value) << c.what;
        // The same hash is expected for every type and value, so a leaf that changes its type
        // stays the same feature.
        EXPECT_EQ(hash(0), djb2({"P", "L"})) << c.what;
    }
}

// Content trees.

TEST_F(Decoder, ContainersBecomeEntriesAndSiblingsShareTheirPrefix)
{
    // Leaf values are numbered in wire order, which the loop at the end of the test uses to show
    // that features are created in that order.
    decode(message({keyed_row({str("K", "V")}, {node("c1", {u64("a", 1), node("c2", {u64("b", 2)}), u64("z", 3)}),
                                                node("c3", {u64("a", 4)}), u64("top", 5)})}));
    EXPECT_EQ(flat_names(ctx.get()),
              (Names{"P[K=V]c1__a", "P[K=V]c1__c2__b", "P[K=V]c1__z", "P[K=V]c3__a", "P[K=V]top"}));
    EXPECT_EQ(hash(0), djb2({"P", "K", "V", "c1", "a"}));
    EXPECT_EQ(hash(1), djb2({"P", "K", "V", "c1", "c2", "b"}));
    // z follows c2 inside c1. Its hash continues from the prefix of c1, so leaving c2 has to
    // restore both the entry count and the running hash; otherwise c2 would stay in the identity
    // of z.
    EXPECT_EQ(hash(2), djb2({"P", "K", "V", "c1", "z"}));
    EXPECT_EQ(hash(3), djb2({"P", "K", "V", "c3", "a"}));
    EXPECT_EQ(hash(4), djb2({"P", "K", "V", "top"}));
    EXPECT_EQ(entries_of(ctx.get(), 2), (std::vector<Entry>{key_entry("K"), value_entry("V"), container_entry("c1")}));
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(value_at(ctx.get(), static_cast<int32_t>(i)), i + 1);
}

TEST_F(Decoder, RowChildrenInAnyOrder)
{
    // The row's children are handled strictly in order. Content sees the keys that came before it,
    // so "before" has none, "after" has K and "last" has both K and J. The child named "other" is
    // neither keys nor content, and its leaf x makes no feature. The second row starts with no
    // keys again.
    decode(message({row({content({u64("before", 1)}), keys({str("K", "V")}), node("other", {u64("x", 9)}),
                         content({u64("after", 2)}), keys({str("J", "W")}), content({u64("last", 3)})}),
                    keyed_row({}, {u64("fresh", 4)})}));
    EXPECT_EQ(flat_names(ctx.get()), (Names{"P[]before", "P[K=V]after", "P[K=V J=W]last", "P[]fresh"}));
    EXPECT_EQ(hash(2), djb2({"P", "K", "V", "J", "W", "last"}));
}

TEST_F(Decoder, SameLeafUnderDifferentKeysIsADifferentFeature)
{
    decode(message({keyed_row({str("if", "eth0")}, {u64("rx", 1)}), keyed_row({str("if", "eth1")}, {u64("rx", 2)})}));
    decode(message({keyed_row({str("if", "eth0")}, {u64("rx", 1)})}, "Q"));
    EXPECT_EQ(flat_names(ctx.get()), (Names{"P[if=eth0]rx", "P[if=eth1]rx", "Q[if=eth0]rx"}));
    // Key, value and leaf are the same in these two features; only the path separates them.
    EXPECT_NE(hash(0), hash(2));
}

// Limits of the row walk: 128 entries.

// Containers c<from> > ... > c<to> around the innermost field.
Field nested(int from, int to, Field innermost)
{
    Field f = std::move(innermost);
    // Built from the inside out: the innermost field is wrapped in c<to> first and in c<from>
    // last. When to is less than from, nothing is wrapped and the innermost field comes back as it
    // is.
    for (int i = to; i >= from; --i) {
        Field outer = node("c" + std::to_string(i), {});
        outer.children.push_back(std::move(f)); // moved, not copied: deep trees stay linear
        f = std::move(outer);
    }
    return f;
}

TEST_F(Decoder, ContainersDeeperThan128EntriesAreSkipped)
{
    // c0 .. c127 are entered; c128 (with c129 inside) is one level too deep.
    Field c127 = node("c127", {u64("x", 1), nested(128, 129, u64("deep", 2))});
    // c0 to c127 are 128 containers and take one entry each, which uses up all 128. The leaf x
    // needs no entry and is still stored; c128 finds none free.
    decode(message({keyed_row({}, {nested(0, 126, c127)})}));
    // The skipped container counts once. c129 and the leaf "deep" inside it are not visited, so
    // they add no errors of their own.
    EXPECT_EQ(ctx->internal_errors, 1u);
    ASSERT_EQ(ixo_num_features(ctx.get()), 1u);
    std::vector<Entry> expected;
    std::string leaf_path;
    for (int i = 0; i < 128; ++i) {
        expected.push_back(container_entry("c" + std::to_string(i)));
        leaf_path += "c" + std::to_string(i) + "__";
    }
    EXPECT_EQ(entries_of(ctx.get(), 0), expected);
    EXPECT_EQ(text_of(ctx.get(), 0, IXO_TEXT_LEAF_PATH), leaf_path + "x");
    uint64_t h = djb2({"P"});
    // djb2() takes the hash so far as its second argument, so hashing name by name gives the same
    // result as one long list.
    for (int i = 0; i < 128; ++i) h = djb2({"c" + std::to_string(i)}, h);
    EXPECT_EQ(hash(0), djb2({"x"}, h));
}

std::vector<Field> key_pairs(int n)
{
    std::vector<Field> out;
    for (int i = 0; i < n; ++i) out.push_back(str("k" + std::to_string(i), "v" + std::to_string(i)));
    return out;
}

TEST_F(Decoder, SixtyFourKeysFillEveryEntry)
{
    // A key takes two entries, its name and its value, so 64 keys fill 128 and the 65th has no
    // room. It is left out of both the entries and the hash, and the row is kept.
    std::vector<Field> keys65 = key_pairs(65);
    decode(message({keyed_row(keys65, {u64("L", 1), node("c", {u64("inside", 2)})})}));
    ASSERT_EQ(ixo_num_features(ctx.get()), 1u);
    const std::vector<Entry> entries = entries_of(ctx.get(), 0);
    ASSERT_EQ(entries.size(), 128u);
    EXPECT_EQ(entries[126], key_entry("k63"));
    EXPECT_EQ(entries[127], value_entry("v63"));
    uint64_t h = djb2({"P"});
    for (int i = 0; i < 64; ++i) h = djb2({"k" + std::to_string(i), "v" + std::to_string(i)}, h);
    EXPECT_EQ(hash(0), djb2({"L"}, h));
    // Exactly one error: the key that did not fit is not counted, and the leaf "inside" is skipped
    // along with its container.
    EXPECT_EQ(ctx->internal_errors, 1u); // no room for the container
}

// The 64 pairs leave no free entry, so process-id could not be stored anyway. It must still be
// recognised, which means that the test for dropping keys cannot sit behind the test for room.
TEST_F(Decoder, KeysThatDropTheRowDoSoEvenWithoutRoom)
{
    std::vector<Field> keys = key_pairs(64);
    keys.push_back(str("process-id", "1"));
    decode(message({keyed_row(keys, {u64("L", 1)})}));
    EXPECT_EQ(ixo_num_features(ctx.get()), 0u);
}

TEST_F(Decoder, TagNeedsTwoFreeEntries)
{
    // 63 key pairs leave 2 entries: a container takes one, and a mapped leaf
    // inside it finds no room for its tag but is still a feature of its own.
    const TempFile map("P|m\n");
    L2KMap_LoadConfigFile(map.path());
    // 63 pairs take 126 entries and the container the 127th, which leaves one where the tag needs
    // two. Half a tag would be a name without a value, so the tag is left out altogether.
    decode(message({keyed_row(key_pairs(63), {node("c", {u32("m", 4), u64("L", 1)})})}));
    ASSERT_EQ(ixo_num_features(ctx.get()), 2u);
    EXPECT_EQ(entries_of(ctx.get(), 0).size(), 127u);
    EXPECT_EQ(entries_of(ctx.get(), 0).back(), container_entry("c"));
    EXPECT_EQ(text_of(ctx.get(), 0, IXO_TEXT_LEAF_PATH), "c__m");
    EXPECT_EQ(text_of(ctx.get(), 1, IXO_TEXT_LEAF_PATH), "c__L");
    // A tag without room is passed over silently, unlike a container without room, which counts as
    // an error.
    EXPECT_EQ(ctx->internal_errors, 0u);

    // With 62 pairs the tag fits and fills the last two entries.
    ctx = new_ctx();
    // The map loaded above still applies to the new context. Here the pairs take 124 entries and
    // the container one more, so the tag lands at indexes 125 and 126.
    decode(message({keyed_row(key_pairs(62), {node("c", {u32("m", 4), u64("L", 1)})})}));
    ASSERT_EQ(ixo_num_features(ctx.get()), 2u);
    const std::vector<Entry> entries = entries_of(ctx.get(), 1);
    ASSERT_EQ(entries.size(), 127u);
    EXPECT_EQ(entries[125], key_entry("m"));
    EXPECT_EQ(entries[126], value_entry("4"));
}

// Nameless nodes.

TEST_F(Decoder, NamelessNodesCountAsInternalErrors)
{
    decode(message({keyed_row({}, {u64("", 1), node("", {u64("hidden", 2)}), u64("ok", 3),
                                   node("mixed", {u64("", 4), u64("named", 5), u64("", 6)}),
                                   node("all-nameless", {u64("", 7), u64("", 8)})})}));
    // The six are the leaf with value 1, the container around "hidden" (counted once, its child
    // not visited), values 4 and 6 inside "mixed", and values 7 and 8. A nameless node costs only
    // itself and what is below it: "named" between two of them is still stored.
    EXPECT_EQ(ctx->internal_errors, 6u);
    EXPECT_EQ(ctx->unnamed_fields, 0u); // names are never missing in unpacked messages
    EXPECT_EQ(ctx->unknown_structures, 0u);
    EXPECT_EQ(flat_names(ctx.get()), (Names{"P[]ok", "P[]mixed__named"}));
}

TEST_F(Decoder, NamelessKeysAndRowChildren)
{
    // A nameless key is a key like any other; a nameless row child is ignored.
    decode(message({row({keys({str("", "v")}), node("", {u64("x", 1)}), content({u64("L", 1)})})}));
    ASSERT_EQ(ixo_num_features(ctx.get()), 1u);
    EXPECT_EQ(entries_of(ctx.get(), 0), (std::vector<Entry>{key_entry(""), value_entry("v")}));
    // The nameless child of the row holds a leaf, yet is passed over without an error, whereas
    // nameless nodes inside content are counted.
    EXPECT_EQ(ctx->internal_errors, 0u);
}

// Store limits.

TEST_F(Decoder, StoreLimitDropsNewLeavesAndKeepsUpdatingKnownOnes)
{
    // With room for one feature, "a" takes it. Later messages may still update "a", but "b" is
    // refused, and so is "a" under Q, which is a new feature because its path differs.
    ASSERT_EQ(ixo_configure(ctx.get(), "max_features", 1), 0);
    decode(message({keyed_row({}, {u64("a", 1)})}));
    decode(message({keyed_row({}, {u64("a", 2), u64("b", 3)})}, "P", 2000));
    decode(message({keyed_row({}, {u64("a", 4)})}, "Q", 3000));
    EXPECT_EQ(flat_names(ctx.get()), Names{"P[]a"});
    EXPECT_EQ(value_at(ctx.get(), 0), 2u);
    EXPECT_EQ(timestamp_at(ctx.get(), 0), 2000u);
    // A feature refused by a limit is an expected outcome and does not count as an error.
    EXPECT_EQ(ctx->internal_errors, 0u);
}

TEST_F(Decoder, PathLimitAppliesPerEncodingPath)
{
    ASSERT_EQ(ixo_configure(ctx.get(), "max_features_per_path", 2), 0);
    decode(message({keyed_row({}, {u64("a", 1), u64("b", 2), u64("c", 3)})}));
    decode(message({keyed_row({}, {u64("a", 4)})}, "Q"));
    // "c" is refused again although it is sent a second time, while "a" is still updated. Q took a
    // feature in between because its count is its own.
    decode(message({keyed_row({}, {u64("a", 5), u64("c", 6)})}));
    EXPECT_EQ(flat_names(ctx.get()), (Names{"P[]a", "P[]b", "Q[]a"}));
    EXPECT_EQ(value_at(ctx.get(), 0), 5u);
}

TEST_F(Decoder, SwitchedOffPathIsSkippedWhole)
{
    // The record for P is obtained before any message names it, so the limit of 0 is in place when
    // the first one arrives.
    ixo_feature_store_touch_encpath_data(ctx->store, "P")->features_limit = 0;
    decode(message({keyed_row({}, {u64("a", 1)})}, "P", 500, 3));
    EXPECT_EQ(ixo_num_features(ctx.get()), 0u);
    // The message is still registered with the context: collection id and timestamp are taken even
    // though none of its rows is stored.
    EXPECT_EQ(ixo_last_collection_id(ctx.get()), 3u);
    EXPECT_EQ(ixo_last_message_timestamp(ctx.get()), 500u);
}

// Mapped leaves.

class MappedDecoder : public Decoder {
  protected:
    void SetUp() override { L2KMap_LoadConfigFile(IXO_TEST_DATA_DIR "/interfaces.map"); }
};

// Some tests below, such as MappingBelongsToItsEncodingPath, expect what a decoder without any map
// would give and would pass if the file failed to load. This one fails in that case.
TEST_F(MappedDecoder, FixtureIsLoaded) { ASSERT_NE(L2KMap_GetEncPathCxt("if/stats"), nullptr); }

TEST_F(MappedDecoder, MappedLeafTagsItsLevel)
{
    // rx comes before ifname on the wire and still carries the tag, so the leaves of a level have
    // to be searched for tags before the first feature of that level is made.
    decode(message({keyed_row({}, {u64("rx", 5), str("ifname", "eth0")})}, "if/stats"));
    ASSERT_EQ(flat_names(ctx.get()), Names{"if/stats[ifname=eth0]rx"});
    EXPECT_EQ(entries_of(ctx.get(), 0), (std::vector<Entry>{key_entry("ifname"), value_entry("eth0")}));
    EXPECT_EQ(hash(0), djb2({"if/stats", "ifname", "eth0", "rx"}));
}

TEST_F(MappedDecoder, NumericMappedLeafIsAlsoAFeatureWithItsOwnTag)
{
    decode(message({keyed_row({}, {u32("slot", 3), u64("rx", 5)})}, "if/stats"));
    EXPECT_EQ(flat_names(ctx.get()), (Names{"if/stats[slot=3]slot", "if/stats[slot=3]rx"}));
    EXPECT_EQ(value_at(ctx.get(), 0), 3u);
    // "slot" appears twice in the hash, first as the tag with its value and then as the leaf name.
    // As the value is part of the identity, slot 4 would be a different feature and not an update
    // of this one.
    EXPECT_EQ(hash(0), djb2({"if/stats", "slot", "3", "slot"}));
}

TEST_F(MappedDecoder, MappedLeavesFollowTheKeysInTheHash)
{
    decode(message({keyed_row({str("k", "v")}, {str("ifname", "e"), u32("slot", 1), u64("rx", 1)})}, "if/stats"));
    // Looked up by name because slot is numeric and so becomes a feature too, which makes the
    // index of rx depend on the order of creation.
    const int32_t rx = index_of(ctx.get(), "if/stats[k=v ifname=e slot=1]rx");
    ASSERT_GE(rx, 0);
    EXPECT_EQ(hash(static_cast<uint32_t>(rx)), djb2({"if/stats", "k", "v", "ifname", "e", "slot", "1", "rx"}));
}

TEST_F(MappedDecoder, MappedLeafInsideAContainerTagsThatContainerOnly)
{
    decode(message({keyed_row({}, {node("port", {str("ifname", "e"), u64("rx", 1)}), node("other", {u64("rx", 2)})})},
                   "if/stats"));
    // The flat name gathers the key pairs in the brackets ahead of the containers, so it does not
    // show where the tag sits. The entries and the hash below do: the container first, then its
    // tag. "other" has no tag, so the tag was removed when "port" was left.
    EXPECT_EQ(flat_names(ctx.get()), (Names{"if/stats[ ifname=e]port__rx", "if/stats[]other__rx"}));
    EXPECT_EQ(entries_of(ctx.get(), 0),
              (std::vector<Entry>{container_entry("port"), key_entry("ifname"), value_entry("e")}));
    EXPECT_EQ(hash(0), djb2({"if/stats", "port", "ifname", "e", "rx"}));
}

TEST_F(MappedDecoder, UnusableMappedLeavesOnlyFailToBecomeTags)
{
    decode(message({keyed_row({}, {bytes("bkey", "x"), str("process-id", "1"), novalue("nokey"),
                                   node("ifname", {u64("x", 1)}), u64("rx", 2)})},
                   "if/stats"));
    // Among a row's keys, a bytes value or process-id would drop the row; here in the content the
    // row goes on and rx is stored. The container named ifname has no value to use as a tag and is
    // entered like any other container.
    EXPECT_EQ(flat_names(ctx.get()), (Names{"if/stats[]ifname__x", "if/stats[]rx"}));
}

TEST_F(MappedDecoder, MappingBelongsToItsEncodingPath)
{
    decode(message({keyed_row({}, {str("ifname", "e"), u64("rx", 1)})}, "if/other"));
    EXPECT_EQ(flat_names(ctx.get()), Names{"if/other[]rx"});
}

// The nesting guard: a message nested deeper than 512 field levels (the row
// node counting as the first) does not unpack.

Message nested_message(int levels)
{
    // row (1) > content (2) > containers > leaf (levels)
    return message({keyed_row({}, {nested(0, levels - 4, u64("x", 1))})});
}

TEST_F(Decoder, NestingOf512LevelsIsDecoded)
{
    // For 512 levels the helper makes the row, the content node, 509 containers (c0 to c508) and
    // the leaf, which is the deepest nesting still accepted.
    const std::vector<uint8_t> packed = pack(nested_message(512));
    EXPECT_TRUE(telemetry_nesting_within_limit(packed.data(), packed.size()));
    const std::string out = capture_stdout([&] { decode(nested_message(512)); });
    EXPECT_EQ(out, "");
    // The collection id is taken only from a message that was read, so together with the empty
    // output it shows that the guard let this one through. The leaf is missing for another reason:
    // it lies below the container that found no free entry.
    EXPECT_EQ(ixo_last_collection_id(ctx.get()), 1u);
    EXPECT_EQ(ctx->internal_errors, 1u); // the container at entry 128
    EXPECT_EQ(ixo_num_features(ctx.get()), 0u);
}

TEST_F(Decoder, NestingOf513LevelsDoesNotUnpack)
{
    // 513 is the first depth over the limit; 2000 is far beyond it. Both fail as a whole, and not
    // just from the level that is too deep.
    for (int levels : {513, 2000}) {
        const std::vector<uint8_t> packed = pack(nested_message(levels));
        EXPECT_FALSE(telemetry_nesting_within_limit(packed.data(), packed.size())) << levels;
        const std::string out = capture_stdout([&] { decode(nested_message(levels)); });
        EXPECT_EQ(out, "telemetry unpack gives NULL pointer \n") << levels;
    }
    EXPECT_EQ(ctx->messages_decoded, 2u);
    EXPECT_EQ(ixo_last_collection_id(ctx.get()), 0u);
    EXPECT_EQ(ixo_encpath_number(ctx.get()), 0u);
}

TEST(NestingGuard, OnlyFieldLevelsOfWellFormedBytesCount)
{
    // A deep message cut short: its outer lengths run past the end, so the
    // guard lets it through and the unpacking rejects it.
    std::vector<uint8_t> cut = pack(nested_message(2000));
    cut.resize(cut.size() / 2);
    EXPECT_TRUE(telemetry_nesting_within_limit(cut.data(), cut.size()));
    auto ctx = new_ctx();
    EXPECT_EQ(capture_stdout([&] { ixo_kvgpb_decode(ctx.get(), static_cast<int32_t>(cut.size()), cut.data()); }),
              "telemetry unpack gives NULL pointer \n");
    EXPECT_TRUE(telemetry_nesting_within_limit(nullptr, 0));

    // Bytes that would read as deep nesting, inside a field that holds no
    // telemetry fields (encoding_path), are not counted.
    std::vector<uint8_t> path_field = {0x32, 0x96, 0x17}; // field 6, 2966 bytes follow
    // The length 0x96 0x17 is 22 + (0x17 << 7) = 22 + 2944 = 2966, so the field reaches exactly to
    // the end of the buffer. 0x7A is 15 << 3 | 2, the tag of a child, and the guard must skip the
    // text rather than look for such tags in it.
    path_field.resize(3 + 2966, 0x7A);                    // 0x7A: the tag of a nested child field
    EXPECT_TRUE(telemetry_nesting_within_limit(path_field.data(), path_field.size()));
}

// Allocation failures anywhere in a message: nothing crashes or leaks, and the
// next clean decode of the same message reaches the same features.
TEST(DecoderOutOfMemory, NextMessageRepairsWhatAFailureLeftOut)
{
    const Message m = message({keyed_row({str("if", "eth0"), u32("unit", 1)},
                                         {u64("rx", 5), node("q", {u64("drops", 6), f64("ratio", 0.5)})}),
                               keyed_row({str("if", "eth1")}, {u64("rx", 7)})});
    // Compared by name and not by index, since a feature added by the repairing message may come
    // in a different position from the one it has in the reference.
    const auto features = [](ixo_ctx *ctx) {
        std::map<std::string, uint64_t> out;
        for (uint32_t i = 0; i < ixo_num_features(ctx); ++i)
            out[flat_name(ctx, i)] = value_at(ctx, static_cast<int32_t>(i));
        return out;
    };
    auto reference = new_ctx();
    decode(reference.get(), m);
    // The two rx leaves and q__drops. "ratio" is a double, which makes no feature with the
    // settings of a new context.
    ASSERT_EQ(ixo_num_features(reference.get()), 3u);

    const std::vector<uint8_t> packed = pack(m);
    unsigned incomplete = 0; // failing runs that left a feature out
    // Each round moves the failing allocation one further, until n is beyond the last allocation
    // of the decode. That round has no failure, must match the reference and ends the loop.
    for (unsigned n = 1;; ++n) {
        auto ctx = new_ctx();
        unsigned failed = 0;
        const std::string out = capture_stdout([&] {
            // Failures are limited to this scope, so the context is created and the results are
            // read with allocation working. failed() has to be read before the object goes out of
            // scope.
            FailingAllocations fail(n);
            ixo_kvgpb_decode(ctx.get(), static_cast<int32_t>(packed.size()), packed.data());
            failed = fail.failed();
        });
        EXPECT_TRUE(out == "" || out == "telemetry unpack gives NULL pointer \n" || out == "cant create epdata\n")
            << n << ": " << out;
        if (failed == 0) {
            EXPECT_EQ(features(ctx.get()), features(reference.get()));
            break;
        }
        EXPECT_LE(ixo_num_features(ctx.get()), 3u) << n;
        incomplete += ixo_num_features(ctx.get()) < 3;
        // The same context is used again, without failures. Whatever the broken run left behind
        // must neither block the missing features nor add wrong ones beside them.
        decode(ctx.get(), m);
        EXPECT_EQ(features(ctx.get()), features(reference.get())) << n;
        // Ends the test if the failures do not stop, where the loop would otherwise run on without
        // limit.
        ASSERT_LT(n, 500u);
    }
    // Without this the test could pass on runs in which no failure cost a feature, and then
    // nothing would have been repaired.
    EXPECT_GT(incomplete, 0u);
}

// A key's rendered text that cannot be copied must not leave a feature with
// the key missing from its identity: the row goes instead. The padding string
// is the last thing the runtime unpacks and fills a whole arena block, so the
// key's copy is the allocation that opens the next block (two allocations
// fail together, since the arena retries with a block of the exact size).
TEST(DecoderOutOfMemory, LostKeyTextDropsTheRow)
{
    // The key is a number, so its text has to be rendered and then copied. The padding is one byte
    // short of a block and its NUL fills it. As a string leaf it makes no feature, so "rx" is the
    // only one expected.
    const Message m = message({keyed_row({u32("unit", 7)}, {u64("rx", 1)}),
                               keyed_row({}, {str("pad", std::string(IXO_ARENA_BLOCK_SIZE - 1, 'p'))})});
    const std::vector<uint8_t> packed = pack(m);
    bool key_copy_failed = false;
    for (unsigned n = 1;; ++n) {
        auto ctx = new_ctx();
        unsigned failed = 0;
        capture_stdout([&] {
            FailingAllocations fail(n, 2);
            ixo_kvgpb_decode(ctx.get(), static_cast<int32_t>(packed.size()), packed.data());
            failed = fail.failed();
        });
        if (failed == 0) {
            EXPECT_EQ(flat_names(ctx.get()), Names{"P[unit=7]rx"});
            break;
        }
        const Names names = flat_names(ctx.get());
        // The outcome to rule out is a feature named P[]rx, stored without its key. names.front()
        // is evaluated only when the check fails, and then names is not empty.
        EXPECT_TRUE(names.empty() || names == Names{"P[unit=7]rx"}) << n << ": " << names.front();
        // The message unpacked and the path has its record, yet no feature.
        key_copy_failed |= names.empty() && ixo_encpath_number(ctx.get()) == 1 && ctx->messages_decoded == 1 &&
                           ctx->last_collection_id == 1;
        ASSERT_LT(n, 100u);
    }
    // At least one round must have failed at the key's copy itself; rounds that fail earlier,
    // while unpacking, also give an empty list and would prove nothing about the key.
    EXPECT_TRUE(key_copy_failed);
}

} // namespace

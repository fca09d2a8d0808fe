// The key-value decoder's two paths: the wire walk, which ixo_kvgpb_decode
// takes, against the unpacked path, the reference it reproduces. Every case
// of wire_cases.h goes through both into contexts with logging filters and a
// mapping, and must leave the same state, filter calls and printed lines; the
// walk must take exactly the cases it is meant to. Then what the order and
// text rules give, stated outright (so that a fault shared by both paths
// shows too), and the walk's own failure paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_failure.h"
#include "decoder/filters.h"
#include "decoder/kvgpb_paths.h"
#include "decoder/l2kmap.h"
#include "engine_fixtures.h"
#include "fuzz/ixo_state.h"
#include "telemetry/telemetry_limits.h"
#include "telemetry/wire_walker.h"
#include "temp_file.h"
#include "test_messages.h"
#include "wire_cases.h"

namespace {

using namespace ixotest;
using Names = std::vector<std::string>;

bool walked(const wirecase::Bytes &bytes)
{
    telemetry_wire::Message msg;
    return telemetry_wire::read_message(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), msg);
}

// A context with float and bool features and both filters, logging (the
// filters point into the object, which therefore stays where it is made).
struct Side {
    CtxPtr ctx = new_ctx();
    ixo_state::FilterLog paths, keys;
    std::string printed;

    Side(const Side &) = delete;
    Side &operator=(const Side &) = delete;
    Side()
    {
        EXPECT_EQ(ixo_set_encoding_path_filter(ctx.get(), ixo_state::log_path_filter, &paths), 0);
        EXPECT_EQ(ixo_set_feature_key_filter(ctx.get(), ixo_state::log_key_filter, &keys), 0);
        EXPECT_EQ(ixo_configure(ctx.get(), "float_features", 1), 0);
        EXPECT_EQ(ixo_configure(ctx.get(), "bool_features", 1), 0);
    }
    std::string state() const { return ixo_state::of(ctx.get()) + paths.calls + keys.calls + printed; }
};

class TwoPaths : public ::testing::Test {
  protected:
    void SetUp() override { L2KMap_LoadConfigFile(map.path()); }
    void TearDown() override { L2KMap_LoadConfigFile(nullptr); }

    // The bytes into both contexts, twice (first decoding, then steady state).
    static void decode(Side &decoded, Side &unpacked, const wirecase::Bytes &bytes)
    {
        const auto *data = reinterpret_cast<const uint8_t *>(bytes.data());
        const auto length = static_cast<int32_t>(bytes.size());
        for (int pass = 0; pass < 2; ++pass) {
            decoded.printed += capture_stdout([&] { ixo_kvgpb_decode(decoded.ctx.get(), length, data); });
            unpacked.printed += capture_stdout([&] { ixo_kvgpb::decode_unpacked(unpacked.ctx.get(), length, data); });
        }
    }

    const TempFile map{"P|m|unit\n"};
};

TEST_F(TwoPaths, EveryCaseGivesWhatTheUnpackedPathGives)
{
    for (const wirecase::Case &c : wirecase::cases()) {
        SCOPED_TRACE(c.what);
        Side decoded, unpacked;
        EXPECT_EQ(walked(c.bytes), c.walked);
        decode(decoded, unpacked, c.bytes);
        EXPECT_EQ(decoded.state(), unpacked.state());
        EXPECT_EQ(decoded.ctx->messages_decoded, 2u);
    }
}

TEST_F(TwoPaths, MappedLeavesAndKeyFilterCallsMatch)
{
    using namespace wirecase;
    const Bytes m = message({keyed_row({text_leaf("xkey", "v")}, {leaf("rx", 1)}),
                             keyed_row({uint64_value(1) + name("unit")},
                                       {container("c", {child(leaf("tx", 2)) + name("m") + uint64_value(4)}),
                                        text_leaf("m", "top"), leaf("rx", 3)})});
    ASSERT_TRUE(walked(m));
    Side decoded, unpacked;
    decode(decoded, unpacked, m);
    EXPECT_EQ(decoded.state(), unpacked.state());
    EXPECT_EQ(flat_names(decoded.ctx.get()), (Names{"P[unit=1 m=top]c__m__tx", "P[unit=1 m=top]rx"}));
    EXPECT_EQ(decoded.keys.calls, unpacked.keys.calls);
    EXPECT_NE(decoded.keys.calls.find("xkey"), std::string::npos);
}

// The walk hands the path, a key's name (to the key filter) and a leaf's name
// on as C strings, copied by length: short ones in one fixed-size move when
// the message has the bytes, longer ones byte by byte, the longest into the
// arena. Each text in turn ends the message, where the fixed move cannot be
// made.
TEST_F(TwoPaths, TextsOfAnyLengthAnywhereGiveTheSameNames)
{
    using namespace wirecase;
    for (const size_t n : {1, 31, 32, 255, 256, 300}) {
        const std::string path(n, 'p'), key(n, 'k'), leaf_name(n, 'l');
        const struct {
            const char *last;
            Bytes message;
        } cases[] = {
            {"path", message({keyed_row({text_leaf(key, "v")}, {leaf(leaf_name, 1)})}, "Q", with_length(6, path))},
            {"leaf name", message({keyed_row({text_leaf(key, "v")}, {uint64_value(1) + name(leaf_name)})}, path)},
            {"key name",
             message({row({container("keys", {text_leaf(key, "v")}), container("content", {leaf(leaf_name, 1)}),
                           container("keys", {string_value("v") + name(key)})})},
                     path)},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(std::to_string(n) + " bytes, " + c.last + " last");
            ASSERT_TRUE(walked(c.message));
            Side decoded, unpacked;
            decode(decoded, unpacked, c.message);
            EXPECT_EQ(decoded.state(), unpacked.state());
            EXPECT_EQ(flat_names(decoded.ctx.get()), Names{path + "[" + key + "=v]" + leaf_name});
            EXPECT_NE(decoded.keys.calls.find(key + " \n"), std::string::npos);
        }
    }
}

// Each thread keeps its message's node list from one message to the next:
// a message denser than the room first made for it (leaves of a few bytes)
// grows the list, and a smaller one after a larger one shows none of the
// larger one's nodes.
TEST_F(TwoPaths, AListKeptFromMessageToMessageShowsOnlyTheLastOne)
{
    using namespace wirecase;
    std::vector<Bytes> dense_leaves;
    for (int i = 0; i < 3000; ++i) dense_leaves.push_back(leaf("l" + std::to_string(i), 1));
    const Bytes dense = message({keyed_row({text_leaf("k", "v")}, dense_leaves)});
    const Bytes small = message({keyed_row({text_leaf("k", "w")}, {leaf("l1", 2)})});
    ASSERT_TRUE(walked(dense));
    Side decoded, unpacked;
    decode(decoded, unpacked, dense);
    decode(decoded, unpacked, small);
    EXPECT_EQ(decoded.state(), unpacked.state());
    EXPECT_EQ(decoded.ctx->store->size, 3001u);
    EXPECT_EQ(flat_names(decoded.ctx.get()).back(), "P[k=w]l1");
}

// A filter that decodes another message while the walk of the first is
// under way (on the same thread, so that the thread's kept message is in
// use): each context ends as it does when its message is decoded alone.
TEST_F(TwoPaths, AMessageDecodedFromAFilterDuringAWalkLeavesBothWhole)
{
    using namespace wirecase;
    const Bytes outer = message({keyed_row({text_leaf("k", "a")}, {leaf("rx", 1), leaf("tx", 2)}),
                                 keyed_row({text_leaf("k", "b")}, {leaf("rx", 3)})},
                                "Outer");
    const Bytes inner = message({keyed_row({text_leaf("j", "c")}, {leaf("in", 4), leaf("out", 5)})}, "Inner");
    struct Nested {
        ixo_ctx *ctx;
        const Bytes *bytes;
        int decoded = 0;
    };
    const auto decode_inner = [](const char *, void *arg) -> int32_t {
        auto *n = static_cast<Nested *>(arg);
        if (n->decoded++ == 0)
            ixo_kvgpb_decode(n->ctx, static_cast<int32_t>(n->bytes->size()),
                             reinterpret_cast<const uint8_t *>(n->bytes->data()));
        return 1;
    };
    CtxPtr outer_ctx = new_ctx(), inner_ctx = new_ctx();
    Nested nested{inner_ctx.get(), &inner};
    ASSERT_EQ(ixo_set_feature_key_filter(outer_ctx.get(), decode_inner, &nested), 0);
    ixo_kvgpb_decode(outer_ctx.get(), static_cast<int32_t>(outer.size()),
                     reinterpret_cast<const uint8_t *>(outer.data()));
    ASSERT_EQ(nested.decoded, 2); // one key filter call a row
    CtxPtr outer_alone = new_ctx(), inner_alone = new_ctx();
    ixo_kvgpb::decode_unpacked(outer_alone.get(), static_cast<int32_t>(outer.size()),
                               reinterpret_cast<const uint8_t *>(outer.data()));
    ixo_kvgpb::decode_unpacked(inner_alone.get(), static_cast<int32_t>(inner.size()),
                               reinterpret_cast<const uint8_t *>(inner.data()));
    EXPECT_EQ(ixo_state::of(outer_ctx.get()), ixo_state::of(outer_alone.get()));
    EXPECT_EQ(ixo_state::of(inner_ctx.get()), ixo_state::of(inner_alone.get()));
    EXPECT_EQ(flat_names(outer_ctx.get()), (Names{"Outer[k=a]rx", "Outer[k=a]tx", "Outer[k=b]rx"}));
}

TEST(NestingAtTheWalkLimit, CountsLevelsAsTheNestingCheckDoes)
{
    for (int levels : {512, 513}) {
        const wirecase::Bytes m = wirecase::nested(levels);
        const auto *data = reinterpret_cast<const uint8_t *>(m.data());
        EXPECT_EQ(telemetry_nesting_within_limit(data, m.size()), levels == 512) << levels;
        EXPECT_EQ(walked(m), levels == 512) << levels;
    }
}

// What the rules give, whichever path.

class WireRules : public ::testing::Test {
  protected:
    void decode(const wirecase::Bytes &m)
    {
        ASSERT_TRUE(walked(m));
        ixo_kvgpb_decode(ctx.get(), static_cast<int32_t>(m.size()), reinterpret_cast<const uint8_t *>(m.data()));
    }
    CtxPtr ctx = new_ctx();
};

TEST_F(WireRules, OrderOnTheWireDoesNotChangeIdentities)
{
    using namespace wirecase;
    const struct {
        const char *what;
        Bytes message;
        Names features;
    } cases[] = {
        {"name after children",
         message({keyed_row({text_leaf("if", "e")}, {child(leaf("d", 6)) + name("q")})}),
         {"P[if=e]q__d"}},
        {"keys after content: the content has no tags yet",
         message({row({container("content", {leaf("rx", 1)}), container("keys", {text_leaf("if", "e")}),
                       container("content", {leaf("tx", 2)})})}),
         {"P[]rx", "P[if=e]tx"}},
        {"last name wins", message({keyed_row({}, {name("a") + uint64_value(1) + name("b")})}), {"P[]b"}},
        {"a text last leaves no value",
         message({keyed_row({}, {name("a") + uint64_value(4) + string_value("t")})}),
         {}},
        {"a number last is the value",
         message({keyed_row({}, {name("a") + string_value("t") + uint64_value(4)})}),
         {"P[]a"}},
        {"names end at a NUL",
         message({keyed_row({text_leaf("if", std::string_view("e\0f", 3))}, {leaf(std::string_view("rx\0y", 4), 5)})},
                 std::string_view("P\0Q", 3)),
         {"P[if=e]rx"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ctx = new_ctx();
        decode(c.message);
        EXPECT_EQ(flat_names(ctx.get()), c.features);
    }
}

TEST_F(WireRules, ValuesAreReadAsProtobufCReadsThem)
{
    using namespace wirecase;
    ASSERT_EQ(ixo_configure(ctx.get(), "bool_features", 1), 0);
    decode(message({keyed_row({}, {name("up") + tag(6, kVarint) + Bytes(9, '\x80') + "\x02",
                                   name("s") + sint32_value((uint64_t{1} << 32) | 5),
                                   name("u") + uint32_value((uint64_t{1} << 40) + 17)})}));
    ASSERT_EQ(flat_names(ctx.get()), (Names{"P[]up", "P[]s", "P[]u"}));
    EXPECT_EQ(value_at(ctx.get(), 0), 1u);                                 // a value bit past 64 bits: true
    EXPECT_EQ(value_at(ctx.get(), 1), static_cast<uint64_t>(int64_t{-3})); // zigzag of the low 32 bits (5)
    EXPECT_EQ(value_at(ctx.get(), 2), 17u);                                // the low 32 bits
}

// The walk's own failure path: with no memory for a long name's copy the
// leaf is left out, and the next clean decode makes it.
TEST(WireWalkOutOfMemory, LongLeafNamesNeedTheArena)
{
    using namespace wirecase;
    const std::string long_name(300, 'n');
    const Bytes m = message({keyed_row({}, {leaf(long_name, 1)})});
    ASSERT_TRUE(walked(m));
    bool left_out = false;
    for (unsigned n = 1;; ++n) {
        auto ctx = new_ctx();
        unsigned failed = 0;
        capture_stdout([&] {
            FailingAllocations fail(n, 2);
            ixo_kvgpb_decode(ctx.get(), static_cast<int32_t>(m.size()), reinterpret_cast<const uint8_t *>(m.data()));
            failed = fail.failed();
        });
        if (failed == 0) {
            EXPECT_EQ(ixo_num_features(ctx.get()), 1u);
            break;
        }
        left_out |= ixo_num_features(ctx.get()) == 0 && ixo_encpath_number(ctx.get()) == 1;
        ixo_kvgpb_decode(ctx.get(), static_cast<int32_t>(m.size()), reinterpret_cast<const uint8_t *>(m.data()));
        EXPECT_EQ(flat_names(ctx.get()), Names{"P[]" + long_name}) << n;
        ASSERT_LT(n, 100u);
    }
    EXPECT_TRUE(left_out);
}

} // namespace

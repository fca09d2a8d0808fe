// libkorvun's two decoding paths: the wire walk, which korvun_kvgpb_decode
// takes, against the unpacked path, the reference it reproduces. Every case
// of wire_cases.h goes through both and must leave the same blocks and print
// the same lines; the walk must take exactly the cases it is meant to. Then
// the names the wire-order rules give, stated outright.
#include <gtest/gtest.h>

#include <string>

#include "fuzz/korvun_state.h"
#include "korvun/kvgpb_paths.h"
#include "korvun_fixtures.h"
#include "telemetry/wire_walker.h"
#include "wire_cases.h"

namespace {

using namespace korvuntest;

// The same number sizes the contexts and is passed to korvun_state::of, so the two should change
// together.
constexpr uint32_t kCapacity = 16;

// Tells whether the wire walk accepts these bytes. The message it reads is thrown away; only the
// verdict matters here.
bool walked(const wirecase::Bytes &bytes)
{
    telemetry_wire::Message msg;
    return telemetry_wire::read_message(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), msg);
}

TEST(KorvunTwoPaths, EveryCaseGivesWhatTheUnpackedPathGives)
{
    for (const wirecase::Case &c : wirecase::cases()) {
        SCOPED_TRACE(c.what);
        // Equal results alone would not show that the walk had handled the case, so its verdict is
        // checked separately.
        EXPECT_EQ(walked(c.bytes), c.walked);
        CtxPtr decoded = new_ctx(kCapacity), unpacked = new_ctx(kCapacity);
        const auto *data = reinterpret_cast<const uint8_t *>(c.bytes.data());
        const auto length = static_cast<int32_t>(c.bytes.size());
        // The first pass creates counters, the second meets names that already exist. Both
        // contexts are kept between passes.
        for (int pass = 0; pass < 2; ++pass) {
            // The decoding itself happens inside these captures, so the state comparison has to
            // come after them.
            EXPECT_EQ(ixotest::capture_stdout([&] { korvun_kvgpb_decode(decoded.get(), length, data); }),
                      ixotest::capture_stdout([&] { korvun::decode_unpacked(unpacked.get(), length, data); }));
            EXPECT_EQ(korvun_state::of(decoded.get(), kCapacity), korvun_state::of(unpacked.get(), kCapacity));
        }
    }
}

// In the first case the name q arrives after the child d, yet the result is P + if + e + __q + d =
// Pife__qd. A key given 3 and then "e" keeps only the later text.
TEST(KorvunWireRules, OrderOnTheWireDoesNotChangeNames)
{
    using namespace wirecase;
    const struct {
        const char *what;
        Bytes message;
        std::vector<std::string> counters;
    } cases[] = {
        {"a container named after its children",
         message({keyed_row({text_leaf("if", "e")}, {child(leaf("d", 6)) + name("q")})}),
         {"Pife__qd"}},
        {"keys after content: the content has no keys yet",
         message({row({container("content", {leaf("rx", 1)}), container("keys", {text_leaf("if", "e")}),
                       container("content", {leaf("tx", 2)})})}),
         {"Prx", "Pifetx"}},
        {"a key's value set twice, the text last",
         message({keyed_row({name("if") + uint64_value(3) + string_value("e")}, {leaf("rx", 1)})}),
         {"Piferx"}},
        {"names end at a NUL",
         message({keyed_row({text_leaf(std::string_view("i\0x", 3), std::string_view("e\0f", 3))},
                            {leaf(std::string_view("rx\0y", 4), 5)})},
                 std::string_view("P\0Q", 3)),
         {"Pierx"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Makes sure the names below are the walk's own. A refused message ends the test,
        // including the cases after it.
        ASSERT_TRUE(walked(c.message));
        CtxPtr ctx = new_ctx(kCapacity);
        korvun_kvgpb_decode(ctx.get(), static_cast<int32_t>(c.message.size()),
                            reinterpret_cast<const uint8_t *>(c.message.data()));
        // The count rules out extra counters, which the lookups by name would not notice.
        EXPECT_EQ(counter_word(ctx.get(), KORVUN_WORD_COUNTERS), c.counters.size());
        for (size_t i = 0; i < c.counters.size(); ++i)
            EXPECT_EQ(index_of(ctx.get(), c.counters[i]), i) << c.counters[i];
    }
}

} // namespace

// Feature accessors: the five texts (separators chosen by entry roles),
// bounded output cut at UTF-8 character boundaries, values, timestamps,
// hashes, generation and the array views.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "alloc_failure.h"
#include "engine_fixtures.h"
#include "test_messages.h"

namespace {

using ixotest::add_feature;
using ixotest::container_entry;
using ixotest::Entry;
using ixotest::key_entry;
using ixotest::new_ctx;
using ixotest::text_of;
using ixotest::value_entry;

// Features are put straight into a fresh context's store with add_feature, and the index it
// returns is what the accessors under test take. Each test makes its own context, so indexes start
// at 0 and no state passes between tests. The text tests compare composed names with literals or
// with the uncut text, and put marker bytes in and behind buffers to show what a call wrote. The
// counter tests set values through the public functions and read them back singly, through the
// store's own arrays and as an allocated copy that the caller frees.
struct NameCase {
    const char *what;
    std::vector<Entry> entries;
    const char *flat_name;
    const char *kvp;
    const char *leaf_path;
};

TEST(FeatureTexts, CompositionByEntryRoles)
{
    // A value follows a key with "=", another value with ", " and anything else with a blank. A
    // tag gets its blank whenever it isn't the first entry, even if the entries before it were
    // containers, which is why "container first" gives "[ k=v]". Containers leave the brackets and
    // go before the leaf, each followed by "__". In 0xC1 both top bits are set, and a value after
    // that entry gets a blank, not "=".
    const NameCase cases[] = {
        {"no entries", {}, "P[]L", "", "L"},
        {"key, value, container",
         {key_entry("k"), value_entry("v"), container_entry("c")},
         "P[k=v]c__L",
         "k=v",
         "c__L"},
        {"two tags",
         {key_entry("a"), value_entry("x"), key_entry("b"), value_entry("y")},
         "P[a=x b=y]L",
         "a=x b=y",
         "L"},
        {"consecutive values", {value_entry("a"), value_entry("b")}, "P[a, b]L", "a, b", "L"},
        {"container first", {container_entry("c"), key_entry("k"), value_entry("v")}, "P[ k=v]c__L", " k=v", "c__L"},
        {"two containers", {container_entry("c1"), container_entry("c2")}, "P[]c1__c2__L", "", "c1__c2__L"},
        {"value after a container",
         {key_entry("k"), container_entry("c"), value_entry("v")},
         "P[k v]c__L",
         "k v",
         "c__L"},
        {"tags below containers",
         {container_entry("c"), key_entry("n"), value_entry("1"), container_entry("d"), key_entry("m"),
          value_entry("2")},
         "P[ n=1 m=2]c__d__L",
         " n=1 m=2",
         "c__d__L"},
        {"role 11 reads like a key", {{0xC1, "r"}, value_entry("v"), key_entry("k")}, "P[r v k]L", "r v k", "L"},
        {"entry without a text keeps its separator",
         {key_entry("k"), {0x02, "ignored"}, key_entry("j"), value_entry("w")},
         "P[k= j=w]L",
         "k= j=w",
         "L"},
        {"container without a text is left out of the leaf path",
         {{0x82, "ignored"}, container_entry("c")},
         "P[]c__L",
         "",
         "c__L"},
    };
    for (const NameCase &c : cases) {
        auto ctx = new_ctx();
        // Starts at -1 so that a lambda that failed to set it could not pass for index 0, the
        // first feature of a new context.
        int32_t index = -1;
        ixotest::capture_stdout([&] { index = add_feature(ctx->store, "P", "L", 1, c.entries); });
        ASSERT_EQ(index, 0) << c.what;
        EXPECT_EQ(text_of(ctx.get(), 0, IXO_TEXT_FLAT_NAME), c.flat_name) << c.what;
        EXPECT_EQ(text_of(ctx.get(), 0, IXO_TEXT_ENCODING_PATH), "P") << c.what;
        EXPECT_EQ(text_of(ctx.get(), 0, IXO_TEXT_KEY_VALUE_PATH), c.kvp) << c.what;
        EXPECT_EQ(text_of(ctx.get(), 0, IXO_TEXT_LEAF_PATH), c.leaf_path) << c.what;
        EXPECT_EQ(text_of(ctx.get(), 0, IXO_TEXT_LEAF), "L") << c.what;
    }
}

TEST(FeatureTexts, ResultIsTheLengthAndFlatNameMatchesKindOne)
{
    auto ctx = new_ctx();
    ASSERT_EQ(add_feature(ctx->store, "enc/path", "leaf", 1, {key_entry("k"), value_entry("v")}), 0);
    char buf[64];
    EXPECT_EQ(ixo_get_feature_string_property(ctx.get(), 0, IXO_TEXT_KEY_VALUE_PATH, buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "k=v");
    // The buffer already holds the text from the call before; the same result shows that a call
    // starts over and doesn't append.
    EXPECT_EQ(ixo_get_feature_string_property(ctx.get(), 0, IXO_TEXT_KEY_VALUE_PATH, buf, sizeof buf), 3);
    // 8 bytes of path, 5 for "[k=v]" and 4 of leaf; the terminator is not counted.
    EXPECT_EQ(ixo_get_feature_flat_name(ctx.get(), 0, buf, sizeof buf), 17);
    EXPECT_STREQ(buf, "enc/path[k=v]leaf");
}

TEST(FeatureTexts, InvalidRequestsLeaveAnEmptyText)
{
    auto ctx = new_ctx();
    ASSERT_EQ(add_feature(ctx->store, "P", "L", 1), 0);
    char buf[16];
    // 0 and 6 are the neighbours of the five valid kinds.
    for (int32_t kind : {0, 6, -1}) {
        // Refilled before each call, so an empty string afterwards can only come from the call
        // itself.
        std::strcpy(buf, "junk");
        EXPECT_EQ(ixo_get_feature_string_property(ctx.get(), 0, kind, buf, sizeof buf), -1) << kind;
        EXPECT_STREQ(buf, "") << kind;
    }
    std::strcpy(buf, "junk");
    // Index 1 is one past the single feature, the smallest index that must be refused.
    EXPECT_EQ(ixo_get_feature_string_property(ctx.get(), 1, IXO_TEXT_LEAF, buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "");
    std::strcpy(buf, "junk");
    EXPECT_EQ(ixo_get_feature_flat_name(ctx.get(), UINT32_MAX, buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "");

    // Without a context, or without room for even the terminator, buf is untouched.
    std::strcpy(buf, "junk");
    EXPECT_EQ(ixo_get_feature_string_property(nullptr, 0, IXO_TEXT_LEAF, buf, sizeof buf), -1);
    EXPECT_EQ(ixo_get_feature_flat_name(nullptr, 0, buf, sizeof buf), -1);
    EXPECT_EQ(ixo_get_feature_string_property(ctx.get(), 0, IXO_TEXT_LEAF, buf, 0), -1);
    EXPECT_STREQ(buf, "junk");
    EXPECT_EQ(ixo_get_feature_string_property(ctx.get(), 0, IXO_TEXT_LEAF, nullptr, 16), -1);
}

// UTF-8 continuation bytes have the form 10xxxxxx, so the top two bits decide: 0xA9 gives 0x80 and
// is one, the lead byte 0xC3 gives 0xC0 and is not.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Every buffer size from 1 up: the text is a prefix of the whole text ending on
// a character boundary, the result is its length, and nothing is written past
// the buffer.
TEST(FeatureTexts, SmallBuffersCutAtCharacterBoundaries)
{
    // The value's literal is split before its 1 because a hex escape takes in every hex digit that
    // follows, and "\xAC1" would be read as one escape.
    auto ctx = new_ctx();
    // Two-, three- and four-byte characters in every piece of the name.
    ASSERT_EQ(add_feature(ctx->store, "p\xC3\xA9/\xE2\x82\xAC", "l\xF0\x9F\x98\x80", 1,
                          {key_entry("k\xC3\xA9"),
                           value_entry("\xE2\x82\xAC"
                                       "1"),
                           container_entry("\xF0\x9F\x98\x80")}),
              0);
    for (int32_t kind = IXO_TEXT_FLAT_NAME; kind <= IXO_TEXT_LEAF; ++kind) {
        const std::string whole = text_of(ctx.get(), 0, kind);
        // The text first fits whole at its length plus one for the terminator; going one further
        // also covers a buffer with a byte to spare.
        for (uint32_t size = 1; size <= whole.size() + 2; ++size) {
            // The 8 bytes behind the stated size are guards: a write past the end turns a '#' into
            // something else.
            std::vector<char> buf(size + 8, '#');
            const int32_t n = ixo_get_feature_string_property(ctx.get(), 0, kind, buf.data(), size);
            ASSERT_GE(n, 0);
            const std::string got(buf.data());
            EXPECT_EQ(static_cast<size_t>(n), got.size()) << kind << " " << size;
            EXPECT_LT(got.size(), size);
            EXPECT_EQ(whole.compare(0, got.size(), got), 0) << kind << " " << size << ": " << got;
            if (got.size() < whole.size()) {
                // The first byte left out must begin a character, otherwise the cut went through
                // the middle of one.
                EXPECT_FALSE(is_continuation(static_cast<unsigned char>(whole[got.size()]))) << kind << " " << size;
                // The cut loses at most one character plus what could not follow it.
                EXPECT_GE(got.size() + 3, static_cast<size_t>(size - 1)) << kind << " " << size;
            } else {
                // Reached once the buffer holds the whole text and its terminator, where nothing
                // may be missing.
                EXPECT_EQ(got, whole);
            }
            for (size_t i = size; i < buf.size(); ++i) ASSERT_EQ(buf[i], '#') << kind << " " << size << " at " << i;
        }
    }
}

TEST(FeatureTexts, NothingFollowsACut)
{
    // A 4-byte buffer holds 3 bytes of "abé[]x": "é" does not fit whole, and
    // the "[" that would fit in its place is not appended either.
    auto ctx = new_ctx();
    ASSERT_EQ(add_feature(ctx->store, "ab\xC3\xA9", "x", 1), 0);
    char buf[4];
    // The result is the length after the cut, not the length the full name would have had.
    EXPECT_EQ(ixo_get_feature_flat_name(ctx.get(), 0, buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "ab");
    // One byte is room for the terminator alone: a valid request giving 0, unlike a size of 0,
    // which gives -1.
    char one[1] = {'?'};
    EXPECT_EQ(ixo_get_feature_flat_name(ctx.get(), 0, one, 1), 0);
    EXPECT_EQ(one[0], '\0');
}

TEST(FeatureTexts, MalformedUtf8CannotPushTheCutPastTheBuffer)
{
    auto ctx = new_ctx();
    // No byte here starts a character, so a search backwards for a boundary finds none and has to
    // end at the start of the text. The checks therefore ask for a terminated result within the
    // buffer and leave open how much text is kept.
    const std::string continuation_run(20, '\x80');
    ASSERT_EQ(add_feature(ctx->store, continuation_run, "x", 1), 0);
    for (uint32_t size = 1; size < 24; ++size) {
        std::vector<char> buf(size + 8, '#');
        const int32_t n = ixo_get_feature_string_property(ctx.get(), 0, IXO_TEXT_ENCODING_PATH, buf.data(), size);
        ASSERT_GE(n, 0);
        EXPECT_LT(static_cast<uint32_t>(n), size);
        EXPECT_EQ(std::strlen(buf.data()), static_cast<size_t>(n));
        for (size_t i = size; i < buf.size(); ++i) ASSERT_EQ(buf[i], '#');
    }
}

TEST(FeatureTexts, LongNamesFitALargeBuffer)
{
    auto ctx = new_ctx();
    std::vector<Entry> entries;
    // The values alone come to 64 * 20 = 1280 bytes, which puts the name beyond the 1024-byte
    // buffer used at the end.
    for (int i = 0; i < 64; ++i) {
        entries.push_back(key_entry("key" + std::to_string(i)));
        entries.push_back(value_entry(std::string(20, static_cast<char>('a' + i % 26))));
    }
    ASSERT_EQ(add_feature(ctx->store, "P", "L", 1, entries), 0);
    const std::string name = ixotest::flat_name(ctx.get(), 0);
    EXPECT_GT(name.size(), 1024u);
    // "P[key0=" is 7 bytes and the first value 20, hence 27.
    EXPECT_EQ(name.substr(0, 27), "P[key0=aaaaaaaaaaaaaaaaaaaa");
    // The last value has i = 63, and 63 % 26 = 11 gives the letter l.
    EXPECT_EQ(name.substr(name.size() - 3), "l]L");
    char small[1024];
    // Every character is one byte, so the cut loses nothing beyond the limit: 1023 bytes of text
    // and the terminator.
    EXPECT_EQ(ixo_get_feature_flat_name(ctx.get(), 0, small, sizeof small), 1023);
    EXPECT_EQ(std::string(small), name.substr(0, 1023));
}

TEST(Counters, GetAndSet)
{
    auto ctx = new_ctx();
    ASSERT_EQ(add_feature(ctx->store, "P", "a", 11), 0);
    ASSERT_EQ(add_feature(ctx->store, "P", "b", 22), 1);
    uint64_t v = 0;
    EXPECT_EQ(ixo_get_counter(ctx.get(), 0, &v), 0);
    EXPECT_EQ(v, UINT64_MAX); // no value stored yet

    // The arguments after the index are the value and then the timestamp, as the reads below show.
    EXPECT_EQ(ixo_set_counter(ctx.get(), 0, 7, 9), 0);
    EXPECT_EQ(ixo_get_counter(ctx.get(), 0, &v), 0);
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(ixo_feature_timestamps(ctx.get())[0], 9u);
    EXPECT_EQ(ixo_flat_counters(ctx.get())[0], 7u);
    // The views are the store's own arrays, so the pointers themselves are compared, not just
    // their contents.
    EXPECT_EQ(ixo_flat_counters(ctx.get()), ctx->store->values);
    EXPECT_EQ(ixo_feature_timestamps(ctx.get()), ctx->store->timestamps);

    // A marker: the failing reads below must leave it as it is, which is checked after the loop.
    v = 5;
    // With two features stored, 2 is the first index past the end.
    for (int32_t bad : {-1, 2, INT32_MIN}) {
        EXPECT_EQ(ixo_get_counter(ctx.get(), bad, &v), -1) << bad;
        EXPECT_EQ(ixo_set_counter(ctx.get(), bad, 1, 1), -1) << bad;
        // The hash accessor has no separate error result; a bad index or a null context gives 0.
        EXPECT_EQ(ixo_get_feature_hash(ctx.get(), bad), 0u) << bad;
    }
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(ixo_get_counter(ctx.get(), 0, nullptr), -1);
    EXPECT_EQ(ixo_get_counter(nullptr, 0, &v), -1);
    EXPECT_EQ(ixo_set_counter(nullptr, 0, 1, 1), -1);

    EXPECT_EQ(ixo_get_feature_hash(ctx.get(), 0), 11u);
    EXPECT_EQ(ixo_get_feature_hash(ctx.get(), 1), 22u);
    EXPECT_EQ(ixo_get_feature_hash(nullptr, 0), 0u);
}

TEST(Counters, GenerationAndNullViews)
{
    auto ctx = new_ctx();
    // A new context starts at a nonzero generation, which keeps it apart from the 0 given for a
    // null context.
    EXPECT_EQ(ixo_get_generation(ctx.get()), 5381u);
    ASSERT_EQ(add_feature(ctx->store, "P", "a", 193409669), 0);
    // Adding a feature moves the generation on; the literal pins the value reached from the start
    // value with this one hash.
    EXPECT_EQ(ixo_get_generation(ctx.get()), 7570418880395646u);
    EXPECT_EQ(ixo_get_generation(nullptr), 0u);
    EXPECT_EQ(ixo_flat_counters(nullptr), nullptr);
    EXPECT_EQ(ixo_feature_timestamps(nullptr), nullptr);
    EXPECT_EQ(ixo_get_flat_counters_packed(nullptr), nullptr);
}

TEST(Counters, PackedCopyHoldsTheCountThenTheValues)
{
    auto ctx = new_ctx();
    // A context without features still yields an array, holding just the count 0, so null is left
    // to mean failure. The caller releases the array with ixo_free.
    uint64_t *empty = ixo_get_flat_counters_packed(ctx.get());
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], 0u);
    ixo_free(empty);

    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(add_feature(ctx->store, "P", "l" + std::to_string(i), i), i);
        ixo_set_counter(ctx.get(), i, 100 + i, 0);
    }
    uint64_t *packed = ixo_get_flat_counters_packed(ctx.get());
    ASSERT_NE(packed, nullptr);
    // Four elements: the count 3, then the values in index order.
    EXPECT_EQ(std::vector<uint64_t>(packed, packed + 4), (std::vector<uint64_t>{3, 100, 101, 102}));
    // A copy, not a view.
    ixo_set_counter(ctx.get(), 0, 1, 0);
    EXPECT_EQ(packed[1], 100u);
    ixo_free(packed);

    // Declared last, after the setup has made its allocations, so the failure meets the packed
    // copy; being the newest local, it is also destroyed before the context is.
    ixotest::FailingAllocations fail(1);
    EXPECT_EQ(ixo_get_flat_counters_packed(ctx.get()), nullptr);
}

} // namespace

// Flat counter names and metadata entries: keys, the message-wide container
// list, leaf lists, "process-name", key texts by value case, the process-id
// rule, and counter values by value case. Every case decodes real packed
// messages and checks names through the context's table, values in the
// counter block and whole 928-byte metadata entries.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "korvun_fixtures.h"

namespace {

using namespace ixotest;
using namespace korvuntest;
using Tags = std::vector<std::string>;

// The value word expected for a leaf that yields no number: a string, a bool, bytes, no value at
// all, or a NaN. Such a leaf still gets a counter, so it can be looked up by name like the others.
constexpr uint64_t kNotANumber = 22222222;
// Expected for the uint64 maximum, for a signed -1 after widening to 64 bits, and for floating
// values of 2^64 or more.
constexpr uint64_t kAllBits = std::numeric_limits<uint64_t>::max();

// One expected counter. Its place in the expected list is its index in the context. The name is
// the full flat name with the path in front, while tags leave the path out: they hold key name and
// text in turn and end with the leaf's own name. Container names appear in the name but not in the
// tags.
struct Counter {
    std::string name;
    uint64_t value;
    Tags tags;
};

// Wraps rows into one message. The path begins the counter names, which is why the names expected
// here start with E.
Message message_of(std::vector<Field> rows, std::string path = "E") { return {std::move(path), 1, 1, std::move(rows)}; }

// The context holds exactly these counters, at these indices.
void expect_counters(korvun_ctx *ctx, const std::string &path, const std::vector<Counter> &expected,
                     const std::string &what)
{
    // The number of counters is kept in four places: the name table, word 5 of the counter block,
    // and the metadata words read at 40 and 32. All must agree with the list. A wrong table size
    // ends this helper at once, but the calling test goes on to its next case.
    ASSERT_EQ(ht_size(ctx->names.get()), static_cast<int32_t>(expected.size())) << what;
    EXPECT_EQ(counter_word(ctx, 5), expected.size()) << what;
    EXPECT_EQ(metadata_word(ctx, 40), expected.size()) << what;
    EXPECT_EQ(metadata_word(ctx, 32), expected.size()) << what;
    // Indices are given in the order in which names are first met, so the list order is part of
    // what is checked. A name that is missing from the table compares unequal to i and fails,
    // while the value and the entry are read by index and are still compared.
    for (size_t i = 0; i < expected.size(); ++i) {
        const Counter &c = expected[i];
        EXPECT_EQ(index_of(ctx, c.name), i) << what << ": name " << c.name;
        EXPECT_EQ(value_of(ctx, i), c.value) << what << ": value of " << c.name;
        EXPECT_EQ(entry_bytes(ctx, i), expected_entry(path, c.tags)) << what << ": entry of " << c.name;
    }
}

// The rows of a case form a single message, so containers met in one row still count in the next.
// The counters are listed in order of creation.
struct NamingCase {
    const char *what;
    std::vector<Field> rows;
    std::vector<Counter> counters;
};

// A name is the path, then key names and texts, then "__" and a name for each container met so
// far, then the leaf. With key k=v and containers a{x} and b{y}, x gives E + kv + __a + x =
// Ekv__ax. Container a stays in the list when b is met, so y gives Ekv__a__by although it does not
// lie inside a.
TEST(KorvunNaming, NamesAndEntriesFollowKeysAndContainers)
{
    const NamingCase cases[] = {
        {"leaves directly under content, one key",
         {keyed_row({str("k", "v")}, {u64("x", 1), u64("y", 2)})},
         {{"Ekvx", 1, {"k", "v", "x"}}, {"Ekvy", 2, {"k", "v", "y"}}}},
        {"two keys, in order, without separators",
         {keyed_row({str("if", "eth0"), u32("unit", 3)}, {u64("x", 1)})},
         {{"Eifeth0unit3x", 1, {"if", "eth0", "unit", "3", "x"}}}},
        {"a container met once stays in every later name",
         {keyed_row({str("k", "v")}, {node("a", {u64("x", 1)}), node("b", {u64("y", 2)})})},
         {{"Ekv__ax", 1, {"k", "v", "x"}}, {"Ekv__a__by", 2, {"k", "v", "y"}}}},
        {"also for leaves outside it, and a container is listed once",
         {keyed_row({}, {u64("x", 1), node("a", {u64("y", 2)}), u64("z", 3), node("a", {u64("w", 4)})})},
         {{"Ex", 1, {"x"}}, {"E__ay", 2, {"y"}}, {"E__az", 3, {"z"}}, {"E__aw", 4, {"w"}}}},
        {"the container list is shared by all rows of the message",
         {keyed_row({str("k", "1")}, {node("a", {node("b", {u64("x", 1)})})}),
          keyed_row({str("k", "2")}, {u64("x", 2)})},
         {{"Ek1__a__bx", 1, {"k", "1", "x"}}, {"Ek2__a__bx", 2, {"k", "2", "x"}}}},
        {"of a leaf list only the first element counts",
         {keyed_row({}, {u64("x", 1), u64("x", 2), u64("x", 3), u64("y", 4)})},
         {{"Ex", 1, {"x"}}, {"Ey", 4, {"y"}}}},
        {"a leaf named like the container just before it is skipped",
         {keyed_row({}, {node("x", {u64("z", 1)}), u64("x", 2), u64("w", 3)})},
         {{"E__xz", 1, {"z"}}, {"E__xw", 3, {"w"}}}},
        {"equal names that are not adjacent are one counter, set twice",
         {keyed_row({}, {u64("x", 1), u64("y", 2), u64("x", 3)})},
         {{"Ex", 3, {"x"}}, {"Ey", 2, {"y"}}}},
        {"process-name leaves never count",
         {keyed_row({}, {str("process-name", "bgp"), u64("y", 1), node("c", {u32("process-name", 4)})})},
         {{"Ey", 1, {"y"}}}},
        {"a later keys child replaces the keys; other children are ignored",
         {row({content({u64("x", 1)}), keys({str("k", "v")}), node("other", {u64("q", 9)}), content({u64("y", 2)}),
               keys({str("j", "w")}), content({u64("z", 3)})})},
         {{"Ex", 1, {"x"}}, {"Ekvy", 2, {"k", "v", "y"}}, {"Ejwz", 3, {"j", "w", "z"}}}},
        {"every row starts without keys",
         {keyed_row({str("k", "v")}, {u64("x", 1)}), row({content({u64("x", 2)})})},
         {{"Ekvx", 1, {"k", "v", "x"}}, {"Ex", 2, {"x"}}}},
        {"nameless leaves and keys are empty texts",
         {keyed_row({str("", "v")}, {u64("", 1)})},
         {{"Ev", 1, {"", "v", ""}}}},
    };
    // A fresh context for each case makes indices start at 0 again and keeps counters of earlier
    // cases out of the totals.
    for (const NamingCase &c : cases) {
        CtxPtr ctx = new_ctx(64);
        decode(ctx.get(), message_of(c.rows));
        expect_counters(ctx.get(), "E", c.counters, c.what);
    }
}

// Shows which text a key adds to name and tags for each kind of value. Bytes have no text of their
// own and take over the text of the key before: a="x" followed by a bytes key b gives a, x, b, x,
// and with the leaf x the name Eaxbxx.
TEST(KorvunNaming, KeyTextsByValueCase)
{
    const struct {
        const char *what;
        std::vector<Field> keys;
        Tags key_tags; // name, text, name, text, ...
    } cases[] = {
        {"string", {str("k", "eth0")}, {"k", "eth0"}},
        {"negative sint32", {s32("k", -5)}, {"k", "-5"}},
        {"sint64 minimum", {s64("k", INT64_MIN)}, {"k", "-9223372036854775808"}},
        {"uint32 maximum", {u32("k", UINT32_MAX)}, {"k", "4294967295"}},
        {"uint64 maximum", {u64("k", UINT64_MAX)}, {"k", "18446744073709551615"}},
        {"bools", {boolean("a", true), boolean("b", false)}, {"a", "true", "b", "false"}},
        {"double", {f64("k", 1.5)}, {"k", "1.500000"}},
        {"float", {f32("k", 0.25f)}, {"k", "0.250000"}},
        {"no value", {novalue("k")}, {"k", "junk"}},
        {"bytes repeat the key before", {str("a", "x"), bytes("b", "zz")}, {"a", "x", "b", "x"}},
        {"bytes as the first key of the message", {bytes("b", "zz"), str("c", "y")}, {"b", "", "c", "y"}},
        {"bytes after bytes after a number",
         {u32("a", 2), bytes("b", ""), bytes("c", "")},
         {"a", "2", "b", "2", "c", "2"}},
        {"bytes after junk", {novalue("a"), bytes("b", "q")}, {"a", "junk", "b", "junk"}},
    };
    for (const auto &c : cases) {
        CtxPtr ctx = new_ctx(8);
        decode(ctx.get(), message_of({keyed_row(c.keys, {u64("x", 1)})}));
        // Names join their parts without separators, so the same list serves for both name and
        // entry. The tags a, true, b, false give Eatruebfalsex once the path and the leaf are
        // added.
        std::string name = "E";
        for (const std::string &t : c.key_tags) name += t;
        Tags tags = c.key_tags;
        tags.push_back("x");
        expect_counters(ctx.get(), "E", {{name + "x", 1, tags}}, c.what);
    }
}

TEST(KorvunNaming, BytesKeyRepeatsTheLastKeyOfTheRowBefore)
{
    // The key before is the last one of the previous row; the second row then
    // reuses that key's place for a different number.
    CtxPtr ctx = new_ctx(8);
    // Traced through: b leaves the text 2, so c in the second row reads 2. Then d leaves 5, so e
    // in the third row reads 5, not the 2 that c repeated.
    decode(ctx.get(), message_of({keyed_row({u32("a", 1), u32("b", 2)}, {u64("x", 1)}),
                                  keyed_row({bytes("c", ""), u32("d", 5)}, {u64("x", 2)}),
                                  keyed_row({bytes("e", "")}, {u64("x", 3)})}));
    expect_counters(ctx.get(), "E",
                    {{"Ea1b2x", 1, {"a", "1", "b", "2", "x"}},
                     {"Ec2d5x", 2, {"c", "2", "d", "5", "x"}},
                     {"Ee5x", 3, {"e", "5", "x"}}},
                    "bytes keys across rows");
    // A new message starts over: its first bytes key has the empty text.
    decode(ctx.get(), message_of({keyed_row({bytes("e", "")}, {u64("x", 4)})}));
    // The context keeps its three counters from the first message, so the new name takes index 3.
    // It is E + e + empty text + x.
    EXPECT_EQ(index_of(ctx.get(), "Eex"), 3u);

    // A row with more keys than any before it still finds the key before.
    std::vector<Field> many = {bytes("b", "")};
    // The bytes key b comes first in its row and takes the 7 from key a of the row before. Thirty
    // more keys follow, so the row holds 31 keys against one in the row before it.
    std::string name = "Eb7";
    for (int i = 0; i < 30; ++i) {
        many.push_back(str("k" + std::to_string(i), "v"));
        name += "k" + std::to_string(i) + "v";
    }
    // The first row adds Ea7x at index 4, which puts the long name at index 5.
    decode(ctx.get(), message_of({keyed_row({u32("a", 7)}, {u64("x", 5)}), keyed_row(many, {u64("x", 6)})}));
    EXPECT_EQ(index_of(ctx.get(), name + "x"), 5u);
}

// All three decodes must run on the same context, because the name given to t depends on whether
// the process-id counter is already there.
TEST(KorvunNaming, ProcessIdRuleOverThreeDecodesOfOneMessage)
{
    // Only the value of t changes between decodes, so a change in the names can come only from
    // what the context already holds.
    const auto message_with_t = [](uint64_t t) {
        return message_of({keyed_row({str("k", "v")}, {u32("process-id", 42), u64("t", t)})});
    };
    // The process-id leaf is listed twice in its own entry: once as a pair with its text, as for
    // any leaf after it, and once more as the leaf name that ends the tags.
    const Tags pid_tags = {"k", "v", "process-id", "42", "process-id"};
    const Tags t_tags = {"k", "v", "process-id", "42", "t"};
    CtxPtr ctx = new_ctx(8);

    decode(ctx.get(), message_with_t(7));
    expect_counters(ctx.get(), "E", {{"Ekvprocess-id42", 42, pid_tags}, {"Ekv__process-id42t", 7, t_tags}},
                    "first decode: t carries the process id saved when its own counter was made");

    // The process-id counter exists now, so nothing is saved and t is
    // registered again without the process-id part (its tags still have it).
    decode(ctx.get(), message_with_t(8));
    // The new value 8 goes to Ekvt, while Ekv__process-id42t keeps the 7 of the first decode
    // because nothing writes to that name any more.
    expect_counters(ctx.get(), "E",
                    {{"Ekvprocess-id42", 42, pid_tags}, {"Ekv__process-id42t", 7, t_tags}, {"Ekvt", 8, t_tags}},
                    "second decode");

    // By now all three names are known, so only the value of Ekvt moves, from 8 to 9.
    decode(ctx.get(), message_with_t(9));
    expect_counters(ctx.get(), "E",
                    {{"Ekvprocess-id42", 42, pid_tags}, {"Ekv__process-id42t", 7, t_tags}, {"Ekvt", 9, t_tags}},
                    "third decode adds nothing");
}

// Name and tags can disagree about the process id. After process-id 1, the leaf process-id 2 is
// named E__process-id1process-id2, since the saved text is still 1 while its own counter is being
// made, yet its tags already say 2. The next leaf u then has 2 in both.
TEST(KorvunNaming, ProcessIdTextsAndTheWalkTheyBelongTo)
{
    // The process-id part stands after the containers and before the leaf. With process-id 5 ahead
    // of container c, the leaf t inside gives E__ct without it, and u after c gives
    // E__c__process-id5u.
    const NamingCase cases[] = {
        {"a string process id ends its own name but is no process-id text",
         {keyed_row({}, {str("process-id", "abc"), u64("t", 1), u64("u", 2)})},
         {{"Eprocess-idabc", kNotANumber, {"process-id", "", "process-id"}},
          {"E__process-idt", 1, {"process-id", "", "t"}},
          {"E__process-idu", 2, {"process-id", "", "u"}}}},
        {"a bool process id adds nothing to the name",
         {keyed_row({}, {boolean("process-id", true), u64("t", 1)})},
         {{"Eprocess-id", kNotANumber, {"process-id", "", "process-id"}},
          {"E__process-idt", 1, {"process-id", "", "t"}}}},
        {"a double process id has six decimals",
         {keyed_row({}, {f64("process-id", 2.5), u64("t", 1)})},
         {{"Eprocess-id2.500000", 2, {"process-id", "2.500000", "process-id"}},
          {"E__process-id2.500000t", 1, {"process-id", "2.500000", "t"}}}},
        {"a container below starts with no process id; the walk above keeps its own",
         {keyed_row({}, {u32("process-id", 5), node("c", {u64("t", 1)}), u64("u", 2)})},
         {{"Eprocess-id5", 5, {"process-id", "5", "process-id"}},
          {"E__ct", 1, {"t"}},
          {"E__c__process-id5u", 2, {"process-id", "5", "u"}}}},
        {"a process id inside a container does not reach the walk above",
         {keyed_row({}, {node("c", {u32("process-id", 5), u64("t", 1)}), u64("u", 2)})},
         {{"E__cprocess-id5", 5, {"process-id", "5", "process-id"}},
          {"E__c__process-id5t", 1, {"process-id", "5", "t"}},
          {"E__cu", 2, {"u"}}}},
        {"a later process id replaces the saved text at the next new counter",
         {keyed_row({}, {u32("process-id", 1), u64("t", 1), u32("process-id", 2), u64("u", 2)})},
         {{"Eprocess-id1", 1, {"process-id", "1", "process-id"}},
          {"E__process-id1t", 1, {"process-id", "1", "t"}},
          {"E__process-id1process-id2", 2, {"process-id", "2", "process-id"}},
          {"E__process-id2u", 2, {"process-id", "2", "u"}}}},
    };
    // The process-id rule depends on which counters exist, so a context shared between cases could
    // change names as well as indices.
    for (const NamingCase &c : cases) {
        CtxPtr ctx = new_ctx(64);
        decode(ctx.get(), message_of(c.rows));
        expect_counters(ctx.get(), "E", c.counters, c.what);
    }
}

// Values are compared as 64-bit patterns. Signed integers are sign-extended, so -1 becomes all
// ones. Floating values are cut towards zero, 2.9 to 2 and -2.9 to -2, and held at the ends of the
// range: 2^64 and above give all ones, -2^63 and below give the pattern 2^63. The largest double
// under 2^64 is 2^64 - 2048 and still converts exactly.
TEST(KorvunNaming, CounterValuesByValueCase)
{
    // The leaf names double as labels in failure messages and must differ, since equal names would
    // share one counter.
    const struct {
        Field leaf;
        uint64_t value;
    } cases[] = {
        {u32("u32", UINT32_MAX), 4294967295u},
        {u64("u64", UINT64_MAX), kAllBits},
        {s32("s32", -1), kAllBits},
        {s32("s32min", INT32_MIN), static_cast<uint64_t>(int64_t{INT32_MIN})},
        {s64("s64", INT64_MIN), uint64_t{1} << 63},
        {f64("f64", 2.9), 2},
        {f64("f64neg", -2.9), static_cast<uint64_t>(int64_t{-2})},
        {f64("f64small", -0.5), 0},
        {f32("f32", 3.75f), 3},
        {f64("below2^64", 18446744073709549568.0), 18446744073709549568u},
        {f64("2^64", 18446744073709551616.0), kAllBits},
        {f64("huge", 1e300), kAllBits},
        {f64("inf", INFINITY), kAllBits},
        {f64("-2^63", -9223372036854775808.0), uint64_t{1} << 63},
        {f64("-huge", -1e300), uint64_t{1} << 63},
        {f32("-inf", -INFINITY), uint64_t{1} << 63},
        {f64("nan", NAN), kNotANumber},
        {f32("fnan", NAN), kNotANumber},
        {str("string", "12"), kNotANumber},
        {boolean("bool", true), kNotANumber},
        {bytes("bytes", "\x01"), kNotANumber},
        {novalue("none"), kNotANumber},
    };
    CtxPtr ctx = new_ctx(64);
    // All leaves go into one message without keys or containers, so each name is just the path and
    // the leaf name, such as E2^64.
    std::vector<Field> leaves;
    for (const auto &c : cases) leaves.push_back(c.leaf);
    decode(ctx.get(), message_of({keyed_row({}, leaves)}));
    for (const auto &c : cases) {
        const auto index = index_of(ctx.get(), "E" + c.leaf.name);
        // The index is empty when the name is unknown. The test has to stop here, because the next
        // line dereferences it.
        ASSERT_TRUE(index.has_value()) << c.leaf.name;
        EXPECT_EQ(value_of(ctx.get(), *index), c.value) << c.leaf.name;
    }
}

} // namespace

// Texts longer than their places and more parts than the entry has slots:
// names are never cut (a cut could merge two counters), names of 4096 bytes
// or more are refused, metadata slots are cut without overrunning, and the
// tags keep whole pairs with the leaf's name last.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvun_fixtures.h"

namespace {

using namespace ixotest;
using namespace korvuntest;

const std::string kRefusedTail = "... ignored. longer than 4095 bytes\n";

Message one_row(std::vector<Field> key_fields, std::vector<Field> leaves, std::string path = "E")
{
    return {std::move(path), 1, 1, {keyed_row(std::move(key_fields), std::move(leaves))}};
}

TEST(KorvunLimits, NamesUpTo4095BytesCountLongerOnesAreRefused)
{
    CtxPtr ctx = new_ctx(8);
    const std::string fits(4094, 'a');     // "E" + 4094 = 4095 bytes
    const std::string too_long(4095, 'b'); // 4096 bytes
    std::string out = capture_stdout([&] { decode(ctx.get(), one_row({}, {u64(fits, 1), u64(too_long, 2)})); });
    EXPECT_EQ(out, "WARN: flat_counter_name E" + std::string(254, 'b') + kRefusedTail);
    EXPECT_EQ(index_of(ctx.get(), "E" + fits), 0u);
    EXPECT_EQ(counter_word(ctx.get(), 5), 1u);
    EXPECT_EQ(entry_bytes(ctx.get(), 0), expected_entry("E", {fits}));

    // Two names alike in their first 4096 bytes stay apart: both are refused.
    const std::string key_text(5000, 'k');
    out = capture_stdout([&] {
        decode(ctx.get(), one_row({str("id", key_text + "1")}, {u64("x", 1)}));
        decode(ctx.get(), one_row({str("id", key_text + "2")}, {u64("x", 2)}));
    });
    EXPECT_EQ(out, "WARN: flat_counter_name Eid" + std::string(252, 'k') + kRefusedTail +
                       "WARN: flat_counter_name Eid" + std::string(252, 'k') + kRefusedTail);
    EXPECT_EQ(counter_word(ctx.get(), 5), 1u);
}

TEST(KorvunLimits, LongTextsStayWholeInNamesAndAreCutInSlots)
{
    CtxPtr ctx = new_ctx(8);
    const std::string long_text(300, 't');
    decode(ctx.get(), one_row({str("id", long_text + "1")}, {u64("x", 1)}));
    decode(ctx.get(), one_row({str("id", long_text + "2")}, {u64("x", 2)}));
    EXPECT_EQ(index_of(ctx.get(), "Eid" + long_text + "1x"), 0u);
    EXPECT_EQ(index_of(ctx.get(), "Eid" + long_text + "2x"), 1u) << "texts alike in the slot are two counters";
    EXPECT_EQ(entry_bytes(ctx.get(), 1), expected_entry("E", {"id", long_text + "2", "x"}));

    // A 64-byte text fills its slot with no NUL; 63 bytes keep one.
    const std::string name64(64, 'n'), text63(63, 'v');
    decode(ctx.get(), one_row({str(name64, text63)}, {u64("y", 3)}));
    const std::string entry = entry_bytes(ctx.get(), 2);
    EXPECT_EQ(entry, expected_entry("E", {name64, text63, "y"}));
    EXPECT_EQ(entry.substr(kTagsOffset, 2 * kTagBytes), name64 + text63 + '\0');

    // Paths are cut to 255 bytes and a NUL in the entry, but not in names.
    const std::string long_path(300, 'p');
    decode(ctx.get(), one_row({}, {u64("z", 4)}, long_path + "1"));
    decode(ctx.get(), one_row({}, {u64("z", 5)}, long_path + "2"));
    EXPECT_EQ(index_of(ctx.get(), long_path + "1z"), 3u);
    EXPECT_EQ(index_of(ctx.get(), long_path + "2z"), 4u);
    EXPECT_EQ(entry_bytes(ctx.get(), 4), expected_entry(long_path, {"z"}));
    EXPECT_EQ(metadata_bytes(ctx.get(), kHeaderBytes + 4 * kEntryBytes + kPathOffset, kPathBytes),
              std::string(255, 'p') + '\0');
}

TEST(KorvunLimits, TagsKeepWholePairsAndTheLeafNameLast)
{
    const auto numbered_keys = [](int n) {
        std::vector<Field> keys;
        for (int i = 0; i < n; ++i) keys.push_back(u32("k" + std::to_string(i), i));
        return keys;
    };
    const auto key_tags = [](int n) {
        std::vector<std::string> tags;
        for (int i = 0; i < n; ++i) tags.insert(tags.end(), {"k" + std::to_string(i), std::to_string(i)});
        return tags;
    };
    const auto key_name = [](int n) {
        std::string name = "E";
        for (int i = 0; i < n; ++i) name += "k" + std::to_string(i) + std::to_string(i);
        return name;
    };
    {
        CtxPtr ctx = new_ctx(4);
        decode(ctx.get(), one_row(numbered_keys(11), {u64("x", 1)}));
        EXPECT_EQ(index_of(ctx.get(), key_name(11) + "x"), 0u) << "all eleven keys name the counter";
        std::vector<std::string> tags = key_tags(4);
        tags.push_back("x");
        EXPECT_EQ(entry_bytes(ctx.get(), 0), expected_entry("E", tags));
    }
    {
        // Three keys and the process-id pair fill nine slots exactly.
        CtxPtr ctx = new_ctx(4);
        decode(ctx.get(), one_row(numbered_keys(3), {u32("process-id", 42), u64("t", 1)}));
        std::vector<std::string> tags = key_tags(3);
        tags.insert(tags.end(), {"process-id", "42", "t"});
        EXPECT_EQ(index_of(ctx.get(), key_name(3) + "__process-id42t"), 1u);
        EXPECT_EQ(entry_bytes(ctx.get(), 1), expected_entry("E", tags));
    }
    {
        // With four keys the process-id pair has no room; it still names t.
        CtxPtr ctx = new_ctx(4);
        decode(ctx.get(), one_row(numbered_keys(4), {u32("process-id", 42), u64("t", 1)}));
        std::vector<std::string> tags = key_tags(4);
        tags.push_back("t");
        EXPECT_EQ(index_of(ctx.get(), key_name(4) + "__process-id42t"), 1u);
        EXPECT_EQ(entry_bytes(ctx.get(), 1), expected_entry("E", tags));
    }
}

TEST(KorvunLimits, EveryContainerNameIsKeptUntilNamesGrowTooLong)
{
    CtxPtr ctx = new_ctx(64);
    std::vector<Field> content;
    std::string containers;
    for (int i = 0; i < 25; ++i) {
        content.push_back(node("c" + std::to_string(i), {u64("x", 1)}));
        containers += "__c" + std::to_string(i);
    }
    content.push_back(u64("last", 2));
    decode(ctx.get(), one_row({}, content));
    EXPECT_EQ(index_of(ctx.get(), "E" + containers + "last"), 25u);

    // Three 1500-byte container names: the third makes every later name of
    // the message too long, in any row.
    CtxPtr small = new_ctx(8);
    const std::string a(1500, 'a'), b(1500, 'b'), c(1500, 'c');
    const std::string out = capture_stdout([&] {
        const Field first = keyed_row({}, {node(a, {u64("x", 1)}), node(b, {u64("y", 2)}), node(c, {u64("z", 3)})});
        decode(small.get(), Message{"E", 1, 1, {first, keyed_row({}, {u64("w", 4)})}});
    });
    EXPECT_EQ(index_of(small.get(), "E__" + a + "x"), 0u);
    EXPECT_EQ(index_of(small.get(), "E__" + a + "__" + b + "y"), 1u);
    EXPECT_EQ(counter_word(small.get(), 5), 2u);
    EXPECT_EQ(out, "WARN: flat_counter_name E__" + std::string(252, 'a') + kRefusedTail +
                       "WARN: flat_counter_name E__" + std::string(252, 'a') + kRefusedTail);
}

} // namespace

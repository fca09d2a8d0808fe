// Items that do not fit: each gives its own QOB_E_* code, leaves the record
// all zero, and (under LeakSanitizer) leaks nothing of what the decoder had
// allocated before it found the fault.
#include <gtest/gtest.h>

#include "item_builder.h"
#include "ping_records.h"
#include "sample_records.h"

namespace {

// The QOB_E_* values are unsigned but qob_decode's result is handled as int32_t. Converting here
// lets the assertions compare like with like.
constexpr int32_t code(uint32_t e) { return static_cast<int32_t>(e); }

// The item must not be empty: an empty vector may give a null data pointer, which is reported as
// QOB_E_INVALID, not as a fault in the item.
int32_t decode_into(DecodedRecord &out, const std::vector<uint8_t> &item, const qob_descriptor &d)
{
    return qob_decode(item.data(), static_cast<uint32_t>(item.size()), out.get(), &d);
}

// Every prefix of a valid item ends inside a value.
TEST(Corrupt, EveryTruncationIsRefused)
{
    for (const SampleRecord &c : sample_records()) {
        const std::vector<uint8_t> item = encode(*c.descriptor, c.record);
        // An empty item would skip the inner loop, and the sample would pass without a single cut
        // being tried.
        ASSERT_FALSE(item.empty()) << c.name;
        // The full length is left out because the whole item is valid. A val_string item holding
        // "a" has 24 header bytes, 4 for the length and 1 of text, so its cuts run from 0 to 28.
        for (size_t cut = 0; cut < item.size(); ++cut) {
            // The prefix is copied to a buffer of its own, so a read past the cut leaves that
            // buffer and a memory checker can notice it. Shortening only the length would hide
            // such a read.
            const std::vector<uint8_t> part(item.begin(), item.begin() + static_cast<ptrdiff_t>(cut));
            DecodedRecord out(*c.descriptor);
            // At cut 0 the copy is empty and its data pointer may be null, which would give
            // QOB_E_INVALID. Passing the item's pointer with length 0 tests truncation instead.
            ASSERT_EQ(qob_decode(part.empty() ? item.data() : part.data(), static_cast<uint32_t>(cut), out.get(),
                                 c.descriptor),
                      code(QOB_E_TRUNCATED))
                << c.name << " cut at " << cut;
            ASSERT_TRUE(out.all_zero()) << c.name << " cut at " << cut;
        }
    }
}

// A valid header and the start of a data_def, for the cases below.
ItemBuilder data_def_item() { return std::move(ItemBuilder().header("data_def", 2, 0)); }
// header returns a reference to the temporary builder. Moving from it hands the bytes to the
// returned builder before the temporary is destroyed.
ItemBuilder event_item() { return std::move(ItemBuilder().header("ixo_event_def", 2, 0)); }

// The descriptor is borrowed, not owned, and has to outlive the case; those used here are globals.
struct CorruptCase {
    const char *name;
    const qob_descriptor *descriptor;
    std::vector<uint8_t> item;
    uint32_t expected;
};

std::vector<CorruptCase> corrupt_cases()
{
    const qob_descriptor *event = &ixo_output_descr_ixo_event_def;
    const qob_descriptor *point = &ixo_output_descr_data_def;
    const qob_descriptor *text = &ixo_output_descr_val_string;
    const qob_descriptor *groups = &ixo_oper_descr_ixo_sensor_groups;
    // One event, two change lists with strings and points, the last point faulty:
    // the fault comes after many allocations.
    const auto event_then = [](uint32_t last_type) {
        // The first u32(2) counts the change lists. The first list holds one point, of type 5 with
        // text "x"; the second, "path2", holds two. Type 19 there is an IP prefix, whose own
        // discriminator 2 picks the IPv6 arm with "::/0". Only then comes last_type: 25 names no
        // arm, while 1 takes the u32 that follows it.
        return event_item()
            .u32(1)
            .str("description")
            .u64(2)
            .u32(2)
            .str("path")
            .absent()
            .str("msg")
            .u32(1)
            .u32(5)
            .str("x")
            .u64(3)
            .str("path2")
            .str("")
            .absent()
            .u32(2)
            .u32(19)
            .u32(2)
            .str("::/0")
            .u64(4)
            .u32(last_type)
            .u32(1)
            .u64(5)
            .bytes;
    };
    // Header faults are followed by a good body, so only the header can explain the result.
    // Lengths fail in two ways: 1000 is merely more than the item holds and is truncation, while
    // 0x80000000 is a bad value whatever follows. 0xFFFFFFFF marks an absent string, which makes
    // 0xFFFFFFFE the largest number that is still a length, but as a count 0xFFFFFFFF has no such
    // meaning. The "a\0b" text needs its explicit size 3, or the view would stop at the NUL.
    // Address family 6 needs 16 bytes and gets 4.
    return {
        {"wrong magic", text, ItemBuilder().header("val_string", 2, 0, "QOX").str("a").bytes, QOB_E_NOT_A_RECORD},
        {"not an item at all", text, {'{', '"', 'a', '"', '}'}, QOB_E_NOT_A_RECORD},
        {"unknown format version", text, ItemBuilder().header("val_string", 2, 0, "QOB", 2).str("a").bytes,
         QOB_E_NOT_A_RECORD},
        {"other type", text, ItemBuilder().header("data_def", 2, 0).str("a").bytes, QOB_E_WRONG_TYPE},
        {"type name prefix", text, ItemBuilder().header("val_strin", 2, 0).str("a").bytes, QOB_E_WRONG_TYPE},
        {"type name longer", text, ItemBuilder().header("val_strings", 2, 0).str("a").bytes, QOB_E_WRONG_TYPE},
        {"other major version", text, ItemBuilder().header("val_string", 3, 0).str("a").bytes, QOB_E_WRONG_VERSION},
        {"type name length past the end", text, ItemBuilder().raw("QOB").u8(1).number(60000, 2).raw("val").bytes,
         QOB_E_TRUNCATED},
        {"string length past the end", text, ItemBuilder().header("val_string", 2, 0).u32(1000).raw("abc").bytes,
         QOB_E_TRUNCATED},
        {"absurd string length", text, ItemBuilder().header("val_string", 2, 0).u32(0x80000000u).raw("abc").bytes,
         QOB_E_BAD_VALUE},
        {"string length just below absent", text,
         ItemBuilder().header("val_string", 2, 0).u32(0xFFFFFFFEu).raw("abc").bytes, QOB_E_BAD_VALUE},
        {"embedded NUL", text, ItemBuilder().header("val_string", 2, 0).u32(3).raw(std::string_view("a\0b", 3)).bytes,
         QOB_E_BAD_VALUE},
        {"trailing byte", text, ItemBuilder().header("val_string", 2, 0).str("a").u8(0).bytes, QOB_E_TRAILING},
        {"trailing after absent", text, ItemBuilder().header("val_string", 2, 0).absent().raw("xyz").bytes,
         QOB_E_TRAILING},
        {"unknown discriminator", point, data_def_item().u32(20).u32(0).u64(0).bytes, QOB_E_BAD_VALUE},
        {"huge discriminator", point, data_def_item().u32(0xFFFFFFFFu).u32(0).u64(0).bytes, QOB_E_BAD_VALUE},
        {"unknown nested discriminator", point, data_def_item().u32(19).u32(3).str("x").u64(0).bytes, QOB_E_BAD_VALUE},
        {"zero nested discriminator", point, data_def_item().u32(19).u32(0).u64(0).bytes, QOB_E_BAD_VALUE},
        {"absurd count", groups, ItemBuilder().header("ixo_sensor_groups", 1, 2).str("g").u32(0xFFFFFFFFu).bytes,
         QOB_E_BAD_VALUE},
        {"count past the end", groups,
         ItemBuilder().header("ixo_sensor_groups", 1, 2).str("g").u32(1000).absent().u32(1).u8(0).u64(0).bytes,
         QOB_E_TRUNCATED},
        {"fault after allocations", event, event_then(25), QOB_E_BAD_VALUE},
        {"trailing after allocations", event,
         [&] {
             // Type 1 makes the event valid to its last byte, so the extra one is found only after
             // the whole record has been filled. Everything allocated for it must then be
             // released.
             auto item = event_then(1);
             item.push_back(0);
             return item;
         }(),
         QOB_E_TRAILING},
        {"bad boolean", &ping_response_descriptor,
         ItemBuilder().header("pingResponseQob", 1, 0).u32(1).u32(2).u32(3).u32(4).u32(5).u32(6).u8(2).bytes,
         QOB_E_BAD_VALUE},
        {"unknown address family", &ping_request_descriptor,
         ItemBuilder().header("pingRequestQob", 1, 0).u32(1).u32(1).u8(5).raw("abcd").str("v").bytes, QOB_E_BAD_VALUE},
        {"address past the end", &ping_request_descriptor,
         ItemBuilder().header("pingRequestQob", 1, 0).u32(1).u32(1).u8(6).raw("abcd").bytes, QOB_E_TRUNCATED},
    };
}

TEST(Corrupt, EachFaultHasItsCodeAndLeavesTheRecordZero)
{
    // The loop keeps the returned vector alive until it ends, so c stays valid throughout.
    for (const CorruptCase &c : corrupt_cases()) {
        // The trace adds the row's name to any failure inside the loop. The checks are EXPECT, so
        // one failing row does not stop the rest.
        SCOPED_TRACE(c.name);
        DecodedRecord out(*c.descriptor);
        EXPECT_EQ(decode_into(out, c.item, *c.descriptor), code(c.expected));
        EXPECT_TRUE(out.all_zero());
    }
}

// The fixture of "fault after allocations" is valid with a known arm.
TEST(Corrupt, FaultFixtureIsOtherwiseValid)
{
    // These are the values event_then(1) writes, spelled out again because that lambda is local to
    // corrupt_cases. Change both together, or this test no longer vouches for the fixture.
    const std::vector<uint8_t> item = event_item()
                                          .u32(1)
                                          .str("description")
                                          .u64(2)
                                          .u32(2)
                                          .str("path")
                                          .absent()
                                          .str("msg")
                                          .u32(1)
                                          .u32(5)
                                          .str("x")
                                          .u64(3)
                                          .str("path2")
                                          .str("")
                                          .absent()
                                          .u32(2)
                                          .u32(19)
                                          .u32(2)
                                          .str("::/0")
                                          .u64(4)
                                          .u32(1)
                                          .u32(1)
                                          .u64(5)
                                          .bytes;
    DecodedRecord out(ixo_output_descr_ixo_event_def);
    // This has to be an ASSERT: after a failed decode the record is all zero, and the line below
    // would index a null change_list.
    ASSERT_EQ(decode_into(out, item, ixo_output_descr_ixo_event_def), 0);
    // The path follows the discriminators: the second change list, its first point, type 19 for
    // ip_prefix and then 2 for ipv6_prefix. It shows that nested arms land in the right members.
    EXPECT_STREQ(out.as<ixo_event_def>().change_list[1].data[0].value.value.ip_prefix.prefix.ipv6_prefix.val_str,
                 "::/0");
}

TEST(Corrupt, MissingArgumentsAreInvalid)
{
    const std::vector<uint8_t> item = ItemBuilder().header("val_string", 2, 0).str("a").bytes;
    DecodedRecord out(ixo_output_descr_val_string);
    // The length is 4, not 0, so the null pointer can't pass for an empty item. Each of the three
    // calls leaves out one argument and keeps the others good, so the code can come only from the
    // missing one.
    EXPECT_EQ(qob_decode(nullptr, 4, out.get(), &ixo_output_descr_val_string), code(QOB_E_INVALID));
    EXPECT_EQ(qob_decode(item.data(), static_cast<uint32_t>(item.size()), nullptr, &ixo_output_descr_val_string),
              code(QOB_E_INVALID));
    EXPECT_EQ(qob_decode(item.data(), static_cast<uint32_t>(item.size()), out.get(), nullptr), code(QOB_E_INVALID));
}

} // namespace

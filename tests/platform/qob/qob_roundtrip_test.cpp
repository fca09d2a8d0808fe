// Items that the codec writes read back into the same records: every sample
// of every compiled-in type decodes and encodes again to the same bytes, each
// arm lands in its own union member, strings keep absent apart from empty,
// and the item format is what item_format.h says, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "item_builder.h"
#include "ping_records.h"
#include "sample_records.h"

namespace {

// The instantiated tests are reported under Samples/RoundTrip, while the plain TESTs named
// RoundTrip below form a suite of their own. A filter of RoundTrip.* therefore runs only the
// latter.
class RoundTrip : public ::testing::TestWithParam<SampleRecord> {};

// Comparing items avoids comparing pointers inside records. A mistake made the same way in both
// encoder and decoder could still pass here; the ItemFormat tests cover that with bytes built
// independently.
TEST_P(RoundTrip, DecodedRecordEncodesToTheSameItem)
{
    const SampleRecord &c = GetParam();
    // Starts as a failure, so the check passes only if encode really stores a 0.
    int32_t rc = -1;
    const std::vector<uint8_t> item = encode(*c.descriptor, c.record, &rc);
    ASSERT_EQ(rc, 0);
    DecodedRecord decoded(*c.descriptor);
    ASSERT_EQ(qob_decode(item.data(), static_cast<uint32_t>(item.size()), decoded.get(), c.descriptor), 0);
    EXPECT_EQ(encode(*c.descriptor, decoded.get()), item);
}

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique, so
// this binds the names of the samples too. The parameters are copies, but their record and
// descriptor are pointers, whose targets must live until the tests run.
INSTANTIATE_TEST_SUITE_P(Samples, RoundTrip, ::testing::ValuesIn(sample_records()),
                         [](const auto &test) { return test.param.name; });

// Guards the parameterized test above: a type added to the compiled-in list without a sample would
// otherwise go untested unnoticed.
TEST(RoundTrip, SamplesCoverEverySixteenTypes)
{
    // Keyed by descriptor address, so several samples of one type count once.
    std::set<const qob_descriptor *> covered;
    for (const SampleRecord &c : sample_records()) covered.insert(c.descriptor);
    size_t n = 0;
    // The list ends with a null pointer; n counts its entries on the way.
    for (const qob_descriptor *const *d = ixo_record_descriptors; *d; ++d, ++n)
        EXPECT_TRUE(covered.count(*d)) << (*d)->name;
    EXPECT_EQ(n, 16u);
    // The loop shows that each listed type has a sample. With 16 distinct entries, a set of
    // exactly 16 also means that no sample uses a descriptor from outside the list.
    EXPECT_EQ(covered.size(), 16u);
}

// Reads the decoded members directly, which the comparison of items cannot do: a value stored in
// the wrong union member by the decoder and fetched from there by the encoder would give the same
// bytes.
TEST(RoundTrip, EachArmLandsInItsOwnMember)
{
    for (uint32_t t = 0; t < kSamplePoints; ++t) {
        SCOPED_TRACE(t);
        const data_def &source = sample_points()[t];
        const std::vector<uint8_t> item = encode(ixo_output_descr_data_def, &source);
        DecodedRecord decoded(ixo_output_descr_data_def);
        ASSERT_EQ(
            qob_decode(item.data(), static_cast<uint32_t>(item.size()), decoded.get(), &ixo_output_descr_data_def), 0);
        const data_def &got = decoded.as<data_def>();
        // Arms 5 and 19 hold string pointers, which differ between source and decoded record, so
        // their texts are compared instead of the raw bytes.
        if (t == 5) {
            EXPECT_STREQ(got.value.value.stringdata.val_str, "eth0 down");
        } else if (t == 19) {
            EXPECT_EQ(got.value.value.ip_prefix.prefix_type, 1u);
            EXPECT_STREQ(got.value.value.ip_prefix.prefix.ipv4_prefix.val_str, "10.0.0.0/8");
        } else {
            EXPECT_EQ(std::memcmp(&got, &source, sizeof source), 0); // no pointers: the bytes are the values
        }
        // The timestamp follows the arm in the item, so an arm read with the wrong width would
        // shift it.
        EXPECT_EQ(got.timestamp, 1000u + t);
    }
}

TEST(RoundTrip, NestedMembersKeepTheirValues)
{
    const SampleRecord *full = nullptr;
    for (const SampleRecord &c : sample_records())
        if (c.name == "ixo_event_def_full") full = &c;
    // The sample is found by name; if it is renamed, the test stops here and does not go on to use
    // a null pointer.
    ASSERT_NE(full, nullptr);
    const std::vector<uint8_t> item = encode(ixo_output_descr_ixo_event_def, full->record);
    DecodedRecord decoded(ixo_output_descr_ixo_event_def);
    ASSERT_EQ(
        qob_decode(item.data(), static_cast<uint32_t>(item.size()), decoded.get(), &ixo_output_descr_ixo_event_def), 0);
    const ixo_event_def &e = decoded.as<ixo_event_def>();
    EXPECT_EQ(e.EventId, 0xFFFFFFFFu);
    EXPECT_STREQ(e.change_description, "interface counters jumped");
    // This value needs more than 32 bits, so a timestamp cut to 32 bits would show.
    EXPECT_EQ(e.timestamp, 1700000000000u);
    // ASSERT, because the lines below index entries 0 to 2.
    ASSERT_EQ(e.change_list_count, 3u);
    EXPECT_EQ(e.change_list[0].data_count, kSamplePoints);
    EXPECT_EQ(e.change_list[0].data[4].value.value.val_i64, INT64_MIN);
    // Absent strings stay null, empty ones become "", empty arrays have no pointer.
    EXPECT_EQ(e.change_list[1].sensor_path, nullptr);
    ASSERT_NE(e.change_list[1].sensor_path_tags, nullptr);
    EXPECT_STREQ(e.change_list[1].sensor_path_tags, "");
    EXPECT_EQ(e.change_list[1].data_count, 0u);
    EXPECT_EQ(e.change_list[1].data, nullptr);
    const val_prefix &v6 = e.change_list[2].data[1].value.value.ip_prefix;
    EXPECT_EQ(v6.prefix_type, 2u);
    EXPECT_STREQ(v6.prefix.ipv6_prefix.val_str, "2001:db8::/32");
    // Absence is kept at this depth as well: a null string inside a prefix inside a list element
    // comes back null.
    EXPECT_EQ(e.change_list[2].data[2].value.value.ip_prefix.prefix.ipv4_prefix.val_str, nullptr);
}

// The expected bytes come from ItemBuilder, not from the codec. For "hi" they are 30: 3 of magic,
// 1 of format, 2 of name length, 10 of name, 8 of version, then a length of 4 bytes and the 2
// letters. An absent string is the length 0xFFFFFFFF with nothing after it.
TEST(ItemFormat, IsWrittenAsDocumented)
{
    val_string s{const_cast<char *>("hi")};
    EXPECT_EQ(encode(ixo_output_descr_val_string, &s), ItemBuilder().header("val_string", 2, 0).str("hi").bytes);
    val_string absent{nullptr};
    EXPECT_EQ(encode(ixo_output_descr_val_string, &absent), ItemBuilder().header("val_string", 2, 0).absent().bytes);
    data_def d{};
    d.value.value_type = 3;
    // Eight different bytes, so any slip in byte order shows; the item holds them lowest first, 88
    // 77 up to 11.
    d.value.value.val_u64 = 0x1122334455667788ull;
    d.timestamp = 5;
    EXPECT_EQ(encode(ixo_output_descr_data_def, &d),
              ItemBuilder().header("data_def", 2, 0).u32(3).u64(0x1122334455667788ull).u64(5).bytes);
    ping_request p{};
    p.addr.family = 4;
    std::memcpy(p.addr.bytes, "\x0a\x00\x00\x01", 4);
    // The name in the header comes from the descriptor and differs from the C struct's name. An
    // address takes one byte of family and then only the bytes that family uses, 4 here.
    EXPECT_EQ(encode(ping_request_descriptor, &p), ItemBuilder()
                                                       .header("pingRequestQob", 1, 0)
                                                       .u32(0)
                                                       .u32(0)
                                                       .u8(4)
                                                       .raw(std::string_view("\x0a\x00\x00\x01", 4))
                                                       .absent()
                                                       .u32(0)
                                                       .u32(0)
                                                       .u32(0)
                                                       .u32(0)
                                                       .bytes);
}

TEST(ItemFormat, AnotherMinorVersionIsRead)
{
    // The encoder writes minor version 0 for this type. Minor 7 with the same major version must
    // be read with the same layout.
    const std::vector<uint8_t> item = ItemBuilder().header("val_string", 2, 7).str("x").bytes;
    DecodedRecord decoded(ixo_output_descr_val_string);
    ASSERT_EQ(qob_decode(item.data(), static_cast<uint32_t>(item.size()), decoded.get(), &ixo_output_descr_val_string),
              0);
    EXPECT_STREQ(decoded.as<val_string>().val_str, "x");
}

TEST(RoundTrip, AddressesAndBooleans)
{
    // Family 4 uses the first four address bytes, family 6 all sixteen, and family 0 none.
    ping_request v4{7, 1, {4, {192, 0, 2, 1}}, const_cast<char *>("mgmt"), 5, 100, 2, 0};
    ping_request v6{8, 3, {6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}, nullptr, 0, 0, 0, 0};
    ping_request none{9, 2, {0, {}}, const_cast<char *>(""), 0, 0, 0, 0};
    for (const ping_request *p : {&v4, &v6, &none}) {
        const std::vector<uint8_t> item = encode(ping_request_descriptor, p);
        DecodedRecord decoded(ping_request_descriptor);
        ASSERT_EQ(qob_decode(item.data(), static_cast<uint32_t>(item.size()), decoded.get(), &ping_request_descriptor),
                  0);
        const ping_request &got = decoded.as<ping_request>();
        // Compares the whole address, so for family 4 the unused bytes after the first four must
        // come back as zero, as they are in the source.
        EXPECT_EQ(std::memcmp(&got.addr, &p->addr, sizeof got.addr), 0);
        EXPECT_EQ(got.id, p->id);
        EXPECT_EQ(got.protocol, p->protocol);
        EXPECT_EQ(got.pkt_count, p->pkt_count);
    }
    for (uint8_t completed : {0, 1}) {
        // The six counters all differ, so two swapped members would be noticed.
        ping_response r{1, 2, 3, 4, 5, 6, completed};
        const std::vector<uint8_t> item = encode(ping_response_descriptor, &r);
        DecodedRecord decoded(ping_response_descriptor);
        ASSERT_EQ(qob_decode(item.data(), static_cast<uint32_t>(item.size()), decoded.get(), &ping_response_descriptor),
                  0);
        EXPECT_EQ(std::memcmp(decoded.get(), &r, sizeof r), 0);
    }
}

// Records that have no item: each refusal leaves no buffer.
TEST(Encode, RefusesRecordsWithoutAnItem)
{
    data_def no_arm{};
    no_arm.value.value_type = 20;
    data_def prefix_without_arm{};
    prefix_without_arm.value.value_type = 19; // its val_prefix has prefix_type 0: no arm
    change_list_def count_without_data{nullptr, nullptr, nullptr, 2, nullptr};
    // The last member is completed, where only 0 and 1 have a form in the item.
    ping_response not_a_boolean{0, 0, 0, 0, 0, 0, 2};
    ping_request unknown_family{};
    unknown_family.addr.family = 5;
    const struct {
        const char *name;
        const qob_descriptor *d;
        const void *record;
    } cases[] = {
        {"discriminator without arm", &ixo_output_descr_data_def, &no_arm},
        {"nested discriminator without arm", &ixo_output_descr_data_def, &prefix_without_arm},
        {"count without elements", &ixo_output_descr_change_list_def, &count_without_data},
        {"boolean other than 0 or 1", &ping_response_descriptor, &not_a_boolean},
        {"unknown address family", &ping_request_descriptor, &unknown_family},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both outputs start with values that a refusal must overwrite. The pointer is a mere
        // marker and is never followed; left in place, it would look to a caller like a buffer to
        // release.
        void *buffer = reinterpret_cast<void *>(1);
        uint32_t len = 99;
        EXPECT_EQ(qob_encode(c.record, c.d, &buffer, &len), static_cast<int32_t>(QOB_E_BAD_VALUE));
        EXPECT_EQ(buffer, nullptr);
        EXPECT_EQ(len, 0u);
    }
}

TEST(Encode, RefusesMissingArguments)
{
    // A record with an absent string is valid and can be encoded, so each refusal below comes from
    // the one argument that is null.
    val_string s{nullptr};
    void *buffer = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(qob_encode(nullptr, &ixo_output_descr_val_string, &buffer, &len), static_cast<int32_t>(QOB_E_INVALID));
    EXPECT_EQ(qob_encode(&s, nullptr, &buffer, &len), static_cast<int32_t>(QOB_E_INVALID));
    EXPECT_EQ(qob_encode(&s, &ixo_output_descr_val_string, nullptr, &len), static_cast<int32_t>(QOB_E_INVALID));
    EXPECT_EQ(qob_encode(&s, &ixo_output_descr_val_string, &buffer, nullptr), static_cast<int32_t>(QOB_E_INVALID));
}

} // namespace

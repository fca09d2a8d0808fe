// A flat-counter context over its life: creation and its refusals, message
// times in both blocks, capacity, messages that do not unpack, allocation
// failures, and release of everything the context owns.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <string>
#include <vector>

#include "alloc_failure.h"
#include "korvun_fixtures.h"

namespace {

using namespace ixotest;
using namespace korvuntest;

// The collection id is 2^32 + 7, so keeping its low 32 bits gives 7. The row yields two counters,
// x and the y inside c, and y = -1 shows how a negative value is widened.
Message sample_message()
{
    Message m{"E", 0x100000007, 1234, {keyed_row({str("k", "v")}, {u64("x", 5), node("c", {s32("y", -1)})})}};
    m.collection_start_time = 111;
    m.collection_end_time = 222;
    return m;
}

// Capacity 3 gives 6 leading words plus 3 values, hence the 9 words compared. The metadata block
// is compared over its header and all three entries.
TEST(KorvunContext, CreationZeroesBothBlocksAndRefusesBadCapacities)
{
    EXPECT_EQ(korvun_create_memory_ctx(0), nullptr);
    EXPECT_EQ(korvun_create_memory_ctx(UINT32_MAX), nullptr);
    CtxPtr ctx = new_ctx(3);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(std::vector<uint64_t>(korvun_get_flat_counters(ctx.get()), korvun_get_flat_counters(ctx.get()) + 9),
              std::vector<uint64_t>(9, 0));
    EXPECT_EQ(metadata_bytes(ctx.get(), 0, kHeaderBytes + 3 * kEntryBytes),
              std::string(kHeaderBytes + 3 * kEntryBytes, '\0'));
    EXPECT_EQ(korvun_last_collection_id(ctx.get()), 0u);
    EXPECT_EQ(korvun_last_message_timestamp(ctx.get()), 0u);
}

TEST(KorvunContext, NullContextIsHarmless)
{
    EXPECT_EQ(korvun_get_flat_counters(nullptr), nullptr);
    EXPECT_EQ(korvun_get_counters_metadata(nullptr), nullptr);
    EXPECT_EQ(korvun_last_collection_id(nullptr), 0u);
    EXPECT_EQ(korvun_last_message_timestamp(nullptr), 0u);
    const std::vector<uint8_t> packed = pack(sample_message());
    // The bytes are a valid message, so the null context is the only reason for the decode to do
    // nothing, and it must do so without printing.
    EXPECT_EQ(capture_stdout([&] { korvun_kvgpb_decode(nullptr, static_cast<int32_t>(packed.size()), packed.data()); }),
              "");
    korvun_delete_ctx(nullptr);
}

TEST(KorvunContext, MessageTimesGoToBothBlocks)
{
    CtxPtr ctx = new_ctx(4);
    // Both addresses are kept from before the first decode, so that the end of the test can show
    // that callers may hold on to them.
    uint64_t *const counters = korvun_get_flat_counters(ctx.get());
    void *const metadata = korvun_get_counters_metadata(ctx.get());
    decode(ctx.get(), sample_message());
    EXPECT_EQ(korvun_last_collection_id(ctx.get()), 7u) << "low 32 bits";
    EXPECT_EQ(korvun_last_message_timestamp(ctx.get()), 1234u);
    // Words 3 and 4 hold the start and end times, word 5 the number of counters, and values begin
    // at word 6. The -1 is sign-extended to 64 bits, so its word is all ones.
    EXPECT_EQ(std::vector<uint64_t>(counters, counters + 8), (std::vector<uint64_t>{0, 0, 0, 111, 222, 2, 5, ~0ull}));
    EXPECT_EQ(metadata_bytes(ctx.get(), 0, 24), std::string(24, '\0'));
    EXPECT_EQ(metadata_word(ctx.get(), 24), 222u);
    EXPECT_EQ(metadata_word(ctx.get(), 32), 2u);
    EXPECT_EQ(metadata_word(ctx.get(), 40), 2u);

    // A message without rows still sets the times; the counters stay.
    Message empty{"other", 9, 99, {}};
    // The end time is left unset on purpose: word 4 and metadata offset 24 must fall from 222 to
    // 0, which shows that times are overwritten even by a default.
    empty.collection_start_time = 5;
    decode(ctx.get(), empty);
    EXPECT_EQ(korvun_last_collection_id(ctx.get()), 9u);
    EXPECT_EQ(korvun_last_message_timestamp(ctx.get()), 99u);
    EXPECT_EQ(std::vector<uint64_t>(counters, counters + 8), (std::vector<uint64_t>{0, 0, 0, 5, 0, 2, 5, ~0ull}));
    EXPECT_EQ(metadata_word(ctx.get(), 24), 0u);
    EXPECT_EQ(metadata_word(ctx.get(), 32), 2u);

    // Zero bytes are a message with every field at its default.
    korvun_kvgpb_decode(ctx.get(), 0, nullptr);
    EXPECT_EQ(korvun_last_collection_id(ctx.get()), 0u);
    EXPECT_EQ(counters[3], 0u);
    EXPECT_EQ(korvun_get_flat_counters(ctx.get()), counters) << "blocks never move";
    EXPECT_EQ(korvun_get_counters_metadata(ctx.get()), metadata);
}

// With room for two names, a brings the load to 1/2 and b to 2/2, which prints the load message
// once. c is refused before it is inserted, so it gets only the warning.
TEST(KorvunContext, FullTableRefusesNewNamesAndKeepsUpdatingOldOnes)
{
    CtxPtr ctx = new_ctx(2);
    const auto message = [](uint64_t base) {
        return Message{"E", 1, 1, {keyed_row({}, {u64("a", base + 1), u64("b", base + 2), u64("c", base + 3)})}};
    };
    EXPECT_EQ(capture_stdout([&] { decode(ctx.get(), message(0)); }),
              "need to rehash!\n"
              "WARN: flat_counter_name Ec ignored. no free table space\n");
    EXPECT_EQ(counter_word(ctx.get(), 5), 2u);
    EXPECT_EQ(metadata_word(ctx.get(), 32), 2u);
    EXPECT_EQ(metadata_word(ctx.get(), 40), 2u);
    EXPECT_EQ(index_of(ctx.get(), "Ec"), std::nullopt);

    // ht_insert would print the load message even for a present key, so its absence here shows
    // that known names are updated without another insertion. The warning for c comes back with
    // each message.
    EXPECT_EQ(capture_stdout([&] { decode(ctx.get(), message(10)); }),
              "WARN: flat_counter_name Ec ignored. no free table space\n");
    // Base 10 gives a = 11 and b = 12, written over the first message's values at the same
    // indices.
    EXPECT_EQ(value_of(ctx.get(), 0), 11u);
    EXPECT_EQ(value_of(ctx.get(), 1), 12u);
    EXPECT_EQ(counter_word(ctx.get(), 5), 2u);
}

// depth containers, one inside the other, with a leaf at the bottom.
Message deeply_nested(unsigned depth)
{
    Field f = u64("x", 1);
    // Built from the inside out: each pass wraps the field so far in one more container, and depth
    // 0 would leave the bare leaf.
    for (unsigned i = 0; i < depth; ++i) f = node("c", {std::move(f)});
    return {"E", 1, 1, {keyed_row({}, {std::move(f)})}};
}

TEST(KorvunContext, MessagesThatDoNotUnpackLeaveEverythingUntouched)
{
    const std::vector<uint8_t> good = pack(sample_message());
    // Dropping the last byte leaves a length prefix that promises more data than remains.
    const std::vector<uint8_t> cut(good.begin(), good.end() - 1);
    // Each byte has its continuation bit set, so the first varint never ends.
    const std::vector<uint8_t> garbage = {0xFF, 0xFF, 0xFF, 0xFF};
    const std::vector<uint8_t> too_deep = pack(deeply_nested(600));
    const struct {
        const char *what;
        int32_t length;
        const uint8_t *bytes;
    } cases[] = {
        {"garbage", 4, garbage.data()},
        {"cut short", static_cast<int32_t>(cut.size()), cut.data()},
        {"negative length", -1, good.data()},
        {"null bytes", 5, nullptr},
        {"nested deeper than the unpacking limit", static_cast<int32_t>(too_deep.size()), too_deep.data()},
    };
    for (const auto &c : cases) {
        CtxPtr ctx = new_ctx(4);
        Message before = sample_message();
        // The negative-length case passes the bytes of the unchanged sample, whose id is stored as
        // 7. Starting from id 3 makes it visible if that message were decoded after all.
        before.collection_id = 3;
        decode(ctx.get(), before);
        // Six leading words plus four values, 80 bytes in all, so the whole counter block is
        // compared and not just the used part.
        const std::string counters(reinterpret_cast<const char *>(korvun_get_flat_counters(ctx.get())), (4 + 6) * 8);
        const std::string metadata = metadata_bytes(ctx.get(), 0, kHeaderBytes + 4 * kEntryBytes);
        EXPECT_EQ(capture_stdout([&] { korvun_kvgpb_decode(ctx.get(), c.length, c.bytes); }),
                  "telemetry unpack gives NULL pointer \n")
            << c.what;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(korvun_get_flat_counters(ctx.get())), (4 + 6) * 8),
                  counters)
            << c.what;
        EXPECT_EQ(metadata_bytes(ctx.get(), 0, kHeaderBytes + 4 * kEntryBytes), metadata) << c.what;
        EXPECT_EQ(korvun_last_collection_id(ctx.get()), 3u) << c.what;
        EXPECT_EQ(korvun_last_message_timestamp(ctx.get()), 1234u) << c.what;
    }
    CtxPtr ctx = new_ctx(4);
    // Together with the 600 levels refused above, this brackets the nesting limit from below.
    decode(ctx.get(), deeply_nested(500));
    EXPECT_EQ(index_of(ctx.get(), "E__cx"), 0u) << "500 levels still unpack; the container is listed once";
}

TEST(KorvunContext, FailedCreationReturnsNullAndKeepsNothing)
{
    // A successful run is counted first, so that the loop can make each allocation of a creation
    // fail in turn.
    const unsigned allocations = count_allocations([] { korvun_delete_ctx(korvun_create_memory_ctx(8)); });
    ASSERT_GE(allocations, 4u) << "the table, both blocks and the context";
    for (unsigned k = 1; k <= allocations; ++k) {
        FailingAllocations fail(k);
        EXPECT_EQ(korvun_create_memory_ctx(8), nullptr) << "allocation " << k;
        // Exactly one failure shows that the k-th allocation was really reached and refused.
        EXPECT_EQ(fail.failed(), 1u);
    }
}

TEST(KorvunContext, NamesThatCannotBeStoredAreDroppedWithoutGaps)
{
    CtxPtr ctx = new_ctx(8);
    const Message m{"E", 1, 1, {keyed_row({}, {u64("a", 1), u64("b", 2)})}};
    std::string out;
    {
        // Allocations fail from the first one on until the scope ends, so neither name can be
        // stored.
        FailingAllocations fail(1, 0);
        out = capture_stdout([&] { decode(ctx.get(), m); });
        EXPECT_GE(fail.failed(), 2u);
    }
    EXPECT_EQ(out, "WARN: flat_counter_name Ea ignored. out of memory\n"
                   "WARN: flat_counter_name Eb ignored. out of memory\n");
    EXPECT_EQ(counter_word(ctx.get(), 5), 0u);
    // The first entry must still be all zero: nothing may be written for a name that was not
    // registered.
    EXPECT_EQ(metadata_bytes(ctx.get(), kHeaderBytes, kEntryBytes), std::string(kEntryBytes, '\0'));

    // The same message is decoded again with memory available. Indices 0 and 1 show that the
    // dropped names used up no slots.
    decode(ctx.get(), m);
    EXPECT_EQ(index_of(ctx.get(), "Ea"), 0u);
    EXPECT_EQ(index_of(ctx.get(), "Eb"), 1u);
    EXPECT_EQ(entry_bytes(ctx.get(), 1), expected_entry("E", {"b"}));
}

TEST(KorvunContext, CreateDecodeDeleteDoesNotGrowTheHeap)
{
    // Many names, so that a table or its keys left behind would show. Under
    // the sanitizers LeakSanitizer checks the same at exit.
    std::vector<Field> leaves;
    // 200 names in a table of 300 stay below the load mark of 225, so the cycles print nothing.
    for (int i = 0; i < 200; ++i) leaves.push_back(u64("leaf" + std::to_string(i), i));
    const std::vector<uint8_t> packed = pack({"E", 1, 1, {keyed_row({str("k", "v")}, leaves)}});
    // An ASSERT inside the lambda returns only from the lambda, not from the test.
    const auto cycle = [&] {
        korvun_ctx *ctx = korvun_create_memory_ctx(300);
        ASSERT_NE(ctx, nullptr);
        korvun_kvgpb_decode(ctx, static_cast<int32_t>(packed.size()), packed.data());
        ASSERT_EQ(korvun_get_flat_counters(ctx)[5], 200u);
        korvun_delete_ctx(ctx);
    };
    // The allocator's own caches settle over the first cycles; after that a
    // leak of even one smallest chunk (32 bytes) a cycle shows.
    for (int i = 0; i < 10; ++i) cycle();
    const size_t in_use = mallinfo2().uordblks;
    constexpr size_t kCycles = 50;
    for (size_t i = 0; i < kCycles; ++i) cycle();
    // One 32-byte chunk lost per cycle adds 1600 bytes over 50 cycles, which reaches the bound and
    // fails the strict comparison.
    EXPECT_LT(mallinfo2().uordblks, in_use + 32 * kCycles);
}

} // namespace

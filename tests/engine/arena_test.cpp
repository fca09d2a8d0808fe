// The grow-only arena: block accounting (capacity, used, chaining), oversized
// requests, the fall-back to an exact-size block when the system refuses a
// full one, and the sanitizer poisoning of bytes not yet handed out.
#include <gtest/gtest.h>

#include <cstring>

#include "alloc_failure.h"
#include "engine/arena.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

// The payload starts right behind the header: b + 1 steps over one whole arena_block. The tests
// use this to compare a returned pointer with an exact offset in a block.
unsigned char *data_of(arena_block *b) { return reinterpret_cast<unsigned char *>(b + 1); }

// Gives each test an arena with the standard block size. TearDown also runs after a test that
// destroyed the arena itself, so destroying twice has to work, and it frees the blocks opened in
// between.
class Arena : public ::testing::Test {
  protected:
    void SetUp() override { arena_init(&a, IXO_ARENA_BLOCK_SIZE); }
    void TearDown() override { arena_destroy(&a); }
    arena a;
};

TEST_F(Arena, InitLeavesNoBlock)
{
    EXPECT_EQ(a.head, nullptr);
    // The number is spelled out here and in the tests below, so a change of IXO_ARENA_BLOCK_SIZE
    // shows up as a failure instead of passing silently.
    EXPECT_EQ(a.block_size, 262080u);
}

TEST_F(Arena, ChunksLieBackToBackInOneBlock)
{
    auto *first = static_cast<unsigned char *>(arena_malloc(&a, 10));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(a.head, nullptr);
    EXPECT_EQ(a.head->capacity, 262080u);
    EXPECT_EQ(a.head->used, 10u);
    EXPECT_EQ(first, data_of(a.head));

    auto *second = static_cast<unsigned char *>(arena_malloc(&a, 100));
    // No padding goes between chunks: after a request of 10 bytes the next one starts at offset
    // 10. Callers can't count on aligned pointers.
    EXPECT_EQ(second, first + 10);
    EXPECT_EQ(a.head->used, 110u);
    EXPECT_EQ(a.head->next, nullptr);
}

TEST_F(Arena, OversizedRequestGetsItsOwnBlockAndTheNextRequestAFreshOne)
{
    // 300000 is more than the 262080 of a standard block, so the block is sized to the request and
    // is full at once. The following 10 bytes find no room and open a standard block in front of
    // it.
    ASSERT_NE(arena_malloc(&a, 300000), nullptr);
    arena_block *big = a.head;
    EXPECT_EQ(big->capacity, 300000u);
    EXPECT_EQ(big->used, 300000u);

    ASSERT_NE(arena_malloc(&a, 10), nullptr);
    EXPECT_NE(a.head, big);
    EXPECT_EQ(a.head->capacity, 262080u);
    EXPECT_EQ(a.head->used, 10u);
    EXPECT_EQ(a.head->next, big);
}

TEST_F(Arena, RequestOfExactlyTheRemainingRoomFitsAndOneByteMoreOpensABlock)
{
    ASSERT_NE(arena_malloc(&a, 1000), nullptr);
    arena_block *b = a.head;
    // 262080 - 1000 = 261080 bytes end exactly at the capacity, so the test for room has to
    // include equality. One byte more must go to a new block.
    auto *rest = static_cast<unsigned char *>(arena_malloc(&a, 262080 - 1000));
    EXPECT_EQ(rest, data_of(b) + 1000);
    EXPECT_EQ(a.head, b);
    EXPECT_EQ(b->used, b->capacity);

    ASSERT_NE(arena_malloc(&a, 1), nullptr);
    EXPECT_NE(a.head, b);
    EXPECT_EQ(a.head->next, b);
}

TEST_F(Arena, LeftOverRoomOfAnOldHeadIsNeverUsedAgain)
{
    ASSERT_NE(arena_malloc(&a, 262000), nullptr); // 80 bytes left
    arena_block *old = a.head;
    ASSERT_NE(arena_malloc(&a, 100), nullptr); // does not fit: new block
    ASSERT_NE(arena_malloc(&a, 10), nullptr);  // would fit the old one
    // Only the head is searched for room. The old block stays at 262000, and both later requests
    // land in the new one: 100 + 10 = 110.
    EXPECT_EQ(old->used, 262000u);
    EXPECT_EQ(a.head->used, 110u);
}

TEST_F(Arena, ZeroLengthRequest)
{
    // Without blocks it opens the first one.
    void *p = arena_malloc(&a, 0);
    ASSERT_NE(a.head, nullptr);
    EXPECT_EQ(p, data_of(a.head));
    EXPECT_EQ(a.head->used, 0u);
    EXPECT_EQ(a.head->capacity, 262080u);

    // With a head block it points at the next free byte and changes nothing.
    ASSERT_NE(arena_malloc(&a, 7), nullptr);
    arena_block *head = a.head;
    // The result is not a unique address: as nothing is consumed, the next request with a length
    // starts at this same byte.
    EXPECT_EQ(arena_malloc(&a, 0), data_of(head) + 7);
    EXPECT_EQ(a.head, head);
    EXPECT_EQ(head->used, 7u);
}

TEST_F(Arena, DestroyReleasesEverythingAndLaterRequestsGetExactBlocks)
{
    ASSERT_NE(arena_malloc(&a, 10), nullptr);
    ASSERT_NE(arena_malloc(&a, 300000), nullptr);
    // Destroying resets block_size along with head. With a block size of 0 the request alone
    // decides the capacity, hence the blocks of exactly 50 and 1 bytes below.
    arena_destroy(&a);
    EXPECT_EQ(a.head, nullptr);
    EXPECT_EQ(a.block_size, 0u);

    ASSERT_NE(arena_malloc(&a, 50), nullptr);
    EXPECT_EQ(a.head->capacity, 50u);
    ASSERT_NE(arena_malloc(&a, 1), nullptr);
    EXPECT_EQ(a.head->capacity, 1u);
    EXPECT_EQ(a.head->next->capacity, 50u);
}

// Uses a plain TEST with its own suite name because it needs no arena from the fixture.
TEST(ArenaDestroy, NullArenaDoesNothing) { arena_destroy(nullptr); }

TEST_F(Arena, SetBlocksizeAppliesToLaterBlocksOnly)
{
    ASSERT_NE(arena_malloc(&a, 10), nullptr);
    arena_block *first = a.head;
    arena_set_blocksize(&a, 64);
    EXPECT_EQ(a.block_size, 64u);
    EXPECT_EQ(first->capacity, 262080u);
    ASSERT_NE(arena_malloc(&a, 262080), nullptr); // does not fit the rest of the first block
    EXPECT_EQ(a.head->capacity, 262080u);         // larger than the block size: sized to the request
    // The head is full after the exact fit, so this request opens a block. 8 is below the new
    // block size, which therefore sets the capacity: 64.
    ASSERT_NE(arena_malloc(&a, 8), nullptr);
    EXPECT_EQ(a.head->capacity, 64u);
}

TEST_F(Arena, ZallocZeroesAndStrdupCopiesWithTerminator)
{
    auto *dirty = static_cast<unsigned char *>(arena_malloc(&a, 32));
    std::memset(dirty, 0xAB, 32);
    auto *z = static_cast<unsigned char *>(arena_zalloc(&a, 64));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(z[i], 0) << i;

    // The text is 9 letters plus the two bytes of one accented character, so the copy takes 11 + 1
    // = 12 bytes. Length is counted in bytes, not characters.
    const char text[] = "interface\xC3\xA9";
    const uint32_t before = a.head->used;
    char *copy = arena_strdup(&a, text);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, text);
    EXPECT_STREQ(copy, text);
    EXPECT_EQ(a.head->used - before, sizeof text); // length + 1

    // An empty text still gets a real pointer, which leaves null free to mean failure.
    char *empty = arena_strdup(&a, "");
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
}

TEST_F(Arena, FallsBackToAnExactSizeBlockWhenAFullBlockIsRefused)
{
    {
        // Refuses the first allocation only. The two calls are the refused standard block and the
        // exact one that then succeeded. Failures end with the scope.
        ixotest::FailingAllocations refuse_first(1);
        ASSERT_NE(arena_malloc(&a, 10), nullptr);
        EXPECT_EQ(refuse_first.calls(), 2u);
    }
    EXPECT_EQ(a.head->capacity, 10u);
    EXPECT_EQ(a.head->used, 10u);
}

TEST_F(Arena, RequestFailsCleanlyWhenNoBlockCanBeHad)
{
    {
        // With 0 as second argument the refusal lasts for the whole scope, so the exact-size
        // attempt fails as well and null reaches the caller.
        ixotest::FailingAllocations refuse_all(1, 0);
        EXPECT_EQ(arena_malloc(&a, 10), nullptr);
        EXPECT_EQ(arena_zalloc(&a, 10), nullptr);
        EXPECT_EQ(arena_strdup(&a, "text"), nullptr);
    }
    // No half-made block may be linked in. The arena stays usable, as the next request shows once
    // memory is back.
    EXPECT_EQ(a.head, nullptr);

    ASSERT_NE(arena_malloc(&a, 262080), nullptr); // head block full
    arena_block *head = a.head;
    {
        ixotest::FailingAllocations refuse_all(1, 0);
        EXPECT_EQ(arena_malloc(&a, 1), nullptr);
    }
    // A failed request must leave the current head and its count alone, or chunks handed out
    // earlier would drop out of the chain.
    EXPECT_EQ(a.head, head);
    EXPECT_EQ(head->used, 262080u);
}

#if defined(__SANITIZE_ADDRESS__)
// Checks the border from both sides. After 10 bytes, offset 9 is usable and 10 is not; after 5
// more, the border has moved to offset 15. A request must unpoison exactly its own length.
TEST_F(Arena, BytesNotHandedOutArePoisoned)
{
    auto *p = static_cast<unsigned char *>(arena_malloc(&a, 10));
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(__asan_address_is_poisoned(p + 9));
    EXPECT_TRUE(__asan_address_is_poisoned(p + 10));
    auto *q = static_cast<unsigned char *>(arena_malloc(&a, 5));
    EXPECT_EQ(q, p + 10);
    EXPECT_FALSE(__asan_address_is_poisoned(q + 4));
    EXPECT_TRUE(__asan_address_is_poisoned(q + 5));
}
#endif

} // namespace

// djb2 (signed bytes), the one-at-a-time hash and the bit count, checked
// against worked numbers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "engine/hashes.h"

namespace {

// By hand: 5381 * 33 ^ 'a' = 177604, then 177604 * 33 ^ 'b' = 5860902, then 5860902 * 33 ^ 'c' =
// 193409669.
TEST(Djb2, WorkedExample)
{
    // The hash comes back twice, as the return value and through the pointer, so both are checked.
    uint64_t h = IXO_DJB2_SEED;
    EXPECT_EQ(strdjb2_add(&h, "abc"), 193409669u);
    EXPECT_EQ(h, 193409669u);

    uint64_t b = 5381;
    EXPECT_EQ(djb2_add(&b, "abc", 3), 193409669u);
    EXPECT_EQ(b, 193409669u);
}

TEST(Djb2, ContinuesAChain)
{
    uint64_t whole = 5381, parts = 5381;
    strdjb2_add(&whole, "encpathkeyvalue");
    strdjb2_add(&parts, "encpath");
    strdjb2_add(&parts, "key");
    strdjb2_add(&parts, "value");
    EXPECT_EQ(parts, whole);
}

TEST(Djb2, NullAndEmptyLeaveTheAccumulator)
{
    // 12345 is not the seed, so a call that restarted the chain would show.
    uint64_t h = 12345;
    EXPECT_EQ(strdjb2_add(&h, nullptr), 12345u);
    EXPECT_EQ(h, 12345u);
    EXPECT_EQ(strdjb2_add(&h, ""), 12345u);
    EXPECT_EQ(h, 12345u);
    EXPECT_EQ(djb2_add(&h, "ignored", 0), 12345u);
    EXPECT_EQ(h, 12345u);
}

TEST(Djb2, BytesAbove0x7FCountAsNegative)
{
    // "é" in UTF-8: 0xC3 0xA9. Taken as signed, each byte sets the upper 56 bits.
    const uint64_t as_signed = ((5381ull * 33) ^ 0xFFFFFFFFFFFFFFC3ull) * 33 ^ 0xFFFFFFFFFFFFFFA9ull;
    // With zero extension the XOR would leave the upper 56 bits alone. The ASSERT_NE below proves
    // that this input tells the two readings apart.
    const uint64_t as_unsigned = ((5381ull * 33) ^ 0xC3ull) * 33 ^ 0xA9ull;
    ASSERT_NE(as_signed, as_unsigned);

    uint64_t h = 5381;
    EXPECT_EQ(strdjb2_add(&h, "\xC3\xA9"), as_signed);
    uint64_t b = 5381;
    // The buffer is unsigned here, yet the signed result is expected: the conversion belongs to
    // djb2_add, not to the caller's type.
    const unsigned char bytes[] = {0xC3, 0xA9};
    EXPECT_EQ(djb2_add(&b, bytes, 2), as_signed);
}

TEST(Djb2, DataMayContainZeroBytes)
{
    const unsigned char bytes[] = {'a', 0, 'b'};
    uint64_t h = 5381;
    djb2_add(&h, bytes, 3);
    // XOR with 0 changes nothing, but the multiplication by 33 still happens, so a zero byte
    // alters the hash.
    EXPECT_EQ(h, ((5381ull * 33 ^ 'a') * 33 ^ 0) * 33 ^ 'b');
}

TEST(SimpleHash, WorkedExample) { EXPECT_EQ(simple_hash("abc", 3, 0), 30667607145652059u); }

TEST(SimpleHash, EmptyInputOnlyMixesTheSeed)
{
    EXPECT_EQ(simple_hash("", 0, 0), 0u);
    uint64_t seed = 7;
    // For seed 7: 7 + 56 = 63, 63 >> 11 is 0, and 63 + (63 << 15) = 2064447. A zero seed stays 0
    // through all three steps.
    uint64_t h = seed;
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    EXPECT_EQ(simple_hash("", 0, seed), h);
}

TEST(SimpleHash, BytesAreUnsignedAndLengthBounded)
{
    // One byte 0xFF, worked by hand in 64-bit arithmetic.
    uint64_t h = 0xFF;
    h += h << 10;
    h ^= h >> 6;
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    EXPECT_EQ(simple_hash("\xFF", 1, 0), h);
    // Only len bytes count.
    EXPECT_EQ(simple_hash("abcdef", 3, 0), simple_hash("abc", 3, 0));
    EXPECT_NE(simple_hash("abd", 3, 0), simple_hash("abc", 3, 0));
}

TEST(CountBits, Table)
{
    const struct {
        uint64_t x;
        uint32_t bits;
    } cases[] = {{0, 0}, {1, 1}, {0xFFFF, 16}, {0x8001, 2}, {UINT64_MAX, 64}, {0x8000000000000000ull, 1}};
    for (const auto &c : cases) EXPECT_EQ(ixo_countbits(c.x), c.bits) << std::hex << c.x;
}

} // namespace

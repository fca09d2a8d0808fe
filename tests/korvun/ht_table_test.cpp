// The string hash table behind libkorvun's names: first value wins, chains in
// insertion order, buckets by djb2 over signed bytes, the load message on
// every insertion from 0.75 on, and allocation failures that add nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "alloc_failure.h"
#include "korvun/ht_table.h"
#include "test_messages.h"

namespace {

using korvun::TablePtr;

TablePtr new_table(uint32_t capacity) { return TablePtr(ht_create(capacity)); }

// Follows one bucket from head to the null next pointer and copies the keys, so the result stays
// valid after the table is gone. The bucket must be below the capacity; an empty one gives an
// empty list.
std::vector<std::string> chain_keys(ht_table &table, size_t bucket)
{
    std::vector<std::string> keys;
    for (const ht_node *n = korvun::buckets_of(table)[bucket].head; n; n = n->next) keys.emplace_back(n->key);
    return keys;
}

// Buckets are chosen by hash modulo capacity, so 0 cannot work, and INT32_MAX + 1 = 2147483648 is
// the first value beyond the signed 32-bit range.
TEST(KorvunTable, CreationRefusesCapacitiesItCannotHold)
{
    EXPECT_EQ(ht_create(0), nullptr);
    EXPECT_EQ(ht_create(uint32_t{INT32_MAX} + 1), nullptr);
    TablePtr t = new_table(3);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(ht_size(t.get()), 0);
    EXPECT_EQ(t->capacity, 3);
    for (const ht_bucket &b : korvun::buckets_of(*t)) EXPECT_TRUE(b.head == nullptr && b.tail == nullptr);
}

// ht_insert returns whether the key was already present, so false is the answer for a new key. The
// second value is dropped without changing the entry or the size.
TEST(KorvunTable, FirstValueWinsAndKeyCountsOnce)
{
    TablePtr t = new_table(16);
    EXPECT_FALSE(ht_insert(t.get(), "a", 1));
    EXPECT_TRUE(ht_insert(t.get(), "a", 2));
    uint64_t v = 0;
    EXPECT_TRUE(ht_key_to_value(t.get(), "a", &v));
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(ht_size(t.get()), 1);
}

TEST(KorvunTable, KeysAreWholeTextsCopiedByTheTable)
{
    TablePtr t = new_table(16);
    std::string key = "abc";
    ht_insert(t.get(), key.c_str(), 7);
    ht_insert(t.get(), "", 8); // the empty text is a key like any other
    // Had the table kept the caller's pointer, "abc" would now be lost and "xbc" found.
    key[0] = 'x';              // the caller's buffer changes after insertion
    uint64_t v = 0;
    EXPECT_TRUE(ht_key_to_value(t.get(), "abc", &v));
    EXPECT_EQ(v, 7u);
    EXPECT_TRUE(ht_key_to_value(t.get(), "", &v));
    EXPECT_EQ(v, 8u);
    for (const char *missing : {"ab", "abcd", "xbc"}) {
        // Set again for each key, so that a write by one failed lookup cannot go unnoticed in the
        // next.
        v = 99;
        EXPECT_FALSE(ht_key_to_value(t.get(), missing, &v)) << missing;
        EXPECT_EQ(v, 99u) << "the output stays untouched for " << missing;
    }
}

// Any hash modulo 1 is 0, so all five keys share one chain, and each lookup has to tell them apart
// by their text.
TEST(KorvunTable, OneBucketChainsEveryKeyInInsertionOrder)
{
    TablePtr t = new_table(1);
    const std::vector<std::string> keys = {"k0", "k1", "k2", "k3", "k4"};
    for (size_t i = 0; i < keys.size(); ++i) ht_insert(t.get(), keys[i].c_str(), 100 + i);
    EXPECT_EQ(chain_keys(*t, 0), keys);
    // The tail must move with each insertion, because appending in order depends on it; a stale
    // tail would lose or misplace later nodes.
    EXPECT_EQ(korvun::buckets_of(*t)[0].tail->key, keys.back());
    for (size_t i = 0; i < keys.size(); ++i) {
        uint64_t v = 0;
        EXPECT_TRUE(ht_key_to_value(t.get(), keys[i].c_str(), &v));
        EXPECT_EQ(v, 100 + i);
    }
}

// The reference bucket rule, written out: h = h * 33 ^ byte from 5381, the
// byte read either as signed (the table's rule) or unsigned.
uint64_t reference_bucket(const std::string &key, uint32_t capacity, bool signed_bytes)
{
    uint64_t h = 5381;
    for (char c : key) {
        // Read as signed, the byte 0xC3 is -61 and widens to 64 bits with all upper bits set, so
        // the xor flips the upper part of the hash too; read as unsigned it is 195 and touches
        // only the low eight bits. The explicit casts are needed because the signedness of plain
        // char depends on the platform.
        const uint64_t b = signed_bytes ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)))
                                        : static_cast<uint64_t>(static_cast<unsigned char>(c));
        // The product wraps modulo 2^64. For "a": 5381 * 33 = 177573, xor 97 gives 177604, which
        // is bucket 4 of 8.
        h = (h * 33) ^ b;
    }
    return h % capacity;
}

TEST(KorvunTable, BytesAbove0x7FHashAsNegativeNumbers)
{
    // The capacity must send each key with a high byte to different buckets under the two rules.
    // For "\xFF" the signed rule gives bucket 63 and the unsigned one 41. "ab" has no such byte,
    // so both rules agree on it and the second check is skipped.
    const uint32_t capacity = 101;
    const std::vector<std::string> keys = {"ab", "caf\xC3\xA9", "\xFF", "x\x80y"};
    for (const std::string &key : keys) {
        const uint64_t signed_bucket = reference_bucket(key, capacity, true);
        TablePtr t = new_table(capacity);
        ht_insert(t.get(), key.c_str(), 1);
        EXPECT_EQ(chain_keys(*t, signed_bucket), std::vector<std::string>{key});
        if (key != "ab") {
            const uint64_t unsigned_bucket = reference_bucket(key, capacity, false);
            ASSERT_NE(unsigned_bucket, signed_bucket) << "pick another capacity for this key";
            EXPECT_TRUE(chain_keys(*t, unsigned_bucket).empty());
        }
    }
}

// The load counts the entry just inserted: with capacity 4 the third key gives 3/4 and prints,
// with capacity 3 the second gives only 2/3 and stays silent. Inserting "c" again adds nothing but
// still prints, as the load is still at the mark.
TEST(KorvunTable, LoadMessageFromThreeQuartersOnEveryInsertion)
{
    struct Step {
        const char *key;
        bool already_present;
        const char *printed;
    };
    const struct {
        uint32_t capacity;
        std::vector<Step> steps;
    } cases[] = {
        {4,
         {{"a", false, ""},
          {"b", false, ""},
          {"c", false, "need to rehash!\n"},
          {"c", true, "need to rehash!\n"},
          {"d", false, "need to rehash!\n"},
          {"e", false, "need to rehash!\n"}}},
        {1, {{"a", false, "need to rehash!\n"}, {"b", false, "need to rehash!\n"}}},
        {3, {{"a", false, ""}, {"b", false, ""}, {"c", false, "need to rehash!\n"}}},
    };
    for (const auto &c : cases) {
        TablePtr t = new_table(c.capacity);
        for (const Step &s : c.steps) {
            // Starts as the opposite of the expected result, so the check fails unless the call
            // really sets it.
            bool present = !s.already_present;
            const std::string out = ixotest::capture_stdout([&] { present = ht_insert(t.get(), s.key, 0); });
            EXPECT_EQ(present, s.already_present) << c.capacity << " " << s.key;
            EXPECT_EQ(out, s.printed) << "capacity " << c.capacity << ", key " << s.key;
        }
    }
    // 74/100 stays below; the 75th entry reaches the mark exactly.
    TablePtr hundred = new_table(100);
    std::string printed;
    for (int i = 0; i < 75; ++i) {
        const std::string key = "k" + std::to_string(i);
        // Overwritten in each round, so after the loop it holds the output of the 75th insertion
        // alone.
        printed = ixotest::capture_stdout([&] { ht_insert(hundred.get(), key.c_str(), 0); });
        if (i < 74) {
            ASSERT_EQ(printed, "") << "entry " << i + 1;
        }
    }
    EXPECT_EQ(printed, "need to rehash!\n");
    EXPECT_EQ(ixotest::capture_stdout([&] { EXPECT_FALSE(ht_key_to_value(hundred.get(), "zz", nullptr)); }), "")
        << "lookups never print";
}

TEST(KorvunTable, FailedAllocationAddsNothing)
{
    // An insertion allocates the node, then the key copy: fail from either on.
    for (unsigned failing : {1u, 2u}) {
        TablePtr t = new_table(8);
        ht_insert(t.get(), "old", 1);
        {
            // Both settings end in two failures. From the first allocation on, each insertion
            // fails at its node; from the second on, the first insertion gets a node but no key
            // copy, and the next one fails at its node.
            ixotest::FailingAllocations fail(failing, 0);
            EXPECT_EQ(korvun::insert_key(*t, "new", korvun::key_hash("new"), 2), korvun::InsertOutcome::out_of_memory);
            // False is also the result for a key that was added, so a caller of ht_insert cannot
            // tell the two apart; insert_key can.
            EXPECT_FALSE(ht_insert(t.get(), "new2", 3)) << "the exported call reports it as not present";
            EXPECT_EQ(fail.failed(), 2u);
        }
        EXPECT_EQ(ht_size(t.get()), 1);
        EXPECT_FALSE(ht_key_to_value(t.get(), "new", nullptr));
        // The hash is passed in by the caller and must be key_hash of the same key, or lookups
        // would search another bucket.
        EXPECT_EQ(korvun::insert_key(*t, "new", korvun::key_hash("new"), 2), korvun::InsertOutcome::added)
            << "works again afterwards";
        // Only the last key is compared, so the check holds whether or not "old" shares this
        // bucket.
        EXPECT_EQ(chain_keys(*t, reference_bucket("new", 8, true)).back(), "new");
    }
}

// A null table or key counts as not present, a refused lookup leaves the output as it was, and a
// null table has size 0.
TEST(KorvunTable, NullArgumentsAreRefused)
{
    TablePtr t = new_table(4);
    uint64_t v = 5;
    EXPECT_FALSE(ht_insert(nullptr, "a", 1));
    EXPECT_FALSE(ht_insert(t.get(), nullptr, 1));
    EXPECT_FALSE(ht_key_to_value(nullptr, "a", &v));
    EXPECT_FALSE(ht_key_to_value(t.get(), nullptr, &v));
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(ht_size(nullptr), 0);
    EXPECT_EQ(ht_size(t.get()), 0);
}

} // namespace

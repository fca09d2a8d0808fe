// The feature table against khash: the same insertions, removals and resizes
// applied to the table and to a khash table with the same hash and equality
// (what the store used before) must leave both with the same bucket count,
// live and occupied counts and growth bound, give the same results, and find
// every feature; hashes are drawn so that first buckets and tags collide.
// A rebuild places features in the order they were created, where khash
// shuffles them in place, so which bucket a feature holds may differ after
// one; the cases with removals therefore compare up to the first rebuild of
// a table that holds features.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/feature_table.h"
#include "engine/store_tables.h"

namespace {

khint_t hash_record(const feature_hkey *r) noexcept { return mix_hash(r->full_hash); }
bool same_feature(const feature_hkey *a, const feature_hkey *b) noexcept { return feature_hkey_is_equal(a, b) != 0; }

} // namespace

KHASH_INIT(reference_features, const feature_hkey *, int32_t, 1, hash_record, same_feature)

namespace {

// Records with a full hash, an entry count and a leaf, and nothing else: all
// that the table reads.
class Records {
  public:
    const feature_hkey *make(uint64_t full_hash, uint8_t count, const char *leaf)
    {
        auto &buffer = buffers_.emplace_back(new unsigned char[sizeof(feature_hkey) + count * 9]());
        auto *r = reinterpret_cast<feature_hkey *>(buffer.get());
        r->full_hash = full_hash;
        r->count = count;
        r->leaf = leaf;
        return r;
    }

  private:
    std::deque<std::unique_ptr<unsigned char[]>> buffers_;
};

struct TableDeleter {
    void operator()(feature_table *t) const noexcept { feature_table_delete(t); }
};
struct ReferenceDeleter {
    void operator()(kh_reference_features_t *t) const noexcept { kh_destroy(reference_features, t); }
};

// The table and its reference, driven together.
class Pair {
  public:
    Pair() : table_(feature_table_new()), reference_(kh_init(reference_features)) {}

    // Inserts the record as the next feature; returns the table's result after
    // checking that the reference agrees.
    int insert(const feature_hkey *record)
    {
        uint32_t bucket = 0;
        const int got = feature_table_insert(table_.get(), features_.data(), record,
                                             static_cast<uint32_t>(features_.size()), &bucket);
        int ret;
        const khint_t k = kh_put(reference_features, reference_.get(), record, &ret);
        EXPECT_EQ(got, ret > 0 ? 1 : ret);
        if (got == 1) {
            kh_val(reference_.get(), k) = static_cast<int32_t>(features_.size());
            features_.push_back(record);
            last_bucket_ = bucket;
            last_reference_bucket_ = k;
        }
        expect_same_shape();
        return got;
    }

    // Takes the newest insertion back, as a creation whose record could not be
    // copied does.
    void remove_newest()
    {
        feature_table_remove(table_.get(), last_bucket_);
        kh_del(reference_features, reference_.get(), last_reference_bucket_);
        features_.pop_back();
        expect_same_shape();
    }

    void resize(uint32_t n_buckets)
    {
        EXPECT_EQ(feature_table_resize(table_.get(), features_.data(), n_buckets), 0);
        EXPECT_EQ(kh_resize(reference_features, reference_.get(), n_buckets), 0);
        expect_same_shape();
    }

    // Every feature is found by its full hash and leaf (as the first created
    // of the features that share both), and absent ones are not.
    void expect_all_found() const
    {
        for (size_t i = 0; i < features_.size(); ++i) {
            const feature_hkey *r = features_[i];
            const int32_t found = feature_table_find(table_.get(), features_.data(), r->full_hash, r->leaf);
            ASSERT_GE(found, 0) << "feature " << i;
            EXPECT_LE(found, static_cast<int32_t>(i));
            EXPECT_EQ(features_[found]->full_hash, r->full_hash);
            EXPECT_STREQ(features_[found]->leaf, r->leaf);
        }
    }

    int32_t find(uint64_t full_hash, const char *leaf) const
    {
        return feature_table_find(table_.get(), features_.data(), full_hash, leaf);
    }
    const feature_table &table() const { return *table_; }

  private:
    void expect_same_shape() const
    {
        const feature_table &t = *table_;
        const kh_reference_features_t &r = *reference_;
        ASSERT_EQ(t.n_buckets, r.n_buckets);
        ASSERT_EQ(t.size, r.size);
        ASSERT_EQ(t.n_occupied, r.n_occupied);
        ASSERT_EQ(t.upper_bound, r.upper_bound);
        ASSERT_EQ(t.size, features_.size());
    }

    std::unique_ptr<feature_table, TableDeleter> table_;
    std::unique_ptr<kh_reference_features_t, ReferenceDeleter> reference_;
    std::vector<const feature_hkey *> features_;
    uint32_t last_bucket_ = 0;
    khint_t last_reference_bucket_ = 0;
};

TEST(FeatureTable, GrowsAndAnswersAsKhashDoes)
{
    // Hashes come in families that differ only in bits 20 and 21: one family's
    // members share their first bucket while the table has fewer than 2^20
    // buckets and their tag always, so only the full hash tells them apart.
    // Leaves and counts repeat, so equal hashes with another leaf or count are
    // other features and equal all three are duplicates.
    const char *const leaves[] = {"a", "b", "in-octets"};
    std::mt19937_64 random(26);
    Records records;
    Pair pair;
    std::vector<const feature_hkey *> made;
    for (unsigned step = 0; step < 40000; ++step) {
        const unsigned what = static_cast<unsigned>(random() % 10);
        if (what == 0 && !made.empty()) {
            const feature_hkey *again = made[random() % made.size()];
            ASSERT_EQ(pair.insert(records.make(again->full_hash, again->count, again->leaf)), 0);
            continue;
        }
        const uint64_t family = random() % 4000;
        const uint64_t full_hash = (family * 0x9E3779B97F4A7C15ull & ~(0xFFull << 20)) | (random() % 4) << 20;
        const feature_hkey *r = records.make(full_hash, static_cast<uint8_t>(random() % 2), leaves[random() % 3]);
        const int got = pair.insert(r);
        ASSERT_GE(got, 0);
        if (got == 1) made.push_back(r);
        if (step % 5000 == 4999) pair.expect_all_found();
    }
    pair.expect_all_found();
    EXPECT_GT(pair.table().size, 20000u);
}

TEST(FeatureTable, RemovedBucketsAreReusedAndRehashedAwayAsKhashDoes)
{
    // Three insertions in four are taken back, as creations whose records
    // could not be copied are: the removed buckets count towards the growth
    // bound (those that a later probe passes are reused), and the insertion
    // that reaches it rehashes at the same size, the table being less than
    // half live, instead of doubling.
    Records records;
    Pair pair;
    pair.resize(64);
    uint64_t next = 1;
    while (pair.table().n_occupied < pair.table().upper_bound) {
        const bool kept = next % 4 == 0;
        ASSERT_EQ(pair.insert(records.make(next++ * 0x9E3779B97F4A7C15ull, 0, kept ? "kept" : "taken back")), 1);
        if (!kept) pair.remove_newest();
    }
    ASSERT_LT(pair.table().size * 2, pair.table().n_buckets);
    ASSERT_EQ(pair.insert(records.make(next * 0x9E3779B97F4A7C15ull, 0, "kept")), 1);
    EXPECT_EQ(pair.table().n_buckets, 64u);
    EXPECT_EQ(pair.table().n_occupied, pair.table().size);
    pair.expect_all_found();
    EXPECT_EQ(pair.find(1 * 0x9E3779B97F4A7C15ull, "taken back"), -1);
}

TEST(FeatureTable, ResizeRebuildsShrinksOrRefusesAsKhashDoes)
{
    Records records;
    Pair pair;
    for (uint64_t i = 0; i < 100; ++i) ASSERT_EQ(pair.insert(records.make(i * 0x9E3779B97F4A7C15ull, 0, "l")), 1);
    const uint32_t grown = pair.table().n_buckets;
    const struct {
        uint32_t n_buckets;
        uint32_t expected;
    } cases[] = {
        {5000, 8192},   // presized for a copy: rounded up to a power of two
        {300, 512},     // shrinks while the features stay under the bound
        {120, 512},     // 128 buckets would hold only 99: refused, unchanged
        {0, 512},       // likewise (4 buckets)
        {grown, grown}, // back to the size growth gave
    };
    for (const auto &c : cases) {
        pair.resize(c.n_buckets);
        EXPECT_EQ(pair.table().n_buckets, c.expected) << "asked for " << c.n_buckets;
        pair.expect_all_found();
    }
    EXPECT_EQ(pair.find(100 * 0x9E3779B97F4A7C15ull, "l"), -1);
}

TEST(FeatureTable, FirstCreatedOfTheSameHashAndLeafStaysTheOneFoundThroughGrowth)
{
    Records records;
    Pair pair;
    ASSERT_EQ(pair.insert(records.make(42, 2, "leaf")), 1);
    ASSERT_EQ(pair.insert(records.make(42, 0, "leaf")), 1); // another entry count: another feature
    for (uint64_t i = 1; i <= 5000; ++i) ASSERT_EQ(pair.insert(records.make(42 + (i << 32), 0, "leaf")), 1);
    EXPECT_GT(pair.table().n_buckets, 4096u);
    EXPECT_EQ(pair.find(42, "leaf"), 0);
    EXPECT_EQ(pair.find(42, "other"), -1);
}

} // namespace

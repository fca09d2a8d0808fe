// The extraction context: defaults, every configuration key, the two limit
// setters, the getters, clearing (and clearing when memory runs out), and the
// check-failure report.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "alloc_failure.h"
#include "engine_fixtures.h"
#include "test_messages.h"

namespace {

using ixotest::add_feature;
using ixotest::FailingAllocations;
using ixotest::new_ctx;

// Shared by the test of a new context and the test of the reset function, so both ways of getting
// defaults are held to one list. A new setting belongs here and in same_settings.
void expect_default_settings(const flattener_settings &s)
{
    EXPECT_EQ(s.max_features, 1000000u);
    EXPECT_EQ(s.max_features_per_path, 100000u);
    EXPECT_EQ(s.float_features, 0);
    EXPECT_EQ(s.bool_features, 0);
    EXPECT_EQ(s.implicit_keys, 0);
    EXPECT_EQ(s.delete_full_feature_buckets, 1);
    EXPECT_EQ(s.autoexclude_unstable_encpaths, 0);
    EXPECT_EQ(s.feature_timeout, 0u);
    EXPECT_EQ(s.encoding_path_filter.check_fn, nullptr);
    EXPECT_EQ(s.encoding_path_filter.check_arg, nullptr);
    EXPECT_EQ(s.feature_key_filter.check_fn, nullptr);
    EXPECT_EQ(s.feature_key_filter.check_arg, nullptr);
}

TEST(Context, NewContextDefaults)
{
    auto ctx = new_ctx();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ixo_num_features(ctx.get()), 0u);
    EXPECT_EQ(ixo_rounds(ctx.get()), 0u);
    EXPECT_EQ(ctx->messages_decoded, 0u);
    EXPECT_EQ(ctx->internal_errors, 0u);
    EXPECT_EQ(ctx->unnamed_fields, 0u);
    EXPECT_EQ(ctx->unknown_structures, 0u);
    EXPECT_EQ(ctx->last_collection_id, 0u);
    EXPECT_EQ(ctx->last_message_timestamp, 0u);
    EXPECT_EQ(ctx->last_round_timestamp, 0u);
    EXPECT_EQ(ctx->feature_timeout, 0u);
    EXPECT_EQ(ctx->encpath_autoremove, 0u);
    EXPECT_EQ(ctx->fstore_replaced, 0u);

    expect_default_settings(ctx->settings);

    // Creation reserves room for 16384 features ahead of the first one. This reservation is the
    // one step that may fail without failing the creation.
    EXPECT_EQ(ctx->store->capacity, 16384u);
    // The generation of a store without features. Clearing has to bring the store back to this
    // same number.
    EXPECT_EQ(ctx->store->generation, 5381u);
}

// Gives the reset test a non-null function pointer to wipe out. Only its address matters there.
int32_t accept_all(const char *, void *) { return 0; }

// Compares field by field, since the bytes of the struct can include padding with arbitrary
// content. A field left out here would escape the checks that nothing else moved.
bool same_settings(const flattener_settings &a, const flattener_settings &b)
{
    return a.max_features == b.max_features && a.max_features_per_path == b.max_features_per_path &&
           a.float_features == b.float_features && a.bool_features == b.bool_features &&
           a.implicit_keys == b.implicit_keys && a.delete_full_feature_buckets == b.delete_full_feature_buckets &&
           a.autoexclude_unstable_encpaths == b.autoexclude_unstable_encpaths &&
           a.feature_timeout == b.feature_timeout &&
           a.encoding_path_filter.check_fn == b.encoding_path_filter.check_fn &&
           a.encoding_path_filter.check_arg == b.encoding_path_filter.check_arg &&
           a.feature_key_filter.check_fn == b.feature_key_filter.check_fn &&
           a.feature_key_filter.check_arg == b.feature_key_filter.check_arg;
}

TEST(Context, DefaultsResetEveryField)
{
    flattener_settings s;
    // Fills every field with a value that is not its default, so a field the reset forgets can't
    // pass by having been zero already.
    std::memset(&s, 0x5A, sizeof s);
    s.feature_key_filter = {accept_all, &s};
    flattener_settings_defaults(&s);
    expect_default_settings(s);
}

// Each configure call, the field it should set and the value it should hold.
struct ConfigureCase {
    const char *key;
    int32_t value;
    // Exactly one of wide and narrow is set in a case. It names the field and also selects the
    // branch of the loop that reads it.
    uint64_t flattener_settings::*wide;
    uint8_t flattener_settings::*narrow;
    // Held in 64 bits for both widths, so that a narrow field is compared by its value after
    // widening.
    uint64_t expected;
};

TEST(Context, ConfigureEveryKey)
{
    using S = flattener_settings;
    // Keys differ in how they convert the 32-bit value. The two limits sign-extend it, so -2
    // becomes UINT64_MAX - 1. The timeout turns negative values into 0.
    // autoexclude_unstable_encpaths keeps the low byte: 260 - 256 = 4, and -1 gives 255. The
    // on/off keys store 1 for any non-zero value tried, even for 256, whose low byte is 0, so they
    // test the value before narrowing it.
    const ConfigureCase cases[] = {
        {"max_features", 5, &S::max_features, nullptr, 5},
        {"max_features", 0, &S::max_features, nullptr, 0},
        {"max_features", -1, &S::max_features, nullptr, UINT64_MAX}, // no count reaches it
        {"max_features_per_path", 7, &S::max_features_per_path, nullptr, 7},
        {"max_features_per_path", -2, &S::max_features_per_path, nullptr, UINT64_MAX - 1},
        {"feature_timeout", 3000, &S::feature_timeout, nullptr, 3000},
        {"feature_timeout", -5, &S::feature_timeout, nullptr, 0},
        {"feature_timeout", INT32_MAX, &S::feature_timeout, nullptr, INT32_MAX},
        {"autoexclude_unstable_encpaths", 3, nullptr, &S::autoexclude_unstable_encpaths, 3},
        {"autoexclude_unstable_encpaths", 260, nullptr, &S::autoexclude_unstable_encpaths, 4},
        {"autoexclude_unstable_encpaths", -1, nullptr, &S::autoexclude_unstable_encpaths, 255},
        {"implicit_keys", 7, nullptr, &S::implicit_keys, 1},
        {"implicit_keys", 0, nullptr, &S::implicit_keys, 0},
        {"float_features", -3, nullptr, &S::float_features, 1},
        {"float_features", 0, nullptr, &S::float_features, 0},
        {"bool_features", 1, nullptr, &S::bool_features, 1},
        {"bool_features", 0, nullptr, &S::bool_features, 0},
        {"delete_full_feature_buckets", 0, nullptr, &S::delete_full_feature_buckets, 0},
        {"delete_full_feature_buckets", 256, nullptr, &S::delete_full_feature_buckets, 1},
    };
    for (const ConfigureCase &c : cases) {
        // A fresh context for each case keeps an earlier setting from hiding or faking a change.
        auto ctx = new_ctx();
        flattener_settings before = ctx->settings;
        ASSERT_EQ(ixo_configure(ctx.get(), c.key, c.value), 0) << c.key;
        flattener_settings &after = ctx->settings;
        if (c.wide) {
            EXPECT_EQ(after.*c.wide, c.expected) << c.key << " " << c.value;
            // Takes the tested field over into the old copy, so the comparison at the end of the
            // loop can only fail on one of the other fields.
            before.*c.wide = after.*c.wide;
        } else {
            EXPECT_EQ(after.*c.narrow, c.expected) << c.key << " " << c.value;
            before.*c.narrow = after.*c.narrow;
        }
        // Nothing else moved.
        EXPECT_TRUE(same_settings(before, after)) << c.key;
    }
}

TEST(Context, ConfigureRejectsUnknownKeysAndNulls)
{
    auto ctx = new_ctx();
    const flattener_settings before = ctx->settings;
    // Near misses of real keys: a letter short, another case, a space on either side, a character
    // too many, a bare prefix. Keys must match as a whole and case counts.
    for (const char *key : {"max_feature", "MAX_FEATURES", "max_features ", " max_features", "", "timeout",
                            "max_features_per_path_", "float"}) {
        EXPECT_EQ(ixo_configure(ctx.get(), key, 1), -1) << '"' << key << '"';
    }
    EXPECT_EQ(ixo_configure(ctx.get(), nullptr, 1), -1);
    EXPECT_EQ(ixo_configure(nullptr, "max_features", 1), -1);
    // One comparison after all the calls is enough, as no rejected call may have written anything.
    EXPECT_TRUE(same_settings(before, ctx->settings));
}

TEST(Context, LimitSettersRejectNegativeValues)
{
    auto ctx = new_ctx();
    EXPECT_EQ(ixo_set_max_features_total(ctx.get(), 10), 0);
    EXPECT_EQ(ctx->settings.max_features, 10u);
    // Here the setters part from ixo_configure, which accepts -1 and stores UINT64_MAX. A setter
    // refuses it and the earlier 10 stays in force.
    EXPECT_EQ(ixo_set_max_features_total(ctx.get(), -1), -1);
    EXPECT_EQ(ctx->settings.max_features, 10u);
    // 0 is a valid limit and not a synonym for unlimited: it stops new features altogether.
    EXPECT_EQ(ixo_set_max_features_total(ctx.get(), 0), 0);
    EXPECT_EQ(ctx->settings.max_features, 0u);

    EXPECT_EQ(ixo_set_max_features_per_path(ctx.get(), 20), 0);
    EXPECT_EQ(ctx->settings.max_features_per_path, 20u);
    // The lowest 32-bit value has no positive counterpart in its type, so it checks the far end of
    // the refused range.
    EXPECT_EQ(ixo_set_max_features_per_path(ctx.get(), INT32_MIN), -1);
    EXPECT_EQ(ctx->settings.max_features_per_path, 20u);

    EXPECT_EQ(ixo_set_max_features_total(nullptr, 1), -1);
    EXPECT_EQ(ixo_set_max_features_per_path(nullptr, 1), -1);
}

TEST(Context, Getters)
{
    auto ctx = new_ctx();
    // The fields are written directly, which tests the getters without decoding a message.
    ctx->last_collection_id = 11;
    ctx->last_message_timestamp = 5000;
    EXPECT_EQ(ixo_last_collection_id(ctx.get()), 11u);
    EXPECT_EQ(ixo_last_message_timestamp(ctx.get()), 5000u);
    EXPECT_EQ(ixo_last_round_timestamp(ctx.get()), 0u);
    // The duration is the last message timestamp minus the last round timestamp. With the latter
    // still 0, the whole 5000 comes back.
    EXPECT_EQ(ixo_round_duration(ctx.get()), 5000u); // no round yet
    ctx->last_round_timestamp = 4000;
    ctx->rounds = 3;
    EXPECT_EQ(ixo_round_duration(ctx.get()), 1000u);
    EXPECT_EQ(ixo_rounds(ctx.get()), 3u);
    // The subtraction is unsigned: 5000 - 6000 gives 2^64 - 1000, which is UINT64_MAX - 999. A
    // caller sees a huge duration when the message is older than the round.
    ctx->last_round_timestamp = 6000; // wraps
    EXPECT_EQ(ixo_round_duration(ctx.get()), UINT64_MAX - 999);
    ASSERT_EQ(add_feature(ctx->store, "P", "l", 1), 0);
    EXPECT_EQ(ixo_num_features(ctx.get()), 1u);
}

TEST(Context, EveryGetterAndDeleteAcceptNull)
{
    EXPECT_EQ(ixo_last_collection_id(nullptr), 0u);
    EXPECT_EQ(ixo_last_message_timestamp(nullptr), 0u);
    EXPECT_EQ(ixo_last_round_timestamp(nullptr), 0u);
    EXPECT_EQ(ixo_round_duration(nullptr), 0u);
    EXPECT_EQ(ixo_rounds(nullptr), 0u);
    EXPECT_EQ(ixo_num_features(nullptr), 0u);
    // Clearing null returns 0, the same as a successful clear, so the result doesn't tell a caller
    // that there was no context.
    EXPECT_EQ(ixo_clear_features(nullptr), 0);
    ixo_delete_ctx(nullptr);
    ixo_free(nullptr);
}

TEST(Context, ClearFeaturesEmptiesTheStoreAndKeepsTheRest)
{
    auto ctx = new_ctx();
    ASSERT_EQ(add_feature(ctx->store, "P", "l", 1), 0);
    // A limit of 0 switches the path off. It is set to show that the path's record goes away with
    // the store and doesn't outlive the clearing.
    ixo_feature_store_get_encpath_data(ctx->store, "P")->features_limit = 0;
    ctx->messages_decoded = 9;
    ctx->rounds = 4;
    ctx->last_message_timestamp = 1234;
    // Moves one setting off its default; otherwise a clear that reset the settings would go
    // unnoticed.
    ASSERT_EQ(ixo_configure(ctx.get(), "float_features", 1), 0);
    const flattener_settings settings = ctx->settings;

    EXPECT_EQ(ixo_clear_features(ctx.get()), 0);
    EXPECT_EQ(ixo_num_features(ctx.get()), 0u);
    EXPECT_EQ(ixo_encpath_number(ctx.get()), 0u); // switched-off paths are forgotten too
    EXPECT_EQ(ixo_feature_store_strings_count(ctx->store), 0u);
    EXPECT_EQ(ctx->store->generation, 5381u);
    // The new store gets the same reservation as the store of a new context.
    EXPECT_EQ(ctx->store->capacity, 16384u);
    EXPECT_EQ(ctx->messages_decoded, 9u);
    EXPECT_EQ(ctx->rounds, 4u);
    EXPECT_EQ(ctx->last_message_timestamp, 1234u);
    EXPECT_TRUE(same_settings(settings, ctx->settings));
    // Feature indices start again at 0, so an index kept from before the clear no longer refers to
    // the same feature.
    EXPECT_EQ(add_feature(ctx->store, "P", "l", 1), 0);
}

// The replacement store has to be complete before the old one is given up. Each failure on the way
// must therefore return 1 and leave the old store, with its contents, in place.
TEST(Context, ClearFeaturesKeepsTheOldStoreWhenNoNewOneCanBeMade)
{
    auto ctx = new_ctx();
    ASSERT_EQ(add_feature(ctx->store, "P", "l", 1), 0);
    // Marks the existing feature. A new feature starts at UINT64_MAX, so 77 can only come from the
    // store that was there before.
    ctx->store->values[0] = 77;
    // Counts creation plus clearing, which gives an upper bound for the allocations of a clear
    // alone.
    const unsigned allocations = ixotest::count_allocations([] {
        ixotest::CtxPtr scratch = new_ctx();
        ixo_clear_features(scratch.get());
    });
    // Pass n refuses the nth allocation. The same context serves all passes because a failed clear
    // changes nothing. The first pass in which nothing was refused lies past the last allocation,
    // and there the clear must succeed.
    for (unsigned n = 1;; ++n) {
        fstore *before = ctx->store;
        int result = -1;
        unsigned failed = 0;
        const std::string out = ixotest::capture_stdout([&] {
            FailingAllocations fail(n);
            result = ixo_clear_features(ctx.get());
            failed = fail.failed();
        });
        if (failed == 0) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(ixo_num_features(ctx.get()), 0u);
            break;
        }
        EXPECT_EQ(result, 1) << "allocation " << n;
        // Compares the pointer as well as the contents, so a rebuilt copy of the old store would
        // not pass.
        EXPECT_EQ(ctx->store, before);
        EXPECT_EQ(ixo_num_features(ctx.get()), 1u);
        EXPECT_EQ(ctx->store->values[0], 77u);
        EXPECT_EQ(ixo_find_feature_by_full_hash_and_leaf(ctx.get(), 1, "l"), 0);
        // The second message belongs to the reservation. Creating a context survives that failure,
        // but a clear reports it and keeps the old store.
        EXPECT_TRUE(out == "ixo_feature_store_new failed. OOM?\n" ||
                    out == "Not enough memory to relocate feature vector\n")
            << out;
        // Stops the loop if failures go on past the counted allocations, which would otherwise
        // never end.
        ASSERT_LT(n, allocations + 1);
    }
}

TEST(Context, CreationFailsCleanlyWhereverMemoryRunsOut)
{
    const unsigned allocations = ixotest::count_allocations([] { new_ctx(); });
    // A lower bound on the count, so that the loop can't pass merely because it had next to
    // nothing to refuse.
    ASSERT_GE(allocations, 8u);
    for (unsigned n = 1; n <= allocations; ++n) {
        ixo_ctx *ctx = nullptr;
        const std::string out = ixotest::capture_stdout([&] {
            // Lives only inside the lambda: the checks below add a feature and need working
            // allocations again.
            FailingAllocations fail(n);
            ctx = ixo_create_ctx();
        });
        if (ctx) {
            // Only the reservation may fail without failing creation.
            EXPECT_EQ(out, "Not enough memory to relocate feature vector\n") << n;
            // The context is usable without its reservation; the feature added next makes do with
            // the room the store has.
            EXPECT_EQ(ixo_num_features(ctx), 0u);
            EXPECT_EQ(ixotest::add_feature(ctx->store, "P", "l", 1), 0);
            // The context came from ixo_create_ctx as a raw pointer, with no owner to release it.
            ixo_delete_ctx(ctx);
        } else {
            // The first allocation is the only one whose failure prints nothing. The remaining
            // failures that stop creation carry the store's message.
            EXPECT_EQ(out, n == 1 ? "" : "ixo_feature_store_new failed. OOM?\n") << n;
        }
    }
}

TEST(Context, ImplicitKeysChangesNoDecoding)
{
    ixotest::Message m{"P", 1, 100, {ixotest::keyed_row({ixotest::str("k", "v")}, {ixotest::u64("l", 5)})}};
    auto plain = new_ctx();
    auto implicit = new_ctx();
    ASSERT_EQ(ixo_configure(implicit.get(), "implicit_keys", 7), 0);
    ixotest::decode(plain.get(), m);
    ixotest::decode(implicit.get(), m);
    EXPECT_EQ(ixotest::flat_names(implicit.get()), ixotest::flat_names(plain.get()));
    // The generation is derived from the full hashes of the features, so equal values show that
    // the hashes agree too, not just the printed names.
    EXPECT_EQ(ixo_get_generation(implicit.get()), ixo_get_generation(plain.get()));
}

TEST(Context, AssertFailedWritesOneLineToStandardError)
{
    std::string out;
    // The captures are nested so that one call is observed on both streams. The call has to return
    // for the test to go on, so a failed check reports and doesn't end the process.
    const std::string err = ixotest::capture_stderr(
        [&] { out = ixotest::capture_stdout([] { ixo_assert_failed("x > 0", "store.cpp", 42); }); });
    EXPECT_EQ(err, "IXO check failed: x > 0 on store.cpp:42\n");
    EXPECT_EQ(out, "");
}

} // namespace

// The window statistics' loop: worked rows, the plain two-sort computation
// over random and adversarial rows in both float widths, and the checks of
// every buffer description and row index.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fuzz/window_stats_reference.h"
#include "pymodule/window_stats.h"

namespace {

namespace w = pyixo::window;
using window_reference::Stats;

// NaN marks an empty slot in the rows below: the row {4, nan, 1, nan} has count 2 in the worked
// table.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Contiguous 1-D or 2-D buffers described as an exporter would.
struct Described {
    // A view needs a pointer to this vector's data, so it must be set once the Described sits
    // where it will stay.
    std::vector<std::ptrdiff_t> shape;
    w::Strided view;
};

template <typename T> const char *format_of()
{
    if constexpr (std::is_same_v<T, double>) return "d";
    if constexpr (std::is_same_v<T, float>) return "f";
    // Any type but double and float lands here, so this fits 64-bit integers alone.
    return "q";
}

// Leaves the view's shape null on purpose. The result may still be copied, as in the columns list
// of run_on, and a copied vector has its own storage; the caller sets the pointer afterwards.
template <typename T> Described describe(std::vector<T> &data, std::vector<std::ptrdiff_t> shape, bool readonly)
{
    // The shape is moved before the view is filled, so the dimension count below is read from
    // d.shape and not from the emptied parameter.
    Described d{std::move(shape), {}};
    d.view = {
        data.data(), format_of<T>(), static_cast<std::ptrdiff_t>(sizeof(T)), static_cast<int>(d.shape.size()), nullptr,
        nullptr,     readonly};
    return d;
}

// One call's outputs, one entry per row.
struct Outputs {
    explicit Outputs(std::size_t n) : count(n), distinct(n), median(n), mad(n), low(n), high(n), finest(n) {}
    std::vector<std::int64_t> count, distinct;
    std::vector<double> median, mad, low, high, finest;

    // Regroups the columns into the field order of Stats, which is also the order of the wanted
    // numbers in kWorked.
    Stats row(std::size_t i) const { return {count[i], median[i], mad[i], low[i], high[i], finest[i], distinct[i]}; }
};

// Runs the loop over a rows x width ring of T, for the given rows (or all).
template <typename T>
w::Failure run_on(std::vector<T> rings, std::ptrdiff_t width, const std::vector<std::int64_t> *rows, Outputs &out)
{
    // Width 0 would divide by zero, so it counts as no rings. Otherwise six values of width 2 make
    // 3 rings.
    const std::ptrdiff_t n = width ? static_cast<std::ptrdiff_t>(rings.size()) / width : 0;
    Described ring = describe(rings, {n, width}, true);
    ring.view.shape = ring.shape.data();
    // Copied because describe takes a mutable vector. Without rows this stays empty and its view
    // is not passed on: prepare gets a null pointer, which is not the same request as an empty
    // list.
    std::vector<std::int64_t> row_copy = rows ? *rows : std::vector<std::int64_t>{};
    Described row_view = describe(row_copy, {static_cast<std::ptrdiff_t>(row_copy.size())}, true);
    row_view.view.shape = row_view.shape.data();
    // The position in this list becomes the index in outputs, so it must follow the order of the
    // w:: column constants and supply column_count entries.
    std::vector<Described> columns = {describe(out.count, {std::ptrdiff_t(out.count.size())}, false),
                                      describe(out.median, {std::ptrdiff_t(out.median.size())}, false),
                                      describe(out.mad, {std::ptrdiff_t(out.mad.size())}, false),
                                      describe(out.low, {std::ptrdiff_t(out.low.size())}, false),
                                      describe(out.high, {std::ptrdiff_t(out.high.size())}, false),
                                      describe(out.finest, {std::ptrdiff_t(out.finest.size())}, false),
                                      describe(out.distinct, {std::ptrdiff_t(out.distinct.size())}, false)};
    std::array<w::Strided, w::column_count> outputs;
    for (int c = 0; c < w::column_count; ++c) {
        outputs[c] = columns[c].view;
        // Taken from the finished columns vector; the temporaries it was copied from are gone by
        // now.
        outputs[c].shape = columns[c].shape.data();
    }
    w::Plan plan;
    const w::Failure failure = w::prepare(ring.view, rows ? &row_view.view : nullptr, outputs, plan);
    // The plan is run only when prepare accepted the call; a refused call leaves the outputs as
    // the caller made them.
    if (!failure) w::run(plan);
    return failure;
}

// std::to_string prints six decimals, so a tiny value such as 5e-324 shows as 0.000000 and two
// differing results can read alike.
std::string describe_stats(const Stats &s)
{
    return "count " + std::to_string(s.count) + " median " + std::to_string(s.median) + " mad " +
           std::to_string(s.mad) + " low " + std::to_string(s.low) + " high " + std::to_string(s.high) + " finest " +
           std::to_string(s.finest_step) + " distinct " + std::to_string(s.distinct);
}

// A case's words as a test name.
template <typename Case> std::string case_name(const testing::TestParamInfo<Case> &i)
{
    // GoogleTest takes only letters, digits and underscores in a parameter's name, and the names
    // must differ within a suite. "signed zeros are one value" becomes
    // "signed_zeros_are_one_value"; two cases that differ only in punctuation would collide.
    std::string name = i.param.name;
    for (char &ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

struct Worked {
    const char *name;
    std::vector<double> row;
    // In the order count, median, mad, low, high, finest step, distinct. For {3, 1, 2, 10}: the
    // median is (2 + 3) / 2 = 2.5, the deviations 0.5, 0.5, 1.5, 7.5 have median 1.0, and the
    // smallest gap between sorted values is 1. With fewer than two distinct values the finest step
    // is infinity.
    Stats want;
};

// Worked by hand, so that the plain computation is held to numbers too.
const std::vector<Worked> kWorked = {
    {"full", {3, 1, 2, 10}, {4, 2.5, 1.0, 1, 10, 1, 4}},
    {"partly filled", {4, nan, 1, nan}, {2, 2.5, 1.5, 1, 4, 3, 2}},
    {"one entry", {7, nan, nan, nan}, {1, 7, 0, 7, 7, inf, 1}},
    {"repeated values", {2, 2, 5, 2}, {4, 2, 0, 2, 5, 3, 2}},
    {"empty", {nan, nan, nan, nan}, {0, nan, nan, nan, nan, inf, 0}},
    {"all below the median but one", {1, 2, 3}, {3, 2, 1, 1, 3, 1, 3}},
    {"an infinite entry beside a finite median", {inf, 1, 2, 3}, {4, 2.5, 1.0, 1, inf, 1, 4}},
    {"both infinities: no median", {-inf, inf}, {2, nan, nan, -inf, inf, inf, 2}},
    {"an infinite median: its own deviation is NaN", {inf, inf, 1}, {3, inf, nan, 1, inf, inf, 2}},
    {"huge equal values: the median overflows", {1e308, 1e308}, {2, inf, inf, 1e308, 1e308, inf, 1}},
    {"signed zeros are one value", {-0.0, 0.0}, {2, 0, 0, 0, 0, inf, 1}},
    {"the smallest subnormal step", {5e-324, 0}, {2, 0, 0, 0, 5e-324, 5e-324, 2}},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Worked;
// without it a failing case is shown as raw bytes.
void PrintTo(const Worked &c, std::ostream *os) { *os << c.name; }

class WorkedRows : public testing::TestWithParam<Worked> {};

TEST_P(WorkedRows, GiveTheNumbersWorkedByHandAsThePlainComputationDoes)
{
    const Worked &c = GetParam();
    Outputs out(1);
    // The width is the whole row, which makes one ring and so one output entry.
    ASSERT_FALSE(run_on(c.row, static_cast<std::ptrdiff_t>(c.row.size()), nullptr, out));
    EXPECT_TRUE(window_reference::same(out.row(0), c.want)) << describe_stats(out.row(0));
    // Holds the reference to the same numbers, since the random tests below trust it for their
    // wanted values.
    EXPECT_TRUE(window_reference::same(window_reference::stats_of(c.row), c.want));
}

INSTANTIATE_TEST_SUITE_P(Window, WorkedRows, testing::ValuesIn(kWorked), case_name<Worked>);

// Rows built to hit ties, NaN patterns, infinities, huge and tiny magnitudes.
template <typename T> std::vector<T> adversarial_rings(std::mt19937_64 &rng, std::ptrdiff_t n, std::ptrdiff_t width)
{
    // In a float32 ring 1e308 becomes infinity and both 5e-324 and 1e-300 become zero, so the same
    // list gives other ties there.
    const std::vector<double> specials = {0.0, -0.0, inf, -inf, 1e308, -1e308, 5e-324, 1e-300, 3.0, -3.0};
    std::uniform_int_distribution<int> kind(0, 5);
    std::vector<T> rings(static_cast<std::size_t>(n * width));
    for (std::ptrdiff_t r = 0; r < n; ++r) {
        // The kind and the share of NaN are drawn once per row, so a row keeps one character
        // throughout.
        const int row_kind = kind(rng);
        const double fill = std::uniform_real_distribution<double>(0, 1)(rng); // the share of NaN
        for (std::ptrdiff_t j = 0; j < width; ++j) {
            double x;
            switch (row_kind) {
            case 0: x = std::normal_distribution<double>(1e4, 50)(rng); break;
            case 1: x = std::floor(std::uniform_real_distribution<double>(0, 4)(rng)); break; // many ties
            case 2: x = specials[rng() % specials.size()]; break;
            // The remainder is made an int before 1000 is taken off, since the unsigned result
            // would wrap below zero. Exponents run from -1000 to 999, within the range of a
            // double.
            case 3: x = std::ldexp(std::uniform_real_distribution<double>(-1, 1)(rng), int(rng() % 2000) - 1000); break;
            // Three neighbours with step 1 as doubles. Floats near 5e8 are 32 apart, so in a
            // float32 ring all three round to one value.
            case 4: x = 5e8 + double(rng() % 3); break;
            default: x = std::uniform_real_distribution<double>(-1, 1)(rng); break;
            }
            // For kind 5 the product is 0 and no draw lies below it, so those rows stay full. For
            // the other kinds about the share fill of the entries turns NaN.
            if (std::uniform_real_distribution<double>(0, 1)(rng) < fill * (row_kind != 5)) x = nan;
            // A float32 ring holds what is beyond its range as infinity.
            if (std::is_same_v<T, float> && std::fabs(x) > std::numeric_limits<float>::max()) x = x > 0 ? inf : -inf;
            // The range check has to come first: converting a finite double beyond float's range
            // is undefined behaviour. NaN fails that comparison and passes through as NaN.
            rings[static_cast<std::size_t>(r * width + j)] = static_cast<T>(x);
        }
    }
    return rings;
}

// Returns void because the ASSERT macros return from the function they stand in. They end this
// helper at the first differing row.
template <typename T> void check_against_the_plain_computation(std::ptrdiff_t width)
{
    // Seeding with the width makes a failure repeatable. No draw depends on T, so both float
    // widths start from the same doubles.
    std::mt19937_64 rng(width);
    const std::ptrdiff_t n = 400;
    const std::vector<T> rings = adversarial_rings<T>(rng, n, width);
    std::vector<std::int64_t> rows;
    for (int i = 0; i < 300; ++i) rows.push_back(static_cast<std::int64_t>(rng() % n)); // repeats, any order
    Outputs out(rows.size());
    ASSERT_FALSE(run_on(rings, width, &rows, out));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Output entry i belongs to ring rows[i], not to ring i.
        const auto first = rings.begin() + rows[i] * width;
        const std::vector<double> row(first, first + width); // float32 widened exactly
        const Stats want = window_reference::stats_of(row);
        ASSERT_TRUE(window_reference::same(out.row(i), want))
            << "row " << rows[i] << ": " << describe_stats(out.row(i)) << " against " << describe_stats(want);
    }
}

class Widths : public testing::TestWithParam<std::ptrdiff_t> {};

TEST_P(Widths, Float64RowsEqualThePlainComputation) { check_against_the_plain_computation<double>(GetParam()); }
TEST_P(Widths, Float32RowsEqualThePlainComputationOfTheirWidenedValues)
{
    check_against_the_plain_computation<float>(GetParam());
}

// Odd widths put one entry in the middle of a full row and even ones two, so both ways of taking
// the median are met.
INSTANTIATE_TEST_SUITE_P(Window, Widths, testing::Values(1, 2, 3, 7, 64, 65, 200));

TEST(Window, WithoutRowsEveryRingIsTakenInOrder)
{
    // Three rings of width 2: {1, 2}, {3, nan} and {9, 9}, with medians 1.5, 3 and 9.
    const std::vector<double> rings = {1, 2, 3, nan, 9, 9};
    Outputs out(3);
    ASSERT_FALSE(run_on(rings, 2, nullptr, out));
    EXPECT_EQ(out.count, (std::vector<std::int64_t>{2, 1, 2}));
    EXPECT_EQ(out.median, (std::vector<double>{1.5, 3, 9}));
}

TEST(Window, ARingOfNoColumnsHasNoEntries)
{
    Outputs out(0);
    EXPECT_FALSE(run_on(std::vector<double>{}, 0, nullptr, out));
    std::vector<std::int64_t> none;
    // There is one ring here, but the row list is empty, so no output entry is due. A null list
    // would ask for that ring and need one.
    EXPECT_FALSE(run_on(std::vector<double>{1, 2}, 2, &none, out));
}

// One bad description or index each, with the error's kind and words.
struct Bad {
    const char *name;
    // Changes one thing in an otherwise valid call. The lambdas capture nothing, which lets them
    // convert to this plain function pointer.
    void (*spoil)(w::Strided &rings, w::Strided &rows, std::array<w::Strided, w::column_count> &outputs,
                  std::vector<std::int64_t> &row_values);
    // In the table below, a wrong element format is a type failure; wrong dimensions, a missing
    // shape, a read-only output and a row out of range are value failures.
    w::Failure::Kind kind;
    const char *message;
};

// The spoilers leave the item size at 8, hence "of 8 bytes" in each format message. For that
// reason "f" is refused here although run_on's 4-byte floats are accepted.
const std::vector<Bad> kBad = {
    {"rings of ints", [](auto &r, auto &, auto &, auto &) { r.format = "q"; }, w::Failure::type,
     "rings must hold float64 or float32, not format 'q' of 8 bytes"},
    {"rings big-endian", [](auto &r, auto &, auto &, auto &) { r.format = ">d"; }, w::Failure::type,
     "rings must hold float64 or float32, not format '>d' of 8 bytes"},
    {"rings of a struct", [](auto &r, auto &, auto &, auto &) { r.format = "dd"; }, w::Failure::type,
     "rings must hold float64 or float32, not format 'dd' of 8 bytes"},
    {"rings of bytes", [](auto &r, auto &, auto &, auto &) { r.format = nullptr; }, w::Failure::type,
     "rings must hold float64 or float32, not format 'B' of 8 bytes"},
    {"float32 of 8 bytes", [](auto &r, auto &, auto &, auto &) { r.format = "f"; }, w::Failure::type,
     "rings must hold float64 or float32, not format 'f' of 8 bytes"},
    {"rings of one dimension", [](auto &r, auto &, auto &, auto &) { r.ndim = 1; }, w::Failure::value,
     "rings must have 2 dimensions, not 1"},
    {"rings without a shape", [](auto &r, auto &, auto &, auto &) { r.shape = nullptr; }, w::Failure::value,
     "rings gives no shape"},
    {"rows of floats", [](auto &, auto &rows, auto &, auto &) { rows.format = "d"; }, w::Failure::type,
     "rows must hold int64, not format 'd' of 8 bytes"},
    {"a negative row", [](auto &, auto &, auto &, auto &v) { v[1] = -1; }, w::Failure::value,
     "rows[1] = -1 is outside the 3 rings"},
    {"a row one past the end", [](auto &, auto &, auto &, auto &v) { v[0] = 3; }, w::Failure::value,
     "rows[0] = 3 is outside the 3 rings"},
    {"a count of floats", [](auto &, auto &, auto &o, auto &) { o[w::count].format = "d"; }, w::Failure::type,
     "count must hold int64, not format 'd' of 8 bytes"},
    {"a median of float32", [](auto &, auto &, auto &o, auto &) { o[w::median].format = "f"; }, w::Failure::type,
     "median must hold float64, not format 'f' of 8 bytes"},
    {"a read-only MAD", [](auto &, auto &, auto &o, auto &) { o[w::mad].readonly = true; }, w::Failure::value,
     "mad is read-only"},
    {"a finest step of two dimensions", [](auto &, auto &, auto &o, auto &) { o[w::finest_step].ndim = 2; },
     w::Failure::value, "finest_step must have 1 dimension, not 2"},
};

void PrintTo(const Bad &c, std::ostream *os) { *os << c.name; }

class BadCalls : public testing::TestWithParam<Bad> {};

TEST_P(BadCalls, AreRefusedInOneLineBeforeAnythingIsWritten)
{
    const Bad &c = GetParam();
    std::vector<double> rings = {1, 2, 3, 4, 5, 6};
    std::vector<std::int64_t> row_values = {0, 2};
    // Two entries per output, all -7, which the last check expects to find unchanged.
    std::vector<double> columns(w::column_count * 2, -7.0);
    // The outputs have one dimension, but their shape has a second entry so that the case that
    // sets ndim to 2 has something to read.
    const std::ptrdiff_t ring_shape[2] = {3, 2}, row_shape[1] = {2}, out_shape[2] = {2, 1};
    w::Strided ring_view{rings.data(), "d", 8, 2, ring_shape, nullptr, true};
    w::Strided row_view{row_values.data(), "l", 8, 1, row_shape, nullptr, true};
    std::array<w::Strided, w::column_count> outputs;
    for (int k = 0; k < w::column_count; ++k)
        outputs[k] = {&columns[2 * k], k == w::count || k == w::distinct ? "q" : "d", 8, 1, out_shape, nullptr, false};
    // Row values are changed in place, and row_view sees them through its pointer. A spoiler that
    // resized the vector could leave that pointer dangling.
    c.spoil(ring_view, row_view, outputs, row_values);
    w::Plan plan;
    const w::Failure failure = w::prepare(ring_view, &row_view, outputs, plan);
    EXPECT_EQ(failure.kind, c.kind);
    EXPECT_STREQ(failure.message, c.message);
    EXPECT_EQ(columns, std::vector<double>(w::column_count * 2, -7.0));
}

INSTANTIATE_TEST_SUITE_P(Window, BadCalls, testing::ValuesIn(kBad), case_name<Bad>);

TEST(Window, OutputsOfAnotherLengthThanTheRowsAreRefused)
{
    // Two rows are asked for while each output has three entries; the message names count, the
    // first column.
    std::vector<std::int64_t> rows = {0, 1};
    Outputs out(3);
    const w::Failure failure = run_on(std::vector<double>{1, 2, 3, 4}, 2, &rows, out);
    EXPECT_EQ(failure.kind, w::Failure::value);
    EXPECT_STREQ(failure.message, "count holds 3 entries, not one per row (2)");
}

} // namespace

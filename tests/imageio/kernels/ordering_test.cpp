/*
 * Checks the index-ordering kernels, the pyramid size formulas and the float histogram functions
 * against tables of small inputs with results worked out by hand. The ascending sort is also
 * compared with a plain std::sort model on random inputs. Output buffers for the orderings start
 * out holding a negative filler that is no valid index, so a slot left unwritten, or written when
 * it should not be, shows up in the comparison. Several expected sizes depend on single-precision
 * rounding and differ from exact arithmetic.
 */
#include "imageio/imageio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

using namespace tv;

namespace {

// Exactly representable as a float. Neighbouring floats are 8 apart at this magnitude, which makes
// -99999992 the closest present value.
constexpr float kMissing = -100000000.0f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// order lists source indices by rank, not the rank of each value: for {missing, 5, missing} it is
// {2, 0, 1}, so index 2 comes first.
struct SortCase {
    std::vector<float> values;
    std::vector<int32_t> order;
};

TEST(SortIndicesAscending, RanksTiesAndMissingValues)
{
    // Values below the marker are missing too. In the last row -1e9, -inf and NaN give 5, 4, 1,
    // then 2.0 gives 3 and the two fives give 2, 0.
    const SortCase cases[] = {
        {{2.0f, 8.0f, 4.0f}, {0, 2, 1}},
        {{5.0f, 5.0f}, {1, 0}},                          // equal values: higher index first
        {{3.0f, kMissing, 7.0f}, {1, 0, 2}},
        {{kMissing, 5.0f, kMissing}, {2, 0, 1}},         // missing first, in decreasing index order
        {{kMissing, kMissing, kMissing}, {2, 1, 0}},
        {{42.0f}, {0}},
        {{-99999992.0f, kMissing}, {1, 0}},              // the float next above the marker is present
        {{kNaN, 1.0f, -99999992.0f}, {0, 2, 1}},         // NaN is missing
        {{5.0f, kNaN, 5.0f, 2.0f, -kInf, -1e9f}, {5, 4, 1, 3, 2, 0}},
    };
    for (const auto& c : cases) {
        const auto n = static_cast<int32_t>(c.values.size());
        std::vector<int32_t> order(c.values.size(), -7);
        EXPECT_EQ(sort_indices_ascending(n, c.values.data(), order.data()), n);
        EXPECT_EQ(order, c.order) << "for " << ::testing::PrintToString(c.values);
    }
}

TEST(SortIndicesAscending, NothingWrittenForEmptyCount)
{
    const float values[2] = {1.0f, 2.0f};
    int32_t order[2] = {-7, -7};
    EXPECT_EQ(sort_indices_ascending(0, values, order), 0);
    EXPECT_EQ(sort_indices_ascending(-3, values, order), 0);
    EXPECT_EQ(order[0], -7);
    EXPECT_EQ(order[1], -7);
}

// Oracle straight from the promised result: missing indices in decreasing
// order, then present ones by increasing value, higher index first on ties.
TEST(SortIndicesAscending, MatchesStatedOrderOnRandomSets)
{
    // Repeated entries and the two zeros, which compare equal, make ties frequent in sets of at
    // most eight values.
    const float pool[] = {kMissing, kNaN, -99999992.0f, -1e9f, 0.0f, -0.0f, 1.5f, 1.5f, 3.0f, kInf, -kInf};
    // The fixed seed gives the same 500 sets on each run, so a failure can be reproduced.
    std::mt19937 rng(2140);
    for (int trial = 0; trial < 500; ++trial) {
        const int n = 1 + static_cast<int>(rng() % 8);
        std::vector<float> v(static_cast<size_t>(n));
        for (auto& x : v)
            x = pool[rng() % std::size(pool)];
        // Comparing with NaN is false, so NaN falls on the missing side without a test of its own.
        const auto present = [&](int i) { return static_cast<double>(v[static_cast<size_t>(i)]) > -99999999.0; };
        std::vector<int32_t> expected(static_cast<size_t>(n));
        std::iota(expected.begin(), expected.end(), 0);
        // Missing entries must be separated before values are compared: a NaN reaching the last
        // line would break the strict weak ordering std::sort requires.
        std::sort(expected.begin(), expected.end(), [&](int a, int b) {
            if (present(a) != present(b))
                return !present(a);
            if (!present(a))
                return a > b;
            const float va = v[static_cast<size_t>(a)];
            const float vb = v[static_cast<size_t>(b)];
            return va < vb || (va == vb && a > b);
        });
        std::vector<int32_t> order(static_cast<size_t>(n), -1);
        ASSERT_EQ(sort_indices_ascending(n, v.data(), order.data()), n);
        ASSERT_EQ(order, expected) << "for " << ::testing::PrintToString(v);
    }
}

// result is the number of distinct qualifying values, yet 1 when none qualifies. order holds the
// first index of each such value, largest value first, then the remaining indices in increasing
// order: {5, 5, 3} gives 0, 2, then 1.
struct DistinctCase {
    std::vector<int32_t> values;
    std::vector<int32_t> order;
    int32_t result;
};

TEST(OrderDistinctDescending, RanksDistinctValuesThenFillsIn)
{
    const DistinctCase cases[] = {
        {{5, 5, 3}, {0, 2, 1}, 2},
        {{5, 3, 5}, {0, 1, 2}, 2},
        {{0, -4}, {0, 1}, 1},                                // nothing qualifies
        {{100000000, 99999999, 7, 7, 0}, {1, 2, 0, 3, 4}, 2}, // 1e8 is out of range
        {{1, 2, 3, 4}, {3, 2, 1, 0}, 4},
        {{9}, {0}, 1},
    };
    for (const auto& c : cases) {
        const auto n = static_cast<int32_t>(c.values.size());
        std::vector<int32_t> order(c.values.size(), -7);
        EXPECT_EQ(order_distinct_descending(n, c.values.data(), order.data()), c.result);
        EXPECT_EQ(order, c.order) << "for " << ::testing::PrintToString(c.values);
    }
    int32_t untouched[1] = {-7};
    EXPECT_EQ(order_distinct_descending(0, cases[0].values.data(), untouched), 0);
    // A negative count comes back unchanged here, whereas sort_indices_ascending returns 0 for
    // one.
    EXPECT_EQ(order_distinct_descending(-2, cases[0].values.data(), untouched), -2);
    EXPECT_EQ(untouched[0], -7);
}

TEST(PyramidSizes, BufferSizeAtSinglePrecision)
{
    // The size is 1.5 times the pixel count, with halves going up in these rows: 3 x 3 gives 13.5,
    // hence 14. For 46341 squared, floats are 256 apart, so 2147488281 becomes 2147488256 before
    // the multiplication.
    struct Case { int32_t w, h; uint64_t size; };
    const Case cases[] = {
        {100, 100, 15000}, {3, 3, 14}, {1, 1, 2}, {0, 7, 0},
        {4097, 4097, 25178112},       // 16785409 rounds to 16785408 as a float
        {46341, 46341, 3221232384u},  // the product no longer fits 32 bits
        {-1, 5, 0}, {5, -1, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pyramid_buffer_size(c.w, c.h), c.size) << c.w << " x " << c.h;
}

TEST(PyramidSizes, ElementCountUsesSinglePrecisionLevelCount)
{
    // The level count is the whole part of log2 of the smaller side, but at least one, as 1 x 1
    // shows. Halved sides are rounded: 7 becomes 4, not 3.
    struct Case { int32_t w, h; int64_t count; };
    const Case cases[] = {
        {8, 8, 84},            // 64 + 16 + 4: three levels, not two
        {1, 1, 1},
        {5, 3, 15},            // log2 3 = 1.58: one level
        {64, 64, 5460},        // six levels down to 2 x 2
        {4096, 4096, 22369620}, // twelve levels: (4^13 - 4) / 3
        {7, 100, 900},         // two levels: 700 + 4 x 50
        {0, 5, 0}, {5, -3, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pyramid_element_count(c.w, c.h), c.count) << c.w << " x " << c.h;
}

TEST(HistogramFloats, BinsClampedValuesAndAddsToCounts)
{
    // Five bins over [0, 4]: bin width 1, 4 falls exactly in the last bin.
    const float values[] = {0.0f, 4.0f, -3.0f, 10.0f, 2.5f, 0.999f, kNaN, kInf, -kInf, 1e30f, -1e30f};
    // Starting from ones shows that counts are added to the buffer rather than replacing its
    // contents.
    std::vector<int32_t> hist(5, 1);
    EXPECT_EQ(histogram_floats(std::size(values), 5, values, hist.data(), 0.0f, 4.0f), 1);
    // Bin 0 receives 0, -3, 0.999, NaN, -inf and -1e30; the last bin receives 4, 10, inf and 1e30.
    EXPECT_EQ(hist, (std::vector<int32_t>{1 + 6, 1, 1 + 1, 1, 1 + 4}));

    // A degenerate range counts nothing.
    for (const auto& [low, high] : {std::pair{2.0f, 2.0f}, std::pair{3.0f, 1.0f}, std::pair{kNaN, 1.0f}}) {
        std::vector<int32_t> h(5, 0);
        EXPECT_EQ(histogram_floats(std::size(values), 5, values, h.data(), low, high), -1);
        EXPECT_EQ(h, std::vector<int32_t>(5, 0));
    }
    int32_t none = 0;
    EXPECT_EQ(histogram_floats(std::size(values), 0, values, &none, 0.0f, 1.0f), -1);
    EXPECT_EQ(none, 0);
    // With no values to read, a null value pointer is accepted and the call still succeeds.
    EXPECT_EQ(histogram_floats(0, 5, nullptr, hist.data(), 0.0f, 1.0f), 1);

    // A single bin takes everything; a range so wide that its width overflows
    // to infinity still counts every value somewhere.
    int32_t one = 0;
    EXPECT_EQ(histogram_floats(std::size(values), 1, values, &one, 0.0f, 4.0f), 1);
    EXPECT_EQ(one, static_cast<int32_t>(std::size(values)));
    std::vector<int32_t> wide(3, 0);
    // The range of 6e38 exceeds the largest float, about 3.4e38. Only the total is checked, so the
    // split between bins is left open.
    EXPECT_EQ(histogram_floats(std::size(values), 3, values, wide.data(), -3e38f, 3e38f), 1);
    EXPECT_EQ(wide[0] + wide[1] + wide[2], static_cast<int32_t>(std::size(values)));
}

TEST(HistogramPercentileIndex, FirstBinExceedingTheThreshold)
{
    const int32_t flat[] = {1, 1, 1, 1};
    const int32_t late[] = {0, 0, 3, 1};
    // index is the first bin whose running count exceeds fraction x total, or the bin count if
    // none does. For flat at 0.5 the threshold is 2 and the counts run 1, 2, 3, giving 2. Negative
    // and NaN fractions act as 0: late then skips its two empty bins.
    struct Case { const int32_t* hist; uint64_t total; float fraction; int64_t index; };
    const Case cases[] = {
        {flat, 4, 0.5f, 2},  {flat, 4, 0.0f, 0},  {flat, 4, 1.0f, 4},  {flat, 4, 0.74f, 2},
        {late, 4, 0.0f, 2},  {late, 4, 0.8f, 3},  {late, 4, -1.0f, 2}, {late, 4, kNaN, 2},
        {late, 4, 1e30f, 4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(histogram_percentile_index(c.total, 4, c.hist, c.fraction), c.index) << "fraction " << c.fraction;
    EXPECT_EQ(histogram_percentile_index(4, 0, flat, 0.5f), 0);
}

} // namespace

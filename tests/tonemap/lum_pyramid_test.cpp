#include "tonemap/tonemap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

// The weight sums a constant level is scaled by, worked out from the weight
// table: one side missing 0.333 + 3 x 0.1667 + 2 x 0.08333333333333333,
// corner 0.444 + 2 x 0.222 + 0.111.
float side_of(float c)
{
    return static_cast<float>(0.333 * c + 0.1667 * (3.0 * c) + 0.08333333333333333 * (2.0 * c));
}
float corner_of(float c)
{
    return static_cast<float>(0.444 * c + 0.222 * (2.0 * c) + 0.111 * c);
}

enum class Kind { Interior, Side, Corner };

struct BorderCase {
    std::string name;
    int width, height;
    int wrap;
    std::vector<Kind> expected; // row-major over the coarse level
};

void PrintTo(const BorderCase& c, std::ostream* os)
{
    *os << c.name;
}

class LumReduceBorders : public ::testing::TestWithParam<BorderCase> {};

// A constant level keeps its value inside and is scaled by the border sums
// exactly where a side is missing: the top row and left column always, the
// bottom row and right column only for odd sides, and no column in wrap mode.
TEST_P(LumReduceBorders, ConstantLevelIsScaledByTheBorderSums)
{
    const BorderCase& c = GetParam();
    const float value = 3.0f;
    const int cw = c.width / 2 + c.width % 2, ch = c.height / 2 + c.height % 2;
    std::vector<float> buf(static_cast<size_t>(c.width * c.height + cw * ch), value);
    ASSERT_EQ(tv::lum_pyramid_reduce(c.width, c.height, cw, ch, tv::kLumBandWhole, c.wrap, 0,
                                     static_cast<uint64_t>(c.width * c.height), buf.data()),
              ch);
    ASSERT_EQ(c.expected.size(), static_cast<size_t>(cw * ch));
    for (int i = 0; i < cw * ch; ++i) {
        const float got = buf[static_cast<size_t>(c.width * c.height + i)];
        const Kind k = c.expected[static_cast<size_t>(i)];
        const float want = k == Kind::Interior ? value : (k == Kind::Side ? side_of(value) : corner_of(value));
        EXPECT_EQ(got, want) << "coarse sample " << i % cw << ", " << i / cw;
    }
}

constexpr Kind I = Kind::Interior, S = Kind::Side, C = Kind::Corner;

INSTANTIATE_TEST_SUITE_P(
    Table, LumReduceBorders,
    ::testing::Values(BorderCase{"FiveByFive", 5, 5, 0, {C, S, C, S, I, S, C, S, C}},
                      BorderCase{"FourByFour", 4, 4, 0, {C, S, S, I}},
                      BorderCase{"SixByFive", 6, 5, 0, {C, S, S, S, I, I, C, S, S}},
                      BorderCase{"FiveByFiveWrapped", 5, 5, 1, {S, S, S, I, I, I, S, S, S}},
                      BorderCase{"FourByFourWrapped", 4, 4, 1, {S, S, I, I}}),
    [](const ::testing::TestParamInfo<BorderCase>& p) { return p.param.name; });

// In wrap mode the left output column of an interior row takes the last
// source column as its west neighbour (weight 0.125); without wrap that
// sample does not reach column 0 at all.
TEST(LumReduce, WrapJoinsTheSeam)
{
    const int W = 6, H = 5;
    for (int wrap : {0, 1}) {
        std::vector<float> buf(static_cast<size_t>(W * H + 3 * 3), 0.0f);
        buf[static_cast<size_t>(2 * W + (W - 1))] = 1.0f; // row 2, last column
        tv::lum_pyramid_reduce(W, H, 3, 3, tv::kLumBandWhole, wrap, 0, W * H, buf.data());
        const float* out = buf.data() + W * H;
        EXPECT_EQ(out[1 * 3 + 0], wrap ? 0.125f : 0.0f) << "wrap " << wrap;
        EXPECT_EQ(out[1 * 3 + 2], 0.125f) << "the east neighbour of column 4 either way";
    }
}

// A single row (the last reduction of a power-of-two side) drops the missing
// rows and renormalises the binomial taps it has.
TEST(LumReduce, SingleRowRenormalisesItsTaps)
{
    std::vector<float> buf = {0.0f, 1.0f, 0.0f, 0.0f, 0.0f, -1.0f, -1.0f, -1.0f};
    ASSERT_EQ(tv::lum_pyramid_reduce(5, 1, 3, 1, tv::kLumBandWhole, 0, 0, 5, buf.data()), 1);
    EXPECT_FLOAT_EQ(buf[5], 1.0f / 3.0f); // (2 x 0 + 1 x 1) / 3
    EXPECT_FLOAT_EQ(buf[6], 0.25f);       // (1 + 2 x 0 + 0) / 4
    EXPECT_FLOAT_EQ(buf[7], 0.0f);        // (0 + 2 x 0) / 3

    std::vector<int16_t> col = {90, 90, 90, 90, 90, 0, 0, 0};
    ASSERT_EQ(tv::lum16_pyramid_reduce(1, 5, 1, 3, tv::kLumBandWhole, 0, 0, 5, col.data()), 3);
    EXPECT_EQ(col[5], 90);
    EXPECT_EQ(col[6], 90);
    EXPECT_EQ(col[7], 90);

    std::vector<float> one = {7.0f, 0.0f};
    tv::lum_pyramid_reduce(1, 1, 1, 1, tv::kLumBandWhole, 0, 0, 1, one.data());
    EXPECT_EQ(one[1], 7.0f);
}

// The 16-bit weights truncate each term: a flat 100 stays 100 inside and at a
// corner ((400 + 400 + 100) / 9) but becomes 33 + 50 + 16 = 99 along a side.
TEST(Lum16Reduce, TruncatedTermsOnAFlatLevel)
{
    std::vector<int16_t> buf(25 + 9, 100);
    tv::lum16_pyramid_reduce(5, 5, 3, 3, tv::kLumBandWhole, 0, 0, 25, buf.data());
    const int16_t want[9] = {100, 99, 100, 99, 100, 99, 100, 99, 100};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(buf[static_cast<size_t>(25 + i)], want[i]) << "sample " << i;
}

struct BandCase {
    std::string name;
    int width, height, threads, wrap;
};

void PrintTo(const BandCase& c, std::ostream* os)
{
    *os << c.name;
}

class LumBanded : public ::testing::TestWithParam<BandCase> {};

// Banded reductions (threaded, and band by band through the band kinds) give
// the very bits of the whole-level reduction, for even and odd heights.
TEST_P(LumBanded, BandsEqualTheWholeLevel)
{
    const BandCase& c = GetParam();
    const int cw = c.width / 2 + c.width % 2, ch = c.height / 2 + c.height % 2;
    const size_t n = static_cast<size_t>(c.width) * static_cast<size_t>(c.height);
    const size_t total = n + static_cast<size_t>(cw) * static_cast<size_t>(ch);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-8.0f, 8.0f);
    std::vector<float> whole(total, 0.0f);
    for (size_t i = 0; i < n; ++i)
        whole[i] = u(rng);
    std::vector<float> threaded = whole, byBand = whole;
    std::vector<int16_t> whole16(total), threaded16(total);
    for (size_t i = 0; i < n; ++i)
        whole16[i] = threaded16[i] = static_cast<int16_t>(whole[i] * 4000.0f);

    tv::lum_pyramid_reduce_parallel(c.width, c.height, cw, ch, c.wrap, 0, n, 1, whole.data());
    tv::lum_pyramid_reduce_parallel(c.width, c.height, cw, ch, c.wrap, 0, n, c.threads, threaded.data());
    const tv::LumReduceArgs args{c.width, c.height, cw, ch, c.wrap, 0, n, c.threads, byBand.data()};
    for (int t = 0; t < c.threads; ++t)
        tv::lum_pyramid_reduce_band(args, t, c.threads);
    tv::lum16_pyramid_reduce_parallel(c.width, c.height, cw, ch, c.wrap, 0, n, 1, whole16.data());
    tv::lum16_pyramid_reduce_parallel(c.width, c.height, cw, ch, c.wrap, 0, n, c.threads, threaded16.data());

    EXPECT_EQ(std::memcmp(whole.data() + n, threaded.data() + n, (total - n) * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(whole.data() + n, byBand.data() + n, (total - n) * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(whole16.data() + n, threaded16.data() + n, (total - n) * sizeof(int16_t)), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, LumBanded,
                         ::testing::Values(BandCase{"Square1000EightThreads", 1000, 1000, 8, 0},
                                           BandCase{"OddHeightSevenThreads", 999, 1001, 7, 0},
                                           BandCase{"WrappedOddHeight", 1000, 801, 5, 1}),
                         [](const ::testing::TestParamInfo<BandCase>& p) { return p.param.name; });

// The interior of a float reduction takes AVX-512 and AVX2 where the
// processor has them; the baseline instructions give the very bits (samples
// of either sign from 2^-30 to 2^30), for widths that leave none, some or
// all of a row's interior to the four-wide and the baseline kernels.
TEST(LumReduce, WideAndBaselineInstructionsAgree)
{
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
    std::uniform_int_distribution<int> exponent(-30, 30);
    for (const int width : {5, 9, 10, 17, 35, 43, 1001, 1024}) {
        const int height = 301;
        const int cw = width / 2 + width % 2, ch = height / 2 + height % 2;
        const size_t n = static_cast<size_t>(width) * height;
        std::vector<float> wide(n + static_cast<size_t>(cw) * ch, 0.0f);
        for (size_t i = 0; i < n; ++i)
            wide[i] = std::ldexp(mantissa(rng), exponent(rng)) * (i % 3 == 0 ? -1.0f : 1.0f);
        std::vector<float> baseline = wide;
        const bool hasWide = tv::lum_rows_allow_wide_path(true);
        tv::lum_pyramid_reduce_parallel(width, height, cw, ch, 0, 0, n, 1, wide.data());
        tv::lum_rows_allow_wide_path(false);
        tv::lum_pyramid_reduce_parallel(width, height, cw, ch, 0, 0, n, 1, baseline.data());
        tv::lum_rows_allow_wide_path(true);
        if (!hasWide)
            GTEST_SKIP() << "this processor has no AVX2: both reductions took the baseline path";
        EXPECT_EQ(std::memcmp(wide.data() + n, baseline.data() + n, (wide.size() - n) * sizeof(float)), 0)
            << "width " << width;
    }
}

// Expansion by hand: a 2 x 2 level to 4 x 4 repeats the last row and column
// (or, in wrap mode, averages the last column with the first).
TEST(LumExpand, BilinearWithRepeatedOrWrappedEdges)
{
    const float a = 1, b = 2, c = 4, d = 8;
    const float coarse[4] = {a, b, c, d};
    float out[16];
    ASSERT_EQ(tv::lum_pyramid_expand(4, 4, 2, 2, 0, coarse, out), 4);
    const float want[16] = {a,           (a + b) / 2, b,           b,           (a + c) / 2, (a + b + c + d) / 4,
                            (b + d) / 2, (b + d) / 2, c,           (c + d) / 2, d,           d,
                            c,           (c + d) / 2, d,           d};
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(out[i], want[i]) << "sample " << i;

    tv::lum_pyramid_expand(4, 4, 2, 2, 1, coarse, out);
    EXPECT_EQ(out[3], (b + a) / 2);
    EXPECT_EQ(out[7], (b + a + d + c) / 4);

    const float row[2] = {5, 9};
    float three[6];
    tv::lum_pyramid_expand(3, 2, 2, 1, 0, row, three);
    for (int j = 0; j < 3; ++j)
        EXPECT_EQ(three[j], three[3 + j]) << "a single coarse row fills both fine rows";
}

// detail + expansion of the coarse level gives the fine level back (the
// collapse of one level); the 16-bit form scales and clamps to +-32767.
TEST(LumDetail, CollapseRoundTripAndClampedSixteenBitForm)
{
    const int W = 37, H = 22, cw = 19, ch = 11;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-5.0f, 5.0f);
    std::vector<float> pyr(static_cast<size_t>(W * H + cw * ch));
    for (int i = 0; i < W * H; ++i)
        pyr[static_cast<size_t>(i)] = u(rng);
    for (int wrap : {0, 1}) {
        tv::lum_pyramid_reduce_parallel(W, H, cw, ch, wrap, 0, W * H, 1, pyr.data());
        const float* fine = pyr.data();
        const float* coarse = pyr.data() + W * H;
        std::vector<float> detail(static_cast<size_t>(W * H)), expanded(static_cast<size_t>(W * H));
        ASSERT_EQ(tv::lum_pyramid_detail(W, H, cw, ch, tv::kLumDetailFloat, wrap, 1.0f, coarse, fine, detail.data()), H);
        tv::lum_pyramid_expand(W, H, cw, ch, wrap, coarse, expanded.data());
        for (int i = 0; i < W * H; ++i)
            ASSERT_NEAR(detail[static_cast<size_t>(i)] + expanded[static_cast<size_t>(i)], fine[i], 1e-5f) << i;

        std::vector<int16_t> d16(static_cast<size_t>(W * H));
        tv::lum_pyramid_detail(W, H, cw, ch, tv::kLumDetailInt16, wrap, 1e12f, coarse, fine, d16.data());
        for (int i = 0; i < W * H; ++i) {
            const float diff = detail[static_cast<size_t>(i)];
            const int16_t want = diff > 0.0f ? 32767 : (diff < 0.0f ? -32767 : 0);
            ASSERT_EQ(d16[static_cast<size_t>(i)], want) << i;
        }
    }
}

TEST(LumPyramid, TopAndLayout)
{
    EXPECT_EQ(tv::lum_pyramid_top(512, 700), 9);
    EXPECT_EQ(tv::lum_pyramid_top(1000, 683), 9);
    EXPECT_EQ(tv::lum_pyramid_top(8, 8), 3);
    EXPECT_EQ(tv::lum_pyramid_top(1, 40), 0);
    const tv::LumPyramidLayout l = tv::lum_pyramid_layout(900, 683, 11);
    const int32_t sides[11] = {683, 342, 171, 86, 43, 22, 11, 6, 3, 2, 1};
    for (int k = 0; k < 11; ++k)
        EXPECT_EQ(l.height[k], sides[k]) << "level " << k;
    EXPECT_EQ(l.offset[1], 900u * 683u);
    // 5 x 5: 25 + 9 + 4 + 1 floats.
    EXPECT_EQ(tv::lum_pyramid_layout(5, 5, 4).total, 39u);
}

TEST(LumPyramid, RefusesBadArguments)
{
    float buf[16] = {};
    EXPECT_EQ(tv::lum_pyramid_reduce(4, 4, 3, 2, tv::kLumBandWhole, 0, 0, 0, buf), -1); // 3 is not 4/2
    EXPECT_EQ(tv::lum_pyramid_reduce(4, 4, 2, 2, 7, 0, 0, 0, buf), -1);
    EXPECT_EQ(tv::lum_pyramid_reduce(4, 4, 2, 2, tv::kLumBandWhole, 0, 0, 0, nullptr), -1);
    EXPECT_EQ(tv::lum_pyramid_detail(4, 4, 2, 2, 12, 0, 1.0f, buf, buf, buf), -1);
    EXPECT_EQ(tv::lum_pyramid_expand(4, 4, 3, 2, 0, buf, buf), -1);
}

} // namespace

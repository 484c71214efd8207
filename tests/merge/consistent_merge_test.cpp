#include "merge/merge.h"

#include "kit/kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace tv;

namespace {

struct Consistent {
    int32_t code = 0;
    std::vector<uint8_t> rgbe;
    std::array<float, 3> stats{};
    std::vector<float> exposures;
    std::vector<float> curve;
};

// testByte: the output's first byte on entry (0 off, 2 threshold 0.8, other 1.0).
Consistent merge_consistent(const std::vector<uint8_t>& stack, int n, int w, int h, int bits,
                            std::vector<float> exposures, uint8_t testByte, int planeSwitch = 1,
                            float scale = 1.0f, int spp = 3)
{
    Consistent r;
    r.rgbe.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, 0xA5);
    if (!r.rgbe.empty())
        r.rgbe[0] = testByte;
    r.curve.assign(static_cast<size_t>(1) << bits, 0.0f);
    r.stats = {-7.0f, -7.0f, -7.0f};
    r.code = tv::merge_exposures_consistent(planeSwitch, n, w, h, spp, bits, scale, 0, r.curve.data(),
                                            exposures.data(), stack.data(), r.stats.data(), r.rgbe.data());
    r.exposures = exposures;
    return r;
}

std::vector<uint8_t> grey_stack(const std::vector<int>& grey, int w, int h)
{
    std::vector<uint8_t> s;
    for (int g : grey)
        s.insert(s.end(), static_cast<size_t>(w) * static_cast<size_t>(h) * 3, static_cast<uint8_t>(g));
    return s;
}

std::array<uint8_t, 4> raw_pixel(const std::vector<uint8_t>& rgbe, int w, int x, int y)
{
    const size_t row = static_cast<size_t>(y) * static_cast<size_t>(4 * w);
    return {rgbe[row + static_cast<size_t>(x)], rgbe[row + static_cast<size_t>(w + x)],
            rgbe[row + static_cast<size_t>(2 * w + x)], rgbe[row + static_cast<size_t>(3 * w + x)]};
}

std::array<uint8_t, 4> bytes_of(RgbeBytes p) { return {p.r, p.g, p.b, p.e}; }

TEST(ExpectedStepTable, KnotsAndTheEmptyTop)
{
    std::vector<float> e(65536, -1.0f);
    EXPECT_EQ(tv::fill_expected_step_table(e.data()), 13);
    EXPECT_FLOAT_EQ(e[0], 0.4f);
    EXPECT_FLOAT_EQ(e[10240], 0.5f);
    EXPECT_FLOAT_EQ(e[20480], 1.0f);
    EXPECT_FLOAT_EQ(e[28160], 1.333f);
    EXPECT_FLOAT_EQ(e[5120], 0.45f);                  // halfway up the first segment
    EXPECT_NEAR(e[24096], 1.1 + 1056.0 * 0.15 / 2560.0, 1e-6);
    for (int j = 51200; j <= 65280; ++j)
        ASSERT_EQ(e[static_cast<size_t>(j)], 0.0f) << j;
    for (int j = 65281; j < 65536; ++j)              // left as the caller had them
        ASSERT_EQ(e[static_cast<size_t>(j)], -1.0f) << j;
}

// Two uniform grey photos one stop apart (exposures 1 and 2). A grey code g
// has luminance index 256 g. The pair disagrees by D/n = d^2 H/2 with
// d = E[(j1 + j2)/2] - (j2 - j1)/8192 (worked out by hand from the tables):
// 78 -> 110 is one stop as expected (0.011), 44 -> 126 is 0.900, and the
// swapped pair 110 -> 78 (the brighter photo darker) is about 2.
struct ConsistencyCase {
    const char* name;
    int darker;  // grey of the photo with exposure 1
    int brighter; // grey of the photo with exposure 2
    uint8_t testByte;
    bool averaged;
};

void PrintTo(const ConsistencyCase& c, std::ostream* os) { *os << c.name; }

class ConsistencyTest : public ::testing::TestWithParam<ConsistencyCase> {};

TEST_P(ConsistencyTest, FallsBackToThePlainAverageOnlyWhereThePairDisagrees)
{
    const ConsistencyCase& c = GetParam();
    const int w = 4, h = 3;
    const auto stack = grey_stack({c.darker, c.brighter}, w, h);
    const Consistent on = merge_consistent(stack, 2, w, h, 8, {1.0f, 2.0f}, c.testByte);
    const Consistent off = merge_consistent(stack, 2, w, h, 8, {1.0f, 2.0f}, 0);
    ASSERT_EQ(on.code, h);
    ASSERT_EQ(off.code, h);
    // The plain average of both photos, in index order, over n.
    const float f0 = on.exposures[0], f1 = on.exposures[1];
    float avg = 0.0f;
    avg += f0 * on.curve[static_cast<size_t>(c.darker)];
    avg += f1 * on.curve[static_cast<size_t>(c.brighter)];
    avg /= 2.0f;
    const auto average = bytes_of(rgbe_encode_split(avg, avg, avg));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (c.averaged)
                EXPECT_EQ(raw_pixel(on.rgbe, w, x, y), average) << x << "," << y;
            else
                EXPECT_EQ(raw_pixel(on.rgbe, w, x, y), raw_pixel(off.rgbe, w, x, y)) << x << "," << y;
        }
    EXPECT_NE(raw_pixel(off.rgbe, w, 0, 0), average) << "the case cannot tell the two apart";
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, ConsistencyTest,
    ::testing::Values(ConsistencyCase{"OneStopAsExpected", 78, 110, 1, false},
                      ConsistencyCase{"SwappedPhotos", 110, 78, 1, true},
                      ConsistencyCase{"SwappedButTestOff", 110, 78, 0, false},
                      ConsistencyCase{"NearlyOneAtThreshold08", 44, 126, 2, true},
                      ConsistencyCase{"NearlyOneAtThreshold10", 44, 126, 7, false}),
    [](const ::testing::TestParamInfo<ConsistencyCase>& i) { return std::string(i.param.name); });

// Exposures are scaled so that the median photo's becomes twice the scale,
// then replaced by their reciprocals.
TEST(ConsistentMerge, ExposuresAreScaledToTheMedianAndComeBackAsFactors)
{
    const auto stack = grey_stack({60, 90, 120}, 2, 2);
    const Consistent one = merge_consistent(stack, 3, 2, 2, 8, {1.0f, 2.0f, 4.0f}, 0, 1, 1.0f);
    ASSERT_EQ(one.code, 2);
    EXPECT_EQ(one.exposures, (std::vector<float>{1.0f, 0.5f, 0.25f}));
    const Consistent half = merge_consistent(stack, 3, 2, 2, 8, {4.0f, 1.0f, 2.0f}, 0, 1, 0.5f);
    EXPECT_EQ(half.exposures, (std::vector<float>{0.5f, 2.0f, 1.0f}));
}

// With the test off and exposures 1, 2, 4 (unchanged by the scaling) the
// merge is the plain exposure merge wherever its own rules do not differ:
// no photo nearly black, no index on the weight break, not clipped
// everywhere. Values agree to a rounding of the last mantissa step.
TEST(ConsistentMerge, WithTheTestOffItIsThePlainMergeAwayFromItsOwnRules)
{
    const tvkit::Scene scene = tvkit::make_scene(96, 64);
    const std::vector<float> exposures = {1.0f, 2.0f, 4.0f};
    const auto photos = tvkit::render_bracket(scene, exposures, {});
    const auto stack = tvkit::pack_photos(photos);
    const int w = scene.width, h = scene.height;
    const Consistent mine = merge_consistent(stack, 3, w, h, 8, exposures, 0);
    ASSERT_EQ(mine.code, h);
    std::vector<uint8_t> plain(static_cast<size_t>(w * h * 4));
    std::vector<float> curve(256), given = exposures;
    float stats[3];
    ASSERT_EQ(merge_exposures_rgbe(nullptr, 0, 3, w, h, 3, -1.0f, 8, 0, curve.data(), given.data(), stack.data(),
                                   stats, plain.data()),
              h);
    int compared = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            bool usable = true;
            bool clippedEverywhere = true;
            for (const auto& p : photos) {
                const uint32_t j = 54 * p.sample(x, y, 0) + 183 * p.sample(x, y, 1) + 19 * p.sample(x, y, 2);
                usable = usable && j > 1279 && j != 32769;
                clippedEverywhere = clippedEverywhere && j > 60160;
            }
            if (!usable || clippedEverywhere)
                continue;
            const auto a = raw_pixel(mine.rgbe, w, x, y);
            const auto b = raw_pixel(plain, w, x, y);
            ASSERT_EQ(a[3], b[3]) << x << "," << y;
            for (int c = 0; c < 3; ++c)
                ASSERT_LE(std::abs(a[static_cast<size_t>(c)] - b[static_cast<size_t>(c)]), 1) << x << "," << y;
            ++compared;
        }
    EXPECT_GT(compared, w * h / 3);
}

// A brighter photo that is nearly black (index at most 1279) drops what the
// darker photos brought: the pixel is what that photo alone gives.
TEST(ConsistentMerge, NearlyBlackBrighterPhotoDropsTheDarkerOnes)
{
    const auto both = grey_stack({3, 4}, 2, 1); // indices 768 and 1024
    const Consistent r = merge_consistent(both, 2, 2, 1, 8, {1.0f, 2.0f}, 0);
    const auto alone = grey_stack({4}, 2, 1);
    const Consistent single = merge_consistent(alone, 1, 2, 1, 8, {2.0f}, 0);
    ASSERT_EQ(r.code, 1);
    // Both merges give that photo factor 1/2 (exposures 1, 2 scale to
    // themselves, and so does a lone 2).
    EXPECT_FLOAT_EQ(r.exposures[1], 0.5f);
    EXPECT_FLOAT_EQ(single.exposures[0], 0.5f);
    EXPECT_EQ(raw_pixel(r.rgbe, 2, 0, 0), raw_pixel(single.rgbe, 2, 0, 0));
}

// Plane order, the marker and the post-pass: a red pixel lands in the first
// plane (RGB) or the third (BGR); a pixel white in every photo is the marker
// with the post-pass skipped and a grey of the largest Y after it; a pixel
// black in every photo becomes a grey of the smallest Y.
TEST(ConsistentMerge, PlaneOrderMarkerAndPostPass)
{
    const int w = 3, h = 1;
    std::vector<uint8_t> stack = grey_stack({0, 0}, w, h);
    for (int k = 0; k < 2; ++k) {
        uint8_t* p = stack.data() + static_cast<size_t>(k * w * h * 3);
        p[0] = 200, p[1] = 40, p[2] = 40;                 // pixel 0: red
        p[3] = p[4] = p[5] = 255;                         // pixel 1: white
    }                                                     // pixel 2: black
    const Consistent rgb = merge_consistent(stack, 2, w, h, 8, {1.0f, 2.0f}, 0, 2);
    const Consistent bgr = merge_consistent(stack, 2, w, h, 8, {1.0f, 2.0f}, 0, 0);
    const auto red = raw_pixel(rgb.rgbe, w, 0, 0);
    EXPECT_GT(red[0], red[2]);
    const auto swapped = raw_pixel(bgr.rgbe, w, 0, 0);
    EXPECT_EQ(swapped[0], red[2]);
    EXPECT_EQ(swapped[2], red[0]);
    EXPECT_EQ(swapped[1], red[1]);
    EXPECT_EQ(raw_pixel(rgb.rgbe, w, 1, 0), (std::array<uint8_t, 4>{255, 255, 255, 255}));
    EXPECT_EQ(raw_pixel(rgb.rgbe, w, 2, 0), (std::array<uint8_t, 4>{0, 0, 0, 0}));
    // Statistics: the red pixel is the only counted one.
    EXPECT_FLOAT_EQ(bgr.stats[0], bgr.stats[1]);
    const float y = bgr.stats[1] / 256.0f;
    EXPECT_EQ(raw_pixel(bgr.rgbe, w, 1, 0), bytes_of(rgbe_encode_pixel(y, y, y)));
    EXPECT_EQ(raw_pixel(bgr.rgbe, w, 2, 0), bytes_of(rgbe_encode_pixel(y, y, y)));
}

// Every pixel clipped or black: no real luminance, so the black pixels stay
// black instead of taking the minimum's start value (the black pixel counts
// in the mean as 0). With every pixel clipped nothing counts and the mean is
// not written.
TEST(ConsistentMerge, NothingToMeasureLeavesBlackBlack)
{
    const int w = 2, h = 1;
    std::vector<uint8_t> stack = grey_stack({0, 0}, w, h);
    stack[0] = stack[1] = stack[2] = 255;
    stack[6] = stack[7] = stack[8] = 255;
    const Consistent r = merge_consistent(stack, 2, w, h, 8, {1.0f, 2.0f}, 0);
    ASSERT_EQ(r.code, 1);
    EXPECT_EQ(raw_pixel(r.rgbe, w, 1, 0), (std::array<uint8_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(r.stats[2], 0.0f);
    const Consistent white = merge_consistent(grey_stack({255, 255}, 1, 1), 2, 1, 1, 8, {1.0f, 2.0f}, 0);
    EXPECT_EQ(white.stats[2], -7.0f);
}

struct RefusalCase {
    const char* name;
    int n, w, h, spp, bits;
    std::vector<float> exposures;
    float scale;
    int32_t code;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ConsistentRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ConsistentRefusal, WritesNothing)
{
    const RefusalCase& c = GetParam();
    const std::vector<uint8_t> stack(512, 100);
    std::vector<uint8_t> out(64, 0x5A);
    std::vector<float> curve(65536, -3.0f), exposures = c.exposures;
    float stats[3] = {-7.0f, -7.0f, -7.0f};
    EXPECT_EQ(tv::merge_exposures_consistent(1, c.n, c.w, c.h, c.spp, c.bits, c.scale, 0, curve.data(),
                                             exposures.data(), stack.data(), stats, out.data()),
              c.code);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0x5A; }));
    EXPECT_TRUE(std::all_of(curve.begin(), curve.end(), [](float v) { return v == -3.0f; }));
    EXPECT_EQ(std::memcmp(exposures.data(), c.exposures.data(), exposures.size() * sizeof(float)), 0); // NaN too
    EXPECT_EQ(stats[0], -7.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsistentRefusal,
    ::testing::Values(RefusalCase{"NoPhotos", 0, 2, 2, 3, 8, {1.0f}, 1.0f, -1},
                      RefusalCase{"TwoSamples", 1, 2, 2, 2, 8, {1.0f}, 1.0f, -1},
                      RefusalCase{"ZeroExposure", 2, 2, 2, 3, 8, {1.0f, 0.0f}, 1.0f, -1},
                      RefusalCase{"NaNExposure", 2, 2, 2, 3, 8, {1.0f, NAN}, 1.0f, -1},
                      RefusalCase{"ZeroScale", 2, 2, 2, 3, 8, {1.0f, 2.0f}, 0.0f, -1},
                      RefusalCase{"TwelveBits", 1, 2, 2, 3, 12, {1.0f}, 1.0f, -2},
                      RefusalCase{"NoRows", 1, 2, 0, 3, 8, {1.0f}, 1.0f, 0}),
    [](const ::testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

// Grey photos (one sample a pixel) read their one sample as R, G and B.
TEST(ConsistentMerge, OneSampleAPixelIsGrey)
{
    const std::vector<uint8_t> grey = {90, 90, 90, 90, 120, 120, 120, 120};
    const std::vector<uint8_t> rgb = grey_stack({90, 120}, 2, 2);
    const Consistent a = merge_consistent(grey, 2, 2, 2, 8, {1.0f, 2.0f}, 1, 1, 1.0f, 1);
    const Consistent b = merge_consistent(rgb, 2, 2, 2, 8, {1.0f, 2.0f}, 1, 1, 1.0f, 3);
    ASSERT_EQ(a.code, 2);
    EXPECT_EQ(a.rgbe, b.rgbe);
}

} // namespace

#include "merge/merge.h"

#include "kit/kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace {

using tv::noise_model;
using tv::NoiseThresholds;

struct Image8 {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;

    uint8_t& at(int x, int y, int c) { return rgb[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3 + static_cast<size_t>(c)]; }
};

// A horizontal grey ramp from `left` to `right` with seeded Gaussian noise of
// sigma codes on every sample, rounded and clamped.
Image8 noisy_ramp(int w, int h, float left, float right, float sigma, uint32_t seed = 3)
{
    Image8 im{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * static_cast<size_t>(h) * 3)};
    tvkit::GaussianNoise noise(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                const double v = left + (right - left) * x / (w - 1) + sigma * noise.next();
                im.at(x, y, c) = static_cast<uint8_t>(std::clamp<long>(std::lround(v), 0, 255));
            }
    return im;
}

noise_model defaults()
{
    noise_model m{};
    EXPECT_EQ(tv::init_noise_model(&m), 1);
    return m;
}

struct Estimate {
    int32_t code = 0;
    noise_model model{};
};

Estimate estimate(const Image8& im, float entryLevel = tv::kDefaultNoiseLevel)
{
    Estimate e;
    e.model = defaults();
    e.model.noise_level = entryLevel;
    std::vector<uint8_t> scratch(8 * static_cast<size_t>(im.width / 32 + 1) * static_cast<size_t>(im.height / 32 + 1) + 4);
    e.code = tv::estimate_noise_model(im.width, im.height, im.width * 3, &e.model, scratch.data(), im.rgb.data());
    return e;
}

bool same_bytes(const noise_model& a, const noise_model& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The defaults, and the values the passes read from them, worked by hand.
TEST(PhotoNoiseModel, DefaultsAndTheirThresholds)
{
    const noise_model m = defaults();
    EXPECT_EQ(m.noise_level, 46.4801f);
    EXPECT_EQ(m.source_chroma_share, -0.204229f);
    EXPECT_EQ(m.luma_fade_width, 137.96f);
    EXPECT_EQ(m.reserved, 1.0f);

    NoiseThresholds t{};
    tv::noise_model_to_thresholds(&m, &t);
    EXPECT_FLOAT_EQ(t.smooth_width[0], 69.72015f); // 1.5 x 46.4801
    EXPECT_FLOAT_EQ(t.smooth_width[1], 34.860075f);
    EXPECT_FLOAT_EQ(t.smooth_width[2], 17.4300375f);
    EXPECT_FLOAT_EQ(t.smooth_width[3], 8.71501875f);
    EXPECT_FLOAT_EQ(t.detail_gain[0], 0.025f);
    for (int l = 1; l < 4; ++l) {
        EXPECT_FLOAT_EQ(t.detail_gain[l], 0.05f);
        EXPECT_EQ(t.blend_gain[l], 1.0f);
    }
    EXPECT_FLOAT_EQ(t.chroma_detail_gain, 0.025f);
    EXPECT_FLOAT_EQ(t.bright_attenuation, 0.8f);
    EXPECT_FLOAT_EQ(t.denoised_luma_share, 0.7f);
    EXPECT_FLOAT_EQ(t.denoised_chroma_weight, 1.204229f);
    EXPECT_EQ(t.fade_start, 100.0f);
    EXPECT_FLOAT_EQ(t.fade_end, 237.96f);
    EXPECT_FLOAT_EQ(t.fade_slope, -1.0f / 137.96f);
    EXPECT_FLOAT_EQ(t.fade_offset, 1.0f + 100.0f / 137.96f);
    // The ramp meets 1 at the start and 0 at the end.
    EXPECT_NEAR(t.fade_offset + t.fade_slope * t.fade_start, 1.0f, 1e-6f);
    EXPECT_NEAR(t.fade_offset + t.fade_slope * t.fade_end, 0.0f, 1e-6f);
}

// Limits of the derivation: a level of 0 uses the tiny base, the white share
// is limited so a white pixel keeps a hundredth of the width.
TEST(PhotoNoiseModel, ThresholdLimits)
{
    noise_model m = defaults();
    m.noise_level = 0.0f;
    m.white_threshold_share = -1.0f;
    NoiseThresholds t{};
    tv::noise_model_to_thresholds(&m, &t);
    EXPECT_FLOAT_EQ(t.smooth_width[0], 0.000015f);
    EXPECT_FLOAT_EQ(t.bright_attenuation, 0.99f);
    m.white_threshold_share = 2.0f;
    tv::noise_model_to_thresholds(&m, &t);
    EXPECT_EQ(t.bright_attenuation, 0.0f);
}

// The measured level grows with the noise and never falls below 15; the
// fields it decides follow their formulas.
TEST(PhotoNoiseModel, LevelGrowsWithNoiseAndDecidesTheFadeAndChroma)
{
    float previous = 0.0f;
    for (float sigma : {0.0f, 2.0f, 5.0f, 10.0f}) {
        SCOPED_TRACE(sigma);
        const Estimate e = estimate(noisy_ramp(256, 192, 30.0f, 200.0f, sigma));
        ASSERT_GT(e.code, 0);
        const float level = e.model.noise_level;
        EXPECT_GE(level, 15.0f);
        EXPECT_GT(level, previous);
        EXPECT_EQ(e.code, static_cast<int32_t>(level));
        EXPECT_NEAR(e.model.source_chroma_share, std::clamp(-level / 350.0f - 1.0f / 14.0f, -0.5f, 0.0f), 1e-6f);
        EXPECT_EQ(e.model.luma_fade_start, 100.0f);
        EXPECT_FLOAT_EQ(e.model.luma_fade_width, std::min(2.0f * level + 45.0f, 155.0f));
        // The estimate writes only its four fields.
        noise_model rest = e.model;
        const noise_model d = defaults();
        rest.noise_level = d.noise_level;
        rest.source_chroma_share = d.source_chroma_share;
        rest.luma_fade_start = d.luma_fade_start;
        rest.luma_fade_width = d.luma_fade_width;
        EXPECT_TRUE(same_bytes(rest, d));
        previous = level;
    }
}

// A clean ramp measures the floor, 15, which gives a chroma share of about
// -0.114 and a fade 75 wide; strong noise reaches the limits -0.5 and 155.
TEST(PhotoNoiseModel, FloorAndCeilingOfTheDerivedFields)
{
    const Estimate clean = estimate(noisy_ramp(256, 192, 30.0f, 200.0f, 0.0f));
    ASSERT_EQ(clean.code, 15);
    EXPECT_EQ(clean.model.noise_level, 15.0f);
    EXPECT_NEAR(clean.model.source_chroma_share, -0.1142857f, 1e-6f);
    EXPECT_EQ(clean.model.luma_fade_width, 75.0f);

    const Estimate loud = estimate(noisy_ramp(256, 192, 30.0f, 200.0f, 10.0f));
    ASSERT_GE(loud.model.noise_level, 150.0f);
    EXPECT_EQ(loud.model.source_chroma_share, -0.5f);
    EXPECT_EQ(loud.model.luma_fade_width, 155.0f);
}

// A noise_level of 0.5..1.5 on entry scales the measured level by
// 2^(2s - 2); anything else on entry is simply replaced.
TEST(PhotoNoiseModel, StrengthFactorOnEntry)
{
    const Image8 im = noisy_ramp(256, 192, 30.0f, 200.0f, 3.0f);
    const float base = estimate(im).model.noise_level;
    EXPECT_EQ(estimate(im, 1.0f).model.noise_level, base);
    EXPECT_FLOAT_EQ(estimate(im, 1.5f).model.noise_level, 2.0f * base);
    EXPECT_FLOAT_EQ(estimate(im, 0.5f).model.noise_level, 0.5f * base);
    EXPECT_EQ(estimate(im, 1.6f).model.noise_level, base);
    EXPECT_EQ(estimate(im, 0.49f).model.noise_level, base);
}

struct RefusalCase {
    const char* name;
    Image8 image;
    int32_t code;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class EstimateRefusals : public ::testing::TestWithParam<RefusalCase> {};

// Every refusal leaves the model exactly as it was.
TEST_P(EstimateRefusals, CodeAndModelUntouched)
{
    const RefusalCase& c = GetParam();
    noise_model m = defaults();
    m.noise_level = 1.25f;
    const noise_model before = m;
    std::vector<uint8_t> scratch(1 << 16, 0xA5);
    EXPECT_EQ(tv::estimate_noise_model(c.image.width, c.image.height, c.image.width * 3, &m, scratch.data(),
                                       c.image.rgb.data()),
              c.code);
    EXPECT_TRUE(same_bytes(m, before));
}

Image8 uniform(int w, int h, uint8_t v)
{
    return Image8{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * static_cast<size_t>(h) * 3, v)};
}

// Noise on two rows of blocks side by side, every block the same mean.
Image8 equal_means()
{
    Image8 im = noisy_ramp(128, 64, 120.0f, 120.0f, 0.0f);
    for (int y = 0; y < im.height; ++y)
        for (int x = 0; x < im.width; ++x)
            for (int c = 0; c < 3; ++c)
                im.at(x, y, c) = static_cast<uint8_t>(120 + ((x + y + c) % 2 == 0 ? 2 : -2));
    return im;
}

INSTANTIATE_TEST_SUITE_P(
    PhotoNoiseModel, EstimateRefusals,
    ::testing::Values(RefusalCase{"NarrowerThanABlock", noisy_ramp(31, 64, 30.0f, 200.0f, 4.0f), -2},
                      RefusalCase{"LowerThanABlock", noisy_ramp(64, 31, 30.0f, 200.0f, 4.0f), -2},
                      RefusalCase{"Uniform", uniform(96, 96, 128), -2},
                      RefusalCase{"NearlyBlackNoise", noisy_ramp(96, 96, 1.0f, 1.0f, 1.0f), -2},
                      RefusalCase{"NearlyWhiteNoise", noisy_ramp(96, 96, 254.0f, 254.0f, 1.0f), -2},
                      RefusalCase{"EveryBlockTheSameMean", equal_means(), -3}),
    [](const ::testing::TestParamInfo<RefusalCase>& p) { return std::string(p.param.name); });

TEST(PhotoNoiseModel, BadArguments)
{
    noise_model m = defaults();
    const Image8 im = noisy_ramp(64, 64, 30.0f, 200.0f, 4.0f);
    std::vector<uint8_t> scratch(1024);
    EXPECT_EQ(tv::estimate_noise_model(64, 64, 64 * 3, nullptr, scratch.data(), im.rgb.data()), -1);
    EXPECT_EQ(tv::estimate_noise_model(64, 64, 64 * 3, &m, nullptr, im.rgb.data()), -1);
    EXPECT_EQ(tv::estimate_noise_model(64, 64, 64 * 3, &m, scratch.data(), nullptr), -1);
    EXPECT_EQ(tv::estimate_noise_model(64, 64, 64 * 3 - 1, &m, scratch.data(), im.rgb.data()), -1);
    EXPECT_EQ(tv::init_noise_model(nullptr), -1);
}

// Worked by hand: columns 0..15 at 100 and 16..31 at 110, every row and
// channel. Only the middle vertical seam differs: 32 rows x 3 channels x 10 =
// 960 over 576 pairs, scaled by 5766/576.
TEST(PhotoNoiseModel, SeamDifferenceOfAStep)
{
    Image8 im = uniform(32, 32, 100);
    for (int y = 0; y < 32; ++y)
        for (int x = 16; x < 32; ++x)
            for (int c = 0; c < 3; ++c)
                im.at(x, y, c) = 110;
    EXPECT_FLOAT_EQ(tv::block_seam_difference(96, 32, 0, im.rgb.data()), 960.0f * 5766.0f / 576.0f);

    // A pair with a sample outside 2..253 is skipped and the rest rescaled:
    // clipping one pixel of the stepped seam loses three of its pairs.
    im.at(16, 5, 0) = 255;
    im.at(16, 5, 1) = 255;
    im.at(16, 5, 2) = 255;
    EXPECT_FLOAT_EQ(tv::block_seam_difference(96, 32, 0, im.rgb.data()), 930.0f * 5766.0f / 573.0f);

    // Every pair skipped: no measure.
    EXPECT_EQ(tv::block_seam_difference(96, 32, 0, uniform(32, 32, 255).rgb.data()), -1.0f);
    EXPECT_EQ(tv::block_seam_difference(96, 3, 0, im.rgb.data()), -1.0f);
}

// A block whose seam samples are all clipped but whose first measure and mean
// qualify it is chosen and has no seam measure: it is left out, and the level
// comes from the other block instead of from a division by zero.
TEST(PhotoNoiseModel, ChosenBlockWithoutSeamMeasureIsLeftOut)
{
    Image8 im = noisy_ramp(64, 32, 60.0f, 60.0f, 4.0f); // block 0: dark noise
    // Block 1: white on the seam lines (columns and rows 7|8, 15|16, 23|24),
    // which also clips every sample pixel but (0, 0); that one differs from
    // its right neighbour, so the block has a first measure and a mean of 245.
    auto onSeam = [](int v) { return v % 8 == 7 || (v % 8 == 0 && v != 0); };
    for (int y = 0; y < 32; ++y)
        for (int x = 32; x < 64; ++x) {
            const int bx = x - 32;
            for (int c = 0; c < 3; ++c)
                im.at(x, y, c) = onSeam(bx) || onSeam(y) ? 255 : (bx == 1 && y == 0 ? 120 : 100);
        }
    const Estimate e = estimate(im);
    ASSERT_GT(e.code, 0);
    ASSERT_TRUE(std::isfinite(e.model.noise_level));

    // The level of the dark block alone, by the formula.
    int totals[3] = {0, 0, 0}; // of the 16 samples, as the estimate takes them
    for (int y = 0; y < 32; y += 8)
        for (int x = 0; x < 32; x += 8)
            for (int c = 0; c < 3; ++c)
                totals[c] += im.at(x, y, c);
    const int mean = (totals[0] / 16 + totals[1] / 16 + totals[2] / 16) / 3;
    const float seam = tv::block_seam_difference(192, 32, 0, im.rgb.data());
    const float a = static_cast<float>(seam * 0.0001734304543877905 / (1.0 - 0.003137254890273599 * mean));
    EXPECT_FLOAT_EQ(e.model.noise_level, std::max(static_cast<float>(35.0 * a - 15.0), 15.0f));

    // With only that block chosen in both groups there is nothing to measure.
    Image8 both = im;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            for (int c = 0; c < 3; ++c)
                both.at(x, y, c) = im.at(x + 32, y, c) == 255 ? 255 : im.at(x + 32, y, c) - 40;
    EXPECT_EQ(estimate(both).code, -2);
}

// Equal keys keep their index order, so ties always pick the same blocks; a
// NaN compares equal to everything.
TEST(PhotoNoiseModel, IndexSortsAreStable)
{
    const int32_t ints[] = {5, 1, 5, 0, 1};
    int32_t order[5] = {};
    EXPECT_EQ(tv::sort_indices_by_int(5, ints, order), 5);
    EXPECT_EQ(std::vector<int32_t>(order, order + 5), (std::vector<int32_t>{3, 1, 4, 0, 2}));

    const float floats[] = {2.0f, 0.5f, 2.0f, -1.0f, 0.5f};
    EXPECT_EQ(tv::sort_indices_by_float(5, floats, order), 5);
    EXPECT_EQ(std::vector<int32_t>(order, order + 5), (std::vector<int32_t>{3, 1, 4, 0, 2}));

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float withNan[] = {nan, 1.0f};
    EXPECT_EQ(tv::sort_indices_by_float(2, withNan, order), 2);
    EXPECT_EQ(order[0], 0);

    int32_t untouched = 77;
    EXPECT_EQ(tv::sort_indices_by_int(0, ints, &untouched), 0);
    EXPECT_EQ(untouched, 77);
}

} // namespace

// HSL colours in both precisions: known colours, round trips, and the two
// forms agreeing in value (they differ only in the last bits of rounding).
#include "imageio/imageio.h"

#include <gtest/gtest.h>

#include <random>

using namespace tv;

namespace {

TEST(HslFunctions, KnownColoursAndRoundTrips)
{
    float h, s, l;
    rgb_to_hsl_float3(1.0f, 0.0f, 0.0f, &h, &s, &l);
    EXPECT_EQ(h, 0.0f);
    EXPECT_EQ(s, 1.0f);
    EXPECT_EQ(l, 0.5f);
    rgb_to_hsl_float3(0.0f, 0.0f, 1.0f, &h, &s, &l);
    // Hue is a fraction of a full turn, so blue at 240 degrees is 240 / 360.
    EXPECT_FLOAT_EQ(h, 2.0f / 3.0f);
    rgb_to_hsl_float3(0.3f, 0.3f, 0.3f, &h, &s, &l);
    // With equal channels max - min is 0, which leaves hue and saturation without a quotient to
    // form; they must come out as exact zeros, not NaN.
    EXPECT_EQ(h, 0.0f);
    EXPECT_EQ(s, 0.0f);
    EXPECT_FLOAT_EQ(l, 0.3f);
    // 0.1 lies below 1/6, on the rising part: 0.2 + (0.8 - 0.2) x 6 x 0.1 = 0.56.
    EXPECT_NEAR(hue_to_rgb_component(0.2f, 0.8f, -0.9f), 0.56f, 1e-6f); // t wraps to 0.1
    std::mt19937 rng(6);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int i = 0; i < 300; ++i) {
        const float rgb[3] = {u(rng), u(rng), u(rng)};
        rgb_to_hsl_float3(rgb[0], rgb[1], rgb[2], &h, &s, &l);
        float back[3];
        hsl_to_rgb_float3(h, s, l, &back[0], &back[1], &back[2]);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(back[k], rgb[k], 1e-5f);
    }
}

TEST(HslFunctions, DoublePrecisionAgreesWithSingle)
{
    double h, s, l;
    rgb_to_hsl_double3(1.0, 0.0, 0.0, &h, &s, &l);
    EXPECT_EQ(h, 0.0);
    EXPECT_EQ(s, 1.0);
    EXPECT_EQ(l, 0.5);
    rgb_to_hsl_double3(0.25, 0.25, 0.25, &h, &s, &l);
    EXPECT_EQ(s, 0.0);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> sample(0, 32767);
    for (int i = 0; i < 2000; ++i) {
        // The merge's inputs: samples of its 15-bit scale, doubled, / 65536.
        const double rgb[3] = {sample(rng) / 32768.0, sample(rng) / 32768.0, sample(rng) / 32768.0};
        rgb_to_hsl_double3(rgb[0], rgb[1], rgb[2], &h, &s, &l);
        float hf, sf, lf;
        // Multiples of 1 / 32768 below 1 fit a float exactly, so the casts lose nothing and a
        // difference can only come from the arithmetic.
        rgb_to_hsl_float3(static_cast<float>(rgb[0]), static_cast<float>(rgb[1]), static_cast<float>(rgb[2]), &hf,
                          &sf, &lf);
        // Hues are compared as plain numbers, not around the circle, so both forms must land on
        // the same side of the wrap between 1 and 0.
        EXPECT_NEAR(h, hf, 1e-5);
        EXPECT_NEAR(l, lf, 1e-5);
        EXPECT_NEAR(s, sf, 1e-5);
        double back[3];
        hsl_to_rgb_double3(h, s, l, &back[0], &back[1], &back[2]);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(back[k], rgb[k], 1e-12);
    }
}

} // namespace

// The shared RGBE encoding and the luminance statistics of RgbePlanarRows.
#include "imageio/imageio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace tv;

namespace {

bool same(RgbeBytes a, RgbeBytes b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.e == b.e; }

TEST(RgbeCodec, EncodingsWorkedByHand)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        RgbeBytes got;
        RgbeBytes expect;
    };
    const Case cases[] = {
        {"1, .5, .25", rgbe_encode_split(1.0f, 0.5f, 0.25f), {128, 64, 32, 129}},
        {"3 grey", rgbe_encode_split(3.0f, 3.0f, 3.0f), {192, 192, 192, 130}},
        {"at the floor", rgbe_encode_split(1e-32f, 0, 0), {0, 0, 0, 0}},
        {"bad channels count as 0", rgbe_encode_split(nan, 2.0f, -1.0f), {0, 128, 0, 130}},
        {"infinity counts as 0", rgbe_encode_split(inf, 0.0f, 0.5f), {0, 0, 128, 128}},
        {"beyond the exponent byte", rgbe_encode_split(3e38f, 0, 0), {255, 255, 255, 255}},
        {"small", rgbe_encode_split(std::ldexp(1.0f, -100), 0, 0), {128, 0, 0, 29}},
        {"merge marker", rgbe_encode_pixel(1e9f, 1.0f, 1.0f), {255, 255, 255, 255}},
        {"merge ordinary", rgbe_encode_pixel(1.0f, 0.5f, 0.25f), {128, 64, 32, 129}},
        {"grey 2", rgbe_encode_grey(2.0f), {128, 128, 128, 130}},
        {"grey 300", rgbe_encode_grey(300.0f), {150, 150, 150, 137}},
        {"grey 0", rgbe_encode_grey(0.0f), {0, 0, 0, 0}},
        {"grey negative", rgbe_encode_grey(-4.0f), {0, 0, 0, 0}},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(same(c.got, c.expect)) << c.what << ": " << int(c.got.r) << " " << int(c.got.g) << " "
                                           << int(c.got.b) << " " << int(c.got.e);
    EXPECT_EQ(rgbe_decode_channel(128, 129), 1.0f);
    EXPECT_EQ(rgbe_decode_channel(200, 0), 0.0f);
}

// Pixels: A (128 grey, E 128, luminance 128), B (200 grey, E 130,
// luminance 800), C (100 grey, E 40: mean only), D (E 0: skipped).
std::vector<unsigned char> stats_image()
{
    return {128, 200, 100, 7, 128, 200, 100, 7, 128, 200, 100, 7, 128, 130, 40, 0};
}

TEST(RgbeCodec, LuminanceStatistics)
{
    auto img = stats_image();
    const auto before = img;
    float lo = -1;
    float hi = 0.0f;
    float mean = -1;
    rgbe_luminance_stats(4, 1, img.data(), &lo, &hi, &mean);
    EXPECT_EQ(lo, 128.0f);
    EXPECT_EQ(hi, 800.0f);
    EXPECT_NEAR(mean, (128.0 + 800.0 + 100.0 * std::ldexp(1.0, -88)) / 3.0, 1e-3);
    EXPECT_EQ(img, before); // a largest luminance other than 1 on entry measures only

    std::vector<unsigned char> black(8, 0);
    hi = 5.0f;
    rgbe_luminance_stats(2, 1, black.data(), &lo, &hi, &mean);
    EXPECT_EQ(lo, 1e11f);
    EXPECT_EQ(hi, 0.0f);
    EXPECT_EQ(mean, 0.0f);
}

TEST(RgbeCodec, LuminanceStatisticsNormaliseOnRequest)
{
    auto img = stats_image();
    float lo = 0;
    float hi = 1.0f; // the switch
    float mean = 0;
    rgbe_luminance_stats(4, 1, img.data(), &lo, &hi, &mean);
    EXPECT_EQ(hi, 800.0f);
    // The brightest pixel now decodes to luminance 1 (256 in these units),
    // the others keep their ratio to it, and black stays black.
    float hi2 = 0.0f;
    rgbe_luminance_stats(4, 1, img.data(), &lo, &hi2, &mean);
    EXPECT_EQ(hi2, 256.0f);
    EXPECT_NEAR(rgbe_decode_channel(img[0], img[12]), 128.0 / 800.0, 1.0 / 256);
    EXPECT_EQ(img[3], 0);
    EXPECT_EQ(img[15], 0);
}

// The threaded range is the serial statistics' range for any thread count,
// on an image whose extremes sit in different row bands (and on one with no
// counted pixel at all).
TEST(RgbeCodec, LuminanceRangeMatchesStatisticsOnAnyThreadCount)
{
    const int w = 300, h = 211;
    std::vector<unsigned char> img(static_cast<size_t>(w) * h * 4);
    uint32_t seed = 7;
    for (auto& b : img) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(seed >> 24);
    }
    for (const auto& image : {img, std::vector<unsigned char>(img.size(), 0)}) {
        std::vector<unsigned char> copy = image;
        float lo = 0, hi = 0, mean = 0;
        rgbe_luminance_stats(w, h, copy.data(), &lo, &hi, &mean);
        for (int threads : {1, 2, 3, 8, 32}) {
            float rlo = -1, rhi = -1;
            rgbe_luminance_range(threads, w, h, image.data(), &rlo, &rhi);
            EXPECT_EQ(rlo, lo) << threads;
            EXPECT_EQ(rhi, hi) << threads;
        }
    }
}

} // namespace

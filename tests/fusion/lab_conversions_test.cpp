// The L*a*b* conversions of the Interior highlight brightening: black,
// white and the threshold in both forms, grey codes through the tables and
// back, and channels out of range or not numbers never reading outside the
// encoding table.
#include "fusion/fusion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using namespace tv;

namespace {

struct Tables {
    std::vector<float> lin;
    std::vector<int32_t> enc;
};

// The second stage's tables: single(pow(i / 255, 2.2)) and trunc(255 x
// pow(i / 255, 1 / 2.2)), exactly 256 entries each.
Tables gamma_tables()
{
    Tables t{std::vector<float>(256), std::vector<int32_t>(256)};
    for (int i = 0; i < 256; ++i) {
        const auto x = static_cast<float>(i / 255.0);
        t.lin[static_cast<size_t>(i)] = static_cast<float>(std::pow(static_cast<double>(x), 2.2));
        t.enc[static_cast<size_t>(i)] = static_cast<int32_t>(255.0 * std::pow(static_cast<double>(x), 1.0 / 2.2));
    }
    return t;
}

TEST(LabConversions, BlackAndWhiteInBothForms)
{
    const Tables t = gamma_tables();
    float lab[3];
    const float black[3] = {0, 0, 0}, white[3] = {1, 1, 1};
    const int32_t codes0[3] = {0, 0, 0}, codes255[3] = {255, 255, 255};

    rgb_to_lab(1, black, nullptr, nullptr, lab);
    EXPECT_NEAR(lab[0], 0.0f, 1e-5f); // every channel on the linear branch: f = 16/116
    EXPECT_NEAR(lab[1], 0.0f, 1e-5f);
    EXPECT_NEAR(lab[2], 0.0f, 1e-5f);
    rgb_to_lab(0, nullptr, t.lin.data(), codes0, lab);
    EXPECT_NEAR(lab[0], 0.0f, 1e-5f);

    for (int mode : {1, 0}) {
        rgb_to_lab(mode, white, t.lin.data(), codes255, lab);
        EXPECT_NEAR(lab[0], 100.0f, 1e-4f) << mode;
        EXPECT_LT(std::fabs(lab[1]), 1e-5f) << mode;
        EXPECT_LT(std::fabs(lab[2]), 1e-5f) << mode;
    }

    int32_t out[3];
    const float labBlack[3] = {0, 0, 0}, labWhite[3] = {100, 0, 0};
    lab_to_rgb(0, labBlack, nullptr, 255, t.enc.data(), out);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[2], 0);
    lab_to_rgb(0, labWhite, nullptr, 255, t.enc.data(), out);
    EXPECT_EQ(out[0], 255);
    EXPECT_EQ(out[1], 255);
    EXPECT_EQ(out[2], 255);
    float rgb[3];
    lab_to_rgb(1, labWhite, rgb, 0, nullptr, nullptr);
    for (float c : rgb)
        EXPECT_NEAR(c, 1.0f, 1e-4f);
}

// A luminance exactly at the threshold takes the linear branch: L* =
// 903.3 x 0.008856 = 7.99962, where the cube root would give 8.0074.
TEST(LabConversions, ThresholdIsStrict)
{
    float v = 0.008856f;
    float lab[3];
    // Walk a grey level until its Y lands on the threshold itself.
    for (int step = 0; step < 200; ++step) {
        const float rgb[3] = {v, v, v};
        const auto y = static_cast<float>(0.2973769 * v + 0.6273491 * v + 0.0752741 * v);
        if (y == 0.008856f) {
            rgb_to_lab(1, rgb, nullptr, nullptr, lab);
            EXPECT_NEAR(lab[0], 903.3f * 0.008856f, 2e-5f);
            const float above[3] = {std::nextafter(v, 1.0f), std::nextafter(v, 1.0f), std::nextafter(v, 1.0f)};
            rgb_to_lab(1, above, nullptr, nullptr, lab);
            EXPECT_NEAR(lab[0], 116.0 * std::pow(0.008856, 0.33333) - 16.0, 1e-3);
            return;
        }
        v = y > 0.008856f ? std::nextafter(v, 0.0f) : std::nextafter(v, 1.0f);
    }
    FAIL() << "no grey with Y exactly at the threshold";
}

// Grey codes through lin -> L*a*b* -> enc come back as the table's own
// round trip: enc[round(255 x lin[c])], within one code, the same in R, G
// and B.
TEST(LabConversions, GreyCodesRoundTripThroughTheTables)
{
    const Tables t = gamma_tables();
    for (int c = 0; c < 256; ++c) {
        const int32_t codes[3] = {c, c, c};
        float lab[3];
        rgb_to_lab(0, nullptr, t.lin.data(), codes, lab);
        int32_t out[3];
        lab_to_rgb(0, lab, nullptr, 255, t.enc.data(), out);
        const int index = static_cast<int>(255.0f * t.lin[static_cast<size_t>(c)] + 0.5f);
        const int expected = t.enc[static_cast<size_t>(index)];
        for (int k = 0; k < 3; ++k)
            ASSERT_LE(std::abs(out[k] - expected), 1) << c << " channel " << k;
    }
    // Worked by hand: 128 has lin 0.21953, index 56, enc[56] = trunc(255 x
    // 0.50206) = 128; 64 has lin 0.047794, index 12, enc[12] = trunc(255 x
    // 0.24928) = 63.
    int32_t out[3];
    float lab[3];
    for (auto [code, back] : {std::pair{0, 0}, {64, 63}, {128, 128}, {255, 255}}) {
        const int32_t codes[3] = {code, code, code};
        rgb_to_lab(0, nullptr, t.lin.data(), codes, lab);
        lab_to_rgb(0, lab, nullptr, 255, t.enc.data(), out);
        EXPECT_EQ(out[1], back) << code;
    }
}

// Channels beyond 0..1, infinite or not a number, end at the clamp ends
// (NaN at 0) and never read the table outside its 256 entries.
TEST(LabConversions, OutOfRangeChannelsClampInsideTheTable)
{
    const Tables t = gamma_tables();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    int32_t out[3];
    const float bright[3] = {250, 0, 0};
    lab_to_rgb(0, bright, nullptr, 255, t.enc.data(), out);
    EXPECT_EQ(out[0], 255);
    const float negative[3] = {-50, 0, 0};
    lab_to_rgb(0, negative, nullptr, 255, t.enc.data(), out);
    EXPECT_EQ(out[0], 0);
    const float notANumber[3] = {nan, 0, 0};
    lab_to_rgb(0, notANumber, nullptr, 255, t.enc.data(), out);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[2], 0);
    const float infinite[3] = {50, inf, -inf}; // a* +inf: R infinite, B not a number
    lab_to_rgb(0, infinite, nullptr, 255, t.enc.data(), out);
    for (int32_t c : out)
        EXPECT_TRUE(c == 0 || c == 255) << c;

    // The linear form hands values outside 0..1 back unclamped.
    float rgb[3];
    const float over[3] = {150, 0, 0};
    lab_to_rgb(1, over, rgb, 0, nullptr, nullptr);
    EXPECT_GT(rgb[1], 1.5f);
}

} // namespace

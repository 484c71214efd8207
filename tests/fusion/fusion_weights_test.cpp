// Well-exposedness weights: worked tables on flat photos, the brightness
// order, the shapes of the tone tables and curve, the sum of the planes
// under extreme settings, the ghost override, bands and thread counts.
#include "fusion/fusion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace tv;

namespace {

MethodParams settings_of(float s0, float s1, float s2)
{
    MethodParams p{};
    p.slot[kFusionStrengthSlot] = s0;
    p.slot[kFusionExposureBalanceSlot] = s1;
    p.slot[kFusionShadowsContrastSlot] = s2;
    return p;
}

// n flat grey 8-bit photos (value v has luminance bin v), 3 samples a pixel.
std::vector<uint8_t> flat_photos8(const std::vector<int>& greys, int w, int h)
{
    std::vector<uint8_t> photos;
    for (int g : greys)
        photos.insert(photos.end(), static_cast<size_t>(w * h * 3), static_cast<uint8_t>(g));
    return photos;
}

std::vector<uint8_t> random_photos8(int n, int w, int h, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> photos(static_cast<size_t>(n * w * h * 3));
    for (auto& v : photos)
        v = static_cast<uint8_t>(rng());
    return photos;
}

// Sum of the 16-bit planes at each pixel.
std::vector<int64_t> plane_sums(const std::vector<uint16_t>& planes, int n, size_t pixels)
{
    std::vector<int64_t> sums(pixels, 0);
    for (int k = 0; k < n; ++k)
        for (size_t p = 0; p < pixels; ++p)
            sums[p] += planes[static_cast<size_t>(k) * pixels + p];
    return sums;
}

// ---------------------------------------------------------------------------
// Worked tables on flat photos: every pixel of plane k holds expected[k].

struct FlatCase {
    std::string name;
    std::vector<int> greys;          // one flat photo each
    float s0, s1, s2;                // strength, balance, tone shape
    std::vector<int32_t> fixed;      // indexFixedExpo; empty: no override
    int weightBits;
    std::vector<double> expected;    // per photo
    double tolerance;
    int darkest;                     // index of the darkest photo
};

void PrintTo(const FlatCase& c, std::ostream* os) { *os << c.name; }

class FlatWeights : public ::testing::TestWithParam<FlatCase> {};

TEST_P(FlatWeights, EveryPixelHoldsTheWorkedWeight)
{
    const FlatCase& c = GetParam();
    const int n = static_cast<int>(c.greys.size());
    const int w = 7, h = 5;
    const size_t pixels = static_cast<size_t>(w * h);
    const std::vector<uint8_t> photos = flat_photos8(c.greys, w, h);
    std::vector<int32_t> fixed = c.fixed;
    std::vector<unsigned char> mask;
    if (!fixed.empty())
        mask.assign(static_cast<size_t>(n) * pixels / 8 + 1, 0xFF); // every bit of every plane set
    const MethodParams settings = settings_of(c.s0, c.s1, c.s2);
    const size_t bytes = static_cast<size_t>(n) * pixels * static_cast<size_t>(c.weightBits / 8);
    std::vector<unsigned char> planes(bytes, 0xA5);
    int32_t darkest = -7;
    ASSERT_EQ(fusion_weights(2, &settings, n, w, h, 3, 8, c.weightBits, photos.data(),
                             fixed.empty() ? nullptr : fixed.data(), mask.empty() ? nullptr : mask.data(), &darkest,
                             planes.data()),
              h);
    EXPECT_EQ(darkest, c.darkest);
    for (int k = 0; k < n; ++k)
        for (size_t p = 0; p < pixels; ++p) {
            double v;
            const size_t i = static_cast<size_t>(k) * pixels + p;
            if (c.weightBits == 8)
                v = planes[i];
            else if (c.weightBits == 16) {
                uint16_t s;
                std::memcpy(&s, planes.data() + 2 * i, 2);
                v = s;
            } else {
                float f;
                std::memcpy(&f, planes.data() + 4 * i, 4);
                v = f;
            }
            ASSERT_NEAR(v, c.expected[static_cast<size_t>(k)], c.tolerance) << "photo " << k << " pixel " << p;
        }
}

INSTANTIATE_TEST_SUITE_P(
    Fusion, FlatWeights,
    ::testing::Values(
        // One photo: r = 65536, clamped.
        FlatCase{"OnePhoto", {128}, 0, 0, 0, {}, 16, {65535}, 0, 0},
        FlatCase{"OnePhoto8BitWeights", {40}, 0, 0, 0, {}, 8, {255}, 0, 0},
        // Two equal photos: exactly half, no rounding up.
        FlatCase{"TwoEqual", {128, 128}, 0, 0, 0, {}, 16, {32768, 32768}, 0, 1},
        FlatCase{"TwoEqualFloatWeights", {128, 128}, 2, 0, 3, {}, 32, {0.5, 0.5}, 0, 1},
        // The ghost bit hands the pixel to the photo its plane names.
        FlatCase{"GhostBitForcesPhoto1", {128, 128}, 0, 0, 0, {1, -1}, 16, {0, 65535}, 0, 1},
        FlatCase{"GhostBitOverridesTheCurve", {250, 3, 128}, 5, 4, 2, {2, -1, -1}, 16, {0, 0, 65535}, 0, 1},
        // Balance 4 with three equally bright photos: factors 4, 1, 0.25.
        FlatCase{"ThreeWithBalance4", {128, 128, 128}, 0, 4, 0, {}, 16,
                 {65536 * 4 / 5.25, 65536 * 1 / 5.25, 65536 * 0.25 / 5.25}, 1, 2},
        // Balance 1 gives factors 2^0.5, 1, 2^-0.5; 0.9 (integer part zero) none.
        FlatCase{"ThreeWithBalance1", {128, 128, 128}, 0, 1, 0, {}, 16,
                 {65536 * 1.41421356 / 3.12132034, 65536 / 3.12132034, 65536 * 0.70710678 / 3.12132034}, 1, 2},
        FlatCase{"BalanceBelowOneHasNoFactors", {128, 128, 128}, 0, 0.9f, 0, {}, 16,
                 {65536 / 3.0, 65536 / 3.0, 65536 / 3.0}, 1, 2},
        // Black photos sit at tone 0 under the shaped curve; a strength whose
        // curve would underflow to 0 there still shares the pixel out.
        FlatCase{"BlackUnderExtremeStrength", {0, 0, 0}, 1000, 0, 1, {}, 16,
                 {65536 / 3.0, 65536 / 3.0, 65536 / 3.0}, 1, 2}),
    [](const ::testing::TestParamInfo<FlatCase>& param) { return param.param.name; });

// ---------------------------------------------------------------------------
// Brightness keys and order.

// Median bins 5, 253 and 3, and a photo of median bin 3 whose 95 % point is
// 200: keys 1280, 65536 + 253, 3 and 200. The bright photo ranks first, the
// photo of median 3 last; 16-bit photos key on the high byte and count as
// saturated above 64000.
TEST(FusionKeys, OrderByBrightness)
{
    const int w = 10, h = 10;
    const int pixels = w * h;
    std::vector<uint8_t> photos8 = flat_photos8({5, 253, 3, 3}, w, h);
    for (int p = 0; p < 10; ++p) // 10 % of the fourth photo at 200
        std::memset(photos8.data() + static_cast<size_t>((3 * pixels + p * 10) * 3), 200, 3);
    std::vector<uint16_t> photos16(photos8.size());
    for (size_t i = 0; i < photos8.size(); ++i)
        photos16[i] = static_cast<uint16_t>(photos8[i] * 257);

    for (int bits : {8, 16}) {
        SCOPED_TRACE(bits);
        const void* photos = bits == 8 ? static_cast<const void*>(photos8.data()) : photos16.data();
        std::vector<int32_t> saturated(4, -1), keys(4, -1), order(4, -1);
        ASSERT_EQ(fusion_luminance_keys(4, w, h, 3, bits, photos, saturated.data(), keys.data(), order.data()), 4);
        EXPECT_EQ(keys, (std::vector<int32_t>{1280, 65536 + 253, 3, 200}));
        EXPECT_EQ(order, (std::vector<int32_t>{1, 0, 3, 2}));
        EXPECT_EQ(saturated, (std::vector<int32_t>{0, pixels, 0, 0}));

        const MethodParams settings = settings_of(0, 0, 0);
        std::vector<uint16_t> planes(static_cast<size_t>(4 * pixels));
        int32_t darkest = -1;
        ASSERT_EQ(fusion_weights(1, &settings, 4, w, h, 3, bits, 16, photos, nullptr, nullptr, &darkest,
                                 planes.data()),
                  h);
        EXPECT_EQ(darkest, 2);
    }
}

// A photo with no pixels keys at 65536 + 256 (no bin passes a threshold of
// 0) and the weights of an empty image are nothing to write.
TEST(FusionKeys, EmptyImage)
{
    int32_t saturated = -1, key = -1, order = -1;
    EXPECT_EQ(fusion_luminance_keys(1, 0, 4, 3, 8, nullptr, &saturated, &key, &order), 1);
    EXPECT_EQ(key, 65536 + 256);
    EXPECT_EQ(saturated, 0);
    EXPECT_EQ(order, 0);
    const MethodParams settings = settings_of(0, 0, 0);
    int32_t darkest = -1;
    EXPECT_EQ(fusion_weights(4, &settings, 2, 0, 0, 3, 8, 16, nullptr, nullptr, nullptr, &darkest, nullptr), 0);
    EXPECT_EQ(darkest, 1);
}

// ---------------------------------------------------------------------------
// Tables, curve and factors.

TEST(FusionTables, BellAndShapedCurve)
{
    std::vector<float> t(256);
    fusion_tone_table(0, 0, 100, 256, t.data());
    EXPECT_EQ(t[128], 1.0f);
    EXPECT_NEAR(t[0], std::exp(-12.499999 * 0.25), 1e-7);
    EXPECT_NEAR(t[64], t[192], 1e-7);

    // Shaped (no saturation, s2 = 1): 0 at both ends, 1 in the middle, and the
    // falling side reaches 0 at entry 210 of 256 whatever N is.
    for (float s2 : {1.0f, 3.0f, 20.0f}) {
        for (int saturated : {0, 10, 50}) { // shares 0, 0.1, 0.5 of 100 pixels
            SCOPED_TRACE(std::to_string(s2) + " " + std::to_string(saturated));
            fusion_tone_table(s2, saturated, 100, 256, t.data());
            EXPECT_EQ(t[0], 0.0f);
            EXPECT_EQ(t[128], 1.0f);
            EXPECT_NEAR(t[210], 0.0f, 1e-6f);
            for (int j = 211; j < 256; ++j)
                ASSERT_EQ(t[j], 0.0f) << j;
            for (int j = 1; j < 128; ++j)
                ASSERT_GE(t[j], t[j - 1]) << j;
        }
    }
    // A huge shape setting overflows the falling side's scale; the middle
    // stays 1 rather than becoming not-a-number.
    std::vector<float> t16(65536);
    fusion_tone_table(1000.0f, 0, 100, 65536, t16.data());
    EXPECT_EQ(t16[32768], 1.0f);
    for (float v : t16)
        ASSERT_TRUE(v >= 0.0f && v <= 1.0f);
}

// The curve rises from about 1; past a strength of about 12.5 its top
// entries would overflow single precision and hold FLT_MAX instead (and past
// about 130 its first entry would underflow to 0 and holds 16 FLT_MIN),
// while every other entry is the same as without the guard.
TEST(FusionTables, CurveStaysFinite)
{
    std::vector<float> c(65536);
    for (float s0 : {-40.0f, 0.0f, 2.0f, 12.0f, 12.6f, 40.0f, 1000.0f, std::numeric_limits<float>::quiet_NaN()}) {
        SCOPED_TRACE(s0);
        fusion_weight_curve(s0, c.data());
        for (int i = 1; i < 65536; ++i)
            ASSERT_TRUE(c[i] >= c[i - 1] && c[i] <= FLT_MAX) << i;
        if (s0 <= 40.0f) {
            EXPECT_NEAR(c[0], 1.0f, 1e-3f);
        }
        EXPECT_GE(c[0], 16 * FLT_MIN);
    }
    fusion_weight_curve(40.0f, c.data());
    EXPECT_EQ(c[65535], FLT_MAX);
    const double P = static_cast<double>(static_cast<float>(std::pow(2.0, 40 * 0.2 + 0.5)));
    const float base = 1.0f - 1000.0f / 65536.0f + 0.000001f;
    EXPECT_EQ(c[1000], static_cast<float>(std::pow(static_cast<double>(base), -P)));
}

TEST(FusionTables, BalanceFactorsByRank)
{
    const int32_t order[3] = {2, 0, 1}; // photo 2 brightest, photo 1 darkest
    float f[3];
    fusion_balance_factors(4.0f, 3, order, f);
    EXPECT_EQ(f[2], 4.0f);
    EXPECT_EQ(f[0], 1.0f);
    EXPECT_EQ(f[1], 0.25f);
    fusion_balance_factors(-4.0f, 3, order, f); // darker photos favoured
    EXPECT_EQ(f[2], 0.25f);
    EXPECT_EQ(f[1], 4.0f);
    fusion_balance_factors(1000.0f, 3, order, f); // 2^500 held finite, 2^-500 raised to 0.1
    EXPECT_EQ(f[2], FLT_MAX);
    EXPECT_EQ(f[1], 0.1f);
    for (float s1 : {0.9f, -0.9f, std::numeric_limits<float>::quiet_NaN()}) {
        fusion_balance_factors(s1, 3, order, f);
        EXPECT_TRUE(f[0] == 0.0f && f[1] == 0.0f && f[2] == 0.0f) << s1;
    }
    // One photo: no factors (n / 2 would divide by zero).
    const int32_t one = 0;
    fusion_balance_factors(4.0f, 1, &one, f);
    EXPECT_EQ(f[0], 0.0f);
}

// ---------------------------------------------------------------------------
// The planes of every pixel add up to full scale within n, for settings far
// outside the sliders (presets are untrusted): no pixel is left with all
// weights 0.

TEST(FusionWeights, PlanesAddUpUnderExtremeSettings)
{
    const int n = 3, w = 23, h = 11;
    const size_t pixels = static_cast<size_t>(w * h);
    const std::vector<uint8_t> photos = random_photos8(n, w, h, 9);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<uint16_t> planes(static_cast<size_t>(n) * pixels);
    const auto expect_full_scale = [&](const MethodParams& settings, int bits, const void* data) {
        int32_t darkest = -1;
        ASSERT_EQ(fusion_weights(1, &settings, n, w, h, 3, bits, 16, data, nullptr, nullptr, &darkest, planes.data()),
                  h);
        for (int64_t sum : plane_sums(planes, n, pixels))
            ASSERT_TRUE(sum >= 65536 - n && sum <= 65536 + n) << sum;
    };
    for (float s0 : {-40.0f, 0.0f, 12.5f, 40.0f, 1000.0f, nan})
        for (float s1 : {0.0f, 4.0f, -4.0f, 1000.0f, nan})
            for (float s2 : {0.0f, 0.5f, 20.0f, 1000.0f, nan}) {
                SCOPED_TRACE(std::to_string(s0) + " " + std::to_string(s1) + " " + std::to_string(s2));
                expect_full_scale(settings_of(s0, s1, s2), 8, photos.data());
            }

    // 16-bit photos, one extreme case: the curve overflows for most pixels.
    std::vector<uint16_t> photos16(photos.size());
    for (size_t i = 0; i < photos.size(); ++i)
        photos16[i] = static_cast<uint16_t>(photos[i] * 257 + (i % 200));
    expect_full_scale(settings_of(40.0f, 8.0f, 3.0f), 16, photos16.data());
}

// ---------------------------------------------------------------------------
// Ghost override, bands and threads.

// A mask that varies by row and column over two planes naming photos 2 and
// 0; photo 2's plane is its last naming plane, so the earlier entry naming
// photo 2 does not govern it.
struct MaskedSet {
    int n = 3, w = 0, h = 0;
    std::vector<uint8_t> photos;
    std::vector<int32_t> fixed = {2, 0, 2};
    std::vector<unsigned char> mask;

    MaskedSet(int width, int height) : w(width), h(height), photos(random_photos8(3, width, height, 21))
    {
        const uint64_t plane = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
        mask.assign(static_cast<size_t>(3 * plane / 8 + 1), 0);
        std::mt19937 rng(4);
        for (uint64_t b = 0; b < 3 * plane; ++b)
            if (rng() % 3 == 0)
                mask[b >> 3] = static_cast<unsigned char>(mask[b >> 3] | (0x80u >> (b & 7)));
    }
    bool bit(int plane, int x, int y) const
    {
        const uint64_t b = static_cast<uint64_t>(plane) * static_cast<uint64_t>(w * h) + static_cast<uint64_t>(y * w + x);
        return ((mask[b >> 3] >> (7 - (b & 7))) & 1) != 0;
    }
    std::vector<uint16_t> weights(int threads) const
    {
        const MethodParams settings = settings_of(2.0f, 3.0f, 0.0f);
        std::vector<uint16_t> planes(static_cast<size_t>(n * w * h), 0xBEEF);
        int32_t darkest = -1;
        EXPECT_EQ(fusion_weights(threads, &settings, n, w, h, 3, 8, 16, photos.data(), fixed.data(), mask.data(),
                                 &darkest, planes.data()),
                  h);
        return planes;
    }
};

TEST(FusionWeights, GhostMaskForcesTheNamedPhoto)
{
    const MaskedSet set(13, 9);
    const std::vector<uint16_t> planes = set.weights(1);
    const size_t pixels = static_cast<size_t>(set.w * set.h);
    int forced = 0;
    for (int y = 0; y < set.h; ++y)
        for (int x = 0; x < set.w; ++x) {
            const size_t p = static_cast<size_t>(y * set.w + x);
            // Photo 0 is governed by plane 1, photo 2 by plane 2 (not plane 0);
            // of two forced photos the lower index wins.
            int expected = -1;
            if (set.bit(1, x, y))
                expected = 0;
            else if (set.bit(2, x, y))
                expected = 2;
            if (expected < 0)
                continue;
            ++forced;
            for (int k = 0; k < set.n; ++k)
                ASSERT_EQ(planes[static_cast<size_t>(k) * pixels + p], k == expected ? 65535 : 0)
                    << x << "," << y << " photo " << k;
        }
    EXPECT_GT(forced, 20);
}

// A band computed on its own, with its photos, planes and first row offset,
// equals those rows of the whole image (the ghost-mask bits follow the
// band's first row).
TEST(FusionWeights, BandMatchesTheWholeImage)
{
    const MaskedSet set(11, 9);
    const std::vector<uint16_t> whole = set.weights(1);
    const MethodParams settings = settings_of(2.0f, 3.0f, 0.0f);

    std::vector<int32_t> saturated(3), keys(3), order(3);
    ASSERT_EQ(fusion_luminance_keys(3, set.w, set.h, 3, 8, set.photos.data(), saturated.data(), keys.data(),
                                    order.data()),
              3);
    std::vector<float> tables(3 * 256), curve(65536), factors(3);
    for (int k = 0; k < 3; ++k)
        fusion_tone_table(0.0f, saturated[static_cast<size_t>(k)], set.w * set.h, 256, tables.data() + k * 256);
    fusion_weight_curve(settings.slot[0], curve.data());
    fusion_balance_factors(settings.slot[1], 3, order.data(), factors.data());

    const int first = 3, rows = 4;
    std::vector<uint16_t> band(whole.size(), 0);
    const size_t at = static_cast<size_t>(first * set.w);
    EXPECT_EQ(fusion_weights_band(3, set.w, rows, set.h, 3, 8, 16, tables.data(), curve.data(), factors.data(),
                                  set.photos.data() + at * 3, set.fixed.data(), set.mask.data(), band.data() + at,
                                  first),
              rows);
    const size_t pixels = static_cast<size_t>(set.w * set.h);
    for (int k = 0; k < 3; ++k)
        for (size_t p = at; p < at + static_cast<size_t>(rows * set.w); ++p)
            ASSERT_EQ(band[k * pixels + p], whole[k * pixels + p]) << k << " " << p;
    EXPECT_EQ(fusion_weights_band(3, set.w, 0, set.h, 3, 8, 16, tables.data(), curve.data(), factors.data(),
                                  set.photos.data(), nullptr, nullptr, band.data(), 0),
              0);
}

// The planes do not depend on the thread count: 1 against 8 threads on an
// image large enough to be split, and on one of 3 rows (more threads than
// rows).
TEST(FusionWeights, SameForAnyThreadCount)
{
    for (const auto& [w, h] : {std::pair{512, 257}, std::pair{20000, 3}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const MaskedSet set(w, h);
        EXPECT_TRUE(set.weights(1) == set.weights(8));
    }
}

// ---------------------------------------------------------------------------
// Refusals write nothing.

TEST(FusionWeights, RefusalsLeaveOutputsUntouched)
{
    const int w = 4, h = 3;
    const std::vector<uint8_t> photos = flat_photos8({100, 120}, w, h);
    const MethodParams settings = settings_of(0, 0, 0);
    const int32_t fixed[2] = {0, -1};
    struct Refusal {
        const char* what;
        int n, bits, weightBits;
        const MethodParams* settings;
        const int32_t* fixed;
        int32_t expected;
    };
    const Refusal refusals[] = {
        {"no photos", 0, 8, 16, &settings, nullptr, -1},
        {"no settings", 2, 8, 16, nullptr, nullptr, -1},
        {"override without a mask", 2, 8, 16, &settings, fixed, -1},
        {"12-bit photos", 2, 12, 16, &settings, nullptr, -2},
        {"24-bit weights", 2, 8, 24, &settings, nullptr, -2},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        std::vector<uint16_t> planes(static_cast<size_t>(2 * w * h), 0x5A5A);
        int32_t darkest = -99;
        EXPECT_EQ(fusion_weights(2, r.settings, r.n, w, h, 3, r.bits, r.weightBits, photos.data(), r.fixed, nullptr,
                                 &darkest, planes.data()),
                  r.expected);
        EXPECT_EQ(darkest, -99);
        EXPECT_TRUE(std::all_of(planes.begin(), planes.end(), [](uint16_t v) { return v == 0x5A5A; }));
    }
    int32_t s = -5, k = -5, o = -5;
    EXPECT_EQ(fusion_luminance_keys(1, w, h, 3, 10, photos.data(), &s, &k, &o), -2);
    EXPECT_EQ(fusion_luminance_keys(1, w, h, 3, 8, nullptr, &s, &k, &o), -1);
    EXPECT_TRUE(s == -5 && k == -5 && o == -5);
}

} // namespace

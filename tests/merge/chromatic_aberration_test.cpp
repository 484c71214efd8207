#include "merge/merge.h"
#include "merge/chromatic_aberration_steps.h"

#include "kit/kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace tv;

namespace {

constexpr double kPi = 3.14159265358979323846;

// A smooth pattern with edges everywhere, codes 48..208 (well above the
// dark threshold).
double pattern(double x, double y)
{
    return 128.0 + 60.0 * std::sin(2 * kPi * x / 24) * std::sin(2 * kPi * y / 24) +
           20.0 * std::sin(2 * kPi * (x + y) / 37);
}

// Green and blue show the pattern; red shows it magnified about the image
// centre so that its content stands `shift` pixels further out at the
// corners (lateral chromatic aberration).
std::vector<uint8_t> fringed_image(int w, int h, double shift)
{
    const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0;
    const double scale = 1.0 + shift / std::hypot(cx, cy);
    std::vector<uint8_t> img(static_cast<size_t>(w * h * 3));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t p = static_cast<size_t>((y * w + x) * 3);
            img[p] = static_cast<uint8_t>(std::lround(pattern(cx + (x - cx) / scale, cy + (y - cy) / scale)));
            img[p + 1] = img[p + 2] = static_cast<uint8_t>(std::lround(pattern(x, y)));
        }
    return img;
}

// Mean |red - green| away from the border.
double misregistration(const std::vector<uint8_t>& img, int w, int h)
{
    double sum = 0.0;
    int n = 0;
    for (int y = 10; y < h - 10; ++y)
        for (int x = 10; x < w - 10; ++x) {
            const size_t p = static_cast<size_t>((y * w + x) * 3);
            sum += std::abs(img[p] - img[p + 1]);
            ++n;
        }
    return sum / n;
}

// Everything the steps need for an image of w x h, one thread.
struct Steps {
    tv::CaContext c{};
    std::vector<float> a, b, gradient, columns, rows, perimeter;
    std::vector<double> energies;
    std::vector<int32_t> histograms;
    std::vector<uint8_t> flags;
    std::vector<float> values;
    std::vector<uint16_t> dx, dy;
    std::vector<uint8_t> cellX, cellY;
    tv::GradientSamples samples{};

    Steps(int w, int h)
    {
        const auto plane = static_cast<size_t>(w * h);
        c.width = w;
        c.height = h;
        c.cw = (w - 1) / 9;
        c.ch = (h - 1) / 9;
        c.bands = 1;
        a.resize(plane);
        b.resize(plane);
        gradient.resize(plane);
        columns.resize(static_cast<size_t>(h) * 16);
        rows.resize(static_cast<size_t>(w));
        perimeter.resize(static_cast<size_t>(4 * (w + h)));
        energies.resize(static_cast<size_t>(h));
        histograms.resize(tv::kLogHistogramBins);
        flags.resize(plane);
        c.columns = columns.data();
        c.rows = rows.data();
        c.energies = energies.data();
        c.histograms = histograms.data();
        values.resize(tv::kCaMaxSamples);
        dx.resize(tv::kCaMaxSamples);
        dy.resize(tv::kCaMaxSamples);
        cellX.resize(tv::kCaMaxSamples);
        cellY.resize(tv::kCaMaxSamples);
        samples = tv::GradientSamples{values.data(), dx.data(), dy.data(), cellX.data(), cellY.data(), 0};
    }

    // Fits channel `channel` of an 8-bit interleaved image against green.
    tv::RadialModel fit(const std::vector<uint8_t>& img, int channel)
    {
        tv::extract_channel_plane(c, 3 * c.width, 8, img.data(), 1, nullptr, a.data(), nullptr, nullptr);
        tv::extract_channel_plane(c, 3 * c.width, 8, img.data(), channel, nullptr, b.data(), nullptr, nullptr);
        return tv::fit_channel_displacement(c, tv::ToneScale{8, 0.0f, 1.0f}, true, a.data(), b.data(),
                                            gradient.data(), flags.data(), samples);
    }
};

// Without an edge every sample is 0, every candidate scores 0 and candidate
// 0 wins both rounds: beta 0.75 - 0.125, alpha -6 - 1.2. Resampling a
// uniform image by it (positions beyond the edges take the perimeter,
// uniform too) gives the image back, green untouched.
TEST(ChromaticAberration, EdgelessImageGivesTheFirstCandidateAndComesBackUnchanged)
{
    const int w = 64, h = 48;
    std::vector<uint8_t> img(static_cast<size_t>(w * h * 3));
    for (size_t i = 0; i < img.size(); i += 3) {
        img[i] = 120;
        img[i + 1] = 130;
        img[i + 2] = 140;
    }
    Steps s(w, h);
    const tv::RadialModel m = s.fit(img, 0);
    EXPECT_GT(s.samples.count, 0);
    EXPECT_EQ(m.beta, 0.625f);
    EXPECT_EQ(m.alpha, -6.0f + (-6.0f) * 0.2f);
    EXPECT_NEAR(m.alpha, -7.2f, 1e-6);

    std::vector<uint8_t> out(img.size(), 0);
    ASSERT_EQ(tv::reduce_chromatic_aberration(w, h, 3 * w, 8, nullptr, img.data(), 0, out.data()), 1);
    EXPECT_EQ(out, img);
}

// Red magnified by 2 pixels at the corners: the fitted model pushes red
// outward by about that much at the corner grid point (alpha < 0 is outward
// there; the model's centre, grid point (5, 5), lies right of and below the
// image centre, so it fits a little less), blue (aligned) stays nearly put,
// and after the correction red sits on green far better than before; green
// is untouched.
TEST(ChromaticAberration, RadiallyScaledRedIsRealigned)
{
    const int w = 240, h = 180;
    const auto img = fringed_image(w, h, 2.0);
    Steps s(w, h);
    const tv::RadialModel red = s.fit(img, 0);
    EXPECT_LT(red.alpha, -1.2f);
    EXPECT_GT(red.alpha, -3.0f);
    const tv::RadialModel blue = s.fit(img, 2);
    EXPECT_LE(std::fabs(blue.alpha), 0.2f);

    std::vector<uint8_t> out(img.size(), 0);
    ASSERT_EQ(tv::reduce_chromatic_aberration(w, h, 3 * w, 8, nullptr, img.data(), 0, out.data()), 1);
    const double before = misregistration(img, w, h), after = misregistration(out, w, h);
    EXPECT_LT(after, 0.4 * before) << before << " -> " << after;
    double blueChange = 0.0;
    for (size_t p = 0; p < img.size(); p += 3) {
        ASSERT_EQ(out[p + 1], img[p + 1]);
        blueChange += std::abs(out[p + 2] - img[p + 2]);
    }
    // Blue's model is a fifth of a pixel at the far corner at most (the
    // scores of neighbouring small models differ by parts in 10^5 here), so
    // it moves by a code or so on the steepest slopes.
    EXPECT_LT(blueChange / (w * h), 1.5);
}

// The same at 16 bits a sample (the fringed codes x 257).
TEST(ChromaticAberration, SixteenBitRedIsRealignedGreenKept)
{
    const int w = 200, h = 150;
    const auto codes = fringed_image(w, h, 2.0);
    std::vector<uint16_t> img(codes.size()), out(codes.size(), 0);
    for (size_t i = 0; i < codes.size(); ++i)
        img[i] = static_cast<uint16_t>(codes[i] * 257);
    ASSERT_EQ(tv::reduce_chromatic_aberration(w, h, 6 * w, 16, nullptr, reinterpret_cast<const uint8_t*>(img.data()),
                                              0, out.data()),
              1);
    std::vector<uint8_t> high(codes.size());
    for (size_t i = 0; i < codes.size(); i += 3) {
        ASSERT_EQ(out[i + 1], img[i + 1]);
        for (size_t c = 0; c < 3; ++c)
            high[i + c] = static_cast<uint8_t>(out[i + c] >> 8);
    }
    EXPECT_LT(misregistration(high, w, h), 0.4 * misregistration(codes, w, h));
}

// The same in an HDR image: exponents and green mantissas stay, red is
// realigned in the decoded values.
TEST(ChromaticAberration, RgbeImageKeepsExponentsAndGreen)
{
    const int w = 200, h = 150;
    const auto codes = fringed_image(w, h, 2.0);
    std::vector<uint8_t> img(static_cast<size_t>(w * h * 4));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t p = static_cast<size_t>((y * w + x) * 3);
            float v[3];
            for (int c = 0; c < 3; ++c) // linear, and eight stops brighter towards the right
                v[c] = static_cast<float>(std::pow(codes[p + static_cast<size_t>(c)] / 255.0, 2.2) * std::exp2(8.0 * x / w));
            rgbe_store_planar(img.data() + static_cast<size_t>(y * 4 * w), w, x, rgbe_encode_pixel(v[0], v[1], v[2]));
        }
    std::vector<uint8_t> out(img.size(), 0);
    ASSERT_EQ(tv::reduce_chromatic_aberration(w, h, 0, 32, nullptr, img.data(), 0, out.data()), 1);
    auto redError = [&](const std::vector<uint8_t>& im) {
        double sum = 0.0;
        for (int y = 10; y < h - 10; ++y)
            for (int x = 10; x < w - 10; ++x) {
                const size_t row = static_cast<size_t>(y * 4 * w);
                const uint8_t e = im[row + static_cast<size_t>(3 * w + x)];
                const float r = rgbe_decode_channel(im[row + static_cast<size_t>(x)], e);
                const float g = rgbe_decode_channel(im[row + static_cast<size_t>(w + x)], e);
                sum += std::fabs(r - g) / std::max(g, 1e-6f);
            }
        return sum;
    };
    EXPECT_LT(redError(out), 0.5 * redError(img));
    for (int y = 0; y < h; ++y) {
        const size_t row = static_cast<size_t>(y * 4 * w);
        ASSERT_TRUE(std::equal(img.begin() + static_cast<std::ptrdiff_t>(row + static_cast<size_t>(w)),
                               img.begin() + static_cast<std::ptrdiff_t>(row + static_cast<size_t>(2 * w)),
                               out.begin() + static_cast<std::ptrdiff_t>(row + static_cast<size_t>(w))));
        ASSERT_TRUE(std::equal(img.begin() + static_cast<std::ptrdiff_t>(row + static_cast<size_t>(3 * w)),
                               img.begin() + static_cast<std::ptrdiff_t>(row + static_cast<size_t>(4 * w)),
                               out.begin() + static_cast<std::ptrdiff_t>(row + static_cast<size_t>(3 * w))));
    }
}

// Storing: 8 and 16 bits round and clamp; 32 bits store the mantissa under
// the pixel's own exponent, 255 for a value it cannot hold, 0 for an
// undershoot of the interpolation.
TEST(ChromaticAberrationSteps, StoreRoundsAndClamps)
{
    Steps s(10, 10);
    std::vector<float> plane(100, 0.0f);
    const float values[5] = {3.49f, 3.5f, 254.6f, 300.0f, -2.0f};
    std::copy(values, values + 5, plane.begin());
    std::vector<uint8_t> out8(300, 9);
    tv::store_channel_plane(s.c, 30, 8, plane.data(), 2, nullptr, nullptr, out8.data());
    EXPECT_EQ((std::vector<uint8_t>{out8[2], out8[5], out8[8], out8[11], out8[14]}),
              (std::vector<uint8_t>{3, 4, 255, 255, 0}));
    EXPECT_EQ(out8[0], 9); // other channels untouched

    plane[3] = 70000.0f;
    std::vector<uint8_t> out16(600, 0);
    tv::store_channel_plane(s.c, 60, 16, plane.data(), 0, nullptr, nullptr, out16.data());
    uint16_t v16;
    std::memcpy(&v16, out16.data() + 18, 2);
    EXPECT_EQ(v16, 65535);

    // Exponent byte 130 with k = -8: unit 2^(130 - 136) = 1/64.
    float table[256];
    fill_rgbe_exponent_table(table, -8);
    std::vector<uint8_t> pixels(400, 0);
    std::fill(pixels.begin() + 30, pixels.begin() + 40, 130);
    plane[0] = 2.0f;   // 128 units
    plane[1] = 5.0f;   // 320 units: more than the exponent holds
    plane[2] = -0.1f;  // undershoot
    plane[3] = 0.9921875f; // 63.5 units: rounds up
    std::vector<uint8_t> out32(400, 7);
    tv::store_channel_plane(s.c, 0, 32, plane.data(), 0, table, pixels.data(), out32.data());
    EXPECT_EQ((std::vector<uint8_t>{out32[0], out32[1], out32[2], out32[3]}), (std::vector<uint8_t>{128, 255, 0, 64}));
    EXPECT_EQ(out32[10], 7); // green plane untouched
}

// A grid that moves every pixel one to the right reads column x + 1 in
// every row, the last cell row included (18 rows: cells of one row, the
// last covering rows 9 to 17); the last column takes the smoothed right edge.
TEST(ChromaticAberrationSteps, EveryRowOfAnEighteenRowImageIsResampled)
{
    const int w = 30, h = 18;
    Steps s(w, h);
    std::mt19937 engine(5);
    std::vector<float> plane(static_cast<size_t>(w * h));
    for (float& v : plane)
        v = static_cast<float>(engine() % 1000);
    float grid[tv::kCaGridFloats];
    for (int i = 0; i < tv::kCaGridFloats; i += 2) {
        grid[i] = 1.0f;
        grid[i + 1] = 0.0f;
    }
    std::vector<float> out(plane.size(), -1.0f);
    tv::resample_with_displacement(s.c, plane.data(), grid, s.perimeter.data(), out.data());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x + 1 < w; ++x)
            ASSERT_NEAR(out[static_cast<size_t>(y * w + x)], plane[static_cast<size_t>(y * w + x + 1)], 1e-2)
                << x << "," << y;
        ASSERT_NE(out[static_cast<size_t>(y * w + w - 1)], -1.0f);
    }
    // The right edge at row y: the mean of 4 perimeter values around it (the
    // perimeter is 96 long: c = 6, a run of 4).
    const float* right = s.perimeter.data() + 2 * (w + h) + w;
    EXPECT_EQ(out[static_cast<size_t>(5 * w + w - 1)], right[5]);
    const float mean = (plane[static_cast<size_t>(3 * w + w - 1)] + plane[static_cast<size_t>(4 * w + w - 1)] +
                        plane[static_cast<size_t>(5 * w + w - 1)] + plane[static_cast<size_t>(6 * w + w - 1)]) /
                       4.0f;
    EXPECT_FLOAT_EQ(right[5], mean);
}

// Mode 1 paints the samples grey into a white 16-bit map: exactly the
// sample pixels with a gradient above 0 are grey.
TEST(ChromaticAberration, SampleMapIsWhiteButForTheSamples)
{
    const int w = 120, h = 90;
    const auto img = fringed_image(w, h, 1.0);
    std::vector<uint16_t> map(static_cast<size_t>(w * h * 3), 7);
    ASSERT_EQ(tv::reduce_chromatic_aberration(w, h, 3 * w, 8, nullptr, img.data(), 1, map.data()), 1);
    Steps s(w, h);
    s.fit(img, 0);
    std::vector<uint8_t> expectGrey(static_cast<size_t>(w * h), 0);
    for (int i = 0; i < s.samples.count; ++i)
        if (s.values[static_cast<size_t>(i)] > 0.0f)
            expectGrey[static_cast<size_t>((s.cellY[static_cast<size_t>(i)] * s.c.ch + s.dy[static_cast<size_t>(i)]) * w +
                                           s.cellX[static_cast<size_t>(i)] * s.c.cw + s.dx[static_cast<size_t>(i)])] = 1;
    int grey = 0;
    for (size_t p = 0; p < map.size(); p += 3) {
        ASSERT_EQ(map[p], map[p + 1]);
        ASSERT_EQ(map[p], map[p + 2]);
        ASSERT_EQ(map[p] != 65535, expectGrey[p / 3] != 0) << "pixel " << p / 3;
        grey += map[p] != 65535 ? 1 : 0;
    }
    EXPECT_GT(grey, 200);
}

struct UnsupportedCase {
    const char* name;
    int w, h, rowBytes, bits, mode;
    bool nullPixels;
};

void PrintTo(const UnsupportedCase& c, std::ostream* os) { *os << c.name; }

class ChromaticAberrationInput : public ::testing::TestWithParam<UnsupportedCase> {};

TEST_P(ChromaticAberrationInput, UnsupportedInputChangesNothing)
{
    const UnsupportedCase& c = GetParam();
    const std::vector<uint8_t> img(20000, 100);
    std::vector<uint8_t> out(20000, 0x5A);
    EXPECT_EQ(tv::reduce_chromatic_aberration(c.w, c.h, c.rowBytes, c.bits, nullptr,
                                              c.nullPixels ? nullptr : img.data(), c.mode, out.data()),
              0);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0x5A; }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChromaticAberrationInput,
    ::testing::Values(UnsupportedCase{"NineWide", 9, 20, 27, 8, 0, false},
                      UnsupportedCase{"NineHigh", 20, 9, 60, 8, 0, false},
                      UnsupportedCase{"TwelveBits", 20, 20, 120, 12, 0, false},
                      UnsupportedCase{"ModeTwo", 20, 20, 60, 8, 2, false},
                      UnsupportedCase{"ShortRows", 20, 20, 59, 8, 0, false},
                      UnsupportedCase{"ShortSixteenBitRows", 20, 20, 60, 16, 0, false},
                      UnsupportedCase{"NoPixels", 20, 20, 60, 8, 0, true}),
    [](const ::testing::TestParamInfo<UnsupportedCase>& i) { return std::string(i.param.name); });

TEST(ChromaticAberration, ThreadCountDoesNotChangeTheResult)
{
    const int w = 256, h = 256; // enough pixels for four threads
    const auto img = fringed_image(w, h, 1.5);
    std::vector<uint8_t> one(img.size(), 0), four(img.size(), 1);
    ASSERT_EQ(tv::reduce_chromatic_aberration_threaded(1, w, h, 3 * w, 8, nullptr, img.data(), 0, one.data()), 1);
    ASSERT_EQ(tv::reduce_chromatic_aberration_threaded(4, w, h, 3 * w, 8, nullptr, img.data(), 0, four.data()), 1);
    EXPECT_EQ(one, four);
}

// The caller's work area serves instead of the routine's own scratch.
TEST(ChromaticAberration, CallersWorkAreaGivesTheSameResult)
{
    const int w = 64, h = 40;
    const auto img = fringed_image(w, h, 1.0);
    std::vector<float> work(static_cast<size_t>((4 * h + 1) * w) + static_cast<size_t>(w * h) / 4 + 1);
    std::vector<uint8_t> own(img.size(), 0), given(img.size(), 1);
    ASSERT_EQ(tv::reduce_chromatic_aberration(w, h, 3 * w, 8, nullptr, img.data(), 0, own.data()), 1);
    ASSERT_EQ(tv::reduce_chromatic_aberration(w, h, 3 * w, 8, reinterpret_cast<int32_t*>(work.data()), img.data(), 0,
                                              given.data()),
              1);
    EXPECT_EQ(own, given);
}

TEST(CatmullRom, OneAndTwoDimensions)
{
    EXPECT_EQ(tv::catmull_rom_1d(4, 7, 1, 9, 0.0f), 7.0f);
    EXPECT_FLOAT_EQ(tv::catmull_rom_1d(4, 7, 1, 9, 1.0f), 1.0f);
    EXPECT_FLOAT_EQ(tv::catmull_rom_1d(0, 1, 2, 3, 0.3f), 1.3f); // a line stays a line
    float plane[25]; // 5 x 5, value 10 y + x
    for (int i = 0; i < 25; ++i)
        plane[i] = static_cast<float>(10 * (i / 5) + i % 5);
    EXPECT_FLOAT_EQ(tv::catmull_rom_2d(plane, 5, 5, 1.0f, 1.0f), 11.0f);
    EXPECT_FLOAT_EQ(tv::catmull_rom_2d(plane, 5, 5, 1.25f, 1.5f), 16.25f);
    EXPECT_FLOAT_EQ(tv::catmull_rom_2d(plane, 5, 5, 4.0f, 4.0f), 44.0f);
    // Column -1 repeats column 0: 0.5625 x 1 - 0.0625 x 2 instead of 0.5.
    EXPECT_FLOAT_EQ(tv::catmull_rom_2d(plane, 5, 5, 0.5f, 0.0f), 0.4375f);
    EXPECT_EQ(tv::catmull_rom_2d(plane, 5, 5, NAN, 1.0f), 0.0f);
}

TEST(LogHistogram, BinsAndThreshold)
{
    std::vector<int32_t> hist(tv::kLogHistogramBins, 5);
    tv::log_histogram_clear(hist.data());
    EXPECT_TRUE(std::all_of(hist.begin(), hist.end(), [](int32_t v) { return v == 0; }));
    tv::log_histogram_add(hist.data(), 0.0f);                               // bin 0
    tv::log_histogram_add(hist.data(), static_cast<float>(std::exp(1.0) - 1)); // 64.5 -> 64
    tv::log_histogram_add(hist.data(), static_cast<float>(-(std::exp(2.0) - 1))); // |x|: 128
    EXPECT_EQ(hist[0], 1);
    EXPECT_EQ(hist[64], 1);
    EXPECT_EQ(hist[128], 1);
    EXPECT_EQ(tv::log_histogram_threshold(hist.data(), 1), 64);
    EXPECT_EQ(tv::log_histogram_threshold(hist.data(), 0), 128);
    EXPECT_EQ(tv::log_histogram_threshold(hist.data(), 3), -1);
}

} // namespace

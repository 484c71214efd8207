#include "colorstage/colorstage.h"

#include "imageio/imageio.h"
#include "kit/kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace tv;

namespace {

// Grey float pixels (three samples each) of the given values, row-major.
std::vector<float> grey_floats(const std::vector<float>& values)
{
    std::vector<float> px;
    px.reserve(values.size() * 3);
    for (float v : values)
        px.insert(px.end(), {v, v, v});
    return px;
}

tv::HdrStats float_source_record()
{
    tv::HdrStats s{};
    s.word[0] = tv::kHdrFloatSource;
    s.word[1] = 3.0f;
    return s;
}

// RgbePlanarRows of grey pixels, encoded as the merge and the readers do.
std::vector<uint8_t> grey_rgbe(const std::vector<float>& values, int w, int h)
{
    std::vector<uint8_t> out(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float v = values[static_cast<size_t>(y * w + x)];
            rgbe_store_planar(out.data() + static_cast<size_t>(y) * 4 * static_cast<size_t>(w), w, x,
                              rgbe_encode_split(v, v, v));
        }
    return out;
}

float decode(const std::vector<uint8_t>& rgbe, int w, int x, int y, int channel)
{
    const uint8_t* row = rgbe.data() + static_cast<size_t>(y) * 4 * static_cast<size_t>(w);
    return rgbe_decode_channel(row[channel * w + x], row[3 * w + x]);
}

// 10000 logs spread evenly over [-8, 4] in a shuffled order: every pixel is
// sampled (W = 1), so the k-th smallest sample is known exactly.
TEST(HdrLogStats, LogUniformImageGivesPercentilesWithinABin)
{
    const int w = 100, h = 100, n = w * h;
    std::vector<float> logs(n);
    for (int i = 0; i < n; ++i)
        logs[static_cast<size_t>(i)] = -8.0f + 12.0f * static_cast<float>(i) / n;
    std::vector<float> shuffled = logs;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    std::vector<float> values(n);
    std::transform(shuffled.begin(), shuffled.end(), values.begin(), [](float l) { return std::exp(l); });

    tv::HdrStats s = float_source_record();
    const auto pixels = grey_floats(values);
    ASSERT_EQ(tv::compute_hdr_log_stats(w, h, nullptr, pixels.data(), &s), h);
    // A percentile comes back as the start of its sample's bin, and the bin
    // formula scales by 65535/65536 of the span: two bin widths at most.
    const float bin = 2.0f * 12.0f / 65536.0f;
    EXPECT_NEAR(s.word[tv::kHdrLogMin], -8.0f, 1e-5f);
    EXPECT_NEAR(s.word[tv::kHdrLogMax], logs.back(), 1e-5f);
    EXPECT_NEAR(s.word[tv::kHdrLogMean], -2.0f - 6.0f / n, 1e-4f);
    EXPECT_NEAR(s.word[tv::kHdrLogMedian], logs[5000], bin + 1e-5f);
    EXPECT_NEAR(s.word[tv::kHdrLogP995], logs[9950], bin + 1e-5f);
    EXPECT_NEAR(s.word[tv::kHdrLogP333], logs[3333], bin + 1e-5f);

    // The same radiance as RgbePlanarRows: only the mantissa rounding (below
    // 1/128 of a value, 0.008 in log) is added.
    tv::HdrStats r{};
    const auto table = tvkit::rgbe_exponent_table();
    const auto rgbe = grey_rgbe(values, w, h);
    ASSERT_EQ(tv::compute_hdr_log_stats(w, h, table.data(), rgbe.data(), &r), h);
    EXPECT_NEAR(r.word[tv::kHdrLogMedian], logs[5000], bin + 0.008f);
    EXPECT_NEAR(r.word[tv::kHdrLogP995], logs[9950], bin + 0.008f);
    EXPECT_NEAR(r.word[tv::kHdrLogMin], -8.0f, 0.008f);
}

// Every fourth pixel bright (log +1), the rest dark (log -1): with every
// pixel sampled the median is dark; 40000 pixels take every second one, half
// of which are bright, so the median moves up.
TEST(HdrLogStats, FortyThousandPixelsSampleEverySecondOne)
{
    for (const auto& [w, h, medianSign] : std::vector<std::array<int, 3>>{{100, 100, -1}, {200, 200, 1}, {201, 200, 1}}) {
        std::vector<float> values(static_cast<size_t>(w * h));
        for (size_t p = 0; p < values.size(); ++p)
            values[p] = p % 4 == 0 ? std::exp(1.0f) : std::exp(-1.0f);
        tv::HdrStats s = float_source_record();
        const auto pixels = grey_floats(values);
        tv::compute_hdr_log_stats(w, h, nullptr, pixels.data(), &s);
        EXPECT_NEAR(s.word[tv::kHdrLogMedian], static_cast<float>(medianSign), 1e-3f) << w << "x" << h;
        EXPECT_NEAR(s.word[tv::kHdrLogMean], -0.5f, 1e-4f); // the mean sees every pixel
    }
}

TEST(HdrLogStats, NegativeLogsReportAMaximumOfZeroAndBlackPixelsCountNowhere)
{
    const int w = 10, h = 4;
    std::vector<float> values(static_cast<size_t>(w * h), 0.25f);
    std::vector<uint8_t> rgbe = grey_rgbe(values, w, h);
    // Half the pixels get exponent byte 0, whatever their mantissas say.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; x += 2) {
            uint8_t* row = rgbe.data() + static_cast<size_t>(y) * 4 * w;
            row[x] = row[w + x] = row[2 * w + x] = 250;
            row[3 * w + x] = 0;
        }
    const auto table = tvkit::rgbe_exponent_table();
    tv::HdrStats s{};
    ASSERT_EQ(tv::compute_hdr_log_stats(w, h, table.data(), rgbe.data(), &s), h);
    EXPECT_NEAR(s.word[tv::kHdrLogMin], std::log(0.25f), 1e-6f);
    EXPECT_EQ(s.word[tv::kHdrLogMax], 0.0f);
    EXPECT_NEAR(s.word[tv::kHdrLogMean], std::log(0.25f), 1e-6f);
    EXPECT_NEAR(s.word[tv::kHdrLogMedian], std::log(0.25f), 1e-6f);
}

// The logs are worked out side by side in chunks of rows and summed in
// pixel order: every word is the same on any number of threads, over an
// image of several chunks (the last one partial) with pixels that count
// nowhere (exponent byte 0; zero and negative float luminance).
TEST(HdrLogStats, ThreadCountChangesNoWord)
{
    const int w = 1501, h = 1499;
    std::mt19937 rng(11);
    std::vector<uint8_t> rgbe(static_cast<size_t>(w) * h * 4);
    for (uint8_t& v : rgbe)
        v = static_cast<uint8_t>(rng() % 256);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; x += 5)
            rgbe[static_cast<size_t>(y) * 4 * w + 3 * static_cast<size_t>(w) + static_cast<size_t>(x)] = 0;
    std::vector<float> floats(static_cast<size_t>(w) * h * 3);
    for (float& v : floats) {
        const unsigned r = rng() % 16;
        v = r == 0 ? 0.0f : r == 1 ? -2.0f : std::ldexp(static_cast<float>(rng() % 1000), static_cast<int>(rng() % 40) - 30);
    }
    const auto table = tvkit::rgbe_exponent_table();
    for (const bool floatSource : {false, true}) {
        SCOPED_TRACE(floatSource);
        const void* source = floatSource ? static_cast<const void*>(floats.data()) : rgbe.data();
        tv::HdrStats one = floatSource ? float_source_record() : tv::HdrStats{};
        ASSERT_EQ(tv::compute_hdr_log_stats(w, h, table.data(), source, &one, 1), h);
        for (const int threads : {3, 8}) {
            tv::HdrStats many = floatSource ? float_source_record() : tv::HdrStats{};
            ASSERT_EQ(tv::compute_hdr_log_stats(w, h, table.data(), source, &many, threads), h);
            EXPECT_EQ(std::memcmp(&one, &many, sizeof one), 0) << threads << " threads";
        }
    }
}

TEST(HdrLogStats, EmptyAndFlatImagesAndRefusals)
{
    const auto table = tvkit::rgbe_exponent_table();
    std::vector<uint8_t> none(4, 0);
    tv::HdrStats s{};
    s.word[5] = 42.0f;
    EXPECT_EQ(tv::compute_hdr_log_stats(0, 0, table.data(), none.data(), &s), 0);
    EXPECT_EQ(s.word[0], 1e11f);
    EXPECT_EQ(s.word[1], 0.0f);
    EXPECT_EQ(s.word[2], 0.0f);
    EXPECT_EQ(s.word[3], 0.0f);
    EXPECT_EQ(s.word[4], 0.0f);
    EXPECT_EQ(s.word[5], 42.0f);

    // A flat image brighter than 1: maximum = minimum, so the mean and the
    // maximum stand in for the percentiles and word 5 is left.
    std::vector<float> values(16, 4.0f);
    const auto rgbe = grey_rgbe(values, 4, 4);
    tv::HdrStats f{};
    f.word[5] = 42.0f;
    tv::compute_hdr_log_stats(4, 4, table.data(), rgbe.data(), &f);
    EXPECT_NEAR(f.word[0], std::log(4.0f), 1e-6f);
    EXPECT_EQ(f.word[0], f.word[1]);
    EXPECT_EQ(f.word[3], f.word[2]);
    EXPECT_EQ(f.word[4], f.word[1]);
    EXPECT_EQ(f.word[5], 42.0f);

    tv::HdrStats untouched{};
    untouched.word[0] = 5.0f;
    EXPECT_EQ(tv::compute_hdr_log_stats(4, 4, nullptr, rgbe.data(), &untouched), -1);
    EXPECT_EQ(tv::compute_hdr_log_stats(-1, 4, table.data(), rgbe.data(), &untouched), -1);
    EXPECT_EQ(untouched.word[0], 5.0f);
}

// ---- linearisation_table ----------------------------------------------------

TEST(LinearisationTable, WorkedValues)
{
    std::vector<float> t(256, -1.0f);
    ASSERT_EQ(tv::linearisation_table(0, 256, t.data()), 256);
    EXPECT_EQ(t[255], 255.0f);
    const float first = static_cast<float>(std::pow(static_cast<double>(1.0f / 255.0f), 2.2) * 255.0);
    EXPECT_EQ(t[1], first);
    EXPECT_EQ(t[0], t[1]);
    EXPECT_NEAR(t[128], std::pow(128.0 / 255.0, 2.2) * 255.0, 1e-3);

    std::vector<float> wide(65536);
    ASSERT_EQ(tv::linearisation_table(0, 65536, wide.data()), 65536);
    EXPECT_EQ(wide[65535], 65535.0f);
    ASSERT_EQ(tv::linearisation_table(1, 256, t.data()), 256);
    EXPECT_FLOAT_EQ(t[77], 77.0f);
    EXPECT_EQ(tv::linearisation_table(0, 1, t.data()), -1);
}

// ---- rgb_to_rgbe_rows -------------------------------------------------------

struct Converted {
    int rc = 0;
    std::vector<uint8_t> rgbe;
};

Converted convert8(const std::vector<uint8_t>& rgb, int w, int h, int bgr = 0)
{
    std::vector<float> table(256);
    tv::linearisation_table(0, 256, table.data());
    Converted c;
    c.rgbe.assign(static_cast<size_t>(w * h * 4), 0xA5);
    c.rc = tv::rgb_to_rgbe_rows(8, w, h, 3, w * 3, bgr, table.data(), rgb.data(), c.rgbe.data());
    return c;
}

float lin8(int v)
{
    return static_cast<float>(std::pow(static_cast<double>(static_cast<float>(v) / 255.0f), 2.2) * 255.0);
}

TEST(RgbToRgbe, MarkersTakeTheDarkestAndBrightestRealTones)
{
    const std::vector<uint8_t> rgb = {2, 2, 2, 100, 100, 100, 200, 50, 50, 255, 255, 255};
    const Converted c = convert8(rgb, 4, 1);
    ASSERT_EQ(c.rc, 1);
    const float darkest = lin8(100);
    const float brightest = 0.3f * lin8(200) + 0.6f * lin8(50) + 0.1f * lin8(50);
    ASSERT_LT(darkest, brightest);
    for (int ch = 0; ch < 3; ++ch) {
        EXPECT_NEAR(decode(c.rgbe, 4, 0, 0, ch), darkest, darkest / 128) << ch;
        EXPECT_NEAR(decode(c.rgbe, 4, 3, 0, ch), brightest, brightest / 128) << ch;
    }
    EXPECT_NEAR(decode(c.rgbe, 4, 2, 0, 0), lin8(200), lin8(200) / 128);
    EXPECT_NEAR(decode(c.rgbe, 4, 2, 0, 1), lin8(50), lin8(200) / 128);
}

// Every grey between the marker lumas comes back as its table value within
// one mantissa step, 1/256 of the power of two above it.
TEST(RgbToRgbe, LinearisedValuesRoundTrip)
{
    std::vector<uint8_t> rgb;
    for (int v = 5; v <= 253; ++v)
        rgb.insert(rgb.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v), static_cast<uint8_t>(v)});
    const int w = static_cast<int>(rgb.size() / 3);
    const Converted c = convert8(rgb, w, 1);
    for (int x = 0; x < w; ++x) {
        const float want = lin8(x + 5);
        int e = 0;
        std::frexp(want, &e);
        ASSERT_NEAR(decode(c.rgbe, w, x, 0, 1), want, std::ldexp(1.0f, e - 8)) << x + 5;
    }
}

// With nothing between the thresholds the markers have no real tone to
// take: shadows stay black and highlights take the table's top value (they
// used to become greys of 1e11 and of 0).
TEST(RgbToRgbe, AllMarkerImageKeepsBlackAndTakesTheTableTop)
{
    const std::vector<uint8_t> rgb = {0, 0, 0, 255, 255, 255, 3, 3, 3, 255, 254, 255};
    const Converted c = convert8(rgb, 2, 2);
    for (int ch = 0; ch < 4; ++ch) {
        EXPECT_EQ(c.rgbe[static_cast<size_t>(ch * 2)], 0);     // row 0, pixel 0
        EXPECT_EQ(c.rgbe[static_cast<size_t>(8 + ch * 2)], 0); // row 1, pixel 0
    }
    for (int ch = 0; ch < 3; ++ch) {
        EXPECT_NEAR(decode(c.rgbe, 2, 1, 0, ch), 255.0f, 1.0f);
        EXPECT_NEAR(decode(c.rgbe, 2, 1, 1, ch), 255.0f, 1.0f);
    }
}

TEST(RgbToRgbe, SixteenBitLumaUsesHighBytesAndBgrSwaps)
{
    std::vector<float> table(65536);
    tv::linearisation_table(0, 65536, table.data());
    // 0x04FF: high byte 4, a shadow; 0x0500 high byte 5, a real tone.
    const uint16_t px[9] = {0x04FF, 0x04FF, 0x04FF, 0x0500, 0x0500, 0x0500, 40000, 20000, 10000};
    std::vector<uint8_t> out(3 * 4);
    ASSERT_EQ(tv::rgb_to_rgbe_rows(16, 3, 1, 3, 9, 1, table.data(), px, out.data()), 1);
    const float dark = table[0x0500];
    EXPECT_NEAR(decode(out, 3, 0, 0, 0), dark, dark / 128);
    // BGR: the first sample is blue.
    EXPECT_NEAR(decode(out, 3, 2, 0, 0), table[10000], table[40000] / 128);
    EXPECT_NEAR(decode(out, 3, 2, 0, 2), table[40000], table[40000] / 128);

    EXPECT_EQ(tv::rgb_to_rgbe_rows(12, 3, 1, 3, 9, 0, table.data(), px, out.data()), -2);
    EXPECT_EQ(tv::rgb_to_rgbe_rows(16, 3, 1, 3, 8, 0, table.data(), px, out.data()), -1);
    EXPECT_EQ(tv::rgb_to_rgbe_rows(16, 0, 7, 3, 9, 0, table.data(), px, out.data()), 7);
}

TEST(LogLuminanceMap, FillsBlackPixelsWithTheSmallestLog)
{
    const std::vector<float> rgb = {0, 0, 0, 255, 255, 255, 128, 128, 128};
    std::vector<float> map(3);
    float out[3];
    ASSERT_EQ(tv::log_luminance_map(0, 3, 1, 3, 9, out, nullptr, rgb.data(), map.data()), 2);
    EXPECT_NEAR(map[1], std::log(255.0f), 1e-4f);
    EXPECT_NEAR(map[2], std::log(128.0f), 1e-4f);
    EXPECT_EQ(map[0], map[2]);
    EXPECT_NEAR(out[0], std::sqrt(255.0f * 128.0f), 0.05f);
    EXPECT_NEAR(out[1], 255.0f / out[0], 1e-3f);
    EXPECT_NEAR(out[2], 128.0f, 0.01f);
}

} // namespace

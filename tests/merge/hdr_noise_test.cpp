#include "merge/merge.h"

#include "kit/kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

using namespace tv;

namespace {

using Rgb = std::array<float, 3>;

std::vector<uint8_t> encode(const std::vector<Rgb>& px, int w, int h)
{
    std::vector<uint8_t> img(static_cast<size_t>(w * h * 4));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Rgb& p = px[static_cast<size_t>(y * w + x)];
            rgbe_store_planar(img.data() + static_cast<size_t>(y * 4 * w), w, x, rgbe_encode_pixel(p[0], p[1], p[2]));
        }
    return img;
}

Rgb decode(const std::vector<uint8_t>& img, int w, int x, int y)
{
    const size_t row = static_cast<size_t>(y * 4 * w);
    const uint8_t e = img[row + static_cast<size_t>(3 * w + x)];
    return {rgbe_decode_channel(img[row + static_cast<size_t>(x)], e),
            rgbe_decode_channel(img[row + static_cast<size_t>(w + x)], e),
            rgbe_decode_channel(img[row + static_cast<size_t>(2 * w + x)], e)};
}

// Uniform deviates in [0, 1) straight from mt19937 (its sequence is fixed by
// the standard; the library's distributions are not).
struct Uniform {
    std::mt19937 engine;
    explicit Uniform(uint32_t seed) : engine(seed) {}
    float next() { return static_cast<float>(engine() >> 8) * (1.0f / 16777216.0f); }
};

// A coloured, textured HDR image spanning about 10 stops.
std::vector<uint8_t> textured(int w, int h, uint32_t seed = 3)
{
    Uniform u(seed);
    std::vector<Rgb> px(static_cast<size_t>(w * h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float base = std::exp2(-6.0f + 10.0f * static_cast<float>(x + y) / static_cast<float>(w + h));
            px[static_cast<size_t>(y * w + x)] = {base * (0.6f + 0.8f * u.next()), base * (0.6f + 0.8f * u.next()),
                                                  base * (0.6f + 0.8f * u.next())};
        }
    return encode(px, w, h);
}

// Largest channel difference relative to the pixel's largest channel.
double worst_relative(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int w, int h)
{
    double worst = 0.0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Rgb p = decode(a, w, x, y), q = decode(b, w, x, y);
            const double peak = std::max({p[0], p[1], p[2]});
            for (size_t c = 0; c < 3; ++c)
                worst = std::max(worst, std::fabs(static_cast<double>(p[c]) - q[c]) / peak);
        }
    return worst;
}

struct Size {
    int w, h;
};

void PrintTo(const Size& s, std::ostream* os) { *os << s.w << "x" << s.h; }

class ZeroThresholds : public ::testing::TestWithParam<Size> {};

// With every threshold 0 the shrinking keeps every detail, so the five
// details and the last approximation add back up to the input: both passes
// give the image back to within the last mantissa step. Sizes below the
// level-5 hole of 16 read their lines through the repeated mirror.
TEST_P(ZeroThresholds, BothPassesReconstructTheInput)
{
    const auto [w, h] = GetParam();
    const auto img = textured(w, h);
    std::vector<float> work(static_cast<size_t>(tv::kHdrNoiseWorkPlanes * w * h));
    std::vector<uint8_t> out(img.size(), 0x5A);
    // lo far above every pixel: every pixel takes S x its denoised chromaticity.
    ASSERT_EQ(tv::denoise_hdr_chroma(0, w, h, 32, 0.0f, 1e30f, 1e30f, work.data(), img.data(), out.data()), h);
    EXPECT_LT(worst_relative(img, out, w, h), 2.5 / 256.0);
    std::fill(out.begin(), out.end(), 0x5A);
    ASSERT_EQ(tv::denoise_hdr_luma(1, w, h, 32, -1.0f, 0.0f, 1.0f, 0.0f, work.data(), img.data(), out.data()), h);
    EXPECT_LT(worst_relative(img, out, w, h), 2.5 / 256.0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ZeroThresholds,
                         ::testing::Values(Size{40, 24}, Size{12, 12}, Size{1, 9}, Size{17, 2}),
                         [](const ::testing::TestParamInfo<Size>& i) {
                             return std::to_string(i.param.w) + "x" + std::to_string(i.param.h);
                         });

// Chroma noise in a dark patch (the left 30 % of the image) is smoothed away,
// while every pixel at or above the chroma high point keeps its bytes.
TEST(HdrNoise, ChromaNoiseDropsInTheDarkAndBrightPixelsAreUntouched)
{
    const int w = 80, h = 48, dark = 24;
    Uniform u(11);
    std::vector<Rgb> px(static_cast<size_t>(w * h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            Rgb& p = px[static_cast<size_t>(y * w + x)];
            if (x < dark) {
                for (float& c : p)
                    c = 0.01f * (0.6f + 0.8f * u.next()); // grey with +-40 % colour noise
            } else {
                const float v = std::exp2(-1.0f + 4.0f * static_cast<float>(x - dark) / static_cast<float>(w - dark));
                p = {v * 1.05f, v, v * 0.9f};
            }
        }
    const auto img = encode(px, w, h);
    std::vector<uint8_t> out(img.size(), 0);
    ASSERT_EQ(tv::reduce_hdr_noise(50, w, h, 4 * w, 3, 32, img.data(), out.data()), h); // chrominance only

    auto redShareSpread = [&](const std::vector<uint8_t>& im) {
        double sum = 0.0, sum2 = 0.0;
        int n = 0;
        for (int y = 6; y < h - 6; ++y)
            for (int x = 6; x < dark - 6; ++x) {
                const Rgb p = decode(im, w, x, y);
                const double share = p[0] / (p[0] + p[1] + p[2]);
                sum += share;
                sum2 += share * share;
                ++n;
            }
        return std::sqrt(sum2 / n - (sum / n) * (sum / n));
    };
    const double before = redShareSpread(img), after = redShareSpread(out);
    EXPECT_GT(before, 0.05);
    EXPECT_LT(after, 0.35 * before) << before << " -> " << after;

    tv::HdrNoiseStats stats{};
    ASSERT_EQ(tv::hdr_noise_statistics(w, h, 0.0f, img.data(), &stats), 1);
    const auto hi = static_cast<float>(std::exp(static_cast<double>(stats.chromaHigh)));
    int untouched = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Rgb p = decode(img, w, x, y);
            if (p[0] + p[1] + p[2] < hi)
                continue;
            ++untouched;
            for (int plane = 0; plane < 4; ++plane) {
                const size_t at = static_cast<size_t>(y * 4 * w + plane * w + x);
                ASSERT_EQ(out[at], img[at]) << x << "," << y;
            }
        }
    EXPECT_GT(untouched, w * h / 10);
}

// The strength picks k and the passes: outside 50..150 it counts as 100;
// below 100 only the chrominance pass runs; above 100 both are extended.
// The whole operation is the statistics (x = k/300) and the passes run one
// after the other.
struct StrengthCase {
    int strength;
    float k;
    bool extend;
    bool luma;
};

void PrintTo(const StrengthCase& c, std::ostream* os) { *os << "strength " << c.strength; }

class Strength : public ::testing::TestWithParam<StrengthCase> {};

TEST_P(Strength, IsTheStatisticsAndThePassesInTurn)
{
    const StrengthCase& c = GetParam();
    const int w = 40, h = 30;
    const auto img = textured(w, h, 5);
    std::vector<uint8_t> whole(img.size(), 0);
    ASSERT_EQ(tv::reduce_hdr_noise(c.strength, w, h, 0, 0, 32, img.data(), whole.data()), h);

    tv::HdrNoiseStats s{};
    ASSERT_EQ(tv::hdr_noise_statistics(w, h, c.k * (1.0f / 300.0f), img.data(), &s), 1);
    std::vector<float> work(static_cast<size_t>(tv::kHdrNoiseWorkPlanes * w * h));
    std::vector<uint8_t> steps(img.size(), 0);
    const auto lo = static_cast<float>(std::exp(static_cast<double>(s.chromaLow)));
    const auto hi = static_cast<float>(std::exp(static_cast<double>(s.chromaHigh)));
    ASSERT_EQ(tv::denoise_hdr_chroma(c.extend, w, h, 32, c.k, lo, hi, work.data(), img.data(), steps.data()), h);
    if (c.luma) {
        ASSERT_EQ(tv::denoise_hdr_luma(c.extend, w, h, 32, s.lumaShadow, s.lumaMedian, s.lumaP99, s.lumaBase,
                                       work.data(), steps.data(), steps.data()),
                  h);
    }
    EXPECT_EQ(whole, steps);
    EXPECT_NE(whole, img);
}

INSTANTIATE_TEST_SUITE_P(Strengths, Strength,
                         ::testing::Values(StrengthCase{40, 0.4f, false, true}, StrengthCase{50, 0.2f, false, false},
                                           StrengthCase{99, 0.396f, false, false},
                                           StrengthCase{100, 0.4f, false, true},
                                           StrengthCase{101, 0.412f, true, true}, StrengthCase{150, 1.0f, true, true},
                                           StrengthCase{160, 0.4f, false, true}),
                         [](const ::testing::TestParamInfo<StrengthCase>& i) {
                             return "S" + std::to_string(i.param.strength);
                         });

TEST(HdrNoise, RefusalsLeaveTheOutputAlone)
{
    const int w = 20, h = 20;
    const std::vector<uint8_t> flat = encode(std::vector<Rgb>(static_cast<size_t>(w * h), Rgb{0.5f, 0.5f, 0.5f}), w, h);
    std::vector<uint8_t> out(flat.size(), 0x5A);
    EXPECT_EQ(tv::reduce_hdr_noise(100, w, h, 0, 0, 32, flat.data(), out.data()), -3); // no spread to measure
    EXPECT_EQ(tv::reduce_hdr_noise(100, w, h, 0, 0, 16, flat.data(), out.data()), 0);  // not RgbePlanarRows
    EXPECT_EQ(tv::reduce_hdr_noise(100, 0, 0, 0, 0, 32, flat.data(), out.data()), -3); // empty
    EXPECT_EQ(tv::reduce_hdr_noise(100, -1, h, 0, 0, 32, flat.data(), out.data()), -1);
    std::vector<float> work(static_cast<size_t>(tv::kHdrNoiseWorkPlanes * w * h));
    EXPECT_EQ(tv::denoise_hdr_chroma(0, w, h, 8, 0.4f, 1.0f, 2.0f, work.data(), flat.data(), out.data()), 0);
    EXPECT_EQ(tv::denoise_hdr_luma(0, w, h, 8, 0.0f, 1.0f, 2.0f, 0.1f, work.data(), flat.data(), out.data()), -2);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0x5A; }));
    tv::HdrNoiseStats stats{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(tv::hdr_noise_statistics(w, h, 0.1f, flat.data(), &stats), -3);
    EXPECT_EQ(stats.lumaBase, 6.0f);
}

// A pixel of luminance 0 takes log luminance 0 in the decomposition, but
// stays black: e^0 would make it a grey of 1 among its much darker
// neighbours.
TEST(HdrNoise, BlackPixelStaysBlackInTheLuminancePass)
{
    const int w = 24, h = 20;
    std::vector<Rgb> px(static_cast<size_t>(w * h), Rgb{0.01f, 0.012f, 0.009f});
    px[static_cast<size_t>(10 * w + 10)] = {0.0f, 0.0f, 0.0f};
    const auto img = encode(px, w, h);
    std::vector<float> work(static_cast<size_t>(tv::kHdrNoiseWorkPlanes * w * h));
    std::vector<uint8_t> out(img.size(), 0x5A);
    ASSERT_EQ(tv::denoise_hdr_luma(1, w, h, 32, -3.0f, -2.0f, 0.0f, 0.5f, work.data(), img.data(), out.data()), h);
    EXPECT_EQ(decode(out, w, 10, 10), (Rgb{0.0f, 0.0f, 0.0f}));
    EXPECT_LT(decode(out, w, 0, 0)[1], 0.1f);
}

// With the median at the 99th percentile the upper threshold
// (U - p99) x 0.1 Q/(median - p99) divides by 0: no threshold there, so the
// detail stays, rather than an infinite threshold wiping it out (or, below
// the percentile, pushing it to infinity).
TEST(HdrNoise, FlatTopKeepsItsDetail)
{
    const int w = 32, h = 24;
    const auto img = textured(w, h, 7); // log luminance about -4 .. 2
    std::vector<float> work(static_cast<size_t>(tv::kHdrNoiseWorkPlanes * w * h));
    std::vector<uint8_t> out(img.size(), 0x5A);
    ASSERT_EQ(tv::denoise_hdr_luma(1, w, h, 32, -6.0f, -8.0f, -8.0f, 0.3f, work.data(), img.data(), out.data()), h);
    EXPECT_LT(worst_relative(img, out, w, h), 2.5 / 256.0);
}

TEST(HdrNoise, ThreadCountDoesNotChangeTheResult)
{
    const int w = 320, h = 208; // enough pixels for four threads
    const auto img = textured(w, h, 9);
    std::vector<uint8_t> one(img.size(), 0), four(img.size(), 1);
    ASSERT_EQ(tv::reduce_hdr_noise_threaded(1, 150, w, h, 0, 0, 32, img.data(), one.data()), h);
    ASSERT_EQ(tv::reduce_hdr_noise_threaded(4, 150, w, h, 0, 0, 32, img.data(), four.data()), h);
    EXPECT_EQ(one, four);
}

// out[i] = 2 in[i] + in[i - hole] + in[i + hole], mirrored without repeating
// the edge, as often as it takes.
TEST(AtrousLinePass, MirrorWorkedByHand)
{
    const struct {
        std::vector<float> in;
        int stride, n, hole;
        std::vector<float> out;
    } cases[] = {
        {{1, 2, 3}, 1, 3, 1, {6, 8, 10}},
        {{1, 2, 3}, 1, 3, 4, {4, 8, 12}}, // -4 -> 0, 4 -> 0; -3 -> 1, 5 -> 1; -2 -> 2, 6 -> 2
        {{1, 9, 2, 9, 3}, 2, 3, 1, {6, 8, 10}},
        {{5}, 1, 1, 16, {20}},
    };
    for (const auto& c : cases) {
        std::vector<float> out(static_cast<size_t>(c.n), -1.0f);
        tv::atrous_line_pass(out.data(), c.in.data(), c.stride, c.n, c.hole);
        EXPECT_EQ(out, c.out);
    }
}

TEST(YCbCr, RoundTripAndKnownValues)
{
    float ycc[3];
    const float red[3] = {1.0f, 0.0f, 0.0f};
    EXPECT_EQ(tv::rgb_to_ycbcr(red, ycc), 1);
    EXPECT_FLOAT_EQ(ycc[0], 0.299f);
    EXPECT_FLOAT_EQ(ycc[1], -0.1687f);
    EXPECT_FLOAT_EQ(ycc[2], 0.5f);
    const float colours[][3] = {{0.2f, 0.5f, 0.9f}, {3.0f, 1.0f, 0.25f}, {0.5f, 0.5f, 0.5f}};
    for (const auto& c : colours) {
        float back[3];
        tv::rgb_to_ycbcr(c, ycc);
        EXPECT_EQ(tv::ycbcr_to_rgb(ycc, back), 1);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(back[i], c[i], 2e-4 * std::max(1.0f, c[i]));
    }
    const float negative[3] = {0.0f, 0.5f, -0.6f}; // R would come out below 0
    float rgb[3];
    tv::ycbcr_to_rgb(negative, rgb);
    EXPECT_EQ(rgb[0], 0.0f);
    EXPECT_FLOAT_EQ(rgb[2], 0.886f);
}

} // namespace

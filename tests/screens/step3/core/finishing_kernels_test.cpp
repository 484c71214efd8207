// The finishing kernels: HSL map values worked by hand, the blur's
// invariants, the threshold rule, radius 0 as the identity, failures that
// leave the image alone, and the threaded drivers against one call on the
// whole image, byte for byte.
#include "screens/step3/core/finishing_kernels.h"
#include "screens/step3/core/finishing_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <ostream>
#include <random>
#include <string>
#include <vector>

using namespace tv;

namespace {

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

// An image of `height` rows of rowLength samples (spp a pixel), 8 or 16
// bits, random samples with smooth regions so that sharpening has edges
// both above and below its thresholds.
std::vector<uint8_t> test_image(int32_t height, int32_t spp, int32_t bits, int32_t rowLength, uint32_t seed)
{
    std::mt19937 rng(seed);
    const size_t bytes = static_cast<size_t>(height) * rowLength * (bits / 8);
    std::vector<uint8_t> v(bytes);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t i = 0; i < rowLength; ++i) {
            const int32_t base = ((y / 3 + i / (2 * spp)) % 2) * 140 + 40;
            const int32_t value = base + static_cast<int32_t>(rng() % 60);
            const size_t at = static_cast<size_t>(y) * rowLength + i;
            if (bits == 8) {
                v[at] = static_cast<uint8_t>(value);
            } else {
                const uint16_t s = static_cast<uint16_t>(value * 257 + static_cast<int32_t>(rng() % 257));
                std::memcpy(&v[at * 2], &s, 2);
            }
        }
    return v;
}

std::vector<uint8_t> hsl_of(uint8_t r, uint8_t g, uint8_t b)
{
    const uint8_t px[3] = {r, g, b};
    std::vector<uint8_t> map(3);
    EXPECT_EQ(build_hsl_map(1, 1, 3, 0, 3, 8, px, map.data()), 1);
    return map;
}

ContrastCurveLUT medium_curve() { return *getContrastCurveLUT({0.5f, 0.0f, 0.0f, 0.25f}); }

} // namespace

TEST(HslMap, GreyLevelsMapToTheirOwnLightness)
{
    for (int level = 0; level < 256; ++level) {
        const auto l = static_cast<uint8_t>(level);
        EXPECT_EQ(hsl_of(l, l, l), (std::vector<uint8_t>{0, 0, l})) << "level " << level;
    }
}

TEST(HslMap, PrimariesAndWhiteWorkedByHand)
{
    // Red: max 1, min 0, sum 1, so the saturation takes the second branch,
    // 1 / (2.00001 - 1) = 0.99999 -> 254.997 -> 254; lightness 127.5
    // truncates to 127. Green and blue sit a third and two thirds round the
    // hue circle.
    EXPECT_EQ(hsl_of(255, 255, 255), (std::vector<uint8_t>{0, 0, 255}));
    EXPECT_EQ(hsl_of(255, 0, 0), (std::vector<uint8_t>{0, 254, 127}));
    EXPECT_EQ(hsl_of(0, 255, 0), (std::vector<uint8_t>{85, 254, 127}));
    EXPECT_EQ(hsl_of(0, 0, 255), (std::vector<uint8_t>{170, 254, 127}));
    // BGR order swaps the roles of the first and last samples.
    const uint8_t bgrRed[3] = {0, 0, 255};
    uint8_t map[3];
    ASSERT_EQ(build_hsl_map(1, 1, 3, 1, 3, 8, bgrRed, map), 1);
    EXPECT_EQ(map[0], 0);
    EXPECT_EQ(map[1], 254);
}

TEST(HslMap, SixteenBitSamplesScaleLikeEightBit)
{
    // v x 257 at 16 bits is the same colour as v at 8 bits.
    const std::vector<uint8_t> rgb8 = random_bytes(3 * 64, 7);
    std::vector<uint16_t> rgb16(rgb8.size());
    for (size_t i = 0; i < rgb8.size(); ++i)
        rgb16[i] = static_cast<uint16_t>(rgb8[i] * 257);
    std::vector<uint8_t> map8(rgb8.size()), map16(rgb8.size());
    ASSERT_EQ(build_hsl_map(64, 1, 3, 0, 192, 8, rgb8.data(), map8.data()), 1);
    ASSERT_EQ(build_hsl_map(64, 1, 3, 0, 192, 16, rgb16.data(), map16.data()), 1);
    for (size_t i = 0; i < map8.size(); ++i)
        EXPECT_NEAR(map8[i], map16[i], 1) << "byte " << i;
}

TEST(HslMap, NothingToDoAndRefusalsWriteNothing)
{
    const uint8_t px[3] = {10, 20, 30};
    uint8_t map[3] = {7, 7, 7};
    EXPECT_EQ(build_hsl_map(1, 0, 3, 0, 3, 8, px, map), 0);
    EXPECT_EQ(build_hsl_map(1, 1, 3, 0, 3, 12, px, map), 0);
    EXPECT_EQ(build_hsl_map(0, 4, 3, 0, 3, 8, px, map), 4); // no width: the rows, nothing written
    EXPECT_EQ(build_hsl_map(1, 1, 3, 0, 2, 8, px, map), -1); // row shorter than a pixel
    EXPECT_EQ(build_hsl_map_threaded(8, 1, 1, 3, 0, 3, 8, nullptr, map, 1), -1);
    EXPECT_EQ(map[0], 7);
    EXPECT_EQ(map[1], 7);
    EXPECT_EQ(map[2], 7);
}

TEST(GaussianBlur8, UniformPlaneStaysUniformWithinTruncationAndRadiusZeroIsTheIdentity)
{
    // Each pass truncates a float quotient that may land a hair below the
    // level (173 x sum / sum = 172.99998 -> 172), and the vertical pass
    // averages what the horizontal one truncated: a flat plane comes out at
    // its level or up to two below, never above. The smallest sharpening
    // threshold in use is 2 and a change needs more, so a flat area is
    // never sharpened.
    for (int radius : {1, 2, 3, 6}) {
        const std::vector<uint8_t> plane(11 * 7, 173);
        std::vector<uint8_t> out(plane.size(), 0);
        ASSERT_EQ(gaussian_blur8(radius, 11, 7, 1, 8, 0, plane.data(), out.data()), 7);
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_TRUE(out[i] <= 173 && out[i] >= 171) << "radius " << radius << ", pixel " << i << ": " << int{out[i]};
    }
    const std::vector<uint8_t> noise = random_bytes(13 * 5, 3);
    std::vector<uint8_t> out(noise.size(), 0);
    ASSERT_EQ(gaussian_blur8(0, 13, 5, 1, 8, 0, noise.data(), out.data()), 5);
    EXPECT_EQ(out, noise);
    EXPECT_EQ(gaussian_blur8(1, 13, 5, 1, 16, 0, noise.data(), out.data()), -2);
}

namespace {

// The blur as its definition reads, one output at a time: each pass sums
// the taps inside the plane in tap order and truncates weight-sum quotients.
std::vector<uint8_t> reference_blur(int r, int w, int h, const std::vector<uint8_t>& src)
{
    std::vector<float> wt(static_cast<size_t>(2 * r + 1));
    for (int i = 0; i <= 2 * r; ++i) {
        const double t = (i - r) * (1.0 / r);
        wt[static_cast<size_t>(i)] = static_cast<float>(std::exp(-2.0 * t * t));
    }
    const auto pass = [&](const std::vector<uint8_t>& in, bool vertical) {
        std::vector<uint8_t> out(in.size());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                float sum = 0.0f, ws = 0.0f;
                for (int i = 0; i <= 2 * r; ++i) {
                    const int xx = vertical ? x : x - r + i, yy = vertical ? y - r + i : y;
                    if (xx < 0 || xx >= w || yy < 0 || yy >= h)
                        continue;
                    sum += wt[static_cast<size_t>(i)] * in[static_cast<size_t>(yy * w + xx)];
                    ws += wt[static_cast<size_t>(i)];
                }
                out[static_cast<size_t>(y * w + x)] =
                    ws > 0.0f ? static_cast<uint8_t>(std::clamp(static_cast<int>(sum / ws), 0, 255)) : 0;
            }
        return out;
    };
    return pass(pass(src, false), true);
}

} // namespace

TEST(GaussianBlur8, EqualsItsDefinitionOutputForOutput)
{
    for (int radius : {1, 2, 4, 6})
        for (const auto& [w, h] : {std::pair{37, 23}, std::pair{5, 40}, std::pair{13, 1}, std::pair{1, 9}}) {
            const std::vector<uint8_t> plane = random_bytes(static_cast<size_t>(w * h), 17u + radius);
            std::vector<uint8_t> out(plane.size(), 0);
            ASSERT_EQ(gaussian_blur8(radius, w, h, 1, 8, 0, plane.data(), out.data()), h);
            EXPECT_EQ(out, reference_blur(radius, w, h, plane)) << "radius " << radius << ", " << w << " x " << h;
        }
}

TEST(GaussianBlur8, OneBrightPixelWorkedByHand)
{
    // Radius 2 (5 taps): weights e^-2, e^-0.5, 1, e^-0.5, e^-2, sum 2.48373.
    // One row: the vertical pass sees only its own row (weight 1).
    // Centre 100 -> 100 / 2.48373 = 40.26 -> 40; at x 1 the tap left of
    // column 0 falls out: 60.653 / (2.48373 - 0.13534) = 25.83 -> 25; at x 0
    // two fall out: 13.534 / (1 + 0.60653 + 0.13534) = 7.77 -> 7.
    const uint8_t row[5] = {0, 0, 100, 0, 0};
    uint8_t out[5];
    ASSERT_EQ(gaussian_blur8(2, 5, 1, 1, 8, 0, row, out), 1);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[1], 25);
    EXPECT_EQ(out[2], 40);
    EXPECT_EQ(out[3], 25);
    EXPECT_EQ(out[4], 7);
}

TEST(FinishPass, ThresholdIsExclusive)
{
    // A grey row 0 0 c 0 0 with radius 1 (blur radius 2): the centre blurs
    // to trunc(c / 2.48373): 8 -> 3 (difference 5), 9 -> 3 (difference 6).
    // Threshold 5: the first keeps its sample; the second is sharpened to
    // (9 - 3) x 2 + 3 = 15 and rebuilt grey.
    const ContrastCurveLUT identity = identity_contrast_curve();
    const SharpenParams params{2.0f, 1.0f, 5.0f};
    uint8_t five[15] = {0, 0, 0, 0, 0, 0, 8, 8, 8, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(apply_finish_pass(5, 1, 0, 1, 3, 0, 15, 8, identity.data(), params, nullptr, five), 1);
    EXPECT_EQ(five[6], 8);
    EXPECT_EQ(five[7], 8);
    EXPECT_EQ(five[8], 8);
    uint8_t six[15] = {0, 0, 0, 0, 0, 0, 9, 9, 9, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(apply_finish_pass(5, 1, 0, 1, 3, 0, 15, 8, identity.data(), params, nullptr, six), 1);
    EXPECT_EQ(six[6], 15);
    EXPECT_EQ(six[7], 15);
    EXPECT_EQ(six[8], 15);
}

TEST(FinishPass, SharpenedGreyStaysGrey)
{
    std::vector<uint8_t> grey(17 * 9 * 3);
    for (size_t p = 0; p < grey.size() / 3; ++p)
        grey[3 * p] = grey[3 * p + 1] = grey[3 * p + 2] = static_cast<uint8_t>((p % 17) < 8 ? 60 : 190);
    const ContrastCurveLUT lut = medium_curve();
    ASSERT_EQ(apply_finish_pass(17, 9, 0, 9, 3, 0, 51, 8, lut.data(), {2.5f, 3.0f, 2.0f}, nullptr, grey.data()), 9);
    for (size_t p = 0; p < grey.size() / 3; ++p) {
        EXPECT_EQ(grey[3 * p], grey[3 * p + 1]) << "pixel " << p;
        EXPECT_EQ(grey[3 * p], grey[3 * p + 2]) << "pixel " << p;
    }
}

// "None" sharpening is amount 1, radius 0, threshold 0: the blur is the
// identity, no lightness moves, and every sample goes through the table
// alone, so with the identity table the image keeps every byte.
TEST(FinishPass, RadiusZeroSendsEverySampleThroughTheTableOnly)
{
    const ContrastCurveLUT lut = medium_curve();
    const ContrastCurveLUT identity = identity_contrast_curve();
    const SharpenParams none = sharpenParamsForTitle("None");
    ASSERT_EQ(none, (SharpenParams{1.0f, 0.0f, 0.0f}));
    for (int32_t bits : {8, 16}) {
        const int32_t w = 23, h = 11, row = w * 3 + 2;
        const std::vector<uint8_t> in = test_image(h, 3, bits, row, 5);
        std::vector<uint8_t> out = in;
        ASSERT_EQ(apply_finish_pass(w, h, 0, h, 3, 0, row, bits, lut.data(), none, nullptr, out.data()), h);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t i = 0; i < row; ++i) {
                const size_t at = static_cast<size_t>(y) * row + i;
                uint32_t before, after;
                if (bits == 8) {
                    before = in[at];
                    after = out[at];
                } else {
                    uint16_t b16, a16;
                    std::memcpy(&b16, &in[2 * at], 2);
                    std::memcpy(&a16, &out[2 * at], 2);
                    before = b16;
                    after = a16;
                }
                const uint32_t expected = i >= w * 3 ? before // row padding is never touched
                                          : bits == 8 ? static_cast<uint32_t>(lut[256 * before] >> 8)
                                                      : lut[before];
                ASSERT_EQ(after, expected) << bits << " bits, row " << y << ", sample " << i;
            }
        std::vector<uint8_t> same = in;
        ASSERT_EQ(apply_finish_pass(w, h, 0, h, 3, 0, row, bits, identity.data(), none, nullptr, same.data()), h);
        EXPECT_EQ(same, in) << bits << " bits";
    }
}

TEST(FinishPass, EightBitTableIsTheHighByteOfEvery256thEntry)
{
    std::vector<uint8_t> levels(256);
    for (int k = 0; k < 256; ++k)
        levels[static_cast<size_t>(k)] = static_cast<uint8_t>(k);
    const ContrastCurveLUT lut = *getContrastCurveLUT({0.15f, 0.0f, 0.0f, 0.1f});
    ASSERT_EQ(apply_finish_pass(256, 1, 0, 1, 1, 0, 256, 8, lut.data(), {0.0f, 0.0f, 0.0f}, nullptr, levels.data()), 1);
    for (int k = 0; k < 256; ++k)
        EXPECT_EQ(levels[static_cast<size_t>(k)], lut[static_cast<size_t>(256 * k)] >> 8) << "level " << k;
}

TEST(FinishPass, RebuiltFromItsOwnMapTheImageComesBackClose)
{
    // Threshold -1 with radius 0 rebuilds every pixel from its map bytes at
    // its own lightness: an HSL round trip at 8-bit precision per component.
    std::vector<uint8_t> rgb;
    for (int r = 0; r < 256; r += 15)
        for (int g = 0; g < 256; g += 15)
            for (int b = 0; b < 256; b += 15) {
                rgb.push_back(static_cast<uint8_t>(r));
                rgb.push_back(static_cast<uint8_t>(g));
                rgb.push_back(static_cast<uint8_t>(b));
            }
    const auto w = static_cast<int32_t>(rgb.size() / 3);
    std::vector<uint8_t> out = rgb;
    const ContrastCurveLUT identity = identity_contrast_curve();
    ASSERT_EQ(apply_finish_pass(w, 1, 0, 1, 3, 0, w * 3, 8, identity.data(), {1.0f, 0.0f, -1.0f}, nullptr, out.data()),
              1);
    // A hue byte is 1/255 of the circle, six sextants: one step moves a
    // saturated channel by up to 6 levels, and the truncated saturation and
    // lightness add one or two more.
    int worst = 0;
    double total = 0.0;
    for (size_t i = 0; i < rgb.size(); ++i) {
        const int e = std::abs(int{out[i]} - int{rgb[i]});
        worst = std::max(worst, e);
        total += e;
    }
    EXPECT_LE(worst, 8);
    EXPECT_LT(total / static_cast<double>(rgb.size()), 1.5);
}

TEST(FinishPass, RefusalsLeaveTheImageUntouched)
{
    const ContrastCurveLUT lut = medium_curve();
    const std::vector<uint8_t> in = test_image(6, 3, 8, 27, 11);
    struct Refusal {
        const char* name;
        int32_t rowLength, bits, first, end;
        const uint16_t* table;
        int32_t expected;
    };
    const Refusal cases[] = {
        {"row shorter than a row", 26, 8, 0, 6, lut.data(), -1},
        {"12 bits", 27, 12, 0, 6, lut.data(), 0},
        {"no table", 27, 8, 0, 6, nullptr, -1},
        {"end beyond the rows", 27, 8, 0, 7, lut.data(), -1},
        {"first after end", 27, 8, 4, 3, lut.data(), -1},
    };
    for (const Refusal& c : cases) {
        std::vector<uint8_t> out = in;
        EXPECT_EQ(apply_finish_pass(9, 6, c.first, c.end, 3, 0, c.rowLength, c.bits, c.table, {2.0f, 2.0f, 5.0f},
                                    nullptr, out.data()),
                  c.expected)
            << c.name;
        EXPECT_EQ(out, in) << c.name;
        if (c.first == 0 && c.end == 6) {
            EXPECT_EQ(apply_finish_pass_threaded(4, 9, 6, 3, 0, c.rowLength, c.bits, c.table, {2.0f, 2.0f, 5.0f},
                                                 nullptr, out.data(), 1),
                      c.expected)
                << c.name;
            EXPECT_EQ(out, in) << c.name;
        }
    }
}

// Threaded against one call: every split of rows into bands with their
// overlapping windows must give the bytes of one pass over the whole image.
struct ThreadCase {
    int32_t height;
    int32_t threads;
    int32_t radius;
    int32_t bits;
    int32_t spp;
};

void PrintTo(const ThreadCase& c, std::ostream* os)
{
    *os << c.height << " rows, " << c.threads << " threads, radius " << c.radius << ", " << c.bits << " bits, spp "
        << c.spp;
}

class ThreadedFinish : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(ThreadedFinish, EqualsOneCallByteForByte)
{
    const ThreadCase c = GetParam();
    const int32_t width = 7;
    const int32_t row = width * c.spp + 1;
    const std::vector<uint8_t> in = test_image(c.height, c.spp, c.bits, row, 100 + c.height);
    const ContrastCurveLUT lut = medium_curve();
    // Radius 0 is "None"; the others are the presets' amount and threshold.
    const SharpenParams params = c.radius == 0 ? SharpenParams{1.0f, 0.0f, 0.0f}
                                 : c.radius == 1 ? SharpenParams{1.5f, 1.0f, 5.0f}
                                 : c.radius == 2 ? SharpenParams{2.0f, 2.0f, 5.0f}
                                                 : SharpenParams{2.5f, 3.0f, 2.0f};
    std::vector<uint8_t> single = in;
    ASSERT_EQ(apply_finish_pass(width, c.height, 0, c.height, c.spp, 0, row, c.bits, lut.data(), params, nullptr,
                                single.data()),
              c.height);

    std::vector<uint8_t> map(static_cast<size_t>(width) * c.height * 3);
    ASSERT_EQ(build_hsl_map(width, c.height, c.spp, 0, row, c.bits, in.data(), map.data()), c.height);
    std::vector<uint8_t> mapThreaded(map.size(), 0);
    ASSERT_EQ(build_hsl_map_threaded(c.threads, width, c.height, c.spp, 0, row, c.bits, in.data(),
                                     mapThreaded.data(), 1),
              c.height);
    EXPECT_EQ(mapThreaded, map);

    for (const bool withMap : {false, true}) {
        std::vector<uint8_t> threaded = in;
        ASSERT_EQ(apply_finish_pass_threaded(c.threads, width, c.height, c.spp, 0, row, c.bits, lut.data(), params,
                                             withMap ? map.data() : nullptr, threaded.data(), 1),
                  c.height);
        EXPECT_EQ(threaded, single) << (withMap ? "with the map" : "map computed");
    }
}

std::vector<ThreadCase> thread_cases()
{
    std::vector<ThreadCase> cases;
    // One thread is the single call itself; depth and samples do not change
    // how rows are split, so two pairings of them cover their code paths.
    for (int32_t height : {1, 2, 5, 90, 100, 257})
        for (int32_t threads : {2, 7, 32})
            for (int32_t radius : {0, 1, 2, 3}) {
                cases.push_back({height, threads, radius, 8, 1});
                cases.push_back({height, threads, radius, 16, 3});
            }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Bands, ThreadedFinish, ::testing::ValuesIn(thread_cases()),
                         [](const ::testing::TestParamInfo<ThreadCase>& p) {
                             const ThreadCase& c = p.param;
                             return "h" + std::to_string(c.height) + "_t" + std::to_string(c.threads) + "_r" +
                                    std::to_string(c.radius) + "_b" + std::to_string(c.bits) + "_s" +
                                    std::to_string(c.spp);
                         });

namespace {

bool refuse_every_thread(int) { return false; }

} // namespace

TEST(ThreadedFinish, RefusedThreadsRunTheirBandsOnTheCallingThread)
{
    // The system refusing threads costs speed, never rows: every band runs
    // (on the calling thread) before the call returns.
    const int32_t width = 31, height = 120, row = width * 3;
    const std::vector<uint8_t> in = test_image(height, 3, 16, row, 9);
    const ContrastCurveLUT lut = medium_curve();
    std::vector<uint8_t> single = in;
    ASSERT_EQ(apply_finish_pass(width, height, 0, height, 3, 0, row, 16, lut.data(), {2.0f, 2.0f, 5.0f}, nullptr,
                                single.data()),
              height);
    std::vector<uint8_t> threaded = in;
    std::vector<uint8_t> map(static_cast<size_t>(width) * height * 3, 0), mapSingle = map;
    parallel_for_set_create_hook(refuse_every_thread);
    const int32_t r = apply_finish_pass_threaded(8, width, height, 3, 0, row, 16, lut.data(), {2.0f, 2.0f, 5.0f},
                                                 nullptr, threaded.data(), 1);
    const int32_t rm = build_hsl_map_threaded(8, width, height, 3, 0, row, 16, in.data(), map.data(), 1);
    parallel_for_set_create_hook(nullptr);
    EXPECT_EQ(r, height);
    EXPECT_EQ(threaded, single);
    EXPECT_EQ(rm, height);
    ASSERT_EQ(build_hsl_map(width, height, 3, 0, row, 16, in.data(), mapSingle.data()), height);
    EXPECT_EQ(map, mapSingle);
}

/*
 * Tests tv::tone_compressor and tv::to_planar_rgb by rendering small images and checking samples
 * and return codes. Test images start as float radiance and are either encoded to planar RGBE with
 * measured statistics or handed over as floats. The statistics travel with the pixels, because the
 * curve is built from them and not from the pixels alone. Most tests go through render(), which
 * fills the output with a marker before the call and widens it to 16 bits, so both depths compare
 * alike and untouched samples stay visible. Settings are blocks of numbered words, chained when a
 * region map chooses between two.
 */
#include "tonemap/tonemap.h"

#include "imageio/imageio.h"

#include "kit/kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

using namespace tv;

namespace {

using Block = tvkit::SettingsBlock;
using tvkit::settings_block;

// An HDR image as the engine holds it, with its statistics measured.
struct Hdr {
    int width = 0;
    int height = 0;
    // Rows of 4 x width bytes, each made of four planes of width bytes: the three channels, then
    // the shared exponent. At width 64 the exponent of column x is byte 192 + x of its row.
    std::vector<uint8_t> rgbe;
    // Belongs to the pixels as they were when measured; a test that edits rgbe afterwards keeps
    // the old statistics.
    tv::HdrStats stats{};
};

// Takes 3 x w x h interleaved floats. The statistics are measured from the encoded bytes, not from
// the floats, so they describe the rounded values the engine will read.
Hdr hdr_from_radiance(int w, int h, const std::vector<float>& rgb)
{
    Hdr hdr;
    hdr.width = w;
    hdr.height = h;
    hdr.rgbe.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float* p = rgb.data() + 3 * (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x));
            rgbe_store_planar(hdr.rgbe.data() + static_cast<size_t>(y) * 4 * static_cast<size_t>(w), w, x,
                              rgbe_encode_split(p[0], p[1], p[2]));
        }
    const auto table = tvkit::rgbe_exponent_table();
    tv::compute_hdr_log_stats(w, h, table.data(), hdr.rgbe.data(), &hdr.stats);
    return hdr;
}

// A grey ramp over 16 stops, left to right; a tinted copy of it underneath.
// Float pixels: RgbePlanarRows would add its own steps (a minor channel's
// mantissa loses precision each time the largest channel passes a power of
// two), and this is about the curve.
struct FloatRamp {
    int width = 0;
    int height = 2;
    // Interleaved triplets, the grey row first and the tinted row after it.
    std::vector<float> rgb;
    tv::HdrStats stats{};
};

// Needs w of at least 2, since the exponent divides by w - 1. Column 0 is 2^-12 and the last
// column 2^4 = 16; at w = 512 neighbours are 16/511, about 0.03 stops, apart.
FloatRamp float_ramp(int w)
{
    FloatRamp r;
    r.width = w;
    r.rgb.resize(static_cast<size_t>(w * r.height * 3));
    for (int x = 0; x < w; ++x) {
        const float v = std::exp2(-12.0f + 16.0f * static_cast<float>(x) / static_cast<float>(w - 1));
        const float grey[3] = {v, v, v};
        // Fixed ratios, so the colour stays the same along the row and only its luminance grows.
        const float tint[3] = {v, 0.5f * v, 0.2f * v};
        std::memcpy(&r.rgb[3 * static_cast<size_t>(x)], grey, sizeof grey);
        std::memcpy(&r.rgb[3 * static_cast<size_t>(w + x)], tint, sizeof tint);
    }
    // Both words are set before the measuring call, which receives the same block and, for float
    // pixels, no exponent table.
    r.stats.word[0] = tv::kHdrFloatSource;
    r.stats.word[1] = 3.0f;
    tv::compute_hdr_log_stats(w, r.height, nullptr, r.rgb.data(), &r.stats);
    return r;
}

// The same ramp as RgbePlanarRows.
Hdr ramp(int w)
{
    return hdr_from_radiance(w, 2, float_ramp(w).rgb);
}

Hdr scene_hdr(int w, int h)
{
    const tvkit::Scene s = tvkit::make_scene(w, h);
    return hdr_from_radiance(w, h, s.rgb);
}

// Describes an RGBE source with packed output rows. Tests with float pixels set srcFormat to 10
// themselves.
ImageDesc desc_of(int w, int h, int bits, int layout = 0, int bgr = 0)
{
    ImageDesc d;
    init_image_desc(&d);
    d.iMax = w;
    d.jMax = h;
    d.bpsIn = 32;
    d.bpsOut = bits;
    // Counted in samples, not bytes, so it is the same at 8 and 16 bits.
    d.rowOut = w * 3;
    d.outLayout = layout;
    d.bgrOrder = bgr;
    return d;
}

struct Render {
    // On success a positive row count: that of the last thread's band, or the whole height for
    // planar output. Refusals are negative.
    int rc = 0;
    std::vector<uint16_t> out; // samples widened to 16 bits for comparison

    // Valid only for interleaved output with rows of exactly 3 x w samples.
    uint16_t at(int w, int x, int y, int c) const
    {
        return out[3 * (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) +
                   static_cast<size_t>(c)];
    }
};

// The buffer type follows bits alone, even when descOverride names another depth, so the two must
// agree wherever the engine is expected to write. With a map, settings must point to a chain of
// blocks and the map must hold two bytes per pixel.
Render render(const Hdr& hdr, const float* settings, int bits = 8, int threads = 1, ImageDesc* descOverride = nullptr,
              const uint8_t* map = nullptr)
{
    const auto table = tvkit::rgbe_exponent_table();
    ImageDesc d = descOverride != nullptr ? *descOverride : desc_of(hdr.width, hdr.height, bits);
    optimParam o;
    init_optim_param(&o);
    o.nbProc = threads;
    const size_t samples = static_cast<size_t>(d.rowOut) * static_cast<size_t>(d.jMax);
    Render r;
    if (bits == 8) {
        // The marker shows which samples were written: an untouched one reads 0xA5 here and 0xA5A5
        // at 16 bits.
        std::vector<uint8_t> out(samples, 0xA5);
        r.rc = tv::tone_compressor(settings, map, &hdr.stats, table.data(), hdr.rgbe.data(), out.data(), d, o);
        r.out.assign(out.begin(), out.end());
    } else {
        r.out.assign(samples, 0xA5A5);
        r.rc = tv::tone_compressor(settings, map, &hdr.stats, table.data(), hdr.rgbe.data(), r.out.data(), d, o);
    }
    return r;
}

// In code values of the render's own depth, so 0 to 255 for an 8-bit render.
double mean_of(const Render& r)
{
    return std::accumulate(r.out.begin(), r.out.end(), 0.0) / static_cast<double>(r.out.size());
}

struct RampCase {
    std::string name;
    Block settings;
};

// Lets a failing case print its name; without it googletest would dump the bytes of the struct.
void PrintTo(const RampCase& c, std::ostream* os)
{
    *os << c.name;
}

class CompressorRamp : public ::testing::TestWithParam<RampCase> {};

// Whatever the settings, a brighter pixel of the same colour never comes out
// darker: every channel is non-decreasing along the ramp, grey and tinted.
TEST_P(CompressorRamp, OutputIsMonotoneInLuminance)
{
    const FloatRamp hdr = float_ramp(512);
    for (int bits : {8, 16}) {
        ImageDesc d = desc_of(hdr.width, hdr.height, bits);
        // Float pixels: the exponent table is then null, which an RGBE source is refused for.
        d.srcFormat = 10;
        optimParam o;
        init_optim_param(&o);
        o.nbProc = 1;
        Render r;
        std::vector<uint8_t> out8(static_cast<size_t>(hdr.width * hdr.height * 3));
        r.out.resize(out8.size());
        if (bits == 8) {
            r.rc = tv::tone_compressor(GetParam().settings.data(), nullptr, &hdr.stats, nullptr, hdr.rgb.data(),
                                       out8.data(), d, o);
            r.out.assign(out8.begin(), out8.end());
        } else {
            r.rc = tv::tone_compressor(GetParam().settings.data(), nullptr, &hdr.stats, nullptr, hdr.rgb.data(),
                                       r.out.data(), d, o);
        }
        // One thread means one band, which holds both rows.
        ASSERT_EQ(r.rc, 2);
        for (int y = 0; y < 2; ++y)
            for (int c = 0; c < 3; ++c)
                for (int x = 1; x < hdr.width; ++x)
                    ASSERT_GE(r.at(512, x, y, c), r.at(512, x - 1, y, c))
                        << "bits " << bits << " row " << y << " channel " << c << " x " << x;
        // A constant image would pass the loop above, so the ends of the grey row must differ too.
        EXPECT_LT(r.at(512, 0, 0, 1), r.at(512, 511, 0, 1));
    }
}

// Each pair is a settings word and its value; words left out are zero.
INSTANTIATE_TEST_SUITE_P(
    Table, CompressorRamp,
    ::testing::Values(RampCase{"AllZero", Block{}}, RampCase{"ContrastPlusTen", settings_block({{2, 10.0f}})},
                      RampCase{"ContrastMinusTen", settings_block({{2, -10.0f}})},
                      RampCase{"CompressionPlusTen", settings_block({{1, 10.0f}})},
                      RampCase{"CompressionMinusTen", settings_block({{1, -10.0f}})},
                      RampCase{"BothPositive", settings_block({{1, 4.0f}, {2, 6.0f}})},
                      RampCase{"BrightnessPlusTen", settings_block({{0, 10.0f}})},
                      RampCase{"BrightnessMinusTen", settings_block({{0, -10.0f}})},
                      RampCase{"Clips", settings_block({{3, 10.0f}, {4, 10.0f}})},
                      RampCase{"WarmAndSaturated", settings_block({{12, 6.0f}, {13, 5.0f}})},
                      RampCase{"CoolAndGrey", settings_block({{12, -6.0f}, {13, -10.0f}})}),
    [](const ::testing::TestParamInfo<RampCase>& p) { return p.param.name; });

// Statistics chosen so that S = 1 and w = 0.6 x 0.25^1.4 + 0.3: the median
// grey e^-1.5 maps to (V - V_min)/(V_max - V_min) = 0.32472 of the range,
// worked out by hand from the curve (82.8 at 8 bits, 21280.4 at 16).
TEST(ToneCompressor, MedianGreyLandsWhereTheCurveSays)
{
    // Set by hand because a single pixel has no spread of its own, and equal minimum and maximum
    // are refused with -5. The words are natural logarithms, which is why exp(-1.5) is the median
    // grey.
    tv::HdrStats stats{};
    stats.word[tv::kHdrLogMin] = -5.5f;
    stats.word[tv::kHdrLogMax] = 2.5f;
    stats.word[tv::kHdrLogMedian] = -1.5f;
    stats.word[tv::kHdrLogP995] = 0.5f;
    const float v = std::exp(-1.5f);
    const float px[3] = {v, v, v};
    ImageDesc d = desc_of(1, 1, 8);
    d.srcFormat = 10;
    optimParam o;
    init_optim_param(&o);
    o.nbProc = 1;
    const Block neutral{};
    uint8_t out8[3] = {};
    ASSERT_EQ(tv::tone_compressor(neutral.data(), nullptr, &stats, nullptr, px, out8, d, o), 1);
    // 82.8 comes out as 82: the fraction is dropped, where rounding would give 83.
    EXPECT_EQ(out8[0], 82);
    EXPECT_EQ(out8[2], 82);
    d.bpsOut = 16;
    uint16_t out16[3] = {};
    tv::tone_compressor(neutral.data(), nullptr, &stats, nullptr, px, out16, d, o);
    EXPECT_NEAR(out16[1], 21280, 1);
}

TEST(ToneCompressor, BrightnessRaisesAndLowersTheImage)
{
    const Hdr hdr = scene_hdr(160, 120);
    const Block zero{}, plus = settings_block({{0, 10.0f}}), minus = settings_block({{0, -10.0f}});
    const double base = mean_of(render(hdr, zero.data()));
    // +10 makes B = e^-3: the adaptation level falls, so mid-tones rise.
    EXPECT_GT(mean_of(render(hdr, plus.data())), base + 10.0);
    EXPECT_LT(mean_of(render(hdr, minus.data())), base - 10.0);
}

// WhiteClip 10 and BlackClip 10 map [V_min + 0.2 D, V_max - 0.3 D] onto the
// full range: each output is the unclipped one stretched by 2 about 0.2.
TEST(ToneCompressor, ClipsStretchTheRange)
{
    const Hdr hdr = ramp(512);
    const Block zero{}, clips = settings_block({{3, 10.0f}, {4, 10.0f}});
    const Render plain = render(hdr, zero.data(), 16);
    const Render clipped = render(hdr, clips.data(), 16);
    for (size_t i = 0; i < plain.out.size(); ++i) {
        // An unclipped 0.45 becomes (0.45 - 0.2) / 0.5 = 0.5; 0.2 and below go to 0, 0.7 and above
        // to 1.
        const double want = std::clamp((plain.out[i] / 65535.0 - 0.2) / 0.5, 0.0, 1.0) * 65535.0;
        // The plain render has already lost up to one code to whole numbers and the stretch
        // doubles that loss, hence a tolerance above 2.
        ASSERT_NEAR(clipped.out[i], want, 3.0) << i;
    }
    const auto blacks = std::count(clipped.out.begin(), clipped.out.end(), 0);
    const auto whites = std::count(clipped.out.begin(), clipped.out.end(), 65535);
    // Makes sure the ramp really reaches both clipped ends; otherwise the clamp in the loop would
    // go untested.
    EXPECT_GT(blacks, std::count(plain.out.begin(), plain.out.end(), 0) + 50);
    EXPECT_GT(whites, std::count(plain.out.begin(), plain.out.end(), 65535) + 50);
}

TEST(ToneCompressor, ExponentByteZeroIsBlackWhateverTheSettings)
{
    Hdr hdr = scene_hdr(64, 32);
    for (int y = 0; y < hdr.height; ++y)
        for (int x = 0; x < hdr.width; x += 3) {
            uint8_t* row = hdr.rgbe.data() + static_cast<size_t>(y) * 4 * 64;
            // Bright channel bytes under a zero exponent: the exponent alone must make the pixel
            // black.
            row[x] = row[64 + x] = row[128 + x] = 200;
            row[192 + x] = 0;
        }
    // By the stretch shown in ClipsStretchTheRange, clips of -10 widen the range to [-0.2, 1.3],
    // which would lift the darkest tone to 0.2 / 1.5 = 0.13. Black therefore has to bypass that
    // step.
    const Block loud = settings_block({{0, -10.0f}, {3, -10.0f}, {4, -10.0f}, {12, 8.0f}, {13, 10.0f}, {21, 10.0f},
                                   {31, 10.0f}, {41, 10.0f}});
    const Render r = render(hdr, loud.data(), 16, 4);
    for (int y = 0; y < hdr.height; ++y)
        for (int x = 0; x < hdr.width; ++x)
            for (int c = 0; c < 3; ++c) {
                if (x % 3 != 0)
                    continue;
                // The buffer started as 0xA5A5, so a zero also proves the sample was written.
                ASSERT_EQ(r.at(64, x, y, c), 0) << x << "," << y;
            }
}

TEST(ToneCompressor, SaturationMinusTenGivesGreys)
{
    const Hdr hdr = scene_hdr(80, 60);
    const Block grey = settings_block({{13, -10.0f}});
    const Render r = render(hdr, grey.data());
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 80; ++x) {
            ASSERT_NEAR(r.at(80, x, y, 0), r.at(80, x, y, 1), 1);
            ASSERT_NEAR(r.at(80, x, y, 2), r.at(80, x, y, 1), 1);
        }
}

// 7 rows on 4 threads: bands of 1, 1, 1 and 4 rows (the result is the last
// band's); the image is the same byte for byte, with tables, a region map
// and a failing thread.
bool fail_after_first(int threadIndex)
{
    return threadIndex == 0;
}

TEST(ToneCompressor, ThreadCountsGiveTheSameImage)
{
    const int w = 9400, h = 7;
    const Hdr hdr = scene_hdr(w, h);
    const std::vector<float> settings = tvkit::settings_chain(
        {settings_block({{1, 3.0f}, {2, -4.0f}, {12, 3.0f}, {13, 4.0f}, {22, 8.0f}, {36, -6.0f}, {55, 1.0f}}),
         settings_block({{0, 5.0f}, {12, -5.0f}, {44, 9.0f}})});
    // Two bytes per pixel, the first being the weight of the other block. It runs through 0 to
    // 255, and as 9400 mod 256 is 184 each row starts at a different weight, so a band reading the
    // map from the wrong row would change the image.
    std::vector<uint8_t> map(static_cast<size_t>(w * h * 2));
    for (size_t i = 0; i < map.size(); i += 2) {
        map[i] = static_cast<uint8_t>((i / 2) % 256);
        map[i + 1] = static_cast<uint8_t>((i / 2) % 7 == 0 ? 255 : 0);
    }
    const Render one = render(hdr, settings.data(), 8, 1, nullptr, map.data());
    ASSERT_EQ(one.rc, 7);
    const Render four = render(hdr, settings.data(), 8, 4, nullptr, map.data());
    EXPECT_EQ(four.rc, 4);
    EXPECT_EQ(four.out, one.out);
    parallel_for_set_create_hook(fail_after_first);
    const Render failing = render(hdr, settings.data(), 8, 4, nullptr, map.data());
    // The hook outlives the call, so it is cleared at once; left in place it would make thread
    // creation fail in later tests.
    parallel_for_set_create_hook(nullptr);
    EXPECT_EQ(failing.rc, 4);
    EXPECT_EQ(failing.out, one.out);
}

// A pixel the map hands wholly to the other block comes out as that block
// renders it alone (it shares the first block's clips, contrast and
// compression, which are the same here).
TEST(ToneCompressor, RegionMapWeight255TakesTheOtherBlock)
{
    const Hdr hdr = scene_hdr(60, 40);
    const Block first = settings_block({{1, 2.0f}, {3, 2.0f}, {55, 1.0f}});
    const Block other = settings_block({{0, 6.0f}, {1, 2.0f}, {3, 2.0f}, {12, -4.0f}, {13, 6.0f}, {33, 7.0f}});
    const std::vector<float> settings = tvkit::settings_chain({first, other});
    std::vector<uint8_t> map(60 * 40 * 2);
    // Even pixels go wholly to the second block, odd ones stay wholly with the first.
    for (size_t i = 0; i < map.size(); i += 2)
        map[i] = (i / 2) % 2 == 0 ? 255 : 0;
    const Render mixed = render(hdr, settings.data(), 16, 2, nullptr, map.data());
    const Render a = render(hdr, first.data(), 16);
    const Render b = render(hdr, other.data(), 16);
    for (size_t p = 0; p < 60 * 40; ++p)
        for (size_t c = 0; c < 3; ++c)
            ASSERT_EQ(mixed.out[3 * p + c], (p % 2 == 0 ? b : a).out[3 * p + c]) << p;
}

struct PlanarCase {
    std::string name;
    int bits;
    int threads;
    int bgr;
};

void PrintTo(const PlanarCase& c, std::ostream* os)
{
    *os << c.name;
}

class CompressorPlanar : public ::testing::TestWithParam<PlanarCase> {};

TEST_P(CompressorPlanar, LayoutThreeEqualsTheRearrangedInterleavedImage)
{
    const PlanarCase& c = GetParam();
    const int w = 400, h = 300;
    const Hdr hdr = scene_hdr(w, h);
    const Block s = settings_block({{13, 3.0f}, {12, 2.0f}, {25, 6.0f}});
    ImageDesc inter = desc_of(w, h, c.bits, 0, c.bgr);
    const Render interleaved = render(hdr, s.data(), c.bits, c.threads, &inter);
    ImageDesc plan = desc_of(w, h, c.bits, 3, c.bgr);
    const Render planar = render(hdr, s.data(), c.bits, c.threads, &plan);
    // The full height even with four threads, unlike interleaved output, whose last band would
    // hold 75 of the 300 rows.
    EXPECT_EQ(planar.rc, h);

    // Rearranged in place by to_planar_rgb, with scratch as a work buffer of the same size. The
    // descriptor keeps the interleaved image's bgrOrder, so the helper knows which sample is red.
    std::vector<uint16_t> expected = interleaved.out;
    std::vector<uint16_t> scratch(expected.size());
    ImageDesc d = inter;
    d.bpsOut = 16; // the widened copy
    ASSERT_EQ(tv::to_planar_rgb(scratch.data(), expected.data(), d), h);
    EXPECT_EQ(planar.out, expected);
}

INSTANTIATE_TEST_SUITE_P(Table, CompressorPlanar,
                         ::testing::Values(PlanarCase{"EightOneThread", 8, 1, 0}, PlanarCase{"EightFourThreads", 8, 4, 0},
                                           PlanarCase{"SixteenBgrFourThreads", 16, 4, 1}),
                         [](const ::testing::TestParamInfo<PlanarCase>& p) { return p.param.name; });

// A float source of the values an RGBE image decodes to gives the very same
// bytes: both reach v x p through exact powers of two.
TEST(ToneCompressor, FloatSourceMatchesTheRgbeSource)
{
    const Hdr hdr = scene_hdr(90, 70);
    std::vector<float> floats(90 * 70 * 3);
    for (int y = 0; y < 70; ++y)
        for (int x = 0; x < 90; ++x) {
            // Planes lie 90 bytes apart, which puts the shared exponent at 3 x 90 = 270.
            const uint8_t* row = hdr.rgbe.data() + static_cast<size_t>(y) * 4 * 90;
            for (int c = 0; c < 3; ++c)
                floats[3 * static_cast<size_t>(y * 90 + x) + static_cast<size_t>(c)] =
                    rgbe_decode_channel(row[c * 90 + x], row[270 + x]);
        }
    const Block s = settings_block({{1, -3.0f}, {2, 4.0f}, {13, 2.0f}, {42, 5.0f}});
    const Render fromRgbe = render(hdr, s.data(), 16, 3);
    ImageDesc d = desc_of(90, 70, 16);
    d.srcFormat = 10;
    optimParam o;
    init_optim_param(&o);
    o.nbProc = 3;
    std::vector<uint16_t> out(90 * 70 * 3);
    // Uses the statistics measured from the RGBE image, so both renders have the same curve and
    // only the way the pixels are read differs.
    ASSERT_GT(tv::tone_compressor(s.data(), nullptr, &hdr.stats, nullptr, floats.data(), out.data(), d, o), 0);
    EXPECT_EQ(out, fromRgbe.out);
}

TEST(ToneCompressor, ColumnRangeWritesOnlyItsColumns)
{
    const Hdr hdr = scene_hdr(40, 8);
    // Words 56 and 57 are the first column and the one after the last, here 10 to 19. Both at
    // zero, as in the block below, mean the full width.
    const Block s = settings_block({{56, 10.0f}, {57, 20.0f}});
    const Render r = render(hdr, s.data(), 8, 2);
    const Block whole{};
    const Render all = render(hdr, whole.data(), 8, 2);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 40; ++x)
            for (int c = 0; c < 3; ++c) {
                const uint16_t want = x >= 10 && x < 20 ? all.at(40, x, y, c) : uint16_t{0xA5};
                ASSERT_EQ(r.at(40, x, y, c), want) << x;
            }
}

TEST(ToneCompressor, RefusalsWriteNothing)
{
    const Hdr hdr = scene_hdr(30, 20);
    Hdr flat = hdr;
    // No spread between darkest and brightest leaves nothing to scale by.
    flat.stats.word[tv::kHdrLogMax] = flat.stats.word[tv::kHdrLogMin];
    const Block neutral{};
    const Render noRange = render(flat, neutral.data());
    EXPECT_EQ(noRange.rc, -5);

    // Clips that meet (0.03 x 20 + 0.02 x 20 = 1 of the spread): 1/(hi - lo)
    // would be infinite; further apart they would turn the image over.
    const Block meeting = settings_block({{3, 20.0f}, {4, 20.0f}});
    const Render met = render(hdr, meeting.data());
    EXPECT_EQ(met.rc, -5);
    // 0.03 x 30 + 0.02 x 10 = 1.1 of the spread, so the upper end would lie below the lower one.
    const Block crossed = settings_block({{3, 30.0f}, {4, 10.0f}});
    EXPECT_EQ(render(hdr, crossed.data()).rc, -5);
    // A word that is not a number, a setting's or the run word's.
    const Block nanContrast = settings_block({{2, std::numeric_limits<float>::quiet_NaN()}});
    const Render notANumber = render(hdr, nanContrast.data());
    EXPECT_EQ(notANumber.rc, tv::kSettingsNotRenderable);
    const Block infiniteRun = settings_block({{19, std::numeric_limits<float>::infinity()}});
    const Render infinite = render(hdr, infiniteRun.data());
    EXPECT_EQ(infinite.rc, tv::kSettingsNotRenderable);

    // 12 bits is refused with -2 before any output. The buffer has one byte per sample, so this
    // case depends on nothing being written.
    ImageDesc d = desc_of(30, 20, 12);
    const Render depth = render(hdr, neutral.data(), 8, 1, &d);
    EXPECT_EQ(depth.rc, -2);
    for (const Render* r : {&noRange, &met, &depth, &notANumber, &infinite})
        for (uint16_t v : r->out)
            ASSERT_EQ(v, 0xA5);

    const auto table = tvkit::rgbe_exponent_table();
    optimParam o;
    init_optim_param(&o);
    std::vector<uint8_t> out(30 * 20 * 3);
    // An RGBE source cannot be read without its exponent table.
    EXPECT_EQ(tv::tone_compressor(neutral.data(), nullptr, &hdr.stats, nullptr, hdr.rgbe.data(), out.data(),
                                  desc_of(30, 20, 8), o),
              -1);
    ImageDesc shortRows = desc_of(30, 20, 8);
    // Shorter than the 30 x 3 = 90 samples a row needs.
    shortRows.rowOut = 80;
    EXPECT_EQ(tv::tone_compressor(neutral.data(), nullptr, &hdr.stats, table.data(), hdr.rgbe.data(), out.data(),
                                  shortRows, o),
              -1);
}

TEST(ToPlanarRgb, RearrangesEightBitBgrAndRefusesOddDepths)
{
    std::vector<uint8_t> image = {1, 2, 3, 4, 5, 6};
    std::vector<uint8_t> scratch(6);
    ImageDesc d = desc_of(2, 1, 8, 0, 1);
    ASSERT_EQ(tv::to_planar_rgb(scratch.data(), image.data(), d), 1);
    // The pixels are (1, 2, 3) and (4, 5, 6) in blue, green, red order. The planes come out red
    // first: 3, 6, then 2, 5, then 1, 4.
    EXPECT_EQ(image, (std::vector<uint8_t>{3, 6, 2, 5, 1, 4}));
    d.bpsOut = 12;
    // Returns 0, where a rearranged image returns its row count.
    EXPECT_EQ(tv::to_planar_rgb(scratch.data(), image.data(), d), 0);
}

} // namespace

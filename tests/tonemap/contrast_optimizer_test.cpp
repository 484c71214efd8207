#include "tonemap/tonemap.h"

#include "contrast_test_inputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace tv;

namespace {

using contrast_test::Hdr;
using contrast_test::hdr_from_radiance;
using contrast_test::hdr_of;
using contrast_test::optimizer_settings;
using contrast_test::render_optimizer;
using contrast_test::rgbe_desc;
using contrast_test::threads;
using tvkit::SettingsBlock;

// A horizontal grey ramp from luminance lo to hi (rows alike).
Hdr grey_ramp(int w, int h, float lo, float hi)
{
    std::vector<float> rgb(static_cast<size_t>(3 * w * h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float v = lo * std::pow(hi / lo, static_cast<float>(x) / static_cast<float>(w - 1));
            for (int c = 0; c < 3; ++c)
                rgb[static_cast<size_t>(3 * (y * w + x) + c)] = v;
        }
    return hdr_from_radiance(w, h, rgb);
}

// Luminance of an RgbePlanarRows pixel as the engine decodes it.
double engine_luminance(const Hdr& hdr, int x, int y)
{
    const uint8_t* row = hdr.rgbe.data() + static_cast<size_t>(4 * hdr.width * y);
    const int w = hdr.width;
    const float Y = 0.2126f * row[x] + 0.7152f * row[w + x] + 0.0722f * row[2 * w + x];
    return static_cast<double>(Y) * std::ldexp(1.0, row[3 * w + x] - 136);
}

double psnr8(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b)
{
    double se = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        se += d * d;
    }
    return se == 0.0 ? INFINITY : 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / se);
}

// Identity: when every difference in the image lies inside the band
// (LightingEffect 0, a ramp spanning 0.8 log units < sigma0 = 0.92), every
// coefficient keeps its plain value, the collapse gives the log luminance
// back, and the image is the plain normalisation (Y - min)/(max - min) at
// the gamma of a range of 2.5: monotone in the input. With or without classes.
TEST(ContrastOptimizer, LowContrastImageIsReconstructed)
{
    const Hdr hdr = grey_ramp(96, 40, 0.4f, 0.89f);
    double lo = 1e30, hi = 0.0;
    for (int x = 0; x < hdr.width; ++x) {
        lo = std::min(lo, engine_luminance(hdr, x, 0));
        hi = std::max(hi, engine_luminance(hdr, x, 0));
    }
    for (float classWord : {0.0f, -1.0f}) {
        const SettingsBlock s = optimizer_settings({{2, 0.0f}, {3, 0.0f}, {4, 0.0f}, {10, classWord}});
        const contrast_test::Render r = render_optimizer(hdr, s, 2);
        ASSERT_EQ(r.rc, hdr.height);
        if (classWord == 0.0f) {
            EXPECT_FLOAT_EQ(r.settings[18], 2.5f);
        }
        for (int y = 0; y < hdr.height; y += 13)
            for (int x = 0; x < hdr.width; ++x) {
                const double a = (engine_luminance(hdr, x, y) - lo) / (hi - lo);
                const double gamma = classWord == 0.0f ? 0.45454545454545453 / 0.6875 : 0.45454545454545453 / 0.575;
                const double want = std::pow(a, gamma) * 255.0;
                const size_t at = 3 * static_cast<size_t>(y * hdr.width + x);
                ASSERT_NEAR(r.out[at + 1], want, 1.0) << "x " << x << " y " << y << " classes " << classWord;
                if (x > 0) {
                    ASSERT_GE(r.out[at + 1], r.out[at - 2]) << "x " << x;
                }
            }
    }
}

// WhiteClip 100 clips every pixel but the darkest bin: the white point is 0,
// and the normalisation divides by 1 instead of 0; the image is made, ordered
// as its input, black only in the darkest bin.
TEST(ContrastOptimizer, EveryPixelClippedStillRenders)
{
    const Hdr hdr = grey_ramp(64, 8, 0.1f, 5.0f);
    const contrast_test::Render r = render_optimizer(hdr, optimizer_settings({{3, 100.0f}, {4, 0.0f}}), 2);
    ASSERT_EQ(r.rc, 8);
    EXPECT_EQ(r.out[1], 0);
    EXPECT_EQ(r.out[3 * 63 + 1], 255);
    for (int x = 1; x < 64; ++x)
        EXPECT_GE(r.out[static_cast<size_t>(3 * x + 1)], r.out[static_cast<size_t>(3 * x - 2)]) << "x " << x;
}

// The classes stand in for the direct computation: the same image rendered
// with every coefficient direct (word 10 = -1) and with the class planes
// differs by little.
TEST(ContrastOptimizer, ClassesAgreeWithTheDirectPath)
{
    const Hdr hdr = hdr_of(tvkit::make_scene(128, 96));
    for (float lighting : {0.0f, 20.0f}) {
        const contrast_test::Render classes = render_optimizer(hdr, optimizer_settings({{2, lighting}}), 4);
        SettingsBlock direct = optimizer_settings({{2, lighting}, {10, -1.0f}});
        // The direct run does not measure the range: give it the classes' own.
        direct[18] = classes.settings[18];
        const contrast_test::Render all = render_optimizer(hdr, direct, 4);
        ASSERT_GT(classes.rc, 0);
        ASSERT_GT(all.rc, 0);
        EXPECT_GT(classes.settings[10], 0.0f) << "the classes were built";
        EXPECT_GT(psnr8(classes.out, all.out), 35.0) << "LightingEffect " << lighting;
    }
}

// A runMode 2 render keeps its normalised luminance in the work data; a reuse
// call then renders new colour words from it, and gives the very bytes of a
// plain render with those words.
TEST(ContrastOptimizer, ReuseAfterColourChangesEqualsAPlainRender)
{
    const Hdr hdr = hdr_of(tvkit::make_scene(120, 80));
    std::vector<float> work(pyramid_buffer_size(hdr.width, hdr.height), -1.0f);
    const contrast_test::Render first = render_optimizer(hdr, optimizer_settings({{19, 2.0f}}), 3, 16, work.data());
    ASSERT_GT(first.rc, 0);

    const std::initializer_list<std::pair<int, float>> colour = {{8, 3.0f}, {9, 4.0f}, {12, -5.0f}, {13, 6.0f}, {24, 7.0f}};
    SettingsBlock again = optimizer_settings(colour);
    again[18] = first.settings[18];
    const contrast_test::Render reused = render_optimizer(hdr, again, 3, 16, work.data(), 1);
    const contrast_test::Render plain = render_optimizer(hdr, optimizer_settings(colour), 3, 16);
    ASSERT_GT(reused.rc, 0);
    ASSERT_GT(plain.rc, 0);
    EXPECT_EQ(plain.settings[18], first.settings[18]);
    EXPECT_EQ(reused.out, plain.out);
    EXPECT_NE(reused.out, first.out) << "the colour words show";

    // A reuse flag without work data is a plain run.
    const contrast_test::Render noData = render_optimizer(hdr, optimizer_settings(colour), 3, 16, nullptr, 1);
    EXPECT_EQ(noData.out, plain.out);
}

struct ModeCase {
    std::string name;
    float toneCompression;
    float mode;
};

void PrintTo(const ModeCase& c, std::ostream* os)
{
    *os << c.name;
}

class OptimizerClassMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(OptimizerClassMode, ToneCompressionChoosesTheClassMode)
{
    const Hdr hdr = hdr_of(tvkit::make_scene(64, 48));
    const contrast_test::Render r = render_optimizer(hdr, optimizer_settings({{1, GetParam().toneCompression}}));
    ASSERT_GT(r.rc, 0);
    EXPECT_EQ(r.settings[10], GetParam().mode);
}

INSTANTIATE_TEST_SUITE_P(Table, OptimizerClassMode,
                         ::testing::Values(ModeCase{"MinusHalf", -0.5f, 4.0f}, ModeCase{"Zero", 0.0f, 2.0f},
                                           ModeCase{"OnePointNine", 1.9f, 2.0f}, ModeCase{"Two", 2.0f, 0.0f}),
                         [](const ::testing::TestParamInfo<ModeCase>& p) { return p.param.name; });

// The measured range (3 % to 99.95 % of level 1, natural log units) is held
// in 2.5 .. 8.5.
TEST(ContrastOptimizer, DynamicRangeIsClamped)
{
    // 0.4 log units: 2.5.
    EXPECT_FLOAT_EQ(render_optimizer(grey_ramp(64, 48, 1.0f, 1.5f), optimizer_settings()).settings[18], 2.5f);
    // A ramp over 5 log units measures close to what it spans on level 1.
    const float five = render_optimizer(grey_ramp(256, 16, 0.01f, 1.484f), optimizer_settings()).settings[18];
    EXPECT_GT(five, 4.4f);
    EXPECT_LT(five, 5.0f);
    // 20 log units: 8.5.
    EXPECT_FLOAT_EQ(render_optimizer(grey_ramp(64, 48, 1e-6f, 500.0f), optimizer_settings()).settings[18], 8.5f);
}

TEST(ContrastOptimizer, WordsAreWrittenBackOnlyWhenTheImageIsMade)
{
    const Hdr hdr = hdr_of(tvkit::make_scene(64, 48));
    const contrast_test::Render r = render_optimizer(hdr, optimizer_settings());
    ASSERT_GT(r.rc, 0);
    EXPECT_FLOAT_EQ(r.settings[5], 20.0f * 0.015f) << "band term of the coarsest level (f = 1)";
    EXPECT_NEAR(r.settings[7], std::exp2(0.8) - 1.0, 1e-6);
    EXPECT_GT(r.settings[11], 0.0f);
    EXPECT_EQ(r.settings[10], 2.0f);

    // An image without pixels: -102, nothing written.
    SettingsBlock s = optimizer_settings();
    const SettingsBlock before = s;
    std::vector<uint8_t> out(16, 0x5A);
    EXPECT_EQ(tv::contrast_optimizer(nullptr, s.data(), nullptr, 0, nullptr, hdr.rgbe.data(), rgbe_desc(0, 4), threads(2),
                                     0, out.data()),
              -102);
    EXPECT_EQ(s, before);
    for (uint8_t v : out)
        EXPECT_EQ(v, 0x5A);
}

TEST(ContrastOptimizer, RefusalsWriteNothing)
{
    const Hdr hdr = hdr_of(tvkit::make_scene(16, 12));
    struct Case {
        const char* name;
        ImageDesc desc;
        bool nullSource;
        int rc;
        int word = -1; // set to value; -1: the defaults
        float value = 0.0f;
    };
    ImageDesc badOut = rgbe_desc(16, 12, 10);
    ImageDesc badIn = rgbe_desc(16, 12);
    badIn.bpsIn = 12;
    ImageDesc shortOut = rgbe_desc(16, 12);
    shortOut.rowOut = 40;
    ImageDesc shortIn = contrast_test::photo_desc(16, 12, 8);
    shortIn.rowIn = 30;
    for (const Case& c : {Case{"bpsOut 10", badOut, false, -2}, Case{"bpsIn 12", badIn, false, -2},
                          Case{"short output rows", shortOut, false, -1}, Case{"short input rows", shortIn, false, -1},
                          Case{"no source", rgbe_desc(16, 12), true, -1},
                          Case{"black clip not a number", rgbe_desc(16, 12), false, tv::kSettingsNotRenderable, 4,
                               std::numeric_limits<float>::quiet_NaN()},
                          Case{"strength infinite", rgbe_desc(16, 12), false, tv::kSettingsNotRenderable, 0,
                               std::numeric_limits<float>::infinity()}}) {
        SettingsBlock s = optimizer_settings();
        if (c.word >= 0)
            s[static_cast<size_t>(c.word)] = c.value;
        const SettingsBlock before = s;
        std::vector<uint8_t> out(16 * 12 * 6, 0x5A);
        EXPECT_EQ(tv::contrast_optimizer(nullptr, s.data(), nullptr, 0, nullptr, c.nullSource ? nullptr : hdr.rgbe.data(),
                                         c.desc, threads(2), 0, out.data()),
                  c.rc)
            << c.name;
        EXPECT_EQ(std::memcmp(s.data(), before.data(), sizeof s), 0) << c.name; // bit for bit: NaN is not equal to itself
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t v) { return v == 0x5A; })) << c.name;
    }
}

struct ThreadCase {
    std::string name;
    SettingsBlock settings;
};

void PrintTo(const ThreadCase& c, std::ostream* os)
{
    *os << c.name;
}

class OptimizerThreads : public ::testing::TestWithParam<ThreadCase> {};

bool fail_every_other(int threadIndex)
{
    return threadIndex % 2 == 0;
}

// Any thread count, and threads that cannot be created, give the same bytes
// and the same words.
TEST_P(OptimizerThreads, SameImageForEveryThreadCount)
{
    const Hdr hdr = hdr_of(tvkit::make_scene(256, 160));
    const contrast_test::Render one = render_optimizer(hdr, GetParam().settings, 1, 16);
    const contrast_test::Render many = render_optimizer(hdr, GetParam().settings, 6, 16);
    parallel_for_set_create_hook(fail_every_other);
    const contrast_test::Render refused = render_optimizer(hdr, GetParam().settings, 5, 16);
    parallel_for_set_create_hook(nullptr);
    ASSERT_GT(one.rc, 0);
    EXPECT_EQ(one.out, many.out);
    EXPECT_EQ(one.settings, many.settings);
    EXPECT_EQ(one.out, refused.out);
}

// The remapping and the reductions take AVX-512 or AVX2 where the processor
// has them: the baseline instructions give the same bytes (an odd size, so
// that rows end in samples the wide kernels leave to the baseline ones).
TEST_P(OptimizerThreads, SameImageOnTheBaselineInstructions)
{
    const Hdr hdr = hdr_of(tvkit::make_scene(203, 121));
    const bool wide = lum_rows_allow_wide_path(true);
    const contrast_test::Render fast = render_optimizer(hdr, GetParam().settings, 3, 16);
    lum_rows_allow_wide_path(false);
    const contrast_test::Render baseline = render_optimizer(hdr, GetParam().settings, 3, 16);
    lum_rows_allow_wide_path(true);
    if (!wide)
        GTEST_SKIP() << "this processor has no AVX2: both renders took the baseline path";
    ASSERT_GT(fast.rc, 0);
    EXPECT_EQ(fast.out, baseline.out);
    EXPECT_EQ(fast.settings, baseline.settings);
}

INSTANTIATE_TEST_SUITE_P(Table, OptimizerThreads,
                         ::testing::Values(ThreadCase{"Factory", optimizer_settings()},
                                           ThreadCase{"NoLightingEffect", optimizer_settings({{2, 0.0f}})},
                                           ThreadCase{"Panorama", optimizer_settings({{15, 1.0f}, {1, -3.0f}})},
                                           ThreadCase{"AllDirect", optimizer_settings({{10, -1.0f}, {18, 6.0f}})}),
                         [](const ::testing::TestParamInfo<ThreadCase>& p) { return p.param.name; });

// Work memory lent by the caller (a work area behind the image in the output
// block, or work data for the pyramid) changes nothing in the image.
TEST(ContrastOptimizer, LentMemoryGivesTheSameImage)
{
    const Hdr hdr = hdr_of(tvkit::make_scene(90, 70));
    const ImageDesc d = rgbe_desc(hdr.width, hdr.height, 16);
    const SettingsBlock s = optimizer_settings();
    const contrast_test::Render plain = render_optimizer(hdr, s, 3, 16);
    size_t workSize = 0;
    ASSERT_EQ(tv::contrast_optimizer_work_size(3, &workSize, d), 1);
    const size_t offset = tv::contrast_optimizer_work_offset(d);
    const size_t imageSamples = static_cast<size_t>(3 * hdr.width * hdr.height);
    for (size_t lent : {workSize, workSize / 2, size_t{100}}) {
        std::vector<uint16_t> block((offset + workSize) / 2 + 1, 0);
        SettingsBlock c = s;
        ASSERT_GT(tv::contrast_optimizer(nullptr, c.data(), nullptr, 0, nullptr, hdr.rgbe.data(), d, threads(3), lent,
                                         block.data()),
                  0);
        EXPECT_TRUE(std::equal(plain.out.begin(), plain.out.end(), block.begin())) << "lent " << lent;
    }
    EXPECT_GE(offset, imageSamples * 2) << "the work area starts behind the image";
    std::vector<float> work(pyramid_buffer_size(hdr.width, hdr.height));
    EXPECT_EQ(render_optimizer(hdr, s, 3, 16, work.data()).out, plain.out);
}

// A render's samples and the words it wrote back, hashed.
uint64_t render_hash(const contrast_test::Render& r)
{
    return tvkit::fnv1a(r.settings.data(), sizeof r.settings,
                        tvkit::fnv1a(r.out.data(), r.out.size() * sizeof r.out[0]));
}

struct PinnedCase {
    std::string name;
    int width, height;
    SettingsBlock settings;
    int bits;
    uint64_t hash;
};

void PrintTo(const PinnedCase& c, std::ostream* os)
{
    *os << c.name;
}

class OptimizerPinned : public ::testing::TestWithParam<PinnedCase> {};

// Where a run keeps its buffers and when it lets them go changes no byte of
// the image nor of the words written back: pinned renders of each path (the
// class planes with and without LightingEffect, panorama wrap, every
// coefficient direct, a single detail level), at 1 and 4 threads. An
// intended change of the image updates these hashes in a commit of its own.
TEST_P(OptimizerPinned, RenderKeepsItsBytes)
{
    const PinnedCase& c = GetParam();
    const Hdr hdr = hdr_of(tvkit::make_scene(c.width, c.height));
    for (int n : {1, 4}) {
        const contrast_test::Render r = render_optimizer(hdr, c.settings, n, c.bits);
        ASSERT_GT(r.rc, 0) << n << " threads";
        EXPECT_EQ(render_hash(r), c.hash) << n << " threads: 0x" << std::hex << render_hash(r);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OptimizerPinned,
    ::testing::Values(
        PinnedCase{"Factory", 256, 160, optimizer_settings(), 16, 0xaf1865ad575670adull},
        PinnedCase{"NoLightingEffect", 256, 160, optimizer_settings({{2, 0.0f}}), 16, 0xbdbc22dbd9052112ull},
        PinnedCase{"Panorama", 203, 121, optimizer_settings({{15, 1.0f}, {1, -3.0f}}), 16, 0x731ee293642dd434ull},
        PinnedCase{"AllDirect", 203, 121, optimizer_settings({{10, -1.0f}, {18, 6.0f}}), 8, 0x14e0f8e5af08b5dbull},
        PinnedCase{"OneRow", 9, 1, optimizer_settings(), 8, 0x70fdb1039673b5a8ull},
        PinnedCase{"FiveByFive", 5, 5, optimizer_settings(), 8, 0x47c3ba517cf42ecdull}),
    [](const ::testing::TestParamInfo<PinnedCase>& p) { return p.param.name; });

struct TinyCase {
    std::string name;
    int width, height;
};

void PrintTo(const TinyCase& c, std::ostream* os)
{
    *os << c.name;
}

class OptimizerTiny : public ::testing::TestWithParam<TinyCase> {};

// Images of a few pixels (a single detail level, single rows and columns, the
// 5 x 5 whose pyramid needs one float more than the rounded 1.5 w h) render,
// and work data of exactly pyramid_buffer_size floats is never overrun.
TEST_P(OptimizerTiny, RendersWithinItsBuffers)
{
    const TinyCase& c = GetParam();
    const Hdr hdr = hdr_of(tvkit::make_scene(c.width, c.height));
    const uint64_t P = pyramid_buffer_size(c.width, c.height);
    std::vector<float> work(P + 8, 12345.0f);
    const contrast_test::Render r = render_optimizer(hdr, optimizer_settings({{19, 2.0f}}), 2, 8, work.data(), 0, 0x00);
    ASSERT_EQ(r.rc, c.height);
    for (size_t i = P; i < work.size(); ++i)
        EXPECT_EQ(work[i], 12345.0f) << "float " << i << " past the work data";
    // A single detail level (a side of 1 pixel) has the level fraction 0, not 0/0.
    EXPECT_FALSE(std::isnan(r.settings[5]));
    EXPECT_FALSE(std::isnan(r.settings[7]));
    // Every sample is written: a different sentinel gives the same image.
    EXPECT_EQ(render_optimizer(hdr, optimizer_settings(), 2, 8, nullptr, 0, 0xFF).out, r.out);
}

// The pyramid of levels 0 .. top + 1 of a 5 x 5 image needs 25 + 9 + 4 + 1 =
// 39 floats, one more than the rounded 1.5 w h; large images need less.
TEST(ContrastOptimizer, PyramidSizeHoldsEveryLevel)
{
    EXPECT_EQ(pyramid_buffer_size(5, 5), 38u);
    EXPECT_EQ(tv::contrast_optimizer_pyramid_size(5, 5), 39u);
    EXPECT_EQ(tv::contrast_optimizer_pyramid_size(6000, 4000), pyramid_buffer_size(6000, 4000));
}

INSTANTIATE_TEST_SUITE_P(Table, OptimizerTiny,
                         ::testing::Values(TinyCase{"OnePixel", 1, 1}, TinyCase{"FiveByFive", 5, 5},
                                           TinyCase{"OneRow", 9, 1}, TinyCase{"OneColumn", 1, 9},
                                           TinyCase{"TwoByTwo", 2, 2}, TinyCase{"ThreeByTwo", 3, 2},
                                           TinyCase{"PowerOfTwo", 32, 16}),
                         [](const ::testing::TestParamInfo<TinyCase>& p) { return p.param.name; });

std::vector<float> g_fractions;
std::vector<std::thread::id> g_reporters;

void record(int*, float f)
{
    g_fractions.push_back(f);
    g_reporters.push_back(std::this_thread::get_id());
}

// Progress from the calling thread, never going back: the base, the class
// builds, the levels, then the colour stage toward 1; from 0.03 without
// classes; a reuse call starts over from 0.
TEST(ContrastOptimizer, ProgressFollowsThePlan)
{
    const Hdr hdr = hdr_of(tvkit::make_scene(160, 120));
    struct Case {
        const char* name;
        SettingsBlock settings;
        float base;
        float afterLevels;
    };
    for (const Case& c : {Case{"Factory", optimizer_settings(), 0.05f, 0.85f},
                          Case{"NoLightingEffect", optimizer_settings({{2, 0.0f}}), 0.05f, 0.65f},
                          Case{"NoClasses", optimizer_settings({{10, -1.0f}}), 0.03f, 0.83f}}) {
        g_fractions.clear();
        g_reporters.clear();
        SettingsBlock s = c.settings;
        std::vector<uint8_t> out(static_cast<size_t>(3 * hdr.width * hdr.height));
        ASSERT_GT(tv::contrast_optimizer(record, s.data(), nullptr, 0, nullptr, hdr.rgbe.data(),
                                         rgbe_desc(hdr.width, hdr.height), threads(4), 0, out.data()),
                  0);
        ASSERT_GE(g_fractions.size(), 10u) << c.name;
        EXPECT_FLOAT_EQ(g_fractions.front(), c.base) << c.name;
        EXPECT_TRUE(std::is_sorted(g_fractions.begin(), g_fractions.end())) << c.name;
        EXPECT_NEAR(g_fractions.back(), 1.0f, 0.02f) << c.name;
        // The colour stage's ten reports follow the levels.
        EXPECT_NEAR(g_fractions[g_fractions.size() - 11], c.afterLevels, 1e-4f) << c.name;
        for (const std::thread::id& id : g_reporters)
            EXPECT_EQ(id, std::this_thread::get_id());
    }

    std::vector<float> work(pyramid_buffer_size(hdr.width, hdr.height));
    SettingsBlock s = optimizer_settings({{19, 2.0f}});
    std::vector<uint8_t> out(static_cast<size_t>(3 * hdr.width * hdr.height));
    ASSERT_GT(tv::contrast_optimizer(nullptr, s.data(), nullptr, 0, work.data(), hdr.rgbe.data(),
                                     rgbe_desc(hdr.width, hdr.height), threads(2), 0, out.data()),
              0);
    g_fractions.clear();
    ASSERT_GT(tv::contrast_optimizer(record, s.data(), nullptr, 1, work.data(), hdr.rgbe.data(),
                                     rgbe_desc(hdr.width, hdr.height), threads(2), 0, out.data()),
              0);
    ASSERT_EQ(g_fractions.size(), 10u);
    EXPECT_NEAR(g_fractions.front(), 0.1f, 1e-6f);
}

// 8- and 16-bit photos are linearised with a power of 2.2: the same smooth
// colour field (no black pixel, which the 8-bit photo would hold at log 0) as
// an 8-bit and a 16-bit photo renders alike.
TEST(ContrastOptimizer, EightAndSixteenBitPhotosAgree)
{
    const int w = 120, h = 90;
    std::vector<float> rgb(static_cast<size_t>(3 * w * h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float* p = &rgb[static_cast<size_t>(3 * (y * w + x))];
            p[0] = 0.03f + 0.9f * static_cast<float>(x) / w;
            p[1] = 0.03f + 0.6f * static_cast<float>(y) / h;
            p[2] = 0.03f + 0.4f * static_cast<float>((x + y) % 40) / 40.0f;
        }
    const tvkit::Scene scene = tvkit::make_scene_from_radiance(w, h, rgb);
    const tvkit::Photo p8 = contrast_test::photo_of(scene, 1.0f, 8, tvkit::CodeScale::MaxCode);
    const tvkit::Photo p16 = contrast_test::photo_of(scene, 1.0f, 16, tvkit::CodeScale::MaxCode);
    std::vector<uint8_t> a(static_cast<size_t>(3 * w * h)), b(a.size());
    SettingsBlock s = optimizer_settings();
    SettingsBlock t = s;
    ASSERT_EQ(tv::contrast_optimizer(nullptr, s.data(), nullptr, 0, nullptr, p8.data8(), contrast_test::photo_desc(w, h, 8),
                                     threads(2), 0, a.data()),
              h);
    ASSERT_EQ(tv::contrast_optimizer(nullptr, t.data(), nullptr, 0, nullptr, p16.data16(),
                                     contrast_test::photo_desc(w, h, 16), threads(2), 0, b.data()),
              h);
    EXPECT_GT(tvkit::psnr(contrast_test::view8(a, w, h), contrast_test::view8(b, w, h)), 35.0);
}

} // namespace

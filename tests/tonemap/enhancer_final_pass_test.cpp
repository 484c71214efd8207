// The Details Enhancer's final pass: brightness, saturation and black pixels
// worked out by hand, the range step's clips, the 2x enlargement, region
// maps, partial columns, planar output, refusals that write nothing, and the
// same image (and progress on the calling thread) for every thread count.
#include "tonemap/enhancer_final_pass.h"
#include "tonemap/poisson_team.h"

#include "enhancer_test_util.h"

#include <gtest/gtest.h>

#include <limits>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace tv;

namespace {

using namespace enhancer_test;

// Statistics of a plausible image (logs natural).
tv::HdrStats plain_stats()
{
    tv::HdrStats s{};
    s.word[tv::kEnhancerGeoMean] = 0.2f;
    s.word[tv::kEnhancerMaxOverMean] = 50.0f;
    s.word[tv::kEnhancerMinLuminance] = 0.001f;
    s.word[tv::kEnhancerLogBalance] = -1.6f;
    s.word[tv::kEnhancerLogBalanceLow] = -3.0f;
    s.word[tv::kEnhancerLogBalanceHigh] = 0.0f;
    s.word[tv::kEnhancerLogWhite] = 2.0f;
    return s;
}

// One RGBE pixel of (r, g, b) radiance per cell, and a solution ramp.
struct Input {
    int w = 0, h = 0;
    std::vector<uint8_t> rgbe;
    std::vector<float> solution;
};

Input scene_input(int w, int h)
{
    Input in{w, h, scene_hdr(w, h).rgbe, {}};
    in.solution.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
    for (size_t i = 0; i < in.solution.size(); ++i)
        in.solution[i] = 0.05f + 0.9f * static_cast<float>((i * 37) % 101) / 100.0f;
    return in;
}

struct Pass {
    int32_t result = 0;
    std::vector<uint8_t> out;
    std::vector<float> solution;
};

Pass run_pass(const Input& in, const MethodParams* params, int threads, int bitsOut = 8,
              const uint8_t* regionMap = nullptr, progress_callback progress = nullptr, int outLayout = 0,
              uint8_t fill = 0)
{
    Pass p;
    ImageDesc d = desc_of(in.w, in.h, bitsOut);
    d.outLayout = outLayout;
    p.out.assign(static_cast<size_t>(in.w) * static_cast<size_t>(in.h) * 3 * static_cast<size_t>(bitsOut / 8), fill);
    p.solution = in.solution;
    const tv::HdrStats st = plain_stats();
    p.result = tv::calc_tm3(0, params, regionMap, &st, exponent_table(), nullptr, d, options(threads), progress, 0,
                            nullptr, in.rgbe.data(), p.solution.data(), p.out.data());
    return p;
}

struct BrightnessCase {
    const char* name;
    float brightness;
    double exponent; // of the output luminance
};

void PrintTo(const BrightnessCase& c, std::ostream* os)
{
    *os << c.name;
}

class GreyOutput : public ::testing::TestWithParam<BrightnessCase> {};

// Strength 100 leaves no global curve and Saturation -10 no colour: the
// output is 255 L^e of the (kept, normalised) solution, e from Brightness.
TEST_P(GreyOutput, IsTheSolutionToTheBrightnessExponent)
{
    const BrightnessCase& c = GetParam();
    Input in = scene_input(40, 30);
    MethodParams p = defaults();
    p.slot[1] = 100.0f;
    p.slot[2] = -10.0f;
    p.slot[8] = c.brightness;
    p.slot[19] = 1.0f; // reuse: the solution is taken as normalised
    const Pass r = run_pass(in, &p, 1);
    ASSERT_EQ(r.result, 30);
    for (size_t i = 0; i < in.solution.size(); ++i) {
        const uint8_t* px = r.out.data() + 3 * i;
        const double want = 255.0 * std::pow(static_cast<double>(in.solution[i]), c.exponent);
        ASSERT_NEAR(px[0], want, 1.0) << i;
        ASSERT_EQ(px[0], px[1]);
        ASSERT_EQ(px[0], px[2]);
    }
}

INSTANTIATE_TEST_SUITE_P(Brightness, GreyOutput,
                         ::testing::Values(BrightnessCase{"zero", 0.0f, 1.0}, BrightnessCase{"minus_10", -10.0f, 2.0},
                                           BrightnessCase{"plus_10", 10.0f, std::pow(2.0, -1.5)},
                                           // 2^-2.25 = 0.21 lies outside (0.34, 2.01): no exponent.
                                           BrightnessCase{"plus_15_outside", 15.0f, 1.0}),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// Saturation +10 keeps the source's channel ratios; a pixel without light is
// black whatever the settings ask for.
TEST(FinalPass, FullSaturationKeepsRatiosAndDarkPixelsStayBlack)
{
    Input in = scene_input(40, 30);
    // Pixel 0 without light (exponent byte 0), pixel 1 of zero mantissas.
    const size_t w = 40;
    in.rgbe[3 * w] = 0;
    in.rgbe[1] = in.rgbe[w + 1] = in.rgbe[2 * w + 1] = 0;
    MethodParams p = defaults();
    p.slot[1] = 100.0f;
    p.slot[2] = 10.0f;
    p.slot[19] = 1.0f;
    const Pass r = run_pass(in, &p, 1, 16);
    ASSERT_GT(r.result, 0);
    const auto* out = reinterpret_cast<const uint16_t*>(r.out.data());
    EXPECT_EQ(out[0] + out[1] + out[2] + out[3] + out[4] + out[5], 0);
    // The pass takes a pixel's colour from its mantissa bytes.
    int checked = 0;
    for (size_t i = 2; i < in.solution.size(); ++i) {
        const uint16_t* px = out + 3 * i;
        const size_t y = i / w, x = i % w;
        const uint8_t* row = in.rgbe.data() + y * 4 * w;
        const double red = row[x], g = row[w + x], b = row[2 * w + x];
        if (px[1] < 2000 || px[0] >= 65535 || px[1] >= 65535 || px[2] >= 65535 || g < 1.0)
            continue;
        EXPECT_NEAR(static_cast<double>(px[0]) / px[1], red / g, 1e-3 * (1.0 + red / g)) << i;
        EXPECT_NEAR(static_cast<double>(px[2]) / px[1], b / g, 1e-3 * (1.0 + b / g)) << i;
        ++checked;
    }
    EXPECT_GT(checked, 500);
}

TEST(RangeStep, ConstantSolutionMapsJustAboveOne)
{
    MethodParams p = defaults();
    std::vector<float> v(500, 0.7f);
    ASSERT_EQ(tv::normalise_luminance_range(&p, v.data(), 25, 20), 20);
    for (float x : v)
        ASSERT_NEAR(x, 32767.5 / 32767.0, 1e-6);
}

// BlackClip 2 puts 1 % of the pixels at 0, WhiteClip 1 leaves 1 % above 1.
TEST(RangeStep, ClipsTakeTheirShareOfARamp)
{
    MethodParams p = defaults();
    p.slot[3] = 1.0f;
    p.slot[4] = 2.0f;
    const int n = 100000;
    std::vector<float> v(n);
    for (int i = 0; i < n; ++i)
        v[static_cast<size_t>(i)] = 0.5f + 2.0f * static_cast<float>((i * 7919) % n) / static_cast<float>(n);
    ASSERT_EQ(tv::normalise_luminance_range(&p, v.data(), 1000, 100), 100);
    const auto black = std::count_if(v.begin(), v.end(), [](float x) { return x <= 0.0f; });
    const auto white = std::count_if(v.begin(), v.end(), [](float x) { return x > 1.0f; });
    EXPECT_NEAR(static_cast<double>(black) / n, 0.01, 0.0005);
    EXPECT_NEAR(static_cast<double>(white) / n, 0.01, 0.0005);
}

// Clips that are not numbers (a damaged block reaching the engine past its
// entry) count as 0 rather than reaching the integer conversions of the
// clip counts.
TEST(RangeStep, ClipsThatAreNotNumbersCountAsZero)
{
    const int n = 10000;
    std::vector<float> ramp(n);
    for (int i = 0; i < n; ++i)
        ramp[static_cast<size_t>(i)] = 0.5f + 2.0f * static_cast<float>((i * 7919) % n) / static_cast<float>(n);
    MethodParams zero = defaults();
    zero.slot[3] = 0.0f;
    zero.slot[4] = 0.0f;
    MethodParams nan = zero;
    nan.slot[3] = std::numeric_limits<float>::quiet_NaN();
    nan.slot[4] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> expected = ramp, got = ramp;
    ASSERT_EQ(tv::normalise_luminance_range(&zero, expected.data(), 100, 100), 100);
    ASSERT_EQ(tv::normalise_luminance_range(&nan, got.data(), 100, 100), 100);
    EXPECT_EQ(got, expected);
}

// Nearly everything at the clipped ceiling of 5: the top bin is never counted
// toward the white point, which falls below the black one. Nothing changes.
TEST(RangeStep, AlmostAllInTheTopBinFailsUntouched)
{
    MethodParams p = defaults();
    std::vector<float> v(1000, 9.0f);
    for (size_t i = 0; i < 10; ++i)
        v[i] = 1.0f;
    const std::vector<float> before = v;
    EXPECT_EQ(tv::normalise_luminance_range(&p, v.data(), 100, 10), -5);
    EXPECT_EQ(v, before);

    // The pass itself refuses the same way and writes nothing.
    Input in = scene_input(100, 10);
    in.solution = v;
    const Pass r = run_pass(in, &p, 2, 8, nullptr, nullptr, 0, 0xAB);
    EXPECT_EQ(r.result, -5);
    EXPECT_TRUE(std::all_of(r.out.begin(), r.out.end(), [](uint8_t b) { return b == 0xAB; }));
    EXPECT_EQ(r.solution, before);
}

TEST(FinalPass, RefusesAndWritesNothing)
{
    Input in = scene_input(20, 20);
    MethodParams p = defaults();
    std::vector<uint8_t> out(20 * 20 * 3, 0x5A);
    const tv::HdrStats st = plain_stats();
    ImageDesc d = desc_of(20, 20);
    d.bpsOut = 12;
    EXPECT_EQ(tv::calc_tm3(0, &p, nullptr, &st, exponent_table(), nullptr, d, options(1), nullptr, 0, nullptr,
                           in.rgbe.data(), in.solution.data(), out.data()),
              -2);
    d = desc_of(20, 20);
    d.rowOut = 59; // shorter than a row
    EXPECT_EQ(tv::calc_tm3(0, &p, nullptr, &st, exponent_table(), nullptr, d, options(1), nullptr, 0, nullptr,
                           in.rgbe.data(), in.solution.data(), out.data()),
              -1);
    EXPECT_EQ(tv::calc_tm3(7, &p, nullptr, &st, exponent_table(), nullptr, desc_of(20, 20), options(1), nullptr, 0,
                           nullptr, in.rgbe.data(), in.solution.data(), out.data()),
              -2);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0x5A; }));
}

// Every setting that takes a road of its own, for the thread tests.
MethodParams busy_settings()
{
    MethodParams p = defaults();
    p.slot[2] = 3.0f;   // saturation (boost 1.3 for the smoothed copy)
    p.slot[4] = 1.0f;   // black clip
    p.slot[8] = 2.0f;   // brightness
    p.slot[9] = 4.0f;   // highlights smoothing
    p.slot[10] = 3.0f;  // shadows smoothing
    p.slot[11] = 20.0f; // shadows clipping
    p.slot[12] = 3.0f;  // colour temperature
    p.slot[13] = 5.0f;  // saturation of highlights
    p.slot[14] = -4.0f; // saturation of shadows
    return p;
}

bool refuse_all(int)
{
    return false;
}

// Rows are split only: the same bytes for every thread count and when no
// worker can be started; progress comes from the calling thread, 0.82 first.
TEST(FinalPass, SameImageForEveryThreadCountAndProgressOnTheCallingThread)
{
    const Input in = scene_input(320, 240);
    const MethodParams p = busy_settings();
    const Pass one = run_pass(in, &p, 1);
    ASSERT_EQ(one.result, 240);
    const std::vector<float>& reports = ProgressLog::reports;
    ProgressLog::begin();
    const Pass four = run_pass(in, &p, 4, 8, nullptr, &ProgressLog::record);
    EXPECT_EQ(four.result, 60);
    EXPECT_EQ(four.out, one.out);
    EXPECT_EQ(four.solution, one.solution);
    EXPECT_FALSE(ProgressLog::offThread);
    ASSERT_FALSE(reports.empty());
    EXPECT_FLOAT_EQ(reports.front(), 0.82f);
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_LE(reports.back(), 1.0f + 1e-6f);

    tv::solver_team_set_start_hook(&refuse_all);
    const Pass refused = run_pass(in, &p, 4);
    tv::solver_team_set_start_hook(nullptr);
    EXPECT_EQ(refused.out, one.out);
}

// A region map whose every pixel takes a further block alone renders as if
// block 0 had that block's brightness and temperature; weight 0 keeps block 0.
TEST(FinalPass, RegionMapTakesTheOtherBlocksSettings)
{
    const Input in = scene_input(60, 40);
    MethodParams blocks[2] = {defaults(), defaults()};
    blocks[0].slot[55] = 1.0f;
    blocks[1].slot[8] = -6.0f;
    blocks[1].slot[12] = -4.0f;
    std::vector<uint8_t> map(60 * 40 * 2);
    for (size_t i = 0; i < map.size(); i += 2) {
        map[i] = 255;
        map[i + 1] = 0;
    }
    const Pass chained = run_pass(in, blocks, 2, 8, map.data());
    MethodParams alone = defaults();
    alone.slot[8] = -6.0f;
    alone.slot[12] = -4.0f;
    EXPECT_EQ(chained.out, run_pass(in, &alone, 2).out);

    for (size_t i = 0; i < map.size(); i += 2)
        map[i] = 0;
    const MethodParams first = defaults();
    EXPECT_EQ(run_pass(in, blocks, 2, 8, map.data()).out, run_pass(in, &first, 2).out);
}

// Words 56 and 57 limit the columns: those inside match the full render,
// those outside keep what the output held.
TEST(FinalPass, ColumnLimitsRenderOnlyTheirColumns)
{
    const Input in = scene_input(50, 20);
    MethodParams p = defaults();
    const Pass full = run_pass(in, &p, 2);
    p.slot[56] = 10.0f;
    p.slot[57] = 30.0f;
    const Pass part = run_pass(in, &p, 2, 8, nullptr, nullptr, 0, 0x11);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 50; ++x)
            for (int c = 0; c < 3; ++c) {
                const size_t i = (static_cast<size_t>(y) * 50 + static_cast<size_t>(x)) * 3 + static_cast<size_t>(c);
                if (x >= 10 && x < 30)
                    ASSERT_EQ(part.out[i], full.out[i]) << x << "," << y;
                else
                    ASSERT_EQ(part.out[i], 0x11) << x << "," << y;
            }
}

TEST(FinalPass, PlanarLayoutHoldsTheSameSamples)
{
    const Input in = scene_input(30, 20);
    const MethodParams p = busy_settings();
    const Pass interleaved = run_pass(in, &p, 1, 16);
    const Pass planar = run_pass(in, &p, 1, 16, nullptr, nullptr, 3);
    const auto* a = reinterpret_cast<const uint16_t*>(interleaved.out.data());
    const auto* b = reinterpret_cast<const uint16_t*>(planar.out.data());
    const size_t n = 30 * 20;
    for (size_t i = 0; i < n; ++i)
        for (size_t c = 0; c < 3; ++c)
            ASSERT_EQ(b[c * n + i], a[3 * i + c]) << i;
}

TEST(Upsample2x, ConstantStaysAndOnePixelFillsFour)
{
    for (const auto& [sw, sh, tw, th] : {std::array{3, 2, 6, 4}, std::array{5, 3, 9, 5}, std::array{1, 1, 2, 2}}) {
        const std::vector<float> src(static_cast<size_t>(sw * sh), 0.37f);
        std::vector<float> dst(static_cast<size_t>(tw * th), -1.0f);
        for (const int wrap : {0, 1}) {
            EXPECT_EQ(tv::upsample_2x(tw, th, sw, sh, wrap, src.data(), dst.data()), th);
            for (float v : dst)
                ASSERT_NEAR(v, 0.37f, 1e-6f) << sw << "x" << sh << " wrap " << wrap;
        }
    }
}

// A 2 x 2 source [a b; c d] by hand: the four kinds of target cell, and the
// wrap that takes the left neighbour of column 0 from the last column.
TEST(Upsample2x, WeightsByHand)
{
    const float a = 1.0f, b = 2.0f, c = 4.0f, d = 8.0f;
    const float src[4] = {a, b, c, d};
    float t[16];
    tv::upsample_2x(4, 4, 2, 2, 0, src, t);
    // (0, 0): above and left fall back to the centre's row and column.
    EXPECT_NEAR(t[0], 0.5626f * a + 0.09375f * (a + c + a + b) + 0.0156f * (a + b + c + d), 1e-6f);
    EXPECT_NEAR(t[1], 0.375f * (a + b) + 0.0625f * (a + b + c + d), 1e-6f);
    EXPECT_NEAR(t[4], 0.375f * (a + c) + 0.0625f * (a + b + c + d), 1e-6f);
    EXPECT_NEAR(t[5], 0.25f * (a + b + c + d), 1e-6f);
    float wrapped[16];
    tv::upsample_2x(4, 4, 2, 2, 1, src, wrapped);
    EXPECT_NEAR(wrapped[0], 0.5626f * a + 0.09375f * (a + c + b + b) + 0.0156f * (b + b + d + d), 1e-6f);
}

TEST(SmoothRamp, TwoCubicHalvesMakeTheSmoothStep)
{
    for (double t = 0.0; t <= 1.0; t += 0.05) {
        const double x = 2.0 + 3.0 * t;
        EXPECT_NEAR(tv::smooth_ramp(x, 2.0, 5.0, 1.0, -1.0), 1.0 - 2.0 * (3 * t * t - 2 * t * t * t), 1e-9) << t;
        // Falling side: a above b.
        EXPECT_NEAR(tv::smooth_ramp(5.0 - 3.0 * t, 5.0, 2.0, 0.0, 0.4), 0.4 * (3 * t * t - 2 * t * t * t), 1e-9) << t;
    }
    EXPECT_EQ(tv::smooth_ramp(7.0, 2.0, 5.0, 1.0, -1.0), -1.0);
    EXPECT_EQ(tv::smooth_ramp(3.0, 3.0, 3.0, 1.0, -1.0), 0.0);
    double c[4];
    tv::cubic_half_step(c, 1.0, 2.0, 1.0, 5.0);
    EXPECT_TRUE(c[0] == 0.0 && c[1] == 0.0 && c[2] == 0.0 && c[3] == 0.0);
}

} // namespace

// The Details Enhancer's gradient stage: right-hand sides the solvers can
// integrate (they sum to zero, and with every factor 1 they are the discrete
// Laplacian of the log luminance with the solvers' own neighbour sets), the
// statistics, thread-count independence and the refusals.
#include "tonemap/gradient_attenuation.h"
#include "tonemap/enhancer_levels.h"
#include "tonemap/poisson_team.h"

#include "enhancer_test_util.h"
#include "poisson_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace tv;

namespace {

using namespace enhancer_test;

struct StageRun {
    int32_t result = 0;
    int32_t levels = 0;
    std::vector<uint8_t> source; // the source region
    std::vector<float> area;     // the float area
    tv::HdrStats stats{};
};

// The stage as the entry runs it: its level count and its two regions.
StageRun run_stage(const Hdr& hdr, const MethodParams& p, int threads, int32_t mode = 0)
{
    StageRun s;
    const ImageDesc d = desc_of(hdr.w, hdr.h);
    int64_t offsets[2], total;
    s.levels = tv::details_enhancer_work_size(0, &p, offsets, &total, d);
    s.source.assign(static_cast<size_t>(offsets[0]), 0);
    std::memcpy(s.source.data(), hdr.rgbe.data(), hdr.rgbe.size());
    s.area.assign(static_cast<size_t>(total - offsets[0]) / 4, 0.0f);
    s.result = tv::attenuate_gradients(mode, &p, s.levels, &s.stats, exponent_table(), nullptr, d, options(threads),
                                       nullptr, s.source.data(), s.area.data());
    return s;
}

// Sizes of the right-hand-side levels, end to end from the area's start.
std::vector<tv::PlaneSize> rhs_levels(int w, int h, int count)
{
    tv::PlaneSize built[64];
    const int32_t n = tv::built_levels({w, h}, std::min(count, 63), tv::kGradientMinSide, built);
    return std::vector<tv::PlaneSize>(built, built + std::min(n, count));
}

struct CompatibilityCase {
    const char* name;
    int w, h;
    bool slider;
    bool panorama;
};

void PrintTo(const CompatibilityCase& c, std::ostream* os)
{
    *os << c.name;
}

class RightHandSideSum : public ::testing::TestWithParam<CompatibilityCase> {};

// A zero-flux divergence telescopes: every right-hand side sums to 0, the
// condition for the Poisson equation with free borders to have a solution.
TEST_P(RightHandSideSum, IsZeroOnEveryLevel)
{
    const CompatibilityCase& c = GetParam();
    MethodParams p = c.slider ? defaults() : light_mode();
    p.slot[15] = c.panorama ? 1.0f : 0.0f;
    const StageRun s = run_stage(scene_hdr(c.w, c.h), p, 2);
    ASSERT_GT(s.result, 0);
    // One right-hand side in Light mode; in slider mode one per level 0 ..
    // L - 2 as far as the pyramid goes.
    if (c.slider)
        EXPECT_LE(s.result, std::max(1, s.levels - 1));
    else
        EXPECT_EQ(s.result, 1);
    const auto sizes = rhs_levels(c.w, c.h, s.result);
    size_t start = 0;
    for (size_t k = 0; k < sizes.size(); ++k) {
        const size_t n = static_cast<size_t>(sizes[k].w) * static_cast<size_t>(sizes[k].h);
        double sum = 0.0, magnitude = 0.0;
        for (size_t i = start; i < start + n; ++i) {
            ASSERT_TRUE(std::isfinite(s.area[i])) << "level " << k << " cell " << i - start;
            sum += s.area[i];
            magnitude += std::fabs(s.area[i]);
        }
        EXPECT_GT(magnitude, 0.0) << "level " << k;
        EXPECT_LE(std::fabs(sum), 1e-5 * magnitude) << "level " << k;
        start += n;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, RightHandSideSum,
    ::testing::Values(CompatibilityCase{"light_160x120", 160, 120, false, false},
                      CompatibilityCase{"slider_161x97", 161, 97, true, false},
                      CompatibilityCase{"slider_panorama_97x161", 97, 161, true, true},
                      CompatibilityCase{"light_panorama_211x43", 211, 43, false, true},
                      // The pyramid stops after two halvings: fewer levels, not garbage.
                      CompatibilityCase{"slider_elongated_2001x17", 2001, 17, true, false}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// With every attenuation factor 1 (exponent 0) the right-hand side is the
// discrete Laplacian of H with exactly the neighbour sets the solvers use:
// what they integrate gives H back.
TEST(GradientStage, UnitFactorsGiveTheSolversLaplacian)
{
    const int w = 57, h = 43;
    const std::vector<float> field = poisson_test::random_field(static_cast<size_t>(w) * h, 7, 2.0f);
    for (const bool slider : {false, true}) {
        MethodParams p = slider ? defaults() : light_mode();
        p.slot[0] = -35.0f / 3.0f; // exponent -(0.6 w0 + 7) 0.01 = 0
        const ImageDesc d = desc_of(w, h);
        int64_t offsets[2], total;
        const int32_t levels = tv::details_enhancer_work_size(0, &p, offsets, &total, d);
        std::vector<uint8_t> source(static_cast<size_t>(offsets[0]));
        std::vector<float> area(static_cast<size_t>(total - offsets[0]) / 4);
        std::copy(field.begin(), field.end(), area.begin());
        tv::HdrStats stats{};
        ASSERT_GT(tv::attenuate_gradients(tv::kEnhancerNoConversion, &p, levels, &stats, nullptr, nullptr, d,
                                          options(1), nullptr, source.data(), area.data()),
                  0);
        const std::vector<double> u(field.begin(), field.end());
        const std::vector<double> laplacian = poisson_test::apply_operator(u, w, h, false);
        for (size_t i = 0; i < laplacian.size(); ++i)
            ASSERT_NEAR(area[i], laplacian[i], 1e-5) << (slider ? "slider" : "light") << " cell " << i;
    }
}

// Log luminance whose columns within `band` of the left and right borders
// depend on the row alone (joining those borders cannot change them), and
// which varies along every row in between, the top row included.
std::vector<float> seam_blind_field(int w, int h, int band)
{
    std::vector<float> f(static_cast<size_t>(w) * static_cast<size_t>(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int inside = std::min(x - band, w - 1 - band - x);
            const double ramp = inside < 0 ? 0.0 : inside >= 16 ? 1.0 : std::pow(std::sin(0.098 * inside), 2.0);
            const double texture = 1.5 * std::sin(0.37 * x + 0.23 * y) + 0.8 * std::sin(0.11 * x - 0.3 * y);
            f[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] =
                static_cast<float>(0.5 * std::sin(0.2 * y) + ramp * texture);
        }
    return f;
}

// The wrap joins a strip's left and right borders and does nothing else: on
// log luminance that joining the seam cannot change, a 4:1 strip's right-
// hand side with the wrap is the one without it away from the seam, in Light
// and slider mode. (Near the seam the corners of the top and bottom rows
// reduce with other weights once they are no corners; on the small coarse
// levels that moves the mean gradient, and so every factor, by some 1e-4.)
// A 2:1 image's differs by a seventh along its top row: there the rows meet
// at the pole, the middle of the top row standing in for the row above it.
TEST(GradientStage, WrapJoinsAStripsSeamAndNothingElse)
{
    struct Case {
        int w, h;
        bool pole;
    };
    for (const Case c : {Case{320, 80, false}, Case{320, 160, true}})
        for (const bool slider : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << (slider ? " slider" : " light"));
            const std::vector<float> field = seam_blind_field(c.w, c.h, c.w / 6);
            std::vector<float> rhs[2];
            for (const bool wrap : {false, true}) {
                MethodParams p = slider ? defaults() : light_mode();
                p.slot[15] = wrap ? 1.0f : 0.0f;
                const ImageDesc d = desc_of(c.w, c.h);
                int64_t offsets[2], total;
                const int32_t levels = tv::details_enhancer_work_size(0, &p, offsets, &total, d);
                std::vector<uint8_t> source(static_cast<size_t>(offsets[0]));
                std::vector<float>& area = rhs[wrap ? 1 : 0];
                area.assign(static_cast<size_t>(total - offsets[0]) / 4, 0.0f);
                std::copy(field.begin(), field.end(), area.begin());
                tv::HdrStats stats{};
                ASSERT_GT(tv::attenuate_gradients(tv::kEnhancerNoConversion, &p, levels, &stats, nullptr, nullptr, d,
                                                  options(1), nullptr, source.data(), area.data()),
                          0);
            }
            double largest = 0.0, apart = 0.0;
            for (int y = 0; y < c.h; ++y)
                for (int x = c.w / 12; x < c.w - c.w / 12; ++x) {
                    const size_t i = static_cast<size_t>(y) * static_cast<size_t>(c.w) + static_cast<size_t>(x);
                    largest = std::max(largest, std::fabs(static_cast<double>(rhs[0][i])));
                    apart = std::max(apart, std::fabs(static_cast<double>(rhs[1][i]) - rhs[0][i]));
                }
            if (c.pole)
                EXPECT_GT(apart, 0.05 * largest);
            else
                EXPECT_LT(apart, 1e-3 * largest);
        }
}

TEST(GradientStage, ConstantImageGivesZeroRightHandSide)
{
    const Hdr hdr = hdr_of(tvkit::make_uniform_scene(90, 70, {0.3f, 0.2f, 0.1f}));
    for (const bool slider : {false, true}) {
        const StageRun s = run_stage(hdr, slider ? defaults() : light_mode(), 2);
        ASSERT_GT(s.result, 0);
        const auto sizes = rhs_levels(90, 70, s.result);
        size_t cells = 0;
        for (const auto& l : sizes)
            cells += static_cast<size_t>(l.w) * static_cast<size_t>(l.h);
        for (size_t i = 0; i < cells; ++i)
            ASSERT_EQ(s.area[i], 0.0f) << i;
        // Statistics of a flat image: one luminance everywhere.
        const float y = 0.2126f * 0.3f + 0.7152f * 0.2f + 0.0722f * 0.1f;
        EXPECT_NEAR(s.stats.word[tv::kEnhancerGeoMean], y, 0.01f * y);
        EXPECT_NEAR(s.stats.word[tv::kEnhancerMaxOverMean], 1.0f, 1e-5f);
    }
}

// Log luminance spread evenly over a range: the balance fraction stays at
// one half and the statistics sit at the quantiles the settings ask for.
TEST(GradientStage, StatisticsOfAnEvenSpread)
{
    const int w = 200, h = 150;
    const size_t n = static_cast<size_t>(w) * h;
    const float lo = -6.0f, hi = 4.0f;
    MethodParams p = light_mode(); // WhiteClip 0.25: the white point at 99.75 %
    const ImageDesc d = desc_of(w, h);
    int64_t offsets[2], total;
    tv::details_enhancer_work_size(0, &p, offsets, &total, d);
    std::vector<uint8_t> source(static_cast<size_t>(offsets[0]));
    std::vector<float> area(static_cast<size_t>(total - offsets[0]) / 4);
    for (size_t i = 0; i < n; ++i) // a permutation of the ramp, so that it has no gradient structure
        area[(i * 7919) % n] = lo + (hi - lo) * static_cast<float>(i) / static_cast<float>(n - 1);
    tv::HdrStats st{};
    st.word[tv::kEnhancerGeoMean] = std::exp(0.5f * (lo + hi));
    st.word[tv::kEnhancerMaxOverMean] = std::exp(hi) / st.word[tv::kEnhancerGeoMean];
    st.word[tv::kEnhancerMinLuminance] = std::exp(lo);
    ASSERT_EQ(tv::attenuate_gradients(tv::kEnhancerNoConversion, &p, 0, &st, nullptr, nullptr, d, options(1), nullptr,
                                      source.data(), area.data()),
              1);
    const float tolerance = 3e-3f * (hi - lo);
    EXPECT_NEAR(st.word[tv::kEnhancerLogBalance], lo + 0.5f * (hi - lo), tolerance);
    EXPECT_NEAR(st.word[tv::kEnhancerLogBalanceLow], lo + 0.25f * (hi - lo), tolerance);
    EXPECT_NEAR(st.word[tv::kEnhancerLogBalanceHigh], lo + 0.75f * (hi - lo), tolerance);
    EXPECT_NEAR(st.word[tv::kEnhancerLogWhite], lo + 0.9975f * (hi - lo), tolerance);
}

struct BalanceCase {
    const char* name;
    std::vector<std::pair<int, int>> bins; // (bin, count)
    int steps;
    float fraction;
};

void PrintTo(const BalanceCase& c, std::ostream* os)
{
    *os << c.name;
}

class BalanceSearch : public ::testing::TestWithParam<BalanceCase> {};

TEST_P(BalanceSearch, MovesTheFractionByOnePercentSteps)
{
    const BalanceCase& c = GetParam();
    std::vector<int32_t> histogram(65536, 0);
    uint64_t total = 0;
    for (const auto& [bin, count] : c.bins) {
        histogram[static_cast<size_t>(bin)] = count;
        total += static_cast<uint64_t>(count);
    }
    float z = 0.0f;
    EXPECT_EQ(tv::balance_quantile_fraction(total, 65536, histogram.data(), 0.5f, &z), c.steps);
    EXPECT_NEAR(z, c.fraction, 1e-6f);
}

float steps_of(float factor, int n)
{
    float z = 0.5f;
    for (int i = 0; i < n; ++i)
        z *= factor;
    return z;
}

// 45 values low, 55 high: the median bin is too high until trunc(100 Z) < 45,
// 11 steps of 0.99 (0.5 x 0.99^10 = 0.4522 still finds the high bin); 55 low,
// 45 high: too low until trunc(100 Z) >= 55, 10 steps of 1.01 (0.5523).
INSTANTIATE_TEST_SUITE_P(
    Histograms, BalanceSearch,
    ::testing::Values(BalanceCase{"median_inside", {{20000, 50}, {40000, 50}}, 0, 0.5f},
                      BalanceCase{"median_above", {{20000, 45}, {60000, 55}}, 11, steps_of(0.99f, 11)},
                      BalanceCase{"median_below", {{10000, 55}, {30000, 45}}, 10, steps_of(1.01f, 10)},
                      BalanceCase{"never_inside", {{60000, 100}}, 40, steps_of(0.99f, 40)}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST(GradientStage, FactorsOnlyAboveTheSmallestMagnitude)
{
    std::vector<float> v = {0.0f, 0.00001f, 0.00002f, 1.0f, 10.0f};
    const std::vector<float> in = v;
    tv::attenuation_factors_rows(5, 1, 0, v.data(), 0.5f, -0.1f, 0.2f);
    EXPECT_EQ(v[0], 0.0f);
    EXPECT_EQ(v[1], 0.0f);
    for (size_t i = 2; i < v.size(); ++i)
        EXPECT_NEAR(v[i], std::pow((in[i] + 0.2) / 0.5, -0.1), 1e-6) << i;
}

bool refuse_all(int)
{
    return false;
}
bool refuse_from_second(int member)
{
    return member < 2;
}

// Every pass splits rows only; sums go row by row: the right-hand sides are
// the same bits for 1 thread, 4 threads, and 4 asked for of which the system
// gives none or one.
TEST(GradientStage, SameBitsForEveryThreadCount)
{
    const Hdr hdr = scene_hdr(320, 240); // 76800 pixels: four bands by the engine's floor
    for (const bool slider : {false, true}) {
        const MethodParams p = slider ? defaults() : light_mode();
        const StageRun one = run_stage(hdr, p, 1);
        ASSERT_GT(one.result, 0);
        for (const auto hook : {static_cast<parallel_for_create_hook_fn>(nullptr), &refuse_all, &refuse_from_second}) {
            tv::solver_team_set_start_hook(hook);
            const StageRun four = run_stage(hdr, p, 4);
            tv::solver_team_set_start_hook(nullptr);
            EXPECT_EQ(four.result, one.result);
            EXPECT_EQ(0, std::memcmp(four.area.data(), one.area.data(), one.area.size() * sizeof(float)))
                << (slider ? "slider" : "light");
            EXPECT_EQ(0, std::memcmp(&four.stats, &one.stats, sizeof one.stats));
        }
    }
}

TEST(GradientStage, RefusesWhatItCannotDoAndWritesNothing)
{
    const MethodParams p = light_mode();
    std::vector<uint8_t> source(9 * 100 * 4, 7);
    std::vector<float> area(4000, 123.0f);
    tv::HdrStats st{};
    for (const auto& [w, h] : {std::pair{9, 100}, std::pair{100, 9}}) {
        EXPECT_EQ(tv::attenuate_gradients(0, &p, 1, &st, exponent_table(), nullptr, desc_of(w, h), options(1), nullptr,
                                          source.data(), area.data()),
                  -1);
    }
    // Out of core reads a Radiance file: an 8-bit source cannot go there.
    optimParam o = options(1);
    o.useTempFiles = 1;
    o.sourceFile = "x.hdr";
    o.tempPath0 = "a";
    o.tempPath2 = "b";
    const std::vector<float> table(256, 1.0f);
    EXPECT_EQ(tv::attenuate_gradients(2, &p, 1, &st, exponent_table(), table.data(), desc_of(20, 20), o, nullptr,
                                      source.data(), area.data()),
              -1);
    EXPECT_TRUE(std::all_of(area.begin(), area.end(), [](float v) { return v == 123.0f; }));
    EXPECT_TRUE(std::all_of(st.word, st.word + 10, [](float v) { return v == 0.0f; }));
}

} // namespace
